/*
 * Builds each main-menu row as a 250x16 element with the label at the left, sized to its natural
 * width. The detail has two presentations, picked by selects_bundle. Normal rows get a light
 * rounded box, 158 pixels wide, holding centred and elided text. The bundle row gets plain text,
 * right-aligned by a bound x. A selection frame appears while the root's menu() equals this row's
 * index, and it shows an arrow only on non-bundle rows.
 */
#include "gui/ui/menu_row.hpp"

#include <algorithm>

#include "gui/ui/installer_window.hpp"
#include "gui/ui/rounded_plate.hpp"

namespace brannix {

namespace {

constexpr float menu_row_width = 250;
constexpr float right_margin = 5;
constexpr tk::Color value_gray{0xffe5e5e5};
constexpr tk::Color boxed_dim{0xff767676};
constexpr tk::Color plain_dim{0xff999999};

float natural_width(const tk::Text& text) {
  // The larger of the two widths, so the text is never sized below its minimum.
  return std::max(text.preferred_width(), text.minimum_width());
}

}  // namespace

MenuRow::MenuRow(InstallerWindow& root, int index, tk::Repeater<GuiRow>::RowGetter row) : tk::Element("MenuRow") {
  label.bind([row] { return row().label; });
  detail.bind([row] { return row().detail; });
  selects_bundle.bind([row] { return row().selects_bundle; });
  dim.bind([row] { return row().dim; });
  // Compared against menu(), not cursor(), so main rows follow the main-menu selection.
  selected.bind([&root, index] { return root.menu() == index; });

  x = 3;
  width = menu_row_width;
  height = 16;

  auto& label_text = add<tk::Text>();
  label_text.x = 6;
  label_text.y = 0;
  label_text.height = 16;
  label_text.width.bind([&label_text] { return natural_width(label_text); });
  label_text.text.bind([this] { return label(); });
  label_text.color = tk::black;
  label_text.font_family.bind([&root] { return root.window()->default_font_family(); });
  label_text.vertical_alignment = tk::VerticalAlignment::center;

  tk::add_if(
      *this, [this] { return !selects_bundle(); },
      [this, &root] {
        auto box = std::make_unique<RoundedPlate>();
        // x = 250 - 5 - 158 = 87, so the box's right edge sits five pixels inside the row.
        box->x = menu_row_width - right_margin - 158;
        box->y = 1;
        box->width = 158;
        box->height = 12;
        box->show_body = true;
        box->body_color = value_gray;
        box->outline_color = value_gray;
        box->shadow_color = value_gray;
        auto& text = box->add<tk::Text>();
        text.x = 3;
        text.y = 0;
        // This is the box's 158 pixels less 3 on each side, so centring and eliding happen inside
        // that inset.
        text.width = 152;
        text.height = 12;
        text.text.bind([this] { return detail(); });
        text.color.bind([this] { return dim() ? boxed_dim : tk::black; });
        text.font_family.bind([&root] { return root.window()->default_font_family(); });
        text.horizontal_alignment = tk::HorizontalAlignment::center;
        text.vertical_alignment = tk::VerticalAlignment::center;
        text.overflow = tk::TextOverflow::elide;
        return box;
      });

  tk::add_if(
      *this, [this] { return selects_bundle(); },
      [this, &root] {
        auto text = std::make_unique<tk::Text>();
        tk::Text& plain = *text;
        plain.width.bind([&plain] { return natural_width(plain); });
        // Re-evaluated as the width changes. Example: text 40 wide gives x = 250 - 5 - 40 = 205,
        // so the right edge always lands at 245.
        plain.x.bind([&plain] { return menu_row_width - right_margin - plain.width(); });
        plain.y = 0;
        plain.height = 16;
        plain.text.bind([this] { return detail(); });
        plain.color.bind([this] { return dim() ? plain_dim : tk::black; });
        plain.font_family.bind([&root] { return root.window()->default_font_family(); });
        plain.vertical_alignment = tk::VerticalAlignment::center;
        return text;
      });

  tk::add_if(
      *this, [this] { return selected(); },
      [this] {
        auto frame = std::make_unique<RoundedPlate>();
        frame->x = 1;
        frame->y = 0;
        frame->width = menu_row_width - 3;
        frame->height = 14;
        frame->show_shadow = true;
        // Bundle rows never show the arrow, even when selected.
        frame->show_arrow.bind([this] { return selected() && !selects_bundle(); });
        return frame;
      });
}

}  // namespace brannix
