/*
 * Tests for finding UFS hosts, BSG nodes, logical units and block devices through sysfs and /dev,
 * run against a SimulatedSysfs tree. A ScopedHostRoot redirects host paths into that tree while a
 * test runs. Most tests use the UfsSysfsTest fixture, which fails the test if the tree recorded
 * any rule violation. The later tests attach a SimulatedUfsDevice and drive the tree's delete and
 * scan files, and also the device's BSG node. They check that written configurations surface as
 * new LUs only after fDeviceInit clears and the host is rescanned.
 */
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/ufs/bsg.hpp"
#include "core/ufs/device.hpp"
#include "support/ufs_simulator.hpp"
#include "support/ufs_sysfs.hpp"

namespace brannix {
namespace {

using test::LuSpec;
using test::SimulatedSysfs;
using test::UfsHostSpec;

// Fixture shared by most tests: the simulated tree plus a root redirect for the test's lifetime.
class UfsSysfsTest : public ::testing::Test {
 protected:
  // Any violation the simulated tree recorded, such as a malformed write to one of its files,
  // fails the test here.
  void TearDown() override { EXPECT_EQ(tree.violations(), std::vector<std::string>{}); }

  SimulatedSysfs tree;
  // Declared after tree so it is built from tree.root() and destroyed before the tree it points
  // into.
  ScopedHostRoot root{tree.root()};
};

TEST_F(UfsSysfsTest, EndpointsAreUfsHostsWithANodeByNumber) {
  tree.add_ufs_host({.host = 2});
  tree.add_ufs_host({.host = 0, .proc_name = "ufshcd\n"});
  // Host 3 has no BSG node and host 4 has a different proc_name, so neither is listed; nor is the
  // plain disk. The trailing newline on host 0's proc_name is ignored.
  tree.add_ufs_host({.host = 3, .bsg_node = false});
  tree.add_ufs_host({.host = 4, .proc_name = "ufshcd-rockchip\n"});
  tree.add_plain_disk(1, 1 << 24);
  // Endpoints come back ordered by host number, whatever order they were added in.
  EXPECT_EQ(list_ufs_endpoints(), (std::vector<UfsEndpoint>{{"/dev/bsg/ufs-bsg0", 0}, {"/dev/bsg/ufs-bsg2", 2}}));
}

TEST(UfsSysfs, NoScsiHostsNoEndpoints) {
  test::TempDir empty;
  // An empty root has no SCSI hosts at all, so every lookup fails without an exception.
  ScopedHostRoot root(empty.str());
  EXPECT_TRUE(list_ufs_endpoints().empty());
  EXPECT_EQ(scsi_host_of("sda"), std::nullopt);
  EXPECT_EQ(find_bsg_node("sda").error(), "no UFS BSG endpoint for sda (is CONFIG_SCSI_UFS_BSG enabled?)");
}

TEST_F(UfsSysfsTest, OpenFindsTheSameHostWithOrWithoutDev) {
  tree.add_ufs_host({.host = 0, .vendor = "SAMSUNG ", .model = "KLUDG4UHDB-B2D1 "});
  ASSERT_EQ(tree.add_lu(0, {.lun = 0}), "sda");
  // A bare name and a /dev/ path find the same host. block_device keeps the text as given.
  for (const char* name : {"/dev/sda", "sda"}) {
    const auto device = UfsDevice::open(name);
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->host, 0u);
    EXPECT_EQ(device->bsg_path, "/dev/bsg/ufs-bsg0");
    EXPECT_EQ(device->block_device, name);
    // Trailing spaces of vendor and model are trimmed before they are joined with one space.
    EXPECT_EQ(device->product, "SAMSUNG KLUDG4UHDB-B2D1");
  }
  EXPECT_EQ(scsi_host_of("/dev//dev/sda"), 0u);  // every leading /dev/ goes
  // A name with no SCSI host fails before any BSG lookup.
  EXPECT_EQ(UfsDevice::open("sdz").error(), "cannot find the SCSI host of sdz");
}

TEST_F(UfsSysfsTest, BsgNodeFallback) {
  tree.add_ufs_host({.host = 0, .bsg_node = false});
  tree.add_lu(0, {.lun = 0});
  // No node for host 0, but exactly one node in /dev/bsg: that one.
  std::filesystem::create_directories(tree.real("/dev/bsg"));
  { std::ofstream(tree.real("/dev/bsg/ufs-bsg7")); }
  { std::ofstream(tree.real("/dev/bsg/0:0:0:0")); }
  // Only ufs-bsg names count; the 0:0:0:0 node is ignored, so the single ufs-bsg7 is chosen even
  // though its number does not match host 0.
  EXPECT_EQ(find_bsg_node("/dev/sda"), "/dev/bsg/ufs-bsg7");
  { std::ofstream(tree.real("/dev/bsg/ufs-bsg8")); }
  // With two candidates none is guessed, and the same message reaches UfsDevice::open and
  // BsgHandle::open_for_block_device.
  EXPECT_EQ(find_bsg_node("/dev/sda").error(), "2 UFS BSG endpoints present but none matches /dev/sda");
  EXPECT_EQ(UfsDevice::open("/dev/sda").error(), "2 UFS BSG endpoints present but none matches /dev/sda");
  EXPECT_EQ(BsgHandle::open_for_block_device("/dev/sda").error(),
            "2 UFS BSG endpoints present but none matches /dev/sda");
  std::filesystem::remove(tree.real("/dev/bsg/ufs-bsg7"));
  std::filesystem::remove(tree.real("/dev/bsg/ufs-bsg8"));
  // With no candidate left, the message ends with a kernel-config hint.
  EXPECT_EQ(find_bsg_node("/dev/sda").error(), "no UFS BSG endpoint for /dev/sda (is CONFIG_SCSI_UFS_BSG enabled?)");
}

TEST_F(UfsSysfsTest, LogicalUnitsSkipWellKnownOnesAndSortBytewise) {
  tree.add_ufs_host({.host = 0});
  const std::string lu1 = tree.add_lu(0, {.lun = 1});
  const std::string lu0 = tree.add_lu(0, {.lun = 0});
  tree.add_lu(0, {.lun = 10});
  tree.add_lu(0, {.lun = 2, .block_device = false});
  const auto units = host_logical_units(0);
  const std::string base = "/sys/class/scsi_host/host0/device/target0:0:0/";
  // The well-known LU the tree adds for the host is skipped. Names sort by bytes, so 0:0:0:10
  // comes before 0:0:0:2. A unit without a block device is still listed.
  EXPECT_EQ(units, (std::vector<std::string>{base + "0:0:0:0", base + "0:0:0:1", base + "0:0:0:10", base + "0:0:0:2"}));
  EXPECT_EQ(host_targets(0), std::vector<std::string>{"/sys/class/scsi_host/host0/device/target0:0:0"});
  EXPECT_EQ(logical_unit_block_device(base + "0:0:0:1"), "/dev/" + lu1);
  EXPECT_EQ(logical_unit_block_device(base + "0:0:0:2"), std::nullopt);

  // LU 0 wins even though LU 1 came first; the well-known LU gives the product.
  const UfsDevice device = UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0});
  EXPECT_EQ(device.block_device, "/dev/" + lu0);
  EXPECT_EQ(device.product, "BRANNIX SIMULATED UFS");
  EXPECT_EQ(device.label(), "/dev/" + lu0);
  EXPECT_EQ(device.display_name(), "/dev/" + lu0);
}

