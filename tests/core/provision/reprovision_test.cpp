/*
 * Tests for reprovisioning a UFS device to the built-in scheme, run against a simulated UFS host,
 * device, kernel tree and clock. Each test builds a device (blank, provisioned, locked, busy or
 * faulty), calls reprovision_ufs through the fixture or its own context, and then checks four
 * things: the lines it logged, the commands the device journaled, the files written in the
 * simulated tree, and the sleeps on the simulated clock. The fixture's TearDown checks after each
 * test that neither the device nor the tree saw a protocol violation. Stops, the installer lock
 * and never-ending waits are covered as well.
 */
#include "core/provision/reprovision.hpp"

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/provision/provisioning.hpp"
#include "core/provision/scheme.hpp"
#include "core/ufs/device.hpp"
#include "support/processes.hpp"
#include "support/ufs_host.hpp"

namespace brannix {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::builtin_provisioned;
using test::config_descriptor_bytes;
using test::device_writes;

// The blank device and the built-in scheme: what is written.
constexpr std::string_view write_index0 = "0x02 0x01 0 0";
// Device commands as the simulated journal renders them, compared as whole strings. The index-2
// test below shows that the third field carries the descriptor index.
constexpr std::string_view boot_lu_a = "0x04 0x00 0 1";
constexpr std::string_view device_init = "0x06 0x01 0 0";
// The simulated kernel records a write by the file's place in the tree.
constexpr std::string_view scan_write = "/sys/devices/platform/ufshc0/host0/scsi_host/host0/scan: - - -\n";

// The fixture shares one simulated host per test, the device the test creates, and every line
// reprovisioning logs.
class Reprovision : public ::testing::Test {
 protected:
  // Violations are checked only when the test created a device; the tree is checked every time.
  void TearDown() override {
    if (device) {
      EXPECT_EQ(device->violations(), Lines{});
    }
    EXPECT_EQ(ufs_host.tree.violations(), Lines{});
  }

  // Runs against the built-in scheme with the host's simulated clock, so waits are recorded
  // instead of slept, and appends each logged line to `log`.
  Result<void> run(const UfsDevice& ufs, bool dry_run) {
    const ReprovisionContext context{.log = [this](std::string line) { log.push_back(std::move(line)); },
                                     .dry_run = dry_run,
                                     .clock = ufs_host.clock.clock()};
    return reprovision_ufs(context, ufs, builtin_ufs_scheme(), "built-in default");
  }

  // Opens the first UFS endpoint afresh each call, so each run sees the device's current state.
  UfsDevice ufs0() const { return UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0}); }

  // Reads the device's provisioning as the status report prints it; a failed read fails the test
  // and yields no lines.
  Lines status_of(const UfsDevice& ufs) const {
    auto report = ufs.read_provisioning(builtin_ufs_scheme(), "built-in default");
    EXPECT_TRUE(report) << report.error();
    return report ? report->status_lines() : Lines{};
  }

  // Where `line` is in the log; fails the test when absent.
  std::size_t at(std::string_view line) const {
    const auto found = std::ranges::find(log, line);
    EXPECT_NE(found, log.end()) << line;
    return static_cast<std::size_t>(found - log.begin());
  }

  // Tests that need a separate clock or a fresh host per case build their own instead.
  test::SimulatedUfsHost ufs_host;
  std::shared_ptr<test::SimulatedUfsDevice> device;
  Lines log;
};

