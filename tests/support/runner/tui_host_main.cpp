// brannix-tui-host: runs a program (the installer) on the terminal it was
// started on, in a private mount namespace laid out as a board: a fixture
// /sys (or the namespace eMMC's), a fresh /dev that still reaches the
// terminal, and optionally a fixture device tree at /proc/device-tree. The
// tmux tests start the unchanged installer through it; script/demo too,
// with an eMMC of its own (--new-emmc) that goes when the program ends.
//
// With --runs the program runs several times, one run after the other, in
// the one namespace: what a killed run left mounted is still there for the
// next, as on a board. The host is then the program's parent (and the
// subreaper of its orphans); a run starts once every process of the one
// before has ended.
//
// With --join the program runs in the mount namespace of a process that
// runs there already (another host's), as a second console on the same
// board would: nothing is laid out, the namespace eMMC's stand-ins only
// come first on PATH.
//
// With --initramfs the program runs as a board's initramfs starts it:
// chrooted into a root that holds only what the initramfs would, its
// /dev, /proc, /sys and /run those laid out here, without a network, with
// HOME=/ and TERM as its whole environment (and what --first-run-env adds,
// as an init that passes more would).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/mount.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* usage =
    "usage: brannix-tui-host (--sys DIR | --emmc [--join PID [--own-network]] | --new-emmc DIR) [--own-pids]\n"
    "                        [--device-tree DIR] [--runs N]\n"
    "                        [--ends FILE] [--run-size BYTES] [--first-run-env NAME=VALUE]...\n"
    "                        [--initramfs ROOT] -- PROGRAM [ARGUMENT]...\n"
    "  --sys DIR          the fixture tree put over /sys\n"
    "  --emmc             the namespace eMMC named by BRANNIX_TEST_EMMC_STATE\n"
    "  --join PID         with --emmc: runs in the mount namespace of process PID\n"
    "                     (a host of that eMMC) instead of laying one out\n"
    "  --own-pids         the runs in a PID namespace of their own with its own /proc\n"
    "                     (with --join: in that of process PID)\n"
    "  --own-network      with --join: the runs in a network namespace of their own\n"
    "  --new-emmc DIR     a 32 GiB namespace eMMC made in DIR (a sparse image and\n"
    "                     loop devices), dropped again when the program has ended\n"
    "  --device-tree DIR  the fixture shown as /proc/device-tree\n"
    "  --runs N           runs the program N times, one after the other\n"
    "  --ends FILE        writes how each run ended to FILE, a line per run:\n"
    "                     \"exit N left M\" or \"signal N left M\", M the run's\n"
    "                     processes still running when the program had ended\n"
    "  --run-size BYTES   the size of the /run tmpfs\n"
    "  --errors FILE      appends the program's standard error to FILE\n"
    "  --first-run-env NAME=VALUE\n"
    "                     sets NAME in the first run's environment only\n"
    "  --initramfs ROOT   runs PROGRAM (a path in ROOT) once, chrooted into ROOT,\n"
    "                     whose dev, proc, sys and run directories get the laid-out\n"
    "                     /dev, /proc, /sys and /run, in a network namespace of its\n"
    "                     own, with HOME=/, this host's TERM and the --first-run-env\n"
    "                     variables as its environment\n";

constexpr std::uint64_t new_emmc_size = 32ull << 30;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "brannix-tui-host: %s\n", message.c_str());
  std::exit(125);
}

void check(int result, std::string_view what) {
  if (result < 0)
    die(fmt::format("{}: {}", what, std::strerror(errno)));
}

// The terminal's keys, as SIGINT, SIGQUIT and SIGHUP: ignored while the
// program has them, so that a signal meant for both cannot end this
// process before it has cleaned up; at their default in the program.
void set_terminal_signals(void (*action)(int)) {
  std::signal(SIGINT, action);
  std::signal(SIGQUIT, action);
  std::signal(SIGHUP, action);
}

