#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "core/base/install_lock.hpp"
#include "support/mount_namespace.hpp"
#include "support/installer_lock.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// What a process of another user binds the lock's name with.
enum class NameSocket { Datagram, Stream, StreamNotListening };

struct Squatter {
  std::string name;
  NameSocket socket;
  // Whether it has the installer's name: a name is bound once per kind of
  // socket, and the installer's is a stream socket's.
  bool same_name = true;
};

void PrintTo(const Squatter& row, std::ostream* out) {
  *out << row.name;
}

// A board's /run in a fixture tree, and its /proc, with the user nobody
// beside root. The tree is open to every user, as / and /run are: only
// the lock's own file keeps others out.
class LockUsers : public ::testing::Test {
 protected:
  LockUsers() {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    dir.mkdir("run");
    dir.symlink("/proc", "proc");
  }

  void SetUp() override {
    const auto user = test::user_nobody();
    if (!user)
      GTEST_SKIP() << user.error();
    nobody = *user;
  }

  [[nodiscard]] fs::path lock_file() const { return dir / "run/brannixos-installer.lock"; }

  // The lock's abstract socket name, as anyone can work it out.
  [[nodiscard]] std::string lock_name() const {
    struct stat status {};
    if (::stat((dir / "run").c_str(), &status) != 0)
      throw std::runtime_error("stat run");
    return fmt::format("brannixos-installer.lock@{}:{}:{}", major(status.st_dev), minor(status.st_dev),
                       status.st_ino);
  }

  // A child that drops to nobody, then runs `work` (only plain calls: the
  // test may have threads) and holds what it made until its end.
  [[nodiscard]] test::LockHolder as_nobody(const std::function<bool()>& work, std::string_view what) const {
    return test::LockHolder::running_as(nobody, work, what);
  }

  // nobody binds the lock's name before any installer.
  [[nodiscard]] test::LockHolder nobody_binding(NameSocket kind) const {
    const std::string name = lock_name();
    return as_nobody(
        [&] {
          const int socket =
              ::socket(AF_UNIX, (kind == NameSocket::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::memcpy(address.sun_path + 1, name.data(), name.size());
          const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
          return socket >= 0 && ::bind(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                 (kind != NameSocket::Stream || ::listen(socket, 1) == 0);
        },
        "bind " + name);
  }

  test::TempDir dir;
  ScopedHostRoot root{dir.str()};
  test::OtherUser nobody;
};

class NameHeldByNobody : public LockUsers, public ::testing::WithParamInterface<Squatter> {};

// A process of another user that binds the lock's name first holds
// nothing: the look and the take pass it over, each with one warning that
// names it, and the take holds the lock by its file alone, which another
// installer still meets (and names by the number in it). A name of
// another kind of socket is no concern of the installer's: no warning.
TEST_P(NameHeldByNobody, StopsNoInstallAndIsNamedInAWarning) {
  test::LockHolder squatter = nobody_binding(GetParam().socket);
  const std::string held_by = fmt::format("warning: the install lock's name is held by pid {} (uid {}), which is not root",
                                          squatter.pid(), nobody.uid);
  const auto warned = [&](std::string_view then) {
    return GetParam().same_name ? std::vector<std::string>{held_by + " — " + std::string(then)}
                                : std::vector<std::string>{};
  };

  const InstallLockLook look = install_lock_holder();
  EXPECT_EQ(look.holder, std::nullopt);
  EXPECT_EQ(look.warnings, warned("it holds no lock"));
  auto dry = look_at_install_lock();
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_FALSE(dry->held());
  EXPECT_EQ(dry->warnings(), warned("it holds no lock"));
  {
    auto real = take_install_lock();
    ASSERT_TRUE(real) << real.error();
    EXPECT_TRUE(real->held());
    EXPECT_EQ(real->warnings(), warned("it holds no lock; this installer holds the lock by its file alone"));
  }

  test::LockHolder other = test::installer_holding_the_lock();
  EXPECT_EQ(install_lock_holder().holder, std::to_string(other.pid()));
  auto refused = take_install_lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), test::install_lock_refusal(other.pid()));
  auto refused_dry = look_at_install_lock();
  ASSERT_FALSE(refused_dry);
  EXPECT_EQ(refused_dry.error(), test::install_lock_refusal(other.pid()));
}

INSTANTIATE_TEST_SUITE_P(Sockets, NameHeldByNobody,
                         ::testing::Values(Squatter{"Datagram", NameSocket::Datagram, false},
                                           Squatter{"Stream", NameSocket::Stream},
                                           Squatter{"StreamNotListening", NameSocket::StreamNotListening}),
                         [](const auto& info) { return info.param.name; });

// nobody fills the queue of the holder's name with connections that no
// one accepts: a look can no longer connect, and finds the holder all the
// same, by who holds the name's socket.
TEST_F(LockUsers, AHolderWhoseNameTakesNoMoreConnectionsIsStillNamed) {
  test::LockHolder other = test::installer_holding_the_lock();
  ASSERT_TRUE(fs::remove(lock_file()));
  const std::string name = lock_name();
  test::LockHolder flood = as_nobody(
      [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // Far more than any queue the kernel allows.
        for (int made = 0; made < 1 << 20; ++made) {
          const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (socket < 0)
            return false;
          const int connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), length);
          const int error = errno;
          // What is queued stays queued when its end is closed.
          ::close(socket);
          if (connected < 0)
            return error == EAGAIN;
        }
        return false;
      },
      "fill the queue of " + name);
  EXPECT_EQ(install_lock_holder().holder, std::to_string(other.pid()));
  auto refused = take_install_lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), test::install_lock_refusal(other.pid()));
}

// The lock's file is closed to other users: nobody cannot open it to hold
// a lock on it, so nothing of theirs stops an install.
TEST_F(LockUsers, NobodyCannotLockItsFile) {
  {
    auto made = take_install_lock();
    ASSERT_TRUE(made) << made.error();
  }
  const std::string path = lock_file().string();
  std::optional<test::LockHolder> share;
  try {
    share.emplace(as_nobody([&] { return test::read_lock_of(path); }, "lock " + path));
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(share) << "nobody holds a lock on " << path;
  EXPECT_EQ(install_lock_holder().holder, std::nullopt);
  auto taken = take_install_lock();
  EXPECT_TRUE(taken) << taken.error();
}

// A person's file mounted over the lock's path is no lock file of the
// installer's: the take refuses it, saying so, and what the file holds is
// kept.
TEST_F(LockUsers, AFileMountedAtItsPlaceIsRefusedAndKept) {
  if (!test::in_private_mount_namespace()) {
    if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
      GTEST_SKIP() << reason;
    return test::rerun_in_private_mount_namespace();
  }
  dir.write("keep", "keep-me\n");
  dir.write("run/brannixos-installer.lock", "");
  ASSERT_EQ(::mount((dir / "keep").c_str(), lock_file().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto lock = take_install_lock();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "/run/brannixos-installer.lock: not a regular file of its own — a file is mounted there");
  EXPECT_EQ(install_lock_holder().holder, std::nullopt);
  EXPECT_EQ(test::slurp(lock_file()), "keep-me\n");
  ASSERT_EQ(::umount(lock_file().c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(test::slurp(dir / "keep"), "keep-me\n");
}

}  // namespace
}  // namespace brannix
