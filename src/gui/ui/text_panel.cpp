/*
 * Clips a word-wrapped text to whole lines and shifts it up by scroll lines. content_height
 * measures the text at the inner width, and scroll_max compares that with the panel's height.
 */
#include "gui/ui/text_panel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brannix {

int text_panel_scroll_max(float content_height, float panel_height) {
  // A 50-high panel shows floor(44 / 11) = 4 lines, 44 pixels. A text 100 high then gives ceil(56
  // / 11) = 6. A text shorter than the window gives a negative count, which is returned as 0.
  double visible = std::floor((static_cast<double>(panel_height) - 6) / text_panel_line) * text_panel_line;
  double lines = std::ceil((static_cast<double>(content_height) - visible) / text_panel_line);
  float rounded = static_cast<float>(lines);
  // Truncation, kept in range: nothing to scroll for a NaN, the int limit
  // for more lines than an int counts.
  if (!(rounded > 0))
    return 0;
  if (rounded >= static_cast<float>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  return static_cast<int>(rounded);
}

TextPanel::TextPanel() : RoundedPlate("TextPanel") {
  auto& window = add<tk::Element>("TextWindow");
  view = &window;
  window.x = 3;
  window.y = 3;
  window.width.bind([this] { return width() - 6; });
  // Uses the same height formula as text_panel_scroll_max, so the visible window and the reported
  // maximum agree.
  window.height.bind([this] {
    return static_cast<float>(std::floor((static_cast<double>(height()) - 6) / text_panel_line) * text_panel_line);
  });
  window.clip = true;

  auto& lines = window.add<tk::Text>();
  body = &lines;
  lines.y.bind([this] { return -static_cast<float>(scroll()) * text_panel_line; });
  lines.width.bind([this] { return width() - 6; });
  lines.height.bind([this] { return content_height(); });
  lines.text.bind([this] { return text(); });
  lines.color = tk::black;
  lines.font_family.bind([&lines] { return window_font_family(lines); });
  lines.wrap = tk::TextWrap::word_wrap;
  lines.overflow = tk::TextOverflow::clip;

  content_height.bind([this] { return body->height_for_width(width() - 6); });
  scroll_max.bind([this] { return text_panel_scroll_max(content_height(), height()); });
}

}  // namespace brannix