TEST_F(UfsSysfsTest, WithoutLuZeroTheFirstBlockDeviceServes) {
  tree.add_ufs_host({.host = 0});
  // LU 1 has no block device, so the first LU that has one, LU 3, is used.
  tree.add_lu(0, {.lun = 1, .block_device = false});
  const std::string lu3 = tree.add_lu(0, {.lun = 3});
  EXPECT_EQ(UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0}).block_device, "/dev/" + lu3);
}

TEST_F(UfsSysfsTest, BlankDeviceIsNamedByProductAndNode) {
  tree.add_ufs_host({.host = 0});
  UfsDevice device = UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0});
  EXPECT_EQ(device.block_device, std::nullopt);
  // Without a block device, label adds the BSG node name in parentheses, while display_name is the
  // product alone.
  EXPECT_EQ(device.label(), "BRANNIX SIMULATED UFS (ufs-bsg0)");
  EXPECT_EQ(device.display_name(), "BRANNIX SIMULATED UFS");

  tree.add_ufs_host({.host = 1, .vendor = " ", .model = "\n"});
  device = UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg1", 1});
  // Vendor " " and model "\n" trim to nothing, so product is empty and both names fall back to the
  // node name.
  EXPECT_EQ(device.product, "");
  EXPECT_EQ(device.label(), "ufs-bsg1");
  EXPECT_EQ(device.display_name(), "ufs-bsg1");

  device.bsg_path = "/dev/bsg/";
  // An empty basename or one that is not UTF-8 makes label fall back to "host" plus the host
  // number.
  EXPECT_EQ(device.label(), "host1");
  device.bsg_path = "/dev/bsg/ufs-\xff";
  EXPECT_EQ(device.label(), "host1");
}

