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
  if (verdict.kind == Verdict::Refuse)
    return std::move(verdict.line);
  return std::nullopt;
}

}  // namespace

void Controller::start_install() {
  forbid_listener_reentry("start an install");
  std::optional<std::string> refused;
  std::optional<InstallerState> copy;
  {
    std::lock_guard lock(state_mutex_);
    const StartVerdict verdict = may_start(StartRequest::Install, operation_);
    if (verdict.kind != Verdict::Start) {
      refused = refusal(verdict);
    } else if (!state_.is_selection_complete()) {
      refused = "cannot start install: incomplete selection";
    } else {
      must(static_cast<bool>(jobs_.install), "controller: no install job was given");
      state_.phase = InstallerPhase::installing();
      state_.progress = 0.0F;
      operation_ = OperationState::Installing;
      ++operations_running_;
      // What the gate checked is what the install works on.
      copy = state_;
    }
  }
  if (!copy) {
    if (refused)
      log(std::move(*refused));
    return;
  }
  notify();
  start_job(
      [copy = std::move(*copy)](ControllerUpdates& updates) { updates.controller().run_install_job(updates, copy); });
}

void Controller::run_install_job(ControllerUpdates& updates, const InstallerState& state) {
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
  std::string line = fmt::format("installation failed: {}", installed.error());
  end_operation(InstallerPhase::failed(installed.error()), line, {line, true});
}

void Controller::confirm_prompt(const UfsDevice& shown) {
  forbid_listener_reentry("confirm the prompt");
  std::optional<ReprovisionPrompt> taken;
  std::string pending_label;
  {
    std::lock_guard lock(state_mutex_);
    if (!state_.prompt)
      return;
    const UfsDevice& pending = state_.prompt->device;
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
  request_reprovision({std::move(taken->device), true});
}

std::optional<ReprovisionPrompt> Controller::take_prompt() {
  forbid_listener_reentry("take the prompt");
  std::optional<ReprovisionPrompt> taken;
  {
    std::lock_guard lock(state_mutex_);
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
  if (request.confirmed || !device.block_device || state_.selected_target == device.block_device)
    return std::nullopt;
  return fmt::format("{}: no longer the selected target — not reprovisioned", device.label());
}

void Controller::request_reprovision(ReprovisionRequest request) {
  forbid_listener_reentry("start a reprovisioning");
  std::optional<std::string> line;
  bool starts = false;
  {
    std::lock_guard lock(state_mutex_);
    line = unchosen_refusal(request);
    if (!line) {
      StartVerdict verdict = may_start(StartRequest::Reprovision, operation_);
      switch (verdict.kind) {
        case Verdict::Start:
          must(jobs_.reprovision && jobs_.rescan, "controller: no reprovision or rescan job was given");
          state_.phase = InstallerPhase::provisioning();
          operation_ = OperationState::Provisioning;
          ++operations_running_;
          starts = true;
          break;
        case Verdict::Wait:
          line = fmt::format("{}: {}", request.device.label(), verdict.line);
          waiting_reprovisions_.push_back(request);
          break;
        case Verdict::Ignore:
          break;
        case Verdict::Refuse:
          line = std::move(verdict.line);
          break;
      }
    }
  }
  if (line)
    log(std::move(*line));
  if (!starts)
    return;
  notify();
  start_job([device = std::move(request.device)](ControllerUpdates& updates) {
    updates.controller().run_reprovision_job(updates, device);
  });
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
  if (stop_.signal())
    return end_interrupted("reprovisioning", reprovisioned, stop);
  std::string line = fmt::format("reprovisioning failed: {}", reprovisioned.error());
  end_operation(InstallerPhase::failed(reprovisioned.error()), line, {line, true});
}

void Controller::end_interrupted(std::string_view operation, const Result<void>& result, const Stop& stop) {
  // "interrupted by signal {}"
  const std::string stopped = stop_.check().error();
  // A failure of the job's own, whatever its text: the stop ended none of
  // its work.
  if (!result && !stop.ended_work())
    log(fmt::format("{} failed: {}", operation, result.error()));
  std::string line = fmt::format("{} {}", operation, stopped);
  end_operation(InstallerPhase::failed(stopped), line, {line, true, true});
}

void Controller::end_operation(InstallerPhase phase, std::optional<std::string> line, OperationEnd end) {
  forbid_listener_reentry("end an operation");
  {
    std::lock_guard lock(state_mutex_);
    if (line)
      state_.log.push_back(std::move(*line));
    state_.phase = std::move(phase);
    if (operation_ == OperationState::Installing || operation_ == OperationState::Provisioning)
      operation_ = OperationState::Idle;
    operation_end_ = std::move(end);
    --operations_running_;
    operation_ended_.notify_all();
  }
  notify();
}

bool Controller::enter_query(StartRequest request) {
  must(static_cast<bool>(jobs_.query_catalog), "controller: no catalog query job was given");
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    StartVerdict verdict = may_start(request, operation_);
    if (verdict.kind == Verdict::Start) {
      operation_ = OperationState::Querying;
      return true;
    }
    refused = refusal(std::move(verdict));
  }
  if (refused)
    log(std::move(*refused));
  return false;
}

void Controller::run_query() {
  struct End {
    Controller& controller;
    ~End() { controller.end_query(); }
  } end{*this};
  ControllerUpdates updates(*this);
  updates.clear_requested_loads();
  jobs_.query_catalog(updates);
}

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
  std::vector<ReprovisionRequest> waiting;
  bool ready = false;
  {
    std::lock_guard lock(state_mutex_);
    if (operation_ == OperationState::Querying)
      operation_ = OperationState::Idle;
    ready = state_.phase.kind == InstallerPhase::Kind::Discovering;
    waiting = leave_discovery();
  }
  if (ready)
    notify();
  start_waiting(std::move(waiting));
}

