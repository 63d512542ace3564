// The person's choices: how each changes the state, as the user's
// operation (asking the rule book first, then starting what it needs) and
// as the job side's update.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/controller/controller.hpp"
#include "core/controller/updates.hpp"
#include "core/menu/model/labels.hpp"
#include "core/menu/texts.hpp"

namespace brannix {

namespace {

// The custom flow's extra profiles are now chosen from the selected
// snapshot build, once its profiles are known.
void note_custom_profiles_source(InstallerState& state) {
  // Records the selected snapshot as the source only when that build's profiles are loaded;
  // otherwise the source is cleared until they arrive.
  const SnapshotBuild* snapshot = state.snapshot_build();
  state.extra_profiles_from =
      snapshot && snapshot->profiles_loaded ? state.selected_snapshot : std::optional<std::string>();
}

// A catalog choice switches to the custom flow; the profiles chosen in the
// bundle flow stay only as far as the custom snapshot build offers them.
void choose_custom(InstallerState& state, std::optional<std::string> InstallerState::*selected, std::string name) {
  // Read before `custom` is set. Only the switch from the bundle flow prunes the extra profiles; a
  // later catalog choice within the custom flow leaves them as they are.
  const bool switched = !state.custom;
  state.custom = true;
  state.*selected = std::move(name);
  if (!switched)
    return;
  state.keep_offered_extra_profiles();
  note_custom_profiles_source(state);
}

void choose_target(InstallerState& state, std::string path) {
  state.selected_target = std::move(path);
  // A new target makes the previous target's UFS status meaningless.
  state.ufs_status.reset();
}

void choose_extra_profile(InstallerState& state, std::string profile, bool enable) {
  // Erasing first keeps at most one copy. Enabling a profile that is already enabled moves it to
  // the end of the list.
  std::erase(state.extra_profiles, profile);
  if (enable)
    state.extra_profiles.push_back(std::move(profile));
}

void choose_all_profiles(InstallerState& state, bool enable) {
  if (enable)
    state.select_all_extra_profiles();
  else
    state.extra_profiles.clear();
}

void choose_snapshot(InstallerState& state, std::string name) {
  choose_custom(state, &InstallerState::selected_snapshot, std::move(name));
  // choose_custom notes the profile source only on a switch, so a new snapshot inside the custom
  // flow needs the note again here, after all its profiles are selected.
  state.select_all_extra_profiles();
  note_custom_profiles_source(state);
}

void choose_bundle(InstallerState& state, std::string source) {
  state.custom = false;
  state.selected_bundle = std::move(source);
  // The bundle flow starts with no profiles, no source and no bundle read. select_bundle starts
  // the fresh read afterwards.
  state.extra_profiles.clear();
  state.extra_profiles_from.reset();
  state.bundle.reset();
  state.bundle_error.reset();
}

}  // namespace

template <class Change>
bool Controller::change_choice(StartRequest request, Change&& change) {
  // Checked before any lock is taken: a listener runs while the listener lock is held, and this
  // path ends in notify, which takes that lock.
  forbid_listener_reentry("change a choice");
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    // The verdict and the change share one lock, so no operation can start between the rule book's
    // answer and the change.
    StartVerdict verdict = ask_rule_book(request);
    if (verdict.kind == StartVerdict::Kind::Start)
      std::forward<Change>(change)(state_);
    else
      refused = std::move(verdict.line);
  }
  if (refused) {
    // Logged only after the state lock is released, because log is itself an update that takes the
    // state lock, a plain std::mutex.
    log(std::move(*refused));
    return false;
  }
  notify();
  return true;
}

void Controller::select_target(std::string path) {
  // choose_target receives a copy of `path`, so `path` is still intact for the UFS check, which
  // runs only when the change was accepted.
  if (change_choice(StartRequest::ChangeTarget, [&](InstallerState& state) { choose_target(state, path); }))
    check_target_ufs(path, false);
}

void Controller::set_fetch_mode(FetchMode mode) {
  if (change_choice(StartRequest::ChangeFetchMode, [&](InstallerState& state) { state.fetch = mode; }))
    log(fmt::format("fetch mode: {}", fetch_mode_label(mode)));
}

