#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "core/removable/media.hpp"
#include "support/processes.hpp"
#include "support/sys_block_tree.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// A board with a USB disk, its /run open to every user as the board's is,
// and the user nobody beside root.
class MediaUsers : public testing::Test {
 protected:
  test::TempDir root;
  test::SysBlockTree tree{root.path()};
  std::optional<ScopedHostRoot> scoped;
  test::OtherUser nobody;

  void SetUp() override {
    const auto user = test::user_nobody();
    if (!user)
      GTEST_SKIP() << user.error();
    nobody = *user;
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    tree.add_disk("sdc", "platform/xhci/usb1/1-2/host2/target2:0:0/2:0:0:0", (1ull << 30) / 512);
    scoped.emplace(root.str());
  }
};

// The instances' lock file is closed to other users: nobody cannot hold a
// share of it, which would pass for a live installer's and keep the mounts
// that a killed one left for good.
TEST_F(MediaUsers, NobodyHoldsNoShareOfTheInstancesLock) {
  // A mount an ended installer left; no medium here mounts (the disk is no
  // real device), but each mount is tried with this process's share held.
  root.write("proc/mounts", "/dev/sdc7 /run/brannixos-media/sdc7 ext4 ro 0 0\n");
  root.mkdir("run/brannixos-media/sdc7");
  const auto media = automount_removable_media();
  ASSERT_TRUE(media) << media.error();
  EXPECT_EQ(*media, std::vector<RemovableMedium>{});
  const fs::path file = root / "run/brannixos-media/.instances";
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const std::string path = file.string();
  std::optional<test::LockHolder> share;
  try {
    share.emplace(
        test::LockHolder::running_as(nobody, [&] { return test::read_lock_of(path); }, "share the lock of " + path));
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(share) << "nobody holds a share of " << path;

  std::vector<std::string> logged;
  EXPECT_TRUE(release_media_mounts("/dev/sdc", [&](std::string line) { logged.push_back(std::move(line)); }));
  EXPECT_EQ(logged, std::vector<std::string>{"unmounting /run/brannixos-media/sdc7 left by an earlier attempt"});
  EXPECT_FALSE(fs::exists(root / "run/brannixos-media/sdc7"));
}

}  // namespace
}  // namespace brannix
