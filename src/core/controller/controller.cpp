#include "core/controller/controller.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/invariant.hpp"
#include "core/menu/model/labels.hpp"
#include "core/menu/texts.hpp"

namespace brannix {

namespace {

// The Controller whose listeners the current thread is running, so that a
// listener calling back into it dies instead of waiting for itself.
thread_local const Controller* notifying = nullptr;

class NotifyingScope {
 public:
  explicit NotifyingScope(const Controller* controller) : previous_(std::exchange(notifying, controller)) {}
  ~NotifyingScope() { notifying = previous_; }
  NotifyingScope(const NotifyingScope&) = delete;
  NotifyingScope& operator=(const NotifyingScope&) = delete;

 private:
  const Controller* previous_;
};

// The first non-removable boot-ROM capable device.
std::optional<std::string> preselected_target(const std::vector<StorageDevice>& targets) {
  const auto found = std::ranges::find_if(
      targets, [](const StorageDevice& device) { return !device.removable && device.kind.is_boot_rom_capable(); });
  if (found == targets.end())
    return std::nullopt;
  return found->path;
}

// The catalog of the state, to change. Copies share the old one, so the
// state gets a changed copy instead and the copies keep what they saw.
BundleCatalog& catalog_to_change(InstallerState& state) {
  auto changed = std::make_shared<BundleCatalog>(*state.catalog);
  BundleCatalog& catalog = *changed;
  state.catalog = std::move(changed);
  return catalog;
}

template <class Build>
void take_image_details(std::vector<Build>& builds, const std::string& name, ResolvedImage loaded) {
  Build* build = find_build(builds, name);
  if (build == nullptr)
    return;
  build->details = std::move(loaded.details);
  build->sha256 = std::move(loaded.sha256);
  build->size = loaded.size;
  if (!loaded.timestamp.empty())
    build->timestamp = std::move(loaded.timestamp);
  build->loaded = true;
}

// The custom flow's extra profiles are now chosen from the selected
// snapshot build, once its profiles are known.
void note_custom_profiles_source(InstallerState& state) {
  const SnapshotBuild* snapshot = state.snapshot_build();
  state.extra_profiles_from =
      snapshot && snapshot->profiles_loaded ? state.selected_snapshot : std::optional<std::string>();
}

// A catalog choice switches to the custom flow; the profiles chosen in the
// bundle flow stay only as far as the custom snapshot build offers them.
void choose_custom(InstallerState& state, std::optional<std::string> InstallerState::*selected, std::string name) {
  const bool switched = !state.custom;
  state.custom = true;
  state.*selected = std::move(name);
  if (!switched)
    return;
  state.keep_offered_extra_profiles();
  note_custom_profiles_source(state);
}

// A bundle read's result still answers the user's current choice.
bool bundle_choice_holds(const InstallerState& state, const std::optional<std::string>& started_under) {
  return !state.custom && state.selected_bundle == started_under;
}

std::string stale_read_line(const std::optional<std::string>& started_under) {
  return fmt::format("bundle read for {} dropped — the bundle choice changed meanwhile",
                     started_under.value_or("the preselection"));
}

}  // namespace

std::shared_ptr<Controller> Controller::create(Options options, ControllerJobs jobs) {
  return std::make_shared<Controller>(Token{}, std::move(options), std::move(jobs));
}

Controller::Controller(Token, Options options, ControllerJobs jobs)
    : options_(std::move(options)), jobs_(std::move(jobs)) {
  state_.phase = InstallerPhase::discovering();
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
  std::lock_guard lock(listeners_mutex_);
  {
    NotifyingScope scope(this);
    listener(snapshot());
  }
  listeners_.push_back(std::move(listener));
}

void Controller::on_exit(ExitListener listener) {
  std::lock_guard lock(exit_listeners_mutex_);
  if (exited_)
    listener();
  exit_listeners_.push_back(std::move(listener));
}

void Controller::on_hang_up(ExitListener listener) {
  std::lock_guard lock(exit_listeners_mutex_);
  if (hung_up_)
    listener();
  hang_up_listeners_.push_back(std::move(listener));
}

void Controller::call_exit_listeners() {
  std::lock_guard lock(exit_listeners_mutex_);
  if (std::exchange(exited_, true))
    return;
  for (const ExitListener& listener : exit_listeners_)
    listener();
}

template <class Change>
void Controller::update(Change&& change) {
  forbid_listener_reentry("change the installer state");
  {
    std::lock_guard lock(state_mutex_);
    std::forward<Change>(change)(state_);
  }
  notify();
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

void Controller::start_job(std::function<void(Controller&)> job) {
  try {
    std::thread([self = shared_from_this(), job = std::move(job)] { job(*self); }).detach();
  } catch (const std::system_error& error) {
    die(fmt::format("controller: cannot start a worker thread: {}", error.what()));
  }
}

// Held by an install or reprovision job until its last update, so that the
// end of the process can wait for it.
class Controller::RunningOperation {
 public:
  explicit RunningOperation(Controller& controller) : controller_(controller) {}
  ~RunningOperation() {
    std::lock_guard lock(controller_.state_mutex_);
    --controller_.operations_running_;
    controller_.operation_ended_.notify_all();
  }
  RunningOperation(const RunningOperation&) = delete;
  RunningOperation& operator=(const RunningOperation&) = delete;

 private:
  Controller& controller_;
};

void Controller::begin_operation(Operation operation, const std::function<std::optional<std::string>()>& refused_by,
                                 std::function<void(Controller&)> job) {
  const bool install = operation == Operation::Install;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    if (closing_)
      refused =
          install ? "cannot start install: the installer is closing" : "cannot reprovision: the installer is closing";
    else
      refused = refused_by();
    if (!refused) {
      if (install) {
        must(static_cast<bool>(jobs_.install), "controller: no install job was given");
        state_.phase = InstallerPhase::installing();
        state_.progress = 0.0F;
      } else {
        must(jobs_.reprovision && jobs_.rescan, "controller: no reprovision or rescan job was given");
        state_.phase = InstallerPhase::provisioning();
      }
      ++operations_running_;
    }
  }
  if (refused) {
    log(std::move(*refused));
    return;
  }
  notify();
  start_job([job = std::move(job)](Controller& controller) {
    const RunningOperation running(controller);
    job(controller);
  });
}

void Controller::start_install() {
  forbid_listener_reentry("start an install");
  const auto refused_by = [this]() -> std::optional<std::string> {
    if (!state_.is_selection_complete())
      return "cannot start install: incomplete selection";
    if (catalog_query_running_)
      return "cannot start install while the catalog query runs";
    return std::nullopt;
  };
  begin_operation(Operation::Install, refused_by, [](Controller& controller) {
    const Result<void> installed = controller.jobs_.install(controller);
    // Whatever the steps made of it: a run stopped half-way is not
    // complete, also when the step that was cut only warns.
    if (controller.end_interrupted("installation"))
      return;
    if (installed) {
      controller.set_progress(1.0F);
      controller.set_phase(InstallerPhase::done());
      controller.log("installation complete");
      controller.record_end({"installation complete"});
      return;
    }
    std::string line = fmt::format("installation failed: {}", installed.error());
    controller.log(line);
    controller.set_phase(InstallerPhase::failed(installed.error()));
    controller.record_end({std::move(line), true});
  });
}

void Controller::request_reboot() {
  if (reboot_requested_.load())
    return;
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mutex_);
    if (reboot_requested_.load())
      return;
    if (state_.can_reboot()) {
      reboot_requested_.store(true);
      closing_ = true;
    } else {
      refused =
          state_.dry_run ? "cannot reboot: a dry run installs nothing" : "cannot reboot: no install has completed";
    }
  }
  if (refused) {
    log(std::move(*refused));
    return;
  }
  log("reboot requested — closing the installer");
  call_exit_listeners();
}

