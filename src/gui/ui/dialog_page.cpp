/*
 * Builds the confirmation page from the framed layout, bound to the root's dialog title, text and
 * scroll. A cancel tab sits at the bar's left and a confirm tab at x 208, both labelled from the
 * root; scroll_max follows the panel's.
 */
#include "gui/ui/dialog_page.hpp"

#include "gui/ui/framed_page.hpp"
#include "gui/ui/installer_window.hpp"
#include "gui/ui/tab_button.hpp"
#include "gui/ui/text_panel.hpp"

namespace brannix {

DialogPage::DialogPage(InstallerWindow& root) : tk::BoxLayout(tk::Axis::vertical, "DialogPage") {
  auto parts = build_framed_page(
      *this, [&root] { return root.dialog_title(); }, [&root] { return root.dialog_text(); },
      [&root] { return root.dialog_scroll(); });
  auto& cancel = parts.bar->add<TabButton>();
  cancel.x = 0;
  cancel.y = 0;
  cancel.text.bind([&root] { return root.dialog_cancel(); });
  auto& confirm = parts.bar->add<TabButton>();
  confirm.x = 208;
  confirm.y = 0;
  confirm.text.bind([&root] { return root.dialog_confirm(); });
  TextPanel* panel = parts.panel;
  scroll_max.bind([panel] { return panel->scroll_max(); });
}

}  // namespace brannix
