// The scan of processes against real processes in a PID namespace of the
// test's own, where the test decides which number the next process gets:
// a process the scan found ends, its number goes to a bystander, and
// ending the process found must not reach the bystander.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/removable/process_scan.hpp"
#include "support/mount_namespace.hpp"

namespace brannix {
namespace {

constexpr const char* held_path = "/run/brannix-scan-probe";

// How the namespace's first process reports what it saw.
enum Outcome : int {
  Survived = 0,
  Setup = 10,
  NotFound = 11,
  NumberNotReused = 12,
  NotEnded = 13,
  BystanderKilled = 14,
  Died = 15,
};

// A child that settles in `directory`, says so on `ready` and waits for
// its end.
pid_t settle_in(const char* directory) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0)
    return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(directory) != 0)
      ::_exit(1);
    const char byte = 1;
    (void)::write(ready[1], &byte, 1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool settled = pid > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return settled ? pid : -1;
}

// The namespace's first process (number 1): the holder found by the scan
// ends and is reaped, the bystander takes its number, then the end goes
// through the handle the scan opened.
int probe_in_namespace() {
  // The namespace's /proc in a mount namespace of its own: over the test's
  // /proc it would hide the test process from itself once this one ends
  // (the leak checker at the test's exit reads /proc/self).
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Setup;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return Setup;
  const pid_t holder = settle_in(held_path);
  if (holder < 0)
    return Setup;
  std::vector<PathUser> users = processes_using(held_path);
  if (users.size() != 1 || users[0].pid != holder)
    return NotFound;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << holder - 1;
  }
  const pid_t bystander = settle_in("/");
  if (bystander != holder)
    return NumberNotReused;
  if (!end_process(users[0].process, std::chrono::seconds(1)))
    return NotEnded;
  // A SIGKILL sent to it is its exit already: the SIGTERM after it changes
  // nothing then.
  ::kill(bystander, SIGTERM);
  int status = 0;
  ::waitpid(bystander, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? BystanderKilled : Survived;
}

// Only a child of the test enters the PID namespace: once a process has,
// every process it starts lands there, the leak checker's tracer at the
// test's exit too, which could then not reach the test.
int enter_and_probe() {
  if (::unshare(CLONE_NEWPID) != 0)
    return Setup;
  const pid_t first = ::fork();
  if (first < 0)
    return Setup;
  if (first == 0)
    ::_exit(probe_in_namespace());
  int status = 0;
  if (::waitpid(first, &status, 0) != first || !WIFEXITED(status))
    return Died;
  return WEXITSTATUS(status);
}

void probe_body() {
  std::filesystem::create_directories(held_path);
  ASSERT_EQ(::mount("tmpfs", held_path, "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const pid_t entering = ::fork();
  ASSERT_GE(entering, 0) << std::strerror(errno);
  if (entering == 0)
    ::_exit(enter_and_probe());
  int status = 0;
  ASSERT_EQ(::waitpid(entering, &status, 0), entering);
  ASSERT_TRUE(WIFEXITED(status)) << "the child entering the namespace died by signal " << WTERMSIG(status);
  switch (WEXITSTATUS(status)) {
    case Survived:
      break;
    case Setup:
      FAIL() << "the namespace's /proc or the holder could not be set up";
    case NotFound:
      FAIL() << "the scan did not find the holder (alone) in " << held_path;
    case NumberNotReused:
      FAIL() << "the bystander did not get the holder's number";
    case NotEnded:
      FAIL() << "end_process did not report the holder's end";
    case BystanderKilled:
      FAIL() << "end_process killed the bystander that took the holder's number";
    case Died:
      FAIL() << "the namespace's first process died by a signal";
    default:
      FAIL() << "the namespace's first process exited with " << WEXITSTATUS(status);
  }
}

TEST(ProcessScan, AnEndNeverReachesTheProcessThatTookTheNumber) {
  if (test::in_private_mount_namespace())
    return probe_body();
  if (const std::string why = test::mount_namespaces_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  test::rerun_in_private_mount_namespace();
}

}  // namespace
}  // namespace brannix
