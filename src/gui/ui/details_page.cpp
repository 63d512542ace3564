/*
 * Builds the details page from the shared framed layout, bound to the root's details title, text
 * and scroll, with one Back tab at the bar's left; its scroll_max follows the text panel's.
 */
#include "gui/ui/details_page.hpp"

#include "gui/ui/framed_page.hpp"
#include "gui/ui/installer_window.hpp"
#include "gui/ui/tab_button.hpp"
#include "gui/ui/text_panel.hpp"

namespace brannix {

DetailsPage::DetailsPage(InstallerWindow& root) : tk::BoxLayout(tk::Axis::vertical, "DetailsPage") {
  auto parts = build_framed_page(
      *this, [&root] { return root.details_title(); }, [&root] { return root.details_text(); },
      [&root] { return root.details_scroll(); });
  auto& back = parts.bar->add<TabButton>();
  back.x = 0;
  back.y = 0;
  back.text = std::string("Back");
  TextPanel* panel = parts.panel;
  scroll_max.bind([panel] { return panel->scroll_max(); });
}

}  // namespace brannix
