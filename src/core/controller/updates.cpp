// The job side's state updates: each one lock, one change, one
// notification (the choices' own are in choices.cpp).

#include "core/controller/updates.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace brannix {

namespace {

// The first non-removable boot-ROM capable device.
std::optional<std::string> preselected_target(const std::vector<StorageDevice>& targets) {
  // Example: for targets [removable SD, eMMC, UFS], both capable, the eMMC is returned; order
  // decides among several capable devices.
  const auto found = std::ranges::find_if(
      targets, [](const StorageDevice& device) { return !device.removable && device.kind.is_boot_rom_capable(); });
  if (found == targets.end())
    return std::nullopt;
  return found->path;
}

// The catalog of the state, to change. Copies share the old one, so the
// state gets a changed copy instead and the copies keep what they saw.
BundleCatalog& catalog_to_change(InstallerState& state) {
  // Every call copies the whole catalog, even for a one-field change, so a load's mark and its
  // store make two copies; state.catalog must not be null.
  auto changed = std::make_shared<BundleCatalog>(*state.catalog);
  BundleCatalog& catalog = *changed;
  state.catalog = std::move(changed);
  return catalog;
}

template <class Build>
void take_image_details(std::vector<Build>& builds, const std::string& name, ResolvedImage loaded) {
  // A build no longer listed under this name drops the loaded details silently.
  Build* build = find_build(builds, name);
  if (build == nullptr)
    return;
  build->details = std::move(loaded.details);
  build->sha256 = std::move(loaded.sha256);
  build->size = loaded.size;
  // An empty timestamp keeps the one the build already had.
  if (!loaded.timestamp.empty())
    build->timestamp = std::move(loaded.timestamp);
  build->loaded = true;
}

// A bundle read's result still answers the user's current choice.
bool bundle_choice_holds(const InstallerState& state, const std::optional<std::string>& started_under) {
  // The custom flow always drops the result. Example: a read started under "a" while "b" is now
  // selected is dropped; a preselection read (nullopt) holds only while no bundle is selected.
  return !state.custom && state.selected_bundle == started_under;
}

std::string stale_read_line(const std::optional<std::string>& started_under) {
  // A preselection read has no source, so the line names it as the preselection.
  return fmt::format("bundle read for {} dropped — the bundle choice changed meanwhile",
                     started_under.value_or("the preselection"));
}

}  // namespace

void ControllerUpdates::request_reprovision(UfsDevice device) {
  // true marks the request as confirmed; reprovision_unasked passes false for the same device.
  controller_->request_reprovision({std::move(device), true});
}

void ControllerUpdates::reprovision_unasked(UfsDevice device) {
  controller_->request_reprovision({std::move(device), false});
}

void ControllerUpdates::request_ufs_check(UfsDevice device, bool report_only) {
  controller_->request_ufs_check(std::move(device), report_only);
}

void ControllerUpdates::start_job(std::function<void(ControllerUpdates&)> job) {
  controller_->start_job(std::move(job));
}

void ControllerUpdates::set_progress(float fraction) {
  // NaN fails every comparison and would pass through std::clamp unchanged, so it is tested first.
  // Example: 1.7 becomes 1, -0.2 becomes 0.
  const float clamped = std::isnan(fraction) ? 0.0F : std::clamp(fraction, 0.0F, 1.0F);
  controller_->update([&](InstallerState& state) { state.progress = clamped; });
}

void ControllerUpdates::set_phase(InstallerPhase phase) {
  // The state argument goes unused; the phase lives in running_ and is shown inside the same
  // update, under its lock.
  controller_->update([&](InstallerState&) {
    controller_->running_.settled = std::move(phase);
    controller_->show_phase();
  });
}

void ControllerUpdates::clear_requested_loads() {
  // Guarded by its own mutex rather than by update, so no state notification follows.
  std::lock_guard lock(controller_->requested_loads_mutex_);
  controller_->requested_loads_.clear();
}

void ControllerUpdates::mark_ready() {
  controller_->forbid_listener_reentry("change the installer state");
  controller_->end_waiting(false);
}

void ControllerUpdates::store_board(BoardInfo board) {
  controller_->update([&](InstallerState& state) { state.board = std::move(board); });
}

void ControllerUpdates::store_targets(std::vector<StorageDevice> targets) {
  controller_->update([&](InstallerState& state) {
    state.targets = std::move(targets);
    // A selection is kept even if the new list lacks it; only the rescan variant below replaces
    // one.
    if (!state.selected_target)
      state.selected_target = preselected_target(state.targets);
  });
}

