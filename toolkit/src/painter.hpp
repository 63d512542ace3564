#pragma once

// Painting internals shared by the elements and the renderer.

#include "toolkit/element.hpp"
#include "toolkit/render.hpp"

namespace brannix::tk {

[[nodiscard]] PixelRect snapped_rect(float x, float y, float width, float height);

class Painter {
 public:
  Painter(Canvas& canvas);

  // Paints `element` and its children; `origin_x`, `origin_y` is its
  // parent's window position.
  void paint_tree(const Element& element, float origin_x, float origin_y);

  // Fills the pixels of `rect` inside the clip.
  void fill(const PixelRect& rect, Color color);
  // `color` scaled by each coverage byte, the map's top-left corner at
  // (x, y), cut at `bounds` and the clip.
  void blend_map(int x, int y, int map_width, int map_height, std::span<const std::uint8_t> coverage, Color color,
                 const PixelRect& bounds);

 private:
  Canvas& canvas;
  PixelRect clip;
};

// Renders a string for the tree dump: quoted, with escapes for quotes,
// backslashes and line breaks.
[[nodiscard]] std::string quoted(std::string_view text);
[[nodiscard]] std::string color_text(Color color);

}  // namespace brannix::tk
