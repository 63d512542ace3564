/*
 * Tests the text a UFS provisioning report gives a person: the status lines and the confirmation
 * text before provisioning. Each fixture test points a simulated BSG node, under a temporary host
 * root, at a blank simulated device. It then sets that device's configuration descriptor,
 * attributes and flags, reads it through UfsDevice against a scheme, and compares the lines word
 * for word. Sizes, mismatches, notes and protections are all checked this way. TearDown fails any
 * test after which the simulated device reports a violation.
 */
#include "core/provision/provisioning.hpp"

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "core/ufs/bsg.hpp"
#include "support/temp_dir.hpp"
#include "support/ufs_fixtures.hpp"

namespace brannix {
namespace {

using test::builtin_provisioned;
using test::config_descriptor_bytes;
using Lines = std::vector<std::string>;

class UfsTexts : public ::testing::Test {
 protected:
  // The empty file makes the node path exist under the temporary root, and the node registry links
  // that same path to the simulated device.
  void SetUp() override {
    root_dir.write("dev/bsg/ufs-bsg0", "");
    nodes.add("/dev/bsg/ufs-bsg0", device);
  }
  // Runs after every test, so a test that drives the device in a way it records as a violation
  // fails even when its own expectations pass.
  void TearDown() override { EXPECT_EQ(device->violations(), std::vector<std::string>{}); }

  // With no block path, the device is named by its product and node, as BlankDevice shows. An
  // empty product as well leaves only "ufs-bsg0", as DisplayNames shows.
  UfsProvisioning read(std::optional<std::string> block = "/dev/sda", std::string product = "BRANNIX SIM") {
    auto report =
        UfsDevice{"/dev/bsg/ufs-bsg0", product, block, 0}.read_provisioning(builtin_ufs_scheme(), "built-in default");
    // A failed read throws with the error text, so the test stops there rather than comparing
    // lines against an empty report.
    if (!report)
      throw std::runtime_error(report.error());
    return *report;
  }

