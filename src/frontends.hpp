#pragma once

// Choosing and running the frontends. The entry point reaches them only
// through FrontendServices, so the choice is the same code whether the
// real terminal UI and GUI stand behind it or test fakes do.

#include <cstdio>
#include <functional>
#include <string>

#include "command_line.hpp"
#include "core/base/result.hpp"

namespace brannix {

// A prepared GUI's loop: runs on the calling thread until the GUI quits.
using GuiLoop = std::function<Result<void>()>;

struct FrontendServices {
  std::function<bool()> drm_device_present;
  std::function<bool()> stdio_is_terminal;
  // Runs the terminal UI until the user quits it or the installer closes;
  // fails when it cannot start (no terminal to draw on). Empty when this
  // program is built without a terminal UI.
  std::function<Result<void>()> run_tui;
  // Opens the panel and the buttons and builds the GUI; on failure nothing
  // has been registered with the installer.
  std::function<Result<GuiLoop>()> prepare_gui;
  // A line for the installer's log.
  std::function<void(std::string)> log;
};

// Runs the frontends the mode and the devices allow and returns when they
// have all returned. Warnings go to `err`; the error is the one the
// process ends with ("no usable frontend: …", "gui: {}").
[[nodiscard]] Result<void> run_frontends(FrontendMode mode, const FrontendServices& services, std::FILE* err);

}  // namespace brannix