// Vendor and model follow the one rule of every sysfs text: Unicode white
// space trimmed, a file that is not UTF-8 is no text. Control characters
// are kept; frontends replace them when they draw.
TEST(UfsSysfsProduct, VendorAndModelAreReadAsSysfsText) {
  struct Row {
    std::string vendor;
    std::string model;
    std::optional<std::string> product;
  };
  // Each row is vendor, model and expected product. An invalid UTF-8 half is dropped as if empty.
  // If both halves are empty or invalid there is no product, and the joining space appears only
  // between two non-empty halves.
  const Row rows[] = {
      {"BRANNIX ", "SIMULATED UFS   ", "BRANNIX SIMULATED UFS"},
      {"\xc2\xa0"
       "BRANNIX\n",
       "UFS\xe3\x80\x80\n", "BRANNIX UFS"},  // no-break and ideographic space
      {"EVIL\x1b[2J", "M\xff", "EVIL\x1b[2J"},
      {"  ", "UFS", "UFS"},
      {"\xff", "\xc3", std::nullopt},
      {"\n", " ", std::nullopt},
  };
  for (const Row& row : rows) {
    // A fresh tree and root per row, since every row adds host 0.
    test::SimulatedSysfs tree;
    ScopedHostRoot scoped(tree.root());
    tree.add_ufs_host({.host = 0, .vendor = row.vendor, .model = row.model});
    EXPECT_EQ(host_product(0), row.product) << testing::PrintToString(row.vendor + "|" + row.model);
  }
}

TEST(UfsSysfsNames, ParseLun) {
  // The number after the last colon is read; a text with no colon is the number itself. A leading
  // + is accepted, and empty, non-digit or wider-than-32-bit text is refused.
  EXPECT_EQ(parse_lun("0:0:0:49488"), 49488u);
  EXPECT_EQ(parse_lun("0:0:0:+3"), 3u);
  EXPECT_EQ(parse_lun("7"), 7u);
  EXPECT_EQ(parse_lun("0:0:0:"), std::nullopt);
  EXPECT_EQ(parse_lun("0:0:0:x1"), std::nullopt);
  EXPECT_EQ(parse_lun("0:0:0:4294967296"), std::nullopt);
  // The test pins 49488 as well known and 49152 as not, so the check is not a plain lower bound at
  // 49152.
  EXPECT_TRUE(is_well_known_lun(49488));
  EXPECT_FALSE(is_well_known_lun(49152));
}

