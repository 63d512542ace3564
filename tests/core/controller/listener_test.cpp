// State listeners: the first copy, the order of copies under contention,
// and a listener that calls back into the Controller.

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixtures.hpp"
#include "support/emulation.hpp"

namespace brannix::test {
namespace {

// These tests cover listeners registered with Controller::subscribe and the InstallerState copies
// they get. A new listener is called at once with the current state. After that, each change
// reaches every listener, in registration order, with its own copy. With threads writing and
// subscribing concurrently, a listener never gets an older copy after a newer one and always sees
// the last change. A listener that changes the state or subscribes ends the process; one that only
// reads a snapshot does not.
TEST(ControllerListeners, SubscribeHandsTheCurrentStateFirst) {
  auto controller = Controller::create(Options::defaults());
  controller->log("before");
  std::vector<LogLines> logs;
  // The listener takes the state by value, so each call gets a copy that the test may keep.
  controller->subscribe([&](InstallerState state) { logs.push_back(state.log); });
  // One entry before any change: subscribe itself delivered the state that held "before".
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0], std::vector<std::string>{"before"});

  controller->log("after");
  ASSERT_EQ(logs.size(), 2U);
  EXPECT_EQ(logs[1], (std::vector<std::string>{"before", "after"}));
}

TEST(ControllerListeners, EveryListenerGetsItsOwnCopyInRegistrationOrder) {
  auto controller = Controller::create(Options::defaults());
  std::vector<std::string> calls;
  controller->subscribe([&](InstallerState state) {
    calls.push_back("first");
    state.log = {};  // its own copy: the next listener is unaffected
  });
  controller->subscribe([&](InstallerState state) { calls.push_back(fmt::format("second {}", state.log.size())); });
  // Clearing drops the two subscribe-time calls, leaving only the calls caused by the log change.
  calls.clear();
  controller->log("one");
  // "second 1": the second listener still sees one log line although the first emptied its own
  // copy.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second 1"}));
}

// Several threads change the state while listeners subscribe: every
// listener's copies only move forward, and its last copy is the last
// change. The log length counts the changes (kept below the log's cap).
TEST(ControllerListeners, UnderContentionNoListenerMissesTheLastChangeOrGoesBack) {
  constexpr int writers = 4;
  constexpr int lines_each = 100;
  constexpr int subscribers = 8;
  auto controller = Controller::create(Options::defaults());

  // Each subscriber has its own record and mutex: its listener runs on the writer threads while
  // other writers log, and the test reads the record after the joins.
  struct Seen {
    std::mutex mutex;
    std::vector<std::size_t> lengths;
  };
  // The records are shared_ptr so each listener holds its record by capture, apart from the
  // vector.
  std::vector<std::shared_ptr<Seen>> seen;
  for (int i = 0; i < subscribers; ++i)
    seen.push_back(std::make_shared<Seen>());

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < lines_each; ++i)
        controller->log(fmt::format("writer {} line {}", w, i));
    });
  for (int s = 0; s < subscribers; ++s)
    threads.emplace_back([&, s] {
      // Subscriptions are spread from 0 to 1400 µs, 200 µs apart, so they land at different points
      // among the writes.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * s));
      controller->subscribe([record = seen[s]](InstallerState state) {
        std::lock_guard lock(record->mutex);
        record->lengths.push_back(state.log.size());
      });
    });
  for (auto& thread : threads)
    thread.join();

  // 4 writers × 100 lines = 400 lines, each line one change.
  const std::size_t total = writers * lines_each;
  ASSERT_EQ(controller->snapshot().log.size(), total);
  for (int s = 0; s < subscribers; ++s) {
    SCOPED_TRACE(fmt::format("subscriber {}", s));
    std::lock_guard lock(seen[s]->mutex);
    const auto& lengths = seen[s]->lengths;
    ASSERT_FALSE(lengths.empty());
    // Non-decreasing lengths mean no copy reached the listener after a newer one.
    EXPECT_TRUE(std::ranges::is_sorted(lengths)) << "copies arrived out of order";
    EXPECT_EQ(lengths.back(), total) << "the last change did not reach this listener";
  }
}

TEST(ControllerListenersDeathTest, ListenerThatChangesTheStateEndsTheProcess) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot re-execute the test program";
  // The threadsafe style re-runs the test program for each death check, which is why the test is
  // skipped under emulation.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto controller = Controller::create(Options::defaults());
        controller->subscribe([&](InstallerState) { controller->log("from a listener"); });
      },
      "a state listener tried to change the installer state");
  EXPECT_DEATH(
      {
        auto controller = Controller::create(Options::defaults());
        controller->subscribe([&](InstallerState state) {
          // The guard skips the subscribe-time call, whose log is empty. The nested subscribe
          // therefore happens while "go" is delivered.
          if (!state.log.empty())
            controller->subscribe([](InstallerState) {});
        });
        controller->log("go");
      },
      "a state listener tried to register a listener");
}

TEST(ControllerListeners, ListenerMayReadASnapshot) {
  auto controller = Controller::create(Options::defaults());
  std::size_t seen = 0;
  // Reading a snapshot inside a listener is allowed. After "x" it sees one line.
  controller->subscribe([&](InstallerState) { seen = controller->snapshot().log.size(); });
  controller->log("x");
  EXPECT_EQ(seen, 1U);
}

}  // namespace
}  // namespace brannix::test
