/*
 * Gives the test helpers their bodies: a field-by-field diff of two InstallerState copies, a
 * recorder that keeps every state a Controller publishes, and an exact log line lookup. The
 * recorder's subscription callback and its readers meet only in the Shared block behind one mutex.
 * A copy pushed from a worker thread wakes any wait_for caller, which then scans every copy kept
 * so far, so a state published before the wait began still counts.
 */
#include "controller_fixtures.hpp"

#include <algorithm>

namespace brannix::test {

namespace {

// A report is told apart by its device and scheme source in these tests.
bool same_report(const std::optional<UfsProvisioning>& a, const std::optional<UfsProvisioning>& b) {
  // One report present and the other absent always counts as a change.
  if (a.has_value() != b.has_value())
    return false;
  // Two absent reports are equal; otherwise only device and scheme_source are compared, so a
  // change to any other report field goes unseen.
  return !a || (a->device == b->device && a->scheme_source == b->scheme_source);
}

}  // namespace

std::set<std::string> changed_fields(const InstallerState& before, const InstallerState& after) {
  std::set<std::string> changed;
  // Takes any pair of values that support ==, and records the field's name when they differ.
  auto compare = [&](const char* name, const auto& a, const auto& b) {
    if (!(a == b))
      changed.insert(name);
  };
  compare("board", before.board, after.board);
  compare("targets", before.targets, after.targets);
  compare("uboot_builds", before.uboot_builds, after.uboot_builds);
  compare("bootmenu_builds", before.bootmenu_builds, after.bootmenu_builds);
  compare("recovery_builds", before.recovery_builds, after.recovery_builds);
  compare("snapshot_builds", before.snapshot_builds, after.snapshot_builds);
  compare("selected_target", before.selected_target, after.selected_target);
  compare("selected_uboot", before.selected_uboot, after.selected_uboot);
  compare("selected_bootmenu", before.selected_bootmenu, after.selected_bootmenu);
  compare("selected_recovery", before.selected_recovery, after.selected_recovery);
  compare("selected_snapshot", before.selected_snapshot, after.selected_snapshot);
  compare("extra_profiles", before.extra_profiles, after.extra_profiles);
  compare("extra_profiles_from", before.extra_profiles_from, after.extra_profiles_from);
  compare("custom", before.custom, after.custom);
  compare("selected_bundle", before.selected_bundle, after.selected_bundle);
  compare("phase", before.phase, after.phase);
  compare("fetch", before.fetch, after.fetch);
  compare("progress", before.progress, after.progress);
  compare("device_types", before.device_types, after.device_types);
  // The catalog is dereferenced and compared by the value it holds, so both states must hold one.
  compare("catalog", *before.catalog, *after.catalog);
  compare("bundle", before.bundle, after.bundle);
  compare("bundle_error", before.bundle_error, after.bundle_error);
  compare("dry_run", before.dry_run, after.dry_run);
  // ufs_status goes through same_report instead of ==, so only its device and scheme source
  // matter.
  if (!same_report(before.ufs_status, after.ufs_status))
    changed.insert("ufs_status");
  compare("prompt", before.prompt, after.prompt);
  return changed;
}

StateRecorder::StateRecorder(Controller& controller) {
  // The lambda holds its own copy of the shared pointer, so the Shared block stays alive for as
  // long as the Controller keeps the callback, even after the recorder is gone.
  controller.subscribe([shared = shared_](InstallerState state) {
    {
      std::lock_guard lock(shared->mutex);
      shared->copies.push_back(std::move(state));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    shared->changed.notify_all();
  });
}

std::size_t StateRecorder::count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->copies.size();
}

InstallerState StateRecorder::last() const {
  std::lock_guard lock(shared_->mutex);
  // Needs at least one received copy: back() on an empty vector is undefined.
  return shared_->copies.back();
}

std::vector<InstallerState> StateRecorder::copies() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->copies;
}

bool StateRecorder::wait_for(const std::function<bool(const InstallerState&)>& ready,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate scans all copies, not just the newest. It returns false only when the timeout
  // passes with no copy satisfying ready.
  return shared_->changed.wait_for(lock, timeout, [&] { return std::ranges::any_of(shared_->copies, ready); });
}

bool log_has(const InstallerState& state, std::string_view line) {
  // Matches whole lines only; a line that merely contains the text does not count.
  return std::ranges::find(state.log, line) != state.log.end();
}

}  // namespace brannix::test
