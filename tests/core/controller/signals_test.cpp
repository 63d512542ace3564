// The stop signals and the hang-up as the Controller takes them: the
// running operation stopped and reported, the frontends told.

#include <csignal>
#include <future>

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

// A stop signal stops the running install at once: its tool is killed,
// the job ends as interrupted, the frontends are asked to close (once),
// and nothing starts any more.
TEST(ControllerInterrupt, StopsTheRunningInstallAndClosesTheInstaller) {
  std::promise<pid_t> started;
  auto controller = Controller::create(
      Options::defaults(), {.install = [&](ControllerUpdates& c, const InstallerState&) -> Result<void> {
        const std::string argv[] = {"sleep", "100000"};
        auto child = spawn_quiet(argv, &c.stop());
        if (!child)
          return fail(child.error());
        started.set_value(child->pid());
        auto status = child->wait();
        // As the pipeline words a tool that failed.
        return fail("`sleep 100000` exited with " + (status ? status->description() : status.error()));
      }});
  std::atomic<int> exits = 0;
  controller->on_exit([&] { ++exits; });
  StateRecorder recorder(*controller);
  complete_selection(*controller);
  controller->start_install();
  auto pid = started.get_future();
  ASSERT_EQ(pid.wait_for(30s), std::future_status::ready);
  const pid_t tool = pid.get();

  controller->interrupt(SIGTERM);
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Failed); }));
  wait_for_jobs(controller);
  const InstallerState end = controller->snapshot();
  EXPECT_EQ(end.phase, InstallerPhase::failed("interrupted by signal 15"));
  EXPECT_EQ(end.log.back(), "installation interrupted by signal 15");
  EXPECT_EQ(count_lines(end, "installation failed: `sleep 100000` exited with signal: 9 (SIGKILL)"), 0);
  EXPECT_EQ(::kill(tool, 0), -1);
  EXPECT_EQ(exits.load(), 1);

  // The first signal counts; the installer stays closed.
  controller->interrupt(SIGINT);
  controller->start_install();
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(controller->snapshot().log.back(), "cannot start install: the installer is closing");
  // A frontend that registers late is told at once.
  controller->on_exit([&] { ++exits; });
  EXPECT_EQ(exits.load(), 2);
  const std::optional<OperationEnd> reported = controller->finish_operations([](std::string_view) {});
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->line, "installation interrupted by signal 15");
  EXPECT_TRUE(reported->failed);
  EXPECT_TRUE(reported->interrupted);
}

// A reprovisioning cut before its first write ends as interrupted; one
// that went on to its end is reported as it ended.
TEST(ControllerInterrupt, ReprovisioningEndsAsItsJobEnded) {
  struct Case {
    std::string name;
    bool job_succeeds;
    OperationEnd end;
    InstallerPhase phase;
  };
  const std::vector<Case> cases = {
      {"stopped before writing",
       false,
       {"reprovisioning interrupted by signal 2", true, true},
       InstallerPhase::failed("interrupted by signal 2")},
      {"went on to its end", true, {"", false, false}, InstallerPhase::ready()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Gate gate;
    auto controller = Controller::create(
        Options::defaults(),
        {.reprovision = [&](ControllerUpdates& c, const UfsDevice&) -> Result<void> {
           gate.wait();
           // Stopped where it looks at its stop, before its first write.
           if (!row.job_succeeds)
             return c.stop().end_work_if_requested();
           return {};
         },
         .rescan = [](ControllerUpdates&, const UfsDevice&) {}});
    complete_selection(*controller);
    test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    controller->interrupt(SIGINT);
    gate.open();
    // Waited for or not: after a stop signal the end is reported.
    const std::optional<OperationEnd> end = controller->finish_operations([](std::string_view) {});
    wait_for_jobs(controller);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->line, row.end.line);
    EXPECT_EQ(end->failed, row.end.failed);
    EXPECT_EQ(end->interrupted, row.end.interrupted);
    if (row.end.interrupted) {
      EXPECT_EQ(controller->snapshot().log.back(), row.end.line);
    }
    EXPECT_EQ(controller->snapshot().phase, row.phase);
  }
}

