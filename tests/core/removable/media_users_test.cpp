#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
  uid_t nobody = 0;
  gid_t nobody_group = 0;

  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to run processes as another user";
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr)
      GTEST_SKIP() << "no user nobody";
    nobody = entry->pw_uid;
    nobody_group = entry->pw_gid;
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
  const uid_t uid = nobody;
  const gid_t gid = nobody_group;
  std::optional<test::LockHolder> share;
  try {
    share.emplace(test::LockHolder::running(
        [&] {
          if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            return false;
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          struct flock whole {};
          whole.l_type = F_RDLCK;
          whole.l_whence = SEEK_SET;
          return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
        },
        "share the lock of " + path));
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
