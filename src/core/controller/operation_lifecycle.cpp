// The life of the operations: the gates that ask the rule book and, in
// the same locked step, mark what starts; the ends of the install, the
// reprovisioning and the catalog query; the reboot, the stop signals and
// the end of the run.

#include <utility>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/controller/controller.hpp"
#include "core/controller/updates.hpp"

namespace brannix {

namespace {

using Verdict = StartVerdict::Kind;

// A gate that never waits: the line of its refusal, if any (Ignore has
// none).
std::optional<std::string> refusal(StartVerdict verdict) {
  // Only Refuse yields a line; every other kind, Start included, gives none, so callers use this
  // only on the path that did not start.
  if (verdict.kind == Verdict::Refuse)
    return std::move(verdict.line);
  return std::nullopt;
}

}  // namespace

OperationState Controller::operation_state() const {
  // Closing takes precedence over any running work; with no work the settled phase decides between
  // Discovering and Idle.
  if (running_.closing)
    return OperationState::Closing;
  switch (running_.work) {
    case Running::Work::Install:
      return OperationState::Installing;
    case Running::Work::Reprovision:
      return OperationState::Provisioning;
    case Running::Work::Query:
      return OperationState::Querying;
    case Running::Work::None:
      break;
  }
  return running_.settled.kind == InstallerPhase::Kind::Discovering ? OperationState::Discovering
                                                                    : OperationState::Idle;
}

StartVerdict Controller::ask_rule_book(StartRequest request) const {
  // Every shown caller holds state_mutex_ here, so the verdict and the marking that follows it
  // happen in one locked step.
  return may_start(request, operation_state(),
                   {.selection_complete = state_.is_selection_complete(),
                    .install_done = state_.can_reboot(),
                    .dry_run = state_.dry_run});
}

void Controller::show_phase() {
  // Install and reprovisioning show their own phase; a query or no work shows the settled phase,
  // so a running query leaves the shown phase as it was.
  switch (running_.work) {
    case Running::Work::Install:
      state_.phase = InstallerPhase::installing();
      return;
    case Running::Work::Reprovision:
      state_.phase = InstallerPhase::provisioning();
      return;
    default:
      state_.phase = running_.settled;
  }
}

bool Controller::operation_runs() const {
  // A query does not count, so finish_operations never waits on one.
  return running_.work == Running::Work::Install || running_.work == Running::Work::Reprovision;
}

void Controller::start_install() {
  forbid_listener_reentry("start an install");
  std::optional<std::string> refused;
  std::optional<InstallerState> copy;
  {
    std::lock_guard lock(state_mutex_);
    // Asking and marking under one lock means two presses cannot both pass the gate.
    StartVerdict verdict = ask_rule_book(StartRequest::Install);
    if (verdict.kind == Verdict::Start) {
      must(static_cast<bool>(jobs_.install), "controller: no install job was given");
      running_.work = Running::Work::Install;
      show_phase();
      // Progress is reset before the copy is taken, so the install starts from a state showing
      // zero.
      state_.progress = 0.0F;
      // What the gate checked is what the install works on.
      copy = state_;
    } else {
      refused = refusal(std::move(verdict));
    }
  }
  // Logging and notifying run after the lock is released.
  if (!copy) {
    if (refused)
      log(std::move(*refused));
    return;
  }
  // Listeners are told of the Installing phase before the job is started.
  notify();
  start_job(
      [copy = std::move(*copy)](ControllerUpdates& updates) { updates.controller().run_install_job(updates, copy); });
}

void Controller::run_install_job(ControllerUpdates& updates, const InstallerState& state) {
  // The job's updates carry a Stop built from stop_, which end_interrupted later asks whether the
  // stop ended any work.
  Stop stop(stop_);
  ControllerUpdates run(updates.controller(), stop);
  const Result<void> installed = jobs_.install(run, state);
  // Whatever the steps made of it: a run stopped half-way is not
  // complete, also when the step that was cut only warns.
  if (stop_.signal())
    return end_interrupted("installation", installed, stop);
  if (installed) {
    updates.set_progress(1.0F);
    return end_operation(InstallerPhase::done(), "installation complete", {"installation complete"});
  }
  // The same line goes to the log and to the end record.
  std::string line = fmt::format("installation failed: {}", installed.error());
  end_operation(InstallerPhase::failed(installed.error()), line, {line, true});
}

void Controller::confirm_prompt(const UfsDevice& shown) {
  forbid_listener_reentry("confirm the prompt");
  std::optional<ReprovisionPrompt> taken;
  std::string pending_label;
  {
    std::lock_guard lock(state_mutex_);
    // With no pending prompt the confirmation is dropped without a log line.
    if (!state_.prompt)
      return;
    const UfsDevice& pending = state_.prompt->device;
    // A device matches only when both its bsg path and its host equal the pending one; the prompt
    // is taken and cleared in the same locked step.
    if (pending.bsg_path == shown.bsg_path && pending.host == shown.host)
      taken = std::exchange(state_.prompt, std::nullopt);
    else
      pending_label = pending.label();
  }
  if (!taken) {
    log(fmt::format("confirmation for {} ignored — the pending question is about {}", shown.label(), pending_label));
    return;
  }
  notify();
  // Sent as confirmed, so unchosen_refusal lets it through whatever target is selected.
  request_reprovision({std::move(taken->device), true});
}

std::optional<ReprovisionPrompt> Controller::take_prompt() {
  forbid_listener_reentry("take the prompt");
  std::optional<ReprovisionPrompt> taken;
  {
    std::lock_guard lock(state_mutex_);
    // Takes and clears any pending prompt; listeners are notified only when there was one.
    taken = std::exchange(state_.prompt, std::nullopt);
  }
  if (taken)
    notify();
  return taken;
}

std::optional<std::string> Controller::unchosen_refusal(const ReprovisionRequest& request) const {
  // Without a block device it is no target, so no other choice can be
  // meant instead.
  const UfsDevice& device = request.device;
  // E.g. an unconfirmed request for a device with block device B while A is the selected target is
  // refused; a match, a confirmation or no block device lets it on to the rule book.
  if (request.confirmed || !device.block_device || state_.selected_target == device.block_device)
    return std::nullopt;
  return fmt::format("{}: no longer the selected target — not reprovisioned", device.label());
}

// Runs under state_mutex_; returns the line to log and, on Start, the device to run, both handled
// after the lock by finish_reprovision_starts.
Controller::ReprovisionStart Controller::enter_reprovision(ReprovisionRequest request) {
  if (auto refused = unchosen_refusal(request))
    return {std::move(refused), std::nullopt};
  StartVerdict verdict = ask_rule_book(StartRequest::Reprovision);
  switch (verdict.kind) {
    case Verdict::Start:
      must(jobs_.reprovision && jobs_.rescan, "controller: no reprovision or rescan job was given");
      running_.work = Running::Work::Reprovision;
      show_phase();
      return {std::nullopt, std::move(request.device)};
    case Verdict::Wait: {
      std::string line = fmt::format("{}: {}", request.device.label(), verdict.line);
      // A waiting request is queued and re-asked when leave_discovery runs; its line says why it
      // waits.
      waiting_reprovisions_.push_back(std::move(request));
      return {std::move(line), std::nullopt};
    }
    case Verdict::Ignore:
      return {};
    case Verdict::Refuse:
      return {std::move(verdict.line), std::nullopt};
  }
  // Reached only for a kind the switch does not list: nothing to log or start.
  return {};
}

void Controller::finish_reprovision_starts(std::vector<ReprovisionStart> starts, bool notify_anyway) {
  std::optional<UfsDevice> started;
  // Lines are logged in order; if more than one entry carries a started device, the last one is
  // kept.
  for (ReprovisionStart& start : starts) {
    if (start.line)
      log(std::move(*start.line));
    if (start.started)
      started = std::move(start.started);
  }
  // Notifies when a device started or the caller asks for it anyway; a job is started only for a
  // device.
  if (!started && !notify_anyway)
    return;
  notify();
  if (!started)
    return;
  start_job([device = std::move(*started)](ControllerUpdates& updates) {
    updates.controller().run_reprovision_job(updates, device);
  });
}

void Controller::request_reprovision(ReprovisionRequest request) {
  forbid_listener_reentry("start a reprovisioning");
  std::vector<ReprovisionStart> starts;
  {
    std::lock_guard lock(state_mutex_);
    // The single request goes through the same path as the queued ones that leave_discovery
    // re-enters.
    starts.push_back(enter_reprovision(std::move(request)));
  }
  finish_reprovision_starts(std::move(starts), false);
}

void Controller::run_reprovision_job(ControllerUpdates& updates, const UfsDevice& device) {
  Stop stop(stop_);
  ControllerUpdates run(updates.controller(), stop);
  const Result<void> reprovisioned = jobs_.reprovision(run, device);
  if (reprovisioned) {
    // A reprovisioning stops only before its first write; one that went
    // on to its end is reported as it ended.
    jobs_.rescan(run, device);
    return end_operation(InstallerPhase::ready(), std::nullopt, {});
  }
  // The stop is looked at only after a failure, so a failure under a stop ends as interrupted.
  if (stop_.signal())
    return end_interrupted("reprovisioning", reprovisioned, stop);
  std::string line = fmt::format("reprovisioning failed: {}", reprovisioned.error());
  end_operation(InstallerPhase::failed(reprovisioned.error()), line, {line, true});
}

void Controller::end_interrupted(std::string_view operation, const Result<void>& result, const Stop& stop) {
  // "interrupted by signal {}"
  const std::string stopped = stop_.look().error();
  // A failure of the job's own, whatever its text: the stop ended none of
  // its work.
  if (!result && !stop.ended_work())
    log(fmt::format("{} failed: {}", operation, result.error()));
  // E.g. "installation " followed by the stop's reason; the phase's failure text is that reason
  // alone.
  std::string line = fmt::format("{} {}", operation, stopped);
  end_operation(InstallerPhase::failed(stopped), line, {line, true, true});
}

void Controller::end_operation(InstallerPhase phase, std::optional<std::string> line, OperationEnd end) {
  forbid_listener_reentry("end an operation");
  {
    // Log line, settled phase, cleared work and end record change in one locked step, and waiters
    // in finish_operations are woken before the lock is released.
    std::lock_guard lock(state_mutex_);
    if (line)
      state_.log.push_back(std::move(*line));
    running_.settled = std::move(phase);
    running_.work = Running::Work::None;
    show_phase();
    operation_end_ = std::move(end);
    operation_ended_.notify_all();
  }
  // Listeners are notified after the lock is released.
  notify();
}

bool Controller::enter_query(StartRequest request) {
  // Checked before the lock, so a missing query job fails before any state is marked.
  must(static_cast<bool>(jobs_.query_catalog), "controller: no catalog query job was given");
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    StartVerdict verdict = ask_rule_book(request);
    if (verdict.kind == Verdict::Start) {
      // Marks only the work; show_phase is not called, so the shown phase stays as it is while the
      // query runs.
      running_.work = Running::Work::Query;
      return true;
    }
    refused = refusal(std::move(verdict));
  }
  if (refused)
    log(std::move(*refused));
  return false;
}