  test::TempDir root_dir;
  // Declared after root_dir so the temporary directory exists before the host root is pointed at
  // it.
  ScopedHostRoot root{root_dir.str()};
  test::SimulatedBsgNodes nodes;
  // Starts blank in every test, so each test sets the descriptor and attributes it needs before
  // the first read.
  std::shared_ptr<test::SimulatedUfsDevice> device = test::SimulatedUfsDevice::blank();
};

TEST_F(UfsTexts, BlankDevice) {
  const UfsProvisioning report = read(std::nullopt);
  EXPECT_EQ(report.status_lines(),
            (Lines{"UFS BRANNIX SIM (ufs-bsg0) — scheme: built-in default",
                   "allocation unit 4.0 MiB, 32768 units total", "no logical units configured", "active boot LU: none",
                   "mismatch: the boot feature (bBootEnable) is 0, want 1",
                   "mismatch: the active boot LU (bBootLunEn) is none, want A or B",
                   "mismatch: LU 0 is absent, want it enabled", "mismatch: LU 1 is absent, want it enabled",
                   "mismatch: LU 2 is absent, want it enabled", "mismatch: LU 3 is absent, want it enabled",
                   "note: the WriteBooster buffer type is 0, want 1",
                   "note: the shared WriteBooster size in allocation units is 0, want 512",
                   "note: WriteBooster user-space preservation is 0, want 1",
                   "note: the initial power mode is 0, want 1", "note: the high priority LUN is 0, want 127"}));
  EXPECT_EQ(report.confirmation_text(),
            (Lines{"BRANNIX SIM has no logical units yet. Provisioning creates them:", "",
                   "Logical units, now and wanted:", "LU 0: absent → 127.5 GiB", "LU 1: absent → 16.0 MiB boot A",
                   "LU 2: absent → 16.0 MiB boot B", "LU 3: absent → 128.0 MiB",
                   "The boot feature is off, so the board cannot boot.", "Active boot LU: none → A"}));
}

TEST_F(UfsTexts, MatchingDeviceWithNotes) {
  test::ConfigSpec spec = builtin_provisioned();
  // Only a provisioning type differs, so it is reported as a note and the device still matches the
  // scheme.
  spec.units[3]->provisioning_type = 3;
  device->set_config_descriptor(0, config_descriptor_bytes(spec));
  // Attribute 0x00 set to 2 reads as "active boot LU: B" in the expected lines, and 0 reads as
  // none.
  device->set_attribute(0x00, 2);
  const UfsProvisioning report = read();
  EXPECT_EQ(report.status_lines(),
            (Lines{"UFS /dev/sda — scheme: built-in default", "allocation unit 4.0 MiB, 32768 units total",
                   "LU 0: 127.5 GiB  normal", "LU 1:  16.0 MiB  enhanced1, boot LU A",
                   "LU 2:  16.0 MiB  enhanced1, boot LU B", "LU 3: 128.0 MiB  enhanced1", "active boot LU: B",
                   "matches the Brannix scheme", "note: LU 3 provisioning type is 3, want 2"}));
  // Asked with the boot LU off: every field counts for the LU lines, so
  // both sides may read the same.
  device->set_attribute(0x00, 0);
  // LU 3 is listed although both sides print 128.0 MiB, because its provisioning type still
  // differs.
  EXPECT_EQ(read().confirmation_text(),
            (Lines{"/dev/sda only needs its active boot LU switched. No data is erased.", "",
                   "Logical units, now and wanted:", "LU 3: 128.0 MiB → 128.0 MiB", "Active boot LU: none → A"}));
}

TEST_F(UfsTexts, OnlyTheActiveBootLuDiffers) {
  // Under a scheme with only boot LU A, a device booting B switches.
  device->set_config_descriptor(0, config_descriptor_bytes(builtin_provisioned()));
  device->set_attribute(0x00, 0);
  const UfsProvisioning report = read();
  EXPECT_EQ(report.status_lines().back(), "mismatch: the active boot LU (bBootLunEn) is none, want A or B");
  EXPECT_EQ(report.confirmation_text(), (Lines{"/dev/sda only needs its active boot LU switched. No data is erased.",
                                               "", "Active boot LU: none → A"}));

  auto only_a = test::scheme_of(
      "[[lu]]\nid = 0\nmemory_type = \"normal\"\n"
      "[[lu]]\nid = 1\nmemory_type = \"enhanced1\"\nsize_mib = 16\nboot_lun = \"A\"\n");
  test::ConfigSpec spec = builtin_provisioned();
  // With LU 2 and LU 3 removed and LU 0 given the rest, the layout fits the two-LU scheme. The
  // only difference left is the boot LU, B against A.
  spec.units[0]->num_alloc_units = 32768 - 12;
  spec.units[2].reset();
  spec.units[3].reset();
  device->set_config_descriptor(0, config_descriptor_bytes(spec));
  device->set_attribute(0x00, 2);
  auto switched = UfsDevice{"/dev/bsg/ufs-bsg0", "", "/dev/sda", 0}.read_provisioning(only_a, "file a.toml");
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(switched->status_lines().front(), "UFS /dev/sda — scheme: file a.toml");
  EXPECT_EQ(switched->confirmation_text(), (Lines{"/dev/sda only needs its active boot LU switched. No data is erased.",
                                                  "", "Active boot LU: B → A"}));
}

TEST_F(UfsTexts, ResizedLuAndProtections) {
  test::ConfigSpec spec = builtin_provisioned();
  spec.units[3]->num_alloc_units = 6144;  // 8.0 GiB of enhanced1
  // LU 0 gets 32768 units less 6144 for LU 3 and 24 more: 26600. That is 26600 × 4.0 MiB = 106400
  // MiB, printed as 103.9 GiB and reported against a want of 32648.
  spec.units[0]->num_alloc_units = 32768 - 24 - 6144;
  spec.units[1]->write_protect = 1;
  device->set_config_descriptor(0, config_descriptor_bytes(spec));
  device->set_attribute(0x00, 1);
  device->set_attribute(0x0B, 1);
  device->set_flag_value(0x02, true);
  device->set_flag_value(0x03, true);
  const UfsProvisioning report = read();
  const Lines lines = report.status_lines();
  // Skips the header and geometry lines and takes the nine after them.
  EXPECT_EQ(
      Lines(lines.begin() + 2, lines.begin() + 11),
      (Lines{"LU 0: 103.9 GiB  normal", "LU 1:  16.0 MiB  enhanced1, boot LU A, write-protected",
             "LU 2:  16.0 MiB  enhanced1, boot LU B", "LU 3:   8.0 GiB  enhanced1", "active boot LU: A",
             "configuration descriptor is LOCKED", "power-on write protection is enabled",
             "PERMANENT write protection is enabled", "mismatch: LU 0 size in allocation units is 26600, want 32648"}));
  EXPECT_EQ(report.confirmation_text(),
            (Lines{"ALL DATA ON /dev/sda WILL BE PERMANENTLY LOST.", "",
                   "Logical units, now and wanted:", "LU 0: 103.9 GiB → 127.5 GiB",
                   "LU 1: 16.0 MiB boot A → 16.0 MiB boot A", "LU 3: 8.0 GiB → 128.0 MiB"}));
}

TEST_F(UfsTexts, DisplayNames) {
  EXPECT_EQ(read(std::nullopt, "").confirmation_text().front(),
            "ufs-bsg0 has no logical units yet. Provisioning creates them:");
  EXPECT_EQ(read(std::nullopt, "").status_lines().front(), "UFS ufs-bsg0 — scheme: built-in default");
}

TEST(UfsTextsUnit, DescribeUnit) {
  UfsProvisioning report;
  // A unit's bytes come from segment size × allocation unit size × unit count. Here 1024 × 8 × 2 =
  // 16384, which prints as 8.0 MiB, so these sizes count 512-byte units.
  report.geometry.segment_size = 1024;
  report.geometry.alloc_unit_size = 8;
  UnitConfig unit;
  EXPECT_EQ(describe_unit(report, unit), "absent");
  unit.enable = 1;
  unit.num_alloc_units = 2;
  EXPECT_EQ(describe_unit(report, unit), "8.0 MiB");
  unit.boot_lun_id = 2;
  EXPECT_EQ(describe_unit(report, unit), "8.0 MiB boot B");
  // Boot id 2 adds "boot B", while 5 adds no boot suffix at all.
  unit.boot_lun_id = 5;
  EXPECT_EQ(describe_unit(report, unit), "8.0 MiB");
}

}  // namespace
}  // namespace brannix
