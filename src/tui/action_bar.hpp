#pragma once

// The terminal frontend's action bar, decided without the toolkit: which
// buttons a state copy and a navigation stack offer, and how a button
// names its shortcut.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/controller/state.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {

// A button text in three runs: "<" and the label up to the shortcut, the
// shortcut character (drawn underlined; empty when the label lacks it),
// and the rest of the label with ">".
struct ButtonLabel {
  std::string before;
  std::string underlined;
  std::string after;

  [[nodiscard]] std::string plain() const { return before + underlined + after; }

  friend bool operator==(const ButtonLabel&, const ButtonLabel&) = default;
};

// The first character equal to `shortcut` (ASCII letters in either case)
// is the underlined one.
[[nodiscard]] ButtonLabel button_label(std::string_view label, char shortcut);

struct ActionBarState {
  bool can_install = false;
  bool busy = false;
  bool can_refresh = false;
  bool has_details = false;
  bool can_reboot = false;

  friend bool operator==(const ActionBarState&, const ActionBarState&) = default;
};

// The details of the row under the top entry's cursor of a submenu view;
// nothing when the cursor is past the rows or the row has none.
[[nodiscard]] std::optional<DetailsRef> row_details(const ScreenView& view, std::size_t cursor);

// `state` decides install, busy and reboot; the top screen, built from
// `screen_state` (the frontend passes a fresh copy there), decides refresh
// and details when the stack is deeper than the main screen.
[[nodiscard]] ActionBarState action_bar_state(const InstallerState& state, const NavStack& nav,
                                              const InstallerState& screen_state);

enum class TuiAction { Install, Refresh, Details, Reboot, Quit };

struct ActionButton {
  std::string label;
  char shortcut;
  TuiAction action;

  friend bool operator==(const ActionButton&, const ActionButton&) = default;
};

// The bar's buttons, left to right; Quit is always there, last.
[[nodiscard]] std::vector<ActionButton> action_bar_buttons(const ActionBarState& bar);

}  // namespace brannix
