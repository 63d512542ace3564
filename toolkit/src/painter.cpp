/*
 * Maps element geometry onto pixels and paints through a canvas. Float coordinates snap to whole
 * pixel edges, and rectangles intersect to form clips. `Painter` walks the tree, adding each
 * element's position to its parent's window position. It narrows the clip for children of clipping
 * elements and restores it afterwards. Fills and coverage maps are blended pixel by pixel, and two
 * helpers format strings and colours for the tree dump.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "painter.hpp"

namespace brannix::tk {

int snap(float coordinate) {
  // Far beyond any window an edge saturates, so sums of snapped values stay
  // in range; an edge that is not a number lies at 0.
  constexpr float limit = 1 << 28;
  if (std::isnan(coordinate))
    return 0;
  // Rounds half up. Example: 2.5 snaps to 3 and -2.5 snaps to -2.
  return static_cast<int>(std::clamp(std::floor(coordinate + 0.5f), -limit, limit));
}

PixelRect PixelRect::intersected(const PixelRect& other) const {
  int left = std::max(x, other.x);
  int top = std::max(y, other.y);
  int right_edge = std::min(right(), other.right());
  int bottom_edge = std::min(bottom(), other.bottom());
  // An empty result keeps the overlap's corner with zero size.
  if (right_edge <= left || bottom_edge <= top)
    return {left, top, 0, 0};
  return {left, top, right_edge - left, bottom_edge - top};
}

PixelRect snapped_rect(float x, float y, float width, float height) {
  int left = snap(x);
  int top = snap(y);
  // Snapping both edges, rather than the size, lets neighbouring boxes share an edge. Example: x
  // 10.4 with width 20.4 gives left 10 and right snap(30.8) = 31, so 21 wide.
  return {left, top, std::max(0, snap(x + width) - left), std::max(0, snap(y + height) - top)};
}

Painter::Painter(Canvas& target) : canvas(target), clip{0, 0, target.width(), target.height()} {}

void Painter::paint_tree(const Element& element, float origin_x, float origin_y) {
  // Structural nodes paint nothing and pass the origin on unchanged, so their children are placed
  // relative to the structural node's parent.
  if (element.is_structural()) {
    for (const auto& child : element.children())
      paint_tree(*child, origin_x, origin_y);
    return;
  }
  if (!element.visible.get())
    return;
  PaintBox box;
  box.x = origin_x + element.x.get();
  box.y = origin_y + element.y.get();
  box.width = element.width.get();
  box.height = element.height.get();
  box.pixels = snapped_rect(box.x, box.y, box.width, box.height);
  element.paint(*this, box);
  if (element.children().empty())
    return;
  // The clip only ever narrows and is restored afterwards, so a clipping element cuts its own
  // descendants and not its siblings.
  PixelRect saved = clip;
  if (element.clip.get())
    clip = clip.intersected(box.pixels);
  if (!clip.empty())
    for (const auto& child : element.children())
      paint_tree(*child, box.x, box.y);
  clip = saved;
}

void Painter::fill(const PixelRect& rect, Color color) {
  PremultipliedColor premultiplied = premultiply(color);
  // Fully transparent colours draw nothing.
  if (premultiplied.alpha == 0)
    return;
  PixelRect area = rect.intersected(clip);
  if (area.empty())
    return;
  for (int row = area.y; row < area.bottom(); ++row)
    canvas.blend_span(area.x, row, area.width, premultiplied);
}

void Painter::blend_map(int x, int y, int map_width, int map_height, std::span<const std::uint8_t> coverage,
                        Color color, const PixelRect& bounds) {
  if (color.alpha() == 0)
    return;
  // Intersecting with the map's own rectangle keeps `row - y` and `column - x` inside the coverage
  // map.
  PixelRect area = PixelRect{x, y, map_width, map_height}.intersected(bounds).intersected(clip);
  for (int row = area.y; row < area.bottom(); ++row)
    for (int column = area.x; column < area.right(); ++column) {
      std::uint8_t cover = coverage[static_cast<std::size_t>(row - y) * map_width + (column - x)];
      if (cover == 0)
        continue;
      canvas.blend_pixel(column, row, premultiply(color, cover));
    }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + '"';
}

std::string color_text(Color color) {
  // The colour is written as eight zero-padded hexadecimal digits of the stored ARGB value.
  return fmt::format("#{:08x}", color.argb);
}

}  // namespace brannix::tk
