#include <unistd.h>

#include "tui/tui.hpp"

namespace brannix {

bool stdio_is_terminal() {
  return isatty(STDOUT_FILENO) == 1 && isatty(STDIN_FILENO) == 1;
}

}  // namespace brannix