void Controller::toggle_profile(std::string profile, bool enable) {
  // Minimal is dropped before the rule book is asked, so nothing is logged.
  if (is_minimal_profile(profile))
    return;
  (void)change_choice(StartRequest::ChangeProfiles,
                      [&](InstallerState& state) { choose_extra_profile(state, std::move(profile), enable); });
}

void Controller::select_all_profiles(bool enable) {
  (void)change_choice(StartRequest::ChangeProfiles, [&](InstallerState& state) { choose_all_profiles(state, enable); });
}

void Controller::select_custom_build(StartRequest request, std::optional<std::string> InstallerState::*selected,
                                     std::string name,
                                     void (ControllerUpdates::*load)(const std::string&, const ReadEnds&)) {
  // The change must run first: the lambda copies `name` into the state, and only afterwards is
  // `name` moved into the job.
  if (!change_choice(request, [&](InstallerState& state) { choose_custom(state, selected, name); }))
    return;
  // Each job gets default ReadEnds.
  start_job([name = std::move(name), load](ControllerUpdates& updates) { (updates.*load)(name, {}); });
}

void Controller::select_uboot(std::string name) {
  select_custom_build(StartRequest::ChangeUboot, &InstallerState::selected_uboot, std::move(name),
                      &ControllerUpdates::load_uboot_manifest);
}

void Controller::select_bootmenu(std::string name) {
  select_custom_build(StartRequest::ChangeBootMenu, &InstallerState::selected_bootmenu, std::move(name),
                      &ControllerUpdates::load_bootmenu_manifest);
}

void Controller::select_recovery(std::string name) {
  select_custom_build(StartRequest::ChangeRecovery, &InstallerState::selected_recovery, std::move(name),
                      &ControllerUpdates::load_recovery_manifest);
}

void Controller::select_snapshot(std::string name) {
  if (!change_choice(StartRequest::ChangeSnapshot, [&](InstallerState& state) { choose_snapshot(state, name); }))
    return;
  // Looks the build up in a copy so no lock is held. No job starts for an unknown name or for
  // profiles already loaded.
  const InstallerState state = snapshot();
  const SnapshotBuild* build = find_build(state.snapshot_builds, name);
  if (!build || build->profiles_loaded)
    return;
  start_job([name = std::move(name)](ControllerUpdates& updates) { updates.load_snapshot_profiles(name); });
}

void Controller::select_bundle(std::string source) {
  if (!change_choice(StartRequest::ChangeBundle, [&](InstallerState& state) { choose_bundle(state, source); }))
    return;
  start_job([source = std::move(source)](ControllerUpdates& updates) { updates.read_bundle(source); });
}

// The job side's counterparts apply the same changes through update without asking the rule book,
// and start no loads. store_fetch_mode also logs nothing.
void ControllerUpdates::store_target_choice(std::string path) {
  controller_->update([&](InstallerState& state) { choose_target(state, std::move(path)); });
}

void ControllerUpdates::store_fetch_mode(FetchMode mode) {
  controller_->update([&](InstallerState& state) { state.fetch = mode; });
}

void ControllerUpdates::store_extra_profile(std::string profile, bool enable) {
  controller_->update([&](InstallerState& state) { choose_extra_profile(state, std::move(profile), enable); });
}

void ControllerUpdates::store_all_profiles(bool enable) {
  controller_->update([&](InstallerState& state) { choose_all_profiles(state, enable); });
}

void ControllerUpdates::store_uboot_choice(std::string name) {
  controller_->update(
      [&](InstallerState& state) { choose_custom(state, &InstallerState::selected_uboot, std::move(name)); });
}

void ControllerUpdates::store_bootmenu_choice(std::string name) {
  controller_->update(
      [&](InstallerState& state) { choose_custom(state, &InstallerState::selected_bootmenu, std::move(name)); });
}

void ControllerUpdates::store_recovery_choice(std::string name) {
  controller_->update(
      [&](InstallerState& state) { choose_custom(state, &InstallerState::selected_recovery, std::move(name)); });
}

void ControllerUpdates::store_snapshot_choice(std::string name) {
  controller_->update([&](InstallerState& state) { choose_snapshot(state, std::move(name)); });
}

void ControllerUpdates::store_bundle_choice(std::string source) {
  controller_->update([&](InstallerState& state) { choose_bundle(state, std::move(source)); });
}

}  // namespace brannix
