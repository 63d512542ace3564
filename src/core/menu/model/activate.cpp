// Activated rows become selections and operations on the Controller.

#include "core/controller/controller.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {

NavOutcome activate_row(Controller& controller, const ScreenView& view, std::size_t row) {
  // An out-of-range row index, or a row with no action, does nothing and leaves the screen as it
  // is.
  if (row >= view.rows.size() || !view.rows[row].action)
    return NavOutcome::stay();
  const MenuAction action = *view.rows[row].action;
  using Kind = MenuAction::Kind;
  // Choosing a single item goes back one screen, and choosing a bundle or starting the install
  // returns to the home screen. Toggling profiles and asking for UFS provisioning keep the current
  // screen, so several changes can be made there.
  switch (action.kind) {
    case Kind::Navigate:
      return NavOutcome::push(action.screen);
    case Kind::SelectTarget:
      controller.select_target(action.text);
      return NavOutcome::back();
    case Kind::SelectUboot:
      controller.select_uboot(action.text);
      return NavOutcome::back();
    case Kind::SelectBootMenu:
      controller.select_bootmenu(action.text);
      return NavOutcome::back();
    case Kind::SelectRecovery:
      controller.select_recovery(action.text);
      return NavOutcome::back();
    case Kind::SelectSnapshot:
      controller.select_snapshot(action.text);
      return NavOutcome::back();
    case Kind::SelectBundle:
      controller.select_bundle(action.text);
      return NavOutcome::home();
    case Kind::SetFetchMode:
      controller.set_fetch_mode(action.fetch);
      return NavOutcome::back();
    case Kind::ToggleProfile:
      controller.toggle_profile(action.text, action.on);
      return NavOutcome::stay();
    case Kind::SetAllProfiles:
      controller.select_all_profiles(action.on);
      return NavOutcome::stay();
    case Kind::StartInstall:
      controller.start_install();
      return NavOutcome::home();
    case Kind::ProvisionUfs:
      controller.ask_reprovision(action.device);
      return NavOutcome::stay();
  }
  // Every case returns, so this is reached only for a kind outside the enumerators.
  return NavOutcome::stay();
}

// Only requests a load; whether anything needs fetching is decided by the screen's load field.
void request_screen_load(Controller& controller, const ScreenView& view) {
  if (view.load)
    controller.request_load(*view.load);
}

// Uses the same bounds check as activate_row, so a row index past the end is ignored.
void request_row_load(Controller& controller, const ScreenView& view, std::size_t row) {
  if (row < view.rows.size() && view.rows[row].load)
    controller.request_load(*view.rows[row].load);
}

}  // namespace brannix
