#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/newest_value.hpp"
#include "tui/post_queue.hpp"
#include "tui/state_posts.hpp"

namespace brannix {
namespace {

TEST(PostQueue, RunsInPostedOrderOnce) {
  PostQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(queue.post([&ran, i] { ran.push_back(i); }));
  EXPECT_EQ(queue.drain(), 3U);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queue.drain(), 0U);
  EXPECT_EQ(ran.size(), 3U);
}

TEST(PostQueue, PostFromACallbackWaitsForTheNextDrain) {
  PostQueue queue;
  std::vector<int> ran;
  ASSERT_TRUE(queue.post([&] {
    ran.push_back(1);
    EXPECT_TRUE(queue.post([&ran] { ran.push_back(2); }));
  }));
  EXPECT_EQ(queue.drain(), 1U);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(queue.drain(), 1U);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(PostQueue, ClosedRefusesAndDropsWaitingCallbacks) {
  PostQueue queue;
  auto payload = std::make_shared<int>(7);
  bool ran = false;
  ASSERT_TRUE(queue.post([payload, &ran] { ran = true; }));
  queue.close();
  EXPECT_EQ(payload.use_count(), 1) << "a dropped callback keeps its copy alive";
  EXPECT_FALSE(queue.post([&ran] { ran = true; }));
  EXPECT_EQ(queue.drain(), 0U);
  EXPECT_FALSE(ran);
}

// Several threads post while the UI thread drains: every callback runs
// exactly once, each thread's in its own order.
TEST(PostQueue, ManyPostersOneDrainer) {
  constexpr int posters = 4;
  constexpr int per_poster = 2000;
  PostQueue queue;
  std::vector<std::vector<int>> seen(posters);
  std::vector<std::thread> threads;
  for (int t = 0; t < posters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_poster; ++i)
        EXPECT_TRUE(queue.post([&seen, t, i] { seen[t].push_back(i); }));
    });
  std::size_t total = 0;
  while (total < static_cast<std::size_t>(posters * per_poster))
    total += queue.drain();
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(queue.drain(), 0U);
  for (int t = 0; t < posters; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(per_poster));
    for (int i = 0; i < per_poster; ++i)
      ASSERT_EQ(seen[t][i], i) << "poster " << t;
  }
}

// A fast writer and a slow reader: however many values arrive, at most
// one taker is ever posted at a time, and the reader always ends with the
// last value written.
TEST(NewestValue, AFastWriterQueuesAtMostOneTakerAndTheLastValueWins) {
  PostQueue queue;
  auto newest = std::make_shared<NewestValue<int>>();
  std::vector<int> seen;
  std::atomic<int> posted{0};
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i)
      if (newest->put(i)) {
        ++posted;
        queue.post([newest, &seen] {
          if (auto value = newest->take())
            seen.push_back(*value);
        });
      }
  });
  std::size_t most_waiting = 0;
  while (seen.empty() || seen.back() != 20000) {
    most_waiting = std::max(most_waiting, queue.drain());
    std::this_thread::yield();
  }
  writer.join();
  queue.drain();
  EXPECT_LE(most_waiting, 1U);
  EXPECT_EQ(seen.back(), 20000);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(static_cast<std::size_t>(posted.load()), seen.size());
  EXPECT_FALSE(newest->take().has_value());
}

// The copies for the UI thread: the newest reaches it through one post;
// once the frontend has ended no copy is kept, neither the one that waited
// for a drain that never came nor any later one.
TEST(StatePosts, KeepNoCopyOnceTheFrontendHasEnded) {
  auto posts = std::make_shared<PostQueue>();
  StatePosts states(posts);
  std::vector<std::string> refreshed;
  const StateListener listener =
      states.listener([&](const InstallerState& copy) { refreshed.push_back(copy.log.back()); });
  InstallerState first;
  first.log.push_back("first");
  InstallerState second;
  second.log.push_back("second");
  listener(first);
  listener(second);
  EXPECT_EQ(posts->drain(), 1U);
  EXPECT_EQ(refreshed, std::vector<std::string>{"second"});

  // Each copy has a catalog of its own, so the held ones can be counted.
  InstallerState waiting;
  waiting.log.push_back("waiting");
  waiting.catalog = std::make_shared<const BundleCatalog>();
  InstallerState later;
  later.log.push_back("later");
  later.catalog = std::make_shared<const BundleCatalog>();
  listener(waiting);
  states.close();
  listener(later);
  EXPECT_EQ(waiting.catalog.use_count(), 1) << "the copy that waited is kept";
  EXPECT_EQ(later.catalog.use_count(), 1) << "a copy after the end is kept";
  EXPECT_EQ(posts->drain(), 0U);
  EXPECT_EQ(refreshed, std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace brannix
