#include "brannix-ui/kmsg.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace brannix::ui {
namespace {

class RealKmsgSystem final : public KmsgSystem {
 public:
  OwnedFd open_kmsg() override { return OwnedFd(::open("/dev/kmsg", O_WRONLY | O_CLOEXEC)); }
};

// The embedding program's starter; never destroyed, as lines may come
// until the process ends.
std::mutex starter_mutex;
ProgramStarter& program_starter() {
  static ProgramStarter* starter = new ProgramStarter;
  return *starter;
}

// Starts `sudo -n sh -c "cat > /dev/kmsg"` with its standard input on a
// pipe whose write end is returned; output and errors go to /dev/null.
bool start_sudo_child(const ProgramStart& start, OwnedFd& input, pid_t& pid) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return false;
  OwnedFd read_end(ends[0]);
  OwnedFd write_end(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The program ignores SIGPIPE and blocks its stop signals for its own
  // signal thread; the child gets neither.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGPIPE, SIGHUP, SIGINT, SIGTERM})
    sigaddset(&defaults, number);
  sigset_t none;
  sigemptyset(&none);
  bool ready = posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;

  char arg0[] = "sudo";
  char arg1[] = "-n";
  char arg2[] = "sh";
  char arg3[] = "-c";
  char arg4[] = "cat > /dev/kmsg";
  char* argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
  std::vector<char*> envp;
  if (start.environment) {
    // The entries outlive the spawn: `start` is the caller's.
    for (const std::string& entry : *start.environment)
      envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  int spawned = ready ? posix_spawnp(&pid, start.program.c_str(), &actions, &attributes, argv,
                                     start.environment ? envp.data() : environ)
                      : -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return false;
  input = std::move(write_end);
  return true;
}

}  // namespace

void set_program_starter(ProgramStarter starter) {
  std::lock_guard lock(starter_mutex);
  program_starter() = std::move(starter);
}

std::optional<ProgramStart> KmsgSystem::sudo_start() {
  ProgramStarter starter;
  {
    std::lock_guard lock(starter_mutex);
    starter = program_starter();
  }
  if (!starter)
    return ProgramStart{"sudo", std::nullopt};
  return starter("sudo");
}

KmsgSystem& real_kmsg_system() {
  static RealKmsgSystem system;
  return system;
}

KmsgWriter::~KmsgWriter() {
  fd_.reset();
  if (child_ > 0) {
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void KmsgWriter::kmsg_writer_init() {
  if (OwnedFd device = system_.open_kmsg(); device.valid()) {
    fd_ = std::move(device);
    target_ = Target::Device;
    return;
  }
  if (const auto sudo = system_.sudo_start(); sudo && start_sudo_child(*sudo, fd_, child_)) {
    target_ = Target::Child;
    return;
  }
  target_ = Target::Disabled;
}

KmsgWriter::Target KmsgWriter::target() {
  std::call_once(made_, [this] { kmsg_writer_init(); });
  return target_;
}

void KmsgWriter::write_line(std::string_view text) {
  if (target() == Target::Disabled)
    return;
  std::string record;
  record.reserve(text.size() + 1);
  record.append(text);
  record.push_back('\n');
  std::lock_guard lock(mutex_);
  // One write is one kernel-log record, so the line is never split.
  while (::write(fd_.get(), record.data(), record.size()) < 0 && errno == EINTR) {
  }
}

void kmsg_write_line(std::string_view text) {
  // Never destroyed: lines may come until the process ends.
  static KmsgWriter* writer = new KmsgWriter(real_kmsg_system());
  writer->write_line(text);
}

}  // namespace brannix::ui
