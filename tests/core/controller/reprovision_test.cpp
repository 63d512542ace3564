// The reprovision question and the reprovisioning it starts, with fake
// jobs: which answer acts, and how the job ends in each operation state.

#include <barrier>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

// An empty take_prompt returns nothing and must not notify: the recorder still holds the single
// state it had before any prompt was stored.
TEST(ControllerPrompt, TakePromptRemovesItAndNotifiesOnlyWhenThere) {
  auto controller = Controller::create(Options::defaults());
  StateRecorder recorder(*controller);
  EXPECT_FALSE(controller->take_prompt());
  EXPECT_EQ(recorder.count(), 1U);

  const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs));
  const auto taken = controller->take_prompt();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->device, ufs);
  EXPECT_FALSE(controller->snapshot().prompt);
  // Three states: the one from before, one from storing the prompt, and one from the take that
  // removed it, which carries no prompt.
  EXPECT_EQ(recorder.count(), 3U);
  EXPECT_FALSE(recorder.last().prompt);
}

// Fake jobs that record each call in `calls`. The install, and the reprovisioning of device
// "hold", block on `hold` until the test opens it, which keeps a Controller in Installing or
// Provisioning.
struct ReprovisionFakes {
  Calls calls;
  Result<void> outcome;
  // The reprovisioning of device "hold" and the install wait here.
  Gate hold;
  // The lambdas capture `this`, so a ReprovisionFakes must outlive every job of the Controller it
  // is given to.
  ControllerJobs jobs() {
    return {.install = [this](ControllerUpdates&, const InstallerState&) -> Result<void> {
              calls.add("install");
              hold.wait();
              return {};
            },
            .reprovision = [this](ControllerUpdates& c, const UfsDevice& device) -> Result<void> {
              calls.add("reprovision " + device.bsg_path);
              // The reprovisioning job runs only once the Controller has already entered
              // Provisioning.
              EXPECT_EQ(c.snapshot().phase, InstallerPhase::provisioning());
              if (device.bsg_path == "hold")
                hold.wait();
              // Whatever the row put in `outcome` becomes the job's result, so a failure skips the
              // rescan.
              return outcome;
            },
            .rescan = [this](ControllerUpdates&, const UfsDevice& device) { calls.add("rescan " + device.bsg_path); }};
  }
};

TEST(ControllerPrompt, ConfirmActsOnlyOnTheQuestionShown) {
  const UfsDevice first = ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda", 0);
  const UfsDevice second = ufs_device("/dev/bsg/ufs-bsg1", "/dev/sdb", 1);
  ReprovisionFakes fakes;
  auto controller = Controller::create(Options::defaults(), fakes.jobs());
  test::updates(*controller).mark_ready();

  // With no prompt stored, a confirmation does nothing, not even a log line.
  controller->confirm_prompt(first);
  EXPECT_TRUE(controller->snapshot().log.empty()) << "nothing pending: nothing happens";

  // The second question replaced the first while the first was on screen.
  test::updates(*controller).store_ufs_prompt(ufs_report(second, "built-in"), prompt_for(second));
  // `first` no longer matches the pending question, so `second`'s prompt stays and only the
  // ignored line is logged.
  controller->confirm_prompt(first);
  InstallerState state = controller->snapshot();
  ASSERT_TRUE(state.prompt);
  EXPECT_EQ(state.prompt->device, second);
  EXPECT_EQ(state.log.back(), fmt::format("confirmation for {} ignored — the pending question is about {}",
                                          first.label(), second.label()));
  // Waiting for jobs first means a reprovisioning wrongly queued by that confirmation would
  // already show in `calls`.
  wait_for_jobs(controller);
  EXPECT_TRUE(fakes.calls.all().empty());

  // The block device may differ after a rescan; the device is the same.
  UfsDevice shown = second;
  // The prompt is matched by device and not by block device, so `second` without one still
  // matches.
  shown.block_device.reset();
  // Recorded from here on: copies[1] drops the prompt while still ready, before copies[2] turns to
  // provisioning.
  StateRecorder recorder(*controller);
  controller->confirm_prompt(shown);
  wait_for_jobs(controller);
  EXPECT_FALSE(controller->snapshot().prompt);
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
  const auto copies = recorder.copies();
  ASSERT_GE(copies.size(), 3U);
  EXPECT_FALSE(copies[1].prompt) << "the prompt goes at once, in its own notification";
  EXPECT_EQ(copies[1].phase, InstallerPhase::ready());
  EXPECT_EQ(copies[2].phase, InstallerPhase::provisioning());
  // A successful reprovisioning is followed by a rescan of the same bsg path.
  EXPECT_EQ(fakes.calls.all(), (std::vector<std::string>{"reprovision /dev/bsg/ufs-bsg1", "rescan /dev/bsg/ufs-bsg1"}));
}

