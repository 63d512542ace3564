#pragma once

// Starting external tools: argv arrays through fork and exec, never a
// shell. Every child starts with every signal at its default action and
// none blocked (the installer ignores SIGPIPE and blocks its stop signals),
// leads a process group of its own, and is killed when the thread that
// started it ends (PR_SET_PDEATHSIG), so that no tool outlives the
// installer, also when the installer itself is killed. A tool's output is
// read on threads of its own, line by line, so that the tool never blocks
// on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/fd.hpp"
#include "core/base/result.hpp"

namespace brannix {

// How a child ended, from its wait status.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) : raw_(raw) {}

  [[nodiscard]] bool success() const;
  // The exit code when the child exited normally.
  [[nodiscard]] std::optional<int> code() const;
  // The signal number when a signal ended the child.
  [[nodiscard]] std::optional<int> signal() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core
  // dumped)".
  [[nodiscard]] std::string description() const;

 private:
  int raw_;
};

// The stop of one operation: of its tools and of its waits. Each child
// started with it is registered while it runs; request() kills the process
// group of every registered child (SIGKILL: the tool and whatever it
// started), and a child started after the request is killed as soon as it
// exists. A wait (a download's poll, a wait for a device) watches its wake
// descriptor and ends at the request with check()'s error.
class Interruption {
 public:
  Interruption();

  // The first request counts (and returns true); later ones change
  // nothing.
  bool request(int signal);
  // The signal of the request, once there was one.
  [[nodiscard]] std::optional<int> signal() const;
  // "interrupted by signal {}" once the stop was requested: what a step,
  // read or wait that the stop ended fails with.
  [[nodiscard]] Result<void> check() const;
  // Readable from the request on, for good (close-on-exec), so that a poll
  // that watches it too wakes at the stop.
  [[nodiscard]] int wake_fd() const { return wake_.get(); }
  // Waits up to `timeout` for the request; true once there was one.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const;

  // For the spawn helper: registers a started child's group; false (and
  // nothing registered) when the stop was already requested.
  [[nodiscard]] bool enter(pid_t group);
  // Called once the child has ended, before it is reaped, so that its
  // group's number cannot have been reused when request() kills it.
  void leave(pid_t group);

 private:
  mutable std::mutex mutex_;
  std::optional<int> signal_;
  std::vector<pid_t> groups_;
  Fd wake_;
};

// check() of the stop, when there is one.
[[nodiscard]] Result<void> check_stop(const Interruption* stop);

// Sleeps for `duration`; a stop requested before or meanwhile ends the
// sleep at once with its error. Without a stop, a plain sleep.
[[nodiscard]] Result<void> sleep_unless_stopped(const Interruption* stop, std::chrono::milliseconds duration);

// A started child process, the leader of its own process group. It is
// always reaped: dropping one that was not waited for kills its group when
// it is still running and reaps it, so neither a zombie nor a hung tool is
// left behind. It must be waited for or dropped on the thread that started
// it: the child is killed when that thread ends.
class Child {
 public:
  Child(pid_t pid, std::string command_line, Interruption* interruption = nullptr)
      : pid_(pid), command_line_(std::move(command_line)), interruption_(interruption) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Error: "wait `{}`: {}".
  [[nodiscard]] Result<ExitStatus> wait();

 private:
  void abandon();
  // Reaps the child once it has ended (waiting for that when `block`):
  // its raw wait status, nothing while it still runs (not blocking), or
  // the errno of a failed wait.
  std::optional<int> reap(bool block, int& error);

  pid_t pid_ = -1;
  std::string command_line_;
  Interruption* interruption_ = nullptr;
};

// Starts argv[0] (looked up in PATH) with standard input, output and error
// on /dev/null. Error: "spawn `{}`: {}" with the arguments joined by spaces.
[[nodiscard]] Result<Child> spawn_quiet(std::span<const std::string> argv, Interruption* interruption = nullptr);

// spawn_quiet and wait.
[[nodiscard]] Result<ExitStatus> run_quiet(std::span<const std::string> argv, Interruption* interruption = nullptr);

// How messages show a command: the arguments, invalid UTF-8 replaced,
// joined by single spaces, nothing quoted.
[[nodiscard]] std::string command_line(std::span<const std::string> argv);

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // Added to the inherited environment, replacing variables of equal name.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> working_directory;
  bool pipe_input = false;  // standard input on a pipe, else the null device
  // When given, the child is one of the tools it stops.
  Interruption* interruption = nullptr;
};

struct PipedChild {
  Child child;
  Fd input;   // write end of standard input (pipe_input only)
  Fd output;  // read end of standard output
  Fd errors;  // read end of standard error
};

// Starts the tool with standard output and error each on a new pipe.
// Error: "spawn `{}`: {}" with the command line.
[[nodiscard]] Result<PipedChild> spawn_piped(const SpawnRequest& request);

// Receives one output line; called from the reader threads, so it must be
// safe to call from two threads at once.
using LineSink = std::function<void(std::string)>;

inline constexpr std::size_t output_buffer_size = 8 * 1024;
// Longer lines are cut there (at a character boundary) and marked; the
// rest of such a line is read and dropped.
inline constexpr std::size_t output_line_limit = 4 * 1024;
inline constexpr std::string_view output_line_cut_marker = "… (line cut)";

// Reads a stream to its end and hands over each line without its line
// break (a carriage return before it removed too); a last line without a
// break counts; invalid UTF-8 becomes U+FFFD. Stops at the first read
// error, which is dropped, and closes the stream.
void copy_output_lines(Fd stream, const LineSink& sink);

// The two output streams of a child copied into one sink, each on its own
// thread. finish() (or the destructor) waits until both have ended.
class OutputCapture {
 public:
  OutputCapture(Fd output, Fd errors, LineSink sink);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  void finish();

 private:
  LineSink sink_;
  std::thread output_reader_;
  std::thread error_reader_;
};

// Feeds a child's standard input (the write end of its pipe).
using InputFeed = std::function<Result<void>(int input)>;

struct PipedRun {
  ExitStatus status;
  Result<void> fed;  // the feed's own result; success without a feed
};

// One whole run: spawn_piped, both output streams copied into `sink`
// while `feed` (given only with pipe_input) writes the input on the
// calling thread; the input is closed when the feed returns, then the
// readers and the child are waited for. The child is killed only by the
// request's interruption.
// Errors: "spawn `{}`: {}", "wait `{}`: {}".
[[nodiscard]] Result<PipedRun> run_piped(const SpawnRequest& request, const LineSink& sink, const InputFeed& feed = {});

}  // namespace brannix