// A blank device goes through the full path: status, descriptor write, boot LU, fDeviceInit,
// rescan, and read-back.
TEST_F(Reprovision, BlankDeviceIsProvisionedAndReadsBack) {
  device = ufs_host.blank();
  const UfsDevice ufs = ufs0();
  const Lines before = status_of(ufs);
  // Drops what status_of's reads left in the journal, so device_writes sees only the run's
  // commands.
  device->clear_journal();

  ASSERT_TRUE(run(ufs, false)) << log.back();

  const std::string label = "BRANNIX SIMULATED UFS (ufs-bsg0)";
  // A real run first logs the same status lines status_of produces, then its own heading right
  // after them.
  ASSERT_GE(log.size(), before.size());
  EXPECT_EQ(Lines(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
  const std::size_t start = at(label + ": reprovisioning to the Brannix UFS scheme");
  EXPECT_EQ(start, before.size());
  // 32768 units of 4.0 MiB each come to 128 GiB.
  EXPECT_TRUE(log[start + 1].starts_with("  allocation unit 4.0 MiB, 32768 units total")) << log[start + 1];
  const std::size_t written = at("configuration descriptor written");
  EXPECT_EQ(log[written + 1], "active boot LU set to A");
  EXPECT_EQ(log[written + 2], "applying the new configuration (fDeviceInit) and rescanning");
  EXPECT_EQ(log.back(), label + ": provisioning complete");
  // The read-back verdict comes just before the closing line.
  EXPECT_EQ(log[log.size() - 2], "matches the Brannix scheme");

  // Written in order; the device took the built-in layout.
  EXPECT_EQ(device_writes(*device),
            (Lines{std::string(write_index0), std::string(boot_lu_a), std::string(device_init)}));
  // The descriptor the device now holds is byte for byte the one built from the built-in
  // provisioned spec.
  EXPECT_EQ(device->config_descriptor(0), config_descriptor_bytes(builtin_provisioned()));
  EXPECT_EQ(device->attribute(0x00), 1u);
  // A blank host has no LU to delete; the scan brings the four back.
  EXPECT_EQ(ufs_host.tree.writes(), Lines{std::string(scan_write)});
  // A blank host yields only the scan write and no delete writes, since it had no LUs to remove.
  EXPECT_EQ(host_logical_units(0).size(), 4u);
  EXPECT_EQ(ufs.reopen().block_device, "/dev/sda");
  // No sleep was recorded: the first poll already found fDeviceInit clear and the units present.
  EXPECT_TRUE(ufs_host.clock.sleeps().empty()) << "fDeviceInit cleared at the first poll and the LUs were back";
}

// A dry run logs the descriptor as a hex dump and changes nothing on the device or in the tree.
TEST_F(Reprovision, DryRunOnABlankDeviceSaysWhatItWouldWrite) {
  device = ufs_host.blank();
  ASSERT_TRUE(run(ufs0(), true));
  const std::size_t first = at("[dry-run] would write the configuration descriptor:");
  // The log holds the heading, 15 dump lines, and the boot LU line. Rows 0000 to 00d0 hold 16
  // bytes each and row 00e0 holds 6, so the descriptor is 14 × 16 + 6 = 230 bytes.
  ASSERT_EQ(log.size(), first + 17);
  EXPECT_TRUE(log[first + 1].starts_with("[dry-run]   0000: e6 01 00 01 00 01 7f")) << log[first + 1];
  EXPECT_TRUE(log[first + 15].starts_with("[dry-run]   00e0: ")) << log[first + 15];
  // Each byte takes three characters, a space and two hex digits, so the last row carries exactly
  // six bytes.
  EXPECT_EQ(log[first + 15].size(), std::string("[dry-run]   00e0:").size() + 6 * 3);
  EXPECT_EQ(log[first + 16], "[dry-run] would set bBootLunEn = 1");
  EXPECT_EQ(device->write_count(), 0u);
  EXPECT_EQ(ufs_host.tree.writes(), Lines{});
}

// Both modes end with the same line and write nothing when the device already matches.
TEST_F(Reprovision, MatchingDeviceIsLeftAlone) {
  device = ufs_host.provisioned();
  for (const bool dry_run : {true, false}) {
    log.clear();
    ASSERT_TRUE(run(ufs0(), dry_run));
    EXPECT_EQ(log.back(), "/dev/sda: already provisioned, nothing to do");
  }
  EXPECT_EQ(device->write_count(), 0u);
  EXPECT_EQ(ufs_host.tree.writes(), Lines{});
}

// Changing LU 3's size makes the descriptor differ; attribute 0x0B set to 1 gives the locked state
// the error names.
TEST_F(Reprovision, LockedDeviceThatNeedsItsDescriptorIsRefused) {
  test::ConfigSpec spec = builtin_provisioned();
  spec.units[3]->num_alloc_units = 48;
  device = ufs_host.provisioned(spec);
  device->set_attribute(0x0B, 1);
  for (const bool dry_run : {true, false}) {
    log.clear();
    const auto result = run(ufs0(), dry_run);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "/dev/sda: the configuration descriptor is locked (bConfigDescrLock), so the device "
              "cannot be reprovisioned");
    // The mismatch that made a write necessary is the last line logged before the refusal, in both
    // modes.
    EXPECT_EQ(log.back(), "mismatch: LU 3 size in allocation units is 48, want 96");
  }
  EXPECT_EQ(device->write_count(), 0u);
}

// Only the active boot LU differs: a lock does not stop it, the descriptor
// is not written, and the device still re-initialises and is rescanned.
TEST_F(Reprovision, BootLuSwitchAloneOnALockedDevice) {
  // Only attribute 0x00 is cleared here, so the descriptor matches the scheme and only the boot LU
  // setting differs.
  device = ufs_host.provisioned(builtin_provisioned(), 2);
  device->set_attribute(0x0B, 1);
  device->set_attribute(0x00, 0);

  ASSERT_TRUE(run(ufs0(), true));
  EXPECT_EQ(log.back(), "[dry-run] would set bBootLunEn = 1");
  // The boot LU line is the dry run's only [dry-run] line, since no descriptor would be written.
  EXPECT_EQ(std::ranges::count_if(log, [](const std::string& l) { return l.starts_with("[dry-run]"); }), 1);
  EXPECT_EQ(device->write_count(), 0u);

  log.clear();
  // fDeviceInit reads as set on three polls, each followed by a 50 ms sleep before the poll that
  // finds it clear.
  device->set_device_init_reads(3);
  ASSERT_TRUE(run(ufs0(), false)) << log.back();
  EXPECT_EQ(device_writes(*device), (Lines{std::string(boot_lu_a), std::string(device_init)}));
  EXPECT_EQ(ufs_host.clock.sleeps(), (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms}));
  const Lines writes = ufs_host.tree.writes();
  // This provisioned host already had LUs 0 to 3, so each is deleted before the single scan,
  // making 4 + 1 writes.
  ASSERT_EQ(writes.size(), 5u);
  for (std::uint32_t lun = 0; lun < 4; ++lun)
    EXPECT_EQ(writes[lun], fmt::format("/sys/devices/platform/ufshc0/host0/target0:0:0/0:0:0:{}/delete: 1\n", lun));
  EXPECT_EQ(writes[4], std::string(scan_write));
  EXPECT_EQ(log.back(), "/dev/sda: provisioning complete");
}

