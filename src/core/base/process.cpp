#include "core/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool ExitStatus::core_dumped() const {
  return WIFSIGNALED(raw_) && WCOREDUMP(raw_);
}

Child::~Child() {
  if (pid_ > 0)
    (void)wait();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), command_line_(std::move(other.command_line_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0)
      (void)wait();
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

namespace {

// SIGPIPE back at its default and no signal blocked in the child, then
// posix_spawnp with the actions already set up.
Result<Child> spawn_with(std::span<const std::string> argv, SpawnSetup& setup, char* const* environment) {
  must(!argv.empty(), "spawn: empty argument list");
  std::string line = joined(argv);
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
  const int error = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environment);
  if (error != 0)
    return fail(errno_message(fmt::format("spawn `{}`", line), error));
  return Child(pid, std::move(line));
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe(std::string_view line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0)
    return fail(errno_message(fmt::format("spawn `{}`", line)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Result<Child> spawn_quiet(std::span<const std::string> argv) {
  SpawnSetup setup;
  for (int fd : {0, 1, 2}) {
    const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    must(posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", flags, 0) == 0,
         "posix_spawn_file_actions_addopen failed");
  }
  return spawn_with(argv, setup, environ);
}

Result<PipedChild> spawn_piped(std::span<const std::string> argv, bool pipe_input,
                               std::span<const std::pair<std::string, std::string>> environment) {
  must(!argv.empty(), "spawn: empty argument list");
  const std::string line = joined(argv);
  SpawnSetup setup;
  std::optional<Pipe> input;
  if (pipe_input) {
    input = TRY(make_pipe(line));
    must(posix_spawn_file_actions_adddup2(&setup.actions, input->read.get(), 0) == 0,
         "posix_spawn_file_actions_adddup2 failed");
  } else {
    must(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0,
         "posix_spawn_file_actions_addopen failed");
  }
  Pipe output = TRY(make_pipe(line));
  Pipe error = TRY(make_pipe(line));
  // dup2 clears close-on-exec on the child's copies only.
  must(posix_spawn_file_actions_adddup2(&setup.actions, output.write.get(), 1) == 0 &&
           posix_spawn_file_actions_adddup2(&setup.actions, error.write.get(), 2) == 0,
       "posix_spawn_file_actions_adddup2 failed");

  // The inherited environment, with the added variables replacing their
  // namesakes.
  std::vector<std::string> added;
  for (const auto& [name, value] : environment)
    added.push_back(fmt::format("{}={}", name, value));
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : environment)
      replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
    if (!replaced)
      envp.push_back(*entry);
  }
  for (auto& entry : added)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  Child child = TRY(spawn_with(argv, setup, envp.data()));
  PipedChild out{std::move(child), {}, std::move(output.read), std::move(error.read)};
  if (input)
    out.input = std::move(input->write);
  return out;
}

Result<ExitStatus> run_quiet(std::span<const std::string> argv) {
  Child child = TRY(spawn_quiet(argv));
  return child.wait();
}

}  // namespace brannix
