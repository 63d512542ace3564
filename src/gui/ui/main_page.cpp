/*
 * Lays out the main menu page as a vertical box: a column that stretches, and an action bar that
 * exists only on screen_main. The column stacks the title, device line and a rule, then one
 * MenuRow per main_rows entry. A stretching spacer follows, then a footer chosen by show_progress
 * and busy. ProgressBar is a six-pixel bordered rectangle whose inner fill width is bound to
 * progress_fill_width.
 */
#include "gui/ui/main_page.hpp"

#include "gui/ui/installer_window.hpp"
#include "gui/ui/menu_row.hpp"
#include "gui/ui/page_geometry.hpp"
#include "gui/ui/tab_button.hpp"

namespace brannix {

namespace {

constexpr float column_x = 3;
constexpr float column_width = 250;
constexpr float bar_height = 14;

tk::Text& add_line(tk::Element& parent, tk::Color color, tk::TextOverflow overflow) {
  auto& text = parent.add<tk::Text>();
  text.color = color;
  text.overflow = overflow;
  return text;
}

}  // namespace

ProgressBar::ProgressBar() : tk::Rectangle("ProgressBar") {
  height = 6;
  background = tk::white;
  border_width = 1;
  border_color = tk::black;
  auto& fill = add<tk::Rectangle>();
  fill.x = 1;
  fill.y = 1;
  fill.height = 4;
  // Example: a box 250 wide with value 0.5 gets a fill of (250 - 2) * 0.5 = 124 pixels, starting
  // one pixel inside the border.
  fill.width.bind([this] { return progress_fill_width(width(), value()); });
  fill.background = tk::black;
}

MainPage::MainPage(InstallerWindow& root) : tk::BoxLayout(tk::Axis::vertical, "MainPage") {
  x = 0;
  y = 0;
  width = window_width;
  height = window_height;

  // The column gives way to the bar: it takes what the bar leaves, and a
  // shortfall runs its last cells past its bottom edge.
  auto& column = add<tk::VerticalLayout>();
  column.padding_left = column_x;
  // This is 256 - 3 - 250 = 3, so the column is centred with three pixels on each side.
  column.padding_right = window_width - column_x - column_width;
  column.padding_top = 3;
  column.padding_bottom = 0;
  column.spacing = 1;
  // A zero minimum and preferred height with stretch 1 lets the box give the bar its 14 pixels
  // first; the column gets only the rest.
  column.min_height = 0.0f;
  column.preferred_height = 0.0f;
  column.vertical_stretch = 1.0f;

  auto& title = add_line(column, tk::black, tk::TextOverflow::clip);
  title.text = std::string("BrannixOS Installation");
  auto& device = add_line(column, tk::black, tk::TextOverflow::elide);
  device.text.bind([&root] { return root.device_line(); });
  auto& rule = column.add<tk::Rectangle>();
  rule.height = 1;
  rule.background = tk::black;

  tk::add_for<GuiRow>(
      column, [&root] { return root.main_rows(); },
      [&root](int index, tk::Repeater<GuiRow>::RowGetter row) {
        return std::make_unique<MenuRow>(root, index, std::move(row));
      });

  // Absorbs the free height, which pushes the footer lines to the column's bottom.
  auto& spacer = column.add<tk::Element>("Spacer");
  spacer.min_height = 0.0f;
  spacer.vertical_stretch = 1.0f;

  // The status line and the progress lines are alternatives: the status line shows only while
  // show_progress is false.
  tk::add_if(
      column, [&root] { return !root.show_progress(); },
      [&root] {
        auto text = std::make_unique<tk::Text>();
        text->color = line_gray;
        text->overflow = tk::TextOverflow::elide;
        text->text.bind([&root] { return root.status_line(); });
        return text;
      });
  // The bar needs both flags, so once busy clears it disappears while the log line below stays.
  tk::add_if(
      column, [&root] { return root.show_progress() && root.busy(); },
      [&root] {
        auto bar = std::make_unique<ProgressBar>();
        bar->value.bind([&root] { return root.progress(); });
        return bar;
      });
  tk::add_if(
      column, [&root] { return root.show_progress(); },
      [&root] {
        auto text = std::make_unique<tk::Text>();
        text->color = line_gray;
        text->overflow = tk::TextOverflow::elide;
        text->text.bind([&root] { return root.last_log(); });
        return text;
      });

  // On screen_list the main page stays alive under the list, but without this bar.
  tk::add_if(
      *this, [&root] { return root.screen() == screen_main; },
      [&root] {
        auto bar = std::make_unique<tk::Element>("ActionBar");
        bar->height = bar_height;
        // Refresh is hidden while busy, matching the key handler, which rejects refresh while
        // busy.
        tk::add_if(
            *bar, [&root] { return !root.busy(); },
            [] {
              auto tab = std::make_unique<TabButton>();
              tab->x = 156;
              tab->y = 0;
              tab->text = std::string("Refresh");
              return tab;
            });
        auto& action = bar->add<TabButton>();
        action.x = 208;
        action.y = 0;
        action.text.bind([&root]() -> std::string {
          // Finished takes priority. While progress is shown but not finished the tab is empty,
          // and otherwise it reads "Install".
          if (root.finished())
            return "Reboot";
          if (root.show_progress())
            return "";
          return "Install";
        });
        // The tab is enabled when rebooting is possible or installing is allowed.
        action.enabled.bind([&root] { return root.finished() || root.can_install(); });
        return bar;
      });
}

}  // namespace brannix
