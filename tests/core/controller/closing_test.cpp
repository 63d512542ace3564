// The installer closing: no operation starts any more, and
// finish_operations waits for the one that runs.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

// Once the installer closes (a reboot asked for, or the end of the
// process), neither operation starts any more.
TEST(ControllerClosing, RefusesNewOperations) {
  struct Case {
    std::string name;
    std::function<void(Controller&)> close;
  };
  const std::vector<Case> cases = {
      {"after a reboot request", [](Controller& c) { c.request_reboot(); }},
      {"after finish_operations", [](Controller& c) { c.finish_operations([](std::string_view) {}); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::atomic<int> runs = 0;
    auto controller =
        Controller::create(real_run(), {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                          ++runs;
                                          return {};
                                        },
                                        .reprovision = [&](ControllerUpdates&, const UfsDevice&) -> Result<void> {
                                          ++runs;
                                          return {};
                                        },
                                        .rescan = [](ControllerUpdates&, const UfsDevice&) {}});
    complete_selection(*controller);
    // After a completed install: the one state a reboot is asked in.
    test::updates(*controller).set_phase(InstallerPhase::done());
    row.close(*controller);
    const std::size_t lines_before = controller->snapshot().log.size();
    controller->start_install();
    test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
    test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs));
    controller->confirm_prompt(ufs);
    wait_for_jobs(controller);

    EXPECT_EQ(runs, 0);
    const InstallerState end = controller->snapshot();
    EXPECT_EQ(end.phase, InstallerPhase::done());
    const std::vector<std::string> refusals(end.log.begin() + static_cast<long>(lines_before), end.log.end());
    EXPECT_EQ(refusals, (std::vector<std::string>{"cannot start install: the installer is closing",
                                                  "cannot reprovision: the installer is closing",
                                                  "cannot reprovision: the installer is closing"}));
  }
}

TEST(ControllerClosing, FinishWithNothingRunningReturnsAtOnce) {
  auto controller = Controller::create(Options::defaults());
  std::vector<std::string> said;
  controller->finish_operations([&](std::string_view line) { said.emplace_back(line); });
  EXPECT_TRUE(said.empty());
  EXPECT_TRUE(controller->snapshot().log.empty());
}

// finish_operations returns only after the running operation's last
// update, and says first what it waits for.
TEST(ControllerClosing, FinishWaitsForTheRunningOperation) {
  struct Case {
    std::string name;
    std::function<void(Controller&)> start;
    std::string waiting;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"install", [](Controller& c) { c.start_install(); }, "waiting for the running install to finish…",
       "installation complete"},
      {"reprovisioning", [](Controller& c) { test::updates(c).request_reprovision(ufs_device("b", std::nullopt)); },
       "waiting for the running reprovisioning to finish…", "rescanned"},
      // What is said follows what runs, not the phase a frontend was
      // shown last.
      {"reprovisioning while another phase was set",
       [](Controller& c) {
         test::updates(c).request_reprovision(ufs_device("b", std::nullopt));
         test::updates(c).set_phase(InstallerPhase::installing());
       },
       "waiting for the running reprovisioning to finish…", "rescanned"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Gate gate;
    auto controller = Controller::create(
        Options::defaults(), {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                gate.wait();
                                return {};
                              },
                              .reprovision = [&](ControllerUpdates&, const UfsDevice&) -> Result<void> {
                                gate.wait();
                                return {};
                              },
                              .rescan = [](ControllerUpdates& c, const UfsDevice&) { c.log("rescanned"); }});
    complete_selection(*controller);
    row.start(*controller);

    std::promise<std::string> said;
    auto waiting_line = said.get_future();
    // The state as the closer finds it when it returns: the operation
    // must have made its last update by then.
    InstallerState at_return;
    std::thread closer([&] {
      controller->finish_operations([&](std::string_view line) { said.set_value(std::string(line)); });
      at_return = controller->snapshot();
    });
    if (waiting_line.wait_for(30s) == std::future_status::ready)
      EXPECT_EQ(waiting_line.get(), row.waiting);
    else
      ADD_FAILURE() << "nothing said it waits";
    gate.open();
    closer.join();
    ASSERT_FALSE(at_return.log.empty());
    EXPECT_EQ(at_return.log.back(), row.last_line);
    EXPECT_FALSE(at_return.phase.is_busy());
    wait_for_jobs(controller);
  }
}

}  // namespace
}  // namespace brannix::test