// After a stop, a job that failed for a reason of its own says so before
// the interrupted line, whatever its text; an error of work that the stop
// ended (the job's share of the stop says) is not repeated.
TEST(ControllerInterrupt, AJobThatFailedForItsOwnReasonKeepsItsCause) {
  struct Case {
    std::string name;
    bool install;  // else a reprovisioning
    bool by_stop;  // the error is the job's check of its stop, after `error`
    std::string error;
    std::vector<std::string> last_lines;
  };
  const std::vector<Case> cases = {
      {"reprovisioning failed after its first write",
       false,
       false,
       "write descriptor: 0x05",
       {"reprovisioning failed: write descriptor: 0x05", "reprovisioning interrupted by signal 15"}},
      {"install failed on its own",
       true,
       false,
       "mkfs.btrfs exited with exit status: 1",
       {"installation failed: mkfs.btrfs exited with exit status: 1", "installation interrupted by signal 15"}},
      // Texts that only read like the stop's.
      {"install whose tool was killed by something else",
       true,
       false,
       "`mkfs.btrfs` exited with signal: 9 (SIGKILL)",
       {"installation failed: `mkfs.btrfs` exited with signal: 9 (SIGKILL)", "installation interrupted by signal 15"}},
      {"reprovisioning whose own failure names a signal",
       false,
       false,
       "query response: interrupted by signal 15",
       {"reprovisioning failed: query response: interrupted by signal 15", "reprovisioning interrupted by signal 15"}},
      {"reprovisioning stopped before its first write",
       false,
       true,
       "",
       {"started", "reprovisioning interrupted by signal 15"}},
      {"install whose step the stop ended",
       true,
       true,
       "staging minimal: ",
       {"started", "installation interrupted by signal 15"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Gate stopped;
    const auto job = [&](ControllerUpdates& c) -> Result<void> {
      c.log("started");
      stopped.wait();
      if (row.by_stop)
        return fail(row.error + c.stop().end_work_if_requested().error());
      return fail(row.error);
    };
    auto controller = Controller::create(
        Options::defaults(), {.install = [&](ControllerUpdates& c, const InstallerState&) { return job(c); },
                              .reprovision = [&](ControllerUpdates& c, const UfsDevice&) { return job(c); },
                              .rescan = [](ControllerUpdates&, const UfsDevice&) {}});
    complete_selection(*controller);
    if (row.install)
      controller->start_install();
    else
      test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    controller->interrupt(SIGTERM);
    stopped.open();
    const std::optional<OperationEnd> end = controller->finish_operations([](std::string_view) {});
    wait_for_jobs(controller);
    const InstallerState state = controller->snapshot();
    ASSERT_GE(state.log.size(), 2U);
    EXPECT_EQ(std::vector<std::string>(state.log.end() - 2, state.log.end()), row.last_lines);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->line, row.last_lines.back());
    EXPECT_TRUE(end->interrupted);
  }
}

// A hang-up only tells the terminal frontend: once, also when it registers
// late; the installer goes on and stays open.
TEST(ControllerHangUp, TellsOnlyTheHangUpListenersOnce) {
  std::atomic<int> exits = 0;
  std::atomic<int> hang_ups = 0;
  std::atomic<int> installs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                         ++installs;
                                         return {};
                                       }});
  controller->on_exit([&] { ++exits; });
  controller->on_hang_up([&] { ++hang_ups; });
  controller->hang_up();
  controller->hang_up();
  EXPECT_EQ(hang_ups.load(), 1);
  controller->on_hang_up([&] { ++hang_ups; });
  EXPECT_EQ(hang_ups.load(), 2);
  EXPECT_EQ(exits.load(), 0);
  complete_selection(*controller);
  controller->start_install();
  wait_for_jobs(controller);
  EXPECT_EQ(installs.load(), 1);
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::done());
}

}  // namespace
}  // namespace brannix::test
