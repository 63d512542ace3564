#pragma once

// The one shared object of the installer. It owns the options, the live
// installer state, the listeners and the set of load requests made; every
// thread holds a shared handle to it. The state changes only through the
// update operations below (lock, change, unlock, notify), and leaves the
// Controller only as copies.
//
// Listeners are called on the thread that made the change, one after the
// other, while the listener lock is held: a listener only forwards its copy
// to its own thread. A listener that changes the state or registers a
// listener ends the process with a message (it would otherwise deadlock).
//
// Long operations run as jobs on detached worker threads holding a handle;
// the work of the install, the reprovisioning, the loaders and the catalog
// query is given at creation as ControllerJobs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/result.hpp"
#include "core/controller/state.hpp"
#include "options.hpp"

namespace brannix {

class Controller;

// Receives one state copy per change; callable from any thread.
using StateListener = std::function<void(InstallerState)>;
// Called once, when the installer closes (for a reboot, or on a stop
// signal); a hang-up listener when the terminal hung up.
using ExitListener = std::function<void()>;

// How the last install or reprovisioning ended, for the end of the run.
struct OperationEnd {
  // Its last log line: "installation complete", "installation failed: …",
  // "installation interrupted by signal {}", …; empty after a
  // reprovisioning that ended well.
  std::string line;
  bool failed = false;  // it failed or was interrupted
  bool interrupted = false;
};

// The work behind the worker jobs. Each runs on its own worker thread with
// the Controller; an operation whose job is missing ends the process.
struct ControllerJobs {
  // The install pipeline. Its error text is the Failed phase's message.
  std::function<Result<void>(Controller&)> install{};
  // Loads the UFS scheme and reprovisions the device.
  std::function<Result<void>(Controller&, const UfsDevice&)> reprovision{};
  // After a successful reprovisioning: enumerates the targets again and
  // checks the target again.
  std::function<void(Controller&, const UfsDevice&)> rescan{};
  // The loader of one load request.
  std::function<void(Controller&, const LoadRequest&)> load{};
  // The body of the catalog query. Controller::query_catalog runs it, one
  // query at a time, after clearing the set of load requests made.
  std::function<void(Controller&)> query_catalog{};
};

// The loaders and the catalog query above as the load and query jobs.
void add_catalog_jobs(ControllerJobs& jobs);

class Controller : public std::enable_shared_from_this<Controller> {
 private:
  struct Token {};

 public:
  // The initial state: phase Discovering; custom, fetch and dry_run from the
  // options; everything else empty.
  [[nodiscard]] static std::shared_ptr<Controller> create(Options options, ControllerJobs jobs = {});

  Controller(Token, Options options, ControllerJobs jobs);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  [[nodiscard]] const Options& options() const { return options_; }

  // A copy of the live state.
  [[nodiscard]] InstallerState snapshot() const;

  // Hands the listener a fresh copy at once, then registers it; both under
  // the listener lock, so no change slips between the two.
  void subscribe(StateListener listener);
  // A listener registered after the installer closed is called at once.
  void on_exit(ExitListener listener);
  // The terminal frontend's; one registered after a hang-up is called at
  // once.
  void on_hang_up(ExitListener listener);

  // Appends one line to the in-state log (one update).
  void log(std::string line);

  // Operations. Those that start work do it on a detached worker thread
  // and return at once; the work reports through state updates only.