void Controller::run_query() {
  // The guard's destructor calls end_query on every way out of this function, so the Query mark is
  // cleared and waiting reprovisions get their chance.
  struct End {
    Controller& controller;
    ~End() { controller.end_query(); }
  } end{*this};
  ControllerUpdates updates(*this);
  // Earlier load requests are cleared before the query job runs.
  updates.clear_requested_loads();
  jobs_.query_catalog(updates);
}

// Runs the query on the caller's thread and returns whether it started; refresh_catalog runs it as
// a job instead.
bool Controller::query_catalog() {
  forbid_listener_reentry("query the catalog");
  if (!enter_query(StartRequest::Query))
    return false;
  run_query();
  return true;
}

void Controller::refresh_catalog() {
  forbid_listener_reentry("refresh the catalog");
  if (!enter_query(StartRequest::Refresh))
    return;
  start_job([](ControllerUpdates& updates) { updates.controller().run_query(); });
}

void Controller::end_query() {
  end_waiting(true);
}

void Controller::end_waiting(bool query_ended) {
  std::vector<ReprovisionStart> starts;
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    // Only a Query mark is cleared, so an install or reprovisioning running meanwhile keeps its
    // mark.
    if (query_ended && running_.work == Running::Work::Query)
      running_.work = Running::Work::None;
    const InstallerPhase shown = state_.phase;
    // The first reprovisioning that waited starts in this same step: no
    // install pressed as Ready shows can come before it.
    starts = leave_discovery();
    // Compared with the phase shown before leave_discovery, to tell whether leaving discovery
    // changed what is displayed.
    changed = state_.phase != shown;
  }
  // The waiting_ended hook, when given, is called outside the lock.
  if (jobs_.waiting_ended)
    jobs_.waiting_ended();
  // mark_ready is an update of its own: it always notifies.
  finish_reprovision_starts(std::move(starts), changed || !query_ended);
}

