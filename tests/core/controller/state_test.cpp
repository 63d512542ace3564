// The choice accessors of the installer state in both flows, the
// completeness check, and load requests as set members.

#include <unordered_set>

#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

ImageRef image_at(std::string location) {
  return ImageRef{std::move(location), std::nullopt, Origin::server(), 1};
}

ImageBuild loaded_image(std::string name, std::string url) {
  ImageBuild build = image_named(std::move(name));
  build.image_url = std::move(url);
  build.loaded = true;
  return build;
}

// A custom-flow state with two of every build, the second one chosen.
InstallerState custom_state() {
  InstallerState state;
  state.custom = true;
  state.phase = InstallerPhase::ready();
  state.uboot_builds = {uboot_named("u1/"), uboot_named("u2/")};
  state.uboot_builds[1].bootmenu = image_at("https://x/u2-menu.itb");
  state.bootmenu_builds = {loaded_image("b1/", "https://x/b1.itb"), image_named("b2/")};
  state.recovery_builds = {loaded_image("r1/", "https://x/r1.itb"), loaded_image("r2/", "https://x/r2.itb")};
  state.snapshot_builds = {snapshot_with_profiles("s1/", {"minimal"}),
                           snapshot_with_profiles("s2/", {"Minimal", "kiosk"})};
  state.selected_uboot = "u2/";
  state.selected_recovery = "r2/";
  state.selected_snapshot = "s2/";
  state.selected_target = "/dev/mmcblk0";
  state.targets = {device("/dev/sda", StorageKind::Ufs), device("/dev/mmcblk0", StorageKind::Emmc)};
  return state;
}

InstallerState bundle_state() {
  InstallerState state = custom_state();
  state.custom = false;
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

  state.selected_bootmenu = "b2/";
  EXPECT_EQ(state.bootmenu_build()->name, "b2/");
  EXPECT_FALSE(state.bootmenu_image()) << "a chosen menu build gives its image only once loaded";
  state.selected_bootmenu = "b1/";
  EXPECT_EQ(state.bootmenu_image()->location, "https://x/b1.itb");

  state.selected_uboot = "gone/";
  state.selected_target = "/dev/gone";
  EXPECT_EQ(state.uboot_build(), nullptr);
  EXPECT_EQ(state.target_device(), nullptr);
}

TEST(InstallerStateChoices, BundleFlowResolvesFromTheOpenedBundle) {
  InstallerState state = bundle_state();
  EXPECT_EQ(state.uboot_build()->name, "uboot-a");
  EXPECT_EQ(state.snapshot_build()->name, "snapshot-a");
  EXPECT_EQ(state.recovery_build(), nullptr);
  EXPECT_EQ(state.bootmenu_build(), nullptr);
  EXPECT_EQ(state.recovery_image()->location, "/bundles/a/recovery.itb");
  EXPECT_EQ(state.bootmenu_image()->location, "/bundles/a/menu.itb");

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
    InstallerState state = custom_state();
    row.change(state);
    EXPECT_EQ(state.is_selection_complete(), row.complete);
  }
}

TEST(InstallerStateChoices, FindBundleLooksInEveryChannelAndTheLocalList) {
  auto controller = Controller::create(Options::defaults());
  ControllerUpdates(*controller)
      .store_channel_bundles("stable", {bundle_record("stable/2"), bundle_record("stable/1")});
  ControllerUpdates(*controller).store_channel_bundles("beta", {bundle_record("beta/9")});
  ControllerUpdates(*controller).store_local_bundles({bundle_record("/media/x")});
  const InstallerState state = controller->snapshot();
  ASSERT_NE(state.find_bundle("stable/1"), nullptr);
  EXPECT_EQ(state.find_bundle("stable/1")->source, "stable/1");
  EXPECT_EQ(state.find_bundle("beta/9")->source, "beta/9");
  EXPECT_EQ(state.find_bundle("/media/x")->source, "/media/x");
  EXPECT_EQ(state.find_bundle("stable"), nullptr);
}

TEST(LoadRequests, EqualByKindAndPayload) {
  std::unordered_set<LoadRequest, LoadRequestHash> made;
  EXPECT_TRUE(made.insert(LoadRequest::uboot_manifest("a/")).second);
  EXPECT_FALSE(made.insert(LoadRequest::uboot_manifest("a/")).second);
  EXPECT_TRUE(made.insert(LoadRequest::bootmenu_manifest("a/")).second) << "same text, other kind";
  EXPECT_TRUE(made.insert(LoadRequest::uboot_manifest("b/")).second);
  EXPECT_TRUE(made.insert(LoadRequest::update_channels()).second);
  EXPECT_TRUE(made.insert(LoadRequest::local_bundles()).second);
  EXPECT_FALSE(made.insert(LoadRequest::local_bundles()).second);
}

}  // namespace
}  // namespace brannix::test
