// The choices a person changes through the Controller: the fetch mode
// and the extra profiles.

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

// Setting the same mode twice still logs twice: one line for each call, not one for each change.
TEST(ControllerOperations, SetFetchModeLogsEveryTime) {
  auto controller = Controller::create(Options::defaults());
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
  for (const char* name : {"minimal", "MiniMal", "MINIMAL"})
    controller->toggle_profile(name, true);
  // Minimal matches in any letter case and is skipped without publishing any state, so the
  // recorder still holds only one copy.
  EXPECT_EQ(recorder.count(), 1U) << "no notification for Minimal";
  controller->toggle_profile("desktop", true);
  // "minimalist" only contains the word, so it is kept; the match is on the whole name.
  controller->toggle_profile("minimalist", true);
  EXPECT_EQ(controller->snapshot().extra_profiles, (std::vector<std::string>{"desktop", "minimalist"}));
  // Toggling off removes only that entry and keeps the order of the rest.
  controller->toggle_profile("desktop", false);
  EXPECT_EQ(controller->snapshot().extra_profiles, std::vector<std::string>{"minimalist"});
}

}  // namespace
}  // namespace brannix::test
