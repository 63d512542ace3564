// The Controller's operations and worker jobs against a real Controller,
// with small fakes for the work behind the jobs.

#include <algorithm>
#include <barrier>
#include <csignal>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixtures.hpp"
#include "support/emulation.hpp"

namespace brannix::test {
namespace {

using namespace std::chrono_literals;

// Counts calls from any thread.
struct Calls {
  // Guards `seen`, so workers can call add while the test thread reads through all.
  std::mutex mutex;
  // Holds the calls in the order they took the lock. With concurrent callers that is the order
  // they arrived, not the order they started.
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so the caller can compare or sort it while jobs are still
  // adding calls.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

using test::wait_for_jobs;

// Compares only the kind, so any Failed phase matches whatever its message. This lets a recorder
// wait for the end before the test knows the exact text.
bool phase_is(const InstallerState& s, InstallerPhase::Kind kind) {
  return s.phase.kind == kind;
}

// Counts whole log lines equal to `line`. A line that only contains it is not counted, so for
// example seven refusals among eight presses give 7.
long count_lines(const InstallerState& s, std::string_view line) {
  return std::ranges::count(s.log, line);
}

TEST(ControllerInstall, IncompleteSelectionIsRefusedWithoutAnyOtherChange) {
  // Atomic because the install job runs on a worker thread, while the test reads the counter on
  // its own thread.
  std::atomic<int> installs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                         ++installs;
                                         return {};
                                       }});
  // Ready, but without complete_selection, so the selection check refuses the start.
  test::updates(*controller).mark_ready();
  // Taken before the press, so changed_fields can show that no state field moved. The log is
  // checked on its own two lines below.
  const InstallerState before = controller->snapshot();
  controller->start_install();
  const InstallerState after = controller->snapshot();
  // An empty set means the refused start left the phase, progress and selections as they were.
  EXPECT_EQ(changed_fields(before, after), std::set<std::string>{});
  // The refusal's line is already in the snapshot taken right after start_install returns, so the
  // refusal is logged on the calling thread.
  EXPECT_EQ(after.log, std::vector<std::string>{"cannot start install: incomplete selection"});
  // No wait for jobs is needed: a refused start never hands anything to a worker.
  EXPECT_EQ(installs, 0);
}

TEST(ControllerInstall, SuccessEndsDoneAtFullProgress) {
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [](ControllerUpdates& c, const InstallerState&) -> Result<void> {
                                         // The job leaves progress at 0.5 and the test expects 1.0
                                         // at the end, so the Controller sets full progress itself
                                         // after a success.
                                         c.set_progress(0.5F);
                                         c.log("step");
                                         return {};
                                       }});
  complete_selection(*controller);
  // A nonzero progress before the start lets copies[1] show that starting resets progress to 0.
  test::updates(*controller).set_progress(0.3F);
  // Made before the press. Its first copy is the state at construction, as the prompt test's count
  // of 1 shows, so copies[1] is the first change the press made.
  StateRecorder recorder(*controller);
  controller->start_install();
  // Waits for Done first and then for the worker to let go. Only then is the snapshot below the
  // final state.
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Done); }));
  wait_for_jobs(controller);

  const auto copies = recorder.copies();
  // At least the initial copy and the busy change must have been recorded.
  ASSERT_GE(copies.size(), 2U);
  EXPECT_EQ(copies[1].phase, InstallerPhase::installing()) << "the first change is the busy phase";
  EXPECT_EQ(copies[1].progress, 0.0F);
  const InstallerState end = controller->snapshot();
  EXPECT_EQ(end.progress, 1.0F);
  // The completion line comes after the job's own "step" line, so it is written once the job has
  // returned.
  EXPECT_EQ(end.log.back(), "installation complete");
  EXPECT_TRUE(log_has(end, "step"));
}

TEST(ControllerInstall, FailureCarriesThePipelineMessageAndAllowsAnotherStart) {
  std::atomic<int> installs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                         ++installs;
                                         // This text is what the Failed phase and the log line
                                         // below must carry, word for word.
                                         return fail("mkfs.btrfs: exited with 1");
                                       }});
  complete_selection(*controller);
  StateRecorder recorder(*controller);
  controller->start_install();
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Failed); }));
  wait_for_jobs(controller);
  InstallerState end = controller->snapshot();
  // The phase holds the job's message unchanged. Only the log line gets the "installation failed:
  // " prefix.
  EXPECT_EQ(end.phase, InstallerPhase::failed("mkfs.btrfs: exited with 1"));
  EXPECT_EQ(end.log.back(), "installation failed: mkfs.btrfs: exited with 1");
  // A failure does not clear the selections, so the second start below needs no new selection.
  EXPECT_EQ(end.selected_uboot, "u1/") << "the selections stay";

  // Failed is not a busy phase for the start check: this press runs the job a second time.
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
                                         // Holds the first install in its running phase, so all
                                         // other presses arrive while it runs.
                                         gate.wait();
                                         return {};
                                       }});
  complete_selection(*controller);
  constexpr int presses = 8;
  // Releases all eight threads at the same moment, so their start_install calls race each other.
  std::barrier together(presses);
  std::vector<std::thread> threads;
  for (int i = 0; i < presses; ++i)
    threads.emplace_back([&] {
      together.arrive_and_wait();
      controller->start_install();
    });
  for (auto& thread : threads)
    thread.join();
  // Opened only after every thread has joined. No press can then come after the install ended and
  // start a second one legitimately.
  gate.open();
  wait_for_jobs(controller);

  EXPECT_EQ(installs, 1);
  const InstallerState end = controller->snapshot();
  // The seven presses that lost the race are each refused, and each refusal is logged once. While
  // the install runs, the refusal uses the incomplete-selection text.
  EXPECT_EQ(count_lines(end, "cannot start install: incomplete selection"), presses - 1);
  EXPECT_EQ(count_lines(end, "installation complete"), 1);
}

