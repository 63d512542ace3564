#pragma once

// The one shared object of the installer. It owns the options, the live
// installer state, the listeners and the set of load requests made; every
// thread holds a shared handle to it. The state changes only through the
// update operations (lock, change, unlock, notify), and leaves the
// Controller only as copies.
//
// Listeners are called on the thread that made the change, one after the
// other, while the listener lock is held: a listener only forwards its copy
// to its own thread. A listener that changes the state or registers a
// listener ends the process with a message (it would otherwise deadlock).
//
// Long operations run as jobs on detached worker threads holding a handle;
// the work of the start-up, the install, the reprovisioning, the loaders
// and the catalog query is given at creation as ControllerJobs. Only that
// work reaches the state updates: the Controller hands each job its
// ControllerUpdates (updates.hpp), which nothing else can make.
//
// What may start when is one rule book (start_rules.hpp) over one
// operation state, kept under the state lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/result.hpp"
#include "core/controller/start_rules.hpp"
#include "core/controller/state.hpp"
#include "options.hpp"

namespace brannix {

class Controller;
class ControllerUpdates;
struct ReadEnds;

// Receives one state copy per change; callable from any thread.
using StateListener = std::function<void(InstallerState)>;
// Called once, when the installer closes (for a reboot, or on a stop
// signal).
using ExitListener = std::function<void()>;
// Called once, when the terminal hung up (SIGHUP).
using HangUpListener = std::function<void()>;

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
// the updates the Controller hands it; an operation whose job is missing
// ends the process.
struct ControllerJobs {
  // The install pipeline on the state its gate checked. Its error text is
  // the Failed phase's message.
  std::function<Result<void>(ControllerUpdates&, const InstallerState&)> install{};
  // Loads the UFS scheme and reprovisions the device.
  std::function<Result<void>(ControllerUpdates&, const UfsDevice&)> reprovision{};
  // After a successful reprovisioning: enumerates the targets again and
  // checks the target again.
  std::function<void(ControllerUpdates&, const UfsDevice&)> rescan{};
  // The loader of one load request.
  std::function<void(ControllerUpdates&, const LoadRequest&)> load{};
  // The body of the catalog query. Controller::query_catalog runs it, one
  // query at a time, after clearing the set of load requests made.
  std::function<void(ControllerUpdates&)> query_catalog{};
  // The start-up worker's work (discovery, then the catalog query).
  std::function<void(ControllerUpdates&)> startup{};
  // For tests: called on the thread that ended the discovery or a query,
  // once that end (and the start of what waited for it) is stored and the
  // state lock is released, before the notification; a test holds it to
  // act in between.
  std::function<void()> waiting_ended{};
};

// How long the network sources of one catalog query may take together
// (the bucket's listings, the image server's device types and catalog, the
// bundle preselection): past it the query goes on without them, so that a
// slow or silent network cannot hold back an install from a local bundle.
inline constexpr std::chrono::milliseconds catalog_network_bound{60'000};

// The loaders and the catalog query above as the load and query jobs; the
// query's network sources within `network_bound`.
void add_catalog_jobs(ControllerJobs& jobs, std::chrono::milliseconds network_bound = catalog_network_bound);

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
  void on_hang_up(HangUpListener listener);

  // Appends one line to the in-state log (one update).
  void log(std::string line);

  // Operations. Those that start work do it on a detached worker thread
  // and return at once; the work reports through state updates only.
  // Every one that starts something, or changes a choice, asks the rule
  // book first; a refusal is one log line, with the rule book's text.

  // The start-up worker: the jobs' start-up work on a detached thread.
  void start_startup_worker();
  // With a complete selection, in the same locked step: sets Installing
  // and progress 0, takes the copy of the state the install works on and
  // starts the install job; otherwise logs why not ("cannot start
  // install: incomplete selection", …). Two presses at once start one
  // install.
  void start_install();
  // Only when the state can reboot (InstallerState::can_reboot) does the
  // first call close the installer, log "reboot requested — closing the
  // installer" and call every exit listener; otherwise it logs why not.
  // Calls after an accepted one do nothing.
  void request_reboot();
  // A stop signal (SIGINT, SIGTERM). The first call closes the installer,
  // stops the running operation at once (its tools and everything they
  // started are killed, no new step starts, its clean-up runs; it ends as
  // "installation interrupted by signal {}" or "reprovisioning
  // interrupted by signal {}") and calls every exit listener; later calls
  // do nothing.
  void interrupt(int signal);
  // A hang-up (SIGHUP): calls the hang-up listeners, so that the terminal
  // frontend ends as if its terminal had closed. Nothing else changes.
  void hang_up();
  // For the end of the process: closes the installer, then waits until
  // the running install or reprovisioning (if any) has ended, after
  // handing `waiting` the line that says so (unless it was interrupted and
  // only cleans up). Returns how the last install or reprovisioning of
  // the run ended; nothing when none ran.
  std::optional<OperationEnd> finish_operations(const std::function<void(std::string_view)>& waiting);
  // Removes the pending prompt and returns it; notifies only when there
  // was one.
  std::optional<ReprovisionPrompt> take_prompt();
  // Confirms the prompt the frontend showed for `shown`: only when the
  // pending prompt is for that device (same BSG node and host; the block
  // device may differ after a rescan) is it taken and the reprovisioning
  // requested; while discovery or a catalog query runs the request waits
  // for its end. A prompt for another device stays, with a log line;
  // without a pending prompt nothing happens.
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
  // The start-up's catalog query on the calling thread: clears the set of
  // requests made, runs the query job, and at its end leaves Discovering
  // for Ready (in the same locked step that ends the query, so that no
  // install is refused in between). A query asked for while one runs is
  // ignored; while an install or reprovisioning runs, or once the
  // installer closes, it is refused (it could mount media the install is
  // about to discard). Returns whether this one ran.
  bool query_catalog();
  // A frontend's Refresh: the query on a new worker, by the same rules,
  // except that before the start-up's own query it is ignored.
  void refresh_catalog();
  // A user's choice: the update, then a worker that loads what it needs.
  // While an install runs every choice it read is refused, while a
  // reprovisioning runs the target.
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
  // The job side: the updates, the loaders and the job-side starts.
  friend class ControllerUpdates;

  // A reprovisioning asked for; `confirmed` when the person answered its
  // prompt, so that no later target choice withdraws it.
  struct ReprovisionRequest {
    UfsDevice device;
    bool confirmed = false;
  };

  // What a reprovisioning's gate decided: the line to log (a wait or a
  // refusal), and the device when it starts.
  struct ReprovisionStart {
    std::optional<std::string> line;
    std::optional<UfsDevice> started;
  };

  // The one gate of a reprovisioning: under the state lock the target
  // rule (a device asked for unasked must still be the selected target:
  // "{}: no longer the selected target — not reprovisioned"), then the
  // rule book: it starts (Provisioning set in the same step), waits for
  // the end of the discovery or the query, or is refused.
  void request_reprovision(ReprovisionRequest request);
  // Under state_mutex_: that gate.
  [[nodiscard]] ReprovisionStart enter_reprovision(ReprovisionRequest request);
  // After the unlock: the gates' lines logged, then the reprovisioning
  // that started (at most one) on its worker.
  void finish_reprovision_starts(std::vector<ReprovisionStart> starts, bool notify_anyway);
  // Under state_mutex_: the reprovisioning refused by the target rule.
  [[nodiscard]] std::optional<std::string> unchosen_refusal(const ReprovisionRequest& request) const;
  void run_reprovision_job(ControllerUpdates& updates, const UfsDevice& device);
  void run_install_job(ControllerUpdates& updates, const InstallerState& state);
  // The operation's last update, in one locked step: its last line (if
  // any), its phase, the operation state back to Idle, its end kept for
  // the end of the run and counted as ended.
  void end_operation(InstallerPhase phase, std::optional<std::string> line, OperationEnd end);
  // After a stop: the job's own error first, unless the stop ended the
  // job's work (its share of the stop, `stop`, says), then "{operation}
  // interrupted by signal {}", phase Failed.
  void end_interrupted(std::string_view operation, const Result<void>& result, const Stop& stop);

  // The query's gate: under the state lock the rule book's answer, and
  // Querying when it starts; a refusal is logged. Whether it starts.
  [[nodiscard]] bool enter_query(StartRequest request);
  void run_query();
  // Querying -> Idle and Discovering -> Ready, and the first
  // reprovisioning that waited for it started, in one locked step.
  void end_query();
  // Under state_mutex_: Discovering -> Ready; unless a query still runs,
  // the gates of the reprovisionings that waited for the end of the
  // discovery or of the query, in order (the first one starts, the
  // others are refused by the rule book).
  [[nodiscard]] std::vector<ReprovisionStart> leave_discovery();
  // The end of the discovery (mark_ready) or of the query (end_query).
  void end_waiting(bool query_ended);

  // Under state_mutex_: the rule book's operation state, as the record
  // of what runs gives it, and its answer to `request`.
  [[nodiscard]] OperationState operation_state() const;
  [[nodiscard]] StartVerdict ask_rule_book(StartRequest request) const;
  // Under state_mutex_: the phase shown, from the record of what runs.
  void show_phase();
  // Under state_mutex_: an install or a reprovisioning runs.
  [[nodiscard]] bool operation_runs() const;

  // A change of a choice: the rule book's answer and, when it may start,
  // `change` applied, under one lock; then the notification or the
  // refusal's line. Whether it changed.
  template <class Change>
  bool change_choice(StartRequest request, Change&& change);
  // A u-boot, boot-menu or recovery build chosen, then its manifest loaded
  // within its own bound.
  void select_custom_build(StartRequest request, std::optional<std::string> InstallerState::*selected, std::string name,
                           void (ControllerUpdates::*load)(const std::string&, const ReadEnds&));

  // With the UFS check on: the UFS check of the device on a worker.
  void request_ufs_check(UfsDevice device, bool report_only);
  // Runs `job` on a new detached thread holding a handle to this
  // Controller, with its own updates.
  void start_job(std::function<void(ControllerUpdates&)> job);

  // Calls the exit listeners, once.
  void call_exit_listeners();

  // One update: the change under the state lock, then the notification.
  template <class Change>
  void update(Change&& change) {
    forbid_listener_reentry("change the installer state");
    {
      std::lock_guard lock(state_mutex_);
      std::forward<Change>(change)(state_);
    }
    notify();
  }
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
  // Under state_mutex_: what runs, the one record of it. The rule book's
  // operation state and the phase shown both follow from it.
  struct Running {
    enum class Work : std::uint8_t { None, Query, Install, Reprovision };
    Work work = Work::None;
    // The phase shown while no install or reprovisioning runs: Discovering
    // until the start-up's discovery has ended, then how the last install
    // or reprovisioning ended.
    InstallerPhase settled = InstallerPhase::discovering();
    bool closing = false;  // nothing starts any more
  };
  Running running_;
  // Under state_mutex_: reprovisionings that wait for the end of the
  // discovery or of the query.
  std::vector<ReprovisionRequest> waiting_reprovisions_;
  // Under state_mutex_: how the last install or reprovisioning ended;
  // operation_ended_ is told when one ends.
  std::optional<OperationEnd> operation_end_;
  std::condition_variable operation_ended_;
  std::mutex listeners_mutex_;
  std::vector<StateListener> listeners_;
  std::mutex requested_loads_mutex_;
  std::unordered_set<LoadRequest, LoadRequestHash> requested_loads_;
  // Under exit_listeners_mutex_, with whether each kind has fired.
  std::mutex exit_listeners_mutex_;
  std::vector<ExitListener> exit_listeners_;
  std::vector<HangUpListener> hang_up_listeners_;
  bool exited_ = false;
  bool hung_up_ = false;
  Stop stop_;
  // Set under state_mutex_, read without it.
  std::atomic<bool> reboot_requested_{false};
};

}  // namespace brannix