// Waits for `child` to end; its wait status.
int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR)
      die(fmt::format("wait: {}", std::strerror(errno)));
  return status;
}

// A wait status as the exit status a shell gives it.
int exit_status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// The process numbers of a PID namespace of the host's own that /proc
// has a link for: the namespace hands them out one after the other from
// 1, and a test's runs start far fewer processes than this.
constexpr int linked_process_numbers = 1 << 16;

// A tmpfs /proc whose entries lead into the real procfs (kept at
// /proc/.host), except device-tree, which is the fixture: the board's
// files without touching the host's. The entries are those of the
// moment; with `every_process` (a procfs of the host's own PID
// namespace) each process number has its link too, so that the processes
// started later are listed as a procfs lists them (a link of a number no
// process has leads nowhere).
void replace_device_tree(const fs::path& fixture, bool every_process) {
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
  for (int number = 1; every_process && number <= linked_process_numbers; ++number) {
    const std::string name = std::to_string(number);
    if (::symlink((".host/" + name).c_str(), ("/proc/" + name).c_str()) < 0 && errno != EEXIST)
      die(fmt::format("symlink /proc/{}: {}", name, std::strerror(errno)));
  }
  check(::mkdir("/proc/device-tree", 0755), "mkdir /proc/device-tree");
  check(::mount(fixture.c_str(), "/proc/device-tree", nullptr, MS_BIND | MS_REC, nullptr),
        "bind the device tree fixture");
}

// Makes the eMMC, runs the rest of this program (in a child) on it and
// drops its loop devices when the child has ended; returns the child's
// exit status.
int run_on_new_emmc(const std::string& dir, const std::function<void()>& host) {
  auto made = brannix::test::NamespaceEmmc::create(dir, new_emmc_size, 512, BRANNIX_DISK_TOOLS);
  if (!made)
    die(fmt::format("make the eMMC in {}: {}", dir, made.error()));
  for (const auto& [name, value] : made->handover())
    check(::setenv(name.c_str(), value.c_str(), 1), "setenv");
  const pid_t child = ::fork();
  check(child, "fork");
  if (child == 0) {
    host();
    std::_Exit(125);
  }
  set_terminal_signals(SIG_IGN);
  const int status = wait_for(child);
  if (auto detached = made->detach(); !detached)
    std::fprintf(stderr, "brannix-tui-host: %s\n", detached.error().c_str());
  std::error_code ignored;
  fs::remove(made->image(), ignored);
  return exit_status_of(status);
}

struct Runs {
  int count = 1;
  // The runs in a PID namespace of the host's own, with its own /proc.
  bool own_pids = false;
  // With --join: in a network namespace of their own.
  bool own_network = false;
  std::string ends;    // the record of each run's end; none without --ends
  std::string errors;  // where the runs' standard error goes; the terminal without --errors
  std::string run_size;
  std::vector<std::string> first_run_environment;  // NAME=VALUE
};

// NAME=VALUE with a name.
bool names_a_variable(std::string_view entry) {
  const auto equals = entry.find('=');
  return equals != std::string_view::npos && equals > 0;
}

// The first run's own variables, in the process about to become it.
void set_first_run_environment(const Runs& runs) {
  for (const std::string& entry : runs.first_run_environment) {
    const auto equals = entry.find('=');
    check(::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1), "setenv");
  }
}

// This process's children that are still running (zombies aside).
int running_children() {
  const pid_t self = ::getpid();
  std::ifstream list(fmt::format("/proc/{0}/task/{0}/children", self));
  int running = 0;
  for (pid_t child = 0; list >> child;) {
    std::ifstream stat(fmt::format("/proc/{}/stat", child));
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z')
      ++running;
  }
  return running;
}

// The whole record, written then renamed, so a reader never sees half a
// line.
void write_ends(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    if (!out.flush())
      die(fmt::format("write {}", partial));
  }
  check(::rename(partial.c_str(), path.c_str()), fmt::format("rename {}", partial));
}