// The install works on the choices its gate checked: changes asked for
// while it runs are refused, each with its line, and never reach it.
TEST(ControllerInstall, WorksOnTheChoicesItsGateChecked) {
  // Holds the job after it has started but before it reads its state. The changes below are asked
  // for in that window.
  Gate latch;
  // Fulfilled from inside the job, so the changes below are made only once the install is really
  // running.
  std::promise<void> started;
  // Carries a copy of the state the job was given, taken after the refused changes.
  std::promise<InstallerState> seen;
  auto controller =
      Controller::create(Options::defaults(), {.install = [&](ControllerUpdates&, const InstallerState& state) {
                           started.set_value();
                           latch.wait();
                           // Read only after the latch opens. If the job's state followed the live
                           // state, the refused changes would show here.
                           seen.set_value(state);
                           return Result<void>{};
                         }});
  complete_selection(*controller);
  // Both targets are stored, so /dev/sdb is a valid choice. Its refusal can then come only from
  // the running install.
  test::updates(*controller)
      .store_targets({device("/dev/mmcblk0", StorageKind::Emmc), device("/dev/sdb", StorageKind::Ufs)});
  // The snapshot lists offer "desktop", so toggling it is a valid change apart from the running
  // install.
  test::updates(*controller)
      .store_catalog_lists({uboot_named("u1/")}, {}, {}, {snapshot_with_profiles("s1/", {"minimal", "desktop"})});
  controller->start_install();
  started.get_future().wait();
  // Each of these two calls is refused and logs its own line. The job's state and the live state
  // both stay as they were.
  controller->select_target("/dev/sdb");
  controller->toggle_profile("desktop", true);
  latch.open();
  auto copy = seen.get_future();
  // The 30-second bound turns a hang into a failure instead of a blocked test run.
  ASSERT_EQ(copy.wait_for(30s), std::future_status::ready);
  wait_for_jobs(controller);
  const InstallerState worked_on = copy.get();
  EXPECT_EQ(worked_on.selected_target, "/dev/mmcblk0");
  EXPECT_EQ(worked_on.extra_profiles, std::vector<std::string>{});
  const InstallerState end = controller->snapshot();
  EXPECT_EQ(end.selected_target, "/dev/mmcblk0");
  EXPECT_EQ(end.extra_profiles, std::vector<std::string>{});
  // Exactly one line for each refused change; a refusal is not logged twice.
  EXPECT_EQ(count_lines(end, "cannot change the target while an install runs"), 1);
  EXPECT_EQ(count_lines(end, "cannot change the profiles while an install runs"), 1);
}

// Dry run is switched off because a reboot is refused in a dry run. The reboot and interrupt tests
// need a real run.
Options real_run() {
  Options options = Options::defaults();
  options.dry_run = false;
  return options;
}

TEST(ControllerReboot, OnlyTheFirstRequestLogsAndCallsTheExitListeners) {
  auto controller = Controller::create(real_run());
  // Done is set directly, without running an install, so reboot acceptance depends only on phase
  // and options.
  test::updates(*controller).set_phase(InstallerPhase::done());
  Calls calls;
  // Two exit listeners. The check below expects each to be called once, in the order they were
  // registered.
  controller->on_exit([&] { calls.add("tui"); });
  controller->on_exit([&] { calls.add("gui"); });
  EXPECT_FALSE(controller->reboot_requested());

  // Eight concurrent requests, then one more afterward, all in the Done phase. Only one of the
  // nine may log or call the listeners.
  std::barrier together(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      together.arrive_and_wait();
      controller->request_reboot();
    });
  for (auto& thread : threads)
    thread.join();
  // A late request after the race must neither log again nor call the listeners again.
  controller->request_reboot();

  EXPECT_TRUE(controller->reboot_requested());
  EXPECT_EQ(calls.all(), (std::vector<std::string>{"tui", "gui"}));
  // The whole log is that one line. Later requests are neither refused with a line nor repeated.
  EXPECT_EQ(controller->snapshot().log, std::vector<std::string>{"reboot requested — closing the installer"});
}

// Only a real install that completed may be left for a reboot; every
// other request is refused with its reason and closes nothing.
TEST(ControllerReboot, OnlyAfterARealInstallThatIsDone) {
  // Each row gives a phase and a dry-run flag, plus the single log line the request must leave.
  struct Case {
    std::string name;
    bool dry_run;
    InstallerPhase phase;
    std::string line;
  };
  // The shared refusal text for every phase other than Done.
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
    // Each row builds its own Controller, so a closed installer from the accepted row cannot leak
    // into the others.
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
    // Accepted only for Done in a real run. For example, Done with dry_run true gives false, and
    // so does Failed with dry_run false.
    const bool accepted = row.phase == InstallerPhase::done() && !row.dry_run;
    EXPECT_EQ(controller->reboot_requested(), accepted);
    // The exit listener is called exactly once on acceptance and never on a refusal.
    EXPECT_EQ(calls.all().size(), accepted ? 1U : 0U);
    EXPECT_EQ(controller->snapshot().log, std::vector<std::string>{row.line});

    // A refusal leaves the installer open to a new install.
    complete_selection(*controller);
    // A phase for which is_busy is true is replaced by Ready, since a busy phase would refuse the
    // start for that reason alone. Other phases are kept, so the start is tried right where the
    // reboot was refused.
    test::updates(*controller).set_phase(row.phase.is_busy() ? InstallerPhase::ready() : row.phase);
    controller->start_install();
    wait_for_jobs(controller);
    // An accepted reboot has closed the installer, so its install is refused (0). After any
    // refusal the install runs once (1).
    EXPECT_EQ(installs, accepted ? 0 : 1);
  }
}