void Controller::interrupt(int signal) {
  forbid_listener_reentry("interrupt the installer");
  {
    // Before the stop: an operation that starts from here on is refused,
    // and one that started just before sees the stop.
    std::lock_guard lock(state_mutex_);
    closing_ = true;
  }
  if (!interruption_.request(signal))
    return;
  call_exit_listeners();
}

void Controller::hang_up() {
  std::lock_guard lock(exit_listeners_mutex_);
  if (std::exchange(hung_up_, true))
    return;
  for (const ExitListener& listener : hang_up_listeners_)
    listener();
}

void Controller::record_end(OperationEnd end) {
  std::lock_guard lock(state_mutex_);
  operation_end_ = std::move(end);
}

bool Controller::end_interrupted(std::string_view operation) {
  const std::optional<int> signal = interruption_.signal();
  if (!signal)
    return false;
  std::string line = fmt::format("{} interrupted by signal {}", operation, *signal);
  log(line);
  set_phase(InstallerPhase::failed(fmt::format("interrupted by signal {}", *signal)));
  record_end({std::move(line), true, true});
  return true;
}

std::optional<OperationEnd> Controller::finish_operations(const std::function<void(std::string_view)>& waiting) {
  forbid_listener_reentry("wait for the running operations");
  std::unique_lock lock(state_mutex_);
  closing_ = true;
  if (operations_running_ == 0) {
    if (interruption_.signal())
      return operation_end_;
    return std::nullopt;
  }
  const bool installing = state_.phase.kind == InstallerPhase::Kind::Installing;
  lock.unlock();
  // A stopped one is only cleaning up: its end says it was interrupted.
  if (!interruption_.signal())
    waiting(installing ? "waiting for the running install to finish…"
                       : "waiting for the running reprovisioning to finish…");
  lock.lock();
  operation_ended_.wait(lock, [this] { return operations_running_ == 0; });
  return operation_end_;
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
  reprovision_once_ready({std::move(taken->device), true});
}