void ControllerUpdates::store_rescanned_targets(std::vector<StorageDevice> targets, bool selection_gone) {
  controller_->update([&](InstallerState& state) {
    state.targets = std::move(targets);
    // Replaced only when the caller found the selection gone, even if no capable device is left
    // and the result is empty.
    if (selection_gone)
      state.selected_target = preselected_target(state.targets);
  });
}

void ControllerUpdates::store_catalog_lists(std::vector<UbootBuild> uboot, std::vector<ImageBuild> bootmenu,
                                            std::vector<ImageBuild> recovery, std::vector<SnapshotBuild> snapshot) {
  controller_->update([&](InstallerState& state) {
    state.uboot_builds = std::move(uboot);
    state.bootmenu_builds = std::move(bootmenu);
    state.recovery_builds = std::move(recovery);
    state.snapshot_builds = std::move(snapshot);
    // One generic lambda serves all four build types. Example: builds ["a", "b"] with no selection
    // select "a"; a present selection is kept even if it is not in the new list.
    auto first_if_absent = [](std::optional<std::string>& selected, const auto& builds) {
      if (!selected && !builds.empty())
        selected = builds.front().name;
    };
    first_if_absent(state.selected_uboot, state.uboot_builds);
    first_if_absent(state.selected_bootmenu, state.bootmenu_builds);
    first_if_absent(state.selected_recovery, state.recovery_builds);
    first_if_absent(state.selected_snapshot, state.snapshot_builds);
  });
}

void ControllerUpdates::store_device_types(std::vector<std::string> types) {
  controller_->update([&](InstallerState& state) { state.device_types = std::move(types); });
}

void ControllerUpdates::store_uboot_details(const std::string& name, ResolvedUboot loaded) {
  controller_->update([&](InstallerState& state) {
    UbootBuild* build = find_build(state.uboot_builds, name);
    if (build == nullptr)
      return;
    build->details = std::move(loaded.details);
    build->sha256 = std::move(loaded.sha256);
    build->size = loaded.size;
    // Only the U-Boot details carry a bootmenu, which is why they do not go through
    // take_image_details.
    build->bootmenu = std::move(loaded.bootmenu);
    if (!loaded.timestamp.empty())
      build->timestamp = std::move(loaded.timestamp);
    build->loaded = true;
  });
}

void ControllerUpdates::store_bootmenu_details(const std::string& name, ResolvedImage loaded) {
  controller_->update(
      [&](InstallerState& state) { take_image_details(state.bootmenu_builds, name, std::move(loaded)); });
}

void ControllerUpdates::store_recovery_details(const std::string& name, ResolvedImage loaded) {
  controller_->update(
      [&](InstallerState& state) { take_image_details(state.recovery_builds, name, std::move(loaded)); });
}

void ControllerUpdates::store_snapshot_profiles(const std::string& name, SnapshotPacks loaded) {
  controller_->update([&](InstallerState& state) {
    SnapshotBuild* build = find_build(state.snapshot_builds, name);
    if (build == nullptr)
      return;
    build->profiles = std::move(loaded.profiles);
    build->number = loaded.number;
    build->home_seed = std::move(loaded.home_seed);
    build->profiles_loaded = true;
    // In the custom flow, the extra profiles are settled again only when the loaded snapshot is
    // the selected one.
    if (state.custom && state.selected_snapshot == name)
      state.settle_extra_profiles(name);
  });
}

void ControllerUpdates::store_snapshot_details(const std::string& name, BuildDetails details) {
  controller_->update([&](InstallerState& state) {
    if (SnapshotBuild* build = find_build(state.snapshot_builds, name))
      build->details = std::move(details);
  });
}

void ControllerUpdates::store_opened_bundle(OpenedBundle bundle, std::optional<std::string> started_under) {
  controller_->update([&](InstallerState& state) {
    if (!bundle_choice_holds(state, started_under)) {
      state.log.push_back(stale_read_line(started_under));
      return;
    }
    // Copied before the next line moves the bundle away.
    state.device_types = bundle.device_types;
    state.bundle = std::move(bundle);
    state.bundle_error.reset();
    // Reads state.bundle, since the parameter has been moved from.
    state.settle_extra_profiles(state.bundle->bundle.source);
  });
}

