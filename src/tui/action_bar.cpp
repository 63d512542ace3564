/*
 * Decides the action bar without the toolkit. action_bar_state reads the installer state and the
 * navigation stack into flags, and action_bar_buttons turns those flags into buttons. button_label
 * splits a button's text around its shortcut for drawing.
 */
#include "tui/action_bar.hpp"

#include "core/base/text.hpp"

namespace brannix {

ButtonLabel button_label(std::string_view label, char shortcut) {
  const std::string wanted(1, shortcut);
  // Walks whole code points so that a multibyte character is never split; for example, "Refresh"
  // with 'R' gives "<", "R", "efresh>".
  for (std::size_t pos = 0; pos < label.size();) {
    const std::size_t start = pos;
    next_code_point(label, pos);
    const std::string_view character = label.substr(start, pos - start);
    if (equals_ignore_ascii_case(character, wanted))
      return {"<" + std::string(label.substr(0, start)), std::string(character), std::string(label.substr(pos)) + ">"};
  }
  return {"<" + std::string(label), {}, ">"};
}

std::optional<DetailsRef> row_details(const ScreenView& view, std::size_t cursor) {
  if (cursor >= view.rows.size())
    return std::nullopt;
  return view.rows[cursor].details;
}

ActionBarState action_bar_state(const InstallerState& state, const NavStack& nav, const InstallerState& screen_state) {
  ActionBarState bar;
  bar.can_install = state.is_selection_complete();
  bar.busy = state.phase.is_busy();
  bar.can_reboot = state.can_reboot();
  // On the main screen, refresh is always allowed and no row details are looked up.
  if (nav.depth() <= 1) {
    bar.can_refresh = true;
    return bar;
  }
  const ScreenView top = current_screen(nav, screen_state);
  bar.can_refresh = top.refreshable;
  bar.has_details = row_details(top, nav.top().cursor).has_value();
  return bar;
}

std::vector<ActionButton> action_bar_buttons(const ActionBarState& bar) {
  std::vector<ActionButton> buttons;
  if (bar.can_install)
    buttons.push_back({"Install", 'I', TuiAction::Install});
  // Refresh is left off while busy, even when the screen allows it.
  if (bar.can_refresh && !bar.busy)
    buttons.push_back({"Refresh", 'R', TuiAction::Refresh});
  if (bar.has_details)
    buttons.push_back({"Details", 'D', TuiAction::Details});
  if (bar.can_reboot)
    buttons.push_back({"Reboot", 'B', TuiAction::Reboot});
  buttons.push_back({"Quit", 'Q', TuiAction::Quit});
  return buttons;
}

}  // namespace brannix
