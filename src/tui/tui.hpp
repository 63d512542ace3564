#pragma once

// What the entry point uses of the terminal frontend.

#include <memory>

#include "core/base/result.hpp"

namespace brannix {

class Controller;

// True when standard output and standard input are both terminals
// (standard output is asked first). Never fails.
[[nodiscard]] bool stdio_is_terminal();

// Builds the terminal UI and runs it until the user quits it or the
// installer closes for a reboot; keeps the Controller handle until it
// returns. Fails, before drawing anything, when there is no terminal to
// draw on.
[[nodiscard]] Result<void> run_tui(std::shared_ptr<Controller> controller);

}  // namespace brannix
