#include "core/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/os_error.hpp"
#include "core/base/text.hpp"

extern char** environ;

namespace brannix {

namespace {

// A program named without a slash is looked up in PATH here, before the
// fork, so that the child has nothing left to do but async-signal-safe
// calls. The errno of the lookup otherwise: ENOENT, or EACCES when only
// unusable candidates were found.
std::expected<std::string, int> find_program(const std::string& name) {
  if (name.empty())
    return std::unexpected(ENOENT);
  if (name.find('/') != std::string::npos)
    return name;
  const char* variable = std::getenv("PATH");
  const std::string_view path = variable != nullptr ? variable : "/bin:/usr/bin";
  int error = ENOENT;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(':', begin);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view directory = path.substr(begin, end - begin);
    std::string candidate = fmt::format("{}/{}", directory.empty() ? "." : directory, name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      error = EACCES;
    }
    begin = end + 1;
  }
  return std::unexpected(error);
}

// Everything the child needs, prepared by the parent.
struct ExecPlan {
  std::string path;
  std::vector<char*> argv;
  char* const* envp = nullptr;
  const char* directory = nullptr;
  std::array<int, 3> streams{-1, -1, -1};  // what becomes fd 0, 1 and 2
};

[[noreturn]] void child_failed(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only. `report` (close on
// exec) receives the errno of a failed step.
[[noreturn]] void exec_child(const ExecPlan& plan, pid_t parent, int report) {
  (void)::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    child_failed(report, errno);
  // The parent may have ended before the death signal was armed.
  if (::getppid() != parent)
    child_failed(report, ESRCH);
  // Handlers end at exec by themselves; what the installer ignores would
  // not.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int number = 1; number < NSIG; ++number)
    if (number != SIGKILL && number != SIGSTOP)
      (void)::sigaction(number, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Moved above the standard streams first, so that no dup2 overwrites a
  // source still to be used.
  std::array<int, 3> moved{};
  for (std::size_t fd = 0; fd < moved.size(); ++fd)
    if ((moved[fd] = ::fcntl(plan.streams[fd], F_DUPFD_CLOEXEC, 3)) < 0)
      child_failed(report, errno);
  for (std::size_t fd = 0; fd < moved.size(); ++fd)
    if (::dup2(moved[fd], static_cast<int>(fd)) < 0)
      child_failed(report, errno);
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0)
    child_failed(report, errno);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp);
  child_failed(report, errno);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe(std::string_view line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(errno_message(fmt::format("spawn `{}`", line)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> open_null(int flags, std::string_view line) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0)
    return fail(errno_message(fmt::format("spawn `{}`: open /dev/null", line)));
  return Fd(fd);
}

// Forks and execs; the child's streams are the given descriptors, which
// stay open here until the exec has happened.
Result<Child> start(std::span<const std::string> argv, const std::array<int, 3>& streams, const char* directory,
                    char* const* envp, Interruption* interruption) {
  must(!argv.empty(), "spawn: empty argument list");
  std::string line = command_line(argv);
  auto path = find_program(argv[0]);
  if (!path)
    return fail(errno_message(fmt::format("spawn `{}`", line), path.error()));
  ExecPlan plan{std::move(*path), {}, envp, directory, streams};
  plan.argv.reserve(argv.size() + 1);
  for (const auto& arg : argv)
    plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  Pipe report = TRY(make_pipe(line));

  // No handler of the installer may run in the child before its signals
  // are back at their defaults.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  must(::pthread_sigmask(SIG_SETMASK, &all, &previous) == 0, "spawn: pthread_sigmask failed");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    exec_child(plan, parent, report.write.get());
  const int fork_error = errno;
  must(::pthread_sigmask(SIG_SETMASK, &previous, nullptr) == 0, "spawn: pthread_sigmask failed");
  if (pid < 0)
    return fail(errno_message(fmt::format("spawn `{}`", line), fork_error));
  // Also here, so that the group exists before anyone signals it.
  (void)::setpgid(pid, pid);
  report.write.reset();

  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    Child failed(pid, line);
    (void)failed.wait();
    return fail(errno_message(fmt::format("spawn `{}`", line), child_error));
  }
  if (interruption != nullptr && !interruption->enter(pid)) {
    (void)::kill(-pid, SIGKILL);
    interruption = nullptr;
  }
  return Child(pid, std::move(line), interruption);
}

// The inherited environment with the extra variables in place of equal
// names.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::ranges::any_of(extra, [&](const auto& pair) { return pair.first == name; });
    if (!replaced)
      entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra)
    entries.push_back(name + "=" + value);
  return entries;
}

// Cuts a long line at a character boundary and marks it.
std::string cut_line(std::string line) {
  std::size_t end = output_line_limit;
  // Step back over continuation bytes so no character is split.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80; ++back)
    --end;
  line.resize(end);
  std::string shown = from_utf8_lossy(line);
  shown += output_line_cut_marker;
  return shown;
}

// One line being gathered: at most one byte past the limit is kept, so
// that a carriage return right after a full-length line is still seen.
class LineBuffer {
 public:
  void add(std::string_view bytes) {
    if (overflow_)
      return;
    const std::size_t room = output_line_limit + 1 - line_.size();
    if (bytes.size() > room) {
      line_.append(bytes.substr(0, room));
      overflow_ = true;
      return;
    }
    line_.append(bytes);
  }

