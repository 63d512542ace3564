// The catalog query and the loads it answers, beside the operations:
// when a query or a Refresh runs, waits or is refused, and which loads
// start once until the next query.

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

// While an install or reprovisioning runs no catalog query starts (it
// could mount media the install is about to discard); it runs again after.
TEST(ControllerCatalog, NoQueryWhileAnOperationRuns) {
  // Each row names an operation and the call that starts it, so one body checks both install and
  // reprovisioning.
  struct Case {
    std::string name;
    std::function<void(Controller&)> start;
  };
  const std::vector<Case> cases = {
      {"install", [](Controller& c) { c.start_install(); }},
      {"reprovisioning", [](Controller& c) { test::updates(c).request_reprovision(ufs_device("b", std::nullopt)); }},
  };
  // The test expects this line twice per row: once for the direct query_catalog call and once for
  // the Refresh.
  const std::string refused = "cannot refresh the catalog while an install or reprovisioning runs";
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Gate, promise and counter are rebuilt for each row, because a promise can be set only once
    // and a Gate never closes again.
    Gate gate;
    std::promise<void> started;
    std::atomic<int> queries = 0;
    // Both fakes share this body. Setting started tells the test the operation is inside its
    // worker, and the gate keeps it there while the catalog is tried.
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
    // Blocks until the fake is inside its worker, so the refusals below are checked while the
    // operation is known to be running.
    started.get_future().wait();
    // false means refused; the fake's counter stays at 0.
    EXPECT_FALSE(controller->query_catalog());
    controller->refresh_catalog();
    // refresh_catalog gives no result, so its refusal is read through the recorder, which waits up
    // to 30 seconds for a copy whose log holds both lines.
    EXPECT_TRUE(recorder.wait_for([&](const InstallerState& s) { return count_lines(s, refused) == 2; }));
    gate.open();
    // Returns once only the test holds the Controller, that is, once the operation's worker has
    // ended.
    wait_for_jobs(controller);
    EXPECT_EQ(queries, 0);
    // After the operation ends, the same call is accepted and runs the fake exactly once.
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
  // After SIGTERM the installer is closing, which is the refusal reason checked below.
  controller->interrupt(SIGTERM);
  EXPECT_FALSE(controller->query_catalog());
  controller->refresh_catalog();
  wait_for_jobs(controller);
  EXPECT_EQ(queries, 0);
  // Two lines, one for each refused call; the counter of zero shows neither reached the fake.
  EXPECT_EQ(count_lines(controller->snapshot(), "cannot refresh the catalog: the installer is closing"), 2);
}

// A reprovisioning confirmed while a Refresh runs waits for the query's
// end, as one confirmed during the start-up waits for Ready: the answer
// to the question is never lost, and the two never run at once.
TEST(ControllerCatalog, AReprovisioningAskedDuringAQueryWaitsForItsEnd) {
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
  // Ready is needed for a Refresh to run at all.
  test::updates(*controller).mark_ready();
  controller->refresh_catalog();
  // The prompt is confirmed only once the query is blocked inside the fake, so the confirmation
  // lands mid-query.
  started.get_future().wait();
  const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", std::nullopt);
  test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs, "Provision UFS?"));
  controller->confirm_prompt(ufs);
  // The confirmation is deferred rather than refused, and the phase still shows Ready, not
  // Provisioning.
  EXPECT_TRUE(log_has(controller->snapshot(),
                      fmt::format("{}: reprovisioning starts when the catalog query has ended", ufs.label())));
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
  gate.open();
  wait_for_jobs(controller);
  // This order proves the reprovisioning began only after the query had finished.
  EXPECT_EQ(calls.all(), (std::vector<std::string>{"query ended", "reprovision"}));
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
}

