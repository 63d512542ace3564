// The choice accessors of the installer state in both flows, the
// completeness check, load requests as set members, and the log.

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

ImageRef image_at(std::string location) {
  // Only the location varies; the other three fields are fixed, so the accessor tests compare
  // images by location alone.
  return ImageRef{std::move(location), std::nullopt, Origin::server(), 1};
}

// image_named alone leaves a build unloaded, and a chosen menu build that is not loaded yields no
// image (see the b2/ check below), so the URL only shows once loaded is set.
ImageBuild loaded_image(std::string name, std::string url) {
  ImageBuild build = image_named(std::move(name));
  build.image_url = std::move(url);
  build.loaded = true;
  return build;
}

// A custom-flow state with two of every build, the second one chosen.
InstallerState custom_state() {
  // No menu build is selected, so bootmenu_image falls back to the chosen u-boot build's own menu
  // image, which only u2/ has.
  InstallerState state;
  state.custom = true;
  state.phase = InstallerPhase::ready();
  state.uboot_builds = {uboot_named("u1/"), uboot_named("u2/")};
  state.uboot_builds[1].bootmenu = image_at("https://x/u2-menu.itb");
  state.bootmenu_builds = {loaded_image("b1/", "https://x/b1.itb"), image_named("b2/")};
  state.recovery_builds = {loaded_image("r1/", "https://x/r1.itb"), loaded_image("r2/", "https://x/r2.itb")};
  // s2/ is chosen and carries "Minimal"; the completeness table replaces it with "minimal-ish" to
  // show a near name does not count, while s1/'s lowercase "minimal" is never chosen.
  state.snapshot_builds = {snapshot_with_profiles("s1/", {"minimal"}),
                           snapshot_with_profiles("s2/", {"Minimal", "kiosk"})};
  state.selected_uboot = "u2/";
  state.selected_recovery = "r2/";
  state.selected_snapshot = "s2/";
  state.selected_target = "/dev/mmcblk0";
  // The chosen target is the second listed device, so target_device must search the list rather
  // than take the first entry.
  state.targets = {device("/dev/sda", StorageKind::Ufs), device("/dev/mmcblk0", StorageKind::Emmc)};
  return state;
}

InstallerState bundle_state() {
  // Built on the custom state, so every custom selection is still set; the bundle-flow test shows
  // they are ignored once custom is false.
  InstallerState state = custom_state();
  state.custom = false;
  // The names expected below, "uboot-a" and "snapshot-a", come from this opened bundle and not
  // from the build lists.
  OpenedBundle opened = opened_bundle("a", {"minimal", "desktop"});
  opened.recovery = image_at("/bundles/a/recovery.itb");
  opened.bootmenu = image_at("/bundles/a/menu.itb");
  state.bundle = opened;
  return state;
}

TEST(InstallerStateChoices, CustomFlowResolvesTheSelectedNames) {
  InstallerState state = custom_state();
  EXPECT_EQ(state.uboot_build()->name, "u2/");
  EXPECT_EQ(state.snapshot_build()->name, "s2/");
  EXPECT_EQ(state.recovery_build()->name, "r2/");
  EXPECT_EQ(state.recovery_image()->location, "https://x/r2.itb");
  EXPECT_EQ(state.bootmenu_build(), nullptr);
  EXPECT_EQ(state.bootmenu_image()->location, "https://x/u2-menu.itb") << "the u-boot build's own menu image";
  EXPECT_EQ(state.target_device()->path, "/dev/mmcblk0");

  // Choosing a menu build overrides the u-boot build's menu image, whether or not the chosen build
  // is loaded.
  state.selected_bootmenu = "b2/";
  EXPECT_EQ(state.bootmenu_build()->name, "b2/");
  EXPECT_FALSE(state.bootmenu_image()) << "a chosen menu build gives its image only once loaded";
  state.selected_bootmenu = "b1/";
  EXPECT_EQ(state.bootmenu_image()->location, "https://x/b1.itb");

  // Selections naming nothing in the lists resolve to nullptr rather than to some other entry.
  state.selected_uboot = "gone/";
  state.selected_target = "/dev/gone";
  EXPECT_EQ(state.uboot_build(), nullptr);
  EXPECT_EQ(state.target_device(), nullptr);
}