void Controller::request_reprovision(UfsDevice device) {
  forbid_listener_reentry("start a reprovisioning");
  begin_reprovision({std::move(device), true});
}

void Controller::reprovision_unasked(UfsDevice device) {
  forbid_listener_reentry("start a reprovisioning");
  reprovision_once_ready({std::move(device), false});
}

std::optional<std::string> Controller::unchosen_refusal(const ReprovisionRequest& request) const {
  // Without a block device it is no target, so no other choice can be
  // meant instead.
  const UfsDevice& device = request.device;
  if (request.confirmed || !device.block_device || state_.selected_target == device.block_device)
    return std::nullopt;
  return fmt::format("{}: no longer the selected target — not reprovisioned", device.label());
}

void Controller::begin_reprovision(ReprovisionRequest request) {
  const auto refused_by = [this, &request]() -> std::optional<std::string> {
    if (auto unchosen = unchosen_refusal(request))
      return unchosen;
    if (state_.phase.is_busy())
      return "cannot reprovision while another operation is running";
    return std::nullopt;
  };
  begin_operation(Operation::Reprovision, refused_by, [device = request.device](Controller& controller) {
    const Result<void> reprovisioned = controller.jobs_.reprovision(controller, device);
    // A reprovisioning stops only before its first write; one that went
    // on to its end is reported as it ended.
    if (!reprovisioned && controller.end_interrupted("reprovisioning"))
      return;
    if (reprovisioned) {
      controller.jobs_.rescan(controller, device);
      controller.set_phase(InstallerPhase::ready());
      controller.record_end({});
      return;
    }
    std::string line = fmt::format("reprovisioning failed: {}", reprovisioned.error());
    controller.log(line);
    controller.set_phase(InstallerPhase::failed(reprovisioned.error()));
    controller.record_end({std::move(line), true});
  });
}

void Controller::reprovision_once_ready(ReprovisionRequest request) {
  std::optional<std::string> line;
  bool waits = false;
  {
    // Under the lock the end of discovery changes the phase in, so the
    // request cannot miss the moment.
    std::lock_guard lock(state_mutex_);
    if (state_.phase.kind == InstallerPhase::Kind::Discovering) {
      line = unchosen_refusal(request);
      if (!line && !closing_) {
        line = fmt::format("{}: reprovisioning starts when discovery has ended", request.device.label());
        waits = true;
        reprovisions_once_ready_.push_back(std::move(request));
      }
    }
  }
  if (line)
    log(std::move(*line));
  if (!waits && !line)
    begin_reprovision(std::move(request));
}