// A reboot asked for while the install runs does not wait for its outcome:
// it is refused, and an install that then fails leaves nothing to reboot.
TEST(ControllerReboot, ARequestDuringAnInstallThatFailsIsRefused) {
  // The gate keeps the failing install running, so the first reboot request arrives during it.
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
  // Refused at once, while the install still runs. It is not held until the install's outcome is
  // known.
  controller->request_reboot();
  gate.open();
  wait_for_jobs(controller);
  // After the failure there is still no completed install, so this request is refused too.
  controller->request_reboot();

  const InstallerState end = controller->snapshot();
  EXPECT_EQ(end.phase, InstallerPhase::failed("btrfs receive: exited with 1"));
  EXPECT_FALSE(controller->reboot_requested());
  EXPECT_TRUE(calls.all().empty());
  // Both requests leave the same refusal line, and no exit listener is called.
  EXPECT_EQ(count_lines(end, "cannot reboot: no install has completed"), 2);
  EXPECT_EQ(count_lines(end, "reboot requested — closing the installer"), 0);
}

// While an install or reprovisioning runs no catalog query starts (it
// could mount media the install is about to discard); it runs again after.
TEST(ControllerCatalog, NoQueryWhileAnOperationRuns) {
  struct Case {
    std::string name;
    // Starts the operation under test: an install, or a reprovisioning asked for directly through
    // the updates interface.
    std::function<void(Controller&)> start;
  };
  const std::vector<Case> cases = {
      {"install", [](Controller& c) { c.start_install(); }},
      {"reprovisioning", [](Controller& c) { test::updates(c).request_reprovision(ufs_device("b", std::nullopt)); }},
  };
  // Both the synchronous query and the Refresh are expected to log this same line.
  const std::string refused = "cannot refresh the catalog while an install or reprovisioning runs";
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Gate gate;
    std::promise<void> started;
    std::atomic<int> queries = 0;
    // Shared by both jobs. It signals that the operation runs, then blocks on the gate so the
    // queries below meet a running operation.
    auto work = [&] {
      started.set_value();
      gate.wait();
    };
    auto controller = Controller::create(Options::defaults(),
                                         {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                            work();
                                            return {};
                                          },
                                          .reprovision = [&](ControllerUpdates&, const UfsDevice&) -> Result<void> {
                                            work();
                                            return {};
                                          },
                                          .rescan = [](ControllerUpdates&, const UfsDevice&) {},
                                          .query_catalog = [&](ControllerUpdates&) { ++queries; }});
    complete_selection(*controller);
    StateRecorder recorder(*controller);
    row.start(*controller);
    started.get_future().wait();
    // The query on the test thread is refused and returns false, with the refusal line logged.
    EXPECT_FALSE(controller->query_catalog());
    controller->refresh_catalog();
    // The recorder waits for the second line instead of reading a snapshot at once. This allows
    // for the Refresh's refusal arriving from another thread.
    EXPECT_TRUE(recorder.wait_for([&](const InstallerState& s) { return count_lines(s, refused) == 2; }));
    gate.open();
    wait_for_jobs(controller);
    // Still zero after the operation ended: a refused query is dropped, not queued for later.
    EXPECT_EQ(queries, 0);
    // Once nothing runs, query_catalog runs the job on the calling thread, so the counter reads 1
    // right after it returns.
    EXPECT_TRUE(controller->query_catalog());
    EXPECT_EQ(queries, 1);
  }
}

// After a stop nothing mounts media any more: neither the query nor a
// Refresh runs.
TEST(ControllerCatalog, NoQueryOnceTheInstallerCloses) {
  std::atomic<int> queries = 0;
  auto controller = Controller::create(Options::defaults(), {.query_catalog = [&](ControllerUpdates&) { ++queries; }});
  test::updates(*controller).mark_ready();
  // With nothing running, the signal only closes the installer. The checks below show that it
  // stops catalog queries as well.
  controller->interrupt(SIGTERM);
  EXPECT_FALSE(controller->query_catalog());
  controller->refresh_catalog();
  wait_for_jobs(controller);
  EXPECT_EQ(queries, 0);
  // One refusal line from the query and one from the Refresh.
  EXPECT_EQ(count_lines(controller->snapshot(), "cannot refresh the catalog: the installer is closing"), 2);
}