TEST(InstallerStateChoices, BundleFlowResolvesFromTheOpenedBundle) {
  InstallerState state = bundle_state();
  EXPECT_EQ(state.uboot_build()->name, "uboot-a");
  EXPECT_EQ(state.snapshot_build()->name, "snapshot-a");
  // In this flow recovery and menu come only as images from the bundle; there is no build to
  // return.
  EXPECT_EQ(state.recovery_build(), nullptr);
  EXPECT_EQ(state.bootmenu_build(), nullptr);
  EXPECT_EQ(state.recovery_image()->location, "/bundles/a/recovery.itb");
  EXPECT_EQ(state.bootmenu_image()->location, "/bundles/a/menu.itb");

  // Without an opened bundle nothing resolves, even though the custom lists and selections are
  // still filled.
  state.bundle.reset();
  EXPECT_EQ(state.uboot_build(), nullptr);
  EXPECT_EQ(state.snapshot_build(), nullptr);
  EXPECT_FALSE(state.recovery_image());
  EXPECT_FALSE(state.bootmenu_image());
}

TEST(InstallerStateChoices, SelectionIsCompleteOnlyWithEveryPartAndMinimal) {
  struct Case {
    std::string name;
    std::function<void(InstallerState&)> change;
    bool complete;
  };
  // Each row changes one thing in a fresh custom state. Done and failed still count as complete,
  // the busy phases do not; an unlisted target counts because only a selected name is needed,
  // while an unlisted snapshot does not because its profiles must be checked.
  const std::vector<Case> cases = {
      {"custom flow, all chosen", [](InstallerState&) {}, true},
      {"bundle flow, bundle opened", [](InstallerState& s) { s = bundle_state(); }, true},
      {"done", [](InstallerState& s) { s.phase = InstallerPhase::done(); }, true},
      {"failed", [](InstallerState& s) { s.phase = InstallerPhase::failed("x"); }, true},
      {"discovering", [](InstallerState& s) { s.phase = InstallerPhase::discovering(); }, false},
      {"installing", [](InstallerState& s) { s.phase = InstallerPhase::installing(); }, false},
      {"provisioning", [](InstallerState& s) { s.phase = InstallerPhase::provisioning(); }, false},
      {"no target", [](InstallerState& s) { s.selected_target.reset(); }, false},
      {"unlisted target still counts", [](InstallerState& s) { s.selected_target = "/dev/gone"; }, true},
      {"no u-boot", [](InstallerState& s) { s.selected_uboot.reset(); }, false},
      {"no snapshot", [](InstallerState& s) { s.selected_snapshot = "gone/"; }, false},
      {"snapshot without Minimal",
       [](InstallerState& s) {
         s.snapshot_builds[1] = snapshot_with_profiles("s2/", {"kiosk", "minimal-ish"});
       },
       false},
      {"bundle flow without an opened bundle",
       [](InstallerState& s) {
         s = bundle_state();
         s.bundle.reset();
       },
       false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh state per row keeps the changes from adding up.
    InstallerState state = custom_state();
    row.change(state);
    EXPECT_EQ(state.is_selection_complete(), row.complete);
  }
}

TEST(InstallerStateChoices, FindBundleLooksInEveryChannelAndTheLocalList) {
  auto controller = Controller::create(Options::defaults());
  // Two channels and the local list are filled through the updates handle; the snapshot's lookup
  // must search all three.
  test::updates(*controller).store_channel_bundles("stable", {bundle_record("stable/2"), bundle_record("stable/1")});
  test::updates(*controller).store_channel_bundles("beta", {bundle_record("beta/9")});
  test::updates(*controller).store_local_bundles({bundle_record("/media/x")});
  const InstallerState state = controller->snapshot();
  ASSERT_NE(state.find_bundle("stable/1"), nullptr);
  EXPECT_EQ(state.find_bundle("stable/1")->source, "stable/1");
  EXPECT_EQ(state.find_bundle("beta/9")->source, "beta/9");
  EXPECT_EQ(state.find_bundle("/media/x")->source, "/media/x");
  // A channel name is not a bundle source, so the lookup matches exact sources only.
  EXPECT_EQ(state.find_bundle("stable"), nullptr);
}

TEST(LoadRequests, EqualByKindAndPayload) {
  // insert returns false for a duplicate, so this checks LoadRequestHash and equality together:
  // kind and payload must both match, and kinds without a payload duplicate by kind alone.
  std::unordered_set<LoadRequest, LoadRequestHash> made;
  EXPECT_TRUE(made.insert(LoadRequest::uboot_manifest("a/")).second);
  EXPECT_FALSE(made.insert(LoadRequest::uboot_manifest("a/")).second);
  EXPECT_TRUE(made.insert(LoadRequest::bootmenu_manifest("a/")).second) << "same text, other kind";
  EXPECT_TRUE(made.insert(LoadRequest::uboot_manifest("b/")).second);
  EXPECT_TRUE(made.insert(LoadRequest::update_channels()).second);
  EXPECT_TRUE(made.insert(LoadRequest::local_bundles()).second);
  EXPECT_FALSE(made.insert(LoadRequest::local_bundles()).second);
}

// The lines 0..count-1 as "line {i}".
std::vector<std::string> numbered_lines(std::size_t from, std::size_t to) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < to; ++i)
    lines.push_back(fmt::format("line {}", i));
  return lines;
}

