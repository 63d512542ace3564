// The namespace harness itself: a failing run must never read as a pass.

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

TEST(MountNamespaceHarness, FailureInsideTheNamespaceFailsTheTest) {
  if (test::in_private_mount_namespace()) {
    // The re-run: fails on purpose, so its own log shows one failure.
    ADD_FAILURE() << "deliberate failure inside the mount namespace";
    return;
  }
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  EXPECT_NONFATAL_FAILURE(test::rerun_in_private_mount_namespace(), "mount namespace");

  // With SIGCHLD ignored the kernel reaps the child itself and leaves no
  // wait status; that must not count as a pass either.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  EXPECT_FATAL_FAILURE(test::rerun_in_private_mount_namespace(), "cannot wait");
  ::sigaction(SIGCHLD, &previous, nullptr);
}

// A build that relinks a test binary while its tests run removes the file
// the running process came from; its re-runs must still start, and run the
// same code. A copy of this program plays that test: it removes its own
// file, then re-runs itself, and the re-run leaves a mark.
TEST(MountNamespaceHarness, AReRunStartsAfterTheProgramFileWasReplaced) {
  if (test::in_private_mount_namespace()) {
    std::ofstream(test::handed_over("BRANNIX_TEST_MARK")) << "ran";
    return;
  }
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  if (const std::string copy = test::handed_over("BRANNIX_TEST_SELF_COPY"); !copy.empty()) {
    ASSERT_EQ(::unlink(copy.c_str()), 0) << copy;
    test::rerun_in_private_mount_namespace();
    return;
  }
  test::TempDir dir;
  const auto copy = dir / "copy";
  const auto mark = dir / "mark";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const std::string filter = "--gtest_filter=MountNamespaceHarness.AReRunStartsAfterTheProgramFileWasReplaced";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("BRANNIX_TEST_SELF_COPY", copy.c_str(), 1);
    ::setenv("BRANNIX_TEST_MARK", mark.c_str(), 1);
    ::execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(test::slurp(mark), "ran");
}

TEST(MountNamespaceHarness, WithoutTheRightToUnshareTheTestsSkip) {
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  // A root process without CAP_SYS_ADMIN in its bounding set (as in a
  // restricted container) cannot make a mount namespace: the probe must
  // say so, so that the tests skip instead of failing.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0)
      ::_exit(2);
    ::_exit(test::mount_namespaces_unavailable().empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the probe found nothing amiss; 2: cannot drop CAP_SYS_ADMIN";
}

}  // namespace
}  // namespace brannix