// A reprovisioning confirmed while a Refresh runs waits for the query's
// end, as one confirmed during the start-up waits for Ready: the answer
// to the question is never lost, and the two never run at once.
TEST(ControllerCatalog, AReprovisioningAskedDuringAQueryWaitsForItsEnd) {
  // Holds the Refresh's query, so the confirmation arrives while it runs.
  Gate gate;
  std::promise<void> started;
  Calls calls;
  auto controller = Controller::create(Options::defaults(),
                                       {.reprovision = [&](ControllerUpdates&, const UfsDevice&) -> Result<void> {
                                          calls.add("reprovision");
                                          return {};
                                        },
                                        .rescan = [](ControllerUpdates&, const UfsDevice&) {},
                                        .query_catalog =
                                            [&](ControllerUpdates&) {
                                              started.set_value();
                                              gate.wait();
                                              calls.add("query ended");
                                            }});
  // Ready first, so refresh_catalog starts a query on a worker instead of being refused.
  test::updates(*controller).mark_ready();
  controller->refresh_catalog();
  started.get_future().wait();
  const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", std::nullopt);
  // Stores a pending question about the device, so confirm_prompt has something to act on.
  test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs, "Provision UFS?"));
  // Confirmed while the query runs: the reprovisioning is put off, its line is logged, and the
  // phase stays Ready.
  controller->confirm_prompt(ufs);
  EXPECT_TRUE(log_has(controller->snapshot(),
                      fmt::format("{}: reprovisioning starts when the catalog query has ended", ufs.label())));
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
  gate.open();
  wait_for_jobs(controller);
  // The order in calls shows the query ended before the reprovisioning began, and that the put-off
  // reprovisioning did run.
  EXPECT_EQ(calls.all(), (std::vector<std::string>{"query ended", "reprovision"}));
  // A successful reprovisioning followed by its rescan ends Ready.
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
}

// The reprovisioning that waited for the query starts in the step that
// ends the query: an install pressed right after that step, before the
// reprovisioning's worker is on its way, is refused, and the confirmed
// answer is never dropped.
TEST(ControllerCatalog, AReprovisioningThatWaitedStartsInTheStepThatEndsTheQuery) {
  // Holds the query, so the confirmation is made while it runs.
  Gate query_gate;
  std::promise<void> query_started;
  // Holds the waiting_ended hook, which is called in the step that ends the query, until the test
  // has pressed install.
  Gate after_the_end;
  std::promise<void> held;
  // Arms the hook once. exchange(false) disarms it on first use, so any other call to
  // waiting_ended returns at once.
  std::atomic<bool> hold = false;
  std::atomic<int> installs = 0;
  Calls calls;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                          ++installs;
                                          return {};
                                        },
                                        .reprovision = [&](ControllerUpdates&, const UfsDevice&) -> Result<void> {
                                          calls.add("reprovision");
                                          return {};
                                        },
                                        .rescan = [](ControllerUpdates&, const UfsDevice&) {},
                                        .query_catalog =
                                            [&](ControllerUpdates&) {
                                              query_started.set_value();
                                              query_gate.wait();
                                            },
                                        .waiting_ended =
                                            [&] {
                                              if (!hold.exchange(false))
                                                return;
                                              held.set_value();
                                              after_the_end.wait();
                                            }});
  // The selection is complete, so only the provisioning phase can stop the install below.
  complete_selection(*controller);
  controller->refresh_catalog();
  query_started.get_future().wait();
  const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", std::nullopt);
  test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs, "Provision UFS?"));
  controller->confirm_prompt(ufs);
  // Armed only after the confirmation. The block then happens in the query's ending step, with the
  // reprovisioning already taken up.
  hold = true;
  query_gate.open();
  // Reached inside the ending step, before the reprovisioning's worker has started its job.
  held.get_future().wait();
  controller->start_install();
  // Refused at this point, and with the same text as presses during a running install.
  EXPECT_EQ(controller->snapshot().log.back(), "cannot start install: incomplete selection");
  // The phase is already Provisioning while the hook blocks, so the reprovisioning took over in
  // the same step that ended the query.
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::provisioning());
  after_the_end.open();
  wait_for_jobs(controller);
  EXPECT_EQ(calls.all(), std::vector<std::string>{"reprovision"});
  EXPECT_EQ(installs, 0);
  // The reprovisioning that waited was not refused by its own start.
  EXPECT_EQ(count_lines(controller->snapshot(), "cannot reprovision while another operation is running"), 0);
}

// An install pressed while a refresh runs is refused rather than queued:
// the query may still replace the lists and the choice the press was
// about, and waiting for the network would hold the frontend.
TEST(ControllerCatalog, NoInstallWhileAQueryRuns) {
  Gate gate;
  std::promise<void> started;
  std::atomic<int> installs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                          ++installs;
                                          return {};
                                        },
                                        .query_catalog =
                                            [&](ControllerUpdates&) {
                                              // Signals that the Refresh's query is running, then
                                              // holds it on the gate.
                                              started.set_value();
                                              gate.wait();
                                            }});
  complete_selection(*controller);
  controller->refresh_catalog();
  started.get_future().wait();
  // Refused at once with its own reason. The phase stays Ready because nothing was queued.
  controller->start_install();
  EXPECT_EQ(controller->snapshot().log.back(), "cannot start install while the catalog query runs");
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
  gate.open();
  wait_for_jobs(controller);
  // Zero after the query ends confirms that the press was dropped, not deferred.
  EXPECT_EQ(installs, 0);
  // Once the query has ended, the same press is accepted.
  controller->start_install();
  wait_for_jobs(controller);
  EXPECT_EQ(installs, 1);
}

// The start-up query ends discovery in the step that ends the query, so
// an install pressed as soon as Ready shows is never refused for it.
TEST(ControllerCatalog, TheQueryEndsDiscoveryAsItEnds) {
  std::atomic<int> installs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.install = [&](ControllerUpdates&, const InstallerState&) -> Result<void> {
                                          ++installs;
                                          return {};
                                        },
                                        .query_catalog = [](ControllerUpdates&) {}});
  complete_selection(*controller);
  // Back to Discovering, so this query's end is what makes the phase Ready.
  test::updates(*controller).set_phase(InstallerPhase::discovering());
  std::promise<void> installed;
  auto done = installed.get_future();
  StateRecorder recorder(*controller);
  // Presses install as soon as a Ready notification is seen, which may be before query_catalog has
  // returned on the test thread.
  std::thread presser([&] {
    EXPECT_TRUE(recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Ready); }));
    controller->start_install();
    installed.set_value();
  });
  // The query runs on the test thread. The presser races against the end of this call.
  EXPECT_TRUE(controller->query_catalog());
  done.wait();
  presser.join();
  wait_for_jobs(controller);
  EXPECT_EQ(installs, 1);
  // No press was refused because the query was still running.
  EXPECT_EQ(count_lines(controller->snapshot(), "cannot start install while the catalog query runs"), 0);
}