TEST_F(UfsSysfsTest, BlockDeviceSize) {
  tree.add_ufs_host({.host = 0});
  tree.add_lu(0, {.lun = 0, .sectors = 32768});
  // The size file counts 512-byte sectors: 32768 × 512 = 16777216. The name resolves with or
  // without /dev/.
  EXPECT_EQ(block_device_size("/dev/sda"), 16777216u);
  EXPECT_EQ(block_device_size("sda"), 16777216u);
  EXPECT_EQ(block_device_size("sdq"), std::nullopt);
  // 36028797018963968 is 2^55; 2^55 × 512 = 2^64 does not fit in 64 bits, so it is refused like
  // unparsable text. "+8\n" is accepted as 8 × 512 = 4096.
  for (const char* text : {"+8\n", "abc", "", "36028797018963968"}) {
    std::ofstream(tree.real("/sys/block/sda/size"), std::ios::trunc) << text;
    if (std::string_view(text) == "+8\n")
      EXPECT_EQ(block_device_size("sda"), 4096u);
    else
      EXPECT_EQ(block_device_size("sda"), std::nullopt) << text;  // unparsable or too large
  }
}

TEST_F(UfsSysfsTest, ReadSysfsAttributeTrims) {
  tree.add_ufs_host({.host = 0});
  const std::string lu = tree.lu_directory(0, 49488);
  EXPECT_EQ(read_sysfs_attribute(lu, "vendor"), "BRANNIX");
  // A missing attribute reads as an empty string, not an error.
  EXPECT_EQ(read_sysfs_attribute(lu, "missing"), "");
}

// Opens an existing file in the redirected tree without creating it. Its ASSERTs end only this
// helper, so callers continue after a failure.
void write_file(const std::string& logical, std::string_view bytes) {
  auto fd = open_fd(host_paths().real(logical), O_WRONLY);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(write_all(fd->get(), bytes, logical));
}

// The tree's delete and scan files act as the kernel's do.
TEST_F(UfsSysfsTest, DeleteAndScanAct) {
  tree.add_ufs_host({.host = 0});
  auto device = test::SimulatedUfsDevice::blank();
  test::ConfigSpec spec;
  spec.units[0] = test::UnitSpec{.num_alloc_units = 2048};
  spec.units[1] = test::UnitSpec{.boot_lun_id = 1, .memory_type = 3, .num_alloc_units = 12};
  // Config index 0 carries LU 0 of 2048 units and LU 1 of 12 type-3 units with boot LUN 1. It
  // stays inert until the scan below.
  device->set_config_descriptor(0, test::config_descriptor_bytes(spec));
  tree.attach(0, device);
  tree.add_lu(0, {.lun = 0});
  ASSERT_EQ(host_logical_units(0).size(), 1u);

  write_file(tree.lu_directory(0, 0) + "/delete", "1\n");
  // settle lets the tree finish acting on the write before the checks read it.
  ASSERT_TRUE(tree.settle());
  EXPECT_TRUE(host_logical_units(0).empty());
  EXPECT_FALSE(std::filesystem::exists(tree.real("/dev/sda")));
  EXPECT_FALSE(std::filesystem::exists(tree.real("/sys/block/sda")));

  // Writing "- - -" rescans the host; LUs are then created from the attached device's
  // configuration.
  write_file("/sys/class/scsi_host/host0/scan", "- - -\n");
  ASSERT_TRUE(tree.settle());
  const auto units = host_logical_units(0);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(logical_unit_block_device(units[0]), "/dev/sda");
  EXPECT_EQ(logical_unit_block_device(units[1]), "/dev/sdb");
  EXPECT_TRUE(std::filesystem::exists(tree.real("/dev/sdb")));
  // LU 0 has 2048 units of 4194304 bytes. LU 1 has 12 units, 48 MiB divided by factor 3, which is
  // 16 MiB.
  EXPECT_EQ(block_device_size("sda"), std::uint64_t{2048} * 4194304);
  EXPECT_EQ(block_device_size("sdb"), 16u * 1048576);
  EXPECT_EQ(read_sysfs_attribute(units[1] + "/unit_descriptor", "boot_lun_id"), "0x01");
  // writes() logs each write under the real device path the class path resolves to, together with
  // the written text.
  EXPECT_EQ(tree.writes(),
            (std::vector<std::string>{"/sys/devices/platform/ufshc0/host0/target0:0:0/0:0:0:0/delete: 1\n",
                                      "/sys/devices/platform/ufshc0/host0/scsi_host/host0/scan: - - -\n"}));
  EXPECT_EQ(device->violations(), std::vector<std::string>{});
}

