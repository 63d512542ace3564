/*
 * Decides, without the toolkit, what a state copy does to the screen: each function maps the copy,
 * the navigation stack or the terminal width to a plain answer that the frontend then applies.
 * Submenu lists are rebuilt only when the top screen's signature differs from the one they were
 * built from.
 */
#include "tui/refresh.hpp"

#include "core/base/text.hpp"
#include "tui/texts.hpp"

namespace brannix {

bool submenu_needs_layer(std::size_t terminal_columns) {
  return terminal_columns < submenu_panel_min_columns;
}

DetailForm detail_form(const InstallerPhase& phase) {
  using Kind = InstallerPhase::Kind;
  switch (phase.kind) {
    case Kind::Installing:
    case Kind::Done:
    case Kind::Failed:
      return DetailForm::Install;
    case Kind::Discovering:
    case Kind::Ready:
    case Kind::Provisioning:
      return DetailForm::Activity;
  }
  // Reached only by a kind outside the listed ones; it falls back to the activity view.
  return DetailForm::Activity;
}

PromptChange prompt_change(const std::optional<ReprovisionPrompt>& shown,
                           const std::optional<ReprovisionPrompt>& pending) {
  if (!pending)
    return shown ? PromptChange::Remove : PromptChange::Keep;
  if (!shown)
    return PromptChange::Show;
  // With both present, an equal prompt stays, so an unchanged copy does not rebuild the dialog.
  return *shown == *pending ? PromptChange::Keep : PromptChange::Replace;
}

std::string prompt_text(const ReprovisionPrompt& prompt) {
  std::string text;
  for (std::size_t i = 0; i < prompt.lines.size(); ++i) {
    if (i != 0)
      text.push_back('\n');
    // One line each: a line end inside a line would be a line the prompt
    // did not have, so it is replaced like any control character.
    text += replace_control_chars(prompt.lines[i]);
  }
  return text;
}

std::vector<std::string> row_labels(const ScreenView& view) {
  std::vector<std::string> labels;
  labels.reserve(view.rows.size());
  for (const auto& row : view.rows)
    labels.push_back(tui_row_label(row));
  return labels;
}

std::vector<std::string> main_list_labels(const InstallerState& state) {
  return row_labels(build_screen_rows(MenuScreen{}, state));
}

std::optional<std::size_t> initial_submenu_row(const ScreenView& view, std::size_t cursor) {
  // Example: cursor 0, preferred row 3 and two rows gives 3, which is past the rows, so nothing;
  // an empty screen also gives nothing.
  const std::size_t row = cursor != 0 ? cursor : view.initial_cursor.value_or(0);
  if (row >= view.rows.size())
    return std::nullopt;
  return row;
}

std::optional<SubmenuUpdate> submenu_update(const NavStack& nav, std::string_view last_signature,
                                            const InstallerState& state) {
  if (nav.depth() <= 1)
    return std::nullopt;
  const ScreenView view = current_screen(nav, state);
  std::string signature = screen_signature(view);
  if (signature == last_signature)
    return std::nullopt;
  SubmenuUpdate update{std::move(signature), row_labels(view), clamp_cursor(nav.top().cursor, view.rows.size()), nav};
  // The copied stack gets the clamped cursor, so the stored cursor never points past the new rows.
  update.nav.set_cursor(update.cursor);
  return update;
}

}  // namespace brannix
