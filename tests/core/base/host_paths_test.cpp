#include "core/base/host_paths.hpp"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace brannix {
namespace {

TEST(HostPaths, ProductionRootIsTheRealRoot) {
  EXPECT_EQ(HostPaths().real("/sys/block"), "/sys/block");
  EXPECT_EQ(host_paths().real("/proc/mounts"), "/proc/mounts");
}

TEST(HostPaths, FixtureRootPrefixesLogicalPaths) {
  EXPECT_EQ(HostPaths("/tmp/fixture/").real("/sys/block/sda"), "/tmp/fixture/sys/block/sda");
  {
    ScopedHostRoot scoped("/tmp/tree");
    EXPECT_EQ(host_paths().real("/dev/bsg"), "/tmp/tree/dev/bsg");
  }
  EXPECT_EQ(host_paths().root(), "/");
}

// Readers on other threads (a device watcher, a worker) keep resolving
// paths while a test swaps the root; every answer is one of the two roots,
// never a torn or freed one. The root is long enough to live on the heap.
TEST(HostPaths, SwappingTheRootWhileAnotherThreadReads) {
  const std::string tree = "/tmp/a-fixture-tree-with-a-long-name";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string real = host_paths().real("/sys/block");
      if (real != "/sys/block" && real != tree + "/sys/block")
        bad.fetch_add(1);
    }
  });
  for (int round = 0; round < 20000; ++round)
    ScopedHostRoot scoped(tree);
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(host_paths().root(), "/");
}

TEST(HostPathsDeathTest, RelativeLogicalPathIsABug) {
  EXPECT_DEATH((void)HostPaths().real("sys"), "absolute");
}

}  // namespace
}  // namespace brannix