void Controller::set_fetch_mode(FetchMode mode) {
  store_fetch_mode(mode);
  log(fmt::format("fetch mode: {}", fetch_mode_label(mode)));
}

void Controller::select_target(std::string path) {
  store_target_choice(path);
  check_target_ufs(path, false);
}

void Controller::select_all_profiles(bool enable) {
  store_all_profiles(enable);
}

void Controller::toggle_profile(std::string profile, bool enable) {
  if (is_minimal_profile(profile))
    return;
  store_extra_profile(std::move(profile), enable);
}

void Controller::request_load(LoadRequest request) {
  {
    std::lock_guard lock(requested_loads_mutex_);
    if (!requested_loads_.insert(request).second)
      return;
  }
  must(static_cast<bool>(jobs_.load), "controller: no load job was given");
  start_job([request = std::move(request)](Controller& controller) { controller.jobs_.load(controller, request); });
}

bool Controller::query_catalog() {
  must(static_cast<bool>(jobs_.query_catalog), "controller: no catalog query job was given");
  bool refused = false;
  {
    std::lock_guard lock(state_mutex_);
    if (catalog_query_running_)
      return false;
    const InstallerPhase::Kind phase = state_.phase.kind;
    refused = phase == InstallerPhase::Kind::Installing || phase == InstallerPhase::Kind::Provisioning;
    catalog_query_running_ = !refused;
  }
  if (refused) {
    log("cannot refresh the catalog while an install or reprovisioning runs");
    return false;
  }
  struct End {
    Controller& controller;
    ~End() { controller.end_catalog_query(); }
  } end{*this};
  clear_requested_loads();
  jobs_.query_catalog(*this);
  return true;
}

void Controller::end_catalog_query() {
  std::vector<ReprovisionRequest> waiting;
  bool ready = false;
  {
    std::lock_guard lock(state_mutex_);
    catalog_query_running_ = false;
    ready = state_.phase.kind == InstallerPhase::Kind::Discovering;
    waiting = leave_discovery();
  }
  if (ready)
    notify();
  start_reprovisions(std::move(waiting));
}

std::vector<Controller::ReprovisionRequest> Controller::leave_discovery() {
  if (state_.phase.kind != InstallerPhase::Kind::Discovering)
    return {};
  state_.phase = InstallerPhase::ready();
  return std::exchange(reprovisions_once_ready_, {});
}

void Controller::start_reprovisions(std::vector<ReprovisionRequest> waiting) {
  for (ReprovisionRequest& request : waiting)
    begin_reprovision(std::move(request));
}

void Controller::refresh_catalog() {
  start_job([](Controller& controller) { (void)controller.query_catalog(); });
}

void Controller::log(std::string line) {
  update([&](InstallerState& state) { state.log.push_back(std::move(line)); });
}

void Controller::set_progress(float fraction) {
  const float clamped = std::isnan(fraction) ? 0.0F : std::clamp(fraction, 0.0F, 1.0F);
  update([&](InstallerState& state) { state.progress = clamped; });
}

void Controller::set_phase(InstallerPhase phase) {
  update([&](InstallerState& state) { state.phase = std::move(phase); });
}

bool Controller::reboot_requested() const {
  return reboot_requested_.load();
}

void Controller::clear_requested_loads() {
  std::lock_guard lock(requested_loads_mutex_);
  requested_loads_.clear();
}

void Controller::mark_ready() {
  std::vector<ReprovisionRequest> waiting;
  update([&](InstallerState&) { waiting = leave_discovery(); });
  start_reprovisions(std::move(waiting));
}

void Controller::store_board(BoardInfo board) {
  update([&](InstallerState& state) { state.board = std::move(board); });
}

void Controller::store_targets(std::vector<StorageDevice> targets) {
  update([&](InstallerState& state) {
    state.targets = std::move(targets);
    if (!state.selected_target)
      state.selected_target = preselected_target(state.targets);
  });
}

