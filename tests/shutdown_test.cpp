/*
 * Checks reboot_after_frontends against a table of rows. Each run gets fake sync and restart
 * services that record their calls in order, and a captured stream in place of standard error. A
 * row fixes the two flags, what restart returns, and the expected exit code, error text and call
 * list. Together the rows show that only a requested run that is not a dry run syncs and then
 * restarts, and that a refused restart prints its error and exits 1.
 */
#include "shutdown.hpp"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_stream.hpp"

namespace brannix {
namespace {

struct ShutdownCase {
  std::string name;
  bool reboot_requested;
  bool dry_run;
  // What the restart call gives back when it returns at all.
  Result<void> restart = {};
  std::string stderr_text = {};
  std::vector<std::string> calls = {};
  // Zero unless a row sets it; only RestartRefused expects 1.
  int exit_code = 0;
};

void PrintTo(const ShutdownCase& row, std::ostream* os) {
  *os << row.name;
}

class Shutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(Shutdown, RebootsOnlyWhenAskedAndNeverInDryRun) {
  const ShutdownCase& row = GetParam();
  std::vector<std::string> calls;
  // The fakes log each call by name, so the order of the calls is compared as well as their
  // presence.
  const RebootServices fake{
      .sync = [&] { calls.push_back("sync"); },
      .restart = [&]() -> Result<void> {
        calls.push_back("restart");
        // Hands back the row's result, which decides the exit code and any error line.
        return row.restart;
      },
  };
  test::CapturedStream err;

  // The function writes to err.file(), and err.text() reads back what it wrote.
  EXPECT_EQ(reboot_after_frontends(row.reboot_requested, row.dry_run, fake, err.file()), row.exit_code);
  EXPECT_EQ(err.text(), row.stderr_text);
  EXPECT_EQ(calls, row.calls);
}

const std::vector<std::string> sync_then_restart = {"sync", "restart"};

INSTANTIATE_TEST_SUITE_P(
    Rows, Shutdown,
    ::testing::Values(ShutdownCase{.name = "NotRequested", .reboot_requested = false, .dry_run = false},
                      ShutdownCase{.name = "NotRequestedDryRun", .reboot_requested = false, .dry_run = true},
                      ShutdownCase{.name = "DryRunOnlySaysSo",
                                   .reboot_requested = true,
                                   .dry_run = true,
                                   .stderr_text = "[dry-run] would sync and reboot now\n"},
                      ShutdownCase{.name = "RealSyncsThenRestarts",
                                   .reboot_requested = true,
                                   .dry_run = false,
                                   .stderr_text = "rebooting…\n",
                                   .calls = sync_then_restart},
                      ShutdownCase{.name = "RestartRefused",
                                   .reboot_requested = true,
                                   .dry_run = false,
                                   .restart = fail("reboot: Operation not permitted (os error 1)"),
                                   .stderr_text = "rebooting…\nerror: reboot: Operation not permitted (os error 1)\n",
                                   .calls = sync_then_restart,
                                   .exit_code = 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
