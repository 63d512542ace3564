#include "core/base/install_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

std::string refusal(pid_t holder) {
  return fmt::format("another brannixos-installer (pid {}) is installing; wait for it to end", holder);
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
  auto lock = take_install_lock(true);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(lock_file()));
}

// The holder's number replaces whatever the file held before.
TEST_F(InstallLockTest, TheHolderWritesItsNumber) {
  dir.write("run/brannixos-installer.lock", "123456789\nleft over\n");
  auto lock = take_install_lock(false);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(test::slurp(lock_file()), fmt::format("{}\n", ::getpid()));
}

// Another process's lock refuses with its number, this process's own
// second take too; once the holder has died, its lock is taken.
TEST_F(InstallLockTest, IsRefusedWhileHeldAndTakenOnceItsHolderDied) {
  {
    test::LockHolder other = test::LockHolder::start(lock_file().string());
    auto refused = take_install_lock(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal(other.pid()));
    other.end();
    auto taken = take_install_lock(false);
    ASSERT_TRUE(taken) << taken.error();
    auto again = take_install_lock(false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), refusal(::getpid()));
  }
  // Dropped with its holder.
  auto taken = take_install_lock(false);
  EXPECT_TRUE(taken) << taken.error();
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

// What is not a plain file at the lock's place is never locked, written or
// followed: a link's target stays as it was.
TEST_P(InstallLockRefuses, WhatIsNoFileOfItsOwn) {
  dir.write("elsewhere", "kept\n");
  GetParam().lay_out(dir);
  auto lock = take_install_lock(false);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), GetParam().error);
  EXPECT_EQ(test::slurp(dir / "elsewhere"), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallLockRefuses,
    ::testing::Values(
        NoLockFile{"link_to_a_file",
                   [](const test::TempDir& dir) { dir.symlink((dir / "elsewhere").string(), "run/brannixos-installer.lock"); },
                   "open /run/brannixos-installer.lock: Too many levels of symbolic links (os error 40)"},
        NoLockFile{"dangling_link",
                   [](const test::TempDir& dir) { dir.symlink((dir / "missing").string(), "run/brannixos-installer.lock"); },
                   "open /run/brannixos-installer.lock: Too many levels of symbolic links (os error 40)"},
        NoLockFile{"fifo",
                   [](const test::TempDir& dir) {
                     ASSERT_EQ(::mkfifo((dir / "run/brannixos-installer.lock").c_str(), 0600), 0);
                   },
                   "/run/brannixos-installer.lock: not a regular file"},
        NoLockFile{"directory", [](const test::TempDir& dir) { dir.mkdir("run/brannixos-installer.lock"); },
                   "open /run/brannixos-installer.lock: Is a directory (os error 21)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