TEST(ControllerOperations, SetFetchModeLogsEveryTime) {
  auto controller = Controller::create(Options::defaults());
  // Setting the mode it already has is still logged, so the log has three lines for three calls.
  controller->set_fetch_mode(FetchMode::Stream);
  controller->set_fetch_mode(FetchMode::Stream);
  controller->set_fetch_mode(FetchMode::VerifyFirst);
  const InstallerState end = controller->snapshot();
  EXPECT_EQ(end.fetch, FetchMode::VerifyFirst);
  EXPECT_EQ(end.log,
            (std::vector<std::string>{"fetch mode: stream", "fetch mode: stream", "fetch mode: verify first"}));
}

TEST(ControllerOperations, ToggleProfileNeverTouchesMinimal) {
  auto controller = Controller::create(Options::defaults());
  StateRecorder recorder(*controller);
  // The three spellings differ only in letter case, and all three are ignored.
  for (const char* name : {"minimal", "MiniMal", "MINIMAL"})
    controller->toggle_profile(name, true);
  // A count of 1 is only the recorder's initial copy: the ignored toggles sent no notification.
  EXPECT_EQ(recorder.count(), 1U) << "no notification for Minimal";
  controller->toggle_profile("desktop", true);
  // "minimalist" only begins with "minimal", and it is accepted, so the match is against the whole
  // name.
  controller->toggle_profile("minimalist", true);
  // Extra profiles keep the order they were turned on in.
  EXPECT_EQ(controller->snapshot().extra_profiles, (std::vector<std::string>{"desktop", "minimalist"}));
  controller->toggle_profile("desktop", false);
  EXPECT_EQ(controller->snapshot().extra_profiles, std::vector<std::string>{"minimalist"});
}

TEST(ControllerLoads, EachDistinctRequestStartsOnceUntilTheNextCatalogQuery) {
  Calls loads;
  std::atomic<int> queries = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.load =
                                            [&](ControllerUpdates& c, const LoadRequest& r) {
                                              // Records the request's kind as a number and its
                                              // payload, so duplicates show up as repeated
                                              // entries.
                                              loads.add(fmt::format("{} {}", static_cast<int>(r.kind), r.payload));
                                              // Marks the channel's load as failed, so the later
                                              // requests check that a failed load is not retried.
                                              c.store_channel_state(r.payload, LoadState::failed("GET x: 500"));
                                            },
                                        .query_catalog = [&](ControllerUpdates&) { ++queries; }});
  // Seven requests, of which four are distinct, so four loads are expected.
  const std::vector<LoadRequest> asked = {
      LoadRequest::channel_bundles("stable"), LoadRequest::channel_bundles("stable"),
      LoadRequest::bucket_prefix("stable"),   LoadRequest::uboot_manifest("u1/"),
      LoadRequest::uboot_manifest("u1/"),     LoadRequest::update_channels(),
      LoadRequest::update_channels(),
  };
  std::vector<std::thread> threads;
  for (const LoadRequest& request : asked)
    threads.emplace_back([&, request] { controller->request_load(request); });
  for (auto& thread : threads)
    thread.join();
  wait_for_jobs(controller);
  std::vector<std::string> seen = loads.all();
  // Sorted because threads and workers finish in any order. The expected list is in sorted order
  // too.
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"0 ", "1 stable", "2 stable", "5 u1/"}));

  controller->request_load(LoadRequest::channel_bundles("stable"));
  wait_for_jobs(controller);
  // Still four: a repeat of a request that already failed starts no new load.
  EXPECT_EQ(loads.all().size(), 4U) << "a failed load is not retried before the next query";

  // After a successful query, the same request starts a load again.
  EXPECT_TRUE(controller->query_catalog());
  controller->request_load(LoadRequest::channel_bundles("stable"));
  wait_for_jobs(controller);
  EXPECT_EQ(loads.all().size(), 5U) << "the query empties the set of requests made";
  EXPECT_EQ(queries, 1);
}

TEST(ControllerLoads, RefreshWhileAQueryRunsIsIgnored) {
  Gate gate;
  std::atomic<int> queries = 0;
  std::promise<void> started;
  auto controller = Controller::create(Options::defaults(), {.query_catalog = [&](ControllerUpdates&) {
                                         // Only the first query blocks. Later queries count and
                                         // return at once.
                                         if (++queries == 1) {
                                           started.set_value();
                                           gate.wait();
                                         }
                                       }});
  // A Refresh before the start-up's own query is ignored.
  test::updates(*controller).mark_ready();
  // Starts the first query on a worker, which then blocks on the gate.
  controller->refresh_catalog();
  started.get_future().wait();
  // A Refresh while the query runs is ignored.
  controller->refresh_catalog();
  // The synchronous query is refused as well, and its job is never called.
  EXPECT_FALSE(controller->query_catalog());
  // The second refresh's worker has ended once only the first worker and
  // the test hold the Controller.
  wait_for_jobs(controller, 2);
  gate.open();
  wait_for_jobs(controller);
  // One query for the three asks made while it was blocked.
  EXPECT_EQ(queries, 1);
  // A query asked for after the first has ended runs, so the count goes to 2.
  EXPECT_TRUE(controller->query_catalog()) << "the next query runs once the first has ended";
  EXPECT_EQ(queries, 2);
}

