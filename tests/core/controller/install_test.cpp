// Starting an install on a real Controller, with a fake job: the refusal
// of an incomplete selection, its success and failure, simultaneous
// starts, and the choices it works on.

#include <barrier>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

// These tests call Controller::start_install with a lambda given as the install job, so they can
// count its runs, make it succeed or fail, or hold it on a Gate. Each test first builds state
// through test::updates or complete_selection and then starts the install. It waits on a
// StateRecorder predicate and then wait_for_jobs before it reads snapshot(), so the checks see the
// job's finished effects. The cases are a refused start, a successful run, a failed run, eight
// starts at once, and changes asked for while the job runs.
TEST(ControllerInstall, IncompleteSelectionIsRefusedWithoutAnyOtherChange) {
  // The count is atomic because the job may run on a thread other than the test's.
  std::atomic<int> installs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                         ++installs;
                                         return {};
                                       }});
  // mark_ready puts the controller in the ready phase without a complete selection, so the
  // selection check alone must refuse the start.
  test::updates(*controller).mark_ready();
  const InstallerState before = controller->snapshot();
  controller->start_install();
  const InstallerState after = controller->snapshot();
  // The refusal must leave every compared field as it was; its only trace is the log line checked
  // next.
  EXPECT_EQ(changed_fields(before, after), std::set<std::string>{});
  EXPECT_EQ(after.log, std::vector<std::string>{"cannot start install: incomplete selection"});
  EXPECT_EQ(installs, 0);
}

TEST(ControllerInstall, SuccessEndsDoneAtFullProgress) {
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [](ControllerUpdates& c, const InstallerState&) -> Result<void> {
                                         c.set_progress(0.5F);
                                         c.log("step");
                                         return {};
                                       }});
  complete_selection(*controller);
  // Progress starts at 0.3 so the check on the busy copy shows that a start resets it to 0 and
  // does not keep the earlier value.
  test::updates(*controller).set_progress(0.3F);
  // The recorder subscribes before the start. Its first copy is the state handed at subscribe
  // time, so the copy at index 1 is the first change the start made.
  StateRecorder recorder(*controller);
  controller->start_install();
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Done); }));
  // Seeing Done is not enough: the job's thread may still be ending, so the test waits for it
  // before it takes the final snapshot.
  wait_for_jobs(controller);

  const auto copies = recorder.copies();
  // There must be at least the subscribe-time copy and the busy-phase copy.
  ASSERT_GE(copies.size(), 2U);
  EXPECT_EQ(copies[1].phase, InstallerPhase::installing()) << "the first change is the busy phase";
  EXPECT_EQ(copies[1].progress, 0.0F);
  const InstallerState end = controller->snapshot();
  // The job left progress at 0.5; a successful end sets it to 1.0.
  EXPECT_EQ(end.progress, 1.0F);
  EXPECT_EQ(end.log.back(), "installation complete");
  EXPECT_TRUE(log_has(end, "step"));
}

TEST(ControllerInstall, FailureCarriesThePipelineMessageAndAllowsAnotherStart) {
  std::atomic<int> installs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                         ++installs;
                                         // This message becomes the Failed phase's text unchanged,
                                         // and the log line carries it after "installation failed:
                                         // ".
                                         return fail("mkfs.btrfs: exited with 1");
                                       }});
  complete_selection(*controller);
  StateRecorder recorder(*controller);
  controller->start_install();
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Failed); }));
  wait_for_jobs(controller);
  InstallerState end = controller->snapshot();
  EXPECT_EQ(end.phase, InstallerPhase::failed("mkfs.btrfs: exited with 1"));
  EXPECT_EQ(end.log.back(), "installation failed: mkfs.btrfs: exited with 1");
  // "u1/" is the u-boot choice made by complete_selection; a failure keeps it.
  EXPECT_EQ(end.selected_uboot, "u1/") << "the selections stay";

  // A Failed phase allows a new start. The job runs again, and the test waits for that run before
  // it reads the count.
  controller->start_install();
  wait_for_jobs(controller);
  EXPECT_EQ(installs, 2) << "a failed install may be started again";
}