// A written configuration takes effect when fDeviceInit clears; the rescan
// then shows the new LUs and reopening the device finds LU 0 again.
TEST_F(UfsSysfsTest, NewConfigurationAppearsAfterDeviceInitAndRescan) {
  tree.add_ufs_host({.host = 0});
  auto device = test::SimulatedUfsDevice::blank();
  // The device reports fDeviceInit set for two reads, then clear on the third; the configuration
  // is applied only then.
  device->set_device_init_reads(2);
  tree.attach(0, device);
  test::SimulatedBsgNodes nodes;
  nodes.add("/dev/bsg/ufs-bsg0", device);
  const UfsDevice before = UfsDevice::from_endpoint({"/dev/bsg/ufs-bsg0", 0});
  EXPECT_EQ(before.block_device, std::nullopt);

  test::ConfigSpec spec;
  spec.units[0] = test::UnitSpec{.num_alloc_units = 1024};
  spec.units[2] = test::UnitSpec{.boot_lun_id = 2, .memory_type = 3, .num_alloc_units = 12};
  auto handle = BsgHandle::open("/dev/bsg/ufs-bsg0");
  ASSERT_TRUE(handle) << handle.error();
  // Descriptor index 0x01 receives the new configuration, and flag 0x01 is the one polled below as
  // fDeviceInit.
  ASSERT_TRUE(handle->write_descriptor(0x01, 0, test::config_descriptor_bytes(spec)));
  ASSERT_TRUE(handle->set_flag(0x01, true));
  // Before it clears, the device still exposes its old configuration.
  EXPECT_TRUE(device->applied_lus().empty());
  EXPECT_EQ(handle->read_flag(0x01), true);
  EXPECT_EQ(handle->read_flag(0x01), true);
  EXPECT_EQ(handle->read_flag(0x01), false);
  ASSERT_EQ(device->applied_lus().size(), 2u);

  write_file("/sys/class/scsi_host/host0/scan", "- - -\n");
  ASSERT_TRUE(tree.settle());
  // reopen looks the host up again and now finds LU 0 as /dev/sda, which before had no block
  // device.
  const UfsDevice after = before.reopen();
  EXPECT_EQ(after.block_device, "/dev/sda");
  const auto units = host_logical_units(0);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units[1].ends_with(":2"));
  EXPECT_EQ(read_sysfs_attribute(units[1] + "/unit_descriptor", "boot_lun_id"), "0x02");
  EXPECT_EQ(block_device_size("/dev/sdb"), 16u * 1048576);
  EXPECT_EQ(device->violations(), std::vector<std::string>{});
}

TEST(UfsSysfsScan, MalformedScanIsAViolation) {
  // Uses its own tree rather than the fixture, whose TearDown would fail on the one violation
  // expected here.
  SimulatedSysfs tree;
  ScopedHostRoot root(tree.root());
  tree.add_ufs_host({.host = 0});
  write_file("/sys/class/scsi_host/host0/scan", "all\n");
  ASSERT_TRUE(tree.settle());
  EXPECT_EQ(tree.violations().size(), 1u);
}

}  // namespace
}  // namespace brannix
