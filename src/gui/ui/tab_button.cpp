/*
 * Builds the tab from white fill rectangles and ink-coloured line rectangles. The lines and the
 * label turn tab_disabled_gray while enabled is false.
 */
#include "gui/ui/tab_button.hpp"

#include "gui/ui/rounded_plate.hpp"

namespace brannix {

TabButton::TabButton() : tk::Element("TabButton") {
  width = 48;
  height = 14;
  visible.bind([this] { return !text().empty(); });

  auto ink = [this] { return enabled() ? tk::black : tab_disabled_gray; };
  auto body = [this](float x, float y, float w, float h) {
    auto& rect = add<tk::Rectangle>();
    rect.x = x;
    rect.y = y;
    rect.width = w;
    rect.height = h;
    rect.background = tk::white;
  };
  auto line = [this, ink](float x, float y, float w, float h) {
    auto& rect = add<tk::Rectangle>();
    rect.x = x;
    rect.y = y;
    rect.width = w;
    rect.height = h;
    rect.background.bind(ink);
  };

  // A white tab with both top corners cut by a three-pixel diagonal and no
  // bottom edge: it stands on the page's bottom bar.
  body(0, 2, 48, 12);
  // The top edge covers columns 3 to 44. The corners take (0, 2), (1, 1), (2, 0) and (45, 0), (46,
  // 1), (47, 2). The sides run from row 3 down to row 13, the last row.
  body(2, 0, 44, 1);
  body(1, 1, 46, 1);
  line(3, 0, 42, 1);
  line(0, 3, 1, 11);
  line(47, 3, 1, 11);
  line(0, 2, 1, 1);
  line(1, 1, 1, 1);
  line(2, 0, 1, 1);
  line(45, 0, 1, 1);
  line(46, 1, 1, 1);
  line(47, 2, 1, 1);

  auto& label = add<tk::Text>();
  label.width = 48;
  label.height = 13;
  label.text.bind([this] { return text(); });
  label.color.bind(ink);
  label.font_family.bind([&label] { return window_font_family(label); });
  label.horizontal_alignment = tk::HorizontalAlignment::center;
  label.vertical_alignment = tk::VerticalAlignment::center;
}

}  // namespace brannix