  [[nodiscard]] bool empty() const { return line_.empty() && !overflow_; }

  std::string take(bool ended_by_break) {
    std::string line = std::exchange(line_, {});
    const bool overflow = std::exchange(overflow_, false);
    if (ended_by_break && !overflow && !line.empty() && line.back() == '\r')
      line.pop_back();
    if (overflow || line.size() > output_line_limit)
      return cut_line(std::move(line));
    return from_utf8_lossy(line);
  }

 private:
  std::string line_;
  bool overflow_ = false;
};

}  // namespace

std::string command_line(std::span<const std::string> argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty())
      line.push_back(' ');
    line += from_utf8_lossy(arg);
  }
  return line;
}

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

std::string ExitStatus::description() const {
  if (const auto exit_code = code())
    return fmt::format("exit status: {}", *exit_code);
  if (const auto number = signal()) {
    std::string text = fmt::format("signal: {}", *number);
    if (const char* name = ::sigabbrev_np(*number))
      text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(raw_))
      text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {:#x}", raw_);
}

Interruption::Interruption() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it no wait could learn of the stop; only a process out of
  // descriptors at its start lacks one.
  if (!wake_)
    die(fmt::format("stop: create its wake-up descriptor: {}", os_error_text(errno)));
}

bool Interruption::request(int signal) {
  std::lock_guard lock(mutex_);
  if (signal_)
    return false;
  signal_ = signal;
  for (const pid_t group : groups_)
    (void)::kill(-group, SIGKILL);
  // Never read back: the descriptor stays readable for every later poll.
  (void)::eventfd_write(wake_.get(), 1);
  return true;
}

std::optional<int> Interruption::signal() const {
  std::lock_guard lock(mutex_);
  return signal_;
}

Result<void> Interruption::check() const {
  if (const std::optional<int> number = signal())
    return fail(fmt::format("interrupted by signal {}", *number));
  return {};
}

bool Interruption::wait_for(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (signal())
      return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd wake{wake_.get(), POLLIN, 0};
    // A failed poll (EINTR) only shortens this round.
    (void)::poll(&wake, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
  }
}

Result<void> check_stop(const Interruption* stop) {
  if (stop == nullptr)
    return {};
  return stop->check();
}

Result<void> sleep_unless_stopped(const Interruption* stop, std::chrono::milliseconds duration) {
  if (stop == nullptr) {
    std::this_thread::sleep_for(duration);
    return {};
  }
  (void)stop->wait_for(duration);
  return stop->check();
}

bool Interruption::enter(pid_t group) {
  std::lock_guard lock(mutex_);
  if (signal_)
    return false;
  groups_.push_back(group);
  return true;
}

void Interruption::leave(pid_t group) {
  std::lock_guard lock(mutex_);
  std::erase(groups_, group);
}

Child::~Child() {
  abandon();
}

std::optional<int> Child::reap(bool block, int& error) {
  const int flags = block ? 0 : WNOHANG;
  if (interruption_ != nullptr) {
    // Ended but not reaped yet: its number still names the group.
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags);
    } while (waited < 0 && errno == EINTR);
    if (waited == 0 && info.si_pid == 0)
      return std::nullopt;
    interruption_->leave(pid_);
    interruption_ = nullptr;
  }
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, flags);
  } while (done < 0 && errno == EINTR);
  if (done < 0)
    error = errno;
  if (done <= 0)
    return std::nullopt;
  return status;
}

