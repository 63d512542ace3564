/*
 * Implements the navigation stack, the action factories and the row and screen constructors that
 * the screen builders rely on. A NavStack starts with one default entry, Main, and apply turns a
 * NavOutcome into a push, a pop or a return to that root, which it never removes; top and
 * set_cursor act on the last entry. current_screen passes the top entry's screen to
 * build_screen_rows, and screen_signature flattens the result so a frontend can tell whether
 * anything it draws changed.
 */
#include "core/menu/model/menu.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/base/text.hpp"

namespace brannix {

// This single default entry is the root; neither back nor Home removes it, which keeps the
// never-empty rule that top and set_cursor check.
NavStack::NavStack() : entries_{NavEntry{}} {}

bool NavStack::back() {
  // Popping the root would leave the stack empty, so a stack of one entry is left as it is.
  if (entries_.size() <= 1)
    return false;
  entries_.pop_back();
  return true;
}

void NavStack::apply(const NavOutcome& outcome) {
  switch (outcome.kind) {
    case NavOutcome::Kind::Stay:
      return;
    case NavOutcome::Kind::Push:
      // A pushed screen starts at row 0, while the entries below keep their cursors, so going back
      // returns to the row last selected there.
      entries_.push_back(NavEntry{outcome.screen, 0});
      return;
    case NavOutcome::Kind::Back:
      // At the root back changes nothing and its false result is dropped, so Back there acts like
      // Stay.
      back();
      return;
    case NavOutcome::Kind::Home:
      if (!entries_.empty())
        entries_.resize(1);
      return;
  }
}

const NavEntry& NavStack::top() const {
  must(!entries_.empty(), "nav stack is never empty");
  return entries_.back();
}

void NavStack::set_cursor(std::size_t cursor) {
  must(!entries_.empty(), "nav stack is never empty");
  entries_.back().cursor = cursor;
}

std::size_t clamp_cursor(std::size_t cursor, std::size_t row_count) {
  // Without this check row_count - 1 would wrap to the largest size_t; with rows, cursor 7 and 3
  // rows gives 2.
  if (row_count == 0)
    return 0;
  return std::min(cursor, row_count - 1);
}

namespace {

// Every field the kind does not use keeps its default, so two actions of one kind compare equal
// exactly when their used fields match.
MenuAction action_of(MenuAction::Kind kind, std::string text = {}) {
  MenuAction action;
  action.kind = kind;
  action.text = std::move(text);
  return action;
}

}  // namespace

MenuAction MenuAction::navigate(MenuScreen screen) {
  MenuAction action = action_of(Kind::Navigate);
  action.screen = std::move(screen);
  return action;
}

MenuAction MenuAction::select_target(std::string path) {
  return action_of(Kind::SelectTarget, std::move(path));
}

MenuAction MenuAction::select_uboot(std::string name) {
  return action_of(Kind::SelectUboot, std::move(name));
}

MenuAction MenuAction::select_bootmenu(std::string name) {
  return action_of(Kind::SelectBootMenu, std::move(name));
}

MenuAction MenuAction::select_recovery(std::string name) {
  return action_of(Kind::SelectRecovery, std::move(name));
}

MenuAction MenuAction::select_snapshot(std::string name) {
  return action_of(Kind::SelectSnapshot, std::move(name));
}

MenuAction MenuAction::select_bundle(std::string source) {
  return action_of(Kind::SelectBundle, std::move(source));
}

MenuAction MenuAction::set_fetch_mode(FetchMode mode) {
  MenuAction action = action_of(Kind::SetFetchMode);
  action.fetch = mode;
  return action;
}

MenuAction MenuAction::toggle_profile(std::string name, bool on) {
  MenuAction action = action_of(Kind::ToggleProfile, std::move(name));
  action.on = on;
  return action;
}

MenuAction MenuAction::set_all_profiles(bool on) {
  MenuAction action = action_of(Kind::SetAllProfiles);
  action.on = on;
  return action;
}

MenuAction MenuAction::start_install() {
  return action_of(Kind::StartInstall);
}

MenuAction MenuAction::provision_ufs(UfsDevice device) {
  MenuAction action = action_of(Kind::ProvisionUfs);
  action.device = std::move(device);
  return action;
}

// this->action is read because the parameter of that name has already been moved from.
MenuItem::MenuItem(std::string label, std::optional<MenuAction> action)
    : label(std::move(label)),
      action(std::move(action)),
      submenu(this->action && this->action->kind == MenuAction::Kind::Navigate) {}

// Callable only on an rvalue, so it chains on a freshly built row, as in
// MenuItem(...).with_detail(...).
MenuItem MenuItem::with_detail(std::string text) && {
  detail = std::move(text);
  return std::move(*this);
}

ScreenView::ScreenView(MenuScreen screen, std::string title, ScreenKind kind, std::vector<MenuItem> rows)
    : screen(std::move(screen)), title(std::move(title)), rows(std::move(rows)), kind(kind) {
  // A starting value; screen builders overwrite it for screens that show a path.
  breadcrumb = this->title;
  const auto current =
      std::find_if(this->rows.begin(), this->rows.end(), [](const MenuItem& row) { return row.current; });
  // With no current row initial_cursor stays empty; with several, the first one wins.
  if (current != this->rows.end())
    initial_cursor = static_cast<std::size_t>(current - this->rows.begin());
}

ScreenView current_screen(const NavStack& stack, const InstallerState& state) {
  return build_screen_rows(stack.top().screen, state);
}

std::string screen_signature(const ScreenView& view) {
  std::string out = fmt::format("{}|{}", view.title, view.loading ? "loading" : "ready");
  for (const MenuItem& row : view.rows)
    out += fmt::format("|{}\x01{}\x01{}{}{}{}{}", row.label, row.detail, static_cast<int>(row.check),
                       static_cast<int>(row.source_mark), row.submenu ? 1 : 0, row.muted ? 1 : 0, row.current ? 1 : 0);
  return out;
}

std::string two_column_row_text(const MenuItem& item) {
  return pad_right(item.label, 9) + item.detail;
}

}  // namespace brannix
