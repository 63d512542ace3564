// Activated rows against a real Controller, with fakes for the work
// behind its jobs; and the frontends' calling order over a NavStack.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/controller_updates.hpp"
#include "core/controller/controller_fixtures.hpp"
#include "core/menu/menu_fixtures.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::GiB;
using Screen = MenuScreen::Kind;

// A Controller whose loads are recorded and whose install only counts.
struct Rig {
  // Guards only loads; the counters are atomic, because the fake jobs run on worker threads.
  std::mutex mutex;
  std::vector<std::string> loads;
  std::atomic<int> installs = 0;
  std::atomic<int> notifications = 0;
  std::shared_ptr<Controller> controller;

  // The fake load records a description of each request; the fake install only counts and
  // succeeds.
  Rig() {
    ControllerJobs jobs;
    jobs.load = [this](ControllerUpdates&, const LoadRequest& request) {
      std::lock_guard lock(mutex);
      loads.push_back(describe(request));
    };
    jobs.install = [this](ControllerUpdates&, const InstallerState&) -> Result<void> {
      ++installs;
      return {};
    };
    controller = Controller::create(Options::defaults(), std::move(jobs));
    // Counts every published state, so a test can compare before and after to show an action
    // changed nothing.
    controller->subscribe([this](InstallerState) { ++notifications; });
  }

  // The job lambdas capture this, so workers must finish before the Rig's members are destroyed.
  ~Rig() { wait_for_jobs(); }

  // Workers hold a handle while they run.
  void wait_for_jobs() { test::wait_for_jobs(controller); }

