#include "core/base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

  void open_null(int fd, int flags) {
    must(posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", flags, 0) == 0,
         "posix_spawn_file_actions_addopen failed");
  }
  void dup_onto(int from, int fd) {
    must(posix_spawn_file_actions_adddup2(&actions, from, fd) == 0, "posix_spawn_file_actions_adddup2 failed");
  }
};

// Spawns with SIGPIPE at its default and no signal blocked in the child.
Result<Child> start(std::span<const std::string> argv, SpawnSetup& setup, char* const* envp) {
  must(!argv.empty(), "spawn: empty argument list");
  std::string line = command_line(argv);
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
  const int error = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), envp);
  if (error != 0)
    return fail(errno_message(fmt::format("spawn `{}`", line), error));
  return Child(pid, std::move(line));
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
  SpawnSetup setup;
  for (int fd : {0, 1, 2})
    setup.open_null(fd, fd == 0 ? O_RDONLY : O_WRONLY);
  return start(argv, setup, environ);
}

Result<ExitStatus> run_quiet(std::span<const std::string> argv) {
  Child child = TRY(spawn_quiet(argv));
  return child.wait();
}

Result<PipedChild> spawn_piped(const SpawnRequest& request) {
  must(!request.argv.empty(), "spawn: empty argument list");
  const std::string line = command_line(request.argv);
  SpawnSetup setup;
  std::optional<Pipe> input;
  if (request.pipe_input) {
    input = TRY(make_pipe(line));
    setup.dup_onto(input->read.get(), 0);
  } else {
    setup.open_null(0, O_RDONLY);
  }
  Pipe output = TRY(make_pipe(line));
  Pipe errors = TRY(make_pipe(line));
  setup.dup_onto(output.write.get(), 1);
  setup.dup_onto(errors.write.get(), 2);
  if (request.working_directory)
    must(posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_directory->c_str()) == 0,
         "posix_spawn_file_actions_addchdir_np failed");

  std::vector<std::string> entries = environment_with(request.environment);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& entry : entries)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  Child child = TRY(start(request.argv, setup, envp.data()));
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