TEST(ControllerInstall, EightSimultaneousStartsStartOneInstall) {
  Gate gate;
  std::atomic<int> installs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                         ++installs;
                                         // The first run blocks here, so the install is still
                                         // running when the other seven starts arrive. Without the
                                         // gate it could end first and let a later start run a
                                         // second install.
                                         gate.wait();
                                         return {};
                                       }});
  complete_selection(*controller);
  constexpr int presses = 8;
  // The barrier lets all eight threads go at once, so their start_install calls overlap.
  std::barrier together(presses);
  std::vector<std::thread> threads;
  for (int i = 0; i < presses; ++i)
    threads.emplace_back([&] {
      together.arrive_and_wait();
      controller->start_install();
    });
  for (auto& thread : threads)
    thread.join();
  // The gate opens only after every thread has joined, so each of the eight starts has returned
  // while the single install is still blocked.
  gate.open();
  wait_for_jobs(controller);

  EXPECT_EQ(installs, 1);
  const InstallerState end = controller->snapshot();
  // Every start that loses logs the refusal line: 8 presses, 1 install, 7 lines.
  EXPECT_EQ(count_lines(end, "cannot start install: incomplete selection"), presses - 1);
  EXPECT_EQ(count_lines(end, "installation complete"), 1);
}

// The install works on the choices its gate checked: changes asked for
// while it runs are refused, each with its line, and never reach it.
TEST(ControllerInstall, WorksOnTheChoicesItsGateChecked) {
  Gate latch;
  // The job fulfils this promise when it begins, so the two changes below surely fall inside the
  // run.
  std::promise<void> started;
  // This promise carries out the state argument the job received, after the changes were asked
  // for.
  std::promise<InstallerState> seen;
  auto controller =
      Controller::create(Options::defaults(), {.install = [&](ControllerUpdates&, const InstallerState& state) {
                           started.set_value();
                           latch.wait();
                           seen.set_value(state);
                           return Result<void>{};
                         }});
  complete_selection(*controller);
  // Two targets make /dev/sdb a valid different choice from the /dev/mmcblk0 chosen by
  // complete_selection.
  test::updates(*controller)
      .store_targets({device("/dev/mmcblk0", StorageKind::Emmc), device("/dev/sdb", StorageKind::Ufs)});
  // The snapshot build offers "desktop", so toggling it would be a real change if it were allowed.
  test::updates(*controller)
      .store_catalog_lists({uboot_named("u1/")}, {}, {}, {snapshot_with_profiles("s1/", {"minimal", "desktop"})});
  controller->start_install();
  started.get_future().wait();
  // Both changes are asked for while the job waits on the latch.
  controller->select_target("/dev/sdb");
  controller->toggle_profile("desktop", true);
  latch.open();
  auto copy = seen.get_future();
  // The 30-second bound makes a stuck job fail the test instead of hanging it.
  ASSERT_EQ(copy.wait_for(30s), std::future_status::ready);
  wait_for_jobs(controller);
  const InstallerState worked_on = copy.get();
  // The job saw the choices that were checked at start, untouched by the later requests.
  EXPECT_EQ(worked_on.selected_target, "/dev/mmcblk0");
  EXPECT_EQ(worked_on.extra_profiles, std::vector<std::string>{});
  const InstallerState end = controller->snapshot();
  // The refused changes also leave the controller's own state as it was.
  EXPECT_EQ(end.selected_target, "/dev/mmcblk0");
  EXPECT_EQ(end.extra_profiles, std::vector<std::string>{});
  EXPECT_EQ(count_lines(end, "cannot change the target while an install runs"), 1);
  EXPECT_EQ(count_lines(end, "cannot change the profiles while an install runs"), 1);
}

}  // namespace
}  // namespace brannix::test
