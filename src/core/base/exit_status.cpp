/*
 * Reads a raw wait status: code gives the exit code of a normal exit, signal gives the terminating
 * signal, and description turns either one into text.
 */
#include "core/base/exit_status.hpp"

#include <string.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace brannix {

bool ExitStatus::success() const {
  // False after a signal death, since code is then empty.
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
    // A null name leaves just the number.
    if (const char* name = ::sigabbrev_np(*number))
      text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(raw_))
      text += " (core dumped)";
    return text;
  }
  // A status that is neither an exit nor a signal death is shown raw, in hex.
  return fmt::format("wait status: {:#x}", raw_);
}

}  // namespace brannix
