#pragma once

// Colours and pixel geometry.

#include <cstdint>

namespace brannix::tk {

// 0xAARRGGBB, not premultiplied.
struct Color {
  std::uint32_t argb = 0;

  constexpr Color() = default;
  constexpr Color(std::uint32_t value) : argb(value) {}

  [[nodiscard]] constexpr std::uint8_t alpha() const { return argb >> 24; }
  [[nodiscard]] constexpr std::uint8_t red() const { return (argb >> 16) & 0xff; }
  [[nodiscard]] constexpr std::uint8_t green() const { return (argb >> 8) & 0xff; }
  [[nodiscard]] constexpr std::uint8_t blue() const { return argb & 0xff; }

  friend constexpr bool operator==(Color, Color) = default;
};

inline constexpr Color transparent{0x00000000};
inline constexpr Color black{0xff000000};
inline constexpr Color white{0xffffffff};

// What pixel targets blend: each channel already multiplied by alpha.
struct PremultipliedColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;

  friend constexpr bool operator==(PremultipliedColor, PremultipliedColor) = default;
};

// Channels scaled by alpha / 255, rounded down. Coverage (0..255) of a
// glyph or an alpha map scales the alpha first.
[[nodiscard]] constexpr PremultipliedColor premultiply(Color color, std::uint8_t coverage = 255) {
  unsigned a = color.alpha() * coverage / 255;
  return {static_cast<std::uint8_t>(color.red() * a / 255), static_cast<std::uint8_t>(color.green() * a / 255),
          static_cast<std::uint8_t>(color.blue() * a / 255), static_cast<std::uint8_t>(a)};
}

// A rectangle of whole device pixels.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  [[nodiscard]] constexpr bool empty() const { return width <= 0 || height <= 0; }
  [[nodiscard]] constexpr int right() const { return x + width; }
  [[nodiscard]] constexpr int bottom() const { return y + height; }
  [[nodiscard]] PixelRect intersected(const PixelRect& other) const;

  friend constexpr bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The one rule that turns logical coordinates into pixel edges: an edge at
// v lies on the pixel boundary floor(v + 0.5) (halves round up), and a box
// covers the pixels between its snapped left/top and right/bottom edges.
// Edges are snapped in window coordinates, so neighbouring boxes meet.
// Edges beyond +-2^28 saturate there, and a NaN edge lies at 0.
[[nodiscard]] int snap(float coordinate);

}  // namespace brannix::tk
