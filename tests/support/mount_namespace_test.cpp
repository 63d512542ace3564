// The namespace harness itself: a failing run must never read as a pass.

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/mount_namespace.hpp"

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
