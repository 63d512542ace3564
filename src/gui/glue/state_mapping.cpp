/*
 * Turns installer state copies and the navigation stack into root window property values, and
 * moves those values into and out of the window. The rules (map_state_properties,
 * refresh_gui_lists, refresh_gui_details, refresh_gui_dialog) work on an InstallerWindowProperties
 * value. apply_snapshot and the refresh_root_ helpers read the root into such a value, run a rule
 * and write it back. GuiShared holds the newest copy, the navigation stack and the details key,
 * each read under its own lock, and each lock is released before the window is touched.
 */
#include "gui/glue/state_mapping.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "gui/ui/installer_window.hpp"

namespace brannix {

namespace {

// Outside text for a multi-line page: control characters replaced line by
// line, the line breaks kept.
std::string safe_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // For "ab\ncd" the loop emits "ab", then "\n", then "cd", and returns when no break remains; a
  // trailing "\n" leaves a final empty segment, so every break survives.
  while (true) {
    const std::size_t end = text.find('\n', start);
    // With npos as the length, substr takes the rest of the text.
    out += replace_control_chars(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      return out;
    out += '\n';
    start = end + 1;
  }
}

int clamped_index(std::size_t cursor, std::size_t rows) {
  // The clamped cursor is converted to int because the window's cursor properties are ints.
  return static_cast<int>(clamp_cursor(cursor, rows));
}

std::size_t build_count(const InstallerState& state) {
  // The total counts builds of all four kinds, for the status line.
  return state.uboot_builds.size() + state.bootmenu_builds.size() + state.recovery_builds.size() +
         state.snapshot_builds.size();
}

}  // namespace

InstallerState GuiShared::snapshot() const {
  // Returns a copy taken under the lock, so the caller keeps using it after the lock is released.
  std::lock_guard lock(snapshot_mutex);
  return last_snapshot;
}

NavStack GuiShared::nav_copy() const {
  std::lock_guard lock(nav_mutex);
  return nav;
}

GuiRow gui_list_row(const MenuItem& item) {
  GuiRow row;
  row.label = replace_control_chars(item.label);
  row.detail = replace_control_chars(item.detail);
  // check and icon carry the enums' numeric values as ints.
  row.check = static_cast<int>(item.check);
  row.icon = static_cast<int>(item.source_mark);
  // A row without an action never selects a bundle.
  row.selects_bundle = item.action && item.action->kind == MenuAction::Kind::SelectBundle;
  row.dim = item.muted;
  row.submenu = item.submenu;
  return row;
}

GuiRowModel gui_rows_model(const ScreenView& view) {
  std::vector<GuiRow> rows;
  rows.reserve(view.rows.size());
  for (const MenuItem& item : view.rows)
    rows.push_back(gui_list_row(item));
  // The model is a shared const vector, so copies of the property point at one list.
  return std::make_shared<const std::vector<GuiRow>>(std::move(rows));
}

void map_state_properties(InstallerWindowProperties& root, const InstallerState& state) {
  using Phase = InstallerPhase::Kind;
  const Phase phase = state.phase.kind;
  root.device_line = replace_control_chars(fmt::format("Device type: {} [{}]", state.board.model, state.board.id));
  root.progress = state.progress;
  root.can_install = state.is_selection_complete();
  root.finished = state.can_reboot();
  // The progress bar shows during Installing and stays visible in Done and Failed.
  root.show_progress = phase == Phase::Installing || phase == Phase::Done || phase == Phase::Failed;
  root.busy = state.phase.is_busy();
  // An empty log gives an empty last line.
  root.last_log = state.log.empty() ? std::string() : replace_control_chars(state.log.back());
  // With 2 targets and 5 builds in total this reads "2 target(s), 5 build(s) found".
  root.status_line = phase == Phase::Discovering
                         ? std::string("discovering…")
                         : fmt::format("{} target(s), {} build(s) found", state.targets.size(), build_count(state));
}

void refresh_gui_lists(InstallerWindowProperties& root, const InstallerState& state, const NavStack& stack) {
  // The main rows always come from a fresh MenuScreen, whatever the stack holds.
  root.main_rows = gui_rows_model(build_screen_rows(MenuScreen{}, state));

  const ScreenView top = current_screen(stack, state);
  root.list_rows = gui_rows_model(top);
  root.list_title = replace_control_chars(top.title);
  root.list_multi = top.kind == ScreenKind::MultiChoice;
  root.list_refreshable = top.refreshable;

  const std::size_t rows = top.rows.size();
  const std::size_t cursor = stack.top().cursor;
  root.cursor = clamped_index(cursor, rows);
  const auto at = static_cast<std::size_t>(root.cursor);
  // The bound check covers an empty list, where no row can have details.
  root.row_has_details = at < rows && top.rows[at].details.has_value();

  // While the dialog is up, the page choice is left to refresh_gui_dialog; the lists above are
  // still refreshed.
  if (root.screen == screen_dialog)
    return;
  // At depth 1 only the main menu is open, so its cursor also becomes `menu`. A deeper stack moves
  // the main page to the list; any other page, such as details, stays put.
  if (stack.depth() == 1) {
    root.menu = clamped_index(cursor, rows);
    root.screen = screen_main;
  } else if (root.screen == screen_main) {
    root.screen = screen_list;
  }
}

void refresh_gui_details(InstallerWindowProperties& root, const InstallerState& state,
                         const std::optional<DetailsRef>& key) {
  // Without a key, both title and text are cleared.
  if (!key) {
    root.details_title.clear();
    root.details_text.clear();
    return;
  }
  const DetailsText text = details_text(state, *key);
  root.details_title = replace_control_chars(text.title);
  root.details_text = safe_lines(text.body);
}

void refresh_gui_dialog(InstallerWindowProperties& root, const InstallerState& state, const NavStack& stack) {
  if (state.prompt) {
    const ReprovisionPrompt& prompt = *state.prompt;
    root.dialog_title = replace_control_chars(prompt.title);
    root.dialog_confirm = replace_control_chars(prompt.confirm_label);
    root.dialog_cancel = replace_control_chars(prompt.cancel_label);
    root.dialog_text.clear();
    // Lines are joined with "\n" and get no trailing break: ["A", "B"] gives "A\nB".
    for (std::size_t i = 0; i < prompt.lines.size(); ++i)
      root.dialog_text += (i ? "\n" : "") + replace_control_chars(prompt.lines[i]);
    // A prompt pending over many copies keeps its scroll position.
    if (root.screen != screen_dialog) {
      root.dialog_scroll = 0;
      root.screen = screen_dialog;
    }
  } else if (root.screen == screen_dialog) {
    // Leaving the dialog returns to the list when the stack is deeper than one, else to the main
    // page.
    root.screen = stack.depth() > 1 ? screen_list : screen_main;
  }
}

void map_snapshot(InstallerWindowProperties& root, const InstallerState& state, const NavStack& stack,
                  const std::optional<DetailsRef>& details_key) {
  // The dialog runs last, so a pending prompt overrides the page chosen by refresh_gui_lists.
  map_state_properties(root, state);
  refresh_gui_lists(root, state, stack);
  refresh_gui_details(root, state, details_key);
  refresh_gui_dialog(root, state, stack);
}

InstallerWindowProperties read_root(const InstallerWindow& root) {
  InstallerWindowProperties values;
  values.screen = root.screen();
  values.menu = root.menu();
  values.cursor = root.cursor();
  values.busy = root.busy();
  values.can_install = root.can_install();
  values.finished = root.finished();
  // The scroll maxima are read as well, though write_root never writes them back.
  values.details_scroll_max = root.details_scroll_max();
  values.details_scroll = root.details_scroll();
  values.details_text = root.details_text();
  values.details_title = root.details_title();
  values.device_line = root.device_line();
  values.status_line = root.status_line();
  values.show_progress = root.show_progress();
  values.row_has_details = root.row_has_details();
  values.list_refreshable = root.list_refreshable();
  values.list_rows = root.list_rows();
  values.list_multi = root.list_multi();
  values.list_title = root.list_title();
  values.progress = root.progress();
  values.dialog_cancel = root.dialog_cancel();
  values.dialog_confirm = root.dialog_confirm();
  values.dialog_scroll_max = root.dialog_scroll_max();
  values.dialog_scroll = root.dialog_scroll();
  values.dialog_text = root.dialog_text();
  values.dialog_title = root.dialog_title();
  values.last_log = root.last_log();
  values.main_rows = root.main_rows();
  return values;
}

// Writes every value read_root reads except details_scroll_max and dialog_scroll_max.
void write_root(InstallerWindow& root, const InstallerWindowProperties& values) {
  root.screen = values.screen;
  root.menu = values.menu;
  root.cursor = values.cursor;
  root.busy = values.busy;
  root.can_install = values.can_install;
  root.finished = values.finished;
  root.details_scroll = values.details_scroll;
  root.details_text = values.details_text;
  root.details_title = values.details_title;
  root.device_line = values.device_line;
  root.status_line = values.status_line;
  root.show_progress = values.show_progress;
  root.row_has_details = values.row_has_details;
  root.list_refreshable = values.list_refreshable;
  root.list_rows = values.list_rows;
  root.list_multi = values.list_multi;
  root.list_title = values.list_title;
  root.progress = values.progress;
  root.dialog_cancel = values.dialog_cancel;
  root.dialog_confirm = values.dialog_confirm;
  root.dialog_scroll = values.dialog_scroll;
  root.dialog_text = values.dialog_text;
  root.dialog_title = values.dialog_title;
  root.last_log = values.last_log;
  root.main_rows = values.main_rows;
}

void apply_snapshot(GuiShared& shared, InstallerWindow& root, const InstallerState& state) {
  {
    std::lock_guard lock(shared.snapshot_mutex);
    // Stored first, so the callbacks see this copy.
    shared.last_snapshot = state;
  }
  NavStack stack;
  {
    std::lock_guard lock(shared.nav_mutex);
    // Every list closes while an install runs.
    if (state.phase.kind == InstallerPhase::Kind::Installing)
      shared.nav.apply(NavOutcome::home());
    // The stack is copied under the lock, so mapping runs without holding nav_mutex.
    stack = shared.nav;
  }
  std::optional<DetailsRef> key;
  {
    std::lock_guard lock(shared.details_mutex);
    // The key is copied under its own lock, taken only after nav_mutex has been released.
    key = shared.details_key;
  }
  // Read, modify, write: values the rules leave alone, such as scroll positions, keep the root's
  // current ones.
  InstallerWindowProperties values = read_root(root);
  map_snapshot(values, state, stack, key);
  write_root(root, values);
}

void refresh_root_lists(InstallerWindow& root, const InstallerState& state, const NavStack& stack) {
  // Only the lists and page choice change; the state properties and dialog keep their values.
  InstallerWindowProperties values = read_root(root);
  refresh_gui_lists(values, state, stack);
  write_root(root, values);
}

void refresh_root_details(InstallerWindow& root, const InstallerState& state, const std::optional<DetailsRef>& key) {
  InstallerWindowProperties values = read_root(root);
  refresh_gui_details(values, state, key);
  write_root(root, values);
}

}  // namespace brannix
