#pragma once

// Starting external tools: argv arrays, never a shell, started the way
// posix_spawn starts them (a child that shares the installer's memory,
// the starting thread held, until its exec), or the way fork does where
// the kernel refuses that. Every child starts with every signal at its default action and
// none blocked (the installer ignores SIGPIPE and blocks its stop signals),
// with standard input, output and error and no other descriptor, leads a
// process group of its own, and is killed when the thread that started it
// ends (PR_SET_PDEATHSIG), so that no tool outlives the installer, also
// when the installer itself is killed. A tool that starts programs of its
// own can run as the first process of a PID namespace of its own: when it
// ends, the kernel ends everything it started, also what left its process
// group.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/exit_status.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/base/stop.hpp"

namespace brannix {

// A started child process, the leader of its own process group. It is
// always reaped: dropping one that was not waited for kills its group when
// it is still running and reaps it, so neither a zombie nor a hung tool is
// left behind. It must be waited for or dropped on the thread that started
// it: the child is killed when that thread ends.
class Child {
 public:
  Child(pid_t pid, std::string command_line, Stop* stop = nullptr, Fd exit_event = {})
      : pid_(pid), command_line_(std::move(command_line)), stop_(stop), exit_event_(std::move(exit_event)) {}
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
  Stop* stop_ = nullptr;
  Fd exit_event_;
};

// Starts argv[0] (looked up in PATH) with standard input, output and error
// on /dev/null. Error: "spawn `{}`: {}" with the arguments joined by spaces.
[[nodiscard]] Result<Child> spawn_quiet(std::span<const std::string> argv, Stop* stop = nullptr);

// spawn_quiet and wait.
[[nodiscard]] Result<ExitStatus> run_quiet(std::span<const std::string> argv, Stop* stop = nullptr);

// How messages show a command: the arguments, invalid UTF-8 replaced,
// joined by single spaces, nothing quoted.
[[nodiscard]] std::string command_line(std::span<const std::string> argv);

// Takes the environment as it is now as the one every later spawn passes
// on and looks programs up in (PATH), so that a variable set on another
// thread can never race with a spawn reading it. The program calls it in
// main before any thread starts; until then each spawn reads the
// environment as it is. Programs are looked up in the absolute
// directories of PATH: an empty element or a relative one, which would name
// the current folder, is skipped. Without PATH, or with none of its
// directories left, they are looked up in standard_search_path. Tools get
// the PATH they were looked up in.
void keep_spawn_environment();

// The PATH spawns look programs up in now: the kept one, or the
// environment's, as above.
[[nodiscard]] std::string spawn_search_path();

// A Linux system's standard PATH: where the installer looks without one,
// and what runs inside the installed system gets, whatever the
// installer's own PATH is.
inline constexpr std::string_view standard_search_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What a tool started by other means needs to start as these start it:
// the program found in spawn_search_path() and the environment every tool
// gets.
struct ToolStart {
  std::string program;
  std::vector<std::string> environment;  // NAME=VALUE
};

// Error: "spawn `{name}`: {}" with the lookup's error, as a spawn's.
[[nodiscard]] Result<ToolStart> tool_start(const std::string& name);

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // Added to the inherited environment, replacing variables of equal name.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> working_directory;
  bool pipe_input = false;  // standard input on a pipe, else the null device
  // When given, the child is one of the tools it stops.
  Stop* stop = nullptr;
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

// A pidfd of the process with this number (pidfd_open): readable once it
// has ended. Empty where the kernel gives none (errno tells why).
[[nodiscard]] Fd open_process(pid_t pid);

}  // namespace brannix
