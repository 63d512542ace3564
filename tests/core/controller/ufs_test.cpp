// Start-up discovery, the UFS checks, the reprovision question and the
// reprovisioning run through the Controller, on the simulated UFS device
// and sysfs.

#include "core/controller/ufs.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixtures.hpp"
#include "support/ufs_host.hpp"

namespace brannix {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::builtin_provisioned;
using test::device_writes;

// The label the blank simulated device has in log lines; with no block device yet, lines name it
// by this label instead of /dev/sda.
constexpr std::string_view blank_label = "BRANNIX SIMULATED UFS (ufs-bsg0)";
// The single sysfs write expected after a real provisioning: the SCSI host rescan that brings the
// new logical units up as block devices.
constexpr std::string_view scan_write = "/sys/devices/platform/ufshc0/host0/scsi_host/host0/scan: - - -\n";
// The device writes a real provisioning issues, in order; every run here that provisions must
// produce exactly this list.
const Lines provisioning_writes = {"0x02 0x01 0 0", "0x04 0x00 0 1", "0x06 0x01 0 0"};

class UfsFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The std::string(pointer, length) constructor keeps the embedded NULs that separate
    // device-tree entries: 22 characters and a NUL, then 15 and a NUL, make 39.
    ufs_host.write("/proc/device-tree/compatible", std::string("brannix,one-rev-f0b0c1\0rockchip,rk3576\0", 39));
    ufs_host.write("/proc/device-tree/model", std::string("Brannix One\0", 12));
    // No mounts and no active swap, so no logical unit looks in use unless a test writes its own
    // mounts.
    ufs_host.write("/proc/mounts", "");
    ufs_host.write("/proc/swaps", "Filename Type Size Used Priority\n");
  }
  void TearDown() override {
    // Background jobs must finish before the violation checks, or a late device access could be
    // missed.
    if (controller)
      wait_for_jobs();
    if (device) {
      EXPECT_EQ(device->violations(), Lines{});
    }
    EXPECT_EQ(ufs_host.tree.violations(), Lines{});
  }

  void start(Options options = Options::defaults()) {
    ControllerJobs jobs;
    // A wait_clock set by the test replaces the simulated clock, letting that test run code on
    // each sleep of the UFS jobs.
    add_ufs_jobs(jobs, wait_clock ? *wait_clock : ufs_host.clock.clock());
    // The catalog query only marks the controller ready, so query_catalog is the step that ends
    // discovery in these tests.
    jobs.query_catalog = [](ControllerUpdates& c) { c.mark_ready(); };
    controller = Controller::create(std::move(options), std::move(jobs));
  }

  // The start-up worker's discovery, on this thread.
  void startup_discovery() {
    // Runs discovery on the test thread; jobs it starts, such as the UFS check, still run on
    // workers and need wait_for_jobs.
    auto updates = test::updates(*controller);
    run_startup_discovery(updates);
  }

  void discover() {
    startup_discovery();
    (void)controller->query_catalog();
    // Waiting lets the catalog job mark ready and lets any reprovisioning that waited for ready
    // run to its end.
    wait_for_jobs();
  }

  // Workers hold a handle while they run.
  void wait_for_jobs() { test::wait_for_jobs(controller); }

  Options real_run() const {
    Options options = Options::defaults();
    options.dry_run = false;
    return options;
  }

  // Each call takes a fresh snapshot, so the helpers see the lines logged up to that moment.
  LogLines log() const { return controller->snapshot().log; }
  bool logged(std::string_view line) const {
    const LogLines lines = log();
    return std::ranges::find(lines, line) != lines.end();
  }
  std::size_t at(std::string_view line) const {
    const LogLines lines = log();
    const auto found = std::ranges::find(lines, line);
    // A missing line fails the test here; the index returned is then the log's size.
    EXPECT_NE(found, lines.end()) << line;
    return static_cast<std::size_t>(found - lines.begin());
  }

  test::SimulatedUfsHost ufs_host;
  // Empty unless a test sets it before start.
  std::optional<WaitClock> wait_clock;
  std::shared_ptr<test::SimulatedUfsDevice> device;
  std::shared_ptr<Controller> controller;
};

