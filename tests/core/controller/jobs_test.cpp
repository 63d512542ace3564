// The jobs a Controller is made with: one that is missing ends the
// process when it is needed.

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"
#include "support/emulation.hpp"

namespace brannix::test {
namespace {

TEST(ControllerJobsDeathTest, AMissingJobEndsTheProcessWhenItIsNeeded) {
  if (test::under_emulation())
    GTEST_SKIP() << "the emulator cannot re-execute the test program";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto controller = Controller::create(Options::defaults());
        complete_selection(*controller);
        controller->start_install();
      },
      "controller: no install job was given");
  EXPECT_DEATH(Controller::create(Options::defaults())->request_load(LoadRequest::local_bundles()),
               "controller: no load job was given");
}

}  // namespace
}  // namespace brannix::test
