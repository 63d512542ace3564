#include "core/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/os_error.hpp"
#include "core/base/text.hpp"

extern char** environ;

namespace brannix {

namespace {

std::string joined(std::span<const std::string> argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty())
      line.push_back(' ');
    line += from_utf8_lossy(arg);
  }
  return line;
}

// posix_spawn's C objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    must(posix_spawn_file_actions_init(&actions) == 0, "posix_spawn_file_actions_init failed");
    must(posix_spawnattr_init(&attributes) == 0, "posix_spawnattr_init failed");
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

bool ExitStatus::success() const {
  return code() == 0;
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_))
    return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_))
    return WTERMSIG(raw_);
  return std::nullopt;
}

Child::~Child() {
  abandon();
}

void Child::abandon() {
  if (pid_ <= 0)
    return;
  // Nobody will read what it does any more: one that has not ended is
  // ended, so a hung tool cannot hang its caller's cleanup.
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) {
    (void)::kill(pid_, SIGKILL);
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
  }
  pid_ = -1;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), command_line_(std::move(other.command_line_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    command_line_ = std::move(other.command_line_);
  }
  return *this;
}

Result<ExitStatus> Child::wait() {
  must(pid_ > 0, "wait: the child was already waited for");
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    const int error = errno;
    pid_ = -1;
    return fail(errno_message(fmt::format("wait `{}`", command_line_), error));
  }
  pid_ = -1;
  return ExitStatus(status);
}

Result<Child> spawn_quiet(std::span<const std::string> argv) {
  must(!argv.empty(), "spawn: empty argument list");
  std::string line = joined(argv);
  SpawnSetup setup;
  for (int fd : {0, 1, 2}) {
    const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    must(posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", flags, 0) == 0,
         "posix_spawn_file_actions_addopen failed");
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  must(posix_spawnattr_setsigdefault(&setup.attributes, &defaults) == 0 &&
           posix_spawnattr_setsigmask(&setup.attributes, &none) == 0 &&
           posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0,
       "posix_spawnattr setup failed");

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  if (error != 0)
    return fail(errno_message(fmt::format("spawn `{}`", line), error));
  return Child(pid, std::move(line));
}

Result<ExitStatus> run_quiet(std::span<const std::string> argv) {
  Child child = TRY(spawn_quiet(argv));
  return child.wait();
}

}  // namespace brannix
