// Every state update of the Controller: the fields it changes, the one
// notification it sends, and the log lines it adds.

#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controller_fixtures.hpp"

namespace brannix::test {
namespace {

using Fields = std::set<std::string>;

// The updates are the jobs' alone: what holds the Controller (a frontend)
// cannot make them; the Controller hands them to the jobs it starts.
static_assert(!std::is_constructible_v<ControllerUpdates, Controller&>);
// A shared pointer does not work either, so the rows below reach each update only through
// test::updates from the fixtures header.
static_assert(!std::is_constructible_v<ControllerUpdates, std::shared_ptr<Controller>>);

// One row of the table that the first test runs: the state is prepared, a recorder is attached,
// the act runs once, and then the changed field names, the notification, the appended log lines
// and the optional check are all compared.
struct UpdateCase {
  // Passed to SCOPED_TRACE, so a failing expectation names its row.
  std::string name;
  std::function<void(Controller&)> prepare;  // brings the state to where the row starts
  std::function<void(Controller&)> act;      // the one update under test
  // Names of InstallerState fields that changed_fields must report between the snapshots taken
  // before and after act; an empty set means the update leaves every compared field as it was, yet
  // the row still requires one notification.
  Fields changed;
  std::function<void(const InstallerState&)> check;  // the values after the update
  // The exact lines the act appends to the log, in order; an empty list means none.
  std::vector<std::string> log_added;
};

// For rows that start from the state Controller::create gives with default options.
void no_prepare(Controller&) {}

// A custom flow with a u-boot build and a snapshot build that has
// Minimal and two more profiles.
void custom_catalog(Controller& c) {
  // s2 spells Minimal in capitals, and the row that chooses s2 expects only "server" as its extra,
  // so the Minimal exclusion ignores case; since no snapshot is chosen here, s1 becomes the
  // selected one.
  test::updates(c).store_catalog_lists({uboot_named("u1/"), uboot_named("u2/")}, {image_named("b1/")},
                                       {image_named("r1/")},
                                       {snapshot_with_profiles("s1/", {"minimal", "desktop", "dev"}),
                                        snapshot_with_profiles("s2/", {"MINIMAL", "server"})});
  // Choosing a u-boot build puts the Controller in the custom flow; without it the snapshot
  // profiles would not feed the extras.
  test::updates(c).store_uboot_choice("u1/");
  // Ticks every profile of s1 except minimal, so rows that start here have the extras {"desktop",
  // "dev"}.
  test::updates(c).store_all_profiles(true);
}

// The bundle flow with bundle "a" chosen and opened.
void opened_a(Controller& c) {
  // The read result below is tagged with "a", and it is stored only while the choice still names
  // that bundle.
  test::updates(c).store_bundle_choice("a");
  // With "Minimal" excluded, the extras become {"desktop"} and the bundle is stored as opened.
  test::updates(c).store_opened_bundle(opened_bundle("a", {"Minimal", "desktop"}), std::string("a"));
}

// Builds the rows anew on each call; the two UFS devices are captured by value by the lambdas that
// use them.
std::vector<UpdateCase> update_cases() {
  // Its block node is /dev/sda, so it matches a target choice of "/dev/sda" in the UFS check rows.
  const UfsDevice sda_ufs = ufs_device("/dev/bsg/ufs-bsg0", "/dev/sda");
  // This device has no block node; the rows that use it store a check or prompt without naming any
  // target.
  const UfsDevice blank_ufs = ufs_device("/dev/bsg/ufs-bsg1", std::nullopt, 1);
  // Each row lists, in order: name, prepare, act, changed fields, check, appended log lines.
  std::vector<UpdateCase> rows = {
      {"log appends the line unchanged",
       no_prepare,
       [](Controller& c) { c.log("  raw line\t"); },
       {},
       {},
       {"  raw line\t"}},
      {"set_progress stores a fraction",
       no_prepare,
       [](Controller& c) { test::updates(c).set_progress(0.25F); },
       {"progress"},
       [](const InstallerState& s) { EXPECT_EQ(s.progress, 0.25F); },
       {}},
      {"set_progress clamps below 0",
       [](Controller& c) { test::updates(c).set_progress(0.5F); },
       [](Controller& c) { test::updates(c).set_progress(-0.5F); },
       {"progress"},
       [](const InstallerState& s) { EXPECT_EQ(s.progress, 0.0F); },
       {}},
      {"set_progress clamps above 1",
       no_prepare,
       [](Controller& c) { test::updates(c).set_progress(1.7F); },
       {"progress"},
       [](const InstallerState& s) { EXPECT_EQ(s.progress, 1.0F); },
       {}},
      {"set_progress turns NaN into 0",
       [](Controller& c) { test::updates(c).set_progress(0.5F); },
       [](Controller& c) { test::updates(c).set_progress(std::numeric_limits<float>::quiet_NaN()); },
       {"progress"},
       [](const InstallerState& s) { EXPECT_EQ(s.progress, 0.0F); },
       {}},
      {"set_phase stores a failure with its message",
       no_prepare,
       [](Controller& c) { test::updates(c).set_phase(InstallerPhase::failed("disk gone")); },
       {"phase"},
       [](const InstallerState& s) { EXPECT_EQ(s.phase, InstallerPhase::failed("disk gone")); },
       {}},
      {"mark_ready leaves Discovering",
       no_prepare,
       [](Controller& c) { test::updates(c).mark_ready(); },
       {"phase"},
       [](const InstallerState& s) { EXPECT_EQ(s.phase, InstallerPhase::ready()); },
       {}},
      {"mark_ready keeps a later phase",
       [](Controller& c) { test::updates(c).set_phase(InstallerPhase::installing()); },
       [](Controller& c) { test::updates(c).mark_ready(); },
       {},
       [](const InstallerState& s) { EXPECT_EQ(s.phase, InstallerPhase::installing()); },
       {}},
      {"store_board",
       no_prepare,
       [](Controller& c) {
         // Only the id is checked; the other fields of BoardInfo are passed through unchanged.
         test::updates(c).store_board(
             BoardInfo{{"brannix,one", "rockchip,rk3576"}, "Brannix One", "rk3576", "brannix-one"});
       },
       {"board"},
       [](const InstallerState& s) { EXPECT_EQ(s.board.id, "brannix-one"); },
       {}},
      {"store_targets preselects the first fixed boot-ROM capable device",
       no_prepare,
       [](Controller& c) {
         // The removable USB and SD devices and the Other NVMe are passed over, and the eMMC is
         // listed before the UFS, so /dev/mmcblk0 becomes the selection.
         test::updates(c).store_targets(
             {device("/dev/sdb", StorageKind::Usb, true), device("/dev/mmcblk1", StorageKind::Sd, true),
              device("/dev/nvme0n1", StorageKind::Other), device("/dev/mmcblk0", StorageKind::Emmc),
              device("/dev/sda", StorageKind::Ufs)});
       },
       {"targets", "selected_target"},
       [](const InstallerState& s) {
         EXPECT_EQ(s.targets.size(), 5U);
         // All five devices are still listed; the preselection filters only what is chosen.
         EXPECT_EQ(s.selected_target, "/dev/mmcblk0");
       },
       {}},
      {"store_targets with only removable and other devices selects none",
       no_prepare,
       [](Controller& c) {
         // With no fit device, selected_target stays empty and so is missing from the changed
         // fields.
         test::updates(c).store_targets({device("/dev/sdb", StorageKind::Usb, true),
                                         device("/dev/mmcblk1", StorageKind::Sd, true),
                                         device("/dev/nvme0n1", StorageKind::Other)});
       },
       {"targets"},
       [](const InstallerState& s) { EXPECT_FALSE(s.selected_target); },
       {}},
      {"store_targets keeps a selection that names no listed device",
       [](Controller& c) { test::updates(c).store_target_choice("/dev/gone"); },
       [](Controller& c) { test::updates(c).store_targets({device("/dev/mmcblk0", StorageKind::Emmc)}); },
       {"targets"},
       [](const InstallerState& s) { EXPECT_EQ(s.selected_target, "/dev/gone"); },
       {}},
      {"store_rescanned_targets chooses again when the selection is gone",
       [](Controller& c) { test::updates(c).store_targets({device("/dev/sda", StorageKind::Ufs)}); },
       [](Controller& c) { test::updates(c).store_rescanned_targets({device("/dev/sdb", StorageKind::Ufs)}, true); },
       {"targets", "selected_target"},
       [](const InstallerState& s) { EXPECT_EQ(s.selected_target, "/dev/sdb"); },
       {}},
      {"store_rescanned_targets with nothing fit leaves no selection",
       [](Controller& c) { test::updates(c).store_targets({device("/dev/sda", StorageKind::Ufs)}); },
       [](Controller& c) {
         // Unlike store_targets, which keeps a selection that names no listed device, a rescan
         // whose old selection is gone and that lists only a removable USB clears the selection to
         // none.
         test::updates(c).store_rescanned_targets({device("/dev/sdb", StorageKind::Usb, true)}, true);
       },
       {"targets", "selected_target"},
       [](const InstallerState& s) { EXPECT_FALSE(s.selected_target); },
       {}},
      {"store_rescanned_targets keeps a selection still there",
       [](Controller& c) { test::updates(c).store_targets({device("/dev/sdb", StorageKind::Emmc)}); },
       [](Controller& c) {
         // /dev/sdb is still listed, so the selection stays and only the target list counts as
         // changed, although the flag here is false.
         test::updates(c).store_rescanned_targets(
             {device("/dev/sda", StorageKind::Ufs), device("/dev/sdb", StorageKind::Emmc)}, false);
       },
       {"targets"},
       [](const InstallerState& s) { EXPECT_EQ(s.selected_target, "/dev/sdb"); },
       {}},
      {"store_target_choice drops the UFS status",
       [sda_ufs](Controller& c) { test::updates(c).store_ufs_status(ufs_report(sda_ufs, "built-in")); },
       [](Controller& c) { test::updates(c).store_target_choice("/dev/mmcblk0"); },
       {"selected_target", "ufs_status"},
       [](const InstallerState& s) {
         // A new target choice makes the stored UFS status stale, because it describes the device
         // that was chosen before.
         EXPECT_EQ(s.selected_target, "/dev/mmcblk0");
         EXPECT_FALSE(s.ufs_status);
       },
       {}},
      {"store_fetch_mode",
       no_prepare,
       [](Controller& c) { test::updates(c).store_fetch_mode(FetchMode::Stream); },
       {"fetch"},
       [](const InstallerState& s) { EXPECT_EQ(s.fetch, FetchMode::Stream); },
       {}},
      {"store_extra_profile enabling moves the name to the end",
       [](Controller& c) {
         // Trace: desktop, then dev, then desktop again moves it to the end, giving {dev,
         // desktop}; the act below then enables dev, which gives {desktop, dev}.
         for (const char* name : {"desktop", "dev", "desktop"})
           test::updates(c).store_extra_profile(name, true);
       },
       [](Controller& c) { test::updates(c).store_extra_profile("dev", true); },
       {"extra_profiles"},
       [](const InstallerState& s) {
         // The parentheses keep the braced list from splitting the EXPECT_EQ macro arguments.
         EXPECT_EQ(s.extra_profiles, (std::vector<std::string>{"desktop", "dev"}));
       },
       {}},
      {"store_extra_profile disabling removes every equal entry",
       [](Controller& c) {
         // The list is {desktop, dev} before the act removes desktop.
         test::updates(c).store_extra_profile("desktop", true);
         test::updates(c).store_extra_profile("dev", true);
       },
       [](Controller& c) { test::updates(c).store_extra_profile("desktop", false); },
       {"extra_profiles"},
       [](const InstallerState& s) { EXPECT_EQ(s.extra_profiles, std::vector<std::string>{"dev"}); },
       {}},
      {"store_all_profiles selects every profile but Minimal",
       [](Controller& c) {
         // custom_catalog already ticks all the extras; they are cleared here so that the act has
         // a change to report.
         custom_catalog(c);
         test::updates(c).store_all_profiles(false);
       },
       [](Controller& c) { test::updates(c).store_all_profiles(true); },
       {"extra_profiles"},
       [](const InstallerState& s) {
         // s1 is the selected snapshot build, with minimal, desktop and dev; minimal is left out.
         EXPECT_EQ(s.extra_profiles, (std::vector<std::string>{"desktop", "dev"}));
       },
       {}},
      {"store_all_profiles without a snapshot build selects nothing",
       [](Controller& c) { test::updates(c).store_extra_profile("desktop", true); },
       [](Controller& c) { test::updates(c).store_all_profiles(true); },
       {"extra_profiles"},
       [](const InstallerState& s) { EXPECT_TRUE(s.extra_profiles.empty()); },
       {}},
      {"store_all_profiles cleared empties the list",
       custom_catalog,
       [](Controller& c) { test::updates(c).store_all_profiles(false); },
       {"extra_profiles"},
       [](const InstallerState& s) { EXPECT_TRUE(s.extra_profiles.empty()); },
       {}},
      {"store_uboot_choice switches to the custom flow, which has no snapshot build for the bundle's extras",
       opened_a,
       [](Controller& c) { test::updates(c).store_uboot_choice("u9/"); },
       {"custom", "selected_uboot", "extra_profiles", "extra_profiles_from"},
       [](const InstallerState& s) {
         // u9/ is in no catalog list, and the bundle flow's extras are dropped because no snapshot
         // build offers them.
         EXPECT_TRUE(s.custom);
         EXPECT_EQ(s.selected_uboot, "u9/");
         EXPECT_TRUE(s.extra_profiles.empty());
       },
       {}},
      {"store_uboot_choice switching flows keeps the extras the custom snapshot build offers",
       [](Controller& c) {
         // s1 is the only snapshot build and it offers desktop; the bundle is read as the
         // preselection while nothing is chosen, so it is accepted.
         test::updates(c).store_catalog_lists({uboot_named("u1/"), uboot_named("u2/")}, {}, {},
                                              {snapshot_with_profiles("s1/", {"minimal", "desktop"})});
         // The bundle extras become {gaming, desktop} in bundle order, with minimal left out.
         test::updates(c).store_opened_bundle(opened_bundle("a", {"minimal", "gaming", "desktop"}), std::nullopt);
       },
       [](Controller& c) { test::updates(c).store_uboot_choice("u2/"); },
       {"custom", "selected_uboot", "extra_profiles", "extra_profiles_from"},
       [](const InstallerState& s) {
         // Only desktop is also in s1, so gaming is dropped when the flow switches.
         EXPECT_EQ(s.extra_profiles, std::vector<std::string>{"desktop"});
         // The extras are now credited to the snapshot build that offers them.
         EXPECT_EQ(s.extra_profiles_from, "s1/");
       },
       {}},
      {"store_bootmenu_choice",
       no_prepare,
       [](Controller& c) { test::updates(c).store_bootmenu_choice("b9/"); },
       {"custom", "selected_bootmenu"},
       [](const InstallerState& s) { EXPECT_EQ(s.selected_bootmenu, "b9/"); },
       {}},
      {"store_recovery_choice",
       no_prepare,
       [](Controller& c) { test::updates(c).store_recovery_choice("r9/"); },
       {"custom", "selected_recovery"},
       [](const InstallerState& s) { EXPECT_EQ(s.selected_recovery, "r9/"); },
       {}},
      {"store_snapshot_choice selects the new build's extra profiles",
       custom_catalog,
       [](Controller& c) { test::updates(c).store_snapshot_choice("s2/"); },
       {"selected_snapshot", "extra_profiles", "extra_profiles_from"},
       [](const InstallerState& s) {
         // Switching builds replaces the extras with what s2 offers; its capitalised MINIMAL is
         // still left out.
         EXPECT_EQ(s.selected_snapshot, "s2/");
         EXPECT_EQ(s.extra_profiles, std::vector<std::string>{"server"});
       },
       {}},
      {"store_bundle_choice returns to the bundle flow and forgets the old bundle",
       [](Controller& c) {
         // The act starts from the custom flow with bundle a still open.
         opened_a(c);
         // Leaving the bundle flow already emptied the extras, so extra_profiles does not appear
         // among the fields this act changes.
         test::updates(c).store_uboot_choice("u1/");
       },
       [](Controller& c) { test::updates(c).store_bundle_choice("b"); },
       {"custom", "selected_bundle", "bundle"},
       [](const InstallerState& s) {
         EXPECT_FALSE(s.custom);
         EXPECT_EQ(s.selected_bundle, "b");
         EXPECT_TRUE(s.extra_profiles.empty());
         // The opened bundle belonged to "a", so choosing "b" clears it until the new bundle is
         // read.
         EXPECT_FALSE(s.bundle);
       },
       {}},
      {"store_bundle_choice clears a recorded read failure",
       [](Controller& c) {
         // Both calls are tagged "a", so the failure is recorded for the current choice.
         test::updates(c).store_bundle_choice("a");
         // The tag matches the current choice, so this failure is stored as bundle_error.
         test::updates(c).store_bundle_failure("open a: gone", std::string("a"));
       },
       [](Controller& c) { test::updates(c).store_bundle_choice("b"); },
       {"selected_bundle", "bundle_error"},
       [](const InstallerState& s) { EXPECT_FALSE(s.bundle_error); },
       {}},
      {"store_catalog_lists fills absent selections with the first entries",
       [](Controller& c) { test::updates(c).store_snapshot_choice("not-listed/"); },
       [](Controller& c) {
         // No bootmenu builds are listed, so that selection stays empty; a selected snapshot is
         // kept even though it is not listed.
         test::updates(c).store_catalog_lists({uboot_named("u1/"), uboot_named("u2/")}, {}, {image_named("r1/")},
                                              {snapshot_with_profiles("s1/", {"minimal"})});
       },
       {"uboot_builds", "recovery_builds", "snapshot_builds", "selected_uboot", "selected_recovery"},
       [](const InstallerState& s) {
         EXPECT_EQ(s.selected_uboot, "u1/");
         EXPECT_FALSE(s.selected_bootmenu);
         EXPECT_EQ(s.selected_recovery, "r1/");
         // Only absent selections are filled; this present one, though unlisted, is left alone.
         EXPECT_EQ(s.selected_snapshot, "not-listed/");
       },
       {}},
      {"store_device_types",
       no_prepare,
       [](Controller& c) { test::updates(c).store_device_types({"generic"}); },
       {"device_types"},
       [](const InstallerState& s) { EXPECT_EQ(s.device_types, std::vector<std::string>{"generic"}); },
       {}},
      {"store_uboot_details fills the named entry",
       custom_catalog,
       [](Controller& c) {
         // The bootmenu reference that comes with the resolved u-boot ends up in the entry's
         // bootmenu field.
         ImageRef menu{"https://x/menu.itb", "ab", Origin::server(), 7};
         // Entries are found by name; only u2/ receives the details.
         test::updates(c).store_uboot_details("u2/",
                                              ResolvedUboot{BuildDetails{}, "cd", "2025-02-02T00:00:00Z", 99, menu});
       },
       {"uboot_builds"},
       [](const InstallerState& s) {
         // Index 1, because custom_catalog lists u1/ before u2/.
         const UbootBuild& u2 = s.uboot_builds[1];
         EXPECT_TRUE(u2.loaded);
         EXPECT_EQ(u2.sha256, "cd");
         EXPECT_EQ(u2.size, 99U);
         EXPECT_EQ(u2.timestamp, "2025-02-02T00:00:00Z");
         ASSERT_TRUE(u2.bootmenu);
         EXPECT_EQ(u2.bootmenu->size, 7U);
         // The other entry stays unloaded.
         EXPECT_FALSE(s.uboot_builds[0].loaded);
       },
       {}},
      {"store_uboot_details with an empty timestamp keeps the listed one",
       custom_catalog,
       [](Controller& c) {
         // The sha256 is absent and the timestamp is empty; the entry is still marked loaded.
         test::updates(c).store_uboot_details("u1/", ResolvedUboot{BuildDetails{}, std::nullopt, "", 5, {}});
       },
       {"uboot_builds"},
       [](const InstallerState& s) {
         EXPECT_TRUE(s.uboot_builds[0].loaded);
         // This expected timestamp is the one the fixture's listing gives, which survives an empty
         // resolved timestamp.
         EXPECT_EQ(s.uboot_builds[0].timestamp, "2025-01-01T00:00:00Z");
       },
       {}},
      {"store_uboot_details for an unlisted name changes nothing",
       custom_catalog,
       [](Controller& c) {
         // An unknown name changes no field, yet the test still requires a notification.
         test::updates(c).store_uboot_details("u7/", ResolvedUboot{BuildDetails{}, "ef", "", 5, {}});
       },
       {},
       {},
       {}},
      {"store_bootmenu_details",
       custom_catalog,
       [](Controller& c) {
         // The empty timestamp keeps the listed one, as for u-boot builds.
         test::updates(c).store_bootmenu_details("b1/", ResolvedImage{BuildDetails{}, "aa", "", 3});
       },
       {"bootmenu_builds"},
       [](const InstallerState& s) {
         EXPECT_TRUE(s.bootmenu_builds[0].loaded);
         EXPECT_EQ(s.bootmenu_builds[0].sha256, "aa");
         EXPECT_EQ(s.bootmenu_builds[0].timestamp, "2025-01-01T00:00:00Z");
       },
       {}},
      {"store_recovery_details",
       custom_catalog,
       [](Controller& c) {
         // A non-empty resolved timestamp replaces the listed one.
         test::updates(c).store_recovery_details("r1/", ResolvedImage{BuildDetails{}, "bb", "2025-03-03T00:00:00Z", 4});
       },
       {"recovery_builds"},
       [](const InstallerState& s) {
         EXPECT_TRUE(s.recovery_builds[0].loaded);
         EXPECT_EQ(s.recovery_builds[0].timestamp, "2025-03-03T00:00:00Z");
       },
       {}},
      {"store_snapshot_profiles of the selected build, loaded first, selects its extras",
       [](Controller& c) {
         // The build is listed with no profiles loaded, so its first load counts as a fresh
         // selection.
         SnapshotBuild unloaded = snapshot_with_profiles("s1/", {});
         unloaded.profiles_loaded = false;
         test::updates(c).store_catalog_lists({uboot_named("u1/")}, {}, {}, {unloaded});
         // Choosing a u-boot build enters the custom flow, where the selected snapshot build
         // drives the extras.
         test::updates(c).store_uboot_choice("u1/");
       },
       [](Controller& c) {
         // snapshot_with_profiles is used here only to build the profile list; the build number 12
         // comes from the packs.
         test::updates(c).store_snapshot_profiles(
             "s1/", SnapshotPacks{12, snapshot_with_profiles("", {"minimal", "kiosk"}).profiles, std::nullopt});
       },
       {"snapshot_builds", "extra_profiles", "extra_profiles_from"},
       [](const InstallerState& s) {
         EXPECT_TRUE(s.snapshot_builds[0].profiles_loaded);
         // The build number is taken from the loaded packs.
         EXPECT_EQ(s.snapshot_builds[0].number, 12U);
         EXPECT_EQ(s.extra_profiles, std::vector<std::string>{"kiosk"});
       },
       {}},
      // A refresh lists the builds anew and loads the chosen one's
      // profiles again: what was unticked stays unticked.
      {"store_snapshot_profiles of the selected build, loaded again, keeps the choice",
       [](Controller& c) {
         custom_catalog(c);
         // The extras are now {dev}.
         test::updates(c).store_extra_profile("desktop", false);
       },
       [](Controller& c) {
         // The same profiles load again; the extras stay {dev}, so extra_profiles is not among the
         // changed fields.
         test::updates(c).store_snapshot_profiles(
             "s1/", SnapshotPacks{12, snapshot_with_profiles("", {"minimal", "desktop", "dev"}).profiles, {}});
       },
       {"snapshot_builds"},
       [](const InstallerState& s) { EXPECT_EQ(s.extra_profiles, std::vector<std::string>{"dev"}); },
       {}},
      {"store_snapshot_profiles of the selected build, loaded again, drops what it no longer has",
       [](Controller& c) {
         custom_catalog(c);
         // The extras are {dev} before the reload.
         test::updates(c).store_extra_profile("desktop", false);
       },
       [](Controller& c) {
         // dev is gone from the build, so it is dropped, and desktop stays unticked.
         test::updates(c).store_snapshot_profiles(
             "s1/", SnapshotPacks{12, snapshot_with_profiles("", {"minimal", "desktop"}).profiles, {}});
       },
       {"snapshot_builds", "extra_profiles"},
       [](const InstallerState& s) { EXPECT_TRUE(s.extra_profiles.empty()); },
       {}},
      {"store_snapshot_profiles of another build keeps the extras",
       custom_catalog,
       [](Controller& c) {
         // s2 is not the selected build, so loading its profiles leaves the extras untouched.
         test::updates(c).store_snapshot_profiles(
             "s2/", SnapshotPacks{3, snapshot_with_profiles("", {"minimal"}).profiles, {}});
       },
       {"snapshot_builds"},
       [](const InstallerState& s) {
         EXPECT_EQ(s.extra_profiles, (std::vector<std::string>{"desktop", "dev"}));
       },
       {}},
      {"store_snapshot_details",
       custom_catalog,
       [](Controller& c) {
         // The details are stored on the s2/ entry, index 1, in the catalog order.
         test::updates(c).store_snapshot_details("s2/", BuildDetails{BuildMeta{"builder", 5, "", ""}, {}});
       },
       {"snapshot_builds"},
       [](const InstallerState& s) {
         ASSERT_TRUE(s.snapshot_builds[1].details);
         EXPECT_EQ(s.snapshot_builds[1].details->build.builder, "builder");
       },
       {}},
      {"store_opened_bundle for the current choice",
       [](Controller& c) {
         test::updates(c).store_bundle_choice("a");
         // This prepares an error that the act below must clear.
         test::updates(c).store_bundle_failure("earlier failure", std::string("a"));
       },
       [](Controller& c) {
         // Tagged with the current choice, the result is stored, and its "Minimal" is left out of
         // the extras.
         test::updates(c).store_opened_bundle(opened_bundle("a", {"Minimal", "desktop", "dev"}), std::string("a"));
       },
       {"device_types", "bundle", "bundle_error", "extra_profiles", "extra_profiles_from"},
       [](const InstallerState& s) {
         ASSERT_TRUE(s.bundle);
         EXPECT_EQ(s.bundle->name, "a");
         // These device types come from the fixture's opened bundle and replace the stored list.
         EXPECT_EQ(s.device_types, (std::vector<std::string>{"brannix-one", "generic"}));
         EXPECT_EQ(s.extra_profiles, (std::vector<std::string>{"desktop", "dev"}));
       },
       {}},
      {"store_opened_bundle of the preselection while nothing is chosen",
       no_prepare,
       [](Controller& c) { test::updates(c).store_opened_bundle(opened_bundle("first", {"minimal"}), std::nullopt); },
       {"device_types", "bundle", "extra_profiles_from"},
       [](const InstallerState& s) { EXPECT_EQ(s.bundle->name, "first"); },
       {}},
      // A refresh reads the preselected bundle again.
      {"store_opened_bundle of the same bundle again keeps the choice, as far as it still offers it",
       [](Controller& c) {
         // The preselected bundle's extras are {desktop, gaming, dev}.
         test::updates(c).store_opened_bundle(opened_bundle("first", {"minimal", "desktop", "gaming", "dev"}),
                                              std::nullopt);
         // The extras become {gaming, dev}.
         test::updates(c).store_extra_profile("desktop", false);
       },
       [](Controller& c) {
         // Reading the same name again keeps the earlier choice: desktop stays unticked and dev,
         // no longer offered, drops, which leaves {gaming}.
         test::updates(c).store_opened_bundle(opened_bundle("first", {"minimal", "desktop", "gaming"}), std::nullopt);
       },
       {"bundle", "extra_profiles"},
       [](const InstallerState& s) { EXPECT_EQ(s.extra_profiles, std::vector<std::string>{"gaming"}); },
       {}},
      {"store_opened_bundle of another bundle selects all of its extras",
       [](Controller& c) {
         test::updates(c).store_opened_bundle(opened_bundle("first", {"minimal", "desktop", "gaming"}), std::nullopt);
         // The unticked desktop belongs to the bundle named first.
         test::updates(c).store_extra_profile("desktop", false);
       },
       [](Controller& c) {
         // A different name resets the extras to everything the new bundle offers except minimal.
         test::updates(c).store_opened_bundle(opened_bundle("second", {"minimal", "desktop", "gaming"}), std::nullopt);
       },
       {"bundle", "extra_profiles", "extra_profiles_from"},
       [](const InstallerState& s) {
         EXPECT_EQ(s.extra_profiles, (std::vector<std::string>{"desktop", "gaming"}));
       },
       {}},
      {"store_opened_bundle after the user chose another bundle is dropped",
       [](Controller& c) { test::updates(c).store_bundle_choice("b"); },
       [](Controller& c) { test::updates(c).store_opened_bundle(opened_bundle("a", {"minimal"}), std::string("a")); },
       {},
       {},
       {"bundle read for a dropped — the bundle choice changed meanwhile"}},
      {"store_opened_bundle of the preselection after the user chose is dropped",
       [](Controller& c) { test::updates(c).store_bundle_choice("b"); },
       [](Controller& c) { test::updates(c).store_opened_bundle(opened_bundle("first", {"minimal"}), std::nullopt); },
       {},
       {},
       {"bundle read for the preselection dropped — the bundle choice changed meanwhile"}},
      {"store_opened_bundle after a switch to the custom flow is dropped",
       [](Controller& c) {
         // The choice still names "a", but the custom flow counts as a changed choice.
         test::updates(c).store_bundle_choice("a");
         // Leaving the bundle flow is what makes the read below stale.
         test::updates(c).store_uboot_choice("u1/");
       },
       [](Controller& c) { test::updates(c).store_opened_bundle(opened_bundle("a", {"minimal"}), std::string("a")); },
       {},
       {},
       {"bundle read for a dropped — the bundle choice changed meanwhile"}},
      {"store_bundle_failure for the current choice",
       opened_a,
       [](Controller& c) { test::updates(c).store_bundle_failure("read a: broken", std::string("a")); },
       {"bundle", "bundle_error"},
       [](const InstallerState& s) {
         // The opened bundle is cleared when a read failure for the same choice is stored.
         EXPECT_FALSE(s.bundle);
         EXPECT_EQ(s.bundle_error, "read a: broken");
       },
       {}},
      {"store_bundle_failure after the user chose another bundle is dropped",
       [](Controller& c) {
         // After "b" is chosen, a result tagged "a" is stale.
         opened_a(c);
         // The stale failure below changes nothing and adds only a log line.
         test::updates(c).store_bundle_choice("b");
       },
       [](Controller& c) { test::updates(c).store_bundle_failure("read a: broken", std::string("a")); },
       {},
       {},
       {"bundle read for a dropped — the bundle choice changed meanwhile"}},
      {"mark_local_bundles_loading",
       no_prepare,
       [](Controller& c) { test::updates(c).mark_local_bundles_loading(); },
       {"catalog"},
       [](const InstallerState& s) { EXPECT_EQ(s.catalog->local_state, LoadState::loading()); },
       {}},
      {"store_local_bundles",
       [](Controller& c) { test::updates(c).mark_local_bundles_loading(); },
       [](Controller& c) {
         // Storing the list also sets the loading state to loaded.
         test::updates(c).store_local_bundles({bundle_record("/media/a"), bundle_record("/b")});
       },
       {"catalog"},
       [](const InstallerState& s) {
         EXPECT_EQ(s.catalog->local_bundles.size(), 2U);
         // Storing the list ends the loading state set by prepare.
         EXPECT_EQ(s.catalog->local_state, LoadState::loaded());
       },
       {}},
      {"mark_channels_loading",
       no_prepare,
       [](Controller& c) { test::updates(c).mark_channels_loading(); },
       {"catalog"},
       [](const InstallerState& s) { EXPECT_EQ(s.catalog->channels_state, LoadState::loading()); },
       {}},
      {"store_channels",
       no_prepare,
       [](Controller& c) {
         // The catalog fields live in a shared object; any change to them shows up as the single
         // field "catalog".
         test::updates(c).store_channels({"stable", "dev"});
       },
       {"catalog"},
       [](const InstallerState& s) {
         EXPECT_EQ(s.catalog->channels, (std::vector<std::string>{"stable", "dev"}));
         // Storing the channel list sets channels_state to loaded.
         EXPECT_EQ(s.catalog->channels_state, LoadState::loaded());
       },
       {}},
      {"store_channels_state records a failure",
       [](Controller& c) { test::updates(c).store_channels({"stable"}); },
       [](Controller& c) { test::updates(c).store_channels_state(LoadState::failed("GET x: 500")); },
       {"catalog"},
       [](const InstallerState& s) {
         EXPECT_EQ(s.catalog->channels_state, LoadState::failed("GET x: 500"));
         // A failed state leaves the channel list stored earlier in place.
         EXPECT_EQ(s.catalog->channels, std::vector<std::string>{"stable"});
       },
       {}},
      {"mark_channel_loading creates the entry",
       no_prepare,
       [](Controller& c) { test::updates(c).mark_channel_loading("stable"); },
       {"catalog"},
       [](const InstallerState& s) {
         // The entry starts with no bundles and a loading state.
         EXPECT_EQ(s.catalog->channel_bundles.at("stable"), (ChannelListing{{}, LoadState::loading()}));
       },
       {}},
      {"store_channel_bundles replaces the pair",
       [](Controller& c) { test::updates(c).store_channel_state("stable", LoadState::failed("x")); },
       [](Controller& c) { test::updates(c).store_channel_bundles("stable", {bundle_record("stable/2")}); },
       {"catalog"},
       [](const InstallerState& s) {
         // Storing bundles sets the state to loaded, which replaces the earlier failure.
         const ChannelListing& listing = s.catalog->channel_bundles.at("stable");
         EXPECT_EQ(listing.state, LoadState::loaded());
         ASSERT_EQ(listing.bundles.size(), 1U);
         EXPECT_EQ(listing.bundles[0].source, "stable/2");
       },
       {}},
      {"store_channel_state keeps the listed bundles",
       [](Controller& c) { test::updates(c).store_channel_bundles("stable", {bundle_record("stable/2")}); },
       [](Controller& c) { test::updates(c).store_channel_state("stable", LoadState::failed("GET y: 404")); },
       {"catalog"},
       [](const InstallerState& s) {
         // Setting a state keeps the bundles already listed.
         const ChannelListing& listing = s.catalog->channel_bundles.at("stable");
         EXPECT_EQ(listing.state, LoadState::failed("GET y: 404"));
         // The bundle listed earlier is still there after the failure.
         EXPECT_EQ(listing.bundles.size(), 1U);
       },
       {}},
      {"store_channel_state creates a missing entry",
       no_prepare,
       [](Controller& c) { test::updates(c).store_channel_state("beta", LoadState::failed("z")); },
       {"catalog"},
       [](const InstallerState& s) { EXPECT_TRUE(s.catalog->channel_bundles.at("beta").bundles.empty()); },
       {}},
      {"mark_prefix_loading",
       no_prepare,
       [](Controller& c) { test::updates(c).mark_prefix_loading("bundles/x"); },
       {"catalog"},
       [](const InstallerState& s) {
         // A new prefix entry starts empty and loading.
         EXPECT_EQ(s.catalog->prefix_listings.at("bundles/x"), (PrefixListing{{}, LoadState::loading()}));
       },
       {}},
      {"store_prefix_listing",
       [](Controller& c) { test::updates(c).mark_prefix_loading("p"); },
       [](Controller& c) {
         // Names are stored in the order given, not sorted.
         test::updates(c).store_prefix_listing("p", {"b", "a"});
       },
       {"catalog"},
       [](const InstallerState& s) {
         // The entry from prepare now holds the names and a loaded state.
         EXPECT_EQ(s.catalog->prefix_listings.at("p"), (PrefixListing{{"b", "a"}, LoadState::loaded()}));
       },
       {}},
      {"store_prefix_state",
       [](Controller& c) { test::updates(c).store_prefix_listing("p", {"a"}); },
       [](Controller& c) { test::updates(c).store_prefix_state("p", LoadState::failed("f")); },
       {"catalog"},
       [](const InstallerState& s) {
         // Only the state changes; the names listed earlier stay.
         EXPECT_EQ(s.catalog->prefix_listings.at("p"), (PrefixListing{{"a"}, LoadState::failed("f")}));
       },
       {}},
      {"store_ufs_check of the selected target stores report and prompt",
       [](Controller& c) { test::updates(c).store_target_choice("/dev/sda"); },
       [sda_ufs](Controller& c) {
         // Both the target string and the report's block node are /dev/sda, matching the chosen
         // target, so both report and prompt are stored.
         test::updates(c).store_ufs_check(ufs_report(sda_ufs, "built-in"), std::string("/dev/sda"),
                                          prompt_for(sda_ufs));
       },
       {"ufs_status", "prompt"},
       [sda_ufs](const InstallerState& s) {
         // "built-in" is the scheme source passed to ufs_report above.
         EXPECT_EQ(s.ufs_status->scheme_source, "built-in");
         // The prompt names the UFS device that was checked.
         EXPECT_EQ(s.prompt->device, sda_ufs);
       },
       {}},
      {"store_ufs_check without a prompt keeps the pending one",
       [blank_ufs](Controller& c) {
         // A prompt is pending before the act.
         test::updates(c).store_ufs_prompt(ufs_report(blank_ufs, "built-in"), prompt_for(blank_ufs));
       },
       [blank_ufs](Controller& c) {
         // With no prompt given, only the status is replaced and the pending prompt stays.
         test::updates(c).store_ufs_check(ufs_report(blank_ufs, "file"), std::nullopt, std::nullopt);
       },
       {"ufs_status"},
       [blank_ufs](const InstallerState& s) { EXPECT_EQ(s.prompt->device, blank_ufs); },
       {}},
      {"store_ufs_check of a device without logical units is stored",
       no_prepare,
       [blank_ufs](Controller& c) {
         // No target is named, so nothing can mark the check as stale and it is stored with its
         // prompt.
         test::updates(c).store_ufs_check(ufs_report(blank_ufs, "built-in"), std::nullopt,
                                          prompt_for(blank_ufs, "Provision UFS?"));
       },
       {"ufs_status", "prompt"},
       [](const InstallerState& s) { EXPECT_EQ(s.prompt->title, "Provision UFS?"); },
       {}},
      {"store_ufs_check of a device that is not the target is dropped",
       [](Controller& c) { test::updates(c).store_target_choice("/dev/mmcblk0"); },
       [sda_ufs](Controller& c) {
         // The chosen target is /dev/mmcblk0 while the check names /dev/sda, so nothing changes
         // and no line is logged.
         test::updates(c).store_ufs_check(ufs_report(sda_ufs, "built-in"), std::string("/dev/sda"),
                                          prompt_for(sda_ufs));
       },
       {},
       {},
       {}},
      {"store_ufs_prompt",
       no_prepare,
       [sda_ufs](Controller& c) {
         // The expected label below is the default that prompt_for gives.
         test::updates(c).store_ufs_prompt(ufs_report(sda_ufs, "built-in"), prompt_for(sda_ufs));
       },
       {"ufs_status", "prompt"},
       [](const InstallerState& s) { EXPECT_EQ(s.prompt->confirm_label, "Confirm"); },
       {}},
      {"store_ufs_status keeps the prompt",
       [sda_ufs](Controller& c) {
         // A prompt is pending before the status is replaced.
         test::updates(c).store_ufs_prompt(ufs_report(sda_ufs, "built-in"), prompt_for(sda_ufs));
       },
       [sda_ufs](Controller& c) { test::updates(c).store_ufs_status(ufs_report(sda_ufs, "other")); },
       {"ufs_status"},
       [](const InstallerState& s) {
         EXPECT_EQ(s.ufs_status->scheme_source, "other");
         // Replacing the status leaves the pending prompt in place.
         EXPECT_TRUE(s.prompt);
       },
       {}},
  };
  // The table is returned by value and built anew on each call.
  return rows;
}

// Runs every row on its own Controller, so no row sees the state another row left behind.
TEST(ControllerUpdates, EachUpdateChangesItsFieldsNotifiesOnceAndLogsItsLines) {
  for (const UpdateCase& row : update_cases()) {
    SCOPED_TRACE(row.name);
    // A new Controller for each row with default options.
    auto controller = Controller::create(Options::defaults());
    row.prepare(*controller);
    // The recorder is attached after prepare, so only the notifications of the act are counted
    // along with its first copy.
    StateRecorder recorder(*controller);
    const InstallerState before = controller->snapshot();

    row.act(*controller);

    const InstallerState after = controller->snapshot();
    // The first row adds a log line yet expects no changed fields, so changed_fields leaves the
    // log out; the log is checked separately below.
    EXPECT_EQ(changed_fields(before, after), row.changed);
    // Two means the copy handed over when the recorder attaches plus exactly one notification,
    // even for rows whose act changes nothing.
    ASSERT_EQ(recorder.count(), 2U) << "one first copy and one notification";
    const InstallerState notified = recorder.last();
    // The notified state must match the snapshot, so the change is carried by that one
    // notification.
    EXPECT_EQ(changed_fields(after, notified), Fields{}) << "the notification carries the change";
    // The log is not covered by changed_fields, so it is compared here directly.
    EXPECT_EQ(notified.log, after.log);
    // Guards the slice below: the rows here stay well under the 500-line cap, so the log only
    // grows.
    ASSERT_GE(after.log.size(), before.log.size());
    // The lines past the old length are exactly those the act appended; the cast matches the
    // iterator's signed difference type.
    const std::vector<std::string> added(after.log.begin() + static_cast<std::ptrdiff_t>(before.log.size()),
                                         after.log.end());
    EXPECT_EQ(added, row.log_added);
    // Rows with an empty check skip it.
    if (row.check)
      row.check(after);
  }
}

// The log is capped at 500 lines and loses the oldest ones first.
TEST(ControllerUpdates, LogKeepsTheNewestFiveHundredLines) {
  auto controller = Controller::create(Options::defaults());
  for (int i = 0; i < 499; ++i)
    controller->log(fmt::format("line {}", i));
  EXPECT_EQ(controller->snapshot().log.size(), 499U) << "a short log only grows";

  // The 500th line reaches the cap without dropping anything.
  controller->log("line 499");
  InstallerState state = controller->snapshot();
  ASSERT_EQ(state.log.size(), 500U);
  EXPECT_EQ(state.log.front(), "line 0");

  controller->log("line 500");
  controller->log("line 501");
  state = controller->snapshot();
  ASSERT_EQ(state.log.size(), 500U);
  EXPECT_EQ(state.log.front(), "line 2");
  EXPECT_EQ(state.log.back(), "line 501");
}

// Only custom, fetch and dry_run come from the options; every other field starts as in a default
// InstallerState.
TEST(ControllerUpdates, InitialStateTakesOnlyCustomFetchAndDryRunFromTheOptions) {
  Options options = Options::defaults();
  options.custom = true;
  options.fetch = FetchMode::Stream;
  // A default InstallerState is also not dry-run, so dry_run is not among the changed fields
  // below.
  options.dry_run = false;
  auto controller = Controller::create(options);
  const InstallerState state = controller->snapshot();
  // Phase is not among the changed fields, so a default state also starts in Discovering.
  EXPECT_EQ(changed_fields(InstallerState{}, state), (Fields{"custom", "fetch"}))
      << "a default state is not dry-run either";
  EXPECT_EQ(state.phase, InstallerPhase::discovering());
  EXPECT_FALSE(state.dry_run);
  // The default options give a dry-run state, unlike a default-constructed InstallerState.
  EXPECT_TRUE(Controller::create(Options::defaults())->snapshot().dry_run);
}

// Snapshots share the catalog object until an update replaces it; later updates never show through
// an older snapshot.
TEST(ControllerUpdates, CopiesKeepTheCatalogTheyWereMadeWith) {
  auto controller = Controller::create(Options::defaults());
  test::updates(*controller).store_channels({"stable"});
  const InstallerState first = controller->snapshot();
  const InstallerState second = controller->snapshot();
  // Two snapshots with no update between them point to the same catalog.
  EXPECT_EQ(first.catalog.get(), second.catalog.get()) << "copies share an unchanged catalog";

  // Each catalog update produces a new catalog, leaving the object held by first untouched.
  test::updates(*controller).store_channel_bundles("stable", {bundle_record("stable/1")});
  test::updates(*controller).store_channels({"stable", "beta"});

  // first still sees the catalog as it was when it was taken.
  EXPECT_EQ(first.catalog->channels, std::vector<std::string>{"stable"});
  EXPECT_TRUE(first.catalog->channel_bundles.empty());
  const InstallerState now = controller->snapshot();
  EXPECT_EQ(now.catalog->channels, (std::vector<std::string>{"stable", "beta"}));
  // The current snapshot sees both updates.
  EXPECT_EQ(now.catalog->channel_bundles.size(), 1U);

  // Plain fields such as the log are copied, so changing the copy leaves the Controller's state as
  // it was.
  InstallerState copy = now;
  copy.log.push_back("only in the copy");
  EXPECT_TRUE(controller->snapshot().log.empty()) << "a copy owns its fields";
}

}  // namespace
}  // namespace brannix::test