TEST(ControllerPrompt, TakePromptRemovesItAndNotifiesOnlyWhenThere) {
  auto controller = Controller::create(Options::defaults());
  StateRecorder recorder(*controller);
  // With no prompt pending, take_prompt returns empty and sends no notification, so the count
  // stays at the initial 1.
  EXPECT_FALSE(controller->take_prompt());
  EXPECT_EQ(recorder.count(), 1U);

  const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  // Storing the prompt notifies once (count 2). Taking it notifies again (count 3).
  test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs));
  const auto taken = controller->take_prompt();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->device, ufs);
  // The prompt is gone from the state as well as returned to the caller.
  EXPECT_FALSE(controller->snapshot().prompt);
  EXPECT_EQ(recorder.count(), 3U);
  EXPECT_FALSE(recorder.last().prompt);
}

// Fakes shared by the reprovisioning tests. calls records what ran and in what order; outcome is
// what the reprovision job returns.
struct ReprovisionFakes {
  Calls calls;
  // A default Result<void> is a success, the same as the `return {};` used in the jobs.
  Result<void> outcome;
  // The reprovisioning of device "hold" and the install wait here.
  Gate hold;
  // The lambdas capture this, so the fakes must outlive every job the Controller runs with them.
  ControllerJobs jobs() {
    return {.install = [this](ControllerUpdates&, const InstallerState&) -> Result<void> {
              calls.add("install");
              hold.wait();
              return {};
            },
            .reprovision = [this](ControllerUpdates& c, const UfsDevice& device) -> Result<void> {
              calls.add("reprovision " + device.bsg_path);
              // Checks that a reprovision job only ever runs in the Provisioning phase.
              EXPECT_EQ(c.snapshot().phase, InstallerPhase::provisioning());
              // Only device "hold" blocks, so one reprovisioning can be kept running while another
              // is asked for.
              if (device.bsg_path == "hold")
                hold.wait();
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

  // With no question pending, a confirmation changes nothing and logs nothing.
  controller->confirm_prompt(first);
  EXPECT_TRUE(controller->snapshot().log.empty()) << "nothing pending: nothing happens";

  // The second question replaced the first while the first was on screen.
  test::updates(*controller).store_ufs_prompt(ufs_report(second, "built-in"), prompt_for(second));
  // Confirming a device other than the one asked about is ignored. The pending question stays and
  // a line names both devices.
  controller->confirm_prompt(first);
  InstallerState state = controller->snapshot();
  ASSERT_TRUE(state.prompt);
  EXPECT_EQ(state.prompt->device, second);
  EXPECT_EQ(state.log.back(), fmt::format("confirmation for {} ignored — the pending question is about {}",
                                          first.label(), second.label()));
  wait_for_jobs(controller);
  // No job ran for the ignored confirmation.
  EXPECT_TRUE(fakes.calls.all().empty());

  // The block device may differ after a rescan; the device is the same.
  UfsDevice shown = second;
  // Matching the pending question does not depend on the block device. The confirmation is
  // accepted without it.
  shown.block_device.reset();
  StateRecorder recorder(*controller);
  controller->confirm_prompt(shown);
  wait_for_jobs(controller);
  EXPECT_FALSE(controller->snapshot().prompt);
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
  const auto copies = recorder.copies();
  ASSERT_GE(copies.size(), 3U);
  // The prompt is cleared in a notification of its own, while still Ready. The switch to
  // Provisioning comes in the next one.
  EXPECT_FALSE(copies[1].prompt) << "the prompt goes at once, in its own notification";
  EXPECT_EQ(copies[1].phase, InstallerPhase::ready());
  EXPECT_EQ(copies[2].phase, InstallerPhase::provisioning());
  // The successful reprovision is followed by a rescan of the same device.
  EXPECT_EQ(fakes.calls.all(), (std::vector<std::string>{"reprovision /dev/bsg/ufs-bsg1", "rescan /dev/bsg/ufs-bsg1"}));
}

// A reprovisioning asked for in each operation state: it runs and ends as
// its job ends, waits for the end of the discovery, or is refused while
// another operation runs.
TEST(ControllerReprovision, OutcomesOfTheJob) {
  // The state the Controller is put in before the reprovisioning of "b" is asked for.
  enum class Before { ready, done, discovering, installing, provisioning };
  // Each row gives the job's outcome, plus the phase, calls and new log lines expected afterward.
  struct Case {
    std::string name;
    Before before;
    Result<void> outcome;
    InstallerPhase end;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  const std::string refused = "cannot reprovision while another operation is running";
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
      case Before::discovering:
        // A new Controller is still Discovering, so this case needs no setup.
        break;
      case Before::installing:
        complete_selection(*controller);
        // The install job blocks on fakes.hold, so the request below meets a running install.
        controller->start_install();
        ASSERT_TRUE(
            recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Installing); }));
        break;
      case Before::provisioning:
        test::updates(*controller).mark_ready();
        // Device "hold" blocks on fakes.hold, so the request below meets a running reprovisioning.
        test::updates(*controller).request_reprovision(ufs_device("hold", std::nullopt));
        break;
    }
    // Log lines from before the request are left out of the comparison.
    const std::size_t before = controller->snapshot().log.size();
    test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    // What runs before it runs on: wait until it holds.
    if (row.before == Before::installing || row.before == Before::provisioning) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (fakes.calls.all().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    } else {
      // In the other cases no job blocks on hold. Opening it and waiting lets the asked-for
      // reprovisioning finish.
      fakes.hold.open();
      wait_for_jobs(controller);
    }
    const InstallerState end = controller->snapshot();
    EXPECT_EQ(end.phase, row.end);
    EXPECT_EQ(fakes.calls.all(), row.calls);
    // Compares only the lines added by the request.
    EXPECT_EQ(std::vector<std::string>(end.log.begin() + static_cast<long>(before), end.log.end()), row.log);
    // Releases the blocked job, so no worker is left waiting when the Controller goes away.
    if (row.before == Before::installing || row.before == Before::provisioning) {
      fakes.hold.open();
      wait_for_jobs(controller);
    }
  }
}