void Controller::store_rescanned_targets(std::vector<StorageDevice> targets, bool selection_gone) {
  update([&](InstallerState& state) {
    state.targets = std::move(targets);
    if (selection_gone)
      state.selected_target = preselected_target(state.targets);
  });
}

void Controller::store_target_choice(std::string path) {
  update([&](InstallerState& state) {
    state.selected_target = std::move(path);
    state.ufs_status.reset();
  });
}

void Controller::store_fetch_mode(FetchMode mode) {
  update([&](InstallerState& state) { state.fetch = mode; });
}

void Controller::store_extra_profile(std::string profile, bool enable) {
  update([&](InstallerState& state) {
    std::erase(state.extra_profiles, profile);
    if (enable)
      state.extra_profiles.push_back(std::move(profile));
  });
}

void Controller::store_all_profiles(bool enable) {
  update([&](InstallerState& state) {
    if (enable)
      state.select_all_extra_profiles();
    else
      state.extra_profiles.clear();
  });
}

void Controller::store_uboot_choice(std::string name) {
  update([&](InstallerState& state) { choose_custom(state, &InstallerState::selected_uboot, std::move(name)); });
}

void Controller::store_bootmenu_choice(std::string name) {
  update([&](InstallerState& state) { choose_custom(state, &InstallerState::selected_bootmenu, std::move(name)); });
}

void Controller::store_recovery_choice(std::string name) {
  update([&](InstallerState& state) { choose_custom(state, &InstallerState::selected_recovery, std::move(name)); });
}

void Controller::store_snapshot_choice(std::string name) {
  update([&](InstallerState& state) {
    choose_custom(state, &InstallerState::selected_snapshot, std::move(name));
    state.select_all_extra_profiles();
    note_custom_profiles_source(state);
  });
}

void Controller::store_bundle_choice(std::string source) {
  update([&](InstallerState& state) {
    state.custom = false;
    state.selected_bundle = std::move(source);
    state.extra_profiles.clear();
    state.extra_profiles_from.reset();
    state.bundle.reset();
    state.bundle_error.reset();
  });
}

