/*
 * Drives the terminal screen from the Controller's state. refresh redraws the main list, the
 * action bar and the prompt dialog from a state copy, then either the activity view or the install
 * view. Keys, buttons and list callbacks become navigation on nav_ and calls on the Controller. A
 * submenu is shown in the Details panel or as its own layer, and submenu_in_panel_,
 * submenu_layer_, details_ and prompt_ record what is shown so that each can be closed or
 * replaced.
 */
#include "tui/frontend.hpp"

#include "core/base/text.hpp"
#include "tui/refresh.hpp"
#include "tui/texts.hpp"

namespace brannix {

namespace {

// Only the Ready, Done and Failed phases allow a catalogue refresh; in any other phase
// refresh_catalog does nothing.
bool catalog_can_refresh(const InstallerPhase& phase) {
  using Kind = InstallerPhase::Kind;
  return phase.kind == Kind::Ready || phase.kind == Kind::Done || phase.kind == Kind::Failed;
}

// Control characters are replaced in the title, and the body goes through terminal_text before the
// dialog draws it.
DetailsText drawable(DetailsText text) {
  return {replace_control_chars(text.title), terminal_text(text.body)};
}

}  // namespace

TuiFrontend::TuiFrontend(std::shared_ptr<Controller> controller, TuiScreen& screen)
    : controller_(std::move(controller)), screen_(screen) {}

void TuiFrontend::start() {
  show_activity_view();
  screen_.focus_overview();
}

std::optional<DetailsRef> TuiFrontend::details_key() const {
  if (!details_)
    return std::nullopt;
  return details_->key;
}

std::optional<ReprovisionPrompt> TuiFrontend::prompt_shown() const {
  if (!prompt_)
    return std::nullopt;
  return prompt_->prompt;
}

ScreenView TuiFrontend::current_screen_view() const {
  return current_screen(nav_, snapshot());
}

void TuiFrontend::update_action_bar(const InstallerState& copy) {
  // Below the main screen, the top screen is rebuilt from a fresh snapshot; on the main screen,
  // the given copy serves for both arguments.
  const ActionBarState bar =
      nav_.depth() > 1 ? action_bar_state(copy, nav_, snapshot()) : action_bar_state(copy, nav_, copy);
  screen_.set_buttons(action_bar_buttons(bar));
}

void TuiFrontend::show_prompt(const ReprovisionPrompt& prompt) {
  // The prompt is the only dialog: a details dialog would cover it or,
  // once closed, leave it without the question it answers.
  close_details_dialog();
  prompt_ = ShownPrompt{prompt, screen_.add_prompt_dialog(prompt)};
}

void TuiFrontend::refresh(const InstallerState& copy) {
  screen_.set_overview(main_list_labels(copy));
  update_action_bar(copy);

  // prompt_change compares the prompt on screen with the one in the copy; Replace removes the old
  // layer before showing the new one.
  switch (prompt_change(prompt_shown(), copy.prompt)) {
    case PromptChange::Keep:
      break;
    case PromptChange::Show:
      show_prompt(*copy.prompt);
      break;
    case PromptChange::Replace:
      screen_.remove_layer(prompt_->layer);
      prompt_.reset();
      show_prompt(*copy.prompt);
      break;
    case PromptChange::Remove:
      screen_.remove_layer(prompt_->layer);
      prompt_.reset();
      break;
  }

  const std::string log = tui_log_text(copy);
  // In the activity form, a shown install view is swapped back. The submenu is redrawn only when
  // submenu_update returns a change, and its signature and navigation are stored with it.
  if (detail_form(copy.phase) == DetailForm::Activity) {
    if (screen_.install_view_shown())
      show_activity_view();
    screen_.set_status(status_summary_text(copy));
    screen_.set_log(log);
    if (auto update = submenu_update(nav_, last_signature_, copy)) {
      last_signature_ = std::move(update->signature);
      screen_.set_submenu_rows(update->labels, update->cursor);
      nav_ = std::move(update->nav);
    }
    // An open details dialog keeps following the state for the same key.
    if (details_)
      screen_.set_details_body(terminal_text(details_text(copy, details_->key).body));
    return;
  }

  // On first entering the install form, the navigation goes home and any submenu layer closes, so
  // the install view replaces a submenu in the panel and the keys go to the main list.
  if (!screen_.install_view_shown()) {
    if (nav_.depth() > 1)
      nav_.apply(NavOutcome::home());
    close_submenu_layer();
    screen_.show_install_view();
    submenu_in_panel_ = false;
    screen_.focus_overview();
  }
  screen_.set_install_status(install_status_text(copy));
  screen_.set_install_log(log);
}

void TuiFrontend::close_submenu_layer() {
  if (!submenu_layer_)
    return;
  screen_.remove_layer(*submenu_layer_);
  submenu_layer_.reset();
}

void TuiFrontend::submit_main_row(std::size_t row) {
  const InstallerState copy = snapshot();
  if (copy.phase.kind == InstallerPhase::Kind::Installing)
    return;
  const ScreenView view = build_screen_rows(MenuScreen{}, copy);
  // The main list is on screen beside an open submenu, but its rows are
  // the main screen's: what they open stands on the main screen, and the
  // submenu's stored cursor is not the main list's.
  const bool from_submenu = nav_.depth() > 1;
  nav_.apply(NavOutcome::home());
  nav_.set_cursor(row);
  // A Stay outcome draws nothing, yet nav_ has already left the open submenu, so the main screen
  // has to be shown here.
  if (activate_screen_row(view, row) == NavOutcome::Kind::Stay && from_submenu)
    show_current_screen();
}

void TuiFrontend::submit_submenu_row(std::size_t row) {
  activate_screen_row(current_screen_view(), row);
}

void TuiFrontend::select_submenu_row(std::size_t row) {
  nav_.set_cursor(row);
  // Moving the cursor asks the Controller to load the new row and rebuilds the bar, because
  // Details depends on the row under the cursor.
  request_row_load(*controller_, current_screen_view(), row);
  update_action_bar(snapshot());
}

NavOutcome::Kind TuiFrontend::activate_screen_row(const ScreenView& view, std::size_t row) {
  const NavOutcome outcome = activate_row(*controller_, view, row);
  // nav_ takes the outcome before anything is drawn, so show_submenu and show_current_screen read
  // the new top entry.
  nav_.apply(outcome);
  switch (outcome.kind) {
    case NavOutcome::Kind::Back:
    case NavOutcome::Kind::Home:
      show_current_screen();
      break;
    case NavOutcome::Kind::Push:
      show_submenu();
      break;
    case NavOutcome::Kind::Stay:
      break;
  }
  return outcome.kind;
}

void TuiFrontend::show_submenu() {
  const ScreenView view = current_screen_view();
  const std::size_t width = screen_.columns();
  close_submenu_layer();
  // Stored as the signature of the screen just drawn, against which refresh checks its rows for a
  // change.
  last_signature_ = screen_signature(view);
  const std::size_t cursor = nav_.top().cursor;
  const std::vector<std::string> labels = row_labels(view);
  const std::optional<std::size_t> selected = initial_submenu_row(view, cursor);
  const std::string heading = replace_control_chars(view.breadcrumb);
  if (submenu_needs_layer(width)) {
    // The panel behind the layer holds what the main screen shows, not
    // a submenu left there before the terminal got narrower.
    if (submenu_in_panel_)
      show_activity_view();
    submenu_layer_ = screen_.add_submenu_layer(heading, labels, selected);
  } else {
    screen_.show_submenu_in_panel(heading, labels, selected);
    submenu_in_panel_ = true;
  }
  screen_.focus_submenu();
  // Loads for the screen and for the row under the cursor are requested only after the submenu is
  // drawn.
  request_screen_load(*controller_, view);
  request_row_load(*controller_, view, cursor);
  update_action_bar(snapshot());
}

void TuiFrontend::show_current_screen() {
  // When deeper than the main screen, the top submenu is drawn again. Otherwise any submenu
  // closes, and one left in the panel gives way to the activity view.
  if (nav_.depth() > 1) {
    show_submenu();
    return;
  }
  close_submenu_layer();
  if (submenu_in_panel_)
    show_activity_view();
  screen_.focus_overview();
  refresh(snapshot());
}

void TuiFrontend::show_activity_view() {
  screen_.show_activity_view();
  submenu_in_panel_ = false;
}

void TuiFrontend::navigate_back() {
  // Redraws only when back() reports that a step was taken.
  if (nav_.back())
    show_current_screen();
}

void TuiFrontend::key(GlobalKey key) {
  switch (key) {
    case GlobalKey::Q:
    case GlobalKey::AltQ:
      screen_.quit();
      return;
    case GlobalKey::Backspace:
    case GlobalKey::Escape:
      navigate_back();
      return;
    case GlobalKey::AltI:
      if (snapshot().is_selection_complete())
        start_install();
      return;
    case GlobalKey::AltR:
      refresh_catalog();
      return;
    case GlobalKey::AltD:
      open_details_dialog();
      return;
    case GlobalKey::AltB:
      // Quiet where no Reboot button is drawn; the Controller's rule holds.
      if (snapshot().can_reboot())
        request_reboot();
      return;
  }
}

void TuiFrontend::press(TuiAction action) {
  switch (action) {
    case TuiAction::Install:
      start_install();
      return;
    case TuiAction::Refresh:
      refresh_catalog();
      return;
    case TuiAction::Details:
      open_details_dialog();
      return;
    case TuiAction::Reboot:
      request_reboot();
      return;
    case TuiAction::Quit:
      screen_.quit();
      return;
  }
}

void TuiFrontend::open_details_dialog() {
  // Details needs a row with details under the top entry's cursor; otherwise the key or button
  // does nothing.
  const std::optional<DetailsRef> key = row_details(current_screen_view(), nav_.top().cursor);
  if (!key)
    return;
  // One details dialog at a time: a second one would outlive the key
  // that keeps its text current.
  close_details_dialog();
  const LayerId layer = screen_.add_details_dialog(drawable(details_text(snapshot(), *key)));
  details_ = OpenDetails{*key, layer};
}

void TuiFrontend::close_details_dialog() {
  if (!details_)
    return;
  screen_.remove_layer(details_->layer);
  details_.reset();
}

void TuiFrontend::confirm_pending_prompt() {
  // The answer is for the question on screen, not for whatever is
  // pending by now.
  if (prompt_)
    controller_->confirm_prompt(prompt_->prompt.device);
}

void TuiFrontend::dismiss_pending_prompt() {
  (void)controller_->take_prompt();
}

void TuiFrontend::start_install() {
  controller_->start_install();
}

void TuiFrontend::refresh_catalog() {
  if (catalog_can_refresh(snapshot().phase))
    controller_->refresh_catalog();
}

void TuiFrontend::request_reboot() {
  controller_->request_reboot();
}

}  // namespace brannix
