#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_line_cases.hpp"
#include "core/base/fd.hpp"
#include "support/mount_namespace.hpp"
#include "support/program_run.hpp"

extern char** environ;

namespace brannix {
namespace {

using test::CommandLineCase;
using test::Expect;

const std::string installer = BRANNIX_INSTALLER;

Result<test::ProgramRun> run_installer(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), installer);
  return test::run_program(SpawnRequest{.argv = std::move(arguments)});
}

// The built program reads the same table: the help and every error, on
// its real streams.
class InstallerCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(InstallerCommandLine, PrintsTheUsageAndExits) {
  const CommandLineCase& row = GetParam();
  auto run = run_installer(row.arguments);
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(run->status.has_value()) << "still running at the deadline";
  EXPECT_EQ(run->output, test::expected_usage);
  if (row.expect == Expect::Help) {
    EXPECT_EQ(run->status->code(), 0);
    EXPECT_EQ(run->errors, "");
  } else {
    EXPECT_EQ(run->status->code(), 1);
    EXPECT_EQ(run->errors, fmt::format("error: {}\n\n", row.message));
  }
}

std::vector<CommandLineCase> help_and_error_rows() {
  std::vector<CommandLineCase> rows = test::command_line_cases();
  std::erase_if(rows, [](const CommandLineCase& row) { return row.expect == Expect::Run; });
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallerCommandLine, ::testing::ValuesIn(help_and_error_rows()),
                         [](const auto& info) { return info.param.name; });

// Without a display and a terminal, the same three lines and exit code 1
// every time, however the run goes on the workers meanwhile.
TEST(InstallerWithoutFrontends, EndsTheSameWayEveryTime) {
  if (const std::string why = test::mount_namespaces_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  if (!test::in_private_mount_namespace()) {
    test::rerun_in_private_mount_namespace();
    return;
  }
  // A /dev without /dev/dri in this namespace only.
  auto fresh = test::replace_dev();
  ASSERT_TRUE(fresh) << fresh.error();

  const std::string expected =
      "warning: no DRM/KMS display found; skipping GUI frontend\n"
      "warning: standard input/output is not a terminal; skipping TUI frontend\n"
      "error: no usable frontend: no display device and no interactive terminal\n";
  const std::vector<std::vector<std::string>> lines = {
      {}, {"--both"}, {"--no-dry-run", "--custom"}, {"--no-automount", "--fetch", "stream"}};
  for (int round = 0; round < 25; ++round) {
    for (const auto& arguments : lines) {
      auto run = run_installer(arguments);
      ASSERT_TRUE(run.has_value()) << run.error();
      ASSERT_TRUE(run->status.has_value()) << "round " << round << ": still running at the deadline";
      ASSERT_EQ(run->status->signal(), std::nullopt) << "round " << round << ": ended by a signal";
      ASSERT_EQ(run->status->code(), 1) << "round " << round;
      ASSERT_EQ(run->errors, expected) << "round " << round;
      ASSERT_EQ(run->output, "") << "round " << round;
    }
  }
  // Asked for alone, each frontend fails with the same last line.
  for (const std::string mode : {"--tui", "--gui"}) {
    auto run = run_installer({mode});
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->status.has_value());
    EXPECT_EQ(run->status->code(), 1);
    EXPECT_TRUE(run->errors.ends_with("error: no usable frontend: no display device and no interactive terminal\n"))
        << run->errors;
  }
}

// The help written into a pipe nobody reads: the write fails, and the
// installer still ends by itself rather than by SIGPIPE.
TEST(InstallerSignals, AClosedPipeDoesNotEndTheInstaller) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  read_end.reset();

  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0), 0);
  // The test runner may itself ignore SIGPIPE; the child starts with the
  // default action, as on the board.
  posix_spawnattr_t attributes;
  ASSERT_EQ(posix_spawnattr_init(&attributes), 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ASSERT_EQ(posix_spawnattr_setsigdefault(&attributes, &defaults), 0);
  ASSERT_EQ(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF), 0);
  std::string arg0 = installer;
  std::string arg1 = "--help";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, installer.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  write_end.reset();

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
}  // namespace brannix