// Runs the program `runs.count` times as a child; returns the last run's
// exit status.
[[noreturn]] void run_repeatedly(const Runs& runs, char** program) {
  // The program's orphans come back here, so that the next run starts
  // only when the last one's processes have all ended.
  check(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), "prctl PR_SET_CHILD_SUBREAPER");
  set_terminal_signals(SIG_IGN);
  std::string record;
  int last = 0;
  for (int run = 0; run < runs.count; ++run) {
    const pid_t child = ::fork();
    check(child, "fork");
    if (child == 0) {
      set_terminal_signals(SIG_DFL);
      if (run == 0)
        set_first_run_environment(runs);
      if (!runs.errors.empty()) {
        const int errors = ::open(runs.errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        check(errors, fmt::format("open {}", runs.errors));
        check(::dup2(errors, 2), "dup2");
      }
      ::execvp(program[0], program);
      die(fmt::format("exec {}: {}", program[0], std::strerror(errno)));
    }
    const int status = wait_for(child);
    const int left = running_children();
    for (int ignored = 0; ::waitpid(-1, &ignored, 0) > 0 || errno == EINTR;) {
    }
    last = exit_status_of(status);
    record += fmt::format("{} {} left {}\n", WIFEXITED(status) ? "exit" : "signal",
                          WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), left);
    if (!runs.ends.empty())
      write_ends(runs.ends, record);
  }
  std::exit(last);
}

void join_namespace(const std::string& pid, std::string_view kind, int type) {
  const std::string path = fmt::format("/proc/{}/ns/{}", pid, kind);
  const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(ns, fmt::format("open {}", path));
  check(::setns(ns, type), fmt::format("setns {}", path));
  ::close(ns);
}

// Joins the mount namespace of `pid` (and with `own_pids` its PID
// namespace, which the runs then start in) and execs the program there
// (or runs it repeatedly).
[[noreturn]] void join(const std::string& pid, const Runs& runs, char** program) {
  if (runs.own_pids)
    join_namespace(pid, "pid", CLONE_NEWPID);
  join_namespace(pid, "mnt", CLONE_NEWNS);
  if (runs.own_network)
    check(::unshare(CLONE_NEWNET), "unshare the network");
  if (auto tools = brannix::test::use_namespace_emmc_tools(); !tools)
    die(tools.error());
  // Only children enter a PID namespace joined.
  if (runs.own_pids || runs.count > 1 || !runs.ends.empty() || !runs.errors.empty())
    run_repeatedly(runs, program);
  set_first_run_environment(runs);
  ::execvp(program[0], program);
  die(fmt::format("exec {}: {}", program[0], std::strerror(errno)));
}

// Execs the program in `root` as an initramfs' init starts it.
[[noreturn]] void exec_in_initramfs(const std::string& root, const Runs& runs, char** program) {
  check(::unshare(CLONE_NEWNET), "unshare the network");
  for (const char* laid_out : {"/dev", "/proc", "/sys", "/run"}) {
    const std::string target = root + laid_out;
    check(::mount(laid_out, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr),
          fmt::format("bind {} to {}", laid_out, target));
  }
  check(::chroot(root.c_str()), fmt::format("chroot {}", root));
  check(::chdir("/"), "chdir /");
  std::vector<std::string> variables = {"HOME=/"};
  if (const char* term = std::getenv("TERM"))
    variables.push_back(fmt::format("TERM={}", term));
  variables.insert(variables.end(), runs.first_run_environment.begin(), runs.first_run_environment.end());
  std::vector<char*> environment;
  for (std::string& variable : variables)
    environment.push_back(variable.data());
  environment.push_back(nullptr);
  ::execve(program[0], program, environment.data());
  die(fmt::format("exec {} in {}: {}", program[0], root, std::strerror(errno)));
}

