#include "core/removable/process_scan.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/host_paths.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using Found = std::vector<std::pair<pid_t, std::string>>;

// A fixture process in /proc: its links as the kernel shows them.
struct FixtureProcess {
  int pid;
  std::string comm;
  std::string root = "/";
  std::string cwd = "/";
  std::vector<std::string> fds = {"/dev/null", "pipe:[4242]"};
  std::string maps =
      "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/sh\n"
      "7f000000-7f001000 rw-p 00000000 00:00 0 \n";
  std::string mount_namespace = "mnt:[4026531840]";
};

Found found(const std::vector<PathUser>& users) {
  Found numbers;
  for (const PathUser& user : users)
    numbers.emplace_back(user.pid, user.name);
  return numbers;
}

// Whose root, working directory, open files or mapped files lie at or
// below a path, in our mount namespace: the processes an earlier attempt
// left using its mounts.
TEST(ProcessScan, UsersOfAPathByRootDirectoryFileOrMapping) {
  test::TempDir root;
  const ScopedHostRoot scoped(root.str());
  const std::string top = "/run/brannixos-install";
  const std::string chroot_root = "/run/brannixos-install-root";
  const std::vector<FixtureProcess> processes = {
      {.pid = 1, .comm = "init"},
      {.pid = 310, .comm = "kernel-install", .root = chroot_root, .cwd = chroot_root + "/boot"},
      {.pid = 40, .comm = "sh", .cwd = top},
      {.pid = 52, .comm = "btrfs", .fds = {"/dev/null", top + "/@stock-snapshots/x (deleted)"}},
      {.pid = 77, .comm = "daemon", .maps = "00400000-00452000 r-xp 00000000 08:02 17 " + top + "/usr/lib/a b.so\n"},
      // A sibling whose name only starts the same, and a process in
      // another mount namespace, whose paths are not ours.
      {.pid = 90, .comm = "other", .cwd = "/run/brannixos-installed"},
      {.pid = 95, .comm = "elsewhere", .cwd = top, .mount_namespace = "mnt:[4026532999]"},
      // The caller itself is never one.
      {.pid = static_cast<int>(::getpid()), .comm = "installer", .cwd = top},
      {.pid = 120, .comm = "bad\x1bname", .cwd = top + "/home"},
  };
  root.symlink("mnt:[4026531840]", "proc/self/ns/mnt");
  for (const FixtureProcess& process : processes) {
    const std::string dir = fmt::format("proc/{}", process.pid);
    root.write(dir + "/comm", process.comm + "\n");
    root.symlink(process.root, dir + "/root");
    root.symlink(process.cwd, dir + "/cwd");
    for (std::size_t fd = 0; fd < process.fds.size(); ++fd)
      root.symlink(process.fds[fd], fmt::format("{}/fd/{}", dir, fd));
    root.write(dir + "/maps", process.maps);
    root.symlink(process.mount_namespace, dir + "/ns/mnt");
  }
  // Not a process.
  root.write("proc/mounts", "");
  EXPECT_EQ(found(processes_using(top)), (Found{{40, "sh"}, {52, "btrfs"}, {77, "daemon"}, {120, "bad\uFFFDname"}}));
  EXPECT_EQ(found(processes_using(chroot_root)), (Found{{310, "kernel-install"}}));
  EXPECT_TRUE(processes_using("/run/nothing-here").empty());
  // A directory that is no process's is never signalled: what a fixture's
  // numbers name on this machine is left alone.
  const auto users = processes_using(top);
  ASSERT_FALSE(users.empty());
  EXPECT_LT(users.front().process.exit_event(), 0);
  EXPECT_FALSE(end_process(users.front().process, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace brannix
