#pragma once

// How a child ended, from its wait status, and how messages show it.

#include <optional>
#include <string>

namespace brannix {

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

}  // namespace brannix
