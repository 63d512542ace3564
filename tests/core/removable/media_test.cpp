#include "core/removable/media.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/blocked_open.hpp"
#include "support/processes.hpp"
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

  // Releases the media mounts of `target`; the lines it logged.
  std::vector<std::string> release(std::string_view target) {
    std::vector<std::string> logged;
    const auto released = release_media_mounts(target, [&](std::string line) { logged.push_back(std::move(line)); });
    EXPECT_TRUE(released) << released.error();
    return logged;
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
  // this process did not make are another installer's (a second console,
  // alive, reads from them) and stay.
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
  const test::LockHolder other = test::LockHolder::share((root / "run/brannixos-media/.instances").string());
  EXPECT_EQ(release("/dev/sdc"), std::vector<std::string>{});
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
  EXPECT_EQ(release("/dev/mmcblk1"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/mmcblk1"));
  EXPECT_TRUE(std::filesystem::exists(root / "run/brannixos-media/mmcblk12"));
  EXPECT_EQ(release("/dev/loop0"), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/loop0"));
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/loop0p1"));
  EXPECT_TRUE(std::filesystem::exists(root / "run/brannixos-media/mmcblk12"));
}

// What stands at the instances' lock file when a mount that this process
// did not make is released.
struct InstancesFile {
  std::string name;
  // Lays it out below the fixture root.
  std::function<void(const test::TempDir&)> lay_out;
  // Another process holds a share of it then.
  bool held = false;
  bool released = false;
};

void PrintTo(const InstancesFile& row, std::ostream* out) {
  *out << row.name;
}

class LeftMount : public MediaFixture, public ::testing::WithParamInterface<InstancesFile> {};

// A medium's mount that this process did not make is released only when
// no installer that could have made it lives: the lock's file is there, a
// regular file of its own, and nobody else holds a share of it. Whatever
// else stands there is never followed or opened (a FIFO would hold the
// open), and tells nothing: the mount stays. A mount this process made goes
// without a word either way.
TEST_P(LeftMount, IsReleasedOnlyWhenNoInstallerThatCouldHaveMadeItLives) {
  const InstancesFile& row = GetParam();
  root.write("proc/mounts",
             "/dev/sdc6 /run/brannixos-media/sdc6 ext4 ro 0 0\n"
             "/dev/sdc7 /run/brannixos-media/sdc7 ext4 ro 0 0\n");
  root.mkdir("run/brannixos-media/sdc6");
  root.mkdir("run/brannixos-media/sdc7");
  root.write("run/precious", "precious\n");
  note_own_media_mount("/run/brannixos-media/sdc6");
  const std::filesystem::path file = root / "run/brannixos-media/.instances";
  ASSERT_NO_FATAL_FAILURE(row.lay_out(root));
  std::optional<test::LockHolder> other;
  if (row.held)
    other.emplace(test::LockHolder::share(file.string()));
  std::vector<std::string> logged;
  EXPECT_TRUE(test::ends_within(std::chrono::seconds(10), {file}, [&] { logged = release("/dev/sdc"); }))
      << "the release blocked on the lock's file";
  EXPECT_FALSE(std::filesystem::exists(root / "run/brannixos-media/sdc6"));
  EXPECT_EQ(std::filesystem::exists(root / "run/brannixos-media/sdc7"), !row.released);
  EXPECT_EQ(logged, row.released ? std::vector<std::string>{"unmounting /run/brannixos-media/sdc7 left by an earlier "
                                                            "attempt"}
                                 : std::vector<std::string>{});
  EXPECT_EQ(test::slurp(root / "run/precious"), "precious\n");
}

void nothing_there(const test::TempDir& /*root*/) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftMount,
    ::testing::Values(
        // The share of an installer that has ended went with it.
        InstancesFile{"ItsHolderKilled",
                      [](const test::TempDir& root) {
                        test::LockHolder::share((root / "run/brannixos-media/.instances").string()).end();
                      },
                      false, true},
        InstancesFile{"HeldByAnother", nothing_there, true},
        InstancesFile{"Missing", nothing_there},
        InstancesFile{"LinkToAFileNobodyHolds",
                      [](const test::TempDir& root) {
                        root.symlink((root / "run/precious").string(), "run/brannixos-media/.instances");
                      }},
        InstancesFile{"HardLinkOfAFileNobodyHolds",
                      [](const test::TempDir& root) {
                        std::filesystem::create_hard_link(root / "run/precious", root / "run/brannixos-media/.instances");
                      }},
        InstancesFile{"Fifo",
                      [](const test::TempDir& root) {
                        ASSERT_EQ(::mkfifo((root / "run/brannixos-media/.instances").c_str(), 0600), 0);
                      }},
        InstancesFile{"Directory",
                      [](const test::TempDir& root) { root.mkdir("run/brannixos-media/.instances"); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
