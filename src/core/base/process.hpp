#pragma once

// Starting external tools: argv arrays through fork and exec, never a
// shell. Every child starts with every signal at its default action and
// none blocked (the installer ignores SIGPIPE and blocks its stop signals),
// with standard input, output and error and no other descriptor, leads a
// process group of its own, and is killed when the thread that started it
// ends (PR_SET_PDEATHSIG), so that no tool outlives the installer, also
// when the installer itself is killed. A tool that starts programs of its
// own can run as the first process of a PID namespace of its own: when it
// ends, the kernel ends everything it started, also what left its process
// group. A tool's output is read line by line while it runs, so that the
// tool never blocks on a full pipe.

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
// group of every registered child (SIGKILL: the tool and what it started in
// its group; with a PID namespace of its own, the namespace goes with the
// tool), and a child started after the request is killed as soon as it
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
  Child(pid_t pid, std::string command_line, Interruption* interruption = nullptr, Fd exit_event = {})
      : pid_(pid),
        command_line_(std::move(command_line)),
        interruption_(interruption),
        exit_event_(std::move(exit_event)) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Readable once the child has exited (a pidfd); -1 where the kernel
  // gives none.
  [[nodiscard]] int exit_event() const { return exit_event_.get(); }
  // Whether the child has exited, without reaping it.
  [[nodiscard]] bool exited() const;
  // Kills what is left of the child's process group. Only before the
  // child is reaped, while the group's number is still its own.
  void end_group() const;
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
  Fd exit_event_;
};

// Starts argv[0] (looked up in PATH) with standard input, output and error
// on /dev/null. Error: "spawn `{}`: {}" with the arguments joined by spaces.
[[nodiscard]] Result<Child> spawn_quiet(std::span<const std::string> argv, Interruption* interruption = nullptr);

// spawn_quiet and wait.
[[nodiscard]] Result<ExitStatus> run_quiet(std::span<const std::string> argv, Interruption* interruption = nullptr);

// How messages show a command: the arguments, invalid UTF-8 replaced,
// joined by single spaces, nothing quoted.
[[nodiscard]] std::string command_line(std::span<const std::string> argv);

// Takes the environment as it is now as the one every later spawn passes
// on and looks programs up in (PATH), so that a variable set on another
// thread can never race with a spawn reading it. The program calls it in
// main before any thread starts; until then each spawn reads the
// environment as it is.
void keep_spawn_environment();

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // Added to the inherited environment, replacing variables of equal name.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> working_directory;
  bool pipe_input = false;  // standard input on a pipe, else the null device
  // When given, the child is one of the tools it stops.
  Interruption* interruption = nullptr;
  // The tool runs as the first process of a PID namespace of its own, so
  // that whatever it starts ends with it, by any signal. As that first
  // process it ignores every signal it has no handler for, except SIGKILL
  // and SIGSTOP from outside, and the processes it leaves behind become
  // its children. Where the kernel makes no namespace (no CAP_SYS_ADMIN,
  // an emulator that refuses the flag) the tool starts as a plain child.
  bool own_pid_namespace = false;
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

// Receives one output line, possibly on a thread other than the caller's.
using LineSink = std::function<void(std::string)>;

inline constexpr std::size_t output_buffer_size = 8 * 1024;
// Longer lines are cut there (at a character boundary) and marked; the
// rest of such a line is read and dropped.
inline constexpr std::size_t output_line_limit = 4 * 1024;
inline constexpr std::string_view output_line_cut_marker = "… (line cut)";

// How long the output of a child that has exited is still read: what its
// leftovers still hold open is closed then.
inline constexpr std::chrono::milliseconds output_drain_time{1000};

// Copies a child's two output streams into one sink as they come: each
// line without its line break (a carriage return before it removed too);
// a last line without a break counts; invalid UTF-8 becomes U+FFFD. A
// stream ends at its end or its first read error, which is dropped. With
// `watched`, the copy also ends once that child has exited: what is left
// of its process group is killed, and the streams are read for at most
// output_drain_time more, so that a descendant holding them open cannot
// hold the step. The child must not be reaped before the copy has ended.
void copy_child_output(Fd output, Fd errors, const LineSink& sink, const Child* watched = nullptr);

// copy_child_output on a thread of its own. finish() (or the destructor)
// waits until it has ended.
class OutputCapture {
 public:
  OutputCapture(Fd output, Fd errors, LineSink sink, const Child* watched = nullptr);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  void finish();

 private:
  LineSink sink_;
  std::thread reader_;
};

// Feeds a child's standard input (the write end of its pipe).
using InputFeed = std::function<Result<void>(int input)>;

struct PipedRun {
  ExitStatus status;
  Result<void> fed;  // the feed's own result; success without a feed
};

// One whole run: spawn_piped, both output streams copied into `sink`
// (copy_child_output watching the child) while `feed` (given only with
// pipe_input) writes the input on the calling thread; the input is closed
// when the feed returns. The run ends with the child: what it left
// running in its group is killed then, and its status is the run's. The
// child itself is killed only by the request's interruption.
// Errors: "spawn `{}`: {}", "wait `{}`: {}".
[[nodiscard]] Result<PipedRun> run_piped(const SpawnRequest& request, const LineSink& sink, const InputFeed& feed = {});

// Kills a process that is not the caller's child (SIGKILL) and waits up to
// `bound` for its end; false when it still runs then.
[[nodiscard]] bool end_process(pid_t pid, std::chrono::milliseconds bound);

}  // namespace brannix