  // With a complete selection (and so not in a busy phase) sets Installing
  // and progress 0 in the same locked step and starts the install job;
  // otherwise logs "cannot start install: incomplete selection". Two
  // presses at once start one install. Once the installer is closing it
  // logs "cannot start install: the installer is closing" instead, and
  // while a catalog query runs "cannot start install while the catalog
  // query runs" (the query may still change the choices and mount media).
  void start_install();
  // Only when the state can reboot (InstallerState::can_reboot) does the
  // first call close the installer to new installs and reprovisionings,
  // log "reboot requested — closing the installer" and call every exit
  // listener; otherwise it logs why not. Calls after an accepted one do
  // nothing.
  void request_reboot();
  // A stop signal (SIGINT, SIGTERM). The first call closes the installer
  // to new installs and reprovisionings, stops the running one at once
  // (its tools and everything they started are killed, no new step
  // starts, its clean-up runs; it ends as "installation interrupted by
  // signal {}" or "reprovisioning interrupted by signal {}") and calls
  // every exit listener; later calls do nothing.
  void interrupt(int signal);
  // A hang-up (SIGHUP): calls the hang-up listeners, so that the terminal
  // frontend ends as if its terminal had closed. Nothing else changes.
  void hang_up();
  // The stop that the running operation's tools are started with, for the
  // install and reprovision jobs.
  [[nodiscard]] Interruption& interruption() { return interruption_; }
  // For the end of the process: refuses every new install and
  // reprovisioning from now on, then waits until the running one (if any)
  // has ended, after handing `waiting` the line that says so (unless it
  // was interrupted and only cleans up). Returns how
  // that operation ended; after a stop signal, how the last one ended;
  // nothing otherwise.
  std::optional<OperationEnd> finish_operations(const std::function<void(std::string_view)>& waiting);
  // Removes the pending prompt and returns it; notifies only when there
  // was one.
  std::optional<ReprovisionPrompt> take_prompt();
  // Confirms the prompt the frontend showed for `shown`: only when the
  // pending prompt is for that device (same BSG node and host; the block
  // device may differ after a rescan) is it taken and the reprovisioning
  // requested; while discovery runs the request waits for Ready (the
  // question of a blank device comes during the start-up). A prompt for
  // another device stays, with a log line; without a pending prompt
  // nothing happens.
  void confirm_prompt(const UfsDevice& shown);
  // With the UFS check on: when `path` is a listed UFS target, opens its
  // device and checks it (request_ufs_check); an unopenable device is
  // logged.
  void check_target_ufs(const std::string& path, bool report_only);
  // The reprovision question of the provisioning row, on a worker.
  void ask_reprovision(UfsDevice device);
  // store_fetch_mode, then "fetch mode: {}".
  void set_fetch_mode(FetchMode mode);
  // Minimal (any letter case) cannot be toggled: nothing happens.
  void toggle_profile(std::string profile, bool enable);
  // Starts the loader of a request not made since the last catalog query;
  // a request already made is dropped, also when its load failed.
  void request_load(LoadRequest request);
  // The catalog query on the calling thread: clears the set of requests
  // made, runs the query job, and at its end leaves Discovering for Ready
  // (in the same locked step that ends the query, so that no install is
  // refused in between). A query asked for while one runs is ignored; one
  // asked for while an install or reprovisioning runs is refused with
  // "cannot refresh the catalog while an install or reprovisioning runs"
  // (it could mount media the install is about to discard). Returns
  // whether this one ran.
  bool query_catalog();
  // query_catalog on a new worker (a frontend's Refresh).
  void refresh_catalog();
  // A user's choice: the update, then a worker that loads what it needs.
  void select_uboot(std::string name);
  void select_bootmenu(std::string name);
  void select_recovery(std::string name);
  void select_snapshot(std::string name);
  void select_bundle(std::string source);
  // The target choice, then its UFS check (which asks on a mismatch).
  void select_target(std::string path);
  // Every extra profile of the chosen build, or none.
  void select_all_profiles(bool enable);

  [[nodiscard]] bool reboot_requested() const;

 private:
  // The loaders and jobs reach what follows through it.
  friend class ControllerUpdates;

  // The job side: reprovisionings the jobs start, the UFS check, workers.
  // Outside a busy phase sets Provisioning in the same locked step and
  // starts the reprovision job; otherwise logs "cannot reprovision while
  // another operation is running". Once the installer is closing it logs
  // "cannot reprovision: the installer is closing" instead.
  void request_reprovision(UfsDevice device);
  // --reprovision-ufs: reprovisions without asking, once discovery has
  // ended. Only a device that is still the selected target (or one without
  // a block device, which no target choice is about) is reprovisioned;
  // that is decided under the state lock when the request is made and
  // again when it starts, with "{}: no longer the selected target — not
  // reprovisioned" otherwise.
  void reprovision_unasked(UfsDevice device);
  // With the UFS check on: the UFS check of the device on a worker.
  void request_ufs_check(UfsDevice device, bool report_only);
  // Runs `job` on a new detached thread holding a handle to this
  // Controller. The UFS check and the reprovision question
  // (request_ufs_check, ask_reprovision) start their workers with it.
  void start_job(std::function<void(Controller&)> job);