void Controller::store_catalog_lists(std::vector<UbootBuild> uboot, std::vector<ImageBuild> bootmenu,
                                     std::vector<ImageBuild> recovery, std::vector<SnapshotBuild> snapshot) {
  update([&](InstallerState& state) {
    state.uboot_builds = std::move(uboot);
    state.bootmenu_builds = std::move(bootmenu);
    state.recovery_builds = std::move(recovery);
    state.snapshot_builds = std::move(snapshot);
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

void Controller::store_device_types(std::vector<std::string> types) {
  update([&](InstallerState& state) { state.device_types = std::move(types); });
}

void Controller::store_uboot_details(const std::string& name, ResolvedUboot loaded) {
  update([&](InstallerState& state) {
    UbootBuild* build = find_build(state.uboot_builds, name);
    if (build == nullptr)
      return;
    build->details = std::move(loaded.details);
    build->sha256 = std::move(loaded.sha256);
    build->size = loaded.size;
    build->bootmenu = std::move(loaded.bootmenu);
    if (!loaded.timestamp.empty())
      build->timestamp = std::move(loaded.timestamp);
    build->loaded = true;
  });
}

void Controller::store_bootmenu_details(const std::string& name, ResolvedImage loaded) {
  update([&](InstallerState& state) { take_image_details(state.bootmenu_builds, name, std::move(loaded)); });
}

void Controller::store_recovery_details(const std::string& name, ResolvedImage loaded) {
  update([&](InstallerState& state) { take_image_details(state.recovery_builds, name, std::move(loaded)); });
}

void Controller::store_snapshot_profiles(const std::string& name, SnapshotPacks loaded) {
  update([&](InstallerState& state) {
    SnapshotBuild* build = find_build(state.snapshot_builds, name);
    if (build == nullptr)
      return;
    build->profiles = std::move(loaded.profiles);
    build->number = loaded.number;
    build->home_seed = std::move(loaded.home_seed);
    build->profiles_loaded = true;
    if (state.custom && state.selected_snapshot == name)
      state.settle_extra_profiles(name);
  });
}

void Controller::store_snapshot_details(const std::string& name, BuildDetails details) {
  update([&](InstallerState& state) {
    if (SnapshotBuild* build = find_build(state.snapshot_builds, name))
      build->details = std::move(details);
  });
}

void Controller::store_opened_bundle(OpenedBundle bundle, std::optional<std::string> started_under) {
  update([&](InstallerState& state) {
    if (!bundle_choice_holds(state, started_under)) {
      state.log.push_back(stale_read_line(started_under));
      return;
    }
    state.device_types = bundle.device_types;
    state.bundle = std::move(bundle);
    state.bundle_error.reset();
    state.settle_extra_profiles(state.bundle->bundle.source);
  });
}

void Controller::store_bundle_failure(std::string message, std::optional<std::string> started_under) {
  update([&](InstallerState& state) {
    if (!bundle_choice_holds(state, started_under)) {
      state.log.push_back(stale_read_line(started_under));
      return;
    }
    state.bundle.reset();
    state.bundle_error = std::move(message);
  });
}

void Controller::mark_local_bundles_loading() {
  update([](InstallerState& state) { catalog_to_change(state).local_state = LoadState::loading(); });
}

void Controller::store_local_bundles(std::vector<LocalBundle> bundles) {
  update([&](InstallerState& state) {
    BundleCatalog& catalog = catalog_to_change(state);
    catalog.local_bundles = std::move(bundles);
    catalog.local_state = LoadState::loaded();
  });
}

void Controller::mark_channels_loading() {
  update([](InstallerState& state) { catalog_to_change(state).channels_state = LoadState::loading(); });
}

void Controller::store_channels(std::vector<std::string> channels) {
  update([&](InstallerState& state) {
    BundleCatalog& catalog = catalog_to_change(state);
    catalog.channels = std::move(channels);
    catalog.channels_state = LoadState::loaded();
  });
}

void Controller::store_channels_state(LoadState load_state) {
  update([&](InstallerState& state) { catalog_to_change(state).channels_state = std::move(load_state); });
}

void Controller::mark_channel_loading(const std::string& channel) {
  update(
      [&](InstallerState& state) { catalog_to_change(state).channel_bundles[channel].state = LoadState::loading(); });
}

void Controller::store_channel_bundles(const std::string& channel, std::vector<LocalBundle> bundles) {
  update([&](InstallerState& state) {
    catalog_to_change(state).channel_bundles[channel] = ChannelListing{std::move(bundles), LoadState::loaded()};
  });
}

void Controller::store_channel_state(const std::string& channel, LoadState load_state) {
  update(
      [&](InstallerState& state) { catalog_to_change(state).channel_bundles[channel].state = std::move(load_state); });
}

void Controller::mark_prefix_loading(const std::string& prefix) {
  update([&](InstallerState& state) { catalog_to_change(state).prefix_listings[prefix].state = LoadState::loading(); });
}

void Controller::store_prefix_listing(const std::string& prefix, std::vector<std::string> names) {
  update([&](InstallerState& state) {
    catalog_to_change(state).prefix_listings[prefix] = PrefixListing{std::move(names), LoadState::loaded()};
  });
}

void Controller::store_prefix_state(const std::string& prefix, LoadState load_state) {
  update(
      [&](InstallerState& state) { catalog_to_change(state).prefix_listings[prefix].state = std::move(load_state); });
}

bool Controller::store_ufs_check(UfsProvisioning report, std::optional<std::string> block_device,
                                 std::optional<ReprovisionPrompt> prompt) {
  bool stored = false;
  update([&](InstallerState& state) {
    if (block_device && state.selected_target != block_device)
      return;
    state.ufs_status = std::move(report);
    if (prompt)
      state.prompt = std::move(prompt);
    stored = true;
  });
  return stored;
}

void Controller::store_ufs_prompt(UfsProvisioning report, ReprovisionPrompt prompt) {
  update([&](InstallerState& state) {
    state.ufs_status = std::move(report);
    state.prompt = std::move(prompt);
  });
}

void Controller::store_ufs_status(UfsProvisioning report) {
  update([&](InstallerState& state) { state.ufs_status = std::move(report); });
}

}  // namespace brannix
