/*
 * Fills a full-window page with a padded column, a 16-pixel title box over a stretching text
 * panel, and a 14-pixel key bar below; the getters stay bound.
 */
#include "gui/ui/framed_page.hpp"

#include "gui/ui/installer_window.hpp"
#include "gui/ui/text_panel.hpp"
#include "gui/ui/title_box.hpp"

namespace brannix {

FramedPageParts build_framed_page(tk::BoxLayout& page, std::function<std::string()> title,
                                  std::function<std::string()> text, std::function<int()> scroll) {
  page.x = 0;
  page.y = 0;
  page.width = window_width;
  page.height = window_height;
  page.spacing = 0;

  auto& column = page.add<tk::VerticalLayout>();
  column.spacing = 2;
  column.padding_top = 3;
  column.padding_bottom = 0;
  column.padding_left = 3;
  column.padding_right = 3;
  // Zero minimum and preferred height with stretch 1 let the column take the height the bar
  // leaves.
  column.min_height = 0.0f;
  column.preferred_height = 0.0f;
  column.vertical_stretch = 1.0f;

  auto& title_box = column.add<TitleBox>();
  title_box.height = 16;
  title_box.title.bind(std::move(title));

  auto& panel = column.add<TextPanel>();
  panel.vertical_stretch = 1.0f;
  panel.text.bind(std::move(text));
  panel.scroll.bind(std::move(scroll));

  auto& bar = page.add<tk::Element>("KeyBar");
  bar.height = 14;
  return {&bar, &panel};
}

}  // namespace brannix
