#pragma once

// TextPanel: a W x H plate showing a word-wrapped text through a window of
// whole 11-pixel lines, moved up by `scroll` lines. It reports how far the
// text can scroll; it never clamps `scroll` itself.

#include <string>

#include "gui/ui/rounded_plate.hpp"

namespace brannix {

// One line of the default pixel font at size 16.
inline constexpr float text_panel_line = 11;

class TextPanel : public RoundedPlate {
 public:
  TextPanel();

  tk::Property<std::string> text;
  tk::Property<int> scroll{0};
  // Outputs.
  tk::Property<int> scroll_max;
  tk::Property<float> content_height;

  [[nodiscard]] const tk::Text& text_element() const { return *body; }
  [[nodiscard]] const tk::Element& text_window() const { return *view; }

 private:
  tk::Element* view = nullptr;
  tk::Text* body = nullptr;
};

// The largest useful scroll for a text `content_height` high in a panel
// `panel_height` high: max(ceil((content - V) / 11), 0) with
// V = floor((H - 6) / 11) * 11, in double precision.
[[nodiscard]] int text_panel_scroll_max(float content_height, float panel_height);

}  // namespace brannix
