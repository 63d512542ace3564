#pragma once

// The 8-bit gray render target: the pixel the toolkit's renderer draws
// into, and the render of the window into the panel's gray buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brannix-ui/frame.hpp"
#include "toolkit/color.hpp"

namespace brannix::tk {
class Window;
}

namespace brannix::ui {

inline constexpr std::uint16_t gray_width = 256;
inline constexpr std::uint16_t gray_height = 144;
inline constexpr std::size_t gray_buffer_size = std::size_t{gray_width} * gray_height;

// One byte of luminance, 0 black, 255 white. Luma weights 3, 6, 1 over 10
// are the system's only colour-to-gray rule; all arithmetic is integer,
// rounding down.
struct GrayPixel {
  std::uint8_t value = 0;

  [[nodiscard]] static GrayPixel from_rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  // Over the premultiplied colour: opaque replaces, otherwise
  // min(255, L + d * (255 - a) / 255).
  void blend(tk::PremultipliedColor color);
  // The same for every pixel; an opaque colour fills the span with one value.
  static void blend_span(std::span<GrayPixel> span, tk::PremultipliedColor color);

  friend bool operator==(GrayPixel, GrayPixel) = default;
};

static_assert(sizeof(GrayPixel) == 1 && alignof(GrayPixel) == 1);

struct RgbColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// An opaque gradient span: each pixel from the colour the renderer
// interpolated for it, by the from-a-colour rule.
void gray_gradient_span(std::span<GrayPixel> span, std::span<const RgbColor> colors);

// Brings `buffer` to exactly 256 x 144 bytes (cut, or extended with 255),
// then draws the window into it when a redraw was requested since its last
// draw. Returns the repainted rectangle, or nothing when it did not draw.
[[nodiscard]] std::optional<DirtyRect> render_and_collect(tk::Window& window, std::vector<std::uint8_t>& buffer);

}  // namespace brannix::ui