// A factory-fresh device: found at start-up, asked about, confirmed,
// written, re-initialised, rescanned and checked again.
TEST_F(UfsFlows, BlankDeviceFromStartUpToProvisioned) {
  device = ufs_host.blank();
  // real_run turns dry-run off so the confirm below really writes.
  start(real_run());
  discover();

  const LogLines first = log();
  // The first five lines fix the start-up order: board identity, storage enumeration, the blank
  // device's notice and its scheme line.
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(Lines(first.begin(), first.begin() + 5),
            (Lines{"discovering board identity…", "board: Brannix One (rockchip,rk3576, id=brannix-one)",
                   "enumerating boot-ROM capable storage…",
                   fmt::format("{} has no logical units — it must be provisioned before it can hold an installation",
                               blank_label),
                   fmt::format("UFS {} — scheme: built-in default", blank_label)}));
  EXPECT_TRUE(logged("no logical units configured"));
  // Without --reprovision-ufs the mismatch found at start-up becomes a question rather than the
  // plain advice line.
  EXPECT_FALSE(
      logged(fmt::format("{} is not provisioned for BrannixOS; reprovision it from the target-device menu, "
                         "or pick another target",
                         blank_label)))
      << "asking mode raises a prompt instead";
  InstallerState state = controller->snapshot();
  EXPECT_EQ(state.phase, InstallerPhase::ready());
  // The blank device has no block device to preselect, so no target is chosen yet.
  EXPECT_EQ(state.selected_target, std::nullopt);
  ASSERT_TRUE(state.prompt);
  EXPECT_EQ(state.prompt->title, "Provision UFS?");
  EXPECT_EQ(state.prompt->lines.front(), "BRANNIX SIMULATED UFS has no logical units yet. Provisioning creates them:");
  EXPECT_EQ(state.prompt->confirm_label, "Confirm");
  ASSERT_TRUE(state.ufs_status);
  EXPECT_FALSE(state.ufs_status->matches());
  EXPECT_EQ(device->write_count(), 0u) << "discovery only reads";

  // Confirming with the prompt's device starts the reprovisioning; after it ends the phase is back
  // to ready.
  controller->confirm_prompt(state.prompt->device);
  wait_for_jobs();
  state = controller->snapshot();
  EXPECT_EQ(state.phase, InstallerPhase::ready());
  EXPECT_FALSE(state.prompt);
  EXPECT_EQ(device_writes(*device), provisioning_writes);
  // Exactly one rescan write follows the device writes.
  EXPECT_EQ(ufs_host.tree.writes(), Lines{std::string(scan_write)});
  const std::size_t complete = at(fmt::format("{}: provisioning complete", blank_label));
  // The line right after completion is the re-enumeration finding the new block device.
  EXPECT_EQ(state.log[complete + 1], "  found /dev/sda [UFS] 127.5 GiB — SIMULATED UFS");
  const std::size_t target = at("target device: /dev/sda");
  // The new device becomes the target only after provisioning completes, and its scheme line
  // follows right after.
  EXPECT_GT(target, complete);
  EXPECT_EQ(state.log[target + 1], "UFS /dev/sda — scheme: built-in default");
  EXPECT_EQ(state.selected_target, "/dev/sda");
  ASSERT_TRUE(state.ufs_status);
  EXPECT_TRUE(state.ufs_status->matches()) << "the report-only re-check matches";
  EXPECT_EQ(state.ufs_status->device.block_device, "/dev/sda");
  EXPECT_FALSE(
      logged("/dev/sda is not provisioned for BrannixOS; reprovision it from the target-device menu, or "
             "pick another target"));
}