// A stop that comes once the first descriptor is written cuts nothing of
// what follows: the device left half initialised, its units not scanned
// back, would be worse off than one that was never touched, so the waits
// for fDeviceInit and for the rescan run on (at most 10 s and 20 s).
TEST_F(Reprovision, AStopAfterTheFirstWriteLetsTheReinitialisationFinish) {
  // The device is blank, so the descriptor write is needed and the stop lands after it.
  device = ufs_host.blank();
  device->set_device_init_reads(3);
  Stop stop;
  WaitClock clock = ufs_host.clock.clock();
  // The first pause is the wait for fDeviceInit, after every write.
  clock.sleep = [&stop, sleep = clock.sleep](std::chrono::milliseconds step) {
    stop.request(SIGTERM);
    sleep(step);
  };
  const ReprovisionContext context{.log = [this](std::string line) { log.push_back(std::move(line)); },
                                   .dry_run = false,
                                   .clock = clock,
                                   .stop = &stop};
  const UfsDevice ufs = ufs0();
  ASSERT_TRUE(reprovision_ufs(context, ufs, builtin_ufs_scheme(), "built-in default")) << log.back();
  // The stop was registered, yet the run still succeeded with the same three sleeps, writes and
  // scan as an unstopped run.
  EXPECT_TRUE(stop.signal());
  EXPECT_EQ(ufs_host.clock.sleeps(), (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms}));
  EXPECT_EQ(device_writes(*device),
            (Lines{std::string(write_index0), std::string(boot_lu_a), std::string(device_init)}));
  EXPECT_EQ(ufs_host.tree.writes(), Lines{std::string(scan_write)});
  EXPECT_EQ(log.back(), "BRANNIX SIMULATED UFS (ufs-bsg0): provisioning complete");
}

// A stop before the first write: nothing is written.
TEST_F(Reprovision, AStopBeforeTheFirstWriteWritesNothing) {
  // The stop is requested before the call, so the run sees it before any device command.
  device = ufs_host.blank();
  Stop stop;
  stop.request(SIGINT);
  const ReprovisionContext context{.log = [this](std::string line) { log.push_back(std::move(line)); },
                                   .dry_run = false,
                                   .clock = ufs_host.clock.clock(),
                                   .stop = &stop};
  const auto result = reprovision_ufs(context, ufs0(), builtin_ufs_scheme(), "built-in default");
  ASSERT_FALSE(result);
  // SIGINT is signal 2, and the error reports the number.
  EXPECT_EQ(result.error(), "interrupted by signal 2");
  EXPECT_EQ(device->write_count(), 0u);
  EXPECT_TRUE(ufs_host.tree.writes().empty());
}

