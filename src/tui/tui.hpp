#pragma once

// What the entry point uses of the terminal frontend.

#include <memory>

#include "core/base/result.hpp"

namespace brannix {

class Controller;

// True when standard output and standard input are both terminals
// (standard output is asked first). Never fails.
[[nodiscard]] bool stdio_is_terminal();

// The terminal toolkit takes its locale from the environment (LC_ALL,
// LC_CTYPE, LANG), which an initramfs' init seldom sets, and without a
// UTF-8 one it drops every non-ASCII character. The environment's locale
// is kept when it loads and is UTF-8; otherwise (unset, not UTF-8, not in
// the root) the installer names C.utf8 in LC_ALL, where that one loads.
// Called once, before any thread starts (nothing may read the environment
// while it changes) and after the environment for tools was kept, which
// stays as the installer was given it.
void set_terminal_locale();

// Builds the terminal UI and runs it until the user quits it or the
// installer closes for a reboot; keeps the Controller handle until it
// returns. Fails, before drawing anything, when there is no terminal to
// draw on or no description of it to draw with.
[[nodiscard]] Result<void> run_tui(std::shared_ptr<Controller> controller);

}  // namespace brannix
