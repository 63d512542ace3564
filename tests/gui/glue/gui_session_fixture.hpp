#pragma once

// The GUI's devices as a test has them: a simulated panel, one buttons
// device fed through a FIFO, and standard error captured.

#include <cstdint>
#include <vector>

#include "gui/glue/panel.hpp"
#include "support/captured_stream.hpp"
#include "support/fake_drm.hpp"
#include "support/gui_window.hpp"
#include "support/input_tree.hpp"

namespace brannix::testing {

// Frames that reached the panel: the first lights it, each later one is a
// dirty flush.
inline std::size_t presents(const test::FakeCard& card) {
  return card.set_crtc_calls.size() + card.dirty_calls.size();
}

// What the panel shows, as gray bytes without the line padding.
inline std::vector<std::uint8_t> shown(const test::FakeCard& card) {
  const test::FakeDumb& dumb = card.dumb_of(card.framebuffers.back().id);
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < 144; ++y)
    pixels.insert(pixels.end(), dumb.memory.begin() + y * dumb.pitch, dumb.memory.begin() + y * dumb.pitch + 256);
  return pixels;
}

// A simulated panel and one buttons device.
struct Devices {
  test::FakeDrm drm;
  test::InputTree input;
  test::CapturedStream err;

  Devices() {
    drm.add_panel_card("card0");
    input.add("event0", "Brannix One Buttons\n");
  }

  [[nodiscard]] GuiDevices gui() {
    return {.drm = &drm, .input_root = input.root(), .install_platform = platform_window, .err = err.file()};
  }
  [[nodiscard]] test::FakeCard& card() { return drm.card("card0"); }
};

}  // namespace brannix::testing
