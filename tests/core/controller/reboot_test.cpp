// The reboot request: who is told, and that only a real install that
// completed may be left for a reboot.

#include <barrier>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

TEST(ControllerReboot, OnlyTheFirstRequestLogsAndCallsTheExitListeners) {
  auto controller = Controller::create(real_run());
  test::updates(*controller).set_phase(InstallerPhase::done());
  Calls calls;
  controller->on_exit([&] { calls.add("tui"); });
  controller->on_exit([&] { calls.add("gui"); });
  EXPECT_FALSE(controller->reboot_requested());

  std::barrier together(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      together.arrive_and_wait();
      controller->request_reboot();
    });
  for (auto& thread : threads)
    thread.join();
  controller->request_reboot();

  EXPECT_TRUE(controller->reboot_requested());
  EXPECT_EQ(calls.all(), (std::vector<std::string>{"tui", "gui"}));
  EXPECT_EQ(controller->snapshot().log, std::vector<std::string>{"reboot requested — closing the installer"});
}

// Only a real install that completed may be left for a reboot; every
// other request is refused with its reason and closes nothing.
TEST(ControllerReboot, OnlyAfterARealInstallThatIsDone) {
  struct Case {
    std::string name;
    bool dry_run;
    InstallerPhase phase;
    std::string line;
  };
  const std::string no_install = "cannot reboot: no install has completed";
  const std::vector<Case> cases = {
      {"done", false, InstallerPhase::done(), "reboot requested — closing the installer"},
      {"discovering", false, InstallerPhase::discovering(), no_install},
      {"ready", false, InstallerPhase::ready(), no_install},
      {"installing", false, InstallerPhase::installing(), no_install},
      {"provisioning", false, InstallerPhase::provisioning(), no_install},
      {"failed", false, InstallerPhase::failed("mkfs.btrfs: exited with 1"), no_install},
      {"done in a dry run", true, InstallerPhase::done(), "cannot reboot: a dry run installs nothing"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Options options = Options::defaults();
    options.dry_run = row.dry_run;
    std::atomic<int> installs = 0;
    auto controller =
        Controller::create(options, {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                             ++installs;
                             return {};
                           }});
    Calls calls;
    controller->on_exit([&] { calls.add("exit"); });
    test::updates(*controller).set_phase(row.phase);
    controller->request_reboot();
    const bool accepted = row.phase == InstallerPhase::done() && !row.dry_run;
    EXPECT_EQ(controller->reboot_requested(), accepted);
    EXPECT_EQ(calls.all().size(), accepted ? 1U : 0U);
    EXPECT_EQ(controller->snapshot().log, std::vector<std::string>{row.line});

    // A refusal leaves the installer open to a new install.
    complete_selection(*controller);
    test::updates(*controller).set_phase(row.phase.is_busy() ? InstallerPhase::ready() : row.phase);
    controller->start_install();
    wait_for_jobs(controller);
    EXPECT_EQ(installs, accepted ? 0 : 1);
  }
}

// A reboot asked for while the install runs does not wait for its outcome:
// it is refused, and an install that then fails leaves nothing to reboot.
TEST(ControllerReboot, ARequestDuringAnInstallThatFailsIsRefused) {
  Gate gate;
  std::promise<void> started;
  auto controller =
      Controller::create(real_run(), {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                           started.set_value();
                           gate.wait();
                           return fail("btrfs receive: exited with 1");
                         }});
  Calls calls;
  controller->on_exit([&] { calls.add("exit"); });
  complete_selection(*controller);
  controller->start_install();
  started.get_future().wait();
  controller->request_reboot();
  gate.open();
  wait_for_jobs(controller);
  controller->request_reboot();

  const InstallerState end = controller->snapshot();
  EXPECT_EQ(end.phase, InstallerPhase::failed("btrfs receive: exited with 1"));
  EXPECT_FALSE(controller->reboot_requested());
  EXPECT_TRUE(calls.all().empty());
  EXPECT_EQ(count_lines(end, "cannot reboot: no install has completed"), 2);
  EXPECT_EQ(count_lines(end, "reboot requested — closing the installer"), 0);
}

}  // namespace
}  // namespace brannix::test