TEST(ControllerReprovision, ConfirmWhileBusyDropsThePromptAndRefuses) {
  ReprovisionFakes fakes;
  auto controller = Controller::create(Options::defaults(), fakes.jobs());
  complete_selection(*controller);
  // Not waited for: the phase turns busy when the press is accepted, and the install job then
  // blocks on hold.
  controller->start_install();
  const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs));
  // Confirmed while the install runs: the prompt is dropped and the refusal logged, with no
  // reprovisioning.
  controller->confirm_prompt(ufs);
  const InstallerState end = controller->snapshot();
  EXPECT_FALSE(end.prompt);
  EXPECT_EQ(end.log, std::vector<std::string>{"cannot reprovision while another operation is running"});
  // Lets the install end, so its call is the only one recorded.
  fakes.hold.open();
  wait_for_jobs(controller);
  EXPECT_EQ(fakes.calls.all(), std::vector<std::string>{"install"});
}

TEST(ControllerReprovision, EightSimultaneousRequestsStartOne) {
  Gate gate;
  std::atomic<int> runs = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.reprovision = [&](ControllerUpdates&, const UfsDevice&) -> Result<void> {
                                          ++runs;
                                          // Holds the one accepted reprovisioning, so the other
                                          // seven requests meet it running.
                                          gate.wait();
                                          return {};
                                        },
                                        .rescan = [](ControllerUpdates&, const UfsDevice&) {}});
  test::updates(*controller).mark_ready();
  std::barrier together(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      together.arrive_and_wait();
      test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    });
  for (auto& thread : threads)
    thread.join();
  gate.open();
  wait_for_jobs(controller);
  EXPECT_EQ(runs, 1);
  // Seven requests refused, each logged once.
  EXPECT_EQ(count_lines(controller->snapshot(), "cannot reprovision while another operation is running"), 7);
}

// Once the installer closes (a reboot asked for, or the end of the
// process), neither operation starts any more.
TEST(ControllerClosing, RefusesNewOperations) {
  struct Case {
    std::string name;
    std::function<void(Controller&)> close;
  };
  // Each way of closing the installer from the Done phase.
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
    // Lines from the closing itself, such as the reboot line, are left out.
    const std::size_t lines_before = controller->snapshot().log.size();
    controller->start_install();
    // Asked for directly and through a confirmed prompt, so the reprovisioning is refused twice
    // below.
    test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
    test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs));
    controller->confirm_prompt(ufs);
    wait_for_jobs(controller);

    // No job ran at all after the close.
    EXPECT_EQ(runs, 0);
    const InstallerState end = controller->snapshot();
    // The refused operations leave the Done phase as it was.
    EXPECT_EQ(end.phase, InstallerPhase::done());
    const std::vector<std::string> refusals(end.log.begin() + static_cast<long>(lines_before), end.log.end());
    // One closing refusal for the install and one for each reprovisioning ask.
    EXPECT_EQ(refusals, (std::vector<std::string>{"cannot start install: the installer is closing",
                                                  "cannot reprovision: the installer is closing",
                                                  "cannot reprovision: the installer is closing"}));
  }
}

TEST(ControllerClosing, FinishWithNothingRunningReturnsAtOnce) {
  auto controller = Controller::create(Options::defaults());
  std::vector<std::string> said;
  // With nothing running, the callback is never called and nothing is logged.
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
    // What finish_operations must pass to its callback while it waits.
    std::string waiting;
    // The last log line the operation makes, which must already be there when finish_operations
    // returns.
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
         // Asked for first, so a reprovisioning is what runs.
         test::updates(c).request_reprovision(ufs_device("b", std::nullopt));
         // Only the phase shown is changed afterward. The waiting line must still name the
         // reprovisioning.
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

    // std::promise::set_value throws if called twice, so the callback must be called at most once
    // here.
    std::promise<std::string> said;
    auto waiting_line = said.get_future();
    // The state as the closer finds it when it returns: the operation
    // must have made its last update by then.
    InstallerState at_return;
    // On its own thread, because finish_operations blocks until the gate opens.
    std::thread closer([&] {
      controller->finish_operations([&](std::string_view line) { said.set_value(std::string(line)); });
      at_return = controller->snapshot();
    });
    // The waiting line must come while the job is still held, before the gate opens.
    if (waiting_line.wait_for(30s) == std::future_status::ready)
      EXPECT_EQ(waiting_line.get(), row.waiting);
    else
      ADD_FAILURE() << "nothing said it waits";
    gate.open();
    closer.join();
    ASSERT_FALSE(at_return.log.empty());
    EXPECT_EQ(at_return.log.back(), row.last_line);
    // At return the operation has left its busy phase.
    EXPECT_FALSE(at_return.phase.is_busy());
    // The worker may still hold the Controller after its last update, so the test waits for that
    // too.
    wait_for_jobs(controller);
  }
}