// The preselected UFS target is checked report-only at start-up.
TEST_F(UfsFlows, PreselectedTargetIsCheckedReportOnly) {
  struct Case {
    std::string name;
    std::uint32_t lu3_units;
    bool matches;
  };
  // With 48 allocation units in unit 3 the device mismatches the built-in scheme; 96 keeps it
  // matching.
  for (const Case& row : {Case{"matching", 96, true}, Case{"mismatching", 48, false}}) {
    SCOPED_TRACE(row.name);
    test::ConfigSpec spec = builtin_provisioned();
    spec.units[3]->num_alloc_units = row.lu3_units;
    // Each row builds its own simulated host rather than using the fixture's, so rows share no
    // devices or mounts.
    test::SimulatedUfsHost own;
    own.write("/proc/mounts", "");
    auto sim = own.provisioned(spec);
    ControllerJobs jobs;
    add_ufs_jobs(jobs, own.clock.clock());
    jobs.query_catalog = [](ControllerUpdates& c) { c.mark_ready(); };
    controller = Controller::create(Options::defaults(), std::move(jobs));
    discover();
    const InstallerState state = controller->snapshot();
    EXPECT_EQ(state.selected_target, "/dev/sda");
    EXPECT_TRUE(logged("  found /dev/sda [UFS] 127.5 GiB — SIMULATED UFS — boot-capable: true"));
    EXPECT_TRUE(logged("UFS /dev/sda — scheme: built-in default"));
    // The report-only check logs whether the scheme matches and, on a mismatch, the advice line,
    // but never asks and never writes.
    EXPECT_EQ(logged("matches the Brannix scheme"), row.matches);
    EXPECT_EQ(logged("/dev/sda is not provisioned for BrannixOS; reprovision it from the target-device menu, or "
                     "pick another target"),
              !row.matches);
    EXPECT_FALSE(logged("/dev/sda: already matches the Brannix scheme")) << "only the question says that";
    ASSERT_TRUE(state.ufs_status);
    EXPECT_EQ(state.ufs_status->matches(), row.matches);
    EXPECT_FALSE(state.prompt);
    EXPECT_EQ(sim->write_count(), 0u);
    EXPECT_EQ(sim->violations(), Lines{});
    // Dropping the controller ends the row before its host goes out of scope, and leaves TearDown
    // nothing of this row to wait for.
    controller.reset();
  }
}

TEST_F(UfsFlows, MatchingDeviceAnswersTheQuestion) {
  device = ufs_host.provisioned();
  start();
  test::updates(*controller).mark_ready();
  // Asking about a device that already matches answers in the log instead of raising a prompt.
  controller->ask_reprovision(UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0}));
  wait_for_jobs();
  const InstallerState state = controller->snapshot();
  EXPECT_EQ(state.log.back(), "/dev/sda: already matches the Brannix scheme");
  EXPECT_EQ(state.log[state.log.size() - 2], "matches the Brannix scheme");
  ASSERT_TRUE(state.ufs_status);
  EXPECT_FALSE(state.prompt);
}

// Choosing a UFS target asks; Confirm then runs into the device's refusal.
TEST_F(UfsFlows, ChosenTargetThatCannotBeReprovisioned) {
  struct Case {
    std::string name;
    bool locked;
    std::string mounts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"locked", true, "",
       "/dev/sda: the configuration descriptor is locked (bConfigDescrLock), so the device cannot be reprovisioned"},
      {"a sibling LU in use", false, "/dev/sdc1 /data ext4 rw 0 0\n",
       "/dev/sdc is in use, refusing to reprovision: /dev/sdc1 is mounted at /data"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::SimulatedUfsHost own;
    own.write("/proc/mounts", row.mounts);
    test::ConfigSpec spec = builtin_provisioned();
    // A mismatching device, so choosing it raises the question before Confirm meets the refusal.
    spec.units[3]->num_alloc_units = 48;
    auto sim = own.provisioned(spec);
    // The locked row sets this attribute to 1 and the in-use row to 0, so that in the second row
    // only the mount causes the refusal.
    sim->set_attribute(0x0B, row.locked ? 1 : 0);
    ControllerJobs jobs;
    add_ufs_jobs(jobs, own.clock.clock());
    controller = Controller::create(real_run(), std::move(jobs));
    // The targets come from enumerating the simulated host's block devices.
    test::updates(*controller).store_targets(enumerate_block_devices(min_target_size));
    test::updates(*controller).mark_ready();
    test::updates(*controller).store_target_choice("/dev/sda");
    // Checking the chosen target asks instead of logging the advice line.
    controller->check_target_ufs("/dev/sda", false);
    wait_for_jobs();
    InstallerState state = controller->snapshot();
    ASSERT_TRUE(state.prompt);
    EXPECT_EQ(state.prompt->title, "Reprovision UFS?");
    EXPECT_EQ(state.prompt->lines.front(), "ALL DATA ON /dev/sda WILL BE PERMANENTLY LOST.");
    EXPECT_FALSE(
        logged("/dev/sda is not provisioned for BrannixOS; reprovision it from the target-device menu, or "
               "pick another target"));

    controller->confirm_prompt(state.prompt->device);
    wait_for_jobs();
    state = controller->snapshot();
    EXPECT_EQ(state.log.back(), "reprovisioning failed: " + row.error);
    EXPECT_EQ(state.phase, InstallerPhase::failed(row.error));
    // The refusal comes before any device write or sysfs write.
    EXPECT_EQ(sim->write_count(), 0u);
    EXPECT_EQ(own.tree.writes(), Lines{});
    controller.reset();
  }
}

