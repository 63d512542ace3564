#pragma once

// A window with the three pixel fonts, the default font at 16, and a small
// gray pixel for looking at what the renderer paints.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/toolkit.hpp"

namespace brannix::tk::testing {

// Luma over premultiplied channels, blended over what is there.
struct TestPixel {
  std::uint8_t value = 255;

  void blend(PremultipliedColor c) {
    int luma = (3 * c.red + 6 * c.green + c.blue) / 10;
    value = c.alpha == 255 ? luma : std::min(255, luma + value * (255 - c.alpha) / 255);
  }
  static void blend_span(std::span<TestPixel> span, PremultipliedColor c) {
    for (auto& pixel : span)
      pixel.blend(c);
  }
};

inline std::shared_ptr<Window> make_window(int width = 64, int height = 32) {
  auto window = Window::create(RepaintMode::full_repaint);
  window->set_size(width, height);
  for (auto font : {pixel_fonts::third_font(), pixel_fonts::second_font(), pixel_fonts::default_font()})
    EXPECT_TRUE(window->register_font(font.data).has_value());
  window->default_font_family = std::string(pixel_fonts::default_font().family);
  window->default_font_size = 16;
  return window;
}

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<TestPixel> pixels;

  [[nodiscard]] int at(int x, int y) const { return pixels[y * width + x].value; }
  // Rows as text: '#' for 0, '.' for 255, '+' for anything between.
  [[nodiscard]] std::string row(int y, int from = 0, int to = -1) const {
    std::string out;
    for (int x = from; x < (to < 0 ? width : to); ++x) {
      int v = at(x, y);
      out += v == 0 ? '#' : v == 255 ? '.' : '+';
    }
    return out;
  }
};

inline Frame render(Window& window) {
  Frame frame{window.width(), window.height(), {}};
  frame.pixels.assign(static_cast<std::size_t>(frame.width) * frame.height, TestPixel{});
  window.request_redraw();
  window.draw_if_needed([&](SoftwareRenderer& renderer) {
    renderer.render(std::span<TestPixel>(frame.pixels), static_cast<std::size_t>(frame.width));
  });
  return frame;
}

}  // namespace brannix::tk::testing