// While another installer installs (it holds the lock), a real run
// refuses before it reads or writes the device, and so does a dry run,
// which takes no lock but looks. Once the holder has died, the run
// provisions the device.
TEST_F(Reprovision, IsRefusedWhileAnotherInstallerHoldsTheLock) {
  device = ufs_host.blank();
  // A helper process holds the lock file in the simulated tree until end() is called.
  test::LockHolder other = test::LockHolder::start(ufs_host.tree.real("/run/brannixos-installer.lock").string());
  device->clear_journal();
  const auto refused = run(ufs0(), false);
  ASSERT_FALSE(refused);
  // The refusal names the holder's pid, and nothing is logged or sent to the device.
  EXPECT_EQ(refused.error(), fmt::format("another brannixos-installer (pid {}) is installing; wait for it to end",
                                         other.pid()));
  EXPECT_EQ(log, Lines{});
  EXPECT_EQ(device->journal().size(), 0u);
  EXPECT_EQ(ufs_host.tree.writes(), Lines{});

  const auto dry = run(ufs0(), true);
  ASSERT_FALSE(dry);
  // A dry run gets the identical refusal and also leaves the log and the journal empty.
  EXPECT_EQ(dry.error(), refused.error());
  EXPECT_EQ(log, Lines{});
  EXPECT_EQ(device->journal().size(), 0u);

  // Once the holder has ended, the same host is provisioned normally, which shows the lock is not
  // left stale.
  other.end();
  log.clear();
  const auto provisioned = run(ufs0(), false);
  ASSERT_TRUE(provisioned) << log.back();
  EXPECT_EQ(log.back(), "BRANNIX SIMULATED UFS (ufs-bsg0): provisioning complete");
}

// Every LU of the host is erased, so a busy sibling refuses it too.
TEST_F(Reprovision, AnyLogicalUnitInUseRefuses) {
  // Changing LU 3 makes a write necessary, so the refusal comes only from the in-use check.
  test::ConfigSpec spec = builtin_provisioned();
  spec.units[3]->num_alloc_units = 48;
  device = ufs_host.provisioned(spec);
  struct Case {
    std::string mounts, swaps, error;
  };
  // Both cases are refused. In the first, two partitions of /dev/sda are mounted and both are
  // listed, joined by "; ". In the second, /dev/sdd, a sibling LU on the same host, is an active
  // swap device.
  const std::vector<Case> cases = {
      {"/dev/sda1 /mnt ext4 rw 0 0\n/dev/sda2 /mnt/b ext4 rw 0 0\n", "",
       "/dev/sda is in use, refusing to reprovision: /dev/sda1 is mounted at /mnt; /dev/sda2 is mounted at /mnt/b"},
      {"", "Filename Type Size Used Priority\n/dev/sdd partition 1 0 -2\n",
       "/dev/sdd is in use, refusing to reprovision: /dev/sdd is an active swap device"},
  };
  for (const Case& row : cases) {
    // Each row rewrites both files, so the previous row's mounts or swaps do not carry over.
    ufs_host.write("/proc/mounts", row.mounts);
    ufs_host.write("/proc/swaps", row.swaps);
    for (const bool dry_run : {true, false}) {
      const auto result = run(ufs0(), dry_run);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.error);
    }
  }
  EXPECT_EQ(device->write_count(), 0u);
  EXPECT_EQ(ufs_host.tree.writes(), Lines{});
}