// Every way of reading the log gives the same lines in the same order.
void expect_lines(const LogLines& log, const std::vector<std::string>& want) {
  // Sizes are asserted first so the indexed loop below never reads past either end.
  ASSERT_EQ(log.size(), want.size());
  EXPECT_EQ(log.empty(), want.empty());
  EXPECT_TRUE(log == want);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.end()), want);
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(log[i], want[i]) << "line " << i;
  // Building from reverse iterators walks the log by decrementing; reversing the result must
  // restore the forward order.
  std::vector<std::string> backwards(std::make_reverse_iterator(log.end()), std::make_reverse_iterator(log.begin()));
  std::ranges::reverse(backwards);
  EXPECT_EQ(backwards, want);
  // front and back are only checked on a non-empty log.
  if (!want.empty()) {
    EXPECT_EQ(log.front(), want.front());
    EXPECT_EQ(log.back(), want.back());
  }
}

TEST(LogLines, KeepsTheNewestLinesOldestFirst) {
  // Below, at and past the capacity, and far past it.
  for (const std::size_t added : {std::size_t{0}, std::size_t{1}, std::size_t{33}, log_capacity - 1, log_capacity,
                                  log_capacity + 1, log_capacity + 31, 3 * log_capacity + 17}) {
    SCOPED_TRACE(added);
    LogLines log;
    for (const auto& line : numbered_lines(0, added))
      log.push_back(line);
    expect_lines(log, numbered_lines(added > log_capacity ? added - log_capacity : 0, added));
  }
}

TEST(LogLines, CopiesKeepWhatTheyHeld) {
  LogLines log;
  std::vector<std::pair<LogLines, std::vector<std::string>>> copies;
  // Copies are taken every 97 lines and on both sides of the capacity, so they cover a filling, a
  // just-full and a wrapped log.
  for (std::size_t i = 0; i < 2 * log_capacity + 50; ++i) {
    log.push_back(fmt::format("line {}", i));
    if (i % 97 == 0 || i == log_capacity - 1 || i == log_capacity)
      copies.emplace_back(log, std::vector<std::string>(log.begin(), log.end()));
  }
  // A copy that goes on by itself changes neither the log nor other copies.
  LogLines branch = copies[2].first;
  // Pushing to the branch must leave the copy it came from, and every other copy, as recorded.
  branch.push_back("branch");
  for (const auto& [copy, held] : copies)
    expect_lines(copy, held);
  EXPECT_EQ(branch.back(), "branch");
  // The last line pushed is i = 2 * log_capacity + 49, and the size stays capped at the capacity.
  EXPECT_EQ(log.back(), fmt::format("line {}", 2 * log_capacity + 49));
  EXPECT_EQ(log.size(), log_capacity);
}

TEST(LogLines, BuiltFromAListKeepsItsNewestLines) {
  expect_lines(LogLines{"a", "b"}, {"a", "b"});
  expect_lines(LogLines(numbered_lines(0, log_capacity + 5)), numbered_lines(5, log_capacity + 5));
  EXPECT_TRUE(LogLines{} == LogLines());
  EXPECT_FALSE((LogLines{"a", "b"} == LogLines{"a"}));
  EXPECT_FALSE((LogLines{"a", "b"} == LogLines{"a", "c"}));
}

// State copies share the lines instead of copying them.
TEST(LogLines, StateCopiesShareTheLines) {
  InstallerState state;
  for (const auto& line : numbered_lines(0, log_capacity))
    state.log.push_back(line);
  // Copying the whole state, and then copying the copy, must not duplicate the log lines.
  const InstallerState first = state;
  const InstallerState second = first;
  // Equal element addresses show the lines are the same objects, not equal copies.
  EXPECT_EQ(&first.log.front(), &state.log.front());
  EXPECT_EQ(&second.log.back(), &state.log.back());
}

}  // namespace
}  // namespace brannix::test
