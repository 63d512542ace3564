// The namespace harness itself: a failing run must never read as a pass.

#include <signal.h>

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

}  // namespace
}  // namespace brannix
