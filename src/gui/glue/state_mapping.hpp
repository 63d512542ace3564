#pragma once

// From installer state copies to what the root window shows. The rules work
// on plain property values, so they can be checked without a window; the
// window steps at the bottom read the root, apply a rule and write back
// only what the glue owns.

#include <mutex>
#include <optional>

#include "core/controller/state.hpp"
#include "core/menu/model/menu.hpp"
#include "gui/ui/root_properties.hpp"

namespace brannix {

class InstallerWindow;

// The values the GUI thread shares with its callbacks, each behind its own
// lock; never hold two of the locks at once.
struct GuiShared {
  mutable std::mutex snapshot_mutex;
  InstallerState last_snapshot;
  mutable std::mutex nav_mutex;
  NavStack nav;
  mutable std::mutex details_mutex;
  std::optional<DetailsRef> details_key;

  [[nodiscard]] InstallerState snapshot() const;
  [[nodiscard]] NavStack nav_copy() const;
};

[[nodiscard]] GuiRow gui_list_row(const MenuItem& item);
[[nodiscard]] GuiRowModel gui_rows_model(const ScreenView& view);

// The properties that follow the state alone: device line, progress,
// install and busy flags, newest log line, status line.
void map_state_properties(InstallerWindowProperties& root, const InstallerState& state);

// Both row models, the list's title and flags, the cursors and the page
// choice between the main page and the list.
void refresh_gui_lists(InstallerWindowProperties& root, const InstallerState& state, const NavStack& stack);

// The details page's title and text for `key`; both empty without one.
void refresh_gui_details(InstallerWindowProperties& root, const InstallerState& state,
                         const std::optional<DetailsRef>& key);

// Shows the pending confirmation question, or leaves the dialog when none
// is pending.
void refresh_gui_dialog(InstallerWindowProperties& root, const InstallerState& state, const NavStack& stack);

// Everything a new state copy changes, in order; `stack` is the navigation
// after the copy's own cut (see apply_snapshot).
void map_snapshot(InstallerWindowProperties& root, const InstallerState& state, const NavStack& stack,
                  const std::optional<DetailsRef>& details_key);

// The root's current values, and writing back the ones the glue owns (the
// page mirrors stay bound).
[[nodiscard]] InstallerWindowProperties read_root(const InstallerWindow& root);
void write_root(InstallerWindow& root, const InstallerWindowProperties& values);

// The loop's step for one received copy: stores it, closes every list
// while an install runs, and brings the root up to date.
void apply_snapshot(GuiShared& shared, InstallerWindow& root, const InstallerState& state);

// refresh_gui_lists and refresh_gui_details on the window itself.
void refresh_root_lists(InstallerWindow& root, const InstallerState& state, const NavStack& stack);
void refresh_root_details(InstallerWindow& root, const InstallerState& state, const std::optional<DetailsRef>& key);

}  // namespace brannix
