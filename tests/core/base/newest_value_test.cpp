#include "core/base/newest_value.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace brannix {
namespace {

TEST(NewestValue, PutReportsAnEmptySlotOnlyOnce) {
  NewestValue<std::string> newest;
  EXPECT_TRUE(newest.put("a"));
  EXPECT_FALSE(newest.put("b"));
  EXPECT_EQ(newest.take(), "b");
  EXPECT_FALSE(newest.take().has_value());
  EXPECT_TRUE(newest.put("c"));
}

// A reader that has gone keeps nothing alive: what waited is dropped and
// later values are refused without asking for a wake-up.
TEST(NewestValue, CloseDropsTheWaitingValueAndRefusesLaterOnes) {
  NewestValue<std::shared_ptr<int>> newest;
  auto held = std::make_shared<int>(1);
  ASSERT_TRUE(newest.put(held));
  EXPECT_EQ(held.use_count(), 2);
  newest.close();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(newest.put(held));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(newest.take().has_value());
}

}  // namespace
}  // namespace brannix
