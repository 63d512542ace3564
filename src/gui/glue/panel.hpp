#pragma once

// The GUI's devices: the panel it draws on, the buttons it reads and the
// wait between two passes of its loop.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <brannix-ui/drm_system.hpp>
#include <brannix-ui/evdev.hpp>
#include <brannix-ui/kms.hpp>

#include "core/base/result.hpp"

namespace brannix::tk {
class Window;
}

namespace brannix {

// Where the GUI finds its devices and writes its lines: the board's own in
// the program, fixtures in tests.
struct GuiDevices {
  ui::DrmSystem* drm = nullptr;  // must outlive the panel
  std::string input_root = "/";  // prefixes /sys and /dev for the buttons
  // Installs the UI platform and returns its window; once per process.
  std::function<std::shared_ptr<tk::Window>()> install_platform;
  std::FILE* err = stderr;  // start-up lines, warnings, key debug lines

  // The kernel's DRM devices, the real buttons, the process's platform;
  // the display library's programs start as the installer's tools do
  // (start_display_programs_as_tools).
  [[nodiscard]] static GuiDevices board();
};

// The programs the display library starts (the kernel log's `sudo`) get
// the environment every tool gets and are looked up where tools are, not
// in the installer's own environment as the terminal UI changed it.
void start_display_programs_as_tools();

struct GuiPanel {
  std::vector<std::uint8_t> frame;  // empty until the first render
  std::optional<ui::ButtonReader> buttons;
  // The buttons' descriptors the wait still watches.
  std::vector<int> waited;
  ui::Panel panel;
  bool debug_keys = false;
};

// The panel at `kms_device`, or the one found by its driver name, or any
// card that opens; then the buttons, which may be missing.
[[nodiscard]] Result<GuiPanel> open_gui_panel(const GuiDevices& devices, const std::string& kms_device,
                                              bool debug_keys);

// Renders the window into the frame when a redraw is due and presents what
// was repainted.
[[nodiscard]] Result<void> commit_gui_frame(GuiPanel& gui, tk::Window& window);

inline constexpr std::chrono::milliseconds gui_frame_interval{16};

// Returns when one of `fds` is readable or after `timeout`. A descriptor
// that reports an error, a hang-up or that it is not open would wake every
// wait at once from then on: it is dropped from `fds`, with a warning.
void wait_for_input(std::vector<int>& fds, std::chrono::milliseconds timeout, std::FILE* err);

// The wait between two passes: at most one frame interval.
void gui_frame_wait(GuiPanel& gui, std::FILE* err);

}  // namespace brannix
