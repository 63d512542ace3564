// script/bootstrap while another apt or dpkg holds one of their locks, as
// on a new machine during its own upgrades: it says so, waits, and goes on
// once the lock is free. In a private mount namespace, where a file of the
// test's stands over each lock file, and with stand-ins for apt-get and
// dpkg-query, so that nothing of the machine's apt is touched or waited for.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/fd.hpp"
#include "core/base/process.hpp"
#include "support/mount_namespace.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> apt_locks = {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock",
                                            "/var/lib/apt/lists/lock", "/var/cache/apt/archives/lock"};

// Every package installed but tmux; apt-get says what it was asked.
constexpr const char* dpkg_query_stand_in = R"(#!/bin/sh
for argument; do [ "$argument" = tmux ] && exit 1; done
exec /usr/bin/dpkg-query "$@"
)";
constexpr const char* apt_get_stand_in = R"(#!/bin/sh
echo "$*" >>"$APT_CALLS"
)";

struct HeldLock {
  const char* name;
  const char* path;
};

void PrintTo(const HeldLock& lock, std::ostream* out) {
  *out << lock.name;
}

class BootstrapWaits : public ::testing::TestWithParam<HeldLock> {
 protected:
  void SetUp() override {
    if (const std::string why = mount_namespaces_unavailable(); !why.empty())
      GTEST_SKIP() << why;
    for (const std::string& lock : apt_locks)
      if (!fs::is_regular_file(lock))
        GTEST_SKIP() << lock << " is missing: no Debian here";
  }
};

TEST_P(BootstrapWaits, ForAnotherAptsLockAndGoesOn) {
  if (!in_private_mount_namespace()) {
    rerun_in_private_mount_namespace();
    return;
  }
  TempDir dir{"brannix-bootstrap"};
  dir.write("bin/dpkg-query", dpkg_query_stand_in);
  dir.write("bin/apt-get", apt_get_stand_in);
  for (const char* tool : {"bin/dpkg-query", "bin/apt-get"})
    fs::permissions(dir / tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  for (std::size_t i = 0; i < apt_locks.size(); ++i) {
    const fs::path stand_in = dir / ("lock" + std::to_string(i));
    dir.write(stand_in.filename().string(), "");
    ASSERT_EQ(::mount(stand_in.c_str(), apt_locks[i].c_str(), nullptr, MS_BIND, nullptr), 0)
        << apt_locks[i] << ": " << std::strerror(errno);
  }

  // Held as apt holds it: a write lock of the whole file (fcntl).
  const int held = ::open(GetParam().path, O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  Fd holder(held);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder.get(), F_SETLK, &lock), 0) << std::strerror(errno);

  const fs::path calls = dir / "calls";
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> calls_while_held;
  const auto run = run_piped(
      SpawnRequest{.argv = {std::string(BRANNIX_SOURCE_DIR) + "/script/bootstrap"},
                   .environment = {{"PATH", (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                                   {"APT_CALLS", calls.string()}}},
      [&](std::string line) {
        std::lock_guard guard(mutex);
        // The script waits at this line until the lock is free: what
        // apt-get was asked so far, then the lock given up.
        if (line.starts_with("bootstrap: another apt or dpkg holds apt's lock: ")) {
          if (fs::exists(calls))
            calls_while_held.push_back(slurp(calls));
          lock.l_type = F_UNLCK;
          EXPECT_EQ(::fcntl(holder.get(), F_SETLK, &lock), 0) << std::strerror(errno);
        }
        lines.push_back(std::move(line));
      });
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->status.success()) << run->status.description();
  EXPECT_EQ(calls_while_held, std::vector<std::string>{});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "bootstrap: installing tmux",
                       "bootstrap: another apt or dpkg holds apt's lock: " + std::to_string(::getpid()) + " (" +
                           slurp("/proc/self/comm").substr(0, slurp("/proc/self/comm").find('\n')) +
                           "); waiting for it (up to 600 s)",
                       "bootstrap: apt's lock is free; going on"}));
  // apt-get waits itself too, where it can (another apt that takes the
  // lock in between).
  EXPECT_EQ(slurp(calls), "-o DPkg::Lock::Timeout=600 update -qq\n"
                          "-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends tmux\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, BootstrapWaits,
                         ::testing::Values(HeldLock{"Frontend", "/var/lib/dpkg/lock-frontend"},
                                           HeldLock{"Dpkg", "/var/lib/dpkg/lock"},
                                           HeldLock{"Lists", "/var/lib/apt/lists/lock"},
                                           HeldLock{"Archives", "/var/cache/apt/archives/lock"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix::test
