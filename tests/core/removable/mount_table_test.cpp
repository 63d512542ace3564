/*
 * Checks the reader of /proc/mounts and the device-name helpers built on it. The parsing functions
 * are tested on plain strings. The ProcFixture tests write proc/mounts, proc/swaps and a sysfs
 * block tree under a temporary root that is installed as the host root, so read_mount_table,
 * mounts_at_or_below, in_use_reasons and mount_points_of_disk read those files instead of the
 * machine's.
 */
#include "core/removable/mount_table.hpp"

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/storage_printers.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using Strings = std::vector<std::string>;

// Only the escapes seen here are decoded: \040 space, \011 tab, \012 newline and \134 backslash,
// while \041 is kept as its four characters. Decoding the backslash after the others is what stops
// \134040 from becoming a backslash and then a space.
TEST(MountTable, UnescapesOctalEscapesWithTheBackslashLast) {
  EXPECT_EQ(unescape_mount_path("/media/my\\040card"), "/media/my card");
  EXPECT_EQ(unescape_mount_path("/a\\011b\\012c"), "/a\tb\nc");
  EXPECT_EQ(unescape_mount_path("/back\\134slash"), "/back\\slash");
  // An escaped backslash followed by 040 stays a backslash and 040.
  EXPECT_EQ(unescape_mount_path("/x\\134040"), "/x\\040");
  EXPECT_EQ(unescape_mount_path("/plain\\041"), "/plain\\041");
}

// An entry needs a first field that begins with "/dev/", so /devx/sda is no device, and it needs a
// second field. Fields split on spaces or tabs, leading and trailing blanks are ignored, and the
// mount point comes back unescaped.
TEST(MountTable, ParsesDeviceLinesOnly) {
  struct Case {
    std::string line;
    std::optional<MountEntry> entry;
  };
  const Case cases[] = {
      {"/dev/sda1 /media/a\\040b ext4 rw,relatime 0 0", MountEntry{"/dev/sda1", "/media/a b"}},
      {"  /dev/sdb\t/x  ", MountEntry{"/dev/sdb", "/x"}},
      {"proc /proc proc rw 0 0", std::nullopt},
      {"tmpfs /run tmpfs rw 0 0", std::nullopt},
      {"/dev/sda1", std::nullopt},
      {"", std::nullopt},
      {"/devx/sda /y ext4", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_mount_line(c.line), c.entry) << c.line;
}

class ProcFixture : public testing::Test {
 protected:
  test::TempDir root;
  test::SysBlockTree tree{root.path()};
  std::optional<ScopedHostRoot> scoped;

  // Installed in SetUp, so every read in the test body goes to this fixture's temporary root.
  void SetUp() override { scoped.emplace(root.str()); }
  void mounts(std::string_view text) { root.write("proc/mounts", text); }
};

// Non-device lines such as sysfs and tmpfs are skipped, the rest keep their order in the file, and
// the last line needs no newline.
TEST_F(ProcFixture, ReadsTheDeviceEntriesInFileOrder) {
  mounts(
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/vda / ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /run/brannixos-media/sdb1 vfat ro 0 0\n"
      "/dev/mmcblk1p1 /media/my\\040card ext4 ro 0 0");
  EXPECT_EQ(read_mount_table(),
            (std::vector<MountEntry>{
                {"/dev/vda", "/"}, {"/dev/sdb1", "/run/brannixos-media/sdb1"}, {"/dev/mmcblk1p1", "/media/my card"}}));
}

// With no proc/mounts, proc/swaps or sysfs entries written, each query answers empty instead of
// failing.
TEST_F(ProcFixture, UnreadableTablesGiveNothing) {
  EXPECT_TRUE(read_mount_table().empty());
  EXPECT_TRUE(mounts_at_or_below("/").empty());
  EXPECT_TRUE(in_use_reasons("/dev/sda").empty());
  EXPECT_TRUE(mount_points_of_disk("/dev/sda").empty());
}

// Order is by path length, longest first: @stock-snapshots has 39 characters and the top itself
// 22, so a mount comes before the one it sits on. The repeated home mount appears once, and the
// tmpfs line counts although it is no device. /run above, and the -root and -installed siblings
// that only share the prefix, are left out.
TEST_F(ProcFixture, MountsAtOrBelowComeLongestFirstAndOnce) {
  mounts(
      "/dev/sda3 /run/brannixos-install btrfs rw 0 0\n"
      "/dev/sda3 /run/brannixos-install/proc btrfs rw 0 0\n"
      "/dev/sda3 /run/brannixos-install-root btrfs rw 0 0\n"
      "/dev/sda3 /run/brannixos-install/home btrfs rw 0 0\n"
      "tmpfs /run/brannixos-install/@stock-snapshots tmpfs rw 0 0\n"
      "/dev/sda3 /run/brannixos-install/a\\040b btrfs rw 0 0\n"
      "/dev/sda3 /run/brannixos-install/home btrfs rw 0 0\n"
      "/dev/sda3 /run/brannixos-installed btrfs rw 0 0\n"
      "/dev/sda3 /run btrfs rw 0 0\n");
  EXPECT_EQ(mounts_at_or_below("/run/brannixos-install"),
            (Strings{"/run/brannixos-install/@stock-snapshots", "/run/brannixos-install/home",
                     "/run/brannixos-install/proc", "/run/brannixos-install/a b", "/run/brannixos-install"}));
  EXPECT_EQ(mounts_at_or_below("/run/brannixos-install-root"), Strings{"/run/brannixos-install-root"});
  EXPECT_TRUE(mounts_at_or_below("/run/brannixos-install/home/x").empty());
}

// Each pair is a name and the disk it maps to. A p-numbered partition keeps its disk's number
// (mmcblk0p1 gives mmcblk0), an sd partition loses its digits, a bare name gains /dev/ and a
// doubled /dev/ collapses. The other rows pin the result for names outside those shapes.
TEST(DeviceNames, ParentDisk) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/mmcblk0p1", "/dev/mmcblk0"}, {"/dev/nvme0n1p2", "/dev/nvme0n1"}, {"/dev/sda1", "/dev/sda"},
      {"/dev/sdp3", "/dev/sdp"},          {"/dev/sdp", "/dev/sdp"},           {"/dev/sda", "/dev/sda"},
      {"/dev/mmcblk1", "/dev/mmcblk"},    {"/dev/mmcblk0p", "/dev/mmcblk0"},  {"mmcblk2p5", "/dev/mmcblk2"},
      {"/dev//dev/sdb2", "/dev/sdb"},     {"/dev/loop0p1", "/dev/loop"},      {"/dev/mmcblk0p1x", "/dev/mmcblk"},
  };
  for (const auto& [device, disk] : cases)
    EXPECT_EQ(parent_disk(device), disk) << device;
}

