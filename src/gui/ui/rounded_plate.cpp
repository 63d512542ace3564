/*
 * Draws the framed plate only from filled rectangles whose positions and sizes are bound to
 * lambdas reading the plate's current width and height, so every piece follows a resize. The
 * outline is adopted unconditionally. The body, the shadow and the arrow cap (a child element at
 * the right edge holding its own rectangles and label) are inserted through tk::add_if on their
 * show_ flags.
 */
#include "gui/ui/rounded_plate.hpp"

#include <functional>
#include <memory>

namespace brannix {

namespace {

using Length = std::function<float()>;

// One filled rectangle whose geometry follows the plate's W and H. Sizes
// that come out zero or negative draw nothing.
std::unique_ptr<tk::Rectangle> plate_rect(Length x, Length y, Length width, Length height,
                                          std::function<tk::Color()> color) {
  auto rect = std::make_unique<tk::Rectangle>();
  rect->x.bind(std::move(x));
  rect->y.bind(std::move(y));
  rect->width.bind(std::move(width));
  rect->height.bind(std::move(height));
  rect->background.bind(std::move(color));
  return rect;
}

// Wraps a fixed offset as a Length, so fixed and size-bound values can be mixed in one rectangle
// call.
Length constant(float value) {
  return [value] { return value; };
}

}  // namespace

std::string window_font_family(const tk::Element& element) {
  tk::Window* window = element.window();
  return window ? window->default_font_family() : std::string();
}

RoundedPlate::RoundedPlate(std::string kind) : tk::Element(std::move(kind)) {
  // Each Length reads the plate's size when called, not when built: minus(h, 4) for a height of 16
  // yields 12.
  Length w = [this] { return width(); };
  Length h = [this] { return height(); };
  auto minus = [](Length size, float amount) -> Length { return [size, amount] { return size() - amount; }; };
  auto body = [this] { return body_color(); };
  auto outline = [this] { return outline_color(); };
  auto shadow = [this] { return shadow_color(); };
  // The factory captures its Lengths by copy, so it never refers to the constructor's locals,
  // which end when the constructor returns.
  auto optional = [this](std::function<bool()> condition, Length x, Length y, Length width, Length height,
                         std::function<tk::Color()> color) {
    tk::add_if(*this, std::move(condition), [=] { return plate_rect(x, y, width, height, color); });
  };
  auto always = [this](Length x, Length y, Length width, Length height, std::function<tk::Color()> color) {
    adopt(plate_rect(std::move(x), std::move(y), std::move(width), std::move(height), std::move(color)));
  };
  auto has_body = [this] { return show_body(); };
  auto has_shadow = [this] { return show_shadow(); };
  Length zero = constant(0);
  Length one = constant(1);

  // The body: the outline's outer shape, filled.
  optional(has_body, zero, constant(2), w, minus(h, 4), body);
  // With W = 20 and H = 10, the first body rectangle fills rows 2 to 7 across all 20 columns. Rows
  // 1 and 8 span columns 1 to 18, and rows 0 and 9 span columns 2 to 17, which follows the
  // outline's cut corners.
  optional(has_body, constant(2), zero, minus(w, 4), one, body);
  optional(has_body, one, one, minus(w, 2), one, body);
  optional(has_body, one, minus(h, 2), minus(w, 2), one, body);
  optional(has_body, constant(2), minus(h, 1), minus(w, 4), one, body);

  // The arrow cap: a dark end piece one pixel inside the cut corners, with
  // a white ">" centred in its nine columns.
  tk::add_if(
      *this, [this] { return show_arrow(); },
      [this, h, minus] {
        auto cap = std::make_unique<tk::Element>("ArrowCap");
        cap->x.bind([this] { return width() - 9; });
        cap->width = 9;
        cap->height.bind(h);
        auto gray = [] { return plate_cap_gray; };
        Length zero = constant(0);
        Length one = constant(1);
        // The rows are 6, 7 and 8 wide, then 9 down to row H - 4, then 8, 7 and 6. With W = 20 the
        // cap starts at column 11, so its top row ends at column 16, one short of the outline's
        // corner pixel at 17.
        cap->adopt(plate_rect(zero, zero, constant(6), one, gray));
        cap->adopt(plate_rect(zero, one, constant(7), one, gray));
        cap->adopt(plate_rect(zero, constant(2), constant(8), one, gray));
        cap->adopt(plate_rect(zero, constant(3), constant(9), minus(h, 6), gray));
        cap->adopt(plate_rect(zero, minus(h, 3), constant(8), one, gray));
        cap->adopt(plate_rect(zero, minus(h, 2), constant(7), one, gray));
        cap->adopt(plate_rect(zero, minus(h, 1), constant(6), one, gray));
        auto& arrow = cap->add<tk::Text>();
        arrow.width = 9;
        arrow.height.bind(h);
        arrow.text = std::string(">");
        arrow.color = tk::white;
        arrow.font_family.bind([&arrow] { return window_font_family(arrow); });
        arrow.horizontal_alignment = tk::HorizontalAlignment::center;
        arrow.vertical_alignment = tk::VerticalAlignment::center;
        arrow.overflow = tk::TextOverflow::clip;
        return cap;
      });

  // The outline: four edges and the three pixels of each cut corner.
  always(constant(3), zero, minus(w, 6), one, outline);
  always(constant(3), minus(h, 1), minus(w, 6), one, outline);
  always(zero, constant(3), one, minus(h, 6), outline);
  always(minus(w, 1), constant(3), one, minus(h, 6), outline);
  // The corner pixels step diagonally. Top-left is (0, 2), (1, 1), (2, 0). With W = 20 the top
  // edge covers columns 3 to 16, and the top-right corner takes (17, 0), (18, 1), (19, 2).
  always(zero, constant(2), one, one, outline);
  always(one, one, one, one, outline);
  always(constant(2), zero, one, one, outline);
  always(minus(w, 3), zero, one, one, outline);
  always(minus(w, 2), one, one, one, outline);
  always(minus(w, 1), constant(2), one, one, outline);
  always(zero, minus(h, 3), one, one, outline);
  always(one, minus(h, 2), one, one, outline);
  always(constant(2), minus(h, 1), one, one, outline);
  always(minus(w, 3), minus(h, 1), one, one, outline);
  always(minus(w, 2), minus(h, 2), one, one, outline);
  always(minus(w, 1), minus(h, 3), one, one, outline);

  // The shadow: the bottom and right sides repeated one pixel further out.
  optional(has_shadow, constant(3), h, minus(w, 5), one, shadow);
  // The right shadow column sits at x = W, outside the plate's width, over rows 3 to H - 3. The
  // two corner pixels below lie inside W x H, one step beyond the outline's bottom-right corner.
  optional(has_shadow, w, constant(3), one, minus(h, 5), shadow);
  optional(has_shadow, minus(w, 2), minus(h, 1), one, one, shadow);
  optional(has_shadow, minus(w, 1), minus(h, 2), one, one, shadow);
}

}  // namespace brannix
