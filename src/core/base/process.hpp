#pragma once

// Starting external tools: argv arrays through posix_spawn, never a shell,
// and SIGPIPE back at its default action in the child (the installer
// itself ignores it).

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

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
  // A signal ended the child and it dumped core.
  [[nodiscard]] bool core_dumped() const;

 private:
  int raw_;
};

// A started child process. It is always waited for: dropping one that was
// not waited for waits in the destructor, so no zombie is left.
class Child {
 public:
  Child(pid_t pid, std::string command_line) : pid_(pid), command_line_(std::move(command_line)) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Error: "wait `{}`: {}".
  [[nodiscard]] Result<ExitStatus> wait();

 private:
  pid_t pid_ = -1;
  std::string command_line_;
};

// Starts argv[0] (looked up in PATH) with standard input, output and error
// on /dev/null. Error: "spawn `{}`: {}" with the arguments joined by spaces.
[[nodiscard]] Result<Child> spawn_quiet(std::span<const std::string> argv);

// A child whose standard streams are pipes held by the parent (invalid Fd
// where the stream went to /dev/null).
struct PipedChild {
  Child child;
  Fd input;   // the child's standard input, for writing
  Fd output;  // its standard output, for reading
  Fd error;   // its standard error, for reading
};

// Starts argv[0] (looked up in PATH) with standard output and error on new
// pipes, standard input on a pipe when `pipe_input` is set (else
// /dev/null), and `environment` added to the inherited one. Error:
// "spawn `{}`: {}".
[[nodiscard]] Result<PipedChild> spawn_piped(std::span<const std::string> argv, bool pipe_input,
                                             std::span<const std::pair<std::string, std::string>> environment = {});

// spawn_quiet and wait.
[[nodiscard]] Result<ExitStatus> run_quiet(std::span<const std::string> argv);

}  // namespace brannix
