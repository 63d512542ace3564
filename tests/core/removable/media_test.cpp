#include "core/removable/media.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/storage_printers.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

constexpr std::uint64_t gib_sectors = (1ull << 30) / 512;

class MediaFixture : public testing::Test {
 protected:
  test::TempDir root;
  test::SysBlockTree tree{root.path()};
  std::optional<ScopedHostRoot> scoped;

  void SetUp() override {
    tree.add_disk("mmcblk0", "platform/mmc0/mmc0:0001", 8 * gib_sectors);
    tree.set("mmcblk0", "device/type", "MMC");
    tree.add_partition("mmcblk0", "mmcblk0p1", "1");
    tree.add_disk("mmcblk1", "platform/mmc1/mmc1:aaaa", gib_sectors);
    tree.set("mmcblk1", "device/type", "SD");
    tree.add_partition("mmcblk1", "mmcblk1p1", "1");
    tree.add_disk("sda", "platform/ufs/host0/target0:0:0/0:0:0:0", 8 * gib_sectors);
    tree.add_disk("sdb", "platform/xhci/usb1/1-1/host1/target1:0:0/1:0:0:0", 64);  // small media count too
    tree.add_disk("sdc", "platform/xhci/usb1/1-2/host2/target2:0:0/2:0:0:0", gib_sectors);
    scoped.emplace(root.str());
  }
};

TEST_F(MediaFixture, MountedMediaAreTheSdAndUsbEntriesInTableOrder) {
  root.write("proc/mounts",
             "/dev/mmcblk0p1 / ext4 rw 0 0\n"
             "/dev/sdb /media/usb\\040stick vfat ro 0 0\n"
             "tmpfs /run tmpfs rw 0 0\n"
             "/dev/mmcblk1p1 /media/sd ext4 ro 0 0\n"
             "/dev/sda1 /data ext4 rw 0 0\n"
             "/dev/mapper/crypt /secret ext4 rw 0 0\n"
             "/dev/sdc2 /run/brannixos-media/sdc2 ext4 ro 0 0\n");
  EXPECT_EQ(mounted_removable_media(), (std::vector<RemovableMedium>{{"/dev/sdb", "/media/usb stick"},
                                                                     {"/dev/mmcblk1p1", "/media/sd"},
                                                                     {"/dev/sdc2", "/run/brannixos-media/sdc2"}}));
}

TEST_F(MediaFixture, ReleaseTouchesOnlyTheInstallersMountsOfTheTarget) {
  // Nothing here is really mounted: umount fails and is ignored, and the
  // empty directories of the target's media mounts are removed. Those that
  // this process did not make are another installer's (a second console
  // reads from them) and stay.
  root.write("proc/mounts",
             "/dev/sdc1 /run/brannixos-media/sdc1 ext4 ro 0 0\n"
             "/dev/sdc /run/brannixos-media/sdc ext4 ro 0 0\n"
             "/dev/sdc2 /run/brannixos-media/sdc2 ext4 ro 0 0\n"
             "/dev/sdc3 /run/brannixos-media-other/sdc3 ext4 ro 0 0\n"
             "/dev/sdb1 /run/brannixos-media/sdb1 ext4 ro 0 0\n"
             "/dev/sdc4 /media/sdc4 ext4 ro 0 0\n"
             "/dev/sdc5 /run/brannixos-media/sdc5 ext4 ro 0 0\n");
  for (const char* dir : {"run/brannixos-media/sdc1", "run/brannixos-media/sdc", "run/brannixos-media-other/sdc3",
                          "run/brannixos-media/sdb1", "media/sdc4", "run/brannixos-media/sdc5"})
    root.mkdir(dir);
  for (const char* own : {"/run/brannixos-media/sdc1", "/run/brannixos-media/sdc", "/run/brannixos-media/sdc2",
                          "/run/brannixos-media-other/sdc3", "/run/brannixos-media/sdb1", "/media/sdc4"})
    note_own_media_mount(own);
  root.write("run/brannixos-media/sdc2/bundle.tar.zst", "data");  // never deleted
  release_media_mounts("/dev/sdc");
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/sdc1"));
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/sdc"));
  EXPECT_TRUE(std::filesystem::exists(root / "run/brannixos-media/sdc2/bundle.tar.zst"));
  EXPECT_TRUE(std::filesystem::exists(root / "run/brannixos-media-other/sdc3"));
  EXPECT_TRUE(std::filesystem::exists(root / "run/brannixos-media/sdb1"));
  EXPECT_TRUE(std::filesystem::exists(root / "media/sdc4"));
  EXPECT_TRUE(std::filesystem::exists(root / "run/brannixos-media/sdc5"));
}

// A medium without a partition table is mounted whole; as the target it
// is released like a partitioned one, whatever its name ends in, and a
// disk whose name only starts like the target's keeps its mounts.
TEST_F(MediaFixture, AWholeDiskTargetIsReleased) {
  root.write("proc/mounts",
             "/dev/mmcblk1 /run/brannixos-media/mmcblk1 ext4 ro 0 0\n"
             "/dev/mmcblk12 /run/brannixos-media/mmcblk12 ext4 ro 0 0\n"
             "/dev/loop0 /run/brannixos-media/loop0 ext4 ro 0 0\n"
             "/dev/loop0p1 /run/brannixos-media/loop0p1 ext4 ro 0 0\n");
  for (const char* dir : {"run/brannixos-media/mmcblk1", "run/brannixos-media/mmcblk12", "run/brannixos-media/loop0",
                          "run/brannixos-media/loop0p1"}) {
    root.mkdir(dir);
    note_own_media_mount(std::string("/") + dir);
  }
  release_media_mounts("/dev/mmcblk1");
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/mmcblk1"));
  EXPECT_TRUE(std::filesystem::exists(root / "run/brannixos-media/mmcblk12"));
  release_media_mounts("/dev/loop0");
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/loop0"));
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/loop0p1"));
  EXPECT_TRUE(std::filesystem::exists(root / "run/brannixos-media/mmcblk12"));
}

}  // namespace
}  // namespace brannix