TEST_F(UfsFlows, DryRunSaysWhatItWouldWriteAndWritesNothing) {
  device = ufs_host.blank();
  // start() keeps Options::defaults(), under which the confirm only describes its writes.
  start();
  test::updates(*controller).mark_ready();
  controller->ask_reprovision(UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0}));
  wait_for_jobs();
  const auto prompt = controller->snapshot().prompt;
  ASSERT_TRUE(prompt);
  controller->confirm_prompt(prompt->device);
  wait_for_jobs();
  const InstallerState state = controller->snapshot();
  // The phase returns to ready rather than failing.
  EXPECT_EQ(state.phase, InstallerPhase::ready());
  EXPECT_TRUE(logged("[dry-run] would write the configuration descriptor:"));
  EXPECT_TRUE(logged("[dry-run] would set bBootLunEn = 1"));
  EXPECT_EQ(device->write_count(), 0u);
  EXPECT_EQ(ufs_host.tree.writes(), Lines{});
}

// The mismatch found while discovering waits for Ready, then starts.
TEST_F(UfsFlows, ReprovisionOptionAtStartUpStartsOnceReady) {
  device = ufs_host.blank();
  Options options = real_run();
  options.reprovision_ufs = true;
  start(options);
  startup_discovery();
  wait_for_jobs();  // the check has found the mismatch while discovering
  // The mismatch is known, but the start-up is still discovering, so nothing is written yet.
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::discovering());
  EXPECT_EQ(device->write_count(), 0u);
  (void)controller->query_catalog();
  // The catalog query marks ready, which releases the waiting reprovisioning.
  wait_for_jobs();
  const InstallerState state = controller->snapshot();
  const std::size_t given = at(fmt::format("{}: --reprovision-ufs given, reprovisioning without asking", blank_label));
  // The deferral is logged right after the option's line, and completion only after both.
  EXPECT_EQ(state.log[given + 1], fmt::format("{}: reprovisioning starts when discovery has ended", blank_label));
  EXPECT_GT(at(fmt::format("{}: provisioning complete", blank_label)), given);
  EXPECT_FALSE(logged("cannot reprovision while another operation is running"));
  EXPECT_FALSE(state.prompt);
  EXPECT_EQ(state.phase, InstallerPhase::ready());
  EXPECT_EQ(device_writes(*device), provisioning_writes);
}

// --reprovision-ufs erases only what is still the person's choice: a
// target picked instead while the check runs, or while the reprovisioning
// waits for the end of discovery, spares the old one. A device without a
// block device is no target, so no choice withdraws it.
TEST_F(UfsFlows, ReprovisionOptionErasesOnlyTheChosenDevice) {
  // When another target gets chosen: never, from inside the check's device query, or after the
  // check while the reprovisioning waits for ready.
  enum class Pick { never, during_the_check, while_waiting };
  struct Case {
    std::string name;
    bool blank;
    Pick pick;
    bool reprovisioned;
  };
  const std::vector<Case> cases = {
      {"target kept", false, Pick::never, true},
      {"another target picked during the check", false, Pick::during_the_check, false},
      {"another target picked while waiting for discovery", false, Pick::while_waiting, false},
      {"blank device, another target picked while waiting", true, Pick::while_waiting, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test::SimulatedUfsHost own;
    own.write("/proc/mounts", "");
    test::ConfigSpec spec = builtin_provisioned();
    spec.units[3]->num_alloc_units = 48;
    auto sim = row.blank ? own.blank() : own.provisioned(spec);
    Options options = real_run();
    options.reprovision_ufs = true;
    ControllerJobs jobs;
    add_ufs_jobs(jobs, own.clock.clock());
    jobs.query_catalog = [](ControllerUpdates& c) { c.mark_ready(); };
    controller = Controller::create(options, std::move(jobs));
    test::updates(*controller).store_targets(enumerate_block_devices(min_target_size));
    if (row.pick == Pick::during_the_check)
      sim->on_query([this, picked = false]() mutable {
        if (!std::exchange(picked, true))
          test::updates(*controller).store_target_choice("/dev/mmcblk0");
      });
    const UfsDevice ufs = UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0});
    test::updates(*controller).request_ufs_check(ufs, true);
    // The check ends while the phase is still discovering, so any reprovisioning it decides on has
    // to wait.
    wait_for_jobs();
    EXPECT_EQ(controller->snapshot().phase, InstallerPhase::discovering());
    if (row.pick == Pick::while_waiting)
      test::updates(*controller).store_target_choice("/dev/mmcblk0");
    (void)controller->query_catalog();
    wait_for_jobs();

    // Writes happen exactly when the device stayed the choice, or when it was blank and so could
    // not be withdrawn; otherwise the skip is logged.
    EXPECT_EQ(sim->write_count() > 0, row.reprovisioned);
    EXPECT_EQ(logged(fmt::format("{}: no longer the selected target — not reprovisioned", ufs.label())),
              !row.reprovisioned);
    EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
    EXPECT_EQ(sim->violations(), Lines{});
    // Clearing the hook drops its capture of this before the controller goes.
    sim->on_query({});
    controller.reset();
  }
}

