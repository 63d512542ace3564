// brannix-tui-host: runs a program (the installer) on the terminal it was
// started on, in a private mount namespace laid out as a board: a fixture
// /sys (or the namespace eMMC's), a fresh /dev that still reaches the
// terminal, and optionally a fixture device tree at /proc/device-tree. The
// tmux tests start the unchanged installer through it.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* usage =
    "usage: brannix-tui-host (--sys DIR | --emmc) [--device-tree DIR] -- PROGRAM [ARGUMENT]...\n"
    "  --sys DIR          the fixture tree put over /sys\n"
    "  --emmc             the namespace eMMC named by BRANNIX_TEST_EMMC_STATE\n"
    "  --device-tree DIR  the fixture shown as /proc/device-tree\n";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "brannix-tui-host: %s\n", message.c_str());
  std::exit(125);
}

void check(int result, std::string_view what) {
  if (result < 0)
    die(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A detached copy of a mount, to be attached again after what it was
// below has been covered.
int clone_mount(const char* path) {
  const int fd = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  check(fd, fmt::format("open_tree {}", path));
  return fd;
}

void attach_mount(int fd, const char* path) {
  check(static_cast<int>(::syscall(SYS_move_mount, fd, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH)),
        fmt::format("move_mount {}", path));
  ::close(fd);
}

void make_node(const char* path, mode_t type, unsigned major, unsigned minor) {
  if (::mknod(path, type | 0666, makedev(major, minor)) < 0 && errno != EEXIST)
    die(fmt::format("mknod {}: {}", path, std::strerror(errno)));
  check(::chmod(path, 0666), fmt::format("chmod {}", path));
}

// A tmpfs /proc whose entries lead into the real procfs (kept at
// /proc/.host), except device-tree, which is the fixture: the board's
// files without touching the host's.
void replace_device_tree(const fs::path& fixture) {
  const int proc = clone_mount("/proc");
  check(::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), "mount tmpfs /proc");
  check(::mkdir("/proc/.host", 0755), "mkdir /proc/.host");
  attach_mount(proc, "/proc/.host");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/.host", error)) {
    const std::string name = entry.path().filename().string();
    if (name == "device-tree")
      continue;
    check(::symlink((".host/" + name).c_str(), ("/proc/" + name).c_str()), fmt::format("symlink /proc/{}", name));
  }
  if (error)
    die(fmt::format("read /proc: {}", error.message()));
  check(::mkdir("/proc/device-tree", 0755), "mkdir /proc/device-tree");
  check(::mount(fixture.c_str(), "/proc/device-tree", nullptr, MS_BIND | MS_REC, nullptr),
        "bind the device tree fixture");
}

}  // namespace

int main(int argc, char** argv) {
  std::string sys;
  std::string device_tree;
  bool emmc = false;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--") {
      ++at;
      break;
    }
    if ((arg == "--sys" || arg == "--device-tree") && at + 1 < argc) {
      (arg == "--sys" ? sys : device_tree) = argv[++at];
    } else if (arg == "--emmc") {
      emmc = true;
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (at >= argc || (sys.empty() == !emmc)) {
    std::fputs(usage, stderr);
    return 2;
  }

  check(::unshare(CLONE_NEWNS), "unshare");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");

  // The terminal the program runs on is a pseudo-terminal: keep its
  // devpts over the fresh /dev.
  const int pts = clone_mount("/dev/pts");
  if (emmc) {
    if (auto disk = brannix::test::enter_namespace_emmc(); !disk)
      die(disk.error());
  } else if (auto laid = brannix::test::replace_system_paths(sys); !laid) {
    die(laid.error());
  }
  check(::mkdir("/dev/pts", 0755), "mkdir /dev/pts");
  attach_mount(pts, "/dev/pts");
  check(::symlink("pts/ptmx", "/dev/ptmx"), "symlink /dev/ptmx");
  make_node("/dev/tty", S_IFCHR, 5, 0);
  make_node("/dev/zero", S_IFCHR, 1, 5);
  make_node("/dev/random", S_IFCHR, 1, 8);
  make_node("/dev/urandom", S_IFCHR, 1, 9);
  if (!device_tree.empty())
    replace_device_tree(device_tree);

  ::execvp(argv[at], argv + at);
  die(fmt::format("exec {}: {}", argv[at], std::strerror(errno)));
}
