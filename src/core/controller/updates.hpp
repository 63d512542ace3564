#pragma once

// What the loaders and worker jobs use of the Controller beside its public
// operations: the state updates and the job-side starts. Frontends work
// with the Controller's operations only and never include this header; a
// job makes one of these from the Controller it is given.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/controller/controller.hpp"

namespace brannix {

class ControllerUpdates {
 public:
  explicit ControllerUpdates(Controller& controller) : controller_(controller) {}

  [[nodiscard]] const Options& options() const { return controller_.options(); }
  [[nodiscard]] InstallerState snapshot() const { return controller_.snapshot(); }
  void log(std::string line) { controller_.log(std::move(line)); }

  // A confirmed reprovisioning, refused while another operation runs.
  void request_reprovision(UfsDevice device) { controller_.request_reprovision(std::move(device)); }
  void reprovision_unasked(UfsDevice device) { controller_.reprovision_unasked(std::move(device)); }
  void request_ufs_check(UfsDevice device, bool report_only) {
    controller_.request_ufs_check(std::move(device), report_only);
  }
  void start_job(std::function<void(Controller&)> job) { controller_.start_job(std::move(job)); }

  // The loaders (Controller members, so that they reach the updates).
  void load_local_bundles() { controller_.load_local_bundles(); }
  void read_bundle(const std::string& source) { controller_.read_bundle(source); }
  void load_update_channels() { controller_.load_update_channels(); }
  void load_channel_bundles(const std::string& channel) { controller_.load_channel_bundles(channel); }
  void load_bucket_listing(const std::string& path) { controller_.load_bucket_listing(path); }
  void load_uboot_manifest(const std::string& name) { controller_.load_uboot_manifest(name); }
  void load_bootmenu_manifest(const std::string& name) { controller_.load_bootmenu_manifest(name); }
  void load_recovery_manifest(const std::string& name) { controller_.load_recovery_manifest(name); }
  void load_snapshot_profiles(const std::string& name) { controller_.load_snapshot_profiles(name); }
  void load_rootfs_details(const std::string& name) { controller_.load_rootfs_details(name); }
  void run_load(const LoadRequest& request) { controller_.run_load(request); }
  void run_catalog_query() { controller_.run_catalog_query(); }
  // Clamped to 0..1; NaN counts as 0.
  void set_progress(float fraction) { controller_.set_progress(fraction); }
  void set_phase(InstallerPhase phase) { controller_.set_phase(std::move(phase)); }
  void clear_requested_loads() { controller_.clear_requested_loads(); }

  // State updates, each one lock, one change, one notification.
  // Discovering -> Ready, then the reprovisionings that waited for it.
  void mark_ready() { controller_.mark_ready(); }
  void store_board(BoardInfo board) { controller_.store_board(std::move(board)); }
  void store_targets(std::vector<StorageDevice> targets) { controller_.store_targets(std::move(targets)); }
  void store_rescanned_targets(std::vector<StorageDevice> targets, bool selection_gone) {
    controller_.store_rescanned_targets(std::move(targets), selection_gone);
  }
  void store_target_choice(std::string path) { controller_.store_target_choice(std::move(path)); }
  void store_fetch_mode(FetchMode mode) { controller_.store_fetch_mode(mode); }
  void store_extra_profile(std::string profile, bool enable) {
    controller_.store_extra_profile(std::move(profile), enable);
  }
  void store_all_profiles(bool enable) { controller_.store_all_profiles(enable); }
  void store_uboot_choice(std::string name) { controller_.store_uboot_choice(std::move(name)); }
  void store_bootmenu_choice(std::string name) { controller_.store_bootmenu_choice(std::move(name)); }
  void store_recovery_choice(std::string name) { controller_.store_recovery_choice(std::move(name)); }
  void store_snapshot_choice(std::string name) { controller_.store_snapshot_choice(std::move(name)); }
  void store_bundle_choice(std::string source) { controller_.store_bundle_choice(std::move(source)); }
  void store_catalog_lists(std::vector<UbootBuild> uboot, std::vector<ImageBuild> bootmenu,
                           std::vector<ImageBuild> recovery, std::vector<SnapshotBuild> snapshot) {
    controller_.store_catalog_lists(std::move(uboot), std::move(bootmenu), std::move(recovery), std::move(snapshot));
  }
  void store_device_types(std::vector<std::string> types) { controller_.store_device_types(std::move(types)); }
  void store_uboot_details(const std::string& name, ResolvedUboot loaded) {
    controller_.store_uboot_details(name, std::move(loaded));
  }
  void store_bootmenu_details(const std::string& name, ResolvedImage loaded) {
    controller_.store_bootmenu_details(name, std::move(loaded));
  }
  void store_recovery_details(const std::string& name, ResolvedImage loaded) {
    controller_.store_recovery_details(name, std::move(loaded));
  }
  void store_snapshot_profiles(const std::string& name, SnapshotPacks loaded) {
    controller_.store_snapshot_profiles(name, std::move(loaded));
  }
  void store_snapshot_details(const std::string& name, BuildDetails details) {
    controller_.store_snapshot_details(name, std::move(details));
  }
  void store_opened_bundle(OpenedBundle bundle, std::optional<std::string> started_under) {
    controller_.store_opened_bundle(std::move(bundle), std::move(started_under));
  }
  void store_bundle_failure(std::string message, std::optional<std::string> started_under) {
    controller_.store_bundle_failure(std::move(message), std::move(started_under));
  }
  void mark_local_bundles_loading() { controller_.mark_local_bundles_loading(); }
  void store_local_bundles(std::vector<LocalBundle> bundles) { controller_.store_local_bundles(std::move(bundles)); }
  void mark_channels_loading() { controller_.mark_channels_loading(); }
  void store_channels(std::vector<std::string> channels) { controller_.store_channels(std::move(channels)); }
  void store_channels_state(LoadState state) { controller_.store_channels_state(std::move(state)); }
  void mark_channel_loading(const std::string& channel) { controller_.mark_channel_loading(channel); }
  void store_channel_bundles(const std::string& channel, std::vector<LocalBundle> bundles) {
    controller_.store_channel_bundles(channel, std::move(bundles));
  }
  void store_channel_state(const std::string& channel, LoadState state) {
    controller_.store_channel_state(channel, std::move(state));
  }
  void mark_prefix_loading(const std::string& prefix) { controller_.mark_prefix_loading(prefix); }
  void store_prefix_listing(const std::string& prefix, std::vector<std::string> names) {
    controller_.store_prefix_listing(prefix, std::move(names));
  }
  void store_prefix_state(const std::string& prefix, LoadState state) {
    controller_.store_prefix_state(prefix, std::move(state));
  }
  // Whether it was stored: only for the selected target or a device
  // without a block device.
  bool store_ufs_check(UfsProvisioning report, std::optional<std::string> block_device,
                       std::optional<ReprovisionPrompt> prompt) {
    return controller_.store_ufs_check(std::move(report), std::move(block_device), std::move(prompt));
  }
  void store_ufs_prompt(UfsProvisioning report, ReprovisionPrompt prompt) {
    controller_.store_ufs_prompt(std::move(report), std::move(prompt));
  }
  void store_ufs_status(UfsProvisioning report) { controller_.store_ufs_status(std::move(report)); }

 private:
  Controller& controller_;
};

}  // namespace brannix