std::vector<Controller::ReprovisionStart> Controller::leave_discovery() {
  // The first end of discovery settles the phase as ready; later calls leave a non-discovering
  // settled phase alone.
  if (running_.settled.kind == InstallerPhase::Kind::Discovering)
    running_.settled = InstallerPhase::ready();
  show_phase();
  // A query still runs: they wait for its end.
  if (running_.work == Running::Work::Query)
    return {};
  std::vector<ReprovisionStart> starts;
  // The queue is emptied first and each request re-asked in order; one that must wait again is
  // pushed back onto the now empty queue.
  for (ReprovisionRequest& request : std::exchange(waiting_reprovisions_, {}))
    starts.push_back(enter_reprovision(std::move(request)));
  return starts;
}

void Controller::request_reboot() {
  forbid_listener_reentry("request a reboot");
  // Checked before and again under the lock, so a caller that finds the flag already set returns
  // without asking the rule book.
  if (reboot_requested_.load())
    return;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    if (reboot_requested_.load())
      return;
    StartVerdict verdict = ask_rule_book(StartRequest::Reboot);
    if (verdict.kind == Verdict::Start) {
      reboot_requested_.store(true);
      // The flag and closing are set together, so later start gates see Closing.
      running_.closing = true;
    } else {
      refused = refusal(std::move(verdict));
    }
  }
  if (refused) {
    log(std::move(*refused));
    return;
  }
  // Covers an Ignore verdict, which has no line and set no flag.
  if (!reboot_requested_.load())
    return;
  log("reboot requested — closing the installer");
  call_exit_listeners();
}

