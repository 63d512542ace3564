/*
 * Runs the Controller's shared machinery: creation, state copies, listeners and worker threads.
 * Every change goes through update (lock, change, unlock) and then notify, which hands each
 * listener one copy while the listener lock is held. A thread-local marker records whose listeners
 * the current thread is running, so a listener that calls back into that Controller dies instead
 * of deadlocking. Jobs run on detached threads, each holding a shared handle, so the Controller
 * lives as long as any job. Load requests go through a set, so each starts once until it is
 * cleared.
 */
#include "core/controller/controller.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/controller/updates.hpp"

namespace brannix {

namespace {

// The Controller whose listeners the current thread is running, so that a
// listener calling back into it dies instead of waiting for itself.
thread_local const Controller* notifying = nullptr;

class NotifyingScope {
 public:
  // The previous value is saved and restored, so a scope nested inside another Controller's
  // notification puts the outer marker back.
  explicit NotifyingScope(const Controller* controller) : previous_(std::exchange(notifying, controller)) {}
  ~NotifyingScope() { notifying = previous_; }
  NotifyingScope(const NotifyingScope&) = delete;
  NotifyingScope& operator=(const NotifyingScope&) = delete;

 private:
  const Controller* previous_;
};

// The listeners of one kind, the first time it fires only.
void call_once(bool& fired, const std::vector<std::function<void()>>& listeners) {
  // The exchange returns the old flag, so each listener kind fires at most once, however many
  // paths request it.
  if (std::exchange(fired, true))
    return;
  for (const std::function<void()>& listener : listeners)
    listener();
}

}  // namespace

std::shared_ptr<Controller> Controller::create(Options options, ControllerJobs jobs) {
  return std::make_shared<Controller>(Token{}, std::move(options), std::move(jobs));
}

Controller::Controller(Token, Options options, ControllerJobs jobs)
    : options_(std::move(options)), jobs_(std::move(jobs)) {
  // No lock is needed yet: create has not handed the object to any other thread.
  show_phase();
  state_.custom = options_.custom;
  state_.fetch = options_.fetch;
  state_.dry_run = options_.dry_run;
}

InstallerState Controller::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void Controller::forbid_listener_reentry(std::string_view what) const {
  if (notifying == this)
    die(fmt::format("controller: a state listener tried to {}; listeners may only forward their copy", what));
}

void Controller::subscribe(StateListener listener) {
  forbid_listener_reentry("register a listener");
  // The listener lock is held across the first call and the registration, so no notify can fall
  // between them. The order is the listener lock, then the state lock inside snapshot, the same
  // order notify uses.
  std::lock_guard lock(listeners_mutex_);
  {
    // Marks the thread, so a listener that calls back during its first call also dies.
    NotifyingScope scope(this);
    listener(snapshot());
  }
  listeners_.push_back(std::move(listener));
}

void Controller::on_exit(ExitListener listener) {
  std::lock_guard lock(exit_listeners_mutex_);
  // A late listener is called at once and still stored; call_once cannot fire it again.
  if (exited_)
    listener();
  exit_listeners_.push_back(std::move(listener));
}

void Controller::on_hang_up(HangUpListener listener) {
  std::lock_guard lock(exit_listeners_mutex_);
  if (hung_up_)
    listener();
  hang_up_listeners_.push_back(std::move(listener));
}

void Controller::call_exit_listeners() {
  std::lock_guard lock(exit_listeners_mutex_);
  call_once(exited_, exit_listeners_);
}

void Controller::hang_up() {
  std::lock_guard lock(exit_listeners_mutex_);
  call_once(hung_up_, hang_up_listeners_);
}

void Controller::notify() {
  // The copy is taken under the listener lock: notifications are handed
  // out one at a time, each with the state as it is then, so no listener
  // is left with an older copy than the last change.
  std::lock_guard lock(listeners_mutex_);
  const InstallerState copy = snapshot();
  NotifyingScope scope(this);
  for (const StateListener& listener : listeners_)
    listener(copy);
}

void Controller::start_job(std::function<void(ControllerUpdates&)> job) {
  try {
    // shared_from_this works because create is the only way to build a Controller. The handle
    // keeps it alive for the job's whole run.
    std::thread([self = shared_from_this(), job = std::move(job)] {
      ControllerUpdates updates(*self);
      job(updates);
    }).detach();
  } catch (const std::system_error& error) {
    // Failing to start a thread ends the process instead of dropping the job.
    die(fmt::format("controller: cannot start a worker thread: {}", error.what()));
  }
}

void Controller::start_startup_worker() {
  must(static_cast<bool>(jobs_.startup), "controller: no start-up job was given");
  start_job([](ControllerUpdates& updates) { updates.controller().jobs_.startup(updates); });
}

void Controller::log(std::string line) {
  update([&](InstallerState& state) { state.log.push_back(std::move(line)); });
}

void Controller::request_load(LoadRequest request) {
  {
    std::lock_guard lock(requested_loads_mutex_);
    // insert returns false for a request already made, which is then dropped even if its earlier
    // load failed.
    if (!requested_loads_.insert(request).second)
      return;
  }
  must(static_cast<bool>(jobs_.load), "controller: no load job was given");
  start_job([request = std::move(request)](ControllerUpdates& updates) {
    updates.controller().jobs_.load(updates, request);
  });
}

bool Controller::reboot_requested() const {
  return reboot_requested_.load();
}

}  // namespace brannix
