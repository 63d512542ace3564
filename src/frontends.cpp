/*
 * Chooses the frontends from the requested mode, whether a DRM card exists and whether stdio is a
 * terminal, and runs them through FrontendServices callbacks. Tui and Gui modes need their one
 * frontend and fail with no_usable_frontend when it cannot run. All and Both run whatever is
 * possible, falling back to a single frontend when the other is missing or the GUI fails to
 * prepare. When both run, the GUI loop stays on the calling thread and the terminal UI gets its
 * own.
 */
#include "frontends.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/invariant.hpp"

namespace brannix {

namespace {

constexpr std::string_view no_usable_frontend = "no usable frontend: no display device and no interactive terminal";
constexpr std::string_view not_built = "not built into this program";

void warn(std::FILE* err, std::string_view line) {
  fmt::print(err, "warning: {}\n", line);
  // Flushed so the warning shows at once even when err is buffered.
  std::fflush(err);
}

void skip_gui(const FrontendServices& services, std::FILE* err) {
  warn(err, "no DRM/KMS display found; skipping GUI frontend");
  services.log("GUI skipped: no DRM/KMS display found");
}

void skip_tui(std::FILE* err) {
  warn(err, "standard input/output is not a terminal; skipping TUI frontend");
}

Result<GuiLoop> prepare_gui(const FrontendServices& services) {
  // An empty prepare_gui means no GUI is built in; gui_result later turns this into "gui: not
  // built into this program".
  if (!services.prepare_gui)
    return fail(std::string(not_built));
  return services.prepare_gui();
}

// The terminal UI alone, on this thread.
Result<void> run_tui_alone(const FrontendServices& services) {
  if (!services.run_tui)
    return fail(fmt::format("tui: {}", not_built));
  if (auto ran = services.run_tui(); !ran)
    return fail(fmt::format("tui: {}", ran.error()));
  return {};
}

Result<void> gui_result(Result<void> result) {
  if (!result)
    return fail(fmt::format("gui: {}", result.error()));
  return {};
}

Result<void> run_gui_alone(const FrontendServices& services) {
  auto gui = prepare_gui(services);
  if (!gui)
    return gui_result(std::unexpected(gui.error()));
  return gui_result((*gui)());
}

// The GUI loop here, the terminal UI on its own thread; the result waits
// for both, since quitting the terminal UI ends only that frontend. A
// terminal UI that cannot start ends alone, with a warning.
Result<void> run_both(const FrontendServices& services, const GuiLoop& gui, std::FILE* err) {
  // Without a terminal UI built in, the GUI runs alone with no warning.
  if (!services.run_tui)
    return gui_result(gui());
  std::thread tui;
  try {
    // The lambda holds services by reference; the join below ensures the thread is finished before
    // services can go away.
    tui = std::thread([&services, err] {
      if (auto ran = services.run_tui(); !ran)
        warn(err, fmt::format("terminal frontend unavailable ({}); continuing with the GUI only", ran.error()));
    });
  } catch (const std::system_error& error) {
    // Failing to start the thread ends the process through die instead of returning an error.
    die(fmt::format("start the terminal UI thread: {}", error.what()));
  }
  Result<void> result = gui_result(gui());
  // A std::thread destroyed while still joinable calls std::terminate, so the join must come
  // before returning.
  tui.join();
  return result;
}

Result<void> run_terminal_if_present(const FrontendServices& services, bool terminal, std::FILE* err) {
  if (!terminal) {
    skip_tui(err);
    return fail(std::string(no_usable_frontend));
  }
  return run_tui_alone(services);
}

}  // namespace

Result<void> run_frontends(FrontendMode mode, const FrontendServices& services, std::FILE* err) {
  // Both probes run once at entry, even in modes that use only one of them.
  const bool display = services.drm_device_present();
  const bool terminal = services.stdio_is_terminal();
  switch (mode) {
    case FrontendMode::Tui:
      return run_terminal_if_present(services, terminal, err);
    case FrontendMode::Gui:
      if (!display) {
        skip_gui(services, err);
        return fail(std::string(no_usable_frontend));
      }
      return run_gui_alone(services);
    case FrontendMode::All:
    case FrontendMode::Both:
      break;
  }
  if (!display) {
    skip_gui(services, err);
    return run_terminal_if_present(services, terminal, err);
  }
  if (!terminal) {
    skip_tui(err);
    return run_gui_alone(services);
  }
  // The GUI is prepared only once a terminal is known to exist, so a preparation failure can still
  // fall back to the TUI.
  auto gui = prepare_gui(services);
  if (!gui) {
    warn(err, fmt::format("GUI frontend unavailable ({}); continuing with the TUI only", gui.error()));
    services.log(fmt::format("GUI unavailable: {}", gui.error()));
    return run_tui_alone(services);
  }
  return run_both(services, *gui, err);
}

}  // namespace brannix