void Controller::interrupt(int signal) {
  forbid_listener_reentry("interrupt the installer");
  {
    // Before the stop: an operation that starts from here on is refused,
    // and one that started just before sees the stop.
    std::lock_guard lock(state_mutex_);
    running_.closing = true;
  }
  // Exit listeners are called only when stop_.request returns true.
  if (!stop_.request(signal))
    return;
  call_exit_listeners();
}

std::optional<OperationEnd> Controller::finish_operations(const std::function<void(std::string_view)>& waiting) {
  forbid_listener_reentry("wait for the running operations");
  std::unique_lock lock(state_mutex_);
  // Closing is set first, so nothing new starts while this waits.
  running_.closing = true;
  // With no install or reprovisioning running, the last end record is returned at once, empty if
  // no operation has ended.
  if (!operation_runs())
    return operation_end_;
  const bool installing = running_.work == Running::Work::Install;
  // The lock is released while the waiting callback runs, so end_operation can take it meanwhile.
  lock.unlock();
  // A stopped one is only cleaning up: its end says it was interrupted.
  if (!stop_.signal())
    waiting(installing ? "waiting for the running install to finish…"
                       : "waiting for the running reprovisioning to finish…");
  lock.lock();
  // Woken by end_operation's notify_all; the predicate also covers an operation that ended before
  // the wait began.
  operation_ended_.wait(lock, [this] { return !operation_runs(); });
  return operation_end_;
}

}  // namespace brannix
