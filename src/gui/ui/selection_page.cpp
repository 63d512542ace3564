/*
 * Builds the list page from bound properties. The box's height and position follow the root's row
 * count, and the rows' offset follows its first visible row. Inside the clipped box, one ListRow
 * is repeated for each entry of the root's list_rows. The scroll bar and the title tab are placed
 * relative to box_y, and which key tabs appear follows the root's flags.
 */
#include "gui/ui/selection_page.hpp"

#include <algorithm>

#include "gui/ui/installer_window.hpp"
#include "gui/ui/list_row.hpp"
#include "gui/ui/page_geometry.hpp"
#include "gui/ui/rounded_plate.hpp"
#include "gui/ui/tab_button.hpp"

namespace brannix {

namespace {

constexpr tk::Color backdrop_white{0xccffffff};
constexpr tk::Color track_gray{0xffd0d0d0};

std::unique_ptr<TabButton> key_tab(float x, std::string text) {
  auto tab = std::make_unique<TabButton>();
  tab->x = x;
  tab->y = 0;
  tab->text = std::move(text);
  return tab;
}

}  // namespace

ListScrollBar::ListScrollBar() : tk::Rectangle("ListScrollBar") {
  // All three derived values call scroll_thumb with the same four inputs, so they stay consistent.
  // While nothing scrolls, the width drops to zero and the track to transparent.
  scrollable.bind(
      [this] { return scroll_thumb(total_rows(), first_row(), visible_rows(), track_height()).scrollable; });
  thumb_height.bind([this] { return scroll_thumb(total_rows(), first_row(), visible_rows(), track_height()).height; });
  thumb_y.bind([this] { return scroll_thumb(total_rows(), first_row(), visible_rows(), track_height()).y; });
  width.bind([this] { return scrollable() ? 3.0f : 0.0f; });
  height.bind([this] { return track_height(); });
  background.bind([this] { return scrollable() ? track_gray : tk::transparent; });

  auto& thumb = add<tk::Rectangle>();
  thumb.x = 0;
  thumb.y.bind([this] { return thumb_y(); });
  thumb.width.bind([this] { return scrollable() ? 3.0f : 0.0f; });
  thumb.height.bind([this] { return thumb_height(); });
  thumb.background = tk::black;
  thumb.visible.bind([this] { return scrollable(); });
}

TitleTab::TitleTab(InstallerWindow& root) : tk::Element("TitleTab") {
  // The width is the text's preferred width plus 12. With 40 pixels of text the tab is 52 wide and
  // the text, at x = 6, has 6 pixels on each side. Before title_text is set, text_width returns 0.
  width.bind([this] { return text_width() + 12; });
  height = 16;

  auto& body = add<tk::Rectangle>();
  body.x = 0;
  body.y = 2;
  body.width.bind([this] { return text_width() + 12; });
  body.height = 14;
  body.background = tk::black;
  // Rows 0 and 1 are inset by 2 and 1 pixels on each side, which cuts the top corners diagonally;
  // the 14-high body fills from row 2 down.
  auto& top = add<tk::Rectangle>();
  top.x = 2;
  top.y = 0;
  top.width.bind([this] { return text_width() + 8; });
  top.height = 1;
  top.background = tk::black;
  auto& second = add<tk::Rectangle>();
  second.x = 1;
  second.y = 1;
  second.width.bind([this] { return text_width() + 10; });
  second.height = 1;
  second.background = tk::black;

  auto& text = add<tk::Text>();
  title_text = &text;
  text.x = 6;
  text.y = 0;
  text.width.bind([&text] { return std::max(text.minimum_width(), text.preferred_width()); });
  text.height = 16;
  text.text.bind([this] { return title(); });
  text.color = tk::white;
  text.font_family.bind([&root] { return root.window()->default_font_family(); });
  text.vertical_alignment = tk::VerticalAlignment::center;
}

float TitleTab::text_width() const {
  return title_text ? title_text->preferred_width() : 0;
}

SelectionPage::SelectionPage(InstallerWindow& root) : tk::Element("SelectionPage") {
  box_height.bind([&root] { return selection_box_height(root.list_row_count()); });
  box_y.bind([this] { return selection_box_y(box_height()); });
  rows_y.bind([&root] { return selection_rows_y(root.list_first_visible_row()); });

  x = 0;
  y = 0;
  width = window_width;
  height = window_height;

  auto& backdrop = add<tk::Rectangle>();
  backdrop.x = 0;
  backdrop.y = 0;
  backdrop.width = window_width;
  backdrop.height = window_height;
  backdrop.background = backdrop_white;

  auto& box = add<RoundedPlate>();
  box.x = 4;
  box.y.bind([this] { return box_y(); });
  box.width = 248;
  box.height.bind([this] { return box_height(); });
  box.show_body = true;
  // Clipping hides the rows that rows_y moves above or below the box.
  box.clip = true;

  auto& rows = box.add<tk::VerticalLayout>();
  rows.x = 2;
  rows.y.bind([this] { return rows_y(); });
  rows.width = 244;
  rows.height.bind([this] { return box_height(); });
  rows.spacing = 0;
  tk::add_for<GuiRow>(
      rows, [&root] { return root.list_rows(); },
      [&root](int index, tk::Repeater<GuiRow>::RowGetter row) {
        return std::make_unique<ListRow>(root, index, std::move(row));
      });

  auto& bar = add<ListScrollBar>();
  // The box spans x 4 to 251, and the 3-wide bar at 247 sits inside it. Its track is inset 2
  // pixels from the box's top and bottom.
  bar.x = 247;
  bar.y.bind([this] { return box_y() + 2; });
  bar.total_rows.bind([&root] { return root.list_row_count(); });
  bar.first_row.bind([&root] { return root.list_first_visible_row(); });
  bar.visible_rows = 8;
  bar.track_height.bind([this] { return box_height() - 4; });

  auto& tab = add<TitleTab>(root);
  tab.x = 6;
  // The 16-high tab starts 14 above the box, so its bottom two rows overlap the box's top edge.
  tab.y.bind([this] { return box_y() - 14; });
  tab.title.bind([&root] { return root.list_title(); });

  auto& keys = add<tk::Element>("KeyBar");
  keys.x = 0;
  keys.y = 130;
  keys.width = window_width;
  keys.height = 14;
  // The tabs are 48 wide, at x 0, 52, 156 and 208. Details shows only for a row with details, and
  // Refresh only while the list can refresh and nothing is busy.
  keys.adopt(key_tab(0, "Back"));
  tk::add_if(
      keys, [&root] { return root.row_has_details(); }, [] { return key_tab(52, "Details"); });
  tk::add_if(
      keys, [&root] { return root.list_refreshable() && !root.busy(); }, [] { return key_tab(156, "Refresh"); });
  auto& choose = keys.add<TabButton>();
  choose.x = 208;
  choose.y = 0;
  choose.text.bind([&root]() -> std::string { return root.list_multi() ? "Toggle" : "Select"; });
}

}  // namespace brannix