  // Loaders of bundle data and custom builds. Each runs on the calling
  // thread, fetches without holding a lock and reports through log lines
  // and state updates only.
  void load_local_bundles();
  // Opens the bundle whose record has this source; a record no longer in
  // the catalog makes it a silent no-op.
  void read_bundle(const std::string& source);
  void load_update_channels();
  void load_channel_bundles(const std::string& channel);
  void load_bucket_listing(const std::string& path);
  void load_uboot_manifest(const std::string& name);
  void load_bootmenu_manifest(const std::string& name);
  void load_recovery_manifest(const std::string& name);
  void load_snapshot_profiles(const std::string& name);
  void load_rootfs_details(const std::string& name);
  // The loader of one load request.
  void run_load(const LoadRequest& request);
  // The body of the catalog query: media, bundle sources, the custom
  // builds of the server and of every medium, the loads the selections
  // need and the bundle preselection. query_catalog marks Ready after it.
  void run_catalog_query();

  void set_progress(float fraction);  // clamped to 0..1; NaN counts as 0
  void set_phase(InstallerPhase phase);
  void clear_requested_loads();

  // State updates, each one lock, one change, one notification.
  // Discovering -> Ready (then starts the reprovisionings that waited for
  // it); any other phase stays.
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

  class RunningOperation;
  enum class Operation : std::uint8_t { Install, Reprovision };
  // A reprovisioning asked for; `confirmed` when the person answered its
  // prompt, so that no later target choice withdraws it.
  struct ReprovisionRequest {
    UfsDevice device;
    bool confirmed = false;
  };

  // The one gate of an install and a reprovisioning. Under the state lock:
  // refused once the installer closes, or by `refused_by` (the operation's
  // own rule, called under the lock); otherwise the operation's phase is
  // set, it is counted as running and `job` starts on a worker. A refusal
  // is one log line.
  void begin_operation(Operation operation, const std::function<std::optional<std::string>()>& refused_by,
                       std::function<void(Controller&)> job);
  void begin_reprovision(ReprovisionRequest request);
  // begin_reprovision, or, while discovery runs, queued until Ready.
  void reprovision_once_ready(ReprovisionRequest request);
  // Under state_mutex_: the reprovisioning refused by the target rule.
  [[nodiscard]] std::optional<std::string> unchosen_refusal(const ReprovisionRequest& request) const;
  // Under state_mutex_: Discovering -> Ready; the reprovisionings that
  // waited for it, to start.
  [[nodiscard]] std::vector<ReprovisionRequest> leave_discovery();
  void start_reprovisions(std::vector<ReprovisionRequest> waiting);
  void end_catalog_query();

  // Calls the exit listeners, once.
  void call_exit_listeners();
  // Keeps how the install or reprovision job ended for the end of the run.
  void record_end(OperationEnd end);
  // After an interruption: the job's "{operation} interrupted by signal
  // {}" line, phase Failed and its end; false (nothing done) without one.
  bool end_interrupted(std::string_view operation);

  // The catalog query's last step before Ready: in the bundle flow without
  // a chosen bundle, reads the first bundle of the first channel that is
  // not "dev" (the choice itself stays unset).
  void preselect_bundle();
  // One update: the change under the state lock, then the notification.
  template <class Change>
  void update(Change&& change);
  // Copies the state under the listener lock and hands every listener its
  // own copy.
  void notify();
  // Dies when the calling thread is inside one of this Controller's
  // listeners.
  void forbid_listener_reentry(std::string_view what) const;

  Options options_;
  ControllerJobs jobs_;
  mutable std::mutex state_mutex_;
  InstallerState state_;
  // Reprovisionings asked for while discovering; under state_mutex_.
  std::vector<ReprovisionRequest> reprovisions_once_ready_;
  std::mutex listeners_mutex_;
  std::vector<StateListener> listeners_;
  std::mutex requested_loads_mutex_;
  std::unordered_set<LoadRequest, LoadRequestHash> requested_loads_;
  // Under exit_listeners_mutex_, with whether each kind has fired.
  std::mutex exit_listeners_mutex_;
  std::vector<ExitListener> exit_listeners_;
  std::vector<ExitListener> hang_up_listeners_;
  bool exited_ = false;
  bool hung_up_ = false;
  Interruption interruption_;
  // Set under state_mutex_, read without it.
  std::atomic<bool> reboot_requested_{false};
  // Under state_mutex_, so that the install's gate and the query's see
  // each other.
  bool catalog_query_running_ = false;
  // Under state_mutex_: no install or reprovisioning starts any more, and
  // how many of them still run (operation_ended_ is told when one ends).
  bool closing_ = false;
  int operations_running_ = 0;
  std::optional<OperationEnd> operation_end_;
  std::condition_variable operation_ended_;
};

}  // namespace brannix
