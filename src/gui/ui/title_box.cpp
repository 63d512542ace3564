/*
 * Places one black title text 6 pixels in, centred vertically over the 16-pixel plate. Its width
 * is at least the text's preferred width, which keeps the elide overflow from shortening it.
 */
#include "gui/ui/title_box.hpp"

#include <algorithm>

namespace brannix {

TitleBox::TitleBox() : RoundedPlate("TitleBox") {
  width = 250;
  height = 16;

  auto& label = add<tk::Text>();
  label.x = 6;
  label.height = 16;
  label.width.bind([&label] { return std::max(label.minimum_width(), label.preferred_width()); });
  label.text.bind([this] { return title(); });
  label.color = tk::black;
  label.font_family.bind([&label] { return window_font_family(label); });
  label.vertical_alignment = tk::VerticalAlignment::center;
  label.overflow = tk::TextOverflow::elide;
}

}  // namespace brannix
