/*
 * Implements the element tree and its leaf kinds. Each element owns its children through `adopt`
 * and keeps a raw pointer to its parent, and it finds its window by walking up to the root.
 * `layout_info` merges an element's natural measurements with its explicit size and override
 * properties. `update_instances` and `run_change_handlers` each report whether anything changed,
 * which lets the window repeat them until nothing does. Rectangles, texts and images paint into a
 * `Painter` and describe themselves for the tree dump. `Conditional` and the repeater create and
 * destroy children on each update pass.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "painter.hpp"
#include "toolkit/window.hpp"

namespace brannix::tk {

Element::Element(std::string kind) : kind_name(std::move(kind)) {}

// The window does not own its root, so a root that dies clears the window's pointer to it;
// otherwise the window would keep a dangling root.
Element::~Element() {
  if (root_window && root_window->root == this)
    root_window->root = nullptr;
}

// The parent is set before ownership moves. The returned reference stays valid as the vector
// grows, because the vector holds pointers and the element itself never moves.
Element& Element::adopt(std::unique_ptr<Element> child) {
  child->parent_element = this;
  child_elements.push_back(std::move(child));
  return *child_elements.back();
}

// Children are destroyed from the back, and those below `index` survive. An index at or past the
// size does nothing.
void Element::remove_children_from(std::size_t index) {
  while (child_elements.size() > index)
    child_elements.pop_back();
}

// Only the topmost ancestor's `root_window` is consulted. A subtree that is not attached under a
// window's root gets null.
Window* Element::window() const {
  const Element* element = this;
  while (element->parent_element)
    element = element->parent_element;
  return element->root_window;
}

LayoutInfo Element::natural_layout_info(Axis) const {
  return {};
}

// An explicit size pins min, preferred and max. Each optional override then replaces one slot, and
// finally max is raised to min and preferred is clamped. Example: an explicit width of 50 with a
// min_width of 80 gives min 80, then max max(50, 80) = 80, then preferred clamp(50, 80, 80) = 80.
LayoutInfo Element::layout_info(Axis axis) const {
  LayoutInfo info = natural_layout_info(axis);
  bool horizontal = axis == Axis::horizontal;
  const Property<float>& size = horizontal ? width : height;
  if (size.is_explicit()) {
    float fixed = size.get();
    info.min = info.preferred = info.max = fixed;
  }
  auto apply = [](float& slot, const Property<std::optional<float>>& override_value) {
    if (auto value = override_value.get())
      slot = *value;
  };
  apply(info.min, horizontal ? min_width : min_height);
  apply(info.preferred, horizontal ? preferred_width : preferred_height);
  apply(info.max, horizontal ? max_width : max_height);
  apply(info.stretch, horizontal ? horizontal_stretch : vertical_stretch);
  // Raising max first keeps `std::clamp`'s low ≤ high requirement on the next line.
  info.max = std::max(info.max, info.min);
  info.preferred = std::clamp(info.preferred, info.min, info.max);
  return info;
}

// The base only recurses. Layouts override this to size their cells before recursing.
void Element::arrange() {
  for (const auto& child : child_elements)
    child->arrange();
}

void Element::paint(Painter&, const PaintBox&) const {}

void Element::describe(std::string&) const {}

bool Element::update_instances() {
  // The results of all children are OR-ed, so one change anywhere in the subtree makes the whole
  // pass report a change.
  bool changed = false;
  // Instances may add children to structural nodes, never to this list.
  for (std::size_t i = 0; i < child_elements.size(); ++i)
    changed |= child_elements[i]->update_instances();
  return changed;
}

bool Element::run_change_handlers() {
  bool changed = false;
  // The element's own watchers are polled before its children's. Each `true` counts as a change
  // for the repeat loop.
  for (const auto& watcher : watchers)
    changed |= watcher->poll();
  for (std::size_t i = 0; i < child_elements.size(); ++i)
    changed |= child_elements[i]->run_change_handlers();
  return changed;
}

void Rectangle::paint(Painter& painter, const PaintBox& box) const {
  const PixelRect& r = box.pixels;
  // Whole pixels, at most the box's smaller side (so the rounding stays in
  // range); a NaN width is no border.
  float wanted = std::min(border_width.get(), static_cast<float>(std::max(0, std::min(r.width, r.height))));
  int border = wanted > 0 ? static_cast<int>(std::lround(wanted)) : 0;
  if (border == 0) {
    painter.fill(r, background.get());
    return;
  }
  // The interior is inset by the border on every side. Example: a 20×10 box with border 2 gets a
  // 16×6 interior at (x+2, y+2), top and bottom bands of 20×2, and side bands of 2×6 between them.
  painter.fill({r.x + border, r.y + border, r.width - 2 * border, r.height - 2 * border}, background.get());
  Color edge = border_color.get();
  painter.fill({r.x, r.y, r.width, border}, edge);
  painter.fill({r.x, r.bottom() - border, r.width, border}, edge);
  painter.fill({r.x, r.y + border, border, r.height - 2 * border}, edge);
  painter.fill({r.right() - border, r.y + border, border, r.height - 2 * border}, edge);
}

void Rectangle::describe(std::string& line) const {
  line += ' ';
  line += color_text(background.get());
  // The border is only listed when its width is positive, matching the painting, which draws none
  // otherwise.
  if (border_width.get() > 0)
    line += fmt::format(" border {} {}", border_width.get(), color_text(border_color.get()));
}

// The font is resolved through the window. A text outside any window measures 0 and paints
// nothing.
const Font* Text::resolved_font() const {
  Window* owner = window();
  return owner ? owner->font(font_family.get(), font_size.get()) : nullptr;
}

// Returns a reference into the `laid_out` cache. It stays valid until a call with a different
// font, width, wrap, overflow or text replaces the cache. The width is compared exactly.
const std::vector<std::u32string>& Text::lines_at(const Font& font, float at_width) const {
  std::string content = text.get();
  TextWrap wrapping = wrap.get();
  TextOverflow overflowing = overflow.get();
  if (laid_out && laid_out->font == &font && laid_out->width == at_width && laid_out->wrap == wrapping &&
      laid_out->overflow == overflowing && laid_out->text == content)
    return laid_out->lines;
  std::u32string code_points = decode_utf8(content);
  auto measure = [&font](std::u32string_view run) { return font.text_width(run); };
  std::vector<std::u32string> lines =
      wrapping == TextWrap::word_wrap ? wrap_text(code_points, at_width, measure) : split_lines(code_points);
  // Elision applies per line, after wrapping.
  if (overflowing == TextOverflow::elide)
    for (auto& line : lines)
      line = elide(line, at_width, measure);
  laid_out = Lines{&font, std::move(content), at_width, wrapping, overflowing, std::move(lines)};
  return laid_out->lines;
}

// Caches the unwrapped measurements keyed on font and text only, because wrapping and width do not
// affect them.
const Text::Natural& Text::natural_lines(const Font& font) const {
  std::string content = text.get();
  if (natural && natural->font == &font && natural->text == content)
    return *natural;
  int widest = 0;
  std::vector<std::u32string> lines = split_lines(decode_utf8(content));
  for (const auto& line : lines)
    widest = std::max(widest, font.text_width(line));
  natural = Natural{&font, std::move(content), widest, lines.size()};
  return *natural;
}

float Text::preferred_width() const {
  const Font* font = resolved_font();
  return font ? static_cast<float>(natural_lines(*font).widest) : 0;
}

// Word-wrapped text can shrink to 0. Elided text can shrink to the width of the ellipsis alone.
// Otherwise the text cannot go narrower than its widest line.
float Text::minimum_width() const {
  if (wrap.get() == TextWrap::word_wrap)
    return 0;
  if (overflow.get() == TextOverflow::elide) {
    const Font* font = resolved_font();
    return font ? static_cast<float>(font->text_width(U"\u2026")) : 0;
  }
  return preferred_width();
}

float Text::line_height() const {
  const Font* font = resolved_font();
  return font ? static_cast<float>(font->line_height()) : 0;
}

float Text::height_for_width(float at_width) const {
  const Font* font = resolved_font();
  if (!font)
    return 0;
  // Wrapped text counts the lines it wraps into at that width; other text counts its
  // newline-separated lines. Example: 3 wrapped lines with a 15-pixel line height give 45.
  std::size_t count = wrap.get() == TextWrap::word_wrap ? lines_at(*font, at_width).size() : natural_lines(*font).count;
  return static_cast<float>(count * font->line_height());
}

// The text wraps at the current `width` property, so it reflects the last layout.
std::vector<std::string> Text::shown_lines() const {
  std::vector<std::string> out;
  if (const Font* font = resolved_font())
    for (const auto& line : lines_at(*font, width.get()))
      out.push_back(encode_utf8(line));
  return out;
}

LayoutInfo Text::natural_layout_info(Axis axis) const {
  LayoutInfo info;
  if (axis == Axis::horizontal) {
    info.min = minimum_width();
    info.preferred = preferred_width();
  } else {
    // Height depends on the width already assigned. The minimum equals the preferred height, so a
    // text never gets shorter than its lines.
    info.min = info.preferred = height_for_width(width.get());
  }
  return info;
}

void Text::paint(Painter& painter, const PaintBox& box) const {
  const Font* font = resolved_font();
  if (!font)
    return;
  // The text wraps at the box's fractional width, the same value the layout used for the height.
  const std::vector<std::u32string>& lines = lines_at(*font, box.width);
  int line_pixels = font->line_height();
  float offset_y = 0;
  if (vertical_alignment.get() == VerticalAlignment::center)
    offset_y = (box.height - static_cast<float>(lines.size() * line_pixels)) / 2;
  // The top is snapped once, and each baseline is whole lines below it plus the ascent, so every
  // line shares the same pixel grid.
  int top = snap(box.y + offset_y);
  Color ink = color.get();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::u32string& line = lines[i];
    float offset_x = 0;
    if (horizontal_alignment.get() == HorizontalAlignment::center)
      offset_x = (box.width - static_cast<float>(font->text_width(line))) / 2;
    int pen = snap(box.x + offset_x);
    int baseline = top + static_cast<int>(i) * line_pixels + font->ascent();
    for (char32_t c : line) {
      const Glyph& glyph = font->glyph(c);
      // Each glyph bitmap is placed by its bearings relative to the pen and baseline and cut at
      // the box's pixels. The pen advances in whole pixels.
      painter.blend_map(pen + glyph.left, baseline - glyph.top, glyph.width, glyph.height, glyph.coverage, ink,
                        box.pixels);
      pen += glyph.advance;
    }
  }
}

void Text::describe(std::string& line) const {
  line += ' ';
  line += color_text(color.get());
  line += ' ';
  line += quoted(text.get());
}

LayoutInfo Image::natural_layout_info(Axis axis) const {
  auto image = source.get();
  float size = !image ? 0.f : static_cast<float>(axis == Axis::horizontal ? image->width : image->height);
  // An image's natural size is its pixel size for min, preferred and max, with no stretch. Without
  // a source it is 0.
  return {size, size, size, 0};
}

void Image::paint(Painter& painter, const PaintBox& box) const {
  auto image = source.get();
  // Maps shorter than width × height are skipped, so `blend_map` never indexes past the coverage.
  if (!image || image->alpha.size() < static_cast<std::size_t>(image->width) * image->height)
    return;
  // The image is drawn unscaled at the box's top-left corner. It is bounded by its own size rather
  // than the box; only the clip can cut it further.
  painter.blend_map(box.pixels.x, box.pixels.y, image->width, image->height, image->alpha, color.get(),
                    {box.pixels.x, box.pixels.y, image->width, image->height});
}

void Image::describe(std::string& line) const {
  line += ' ';
  line += color_text(color.get());
  if (auto image = source.get())
    line += fmt::format(" image {}x{}", image->width, image->height);
}

FocusScope::~FocusScope() {
  // The window is held weakly. Focus is cleared only when it still points at this scope and the
  // window still exists.
  if (auto owner = focus_window.lock(); owner && owner->focused == this)
    owner->focused = nullptr;
}

Conditional::Conditional(std::function<bool()> condition_binding, Factory make)
    : Element("Conditional"), condition(std::move(condition_binding)), factory(std::move(make)) {}

Element* Conditional::instance() const {
  return children().empty() ? nullptr : children().front().get();
}

// The condition is evaluated on every pass. An existing instance is kept, with its subtree, until
// the condition turns false, and only then destroyed.
bool Conditional::update_instances() {
  bool wanted = condition();
  bool changed = false;
  if (wanted && children().empty()) {
    auto made = factory();
    if (!made)
      die("a conditional child's factory built nothing");
    adopt(std::move(made));
    changed = true;
  } else if (!wanted && !children().empty()) {
    remove_children_from(0);
    changed = true;
  }
  // The base pass is the left operand, so it runs on every call. Instances built above are updated
  // in the same pass.
  return Element::update_instances() || changed;
}

// Only the difference is applied. Example: with 5 children and a row count of 3, rows 3 and 4 are
// destroyed; going back to 5 builds rows 3 and 4 anew with those indices, and rows 0 to 2 are
// kept.
bool RepeaterBase::update_instances() {
  std::size_t wanted = row_count();
  bool changed = false;
  if (children().size() > wanted) {
    remove_children_from(wanted);
    changed = true;
  }
  while (children().size() < wanted) {
    auto made = build(static_cast<int>(children().size()));
    if (!made)
      die("a repeated child's factory built nothing");
    adopt(std::move(made));
    changed = true;
  }
  return Element::update_instances() || changed;
}

Conditional& add_if(Element& parent, std::function<bool()> condition, Conditional::Factory factory) {
  return parent.add<Conditional>(std::move(condition), std::move(factory));
}

}  // namespace brannix::tk
