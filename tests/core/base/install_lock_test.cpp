#include "core/base/install_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/installer_lock.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// The look of a dry run and the take of a real one are both refused,
// with `refusal`.
void expect_look_and_take_refused(const std::string& refusal) {
  auto dry = look_at_install_lock();
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error(), refusal);
  auto real = take_install_lock();
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error(), refusal);
}

// A board's /run in a fixture tree.
class InstallLockTest : public ::testing::Test {
 protected:
  InstallLockTest() { dir.mkdir("run"); }

  [[nodiscard]] fs::path lock_file() const { return dir / "run/brannixos-installer.lock"; }

  test::TempDir dir;
  ScopedHostRoot root{dir.str()};
};

TEST_F(InstallLockTest, ADryRunTakesNone) {
  auto lock = look_at_install_lock();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_EQ(install_lock_holder().holder, std::nullopt);
}

// A dry run looks: while another installer holds the lock it refuses as a
// real run does, and what it looked at is still held by the other.
TEST_F(InstallLockTest, ADryRunRefusesWhileAnotherHoldsItAndLeavesItHeld) {
  test::LockHolder other = test::LockHolder::start(lock_file().string());
  EXPECT_EQ(install_lock_holder().holder, std::to_string(other.pid()));
  ASSERT_NO_FATAL_FAILURE(expect_look_and_take_refused(test::install_lock_refusal(other.pid())));
  EXPECT_EQ(test::slurp(lock_file()), fmt::format("{}\n", other.pid()));
  other.end();
  EXPECT_EQ(install_lock_holder().holder, std::nullopt);
  auto after = look_at_install_lock();
  EXPECT_TRUE(after) << after.error();
}

// A person who removes the file of a lock that looks stale removes nothing
// of the lock: a second take (or a look) finds it held, by the listener on
// its name, and makes nothing of the file it created meanwhile. This
// process's own lock is no other installer's to the look.
TEST_F(InstallLockTest, HoldsWhenItsFileIsRemovedWhileHeld) {
  auto first = take_install_lock();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(install_lock_holder().holder, std::nullopt);
  fs::remove(lock_file());
  auto second = take_install_lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), test::install_lock_refusal(::getpid()));
  // Once the first has ended, its lock is free.
  *first = InstallLock{};
  auto third = take_install_lock();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(test::slurp(lock_file()), fmt::format("{}\n", ::getpid()));
}

// Boards laid out side by side (each a /run of its own) have locks of
// their own, whatever their files are called.
TEST_F(InstallLockTest, EachRunDirectoryHasALockOfItsOwn) {
  auto here = take_install_lock();
  ASSERT_TRUE(here) << here.error();
  test::TempDir other_board;
  other_board.mkdir("run");
  const ScopedHostRoot other_root(other_board.str());
  auto there = take_install_lock();
  EXPECT_TRUE(there) << there.error();
}

// The holder's number replaces whatever the file held before.
TEST_F(InstallLockTest, TheHolderWritesItsNumber) {
  dir.write("run/brannixos-installer.lock", "123456789\nleft over\n");
  auto lock = take_install_lock();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(test::slurp(lock_file()), fmt::format("{}\n", ::getpid()));
}

// Another process's lock refuses with its number, this process's own
// second take too; once the holder has died, its lock is taken.
TEST_F(InstallLockTest, IsRefusedWhileHeldAndTakenOnceItsHolderDied) {
  {
    test::LockHolder other = test::LockHolder::start(lock_file().string());
    auto refused = take_install_lock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), test::install_lock_refusal(other.pid()));
    other.end();
    auto taken = take_install_lock();
    ASSERT_TRUE(taken) << taken.error();
    auto again = take_install_lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), test::install_lock_refusal(::getpid()));
  }
  // Dropped with its holder.
  auto taken = take_install_lock();
  EXPECT_TRUE(taken) << taken.error();
}

// The listener on the lock's name proves its holder: with the file
// removed, the look and the take still name that process, as they do
// while the file is there.
TEST_F(InstallLockTest, AHolderIsNamedByItsNameWhenItsFileIsGone) {
  test::LockHolder other = test::installer_holding_the_lock();
  EXPECT_EQ(install_lock_holder().holder, std::to_string(other.pid()));
  ASSERT_TRUE(fs::remove(lock_file()));
  EXPECT_EQ(install_lock_holder().holder, std::to_string(other.pid()));
  ASSERT_NO_FATAL_FAILURE(expect_look_and_take_refused(test::install_lock_refusal(other.pid())));
  other.end();
  auto taken = take_install_lock();
  EXPECT_TRUE(taken) << taken.error();
}