std::vector<Controller::ReprovisionRequest> Controller::leave_discovery() {
  if (state_.phase.kind == InstallerPhase::Kind::Discovering)
    state_.phase = InstallerPhase::ready();
  if (operation_ == OperationState::Discovering)
    operation_ = OperationState::Idle;
  // A query still runs: they wait for its end.
  if (operation_ == OperationState::Querying)
    return {};
  return std::exchange(waiting_reprovisions_, {});
}

void Controller::start_waiting(std::vector<ReprovisionRequest> waiting) {
  for (ReprovisionRequest& request : waiting)
    request_reprovision(std::move(request));
}

void Controller::request_reboot() {
  forbid_listener_reentry("request a reboot");
  if (reboot_requested_.load())
    return;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    if (reboot_requested_.load())
      return;
    const StartVerdict verdict = may_start(StartRequest::Reboot, operation_);
    if (verdict.kind != Verdict::Start) {
      refused = refusal(verdict);
    } else if (state_.can_reboot()) {
      reboot_requested_.store(true);
      operation_ = OperationState::Closing;
    } else {
      refused =
          state_.dry_run ? "cannot reboot: a dry run installs nothing" : "cannot reboot: no install has completed";
    }
  }
  if (refused) {
    log(std::move(*refused));
    return;
  }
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
    operation_ = OperationState::Closing;
  }
  if (!stop_.request(signal))
    return;
  call_exit_listeners();
}

std::optional<OperationEnd> Controller::finish_operations(const std::function<void(std::string_view)>& waiting) {
  forbid_listener_reentry("wait for the running operations");
  std::unique_lock lock(state_mutex_);
  operation_ = OperationState::Closing;
  if (operations_running_ == 0)
    return operation_end_;
  const bool installing = state_.phase.kind == InstallerPhase::Kind::Installing;
  lock.unlock();
  // A stopped one is only cleaning up: its end says it was interrupted.
  if (!stop_.signal())
    waiting(installing ? "waiting for the running install to finish…"
                       : "waiting for the running reprovisioning to finish…");
  lock.lock();
  operation_ended_.wait(lock, [this] { return operations_running_ == 0; });
  return operation_end_;
}

}  // namespace brannix