void ControllerUpdates::store_bundle_failure(std::string message, std::optional<std::string> started_under) {
  controller_->update([&](InstallerState& state) {
    if (!bundle_choice_holds(state, started_under)) {
      state.log.push_back(stale_read_line(started_under));
      return;
    }
    // A failure clears the earlier bundle, so a failed read never leaves the previous one showing.
    state.bundle.reset();
    state.bundle_error = std::move(message);
  });
}

void ControllerUpdates::mark_local_bundles_loading() {
  controller_->update([](InstallerState& state) { catalog_to_change(state).local_state = LoadState::loading(); });
}

void ControllerUpdates::store_local_bundles(std::vector<LocalBundle> bundles) {
  controller_->update([&](InstallerState& state) {
    BundleCatalog& catalog = catalog_to_change(state);
    catalog.local_bundles = std::move(bundles);
    catalog.local_state = LoadState::loaded();
  });
}

void ControllerUpdates::mark_channels_loading() {
  controller_->update([](InstallerState& state) { catalog_to_change(state).channels_state = LoadState::loading(); });
}

void ControllerUpdates::store_channels(std::vector<std::string> channels) {
  controller_->update([&](InstallerState& state) {
    BundleCatalog& catalog = catalog_to_change(state);
    catalog.channels = std::move(channels);
    catalog.channels_state = LoadState::loaded();
  });
}

void ControllerUpdates::store_channels_state(LoadState load_state) {
  controller_->update([&](InstallerState& state) { catalog_to_change(state).channels_state = std::move(load_state); });
}

void ControllerUpdates::mark_channel_loading(const std::string& channel) {
  // operator[] creates the channel's entry on its first mark, so a later store or state change
  // finds it.
  controller_->update(
      [&](InstallerState& state) { catalog_to_change(state).channel_bundles[channel].state = LoadState::loading(); });
}

void ControllerUpdates::store_channel_bundles(const std::string& channel, std::vector<LocalBundle> bundles) {
  controller_->update([&](InstallerState& state) {
    // Replaces the listing as a whole, bundles and state together.
    catalog_to_change(state).channel_bundles[channel] = ChannelListing{std::move(bundles), LoadState::loaded()};
  });
}

void ControllerUpdates::store_channel_state(const std::string& channel, LoadState load_state) {
  // Changes only the state; the listed bundles stay, and an unknown channel gets an empty entry.
  controller_->update(
      [&](InstallerState& state) { catalog_to_change(state).channel_bundles[channel].state = std::move(load_state); });
}

void ControllerUpdates::mark_prefix_loading(const std::string& prefix) {
  controller_->update(
      [&](InstallerState& state) { catalog_to_change(state).prefix_listings[prefix].state = LoadState::loading(); });
}

void ControllerUpdates::store_prefix_listing(const std::string& prefix, std::vector<std::string> names) {
  controller_->update([&](InstallerState& state) {
    // Replaces the names and the state together, like store_channel_bundles.
    catalog_to_change(state).prefix_listings[prefix] = PrefixListing{std::move(names), LoadState::loaded()};
  });
}

void ControllerUpdates::store_prefix_state(const std::string& prefix, LoadState load_state) {
  controller_->update(
      [&](InstallerState& state) { catalog_to_change(state).prefix_listings[prefix].state = std::move(load_state); });
}

bool ControllerUpdates::store_ufs_check(UfsProvisioning report, std::optional<std::string> block_device,
                                        std::optional<ReprovisionPrompt> prompt) {
  // stored is read after update returns, so it tells whether the lambda got past the selection
  // test.
  bool stored = false;
  controller_->update([&](InstallerState& state) {
    // Example: a report for block device "/dev/sda" while "/dev/sdb" is selected is dropped and
    // false is returned; a device without a block device is always stored.
    if (block_device && state.selected_target != block_device)
      return;
    state.ufs_status = std::move(report);
    // A check without a prompt leaves any earlier prompt in place.
    if (prompt)
      state.prompt = std::move(prompt);
    stored = true;
  });
  return stored;
}

void ControllerUpdates::store_ufs_prompt(UfsProvisioning report, ReprovisionPrompt prompt) {
  // Has no selection test, unlike store_ufs_check; the prompt is always replaced.
  controller_->update([&](InstallerState& state) {
    state.ufs_status = std::move(report);
    state.prompt = std::move(prompt);
  });
}

void ControllerUpdates::store_ufs_status(UfsProvisioning report) {
  controller_->update([&](InstallerState& state) { state.ufs_status = std::move(report); });
}

}  // namespace brannix
