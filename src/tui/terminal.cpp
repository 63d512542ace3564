#include <fcntl.h>
#include <unistd.h>

#include "tui/terminal.hpp"
#include "tui/tui.hpp"

namespace brannix {

bool stdio_is_terminal() {
  return isatty(STDOUT_FILENO) == 1 && isatty(STDIN_FILENO) == 1;
}

Result<TerminalDescriptors> TerminalDescriptors::attach(const char* path) {
  const int terminal = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (terminal < 0) {
    if (!stdio_is_terminal())
      return fail("standard input/output is not a terminal");
    return TerminalDescriptors(-1, -1);
  }
  const int saved_input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  // A descriptor that was closed is closed again afterwards (saved as -1).
  dup2(terminal, STDIN_FILENO);
  dup2(terminal, STDOUT_FILENO);
  close(terminal);
  TerminalDescriptors attached(saved_input, saved_output);
  attached.attached_ = true;
  if (!stdio_is_terminal())
    return fail(std::string(path) + " is not a terminal");
  return attached;
}

TerminalDescriptors::TerminalDescriptors(TerminalDescriptors&& other) noexcept
    : saved_input_(other.saved_input_), saved_output_(other.saved_output_), attached_(other.attached_) {
  other.attached_ = false;
  other.saved_input_ = -1;
  other.saved_output_ = -1;
}

namespace {

void put_back(int saved, int target) {
  if (saved < 0) {
    close(target);
    return;
  }
  dup2(saved, target);
  close(saved);
}

}  // namespace

TerminalDescriptors::~TerminalDescriptors() {
  if (!attached_)
    return;
  put_back(saved_input_, STDIN_FILENO);
  put_back(saved_output_, STDOUT_FILENO);
}

}  // namespace brannix