// Lays the namespace out and execs the program (or runs it repeatedly).
// With `own_pids`, what follows runs in a child that is the first
// process of a new PID namespace (orphans of the runs come back to it as
// they would to a subreaper), and this process ends with it.
void enter_own_pid_namespace(const Runs& runs) {
  if (!runs.own_pids)
    return;
  check(::unshare(CLONE_NEWPID), "unshare the PIDs");
  const pid_t child = ::fork();
  check(child, "fork");
  if (child == 0) {
    check(::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0), "prctl PR_SET_PDEATHSIG");
    return;
  }
  set_terminal_signals(SIG_IGN);
  std::exit(exit_status_of(wait_for(child)));
}

[[noreturn]] void host(const std::string& sys, bool emmc, const std::string& device_tree, const Runs& runs,
                       const std::string& initramfs, char** program) {
  enter_own_pid_namespace(runs);
  check(::unshare(CLONE_NEWNS), "unshare");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
  if (runs.own_pids)
    check(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "mount /proc");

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
    replace_device_tree(device_tree, runs.own_pids);
  if (!runs.run_size.empty())
    check(::mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
                  fmt::format("size={}", runs.run_size).c_str()),
          "remount /run");

  if (!initramfs.empty())
    exec_in_initramfs(initramfs, runs, program);
  if (runs.count > 1 || !runs.ends.empty() || !runs.errors.empty())
    run_repeatedly(runs, program);
  set_first_run_environment(runs);
  ::execvp(program[0], program);
  die(fmt::format("exec {}: {}", program[0], std::strerror(errno)));
}

}  // namespace

int main(int argc, char** argv) {
  std::string sys;
  std::string device_tree;
  std::string new_emmc;
  std::string joined;
  std::string initramfs;
  bool emmc = false;
  Runs runs;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--") {
      ++at;
      break;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if ((arg == "--sys" || arg == "--device-tree") && at + 1 < argc) {
      (arg == "--sys" ? sys : device_tree) = argv[++at];
    } else if (arg == "--runs" && at + 1 < argc) {
      runs.count = std::atoi(argv[++at]);
      if (runs.count < 1) {
        std::fputs(usage, stderr);
        return 2;
      }
    } else if (arg == "--ends" && at + 1 < argc) {
      runs.ends = argv[++at];
    } else if (arg == "--errors" && at + 1 < argc) {
      runs.errors = argv[++at];
    } else if (arg == "--run-size" && at + 1 < argc) {
      runs.run_size = argv[++at];
    } else if (arg == "--first-run-env" && at + 1 < argc && names_a_variable(argv[at + 1])) {
      runs.first_run_environment.emplace_back(argv[++at]);
    } else if (arg == "--join" && at + 1 < argc) {
      joined = argv[++at];
    } else if (arg == "--initramfs" && at + 1 < argc) {
      initramfs = argv[++at];
    } else if (arg == "--own-pids") {
      runs.own_pids = true;
    } else if (arg == "--own-network") {
      runs.own_network = true;
    } else if (arg == "--emmc") {
      emmc = true;
    } else if (arg == "--new-emmc" && at + 1 < argc) {
      new_emmc = argv[++at];
      emmc = true;
    } else {
      std::fprintf(stderr, "brannix-tui-host: unknown option %s\n", argv[at]);
      std::fputs(usage, stderr);
      return 2;
    }
  }
  // The initramfs' one run takes its --first-run-env variables too.
  const bool one_plain_run = runs.count == 1 && runs.ends.empty() && runs.errors.empty() && runs.run_size.empty();
  if (at >= argc || (sys.empty() == !emmc) || (!joined.empty() && (!emmc || !new_emmc.empty())) ||
      (!initramfs.empty() && (!joined.empty() || !one_plain_run || runs.own_pids)) ||
      (runs.own_network && joined.empty())) {
    std::fputs(usage, stderr);
    return 2;
  }

  if (!joined.empty())
    join(joined, runs, argv + at);
  if (!new_emmc.empty())
    return run_on_new_emmc(new_emmc, [&] { host(sys, emmc, device_tree, runs, initramfs, argv + at); });
  host(sys, emmc, device_tree, runs, initramfs, argv + at);
}