// A stop signal stops the running install at once: its tool is killed,
// the job ends as interrupted, the frontends are asked to close (once),
// and nothing starts any more.
TEST(ControllerInterrupt, StopsTheRunningInstallAndClosesTheInstaller) {
  std::promise<pid_t> started;
  auto controller = Controller::create(
      Options::defaults(), {.install = [&](ControllerUpdates& c, const InstallerState&) -> Result<void> {
        // A long sleep, so only the stop can end the child before the test does.
        const std::string argv[] = {"sleep", "100000"};
        // The job's stop is passed to the spawn, so the Controller's stop reaches this child.
        auto child = spawn_quiet(argv, &c.stop());
        if (!child)
          return fail(child.error());
        // The pid is handed out before blocking in wait, so the test can check the child is gone
        // afterward.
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

  // SIGTERM is signal 15, which is the number the expected lines carry.
  controller->interrupt(SIGTERM);
  ASSERT_TRUE(recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Failed); }));
  wait_for_jobs(controller);
  const InstallerState end = controller->snapshot();
  EXPECT_EQ(end.phase, InstallerPhase::failed("interrupted by signal 15"));
  EXPECT_EQ(end.log.back(), "installation interrupted by signal 15");
  // The job's own failure line is not logged, because the stop ended that work.
  EXPECT_EQ(count_lines(end, "installation failed: `sleep 100000` exited with signal: 9 (SIGKILL)"), 0);
  // kill with signal 0 only checks that the process exists. -1 shows the child was killed and
  // already reaped.
  EXPECT_EQ(::kill(tool, 0), -1);
  // A stop signal calls the exit listeners, and calls them once.
  EXPECT_EQ(exits.load(), 1);

  // The first signal counts; the installer stays closed.
  controller->interrupt(SIGINT);
  controller->start_install();
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(controller->snapshot().log.back(), "cannot start install: the installer is closing");
  // A frontend that registers late is told at once.
  controller->on_exit([&] { ++exits; });
  EXPECT_EQ(exits.load(), 2);
  // Even with the job already over, finish_operations reports how the operation ended after the
  // stop.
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
    // Fields in order: line, failed, interrupted.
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
           // Held, so the interrupt below has already arrived when the job checks its stop.
           gate.wait();
           // Stopped where it looks at its stop, before its first write.
           if (!row.job_succeeds)
             return c.stop().end_work_if_requested();
           return {};
         },
         .rescan = [](ControllerUpdates&, const UfsDevice&) {}});
    complete_selection(*controller);
    test::updates(*controller).request_reprovision(ufs_device("b", std::nullopt));
    // SIGINT is signal 2, matching the expected lines. It is sent while the job is held.
    controller->interrupt(SIGINT);
    gate.open();
    // Waited for or not: after a stop signal the end is reported.
    const std::optional<OperationEnd> end = controller->finish_operations([](std::string_view) {});
    wait_for_jobs(controller);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->line, row.end.line);
    EXPECT_EQ(end->failed, row.end.failed);
    EXPECT_EQ(end->interrupted, row.end.interrupted);
    // Only an interrupted end leaves its line last in the log.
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
    // Logs "started", then waits, so the stop arrives before the job decides how to fail.
    const auto job = [&](ControllerUpdates& c) -> Result<void> {
      c.log("started");
      stopped.wait();
      if (row.by_stop)
        return fail(row.error + c.stop().end_work_if_requested().error());
      // Fails for its own reason, whatever its text, even though the stop has been requested.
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
    // The stop comes while the job is held on `stopped`.
    controller->interrupt(SIGTERM);
    stopped.open();
    const std::optional<OperationEnd> end = controller->finish_operations([](std::string_view) {});
    wait_for_jobs(controller);
    const InstallerState state = controller->snapshot();
    ASSERT_GE(state.log.size(), 2U);
    // In the own-reason rows the failure line comes before the interrupted line. In the by-stop
    // rows only "started" comes before it.
    EXPECT_EQ(std::vector<std::string>(state.log.end() - 2, state.log.end()), row.last_lines);
    ASSERT_TRUE(end.has_value());
    // In every row the reported end is the interrupted line.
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
  // Called twice, yet the hang-up listener runs once.
  controller->hang_up();
  controller->hang_up();
  EXPECT_EQ(hang_ups.load(), 1);
  // A listener registered after the hang-up is called at once.
  controller->on_hang_up([&] { ++hang_ups; });
  EXPECT_EQ(hang_ups.load(), 2);
  // A hang-up does not call the exit listeners.
  EXPECT_EQ(exits.load(), 0);
  complete_selection(*controller);
  // The installer stays open: an install is accepted and ends Done.
  controller->start_install();
  wait_for_jobs(controller);
  EXPECT_EQ(installs.load(), 1);
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::done());
}

TEST(ControllerJobsDeathTest, AMissingJobEndsTheProcessWhenItIsNeeded) {
  // Skipped under emulation, because the death test must re-execute the test program.
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot re-execute the test program";
  // The threadsafe style re-executes the program for each death statement instead of only forking,
  // which suits a Controller with worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no jobs given, an accepted install ends the process with this message. It is needed only
  // once the install is actually started.
  EXPECT_DEATH(
      {
        auto controller = Controller::create(Options::defaults());
        complete_selection(*controller);
        controller->start_install();
      },
      "controller: no install job was given");
  // Asking for a load with no load job given ends the process in the same way.
  EXPECT_DEATH(Controller::create(Options::defaults())->request_load(LoadRequest::local_bundles()),
               "controller: no load job was given");
}

}  // namespace
}  // namespace brannix::test
