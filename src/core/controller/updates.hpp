#pragma once

// The job side of the Controller: the state updates, the loaders and the
// starts that only jobs make. The Controller hands one to every job it
// starts (ControllerJobs, and its own workers); nothing else can make one,
// so a frontend, which holds the Controller, reaches the state through
// the Controller's operations only. A copy reaches the same Controller.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/controller/controller.hpp"
#include "core/fetch/read_ends.hpp"

namespace brannix {

namespace test {
// The test fixtures' way to one (tests/support/controller_updates.hpp);
// the program has none.
struct ControllerUpdatesAccess;
}  // namespace test

class ControllerUpdates {
 public:
  [[nodiscard]] Controller& controller() const { return *controller_; }
  [[nodiscard]] const Options& options() const { return controller_->options(); }
  [[nodiscard]] InstallerState snapshot() const { return controller_->snapshot(); }
  void log(std::string line) const { controller_->log(std::move(line)); }
  // The stop that the running operation's tools are started with: the
  // install's and the reprovisioning's own share of the Controller's.
  [[nodiscard]] Stop& stop() const { return stop_ != nullptr ? *stop_ : controller_->stop_; }

  // A confirmed reprovisioning: it starts, waits for the end of the
  // discovery or the query, or is refused, as the rule book says.
  void request_reprovision(UfsDevice device);
  // --reprovision-ufs: the same, for a device nobody confirmed. Only a
  // device that is still the selected target (or one without a block
  // device, which no target choice is about) is reprovisioned; that is
  // decided when the request is made and again when it starts, with "{}:
  // no longer the selected target — not reprovisioned" otherwise.
  void reprovision_unasked(UfsDevice device);
  // With the UFS check on: the UFS check of the device on a worker.
  void request_ufs_check(UfsDevice device, bool report_only);
  // Runs `job` on a new detached worker with its own updates.
  void start_job(std::function<void(ControllerUpdates&)> job);

  // Loaders of bundle data and custom builds (loaders.cpp). Each runs on
  // the calling thread, fetches without holding a lock and reports
  // through log lines and state updates only. Those handed `ends` read
  // their documents until these end them (the catalog query's shared
  // bound); the others within each document's own bound.
  void load_local_bundles();
  // Opens the bundle whose record has this source; a record no longer in
  // the catalog makes it a silent no-op.
  void read_bundle(const std::string& source, const ReadEnds& ends = {});
  void load_update_channels(const ReadEnds& ends = {});
  void load_channel_bundles(const std::string& channel, const ReadEnds& ends = {});
  void load_bucket_listing(const std::string& path);
  void load_uboot_manifest(const std::string& name, const ReadEnds& ends = {});
  void load_bootmenu_manifest(const std::string& name, const ReadEnds& ends = {});
  void load_recovery_manifest(const std::string& name, const ReadEnds& ends = {});
  void load_snapshot_profiles(const std::string& name, const ReadEnds& ends = {});
  void load_rootfs_details(const std::string& name);
  // The loader of one load request.
  void run_load(const LoadRequest& request);
  // The body of the catalog query: media, bundle sources, the custom
  // builds of the server and of every medium, the loads the selections
  // need and the bundle preselection. The local bundles come first; the
  // network sources together within `network_bound`, and each one cut
  // short or not asked because of it is logged. query_catalog marks Ready
  // after it.
  void run_catalog_query(std::chrono::milliseconds network_bound = catalog_network_bound);

  // State updates (updates.cpp), each one lock, one change, one
  // notification.
  void set_progress(float fraction);  // clamped to 0..1; NaN counts as 0
  // The phase shown while no install or reprovisioning runs (theirs
  // follow from what runs, and their ends set it): for tests that bring
  // a state about; no job sets it.
  void set_phase(InstallerPhase phase);
  void clear_requested_loads();
  // Discovering -> Ready and, unless a query still runs, the first
  // reprovisioning that waited for it started, in one locked step; any
  // other phase stays.
  void mark_ready();
  void store_board(BoardInfo board);
  // Without a selection, selects the first non-removable boot-ROM capable
  // device.
  void store_targets(std::vector<StorageDevice> targets);
  void store_rescanned_targets(std::vector<StorageDevice> targets, bool selection_gone);
  void store_target_choice(std::string path);
  void store_fetch_mode(FetchMode mode);
  void store_extra_profile(std::string profile, bool enable);
  void store_all_profiles(bool enable);
  void store_uboot_choice(std::string name);
  void store_bootmenu_choice(std::string name);
  void store_recovery_choice(std::string name);
  void store_snapshot_choice(std::string name);
  void store_bundle_choice(std::string source);
  void store_catalog_lists(std::vector<UbootBuild> uboot, std::vector<ImageBuild> bootmenu,
                           std::vector<ImageBuild> recovery, std::vector<SnapshotBuild> snapshot);
  void store_device_types(std::vector<std::string> types);
  void store_uboot_details(const std::string& name, ResolvedUboot loaded);
  void store_bootmenu_details(const std::string& name, ResolvedImage loaded);
  void store_recovery_details(const std::string& name, ResolvedImage loaded);
  void store_snapshot_profiles(const std::string& name, SnapshotPacks loaded);
  void store_snapshot_details(const std::string& name, BuildDetails details);
  // A bundle read's result. `started_under` is the source of the record
  // read (nothing for the catalog query's preselection): the result is
  // stored only while the bundle flow is on and that source is the selected
  // bundle (nothing selected, for the preselection), and is dropped with a
  // log line otherwise.
  void store_opened_bundle(OpenedBundle bundle, std::optional<std::string> started_under);
  void store_bundle_failure(std::string message, std::optional<std::string> started_under);
  void mark_local_bundles_loading();
  void store_local_bundles(std::vector<LocalBundle> bundles);
  void mark_channels_loading();
  void store_channels(std::vector<std::string> channels);
  void store_channels_state(LoadState state);
  void mark_channel_loading(const std::string& channel);
  void store_channel_bundles(const std::string& channel, std::vector<LocalBundle> bundles);
  void store_channel_state(const std::string& channel, LoadState state);
  void mark_prefix_loading(const std::string& prefix);
  void store_prefix_listing(const std::string& prefix, std::vector<std::string> names);
  void store_prefix_state(const std::string& prefix, LoadState state);
  // Stored only when the device has no block device or it is the selected
  // target; dropped otherwise. Returns whether it was stored.
  bool store_ufs_check(UfsProvisioning report, std::optional<std::string> block_device,
                       std::optional<ReprovisionPrompt> prompt);
  void store_ufs_prompt(UfsProvisioning report, ReprovisionPrompt prompt);
  void store_ufs_status(UfsProvisioning report);

 private:
  friend class Controller;
  friend struct test::ControllerUpdatesAccess;

  explicit ControllerUpdates(Controller& controller) : controller_(&controller) {}
  ControllerUpdates(Controller& controller, Stop& stop) : controller_(&controller), stop_(&stop) {}

  // The catalog query's last step before Ready: in the bundle flow without
  // a chosen bundle, reads the first bundle of the first channel that is
  // not "dev" (the choice itself stays unset).
  void preselect_bundle(const ReadEnds& ends);

  Controller* controller_;
  Stop* stop_ = nullptr;
};

}  // namespace brannix
