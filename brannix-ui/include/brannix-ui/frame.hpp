#pragma once

// What passes from the renderer to the panel: an 8-bit gray frame and the
// part of it that changed.

#include <cstdint>
#include <span>

namespace brannix::ui {

// One byte of gray per pixel (0 black, 255 white), row-major, line stride
// equal to the width.
struct GrayFrame {
  std::span<const std::uint8_t> pixels;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// A rectangle of frame pixels.
struct DirtyRect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  friend bool operator==(const DirtyRect&, const DirtyRect&) = default;
};

}  // namespace brannix::ui
