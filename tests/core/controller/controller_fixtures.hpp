#pragma once

// Small records for the Controller tests, and a listener that keeps every
// copy it is handed so tests can wait for a state.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/controller_updates.hpp"

namespace brannix {

// Readable phases in failure messages.
inline void PrintTo(const InstallerPhase& phase, std::ostream* out) {
  static constexpr const char* names[] = {"Discovering", "Ready", "Provisioning", "Installing", "Done", "Failed"};
  *out << names[static_cast<int>(phase.kind)];
  if (phase.kind == InstallerPhase::Kind::Failed)
    *out << "(" << phase.message << ")";
}

}  // namespace brannix

namespace brannix::test {

inline SnapshotBuild snapshot_with_profiles(std::string name, const std::vector<std::string>& profiles) {
  SnapshotBuild build;
  build.name = std::move(name);
  for (const auto& profile : profiles)
    build.profiles.push_back(SnapshotProfile{profile, "0042", std::nullopt, std::nullopt});
  build.profiles_loaded = true;
  return build;
}

inline UbootBuild uboot_named(std::string name) {
  UbootBuild build;
  build.name = std::move(name);
  build.timestamp = "2025-01-01T00:00:00Z";
  return build;
}

inline ImageBuild image_named(std::string name) {
  ImageBuild build;
  build.name = std::move(name);
  build.timestamp = "2025-01-01T00:00:00Z";
  return build;
}

inline LocalBundle bundle_record(std::string source) {
  LocalBundle bundle;
  bundle.location = BundleLocation::dir("/bundles/" + source);
  bundle.name = source;
  bundle.source = std::move(source);
  bundle.label = "local";
  bundle.origin = Origin::local("/bundles");
  return bundle;
}

inline OpenedBundle opened_bundle(std::string source, const std::vector<std::string>& profiles) {
  OpenedBundle opened;
  opened.bundle = bundle_record(source);
  opened.name = source;
  opened.version = "1.0";
  opened.snapshot = snapshot_with_profiles("snapshot-" + source, profiles);
  opened.uboot = uboot_named("uboot-" + source);
  opened.device_types = {"brannix-one", "generic"};
  return opened;
}

inline StorageDevice device(std::string path, StorageKind kind, bool removable = false) {
  StorageDevice found;
  found.path = std::move(path);
  found.model = "model";
  found.size = 64ULL << 30;
  found.kind = kind;
  found.removable = removable;
  return found;
}

// A complete custom-flow selection in phase Ready.
inline void complete_selection(Controller& c) {
  test::updates(c).store_targets({device("/dev/mmcblk0", StorageKind::Emmc)});
  test::updates(c).store_catalog_lists({uboot_named("u1/")}, {}, {}, {snapshot_with_profiles("s1/", {"minimal"})});
  test::updates(c).store_uboot_choice("u1/");
  test::updates(c).mark_ready();
}

inline UfsDevice ufs_device(std::string bsg, std::optional<std::string> block_device, std::uint32_t host = 0) {
  UfsDevice found;
  found.bsg_path = std::move(bsg);
  found.product = "VENDOR MODEL";
  found.block_device = std::move(block_device);
  found.host = host;
  return found;
}

inline UfsProvisioning ufs_report(const UfsDevice& device, std::string scheme_source) {
  UfsProvisioning report;
  report.device = device;
  report.scheme_source = std::move(scheme_source);
  return report;
}

inline ReprovisionPrompt prompt_for(const UfsDevice& device, std::string title = "Reprovision UFS?") {
  ReprovisionPrompt prompt;
  prompt.device = device;
  prompt.title = std::move(title);
  prompt.lines = {"line"};
  return prompt;
}

// A gate a fake job waits at until the test opens it (once or more).
class Gate {
 public:
  void wait() { opened_.wait(); }
  void open() {
    std::lock_guard lock(mutex_);
    if (!std::exchange(is_open_, true))
      promise_.set_value();
  }

 private:
  std::mutex mutex_;
  bool is_open_ = false;
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// Counts calls from any thread.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

inline bool phase_is(const InstallerState& s, InstallerPhase::Kind kind) {
  return s.phase.kind == kind;
}

inline long count_lines(const InstallerState& s, std::string_view line) {
  return std::ranges::count(s.log, line);
}

inline Options real_run() {
  Options options = Options::defaults();
  options.dry_run = false;
  return options;
}

// The names of the state fields that differ between two copies (the log
// is compared by the tests themselves).
std::set<std::string> changed_fields(const InstallerState& before, const InstallerState& after);

// Subscribes to a Controller and keeps every copy it receives.
class StateRecorder {
 public:
  explicit StateRecorder(Controller& controller);

  [[nodiscard]] std::size_t count() const;
  [[nodiscard]] InstallerState last() const;
  [[nodiscard]] std::vector<InstallerState> copies() const;
  // Waits (at most `timeout`) until a received copy satisfies `ready`;
  // returns that copy's presence.
  [[nodiscard]] bool wait_for(const std::function<bool(const InstallerState&)>& ready,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<InstallerState> copies;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Every worker holds a handle on its Controller while it runs: once only
// the `holders` that are no workers (the test, a frontend) are left, every
// job has ended and done all it would do.
inline void wait_for_jobs(const std::shared_ptr<Controller>& controller, long holders = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (controller.use_count() > holders && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(controller.use_count(), holders) << "a worker job did not end";
}

// The log line counts as said when some copy's log holds it.
[[nodiscard]] bool log_has(const InstallerState& state, std::string_view line);

}  // namespace brannix::test