// A lock let go takes its holder's number out of the file: nothing there
// names a process that holds nothing.
TEST_F(InstallLockTest, ALockLetGoLeavesNoNumber) {
  {
    auto lock = take_install_lock();
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(test::slurp(lock_file()), fmt::format("{}\n", ::getpid()));
  }
  EXPECT_EQ(test::slurp(lock_file()), "");
  EXPECT_EQ(install_lock_holder().holder, std::nullopt);
}

// The number of a process that ended. It may be taken by a new process
// some day, but not within a test.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

// A lock held on a file whose number is a process's that ended (a killed
// holder's, left there) names no holder: "unknown", never that number.
TEST_F(InstallLockTest, ANumberWhoseProcessEndedIsNeverNamed) {
  const pid_t ended = ended_process();
  dir.write("run/brannixos-installer.lock", fmt::format("{}\n", ended));
  fs::permissions(lock_file(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string path = lock_file().string();
  test::LockHolder other = test::LockHolder::running(
      [&] {
        // Locked as an installer locks it, and nothing written.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
      },
      "lock " + path);
  EXPECT_EQ(install_lock_holder().holder, "unknown");
  auto real = take_install_lock();
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error(), test::install_lock_refusal("unknown"));
}

// The look meets whatever lock the take would meet: a share (a read lock)
// of the file refuses both alike.
TEST_F(InstallLockTest, TheLookMeetsWhatTheTakeMeets) {
  test::LockHolder other = test::LockHolder::share(lock_file().string());
  EXPECT_EQ(install_lock_holder().holder, "unknown");
  ASSERT_NO_FATAL_FAILURE(expect_look_and_take_refused(test::install_lock_refusal("unknown")));
}

// The installer's lock file is its own user's and closed to everyone else;
// one that is open to others (anyone may have opened it and hold a lock on
// it that proves nothing) is replaced by a new one, so that no such lock
// stops an install, and the look counts none either.
TEST_F(InstallLockTest, AFileOpenToOthersIsReplaced) {
  {
    auto made = take_install_lock();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(fs::status(lock_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  dir.write("run/brannixos-installer.lock", "");
  fs::permissions(lock_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  test::LockHolder other = test::LockHolder::share(lock_file().string());
  EXPECT_EQ(install_lock_holder().holder, std::nullopt);
  auto lock = take_install_lock();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(test::slurp(lock_file()), fmt::format("{}\n", ::getpid()));
  EXPECT_EQ(fs::status(lock_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

struct NoLockFile {
  std::string name;
  void (*lay_out)(const test::TempDir& dir);
  std::string error;
};

void PrintTo(const NoLockFile& row, std::ostream* out) {
  *out << row.name;
}

class InstallLockRefuses : public InstallLockTest, public ::testing::WithParamInterface<NoLockFile> {};

// What is not a plain file of its own at the lock's place is never
// locked, written or followed: a link's target, or the other name of a
// hard link, stays as it was.
TEST_P(InstallLockRefuses, WhatIsNoFileOfItsOwn) {
  dir.write("run/elsewhere", "kept\n");
  GetParam().lay_out(dir);
  auto lock = take_install_lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), GetParam().error);
  EXPECT_EQ(test::slurp(dir / "run/elsewhere"), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallLockRefuses,
    ::testing::Values(
        NoLockFile{"link_to_a_file",
                   [](const test::TempDir& dir) {
                     dir.symlink((dir / "run/elsewhere").string(), "run/brannixos-installer.lock");
                   },
                   "open /run/brannixos-installer.lock: Too many levels of symbolic links (os error 40)"},
        NoLockFile{"hard_link_to_a_file",
                   [](const test::TempDir& dir) {
                     fs::create_hard_link(dir / "run/elsewhere", dir / "run/brannixos-installer.lock");
                   },
                   "/run/brannixos-installer.lock: not a regular file of its own"},
        NoLockFile{"dangling_link",
                   [](const test::TempDir& dir) { dir.symlink((dir / "missing").string(), "run/brannixos-installer.lock"); },
                   "open /run/brannixos-installer.lock: Too many levels of symbolic links (os error 40)"},
        NoLockFile{"fifo",
                   [](const test::TempDir& dir) {
                     ASSERT_EQ(::mkfifo((dir / "run/brannixos-installer.lock").c_str(), 0600), 0);
                   },
                   "/run/brannixos-installer.lock: not a regular file of its own"},
        NoLockFile{"directory", [](const test::TempDir& dir) { dir.mkdir("run/brannixos-installer.lock"); },
                   "/run/brannixos-installer.lock: not a regular file of its own"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