// The question of a blank device comes while the start-up still
// discovers: a Confirm then waits for Ready instead of being refused.
TEST_F(UfsFlows, ConfirmWhileDiscoveringWaitsForReady) {
  device = ufs_host.blank();
  start(real_run());
  startup_discovery();
  // Discovery's check raises the question for the blank device while the phase is still
  // discovering.
  wait_for_jobs();
  InstallerState state = controller->snapshot();
  ASSERT_TRUE(state.prompt);
  EXPECT_EQ(state.phase, InstallerPhase::discovering());
  // Confirm returns at once with the deferral logged and the prompt cleared, and without writing.
  controller->confirm_prompt(state.prompt->device);
  EXPECT_EQ(log().back(), fmt::format("{}: reprovisioning starts when discovery has ended", blank_label));
  EXPECT_FALSE(controller->snapshot().prompt);
  EXPECT_EQ(device->write_count(), 0u);

  (void)controller->query_catalog();
  wait_for_jobs();
  state = controller->snapshot();
  // The deferred run starts only after ready, so it is not refused as a competing operation.
  EXPECT_FALSE(logged("cannot reprovision while another operation is running"));
  EXPECT_TRUE(logged(fmt::format("{}: provisioning complete", blank_label)));
  EXPECT_EQ(device_writes(*device), provisioning_writes);
  EXPECT_EQ(state.phase, InstallerPhase::ready());
  EXPECT_EQ(state.selected_target, "/dev/sda");
}

TEST_F(UfsFlows, NoUfsCheckOpensNothing) {
  // With ufs_check off, neither discovery nor a target check opens the device.
  device = ufs_host.provisioned(builtin_provisioned(), 0);
  Options options = Options::defaults();
  options.ufs_check = false;
  start(options);
  discover();
  controller->check_target_ufs("/dev/sda", false);
  wait_for_jobs();
  EXPECT_TRUE(device->journal().empty()) << "no UFS device was opened";
  EXPECT_FALSE(logged("UFS /dev/sda — scheme: built-in default"));
  EXPECT_FALSE(controller->snapshot().ufs_status);

  // The provisioning row still asks.
  controller->ask_reprovision(UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0}));
  // An explicit ask still opens the device, and its prompt says only the active boot LU is
  // switched.
  wait_for_jobs();
  ASSERT_TRUE(controller->snapshot().prompt);
  EXPECT_EQ(controller->snapshot().prompt->lines.front(),
            "/dev/sda only needs its active boot LU switched. No data is erased.");
}

TEST_F(UfsFlows, CheckOfATargetNoLongerChosenIsDropped) {
  test::ConfigSpec spec = builtin_provisioned();
  spec.units[3]->num_alloc_units = 48;
  device = ufs_host.provisioned(spec);
  start();
  test::updates(*controller).mark_ready();
  // The check is for /dev/sda while /dev/mmcblk0 is chosen: it still runs and logs its scheme
  // line, but its status and any prompt are discarded.
  test::updates(*controller).store_target_choice("/dev/mmcblk0");
  test::updates(*controller).request_ufs_check(UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0}), false);
  wait_for_jobs();
  EXPECT_TRUE(logged("UFS /dev/sda — scheme: built-in default"));
  EXPECT_FALSE(controller->snapshot().ufs_status);
  EXPECT_FALSE(controller->snapshot().prompt);
}