// A 32-LU device with LUs enabled in descriptor index 2: that index is
// blanked (bConfDescContinue 1) before index 0 is written.
TEST_F(Reprovision, LogicalUnitsAboveSevenAreDisabledFirst) {
  // Descriptor index 2 gets a spec with bConfDescContinue 1 and unit 0 enabled with 10 allocation
  // units.
  device = ufs_host.blank(0, test::GeometrySpec{.max_number_lu = 1});
  test::ConfigSpec extra;
  extra.conf_desc_continue = 1;
  extra.units[0] = test::UnitSpec{.num_alloc_units = 10};
  device->set_config_descriptor(2, config_descriptor_bytes(extra));
  device->clear_journal();

  ASSERT_TRUE(run(ufs0(), false)) << log.back();
  // The disabling step is logged before the index-0 descriptor is written.
  const std::size_t disabling = at("disabling the logical units in descriptor index 2");
  EXPECT_LT(disabling, at("configuration descriptor written"));
  EXPECT_EQ(device_writes(*device),
            (Lines{"0x02 0x01 2 0", std::string(write_index0), std::string(boot_lu_a), std::string(device_init)}));
  const auto blanked = device->config_descriptor(2);
  // Byte 2 keeps bConfDescContinue at 1 while the unit's enable byte at 0x16 is cleared.
  EXPECT_EQ(blanked[2], 1);
  EXPECT_EQ(blanked[0x16], 0) << "LU 8 is disabled";
}

TEST_F(Reprovision, RefusedDescriptorShowsBothDumps) {
  device = ufs_host.blank();
  // The injected fault makes the device refuse the write of descriptor index 0 with the response
  // the error text names.
  device->add_fault({.opcode = 2, .idn = 1, .index = 0, .response = 0xF8});
  const auto result = run(ufs0(), false);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("parameter already written"), std::string::npos) << result.error();
  const std::size_t rejected = at("the configuration descriptor the device rejected:");
  EXPECT_TRUE(log[rejected + 1].starts_with("  0000: e6 01 00 01")) << log[rejected + 1];
  const std::size_t still = at("the configuration descriptor still in effect:");
  // Each dump is a heading plus 15 lines, so the second heading comes 16 lines after the first,
  // and the log ends with the second dump.
  EXPECT_EQ(still, rejected + 16);
  // The blank descriptor still in effect differs from the rejected one in byte 3.
  EXPECT_TRUE(log[still + 1].starts_with("  0000: e6 01 00 00")) << log[still + 1];
  EXPECT_EQ(log.size(), still + 16);
  EXPECT_EQ(device_writes(*device), Lines{std::string(write_index0)}) << "refused, nothing after it";
  EXPECT_EQ(device->config_descriptor(0)[3], 0) << "the blank descriptor stays";
}

// The device waits, each past its deadline on the simulated clock.
TEST_F(Reprovision, WaitsThatNeverEnd) {
  // Each case expects its own error, a fixed step size, and a count of sleeps before giving up.
  struct Case {
    std::string name;
    bool blank, attach;
    int device_init_reads;
    std::string error;
    std::chrono::milliseconds step;
    std::size_t steps;
  };
  const std::vector<Case> cases = {
      {"fDeviceInit never clears", true, true, 1 << 30, "device did not finish initialising", 50ms, 200},
      {"the block device never comes back", false, false, 0,
       "/dev/sda did not come back after the rescan; its logical units may have been renamed", 100ms, 200},
      {"a blank host never shows an LU", true, false, 0, "host0 still has no logical units after the rescan", 100ms,
       200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each case gets a fresh host so its clock records only that case's sleeps.
    test::SimulatedUfsHost own;
    test::ConfigSpec spec = builtin_provisioned();
    spec.units[3]->num_alloc_units = 48;
    // With attach false, the rescan brings no units back, which drives the last two cases.
    own.rescan_finds_units = row.attach;
    auto sim = row.blank ? own.blank() : own.provisioned(spec);
    sim->set_device_init_reads(row.device_init_reads);
    Lines lines;
    const ReprovisionContext context{.log = [&](std::string line) { lines.push_back(std::move(line)); },
                                     .dry_run = false,
                                     .clock = own.clock.clock()};
    const auto result =
        reprovision_ufs(context, UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0}), builtin_ufs_scheme(), "b");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    const auto sleeps = own.clock.sleeps();
    EXPECT_EQ(sleeps.size(), row.steps);
    EXPECT_TRUE(std::ranges::all_of(sleeps, [&](auto s) { return s == row.step; }));
    EXPECT_EQ(sim->violations(), Lines{});
  }
}

// With an empty tree as the host root, host7 has no scan file, and the OS error text and number
// are passed through.
TEST(RescanHost, MissingScanFileIsAnError) {
  test::SimulatedSysfs tree;
  ScopedHostRoot root(tree.root());
  const auto result = rescan_host(7);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "rescan host7: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brannix
