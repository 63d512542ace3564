#include "core/base/host_paths.hpp"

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

TEST(HostPathsDeathTest, RelativeLogicalPathIsABug) {
  EXPECT_DEATH((void)HostPaths().real("sys"), "absolute");
}

}  // namespace
}  // namespace brannix