// A second request while a reprovisioning runs is refused; the first ends.
TEST_F(UfsFlows, SecondRequestWhileOneRuns) {
  device = ufs_host.blank();
  // One device-init read keeps the run in its polling wait, where the wait clock sleeps.
  device->set_device_init_reads(1);
  const WaitClock inner = ufs_host.clock.clock();
  const UfsDevice ufs = UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0});
  // Each sleep files another reprovision request from inside the running operation, then sleeps on
  // the simulated clock.
  wait_clock = WaitClock{.now = inner.now, .sleep = [this, inner, ufs](std::chrono::milliseconds step) {
                           test::updates(*controller).request_reprovision(ufs);
                           inner.sleep(step);
                         }};
  start(real_run());
  test::updates(*controller).mark_ready();
  test::updates(*controller).request_reprovision(ufs);
  wait_for_jobs();
  // The request filed during the run is refused exactly once, and the first run still ends with
  // the full write list.
  EXPECT_EQ(std::ranges::count(log(), "cannot reprovision while another operation is running"), 1);
  EXPECT_TRUE(logged(fmt::format("{}: provisioning complete", blank_label)));
  EXPECT_EQ(device_writes(*device), provisioning_writes);
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
}

TEST_F(UfsFlows, DeviceInitThatNeverClearsFailsWithoutARescan) {
  device = ufs_host.blank();
  // 1 << 30 is 1073741824 pending reads, far more than the poll will read, so initialisation never
  // clears.
  device->set_device_init_reads(1 << 30);
  start(real_run());
  test::updates(*controller).mark_ready();
  test::updates(*controller).request_reprovision(UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0}));
  wait_for_jobs();
  const InstallerState state = controller->snapshot();
  EXPECT_EQ(state.log.back(), "reprovisioning failed: device did not finish initialising");
  EXPECT_EQ(state.phase, InstallerPhase::failed("device did not finish initialising"));
  // The wait gives up after 200 sleeps and fails before the rescan, so no new block device is
  // found.
  EXPECT_EQ(ufs_host.clock.sleeps().size(), 200u);
  EXPECT_EQ(ufs_host.tree.writes(), Lines{});
  EXPECT_EQ(std::ranges::count_if(state.log, [](const std::string& l) { return l.starts_with("  found"); }), 0);
}

// A --ufs-scheme file that could not be loaded: the check falls back to
// the built-in scheme and says so, reprovisioning by it is refused.
TEST_F(UfsFlows, UnloadableSchemeFileRefusesReprovisioning) {
  device = ufs_host.blank();
  Options options = real_run();
  // A scheme path under the simulated tree that does not exist.
  options.ufs_scheme = ufs_host.tree.root() + "/missing.toml";
  start(options);
  test::updates(*controller).mark_ready();
  const UfsDevice ufs = UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0});
  controller->ask_reprovision(ufs);
  wait_for_jobs();
  const auto state = controller->snapshot();
  ASSERT_TRUE(state.ufs_status);
  // The status records both the fallback and the read error in its scheme source.
  EXPECT_EQ(state.ufs_status->scheme_source,
            fmt::format("built-in default (reading {}: No such file or directory (os error 2))", *options.ufs_scheme));
  ASSERT_TRUE(state.prompt);
  controller->confirm_prompt(state.prompt->device);
  wait_for_jobs();
  const std::string error = fmt::format(
      "the ufs scheme {0} cannot be used: reading {0}: No such file or directory (os error 2) — refusing to "
      "reprovision with the built-in scheme",
      *options.ufs_scheme);
  EXPECT_EQ(controller->snapshot().log.back(), "reprovisioning failed: " + error);
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::failed(error));
  // The device was read for the check, but nothing was written.
  EXPECT_TRUE(device->journal().size() > 0);
  EXPECT_EQ(device->write_count(), 0u);
}

TEST_F(UfsFlows, UnopenableTargetIsAWarning) {
  device = ufs_host.provisioned();
  start();
  // A UFS target whose host has no BSG node.
  std::filesystem::remove(ufs_host.tree.real("/dev/bsg/ufs-bsg0"));
  // With the BSG node removed, /dev/sda is still enumerated as a target but its UFS endpoint
  // cannot be found.
  test::updates(*controller).store_targets(enumerate_block_devices(min_target_size));
  controller->check_target_ufs("/dev/sda", false);
  wait_for_jobs();
  // The check turns the missing endpoint into a warning line and opens no device.
  EXPECT_EQ(log().back(),
            "warning: cannot read /dev/sda's UFS provisioning: no UFS BSG endpoint for /dev/sda (is "
            "CONFIG_SCSI_UFS_BSG enabled?)");
  EXPECT_TRUE(device->journal().empty());
}

}  // namespace
}  // namespace brannix