  // Sorted: each loader runs on its own worker, in any order.
  std::vector<std::string> loads_made() {
    // Waits first, so every load started so far has been recorded before the copy.
    wait_for_jobs();
    std::lock_guard lock(mutex);
    std::vector<std::string> sorted = loads;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  InstallerState state() const { return controller->snapshot(); }
  // Rows are rebuilt from a fresh snapshot on each call, so they match what a frontend would draw
  // now.
  ScreenView view(const MenuScreen& screen) const { return build_screen_rows(screen, state()); }
  NavOutcome activate(const MenuScreen& screen, std::size_t row) {
    // activate passes these fresh rows to activate_row, so a row index means the same row a user
    // would see.
    return activate_row(*controller, view(screen), row);
  }

  // Ready, three targets, two builds of each custom kind, Minimal and one
  // extra profile loaded, a release channel with two bundles.
  void discover() {
    Controller& c = *controller;
    test::updates(c).store_targets({test::storage_device("/dev/sda", StorageKind::Ufs, 128 * GiB, "KIOXIA"),
                                    test::storage_device("/dev/mmcblk0", StorageKind::Emmc, 32 * GiB, "eMMC"),
                                    test::storage_device("/dev/sdb", StorageKind::Usb, 8 * GiB, "Stick")});
    test::updates(c).store_catalog_lists({test::uboot_build("u1/", "u-boot 1", "2025-03-01T10:00:00Z"),
                                          test::uboot_build("u2/", "u-boot 2", "2025-02-01T10:00:00Z")},
                                         {test::image_build("b1/", "bootmenu 1", "2025-03-01T10:00:00Z")},
                                         {test::image_build("r1/", "recovery 1", "2025-03-01T10:00:00Z"),
                                          test::image_build("r2/", "recovery 2", "2025-02-01T10:00:00Z"),
                                          test::image_build("r3/", "recovery 3", "2025-01-01T10:00:00Z")},
                                         {test::snapshot_build("s1/", "rootfs", "2025-03-01T10:00:00Z")});
    SnapshotPacks packs;
    packs.number = 41;
    // Minimal is the always-installed profile; desktop and devtools are the extras the later tests
    // toggle.
    packs.profiles = {test::profile("minimal", GiB), test::profile("desktop", 2 * GiB), test::profile("devtools", GiB)};
    test::updates(c).store_snapshot_profiles("s1/", packs);
    test::updates(c).store_channels({"release"});
    test::updates(c).store_channel_bundles(
        "release", {test::bucket_record("release", "1.4.0"), test::bucket_record("release", "1.3.0")});
    test::updates(c).mark_ready();
  }
};

TEST(ActivateRow, NavigateRowsPushAndChangeNothing) {
  Rig rig;
  rig.discover();
  const int before = rig.notifications;
  struct Case {
    MenuScreen screen;
    std::size_t row;
    MenuScreen pushed;
  };
  // Main rows 0 to 3 open Source, TargetDevice, Profiles and Fetch; with one channel, Source row 0
  // opens its bundles, then LocalBundles and Custom.
  const Case cases[] = {
      {MenuScreen{}, 0, MenuScreen{Screen::Source, {}}},
      {MenuScreen{}, 1, MenuScreen{Screen::TargetDevice, {}}},
      {MenuScreen{}, 2, MenuScreen{Screen::Profiles, {}}},
      {MenuScreen{}, 3, MenuScreen{Screen::Fetch, {}}},
      {MenuScreen{Screen::Source, {}}, 0, MenuScreen::channel_bundles("release")},
      {MenuScreen{Screen::Source, {}}, 1, MenuScreen{Screen::LocalBundles, {}}},
      {MenuScreen{Screen::Source, {}}, 2, MenuScreen{Screen::Custom, {}}},
      {MenuScreen{Screen::Custom, {}}, 3, MenuScreen{Screen::SnapshotBuilds, {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rig.activate(c.screen, c.row), NavOutcome::push(c.pushed)) << describe(c.pushed);
  // Navigation only pushes screens: no state is published and no load is made.
  EXPECT_EQ(rig.notifications, before);
  EXPECT_EQ(rig.loads_made(), std::vector<std::string>{});
}

TEST(ActivateRow, RowsWithoutActionAndIndexesPastTheEndStay) {
  Rig rig;
  const int before = rig.notifications;
  // "(loading…)" on the never-listed Source screen, "(none found)", "(no build selected)".
  EXPECT_EQ(rig.activate(MenuScreen{Screen::Source, {}}, 0), NavOutcome::stay());
  EXPECT_EQ(rig.activate(MenuScreen{Screen::UbootBuilds, {}}, 0), NavOutcome::stay());
  EXPECT_EQ(rig.activate(MenuScreen{Screen::Profiles, {}}, 0), NavOutcome::stay());
  EXPECT_EQ(rig.activate(MenuScreen{}, 5), NavOutcome::stay());
  // Neither a row past the end nor the largest index changes screen or state.
  EXPECT_EQ(rig.activate(MenuScreen{}, static_cast<std::size_t>(-1)), NavOutcome::stay());
  EXPECT_EQ(rig.notifications, before);
  EXPECT_EQ(rig.state().log, std::vector<std::string>{});
}

TEST(ActivateRow, SelectionsGoBackAndTheBundleGoesHome) {
  Rig rig;
  rig.discover();

  // Build lists keep the catalog's order, so row 1 is u2/; choosing a U-Boot build also marks the
  // selection custom.
  EXPECT_EQ(rig.activate(MenuScreen{Screen::UbootBuilds, {}}, 1), NavOutcome::back());
  EXPECT_EQ(rig.state().selected_uboot, "u2/");
  EXPECT_TRUE(rig.state().custom);

  EXPECT_EQ(rig.activate(MenuScreen{Screen::BootMenuBuilds, {}}, 0), NavOutcome::back());
  EXPECT_EQ(rig.state().selected_bootmenu, "b1/");

  EXPECT_EQ(rig.activate(MenuScreen{Screen::RecoveryBuilds, {}}, 2), NavOutcome::back());
  EXPECT_EQ(rig.state().selected_recovery, "r3/");

  EXPECT_EQ(rig.activate(MenuScreen{Screen::SnapshotBuilds, {}}, 0), NavOutcome::back());
  EXPECT_EQ(rig.state().selected_snapshot, "s1/");
  // A snapshot choice selects every extra profile of the build.
  EXPECT_EQ(rig.state().extra_profiles, (std::vector<std::string>{"desktop", "devtools"}));

  EXPECT_EQ(rig.activate(MenuScreen{Screen::TargetDevice, {}}, 1), NavOutcome::back());
  EXPECT_EQ(rig.state().selected_target, "/dev/mmcblk0");

  // A bundle choice goes home rather than back, and clears custom and the extra profiles.
  EXPECT_EQ(rig.activate(MenuScreen::channel_bundles("release"), 1), NavOutcome::home());
  const InstallerState state = rig.state();
  EXPECT_EQ(state.selected_bundle, "release/1.3.0");
  EXPECT_FALSE(state.custom);
  EXPECT_TRUE(state.extra_profiles.empty());

  // Each choice started the worker that loads what it needs (these
  // fixtures have nothing to load from, so the loads fail in the log).
  rig.wait_for_jobs();
  const LogLines log = rig.state().log;
  // Matches by prefix, since each line's tail is a failure message.
  auto logged = [&](std::string_view start) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(logged("u-boot manifest: "));
  EXPECT_TRUE(logged("reading bundle 1.3.0…"));
}

TEST(ActivateRow, FetchModeGoesBackAndLogs) {
  Rig rig;
  // Row 1 is Stream and row 0 VerifyFirst; each change adds one log line, in order.
  EXPECT_EQ(rig.activate(MenuScreen{Screen::Fetch, {}}, 1), NavOutcome::back());
  EXPECT_EQ(rig.state().fetch, FetchMode::Stream);
  EXPECT_EQ(rig.activate(MenuScreen{Screen::Fetch, {}}, 0), NavOutcome::back());
  EXPECT_EQ(rig.state().fetch, FetchMode::VerifyFirst);
  EXPECT_EQ(rig.state().log, (std::vector<std::string>{"fetch mode: stream", "fetch mode: verify first"}));
}

TEST(ActivateRow, ProfileTogglesStay) {
  Rig rig;
  rig.discover();
  test::updates(*rig.controller).store_snapshot_choice("s1/");  // every extra on
  const MenuScreen profiles{Screen::Profiles, {}};
  // Each described row reads "label | detail | check | action".
  ASSERT_EQ(describe(rig.view(profiles)), (std::vector<std::string>{
                                              "minimal (always) | 1.0 GiB | [x] muted | -",
                                              "(all extra profiles) | | [x] | SetAllProfiles off",
                                              "desktop | 2.0 GiB | [x] | ToggleProfile desktop off",
                                              "devtools | 1.0 GiB | [x] | ToggleProfile devtools off",
                                          }));
  // Row 2 is desktop, so turning it off leaves only devtools.
  EXPECT_EQ(rig.activate(profiles, 2), NavOutcome::stay());
  EXPECT_EQ(rig.state().extra_profiles, std::vector<std::string>{"devtools"});
  EXPECT_EQ(rig.activate(profiles, 1), NavOutcome::stay());  // not all on: turns all on
  EXPECT_EQ(rig.state().extra_profiles, (std::vector<std::string>{"desktop", "devtools"}));
  EXPECT_EQ(rig.activate(profiles, 1), NavOutcome::stay());  // all on: turns all off
  EXPECT_TRUE(rig.state().extra_profiles.empty());
  // The always-installed row has no action.
  const int before = rig.notifications;
  EXPECT_EQ(rig.activate(profiles, 0), NavOutcome::stay());
  EXPECT_EQ(rig.notifications, before);
}

TEST(ActivateRow, InstallGoesHomeAndStartsOnlyWithACompleteSelection) {
  Rig rig;
  // Install goes home even when it cannot start; the refusal shows only in the log.
  EXPECT_EQ(rig.activate(MenuScreen{}, 4), NavOutcome::home());
  rig.wait_for_jobs();
  EXPECT_EQ(rig.installs, 0);
  EXPECT_EQ(rig.state().log, std::vector<std::string>{"cannot start install: incomplete selection"});

  rig.discover();
  test::updates(*rig.controller).store_snapshot_choice("s1/");
  ASSERT_EQ(describe(rig.view(MenuScreen{}).rows[4]), "Install | ready | | StartInstall");
  EXPECT_EQ(rig.activate(MenuScreen{}, 4), NavOutcome::home());
  rig.wait_for_jobs();
  EXPECT_EQ(rig.installs, 1);
  // The fake install succeeds, so the phase reaches done.
  EXPECT_EQ(rig.state().phase, InstallerPhase::done());
}

TEST(ActivateRow, ProvisioningRowStaysOnTheTargetScreen) {
  Rig rig;
  rig.discover();
  UfsProvisioning report;
  report.device.bsg_path = "/dev/bsg/ufs-bsg0";
  report.device.block_device = "/dev/sda";
  report.differences.push_back({"no logical unit is configured", true, true});
  test::updates(*rig.controller).store_ufs_status(report);
  const MenuScreen targets{Screen::TargetDevice, {}};
  // Three targets plus one row for the provisioning report.
  ASSERT_EQ(rig.view(targets).rows.size(), 4u);
  const std::size_t lines = rig.state().log.size();
  EXPECT_EQ(rig.activate(targets, 3), NavOutcome::stay());
  // The question job ran (this device cannot be read here, so it only
  // logs), and nothing is reprovisioned without the confirmation.
  rig.wait_for_jobs();
  const LogLines log = rig.state().log;
  ASSERT_GT(log.size(), lines);
  EXPECT_TRUE(log.back().starts_with("warning: cannot read /dev/sda's UFS provisioning: ")) << log.back();
  // Activating the row only asks; the phase stays ready without the confirmation.
  EXPECT_EQ(rig.state().phase, InstallerPhase::ready());
}

TEST(RequestLoads, TheScreenAndRowRequestsEachOnce) {
  Rig rig;
  rig.discover();
  const ScreenView source = rig.view(MenuScreen{Screen::Source, {}});
  request_screen_load(*rig.controller, source);
  // Requests are deduplicated, so the sorted result holds UpdateChannels once, each manifest once
  // and the nightly channel's bundles.
  request_screen_load(*rig.controller, source);  // already made: dropped
  const ScreenView builds = rig.view(MenuScreen{Screen::UbootBuilds, {}});
  request_screen_load(*rig.controller, builds);  // the build lists need nothing
  request_row_load(*rig.controller, builds, 1);
  request_row_load(*rig.controller, builds, 0);
  request_row_load(*rig.controller, builds, 1);
  request_row_load(*rig.controller, builds, 2);  // past the end
  request_row_load(*rig.controller, source, 0);  // a channel row needs nothing
  request_screen_load(*rig.controller, rig.view(MenuScreen::channel_bundles("nightly")));
  EXPECT_EQ(rig.loads_made(), (std::vector<std::string>{"ChannelBundles nightly", "UbootManifest u1/",
                                                        "UbootManifest u2/", "UpdateChannels"}));
}

// --- The frontends' calling order ---

// Activating row N as both frontends do: store the cursor, activate,
// apply, and put the cursor on the new screen's current row.
void activate_in(Rig& rig, NavStack& stack, std::size_t row) {
  // Steps in the frontends' order: the cursor is stored before applying, so going back returns to
  // this row; after applying, the new screen may place its own cursor, and loads follow for the
  // screen and the row under it.
  const ScreenView view = current_screen(stack, rig.state());
  stack.set_cursor(row);
  stack.apply(activate_row(*rig.controller, view, row));
  const ScreenView next = current_screen(stack, rig.state());
  if (next.initial_cursor)
    stack.set_cursor(*next.initial_cursor);
  request_screen_load(*rig.controller, next);
  request_row_load(*rig.controller, next, stack.top().cursor);
}

TEST(MenuFlow, AChoiceLeavesTheListAndThePreviousScreenShowsIt) {
  Rig rig;
  rig.discover();
  NavStack stack;
  activate_in(rig, stack, 0);         // Source
  activate_in(rig, stack, 2);         // Custom development build
  activate_in(rig, stack, 0);         // U-Boot build
  EXPECT_EQ(stack.top().cursor, 0u);  // the current choice, u1/
  activate_in(rig, stack, 1);
  EXPECT_EQ(describe(stack.top().screen), "Custom");
  EXPECT_EQ(current_screen(stack, rig.state()).rows[0].detail, "u-boot 2");
  // The UpdateChannels load comes from opening Source and the u1/ load from the cursor opening on
  // row 0; no row load is made for u2/.
  EXPECT_EQ(rig.loads_made(), (std::vector<std::string>{"UbootManifest u1/", "UpdateChannels"}));
}

TEST(MenuFlow, ABuildListOpensOnItsCurrentRow) {
  Rig rig;
  rig.discover();
  test::updates(*rig.controller).store_recovery_choice("r3/");
  NavStack stack;
  stack.apply(NavOutcome::push(MenuScreen{Screen::Custom, {}}));
  activate_in(rig, stack, 2);
  EXPECT_EQ(describe(stack.top().screen), "RecoveryBuilds");
  // The list opens on the current choice, r3/, so the cursor is 2 and its manifest is the only
  // load.
  EXPECT_EQ(stack.top().cursor, 2u);
  EXPECT_EQ(rig.loads_made(), std::vector<std::string>{"RecoveryManifest r3/"});
}

TEST(MenuFlow, ChoosingABundleReturnsStraightToMain) {
  Rig rig;
  rig.discover();
  NavStack stack;
  activate_in(rig, stack, 0);  // Source
  activate_in(rig, stack, 0);  // Release
  // Main, Source and the release channel's bundles.
  EXPECT_EQ(stack.depth(), 3u);
  activate_in(rig, stack, 0);
  // Going home pops to main, where the cursor stored before the first push was row 0.
  EXPECT_EQ(stack.depth(), 1u);
  EXPECT_EQ(stack.top().cursor, 0u);
  EXPECT_EQ(rig.state().selected_bundle, "release/1.4.0");
}

TEST(MenuFlow, TogglingAProfileKeepsTheScreenAndItsCursor) {
  Rig rig;
  rig.discover();
  test::updates(*rig.controller).store_snapshot_choice("s1/");
  NavStack stack;
  activate_in(rig, stack, 2);  // Profiles
  activate_in(rig, stack, 3);  // devtools off
  EXPECT_EQ(describe(stack.top().screen), "Profiles");
  // A toggle stays, so the screen and the cursor placed before activating are kept.
  EXPECT_EQ(stack.top().cursor, 3u);
  EXPECT_EQ(current_screen(stack, rig.state()).rows[3].check, CheckState::Unchecked);
}

TEST(MenuFlow, RowsShrinkingUnderTheCursorAreClampedWhenDrawn) {
  Rig rig;
  rig.discover();
  NavStack stack;
  stack.apply(NavOutcome::push(MenuScreen{Screen::TargetDevice, {}}));
  stack.set_cursor(2);
  test::updates(*rig.controller).store_targets({test::storage_device("/dev/mmcblk0", StorageKind::Emmc, 32 * GiB, "")});
  const ScreenView view = current_screen(stack, rig.state());
  EXPECT_EQ(stack.top().cursor, 2u);  // the stored cursor survives the rebuild
  // The stack keeps cursor 2 after the list shrinks to one row; only drawing clamps it, here to 0.
  EXPECT_EQ(clamp_cursor(stack.top().cursor, view.rows.size()), 0u);
}

}  // namespace
}  // namespace brannix
