/*
 * Opens the panel and buttons the GUI uses, pushes rendered frames to the panel, and paces the
 * loop by waiting on the button descriptors. open_gui_panel picks a card through find_panel,
 * refuses a panel whose size differs from the build's window, then opens the buttons; missing
 * buttons only cause a warning. commit_gui_frame renders into GuiPanel::frame and presents only
 * the dirty rectangle. wait_for_input polls the descriptors in GuiPanel::waited and drops any that
 * report trouble, so once none remain each wait is a plain sleep.
 */
#include "gui/glue/panel.hpp"

#include <poll.h>

#include <algorithm>
#include <thread>

#include <brannix-ui/kmsg.hpp>
#include <brannix-ui/platform.hpp>
#include <brannix-ui/render.hpp>
#include <fmt/format.h>

#include "core/base/spawn.hpp"
#include "gui/ui/installer_window.hpp"

namespace brannix {

namespace {

// Flushes after each line so a warning shows at once even when `err` is buffered.
void write_line(std::FILE* err, const std::string& line) {
  std::fputs(line.c_str(), err);
  std::fflush(err);
}

// The named card, the card of the panel's driver, or the first card that
// opens at all.
Result<ui::Panel> find_panel(const GuiDevices& devices, const std::string& kms_device) {
  ui::DrmSystem& drm = *devices.drm;
  // A named device is tried alone: its failure is returned without searching the other cards.
  if (!kms_device.empty()) {
    auto panel = ui::open_panel(drm, kms_device);
    if (!panel)
      return fail(fmt::format("{}: {}", kms_device, panel.error().text));
    return std::move(*panel);
  }
  // No path asks open_panel to search by driver name; only when that fails are the cards tried one
  // by one.
  auto searched = ui::open_panel(drm, std::nullopt);
  if (searched)
    return std::move(*searched);
  // Every failure is collected, so the final error says why each attempt failed, the driver search
  // first and then each card in order.
  std::vector<std::string> errors{fmt::format("by driver name: {}", searched.error().text)};
  // When the card list cannot be read the loop runs over nothing and only the driver-name error is
  // reported.
  const std::vector<std::string> cards = ui::drm_card_paths(drm).value_or(std::vector<std::string>{});
  for (const std::string& path : cards) {
    auto panel = ui::open_panel(drm, path);
    if (panel) {
      write_line(devices.err, fmt::format("warning: no panel with the expected driver; falling back to {}\n", path));
      return std::move(*panel);
    }
    errors.push_back(fmt::format("{}: {}", path, panel.error().text));
  }
  return fail(fmt::format("no usable DRM device ({})", fmt::join(errors, "; ")));
}

// Names each trouble bit set in `events`, joined by " and "; POLLERR with POLLHUP gives "an error
// and a hang-up".
std::string poll_trouble(short events) {
  std::vector<std::string> names;
  if (events & POLLERR)
    names.emplace_back("an error");
  if (events & POLLHUP)
    names.emplace_back("a hang-up");
  if (events & POLLNVAL)
    names.emplace_back("that it is not open");
  return fmt::format("{}", fmt::join(names, " and "));
}

}  // namespace

void start_display_programs_as_tools() {
  // When tool_start finds no tool the starter returns nullopt, so the library gets no program to
  // start.
  ui::set_program_starter([](const std::string& name) -> std::optional<ui::ProgramStart> {
    auto start = tool_start(name);
    if (!start)
      return std::nullopt;
    return ui::ProgramStart{std::move(start->program), std::move(start->environment)};
  });
}

GuiDevices GuiDevices::board() {
  // The starter is installed as a side effect each time board() is called.
  start_display_programs_as_tools();
  return {.drm = &ui::real_drm_system(), .install_platform = ui::install_platform};
}

Result<GuiPanel> open_gui_panel(const GuiDevices& devices, const std::string& kms_device, bool debug_keys) {
  auto panel = find_panel(devices, kms_device);
  if (!panel)
    return fail(panel.error());
  // The frame and layout are drawn for one fixed window size, so a panel that reports any other
  // size is refused.
  const auto [width, height] = panel->size();
  if (width != window_width || height != window_height)
    return fail(fmt::format("panel reports {}x{}, this build draws {}x{}", width, height, window_width, window_height));
  write_line(devices.err, fmt::format("gui: panel {}x{} {}\n", width, height, panel->gray() ? "Y8" : "XRGB8888"));

  std::optional<ui::ButtonReader> buttons;
  std::vector<int> waited;
  // The descriptors are copied out before the reader is moved into `buttons`.
  if (auto opened = ui::open_buttons(devices.input_root)) {
    waited = opened->fds();
    buttons = std::move(*opened);
  } else {
    write_line(devices.err, fmt::format("warning: no on-device buttons: {}\n", opened.error().text));
  }
  return GuiPanel{.frame = {},
                  .buttons = std::move(buttons),
                  .waited = std::move(waited),
                  .panel = std::move(*panel),
                  .debug_keys = debug_keys};
}

Result<void> commit_gui_frame(GuiPanel& gui, tk::Window& window) {
  // No rectangle means nothing needs repainting: nothing is presented and the call succeeds.
  const std::optional<ui::DirtyRect> rect = ui::render_and_collect(window, gui.frame);
  if (!rect)
    return {};
  const ui::GrayFrame frame{.pixels = gui.frame, .width = ui::gray_width, .height = ui::gray_height};
  if (auto presented = ui::present_dirty_rect(gui.panel, frame, *rect); !presented)
    return fail(presented.error().text);
  return {};
}

void wait_for_input(std::vector<int>& fds, std::chrono::milliseconds timeout, std::FILE* err) {
  if (fds.empty()) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  std::vector<pollfd> watched;
  for (int fd : fds)
    watched.push_back(pollfd{.fd = fd, .events = POLLIN, .revents = 0});
  // A timeout (0) or a failed poll (-1) returns at once; revents are only read after a positive
  // result.
  if (::poll(watched.data(), watched.size(), static_cast<int>(timeout.count())) <= 0)
    return;
  for (const pollfd& entry : watched) {
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0)
      continue;
    write_line(err, fmt::format("warning: button device (descriptor {}) reports {}; no longer waiting on it\n",
                                entry.fd, poll_trouble(entry.revents)));
    // `watched` is a separate copy, so erasing from `fds` does not disturb the loop.
    std::erase(fds, entry.fd);
  }
}

void gui_frame_wait(GuiPanel& gui, std::FILE* err) {
  // At most gui_frame_interval, 16 ms, per wait.
  wait_for_input(gui.waited, gui_frame_interval, err);
}

}  // namespace brannix