// A reprovisioning asked for in each operation state: it runs and ends as
// its job ends, waits for the end of the discovery, or is refused while
// another operation runs.
TEST(ControllerReprovision, OutcomesOfTheJob) {
  // The operation state the Controller is brought into before device "b" is requested.
  enum class Before { ready, done, discovering, installing, provisioning };
  struct Case {
    std::string name;
    Before before;
    Result<void> outcome;
    InstallerPhase end;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  const std::string refused = "cannot reprovision while another operation is running";
  // Refused rows list only the call of the job already running. The discovering row logs a
  // deferral led by the device's label and runs nothing.
  const std::vector<Case> cases = {
      {"success rescans and ends ready", Before::done, {}, InstallerPhase::ready(), {"reprovision b", "rescan b"}, {}},
      {"failure skips the rescan",
       Before::ready,
       fail("write descriptor: 0x05"),
       InstallerPhase::failed("write descriptor: 0x05"),
       {"reprovision b"},
       {"reprovisioning failed: write descriptor: 0x05"}},
      {"refused while installing", Before::installing, {}, InstallerPhase::installing(), {"install"}, {refused}},
      {"refused while provisioning",
       Before::provisioning,
       {},
       InstallerPhase::provisioning(),
       {"reprovision hold"},
       {refused}},
      {"waits while discovering",
       Before::discovering,
       {},
       InstallerPhase::discovering(),
       {},
       {"VENDOR MODEL (b): reprovisioning starts when discovery has ended"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ReprovisionFakes fakes;
    fakes.outcome = row.outcome;
    auto controller = Controller::create(Options::defaults(), fakes.jobs());
    StateRecorder recorder(*controller);
    switch (row.before) {
      case Before::ready:
        test::updates(*controller).mark_ready();
        break;
      case Before::done:
        test::updates(*controller).mark_ready();
        test::updates(*controller).set_phase(InstallerPhase::done());
        break;
      // Without mark_ready, a new Controller is still discovering.
      case Before::discovering:
        break;
      case Before::installing:
        complete_selection(*controller);
        controller->start_install();
        // The request under test must reach a Controller whose install is already running.
        ASSERT_TRUE(
            recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Installing); }));
        break;
      case Before::provisioning:
        test::updates(*controller).mark_ready();
        // The "hold" reprovisioning blocks on `hold`, keeping the Controller in Provisioning.
        test::updates(*controller).request_reprovision(ufs_device("hold", std::nullopt));
        break;
    }
    // Only the lines logged after this length belong to the request under test.
    const std::size_t before = controller->snapshot().log.size();
    test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    // What runs before it runs on: wait until it holds.
    if (row.before == Before::installing || row.before == Before::provisioning) {
      // The running job must record its call before `calls` is compared. Opening `hold` here would
      // instead let it finish. The deadline stops a job that never starts from hanging the test.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (fakes.calls.all().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    } else {
      // Nothing else holds in these rows, so the reprovisioning of "b" runs to its end before the
      // snapshot.
      fakes.hold.open();
      wait_for_jobs(controller);
    }
    const InstallerState end = controller->snapshot();
    EXPECT_EQ(end.phase, row.end);
    EXPECT_EQ(fakes.calls.all(), row.calls);
    EXPECT_EQ(std::vector<std::string>(end.log.begin() + static_cast<long>(before), end.log.end()), row.log);
    if (row.before == Before::installing || row.before == Before::provisioning) {
      // The held job is released only after the checks, and it ends before the next row's fakes
      // are made.
      fakes.hold.open();
      wait_for_jobs(controller);
    }
  }
}

// A confirmation refused while an install runs still removes the prompt.
TEST(ControllerReprovision, ConfirmWhileBusyDropsThePromptAndRefuses) {
  ReprovisionFakes fakes;
  auto controller = Controller::create(Options::defaults(), fakes.jobs());
  complete_selection(*controller);
  controller->start_install();
  const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  // `hold` keeps the install running through the confirmation and the checks below.
  test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs));
  controller->confirm_prompt(ufs);
  const InstallerState end = controller->snapshot();
  EXPECT_FALSE(end.prompt);
  EXPECT_EQ(end.log, std::vector<std::string>{"cannot reprovision while another operation is running"});
  fakes.hold.open();
  wait_for_jobs(controller);
  // The refused confirmation started no reprovisioning; only the install ran.
  EXPECT_EQ(fakes.calls.all(), std::vector<std::string>{"install"});
}

TEST(ControllerReprovision, EightSimultaneousRequestsStartOne) {
  Gate gate;
  std::atomic<int> runs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.reprovision = [&](ControllerUpdates&, const UfsDevice&) -> Result<void> {
                                          ++runs;
                                          gate.wait();
                                          return {};
                                        },
                                        .rescan = [](ControllerUpdates&, const UfsDevice&) {}});
  test::updates(*controller).mark_ready();
  // The barrier releases all eight threads at once, so their requests race for the one start.
  std::barrier together(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      together.arrive_and_wait();
      test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    });
  for (auto& thread : threads)
    thread.join();
  // The gate opens only after every thread has returned, so the first job is still running when
  // the seven others ask.
  gate.open();
  wait_for_jobs(controller);
  EXPECT_EQ(runs, 1);
  // Eight requests: one runs, and each of the other seven logs the busy line once.
  EXPECT_EQ(count_lines(controller->snapshot(), "cannot reprovision while another operation is running"), 7);
}

}  // namespace
}  // namespace brannix::test
