#include "core/base/process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/emulation.hpp"

namespace brannix {
namespace {

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
  // test(1) compares its arguments as given: a shell would split the
  // space, run after the semicolon and expand the star.
  const std::string same[] = {"test", "a b;false *", "=", "a b;false *"};
  auto status = run_quiet(same);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());

  const std::string differ[] = {"test", "a", "=", "b"};
  status = run_quiet(differ);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->code(), 1);
}

TEST(Process, StandardStreamsGoToTheNullDevice) {
  const std::string argv[] = {"sh", "-c",
                              "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 3; done"};
  auto status = run_quiet(argv);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code(), 0);
}

TEST(Process, ChildGetsSigpipeBackAtItsDefault) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE still ignored the shell would survive the signal and
  // exit 0.
  const std::string argv[] = {"sh", "-c", "kill -PIPE $$; exit 0"};
  auto status = run_quiet(argv);
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal(), SIGPIPE);
  EXPECT_FALSE(status->success());
}

TEST(Process, MissingProgramIsASpawnError) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot report posix_spawn's exec failure";
  const std::string argv[] = {"brannix-no-such-tool", "an argument"};
  auto status = run_quiet(argv);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "spawn `brannix-no-such-tool an argument`: No such file or directory (os error 2)");
}

TEST(Process, DroppedChildIsReaped) {
  pid_t pid;
  {
    const std::string argv[] = {"true"};
    auto child = spawn_quiet(argv);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  // Already waited for: no zombie of it is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

// A tool that never ends must not hang the caller that gave up on it.
TEST(Process, DroppedHungChildIsKilledAndReaped) {
  pid_t pid;
  {
    const std::string argv[] = {"sleep", "100000"};
    auto child = spawn_quiet(argv);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    Child replaced = std::move(*child);
    const std::string other[] = {"sleep", "100000"};
    auto second = spawn_quiet(other);
    ASSERT_TRUE(second) << second.error();
    const pid_t second_pid = second->pid();
    // Assigning over a running child gives that one up as well.
    replaced = std::move(*second);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    pid = second_pid;
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace brannix