// The reprovisioning that waited for the query starts in the step that
// ends the query: an install pressed right after that step, before the
// reprovisioning's worker is on its way, is refused, and the confirmed
// answer is never dropped.
TEST(ControllerCatalog, AReprovisioningThatWaitedStartsInTheStepThatEndsTheQuery) {
  Gate query_gate;
  std::promise<void> query_started;
  Gate after_the_end;
  std::promise<void> held;
  // Arms waiting_ended for a single call: exchange(false) disarms it, so only the first call after
  // arming blocks.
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
                                              // Unarmed calls return at once, so the hook is inert
                                              // outside the moment under test.
                                              if (!hold.exchange(false))
                                                return;
                                              held.set_value();
                                              after_the_end.wait();
                                            }});
  complete_selection(*controller);
  controller->refresh_catalog();
  query_started.get_future().wait();
  const UfsDevice ufs = ufs_device("/dev/bsg/ufs-bsg0", std::nullopt);
  test::updates(*controller).store_ufs_prompt(ufs_report(ufs, "built-in"), prompt_for(ufs, "Provision UFS?"));
  controller->confirm_prompt(ufs);
  // Armed after the confirmation and before the query is released, so the call that gets held is
  // the one made when the query ends.
  hold = true;
  query_gate.open();
  // Once held is set, the controller sits inside waiting_ended, in the step that ends the query,
  // and the reprovisioning is already started.
  held.get_future().wait();
  controller->start_install();
  EXPECT_EQ(controller->snapshot().log.back(), "cannot start install: incomplete selection");
  // The phase already shows Provisioning while the step is paused, before the reprovisioning's
  // worker has run.
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::provisioning());
  after_the_end.open();
  wait_for_jobs(controller);
  EXPECT_EQ(calls.all(), std::vector<std::string>{"reprovision"});
  EXPECT_EQ(installs, 0);
  // No refusal line for the reprovisioning, so the confirmed answer was carried out rather than
  // dropped.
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
                                              started.set_value();
                                              gate.wait();
                                            }});
  complete_selection(*controller);
  controller->refresh_catalog();
  started.get_future().wait();
  // Pressed while the query blocks: the refusal is logged at once and the phase stays Ready.
  controller->start_install();
  EXPECT_EQ(controller->snapshot().log.back(), "cannot start install while the catalog query runs");
  EXPECT_EQ(controller->snapshot().phase, InstallerPhase::ready());
  gate.open();
  wait_for_jobs(controller);
  EXPECT_EQ(installs, 0);
  // With the query ended, the same press starts exactly one install.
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
  // Setting Discovering makes this query the start-up one, whose end moves the phase to Ready.
  test::updates(*controller).set_phase(InstallerPhase::discovering());
  std::promise<void> installed;
  auto done = installed.get_future();
  StateRecorder recorder(*controller);
  // Waits for the first published copy showing Ready and presses at once, racing the end of the
  // query.
  std::thread presser([&] {
    EXPECT_TRUE(recorder.wait_for([](const InstallerState& s) { return phase_is(s, InstallerPhase::Kind::Ready); }));
    controller->start_install();
    installed.set_value();
  });
  EXPECT_TRUE(controller->query_catalog());
  done.wait();
  presser.join();
  wait_for_jobs(controller);
  EXPECT_EQ(installs, 1);
  // No refusal means that, by the time Ready was published, the query no longer counted as
  // running.
  EXPECT_EQ(count_lines(controller->snapshot(), "cannot start install while the catalog query runs"), 0);
}

TEST(ControllerLoads, EachDistinctRequestStartsOnceUntilTheNextCatalogQuery) {
  Calls loads;
  std::atomic<int> queries = 0;
  auto controller = Controller::create(Options::defaults(),
                                       {.load =
                                            [&](ControllerUpdates& c, const LoadRequest& r) {
                                              // Each request is recorded as its kind's integer
                                              // value plus its payload, so identical requests give
                                              // identical strings.
                                              loads.add(fmt::format("{} {}", static_cast<int>(r.kind), r.payload));
                                              // Every fake load fails, which checks that a failed
                                              // load is still remembered as made.
                                              c.store_channel_state(r.payload, LoadState::failed("GET x: 500"));
                                            },
                                        .query_catalog = [&](ControllerUpdates&) { ++queries; }});
  // Seven requests, of which four are distinct.
  const std::vector<LoadRequest> asked = {
      LoadRequest::channel_bundles("stable"), LoadRequest::channel_bundles("stable"),
      LoadRequest::bucket_prefix("stable"),   LoadRequest::uboot_manifest("u1/"),
      LoadRequest::uboot_manifest("u1/"),     LoadRequest::update_channels(),
      LoadRequest::update_channels(),
  };
  std::vector<std::thread> threads;
  // One thread per request makes the duplicates race. Each thread captures its own copy of the
  // request.
  for (const LoadRequest& request : asked)
    threads.emplace_back([&, request] { controller->request_load(request); });
  for (auto& thread : threads)
    thread.join();
  wait_for_jobs(controller);
  std::vector<std::string> seen = loads.all();
  // Sorted because the threads finish in any order.
  std::ranges::sort(seen);
  // Four strings for seven requests: each duplicate was dropped, whichever thread sent it first.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 ", "1 stable", "2 stable", "5 u1/"}));

  controller->request_load(LoadRequest::channel_bundles("stable"));
  wait_for_jobs(controller);
  EXPECT_EQ(loads.all().size(), 4U) << "a failed load is not retried before the next query";

  // A completed query clears the record of requests made, so the same load may start again.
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
                                         // Only the first call blocks; later calls return at once,
                                         // so the final query can complete.
                                         if (++queries == 1) {
                                           started.set_value();
                                           gate.wait();
                                         }
                                       }});
  // A Refresh before the start-up's own query is ignored.
  test::updates(*controller).mark_ready();
  // Starts the first query on a worker, which then blocks in the fake.
  controller->refresh_catalog();
  started.get_future().wait();
  // A second Refresh and a direct query, both made while the first query blocks; the direct one
  // returns false.
  controller->refresh_catalog();
  EXPECT_FALSE(controller->query_catalog());
  // The second refresh's worker has ended once only the first worker and
  // the test hold the Controller.
  wait_for_jobs(controller, 2);
  gate.open();
  wait_for_jobs(controller);
  // The ignored Refresh did not queue a query to run later.
  EXPECT_EQ(queries, 1);
  EXPECT_TRUE(controller->query_catalog()) << "the next query runs once the first has ended";
  EXPECT_EQ(queries, 2);
}

}  // namespace
}  // namespace brannix::test
