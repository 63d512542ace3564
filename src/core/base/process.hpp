#pragma once

// Starting external tools: argv arrays through posix_spawn, never a shell,
// and SIGPIPE back at its default action in the child (the installer
// itself ignores it).

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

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

 private:
  int raw_;
};

// A started child process. It is always reaped: dropping one that was not
// waited for kills it when it is still running and reaps it, so neither a
// zombie nor a hung tool is left behind.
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
  void abandon();

  pid_t pid_ = -1;
  std::string command_line_;
};

// Starts argv[0] (looked up in PATH) with standard input, output and error
// on /dev/null. Error: "spawn `{}`: {}" with the arguments joined by spaces.
[[nodiscard]] Result<Child> spawn_quiet(std::span<const std::string> argv);

// spawn_quiet and wait.
[[nodiscard]] Result<ExitStatus> run_quiet(std::span<const std::string> argv);

}  // namespace brannix