void Child::abandon() {
  if (pid_ <= 0)
    return;
  // Nobody will read what it does any more: one that has not ended is
  // ended with everything it started, so a hung tool cannot hang its
  // caller's cleanup.
  int error = 0;
  if (!reap(false, error) && error == 0) {
    if (::kill(-pid_, SIGKILL) != 0)
      (void)::kill(pid_, SIGKILL);
    (void)reap(true, error);
  }
  pid_ = -1;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      command_line_(std::move(other.command_line_)),
      interruption_(std::exchange(other.interruption_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    command_line_ = std::move(other.command_line_);
    interruption_ = std::exchange(other.interruption_, nullptr);
  }
  return *this;
}

Result<ExitStatus> Child::wait() {
  must(pid_ > 0, "wait: the child was already waited for");
  int error = 0;
  const std::optional<int> status = reap(true, error);
  pid_ = -1;
  if (!status)
    return fail(errno_message(fmt::format("wait `{}`", command_line_), error));
  return ExitStatus(*status);
}

Result<Child> spawn_quiet(std::span<const std::string> argv, Interruption* interruption) {
  must(!argv.empty(), "spawn: empty argument list");
  const std::string line = command_line(argv);
  const Fd input = TRY(open_null(O_RDONLY, line));
  const Fd output = TRY(open_null(O_WRONLY, line));
  return start(argv, {input.get(), output.get(), output.get()}, nullptr, environ, interruption);
}

Result<ExitStatus> run_quiet(std::span<const std::string> argv, Interruption* interruption) {
  Child child = TRY(spawn_quiet(argv, interruption));
  return child.wait();
}

Result<PipedChild> spawn_piped(const SpawnRequest& request) {
  must(!request.argv.empty(), "spawn: empty argument list");
  const std::string line = command_line(request.argv);
  std::optional<Pipe> input;
  Fd null_input;
  if (request.pipe_input)
    input = TRY(make_pipe(line));
  else
    null_input = TRY(open_null(O_RDONLY, line));
  Pipe output = TRY(make_pipe(line));
  Pipe errors = TRY(make_pipe(line));

  std::vector<std::string> entries = environment_with(request.environment);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& entry : entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  const char* directory = request.working_directory ? request.working_directory->c_str() : nullptr;
  Child child =
      TRY(start(request.argv, {input ? input->read.get() : null_input.get(), output.write.get(), errors.write.get()},
                directory, envp.data(), request.interruption));
  // Our copies of the child's ends are closed here, so that the readers see
  // the end of the output when the child (and its children) close theirs.
  return PipedChild{std::move(child), input ? std::move(input->write) : Fd(), std::move(output.read),
                    std::move(errors.read)};
}

void copy_output_lines(Fd stream, const LineSink& sink) {
  std::vector<char> buffer(output_buffer_size);
  LineBuffer line;
  for (;;) {
    const ssize_t count = ::read(stream.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
      line.add(bytes.substr(0, end));
      sink(line.take(true));
    }
    line.add(bytes);
  }
  if (!line.empty())
    sink(line.take(false));
}

OutputCapture::OutputCapture(Fd output, Fd errors, LineSink sink) : sink_(std::move(sink)) {
  try {
    output_reader_ =
        std::thread([this, stream = std::move(output)]() mutable { copy_output_lines(std::move(stream), sink_); });
    error_reader_ =
        std::thread([this, stream = std::move(errors)]() mutable { copy_output_lines(std::move(stream), sink_); });
  } catch (const std::system_error& error) {
    die(fmt::format("cannot start an output reader thread: {}", error.what()));
  }
}

OutputCapture::~OutputCapture() {
  finish();
}

void OutputCapture::finish() {
  if (output_reader_.joinable())
    output_reader_.join();
  if (error_reader_.joinable())
    error_reader_.join();
}

Result<PipedRun> run_piped(const SpawnRequest& request, const LineSink& sink, const InputFeed& feed) {
  must(!feed || request.pipe_input, "run_piped: a feed needs a piped input");
  PipedChild started = TRY(spawn_piped(request));
  OutputCapture capture(std::move(started.output), std::move(started.errors), sink);
  Result<void> fed;
  if (feed)
    fed = feed(started.input.get());
  // The end of its input, also after a failed feed.
  started.input.reset();
  capture.finish();
  const ExitStatus status = TRY(started.child.wait());
  return PipedRun{status, std::move(fed)};
}

}  // namespace brannix