// A partition is the disk name plus digits when that name ends in a letter, or plus p and digits
// when it ends in a digit. Refused: the disk itself, extra letters (sdaa1, sdap1), a trailing
// letter, a p with no digits, and digits run straight onto a numbered disk (mmcblk12, loop01).
TEST(DeviceNames, IsPartitionOf) {
  struct Case {
    std::string candidate, disk;
    bool partition;
  };
  const Case cases[] = {
      {"/dev/sda1", "/dev/sda", true},
      {"/dev/mmcblk0p2", "/dev/mmcblk0", true},
      {"/dev/nvme0n1p12", "/dev/nvme0n1", true},
      {"/dev/sda", "/dev/sda", false},
      {"/dev/sdaa1", "/dev/sda", false},
      {"/dev/sdap", "/dev/sda", false},
      {"/dev/sdb1", "/dev/sda", false},
      {"/dev/sda1x", "/dev/sda", false},
      {"/dev/mmcblk10p1", "/dev/mmcblk1", false},
      {"/dev/mmcblk12", "/dev/mmcblk1", false},
      {"/dev/loop0p1", "/dev/loop0", true},
      {"/dev/loop01", "/dev/loop0", false},
      {"/dev/sdap1", "/dev/sda", false},
      {"/dev/mmcblk1p", "/dev/mmcblk1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_partition_of(c.candidate, c.disk), c.partition) << c.candidate << " of " << c.disk;
}

// Reasons come in three groups: mounts in file order, then swaps, then holders, the whole disk's
// before a partition's. The mount text keeps its \040 escape, while mount_points_of_disk unescapes
// it. mmcblk10p1 and /swapfile belong to no partition of mmcblk1.
TEST_F(ProcFixture, InUseReasonsListMountsThenSwapsThenHolders) {
  mounts(
      "/dev/mmcblk1p1 /media/my\\040card ext4 ro 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/mmcblk10p1 /other ext4 rw 0 0\n"
      "/dev/mmcblk1 /whole ext4 rw 0 0\n");
  root.write("proc/swaps",
             "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
             "/dev/mmcblk1p2                          partition\t1048572\t\t0\t\t-2\n"
             "/swapfile                               file\t\t1048572\t\t0\t\t-3\n");
  tree.add_disk("mmcblk1", "platform/mmc1/mmc1:aaaa", 1 << 21);
  for (const char* part : {"mmcblk1p1", "mmcblk1p2", "mmcblk1p3"})
    tree.add_partition("mmcblk1", part, std::string(1, part[8]));
  tree.add_holder("mmcblk1/mmcblk1p3", "dm-0");
  tree.add_holder("mmcblk1", "md0");
  EXPECT_EQ(in_use_reasons("/dev/mmcblk1"),
            (Strings{"/dev/mmcblk1p1 is mounted at /media/my\\040card", "/dev/mmcblk1 is mounted at /whole",
                     "/dev/mmcblk1p2 is an active swap device", "/dev/mmcblk1 is held by md0",
                     "/dev/mmcblk1p3 is held by dm-0"}));
  EXPECT_EQ(mount_points_of_disk("/dev/mmcblk1"), (Strings{"/media/my card", "/whole"}));
  EXPECT_TRUE(in_use_reasons("/dev/sdz").empty());
}

// No proc/swaps is written here: its absence drops only the swap group, and the mount reason still
// comes through.
TEST_F(ProcFixture, NoSwapSupportOnlyDropsSwapReasons) {
  mounts("/dev/sda2 /boot ext4 rw 0 0\n");
  EXPECT_EQ(in_use_reasons("/dev/sda"), Strings{"/dev/sda2 is mounted at /boot"});
}

}  // namespace
}  // namespace brannix
