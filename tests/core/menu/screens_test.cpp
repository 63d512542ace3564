/*
 * Tests build_screen_rows for each screen the menu can show, comparing rows through their describe
 * form so a whole screen reads as a table. Each test builds an InstallerState, often from the
 * fixtures, optionally gives it a copied catalog holding channels, bundles or prefix listings, and
 * checks title, breadcrumb, kind, refreshable, loading, the load request and the rows. The cases
 * cover the Main summary, the Source and bucket screens whose rows depend on load state and on
 * where a bundle comes from, the custom build lists, target devices with the UFS provisioning row,
 * profiles and fetch mode. The last tests feed labels that carry control characters.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/menu/menu_fixtures.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {
namespace {

using test::bucket_record;
using test::catalog_of;
using test::custom_state;
using test::custom_state_with_profiles;
using test::describe;
using test::GiB;
using test::local_record;
using test::media_record;
using test::storage_device;

using Rows = std::vector<std::string>;
using Screen = MenuScreen::Kind;

// Builds a screen that takes no argument; the bucket screens need a path and call
// build_screen_rows directly.
ScreenView build(Screen kind, const InstallerState& state) {
  return build_screen_rows(MenuScreen{kind, {}}, state);
}

// --- Main ---

TEST(MainScreen, BeforeDiscovery) {
  const ScreenView view = build(Screen::Main, InstallerState{});
  EXPECT_EQ(view.title, "BrannixOS Installation");
  EXPECT_EQ(view.breadcrumb, "BrannixOS Installation");
  EXPECT_EQ(view.kind, ScreenKind::Menu);
  EXPECT_TRUE(view.refreshable);
  EXPECT_FALSE(view.loading);
  EXPECT_FALSE(view.load);
  // No Main row is marked current, so the view leaves the start cursor to the stack.
  EXPECT_FALSE(view.initial_cursor);
  EXPECT_EQ(describe(view), (Rows{
                                "Source | (select) | submenu muted | Navigate Source",
                                "Device | (select) | submenu muted | Navigate TargetDevice",
                                "Profiles | Minimal | submenu | Navigate Profiles",
                                "Fetch | verify first | submenu | Navigate Fetch",
                                "Install | incomplete | muted | StartInstall",
                            }));
}

TEST(MainScreen, CompleteCustomSelection) {
  InstallerState state = custom_state_with_profiles();
  // Stream changes the Fetch detail to 'stream'; with a custom source, a listed UFS target and
  // loaded profiles, Install reads ready and is no longer muted.
  state.fetch = FetchMode::Stream;
  EXPECT_EQ(describe(build(Screen::Main, state)), (Rows{
                                                      "Source | custom | submenu | Navigate Source",
                                                      "Device | /dev/sda 128.0 GiB | submenu | Navigate TargetDevice",
                                                      "Profiles | Minimal +1 | submenu | Navigate Profiles",
                                                      "Fetch | stream | submenu | Navigate Fetch",
                                                      "Install | ready | | StartInstall",
                                                  }));
}

TEST(MainScreen, InstallRowFollowsPhaseAndSelection) {
  struct Case {
    InstallerPhase phase;
    bool with_profiles;
    const char* row;
  };
  // Installing reads 'in progress' with or without profiles; discovering and provisioning read
  // incomplete even with a complete selection, while done and failed read ready.
  const Case cases[] = {
      {InstallerPhase::discovering(), true, "Install | incomplete | muted | StartInstall"},
      {InstallerPhase::ready(), true, "Install | ready | | StartInstall"},
      // Without a Minimal profile the selection is not complete.
      {InstallerPhase::ready(), false, "Install | incomplete | muted | StartInstall"},
      {InstallerPhase::installing(), true, "Install | in progress | | StartInstall"},
      {InstallerPhase::installing(), false, "Install | in progress | | StartInstall"},
      {InstallerPhase::provisioning(), true, "Install | incomplete | muted | StartInstall"},
      {InstallerPhase::done(), true, "Install | ready | | StartInstall"},
      {InstallerPhase::failed("boom"), true, "Install | ready | | StartInstall"},
  };
  for (const auto& c : cases) {
    // custom_state has no loaded profiles, so no Minimal profile is known for those cases.
    InstallerState state = c.with_profiles ? custom_state_with_profiles() : custom_state();
    state.phase = c.phase;
    // Row 4 is Install; on failure the phase kind is printed as an int to name the case.
    EXPECT_EQ(describe(build(Screen::Main, state).rows.at(4)), c.row) << static_cast<int>(c.phase.kind);
  }
}

TEST(MainScreen, SourceAndDeviceRows) {
  InstallerState state;
  state.targets = {storage_device("/dev/mmcblk0", StorageKind::Emmc, 29 * GiB + GiB / 2, "")};
  state.selected_target = "/dev/nvme0n1";  // names no listed device
  auto catalog = catalog_of(state);
  catalog->local_bundles = {local_record("/srv/1.4.tar.zst", "1.4.0-88", true)};
  state.catalog = catalog;

  // The selection names the local archive by path but nothing is opened yet, so Source shows the
  // bundle name followed by '…' and stays muted.
  state.selected_bundle = "/srv/1.4.tar.zst";
  ScreenView view = build(Screen::Main, state);
  EXPECT_EQ(describe(view.rows[0]), "Source | 1.4.0-88… | submenu muted | Navigate Source");
  EXPECT_EQ(describe(view.rows[1]), "Device | (select) | submenu muted | Navigate TargetDevice");

  // With bundle_error set, Source reads 'unavailable'; the target now names the listed eMMC, which
  // shows with its size 29.5 GiB and is not muted.
  state.bundle_error = "read /srv/1.4.tar.zst: no such file";
  state.selected_target = "/dev/mmcblk0";
  view = build(Screen::Main, state);
  EXPECT_EQ(describe(view.rows[0]), "Source | unavailable | submenu muted | Navigate Source");
  EXPECT_EQ(describe(view.rows[1]), "Device | /dev/mmcblk0 29.5 GiB | submenu | Navigate TargetDevice");

  OpenedBundle opened;
  opened.bundle = catalog->local_bundles[0];
  opened.channel = "release";
  opened.snapshot.number = 88;
  opened.snapshot.profiles = {test::profile("minimal", GiB)};
  // Opening the bundle and clearing the error switch Source to the channel and snapshot number,
  // 'release #88'.
  state.bundle = opened;
  state.bundle_error.reset();
  // The three names are not among the snapshot's profiles, yet the detail reads 'Minimal +3', and
  // it reads 'Minimal' although the profile is named 'minimal'.
  state.extra_profiles = {"a", "b", "c"};
  view = build(Screen::Main, state);
  EXPECT_EQ(describe(view.rows[0]), "Source | release #88 | submenu | Navigate Source");
  EXPECT_EQ(describe(view.rows[2]), "Profiles | Minimal +3 | submenu | Navigate Profiles");
}

// --- Source ---

InstallerState with_channels(std::vector<std::string> channels, LoadState state) {
  // Copies a default state's catalog and sets only the channel list and its load state, so each
  // Source test starts with no bundles listed.
  InstallerState s;
  auto catalog = catalog_of(s);
  catalog->channels = std::move(channels);
  catalog->channels_state = std::move(state);
  s.catalog = catalog;
  return s;
}

TEST(SourceScreen, PlaceholderBeforeTheLastTwoRowsWhileNoChannelIsListed) {
  struct Case {
    LoadState state;
    const char* placeholder;
    bool loading;
  };
  // With no channels, idle and loading both show '(loading…)' and mark the view loading; loaded
  // shows '(no channels found)'; failed puts its error text inside the placeholder. In each case
  // the Local bundle and Custom rows follow.
  const Case cases[] = {
      {LoadState::idle(), "(loading…) | | muted | -", true},
      {LoadState::loading(), "(loading…) | | muted | -", true},
      {LoadState::loaded(), "(no channels found) | | muted | -", false},
      {LoadState::failed("GET https://storage.example/o: 403"),
       "(failed: GET https://storage.example/o: 403) | | muted | -", false},
  };
  for (const auto& c : cases) {
    const ScreenView view = build(Screen::Source, with_channels({}, c.state));
    EXPECT_EQ(describe(view), (Rows{
                                  c.placeholder,
                                  "Local bundle | | local submenu | Navigate LocalBundles",
                                  "Custom development build | | submenu | Navigate Custom",
                              }))
        << c.placeholder;
    EXPECT_EQ(view.loading, c.loading) << c.placeholder;
    EXPECT_EQ(view.title, "Source");
    EXPECT_EQ(view.breadcrumb, "Source");
    EXPECT_TRUE(view.refreshable);
    // In each of these states the Source view carries the channel-list request, even once loaded.
    ASSERT_TRUE(view.load);
    EXPECT_EQ(describe(*view.load), "UpdateChannels");
  }
}

TEST(SourceScreen, WellKnownChannelsFirstThenTheOthersInOrder) {
  // Release, release candidate, nightly and dev come first in that fixed order, then the other
  // channels sorted by name, so alpha precedes beta though beta is listed first. Dev opens a
  // bucket prefix while each other channel opens its bundle list; labels start with a capital and
  // show hyphens as spaces.
  const ScreenView view = build(
      Screen::Source,
      with_channels({"nightly", "beta", "zeta", "release", "alpha", "dev", "release-candidate"}, LoadState::loaded()));
  EXPECT_FALSE(view.loading);
  EXPECT_EQ(describe(view), (Rows{
                                "Release | | remote submenu | Navigate ChannelBundles(release)",
                                "Release candidate | | remote submenu | Navigate ChannelBundles(release-candidate)",
                                "Nightly | | remote submenu | Navigate ChannelBundles(nightly)",
                                "Dev | | remote submenu | Navigate BucketPrefix(dev)",
                                "Alpha | | remote submenu | Navigate ChannelBundles(alpha)",
                                "Beta | | remote submenu | Navigate ChannelBundles(beta)",
                                "Zeta | | remote submenu | Navigate ChannelBundles(zeta)",
                                "Local bundle | | local submenu | Navigate LocalBundles",
                                "Custom development build | | submenu | Navigate Custom",
                            }));
}

TEST(SourceScreen, TheEdgeCaseOrder) {
  const ScreenView view =
      build(Screen::Source, with_channels({"nightly", "beta", "release", "alpha"}, LoadState::loaded()));
  std::vector<std::string> labels;
  for (const MenuItem& row : view.rows)
    labels.push_back(row.label);
  // Absent well-known channels leave no gap, and the ones present keep their fixed order.
  EXPECT_EQ(labels, (Rows{"Release", "Nightly", "Alpha", "Beta", "Local bundle", "Custom development build"}));
}

TEST(SourceScreen, CurrentRowFollowsTheChosenBundle) {
  InstallerState state = with_channels({"release", "release-candidate", "dev"}, LoadState::loaded());
  auto catalog = catalog_of(state);
  // Each channel entry pairs its records with a load state; the second key is a bucket path three
  // levels under dev.
  catalog->channel_bundles["release-candidate"] = {{bucket_record("release-candidate", "1.5.0-rc1")},
                                                   LoadState::loaded()};
  catalog->channel_bundles["dev/feature-x/nightly"] = {{bucket_record("dev/feature-x/nightly", "0.9-1")},
                                                       LoadState::loaded()};
  catalog->local_bundles = {local_record("/srv/a", "1.4.0-88", false),
                            media_record("/dev/sdb1", "/run/brannixos-media/sdb1/b", "1.3.0-70")};
  state.catalog = catalog;

  struct Case {
    std::optional<std::string> selected;
    bool custom;
    Rows current;  // labels of the current rows
    std::optional<std::size_t> initial_cursor;
  };
  // A deep dev path marks Dev, local and media paths mark Local bundle, an unknown path marks
  // nothing and leaves initial_cursor empty, and custom marks the Custom row at index 4.
  const Case cases[] = {
      {std::nullopt, false, {}, std::nullopt},
      // "release" must not claim a bundle of "release-candidate".
      {"release-candidate/1.5.0-rc1", false, {"Release candidate"}, 1},
      {"dev/feature-x/nightly/0.9-1", false, {"Dev"}, 2},
      {"/srv/a", false, {"Local bundle"}, 3},
      {"/run/brannixos-media/sdb1/b", false, {"Local bundle"}, 3},
      {"/srv/unknown", false, {}, std::nullopt},
      {std::nullopt, true, {"Custom development build"}, 4},
  };
  for (const auto& c : cases) {
    InstallerState s = state;
    s.selected_bundle = c.selected;
    s.custom = c.custom;
    const ScreenView view = build(Screen::Source, s);
    Rows current;
    for (const MenuItem& row : view.rows)
      if (row.current)
        current.push_back(row.label);
    EXPECT_EQ(current, c.current) << c.selected.value_or("-");
    EXPECT_EQ(view.initial_cursor, c.initial_cursor) << c.selected.value_or("-");
  }
  // Without a selection the Local bundle detail counts the listed local and media records, here 2.
  EXPECT_EQ(describe(build(Screen::Source, state).rows[3]), "Local bundle | 2 | local submenu | Navigate LocalBundles");
}

// Where a bundle comes from decides its row, not what its label reads: a
// channel may be called like a local label.
TEST(SourceScreen, TheCurrentRowFollowsTheBundlesOriginNotItsLabel) {
  // These channels are named like the labels local and media records carry, but their records have
  // a server origin, so the channel rows, capitalised, are the ones marked.
  InstallerState state = with_channels({"local", "media lab"}, LoadState::loaded());
  auto catalog = catalog_of(state);
  catalog->channel_bundles["local"] = {{bucket_record("local", "1.0-1")}, LoadState::loaded()};
  catalog->channel_bundles["media lab"] = {{bucket_record("media lab", "2.0-1")}, LoadState::loaded()};
  catalog->local_bundles = {local_record("/srv/a", "1.4.0-88", false),
                            media_record("/dev/sdb1", "/run/brannixos-media/sdb1/b", "1.3.0-70")};
  state.catalog = catalog;

  struct Case {
    std::string selected;
    Rows current;
  };
  const Case cases[] = {
      {"local/1.0-1", {"Local"}},
      {"media lab/2.0-1", {"Media lab"}},
      {"/srv/a", {"Local bundle"}},
      {"/run/brannixos-media/sdb1/b", {"Local bundle"}},
  };
  for (const auto& c : cases) {
    InstallerState s = state;
    s.selected_bundle = c.selected;
    Rows current;
    for (const MenuItem& row : build(Screen::Source, s).rows)
      if (row.current)
        current.push_back(row.label);
    EXPECT_EQ(current, c.current) << c.selected;
  }
}

TEST(SourceScreen, AnOpenedBundleMarksItsChannel) {
  InstallerState state = with_channels({"release", "nightly"}, LoadState::loaded());
  OpenedBundle opened;
  opened.bundle = bucket_record("nightly", "2025.03.04-7");
  // The open bundle comes from nightly and is preferred over a selection naming release, so only
  // Nightly is current.
  state.bundle = opened;
  // The selection may already name another record while the old one is open.
  state.selected_bundle = "release/1.4.0";
  const ScreenView view = build(Screen::Source, state);
  EXPECT_FALSE(view.rows[0].current);
  EXPECT_TRUE(view.rows[1].current);
}

// --- Bucket screens ---

TEST(ChannelBundlesScreen, NeverListedChannelAsksForItsList) {
  // A channel with no catalog entry counts as loading, and its load request names the channel.
  const ScreenView view = build_screen_rows(MenuScreen::channel_bundles("release"), InstallerState{});
  EXPECT_EQ(view.title, "Release");
  // The title capitalises the channel and the breadcrumb puts 'Source ›' before it.
  EXPECT_EQ(view.breadcrumb, "Source › Release");
  EXPECT_EQ(view.kind, ScreenKind::SingleChoice);
  EXPECT_TRUE(view.refreshable);
  EXPECT_TRUE(view.loading);
  ASSERT_TRUE(view.load);
  EXPECT_EQ(describe(*view.load), "ChannelBundles release");
  EXPECT_EQ(describe(view), (Rows{"(loading…) | | muted | -"}));
}

TEST(ChannelBundlesScreen, PlaceholderByLoadState) {
  struct Case {
    LoadState state;
    const char* row;
    bool loading;
  };
  const Case cases[] = {
      {LoadState::loading(), "(loading…) | | muted | -", true},
      {LoadState::loaded(), "(no builds found) | | muted | -", false},
      {LoadState::failed("GET x: 500"), "(failed: GET x: 500) | | muted | -", false},
  };
  for (const auto& c : cases) {
    InstallerState state;
    auto catalog = catalog_of(state);
    // An empty list in the given state: only loaded and failed clear the loading flag.
    catalog->channel_bundles["beta"] = {{}, c.state};
    state.catalog = catalog;
    const ScreenView view = build_screen_rows(MenuScreen::channel_bundles("beta"), state);
    EXPECT_EQ(describe(view), (Rows{c.row}));
    EXPECT_EQ(view.loading, c.loading) << c.row;
  }
}

TEST(ChannelBundlesScreen, BundleRows) {
  InstallerState state;
  auto catalog = catalog_of(state);
  LocalBundle archived = bucket_record("release", "1.2.0-50");
  // Only the record with archive set shows 'archive' as its detail.
  archived.archive = "1.2.0-50.tar.zst";
  catalog->channel_bundles["release"] = {
      {bucket_record("release", "1.4.0-88"), bucket_record("release", "1.3.0-70"), archived}, LoadState::loaded()};
  state.catalog = catalog;
  const MenuScreen screen = MenuScreen::channel_bundles("release");

  // Nothing chosen.
  EXPECT_EQ(describe(build_screen_rows(screen, state)),
            (Rows{
                "1.4.0-88 | | remote | SelectBundle release/1.4.0-88",
                "1.3.0-70 | | remote | SelectBundle release/1.3.0-70",
                "1.2.0-50 | archive | remote | SelectBundle release/1.2.0-50",
            }));

  // Chosen and still being read: current, no number yet.
  state.selected_bundle = "release/1.2.0-50";
  ScreenView view = build_screen_rows(screen, state);
  // 'current' joins 'remote' in the flags, and the cursor starts on that row, index 2.
  EXPECT_EQ(describe(view.rows[2]), "1.2.0-50 | archive | remote current | SelectBundle release/1.2.0-50");
  EXPECT_EQ(view.initial_cursor, 2u);

  // Opened: the build number and the bundle's details.
  OpenedBundle opened;
  opened.bundle = archived;
  opened.snapshot.details = BuildDetails{};
  opened.snapshot.details->build.number = 50;
  state.bundle = opened;
  view = build_screen_rows(screen, state);
  // The opened build number, '#50', replaces 'archive' as the detail, and the row gains a link to
  // the bundle's details.
  EXPECT_EQ(describe(view.rows[2]), "1.2.0-50 | #50 | remote current | SelectBundle release/1.2.0-50 | details Bundle");

  // Opened without any number.
  state.bundle->snapshot.details.reset();
  view = build_screen_rows(screen, state);
  // With no number the detail is empty rather than 'archive', while the details link stays.
  EXPECT_EQ(describe(view.rows[2]), "1.2.0-50 | | remote current | SelectBundle release/1.2.0-50 | details Bundle");
}

TEST(ChannelBundlesScreen, DeepBucketPathTitles) {
  // The title is the last path part, and the breadcrumb gives every part its own capitalised step
  // after Source.
  const ScreenView view = build_screen_rows(MenuScreen::channel_bundles("dev/feature-x/nightly"), InstallerState{});
  EXPECT_EQ(view.title, "Nightly");
  EXPECT_EQ(view.breadcrumb, "Source › Dev › Feature-x › Nightly");
}

TEST(BucketPrefixScreen, NamesOpenPrefixesUntilThreeParts) {
  InstallerState state;
  auto catalog = catalog_of(state);
  catalog->prefix_listings["dev"] = {{"feature-x", "team-a"}, LoadState::loaded()};
  catalog->prefix_listings["dev/feature-x"] = {{"nightly"}, LoadState::loaded()};
  state.catalog = catalog;

  // Each entry under a prefix opens a deeper prefix until the path has three parts;
  // 'dev/feature-x' plus 'nightly' makes three, so that row opens the bundle list instead.
  ScreenView view = build_screen_rows(MenuScreen::bucket_prefix("dev"), state);
  EXPECT_EQ(view.title, "Dev");
  EXPECT_EQ(view.breadcrumb, "Source › Dev");
  EXPECT_EQ(view.kind, ScreenKind::Menu);
  EXPECT_TRUE(view.refreshable);
  EXPECT_FALSE(view.loading);
  ASSERT_TRUE(view.load);
  // The prefix screen's load request names its own prefix.
  EXPECT_EQ(describe(*view.load), "BucketPrefix dev");
  EXPECT_EQ(describe(view), (Rows{
                                "feature-x | | submenu | Navigate BucketPrefix(dev/feature-x)",
                                "team-a | | submenu | Navigate BucketPrefix(dev/team-a)",
                            }));

  view = build_screen_rows(MenuScreen::bucket_prefix("dev/feature-x"), state);
  EXPECT_EQ(view.title, "Feature-x");
  EXPECT_EQ(view.breadcrumb, "Source › Dev › Feature-x");
  EXPECT_EQ(describe(view), (Rows{"nightly | | submenu | Navigate ChannelBundles(dev/feature-x/nightly)"}));
}

TEST(BucketPrefixScreen, PlaceholderByLoadState) {
  InstallerState state;
  // A prefix never listed shows '(loading…)'; a loaded empty listing shows '(no entries found)'
  // and stops the loading flag.
  EXPECT_EQ(describe(build_screen_rows(MenuScreen::bucket_prefix("dev"), state)), (Rows{"(loading…) | | muted | -"}));
  auto catalog = catalog_of(state);
  catalog->prefix_listings["dev"] = {{}, LoadState::loaded()};
  state.catalog = catalog;
  const ScreenView view = build_screen_rows(MenuScreen::bucket_prefix("dev"), state);
  EXPECT_EQ(describe(view), (Rows{"(no entries found) | | muted | -"}));
  EXPECT_FALSE(view.loading);
}

TEST(LocalBundlesScreen, RowsAndPlaceholders) {
  InstallerState state;
  // Before any local scan the screen is loading and requests LocalBundles.
  ScreenView view = build(Screen::LocalBundles, state);
  EXPECT_EQ(view.title, "Local bundle");
  EXPECT_EQ(view.breadcrumb, "Source › Local bundle");
  EXPECT_EQ(view.kind, ScreenKind::SingleChoice);
  EXPECT_TRUE(view.refreshable);
  EXPECT_TRUE(view.loading);
  ASSERT_TRUE(view.load);
  EXPECT_EQ(describe(*view.load), "LocalBundles");
  EXPECT_EQ(describe(view), (Rows{"(loading…) | | muted | -"}));

  auto catalog = catalog_of(state);
  // local_state loaded with no records gives '(no local bundles found)'.
  catalog->local_state = LoadState::loaded();
  state.catalog = catalog;
  EXPECT_EQ(describe(build(Screen::LocalBundles, state)), (Rows{"(no local bundles found) | | muted | -"}));

  catalog = catalog_of(state);
  catalog->local_bundles = {local_record("/srv/1.4.tar.zst", "1.4.0-88", true),
                            media_record("/dev/sdb1", "/run/brannixos-media/sdb1/b", "1.3.0-70")};
  state.catalog = catalog;
  // Both records, media included, show 'local' in their flags; the selected media path is current
  // and becomes the start cursor, index 1.
  state.selected_bundle = "/run/brannixos-media/sdb1/b";
  view = build(Screen::LocalBundles, state);
  EXPECT_FALSE(view.loading);
  EXPECT_EQ(view.initial_cursor, 1u);
  EXPECT_EQ(describe(view), (Rows{
                                "1.4.0-88 | archive | local | SelectBundle /srv/1.4.tar.zst",
                                "1.3.0-70 | | local current | SelectBundle /run/brannixos-media/sdb1/b",
                            }));
}

// --- Custom builds ---

TEST(CustomScreen, ShortLabelsOfTheSelectedBuilds) {
  InstallerState state = custom_state();
  ScreenView view = build(Screen::Custom, state);
  EXPECT_EQ(view.title, "Custom development build");
  EXPECT_EQ(view.breadcrumb, "Source › Custom development build");
  EXPECT_EQ(view.kind, ScreenKind::Menu);
  EXPECT_FALSE(view.refreshable);
  EXPECT_FALSE(view.load);
  // Each row shows the label of the selected build of its kind.
  EXPECT_EQ(describe(view), (Rows{
                                "U-Boot build | u-boot 0a1b2c3 | submenu | Navigate UbootBuilds",
                                "Boot menu build | bootmenu 1234567 | submenu | Navigate BootMenuBuilds",
                                "Recovery build | recovery aaaaaaa | submenu | Navigate RecoveryBuilds",
                                "Snapshot build | rootfs ml:6.12 | submenu | Navigate SnapshotBuilds",
                            }));

  // A detail number on the U-Boot build shows '#17'; a cleared selection, or one naming no listed
  // build, shows '(select)'; the snapshot's own number field gives '#41'.
  state.uboot_builds[0].details = BuildDetails{};
  state.uboot_builds[0].details->build.number = 17;
  state.selected_bootmenu.reset();
  state.selected_recovery = "gone/";  // no longer listed
  state.snapshot_builds[0].number = 41;
  view = build(Screen::Custom, state);
  EXPECT_EQ(describe(view), (Rows{
                                "U-Boot build | #17 | submenu | Navigate UbootBuilds",
                                "Boot menu build | (select) | submenu | Navigate BootMenuBuilds",
                                "Recovery build | (select) | submenu | Navigate RecoveryBuilds",
                                "Snapshot build | #41 | submenu | Navigate SnapshotBuilds",
                            }));
}

TEST(BuildListScreens, RowsOfEachKind) {
  const InstallerState state = custom_state();
  struct Case {
    Screen screen;
    const char* title;
    const char* breadcrumb;
    Rows rows;
  };
  // All four lists share kind, no load request of their own and a breadcrumb through 'Custom'.
  // Each row carries a details link and a load request for that build's manifest, or for snapshots
  // its details; rows keep the state's order, and the media-origin U-Boot build reads 'local'.
  const Case cases[] = {
      {Screen::UbootBuilds,
       "U-Boot build",
       "Source › Custom › U-Boot build",
       {"u-boot 0a1b2c3 | 2025-03-01 10:00 | remote current | SelectUboot u=0a1b2c3d/ | details Uboot u=0a1b2c3d/ | "
        "load UbootManifest u=0a1b2c3d/",
        "u-boot ffee001 | 2025-02-01 09:30 | local | SelectUboot u=ffee0011/ | details Uboot u=ffee0011/ | load "
        "UbootManifest u=ffee0011/"}},
      {Screen::BootMenuBuilds,
       "Boot menu build",
       "Source › Custom › Boot menu build",
       {"bootmenu 1234567 | 2025-03-02 11:15 | remote current | SelectBootMenu bootmenu=1234567/ | details BootMenu "
        "bootmenu=1234567/ | load BootMenuManifest bootmenu=1234567/"}},
      {Screen::RecoveryBuilds,
       "Recovery build",
       "Source › Custom › Recovery build",
       {"recovery aaaaaaa | 2025-03-03 12:00 | remote current | SelectRecovery recovery=aaaaaaa/ | details Recovery "
        "recovery=aaaaaaa/ | load RecoveryManifest recovery=aaaaaaa/",
        "recovery bbbbbbb | 2025-02-03 12:00 | remote | SelectRecovery recovery=bbbbbbb/ | details Recovery "
        "recovery=bbbbbbb/ | load RecoveryManifest recovery=bbbbbbb/",
        "recovery ccccccc | 2025-01-03 12:00 | remote | SelectRecovery recovery=ccccccc/ | details Recovery "
        "recovery=ccccccc/ | load RecoveryManifest recovery=ccccccc/"}},
      {Screen::SnapshotBuilds,
       "Snapshot build",
       "Source › Custom › Snapshot build",
       {"rootfs ml:6.12 | 2025-03-04 22:10 | remote current | SelectSnapshot linux-mainline=6.12/ | details Snapshot "
        "linux-mainline=6.12/ | load SnapshotDetails linux-mainline=6.12/",
        "rootfs | 2025-01-04 22:10 | remote | SelectSnapshot plain/ | details Snapshot plain/ | load SnapshotDetails "
        "plain/"}},
  };
  for (const auto& c : cases) {
    const ScreenView view = build(c.screen, state);
    EXPECT_EQ(view.title, c.title);
    EXPECT_EQ(view.breadcrumb, c.breadcrumb);
    EXPECT_EQ(view.kind, ScreenKind::SingleChoice);
    EXPECT_TRUE(view.refreshable);
    EXPECT_FALSE(view.load);
    EXPECT_FALSE(view.loading);
    // Each fixture selects its first build, so the cursor starts at 0.
    EXPECT_EQ(view.initial_cursor, 0u);
    EXPECT_EQ(describe(view), c.rows) << c.title;
  }
}

TEST(BuildListScreens, CursorStartsOnTheCurrentChoice) {
  InstallerState state = custom_state();
  // Selecting the third recovery build starts the cursor at index 2; a name not listed leaves it
  // empty.
  state.selected_recovery = "recovery=ccccccc/";
  EXPECT_EQ(build(Screen::RecoveryBuilds, state).initial_cursor, 2u);
  state.selected_recovery = "not-listed/";
  EXPECT_FALSE(build(Screen::RecoveryBuilds, state).initial_cursor);
}

TEST(BuildListScreens, EmptyListShowsNoneFound) {
  for (const Screen screen :
       {Screen::UbootBuilds, Screen::BootMenuBuilds, Screen::RecoveryBuilds, Screen::SnapshotBuilds}) {
    // An empty list shows '(none found)' and is not loading, since these screens carry no load
    // request.
    const ScreenView view = build(screen, InstallerState{});
    EXPECT_EQ(describe(view), (Rows{"(none found) | | muted | -"}));
    EXPECT_FALSE(view.loading);
  }
}

TEST(BuildListScreens, KnownNumbersReplaceTheLabels) {
  InstallerState state = custom_state();
  // A details number replaces the snapshot label with '#12'; details without a number leave the
  // boot menu label as it is.
  state.snapshot_builds[1].details = BuildDetails{};
  state.snapshot_builds[1].details->build.number = 12;
  state.bootmenu_builds[0].details = BuildDetails{};  // loaded, but without a number
  EXPECT_EQ(build(Screen::SnapshotBuilds, state).rows[1].label, "#12");
  EXPECT_EQ(build(Screen::BootMenuBuilds, state).rows[0].label, "bootmenu 1234567");
}

// --- Target device ---

UfsProvisioning ufs_report(std::optional<std::string> block_device, bool mismatch, bool with_units, bool locked) {
  // block_device ties the report to a target path or to none, with_units enables logical unit 0
  // and locked is copied. mismatch adds a difference with both flags true, and a second difference
  // with both flags false is added in every case.
  UfsProvisioning report;
  report.device.bsg_path = "/dev/bsg/ufs-bsg0";
  report.device.product = "KIOXIA THGJFGT1";
  report.device.block_device = std::move(block_device);
  report.scheme_source = "built-in";
  if (with_units)
    report.units[0].enable = 1;
  report.locked = locked;
  if (mismatch)
    report.differences.push_back({"LU 0: 128.0 GiB, scheme wants 4.0 MiB", true, true});
  report.differences.push_back({"WriteBooster is off", false, false});
  return report;
}

TEST(TargetDeviceScreen, OneRowPerTarget) {
  const ScreenView view = build(Screen::TargetDevice, custom_state());
  EXPECT_EQ(view.title, "Target device");
  EXPECT_EQ(view.breadcrumb, "Target device");
  EXPECT_EQ(view.kind, ScreenKind::SingleChoice);
  EXPECT_FALSE(view.refreshable);
  EXPECT_FALSE(view.load);
  EXPECT_EQ(view.initial_cursor, 0u);
  // Each row shows path, kind tag and model if it has one, with the size as detail; the selected
  // UFS target is current, and the USB stick is prefixed with '!' and muted.
  EXPECT_EQ(describe(view), (Rows{
                                "/dev/sda [UFS] KIOXIA THGJFGT1 | 128.0 GiB | current | SelectTarget /dev/sda",
                                "/dev/mmcblk0 [eMMC] | 29.5 GiB | | SelectTarget /dev/mmcblk0",
                                "! /dev/sdb [USB] Flash Disk | 8.0 GiB | muted | SelectTarget /dev/sdb",
                            }));
}

TEST(TargetDeviceScreen, ProvisioningRowForTheSelectedUfsTarget) {
  struct Case {
    bool mismatch, with_units, locked;
    const char* row;
  };
  // A mismatch makes the detail 'unprovisioned', or 'locked' if the report is locked; with no
  // mismatch it reads 'ok' and the row is muted whatever the lock. Without enabled units the label
  // reads 'Provision UFS…' followed by the product, instead of 'Reprovision UFS…'.
  const Case cases[] = {
      {true, true, false, "Reprovision UFS… | unprovisioned | | ProvisionUfs /dev/bsg/ufs-bsg0 | details Ufs /dev/sda"},
      {true, true, true, "Reprovision UFS… | locked | | ProvisionUfs /dev/bsg/ufs-bsg0 | details Ufs /dev/sda"},
      {false, true, true, "Reprovision UFS… | ok | muted | ProvisionUfs /dev/bsg/ufs-bsg0 | details Ufs /dev/sda"},
      {false, true, false, "Reprovision UFS… | ok | muted | ProvisionUfs /dev/bsg/ufs-bsg0 | details Ufs /dev/sda"},
      {true, false, false,
       "Provision UFS… KIOXIA THGJFGT1 | unprovisioned | | ProvisionUfs /dev/bsg/ufs-bsg0 | details Ufs /dev/sda"},
  };
  for (const auto& c : cases) {
    InstallerState state = custom_state();
    state.ufs_status = ufs_report("/dev/sda", c.mismatch, c.with_units, c.locked);
    const ScreenView view = build(Screen::TargetDevice, state);
    // The provisioning row follows the three targets, and the selected UFS target gains a details
    // link to the report.
    ASSERT_EQ(view.rows.size(), 4u);
    EXPECT_EQ(describe(view.rows[0]),
              "/dev/sda [UFS] KIOXIA THGJFGT1 | 128.0 GiB | current | SelectTarget /dev/sda | details Ufs /dev/sda");
    EXPECT_EQ(describe(view.rows[3]), c.row);
    // The action carries the report's whole device, not only its block path.
    EXPECT_EQ(view.rows[3].action->device, state.ufs_status->device);
  }
}

TEST(TargetDeviceScreen, NoProvisioningRowForAReportOfAnotherDevice) {
  {
    InstallerState state = custom_state();
    // A report for a block device that is no target adds neither a row nor a details link.
    state.ufs_status = ufs_report("/dev/sdc", true, true, false);
    const ScreenView view = build(Screen::TargetDevice, state);
    EXPECT_EQ(view.rows.size(), 3u);
    EXPECT_FALSE(view.rows[0].details);
  }
  // A report of the device, but another target chosen.
  InstallerState state = custom_state();
  state.ufs_status = ufs_report("/dev/sda", true, true, false);
  // No row either, and the cursor starts on the selected eMMC at index 1.
  state.selected_target = "/dev/mmcblk0";
  const ScreenView view = build(Screen::TargetDevice, state);
  EXPECT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(view.initial_cursor, 1u);
  EXPECT_FALSE(view.rows[0].details);
}

// A device without logical units has no block device, so it is never a
// target: the row is the only way to provision it, with or without other
// targets (on a new board it is the only device).
TEST(TargetDeviceScreen, ProvisioningRowForAUfsDeviceWithoutABlockDevice) {
  // Without a block device the details link names the product and the last part of the bsg node
  // instead of a path.
  const std::string row =
      "Provision UFS… KIOXIA THGJFGT1 | unprovisioned | | ProvisionUfs /dev/bsg/ufs-bsg0 | details Ufs KIOXIA "
      "THGJFGT1 (ufs-bsg0)";
  struct Case {
    const char* name;
    InstallerState state;
    std::size_t rows;
  };
  InstallerState alone;
  // With no targets the provisioning row is the only one; beside the three fixture targets it
  // comes fourth.
  Case cases[] = {{"no targets", alone, 1u}, {"beside the targets", custom_state(), 4u}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No block device, a mismatch and no enabled units.
    c.state.ufs_status = ufs_report(std::nullopt, true, false, false);
    const ScreenView view = build(Screen::TargetDevice, c.state);
    ASSERT_EQ(view.rows.size(), c.rows);
    EXPECT_EQ(describe(view.rows.back()), row);
    EXPECT_EQ(view.rows.back().action->device, c.state.ufs_status->device);
  }
}

TEST(TargetDeviceScreen, OnlyAUsbStickOrNothing) {
  InstallerState state;
  // A lone USB stick still gets the '!' and a muted row, and an other-kind device is marked the
  // same way, tagged [other].
  state.targets = {storage_device("/dev/sdb", StorageKind::Usb, 8 * GiB, "Flash Disk")};
  EXPECT_EQ(describe(build(Screen::TargetDevice, state)),
            (Rows{"! /dev/sdb [USB] Flash Disk | 8.0 GiB | muted | SelectTarget /dev/sdb"}));
  state.targets = {storage_device("/dev/nvme0n1", StorageKind::Other, 512 * GiB, "")};
  EXPECT_EQ(describe(build(Screen::TargetDevice, state)),
            (Rows{"! /dev/nvme0n1 [other] | 512.0 GiB | muted | SelectTarget /dev/nvme0n1"}));
  state.targets.clear();
  const ScreenView view = build(Screen::TargetDevice, state);
  // No targets and no report leave one placeholder and no start cursor.
  EXPECT_EQ(describe(view), (Rows{"(no targets found) | | muted | -"}));
  EXPECT_FALSE(view.initial_cursor);
}

// --- Profiles ---

TEST(ProfilesScreen, PlaceholdersUntilProfilesAreKnown) {
  // With no snapshot selected the screen says so; custom_state selects one whose profiles are not
  // loaded, hence '(loading…)'.
  ScreenView view = build(Screen::Profiles, InstallerState{});
  EXPECT_EQ(view.title, "Profiles");
  EXPECT_EQ(view.kind, ScreenKind::MultiChoice);
  EXPECT_EQ(describe(view), (Rows{"(no build selected) | | muted | -"}));
  view = build(Screen::Profiles, custom_state());
  EXPECT_EQ(describe(view), (Rows{"(loading…) | | muted | -"}));
}

TEST(ProfilesScreen, MinimalAlwaysThenAllThenEachExtra) {
  InstallerState state = custom_state_with_profiles();
  const ScreenView view = build(Screen::Profiles, state);
  // Nothing on this multi-choice screen is current, so there is no start cursor.
  EXPECT_FALSE(view.initial_cursor);
  EXPECT_FALSE(view.refreshable);
  // The Minimal row is checked and muted and has no action. The all row is checked only when every
  // extra is chosen and its action sets the opposite; each extra toggles to the opposite of its
  // check, and desktop shows its incremental pack size.
  EXPECT_EQ(describe(view), (Rows{
                                "Minimal (always) | 2.0 GiB | [x] muted | -",
                                "(all extra profiles) | | [ ] | SetAllProfiles on",
                                "desktop | 700.0 MiB | [x] | ToggleProfile desktop off",
                                "devtools | 512.0 MiB | [ ] | ToggleProfile devtools on",
                            }));

  // With both extras chosen, whatever their order, the all row is checked and offers off.
  state.extra_profiles = {"devtools", "desktop"};
  EXPECT_EQ(describe(build(Screen::Profiles, state)), (Rows{
                                                          "Minimal (always) | 2.0 GiB | [x] muted | -",
                                                          "(all extra profiles) | | [x] | SetAllProfiles off",
                                                          "desktop | 700.0 MiB | [x] | ToggleProfile desktop off",
                                                          "devtools | 512.0 MiB | [x] | ToggleProfile devtools off",
                                                      }));
}

TEST(ProfilesScreen, BuildsWithoutMinimalOrWithOnlyMinimal) {
  InstallerState state = custom_state_with_profiles();
  SnapshotBuild& build_ref = state.snapshot_builds[0];

  // A build without Minimal has no Minimal row and starts with the all row.
  build_ref.profiles = {test::profile("desktop", GiB)};
  state.extra_profiles.clear();
  EXPECT_EQ(describe(build(Screen::Profiles, state)), (Rows{
                                                          "(all extra profiles) | | [ ] | SetAllProfiles on",
                                                          "desktop | 1.0 GiB | [ ] | ToggleProfile desktop on",
                                                      }));

  // A build with only Minimal has just that row, with no all row since there is nothing extra.
  build_ref.profiles = {test::profile("Minimal", GiB)};
  EXPECT_EQ(describe(build(Screen::Profiles, state)), (Rows{"Minimal (always) | 1.0 GiB | [x] muted | -"}));

  // A second Minimal in other letters is installed anyway and cannot be
  // toggled: it gets no row of its own.
  build_ref.profiles = {test::profile("minimal", GiB), test::profile("MINIMAL", GiB), test::profile("x", 1)};
  // The first Minimal keeps its own spelling in the label; x has no full pack, so its size shows
  // '?'.
  build_ref.profiles[2].full_pack.reset();
  EXPECT_EQ(describe(build(Screen::Profiles, state)), (Rows{
                                                          "minimal (always) | 1.0 GiB | [x] muted | -",
                                                          "(all extra profiles) | | [ ] | SetAllProfiles on",
                                                          "x | ? | [ ] | ToggleProfile x on",
                                                      }));
}

TEST(ProfilesScreen, BundleFlowProfiles) {
  InstallerState state;
  OpenedBundle opened;
  // With no custom build the opened bundle's snapshot supplies the profiles, and lowercase
  // 'minimal' still gets the always row.
  opened.snapshot.profiles = {test::profile("minimal", GiB), test::profile("gaming", 2 * GiB)};
  opened.snapshot.profiles_loaded = true;
  state.bundle = opened;
  state.extra_profiles = {"gaming"};
  EXPECT_EQ(describe(build(Screen::Profiles, state)), (Rows{
                                                          "minimal (always) | 1.0 GiB | [x] muted | -",
                                                          "(all extra profiles) | | [x] | SetAllProfiles off",
                                                          "gaming | 2.0 GiB | [x] | ToggleProfile gaming off",
                                                      }));
}

// --- Fetch mode ---

TEST(FetchScreen, TwoModesTheCurrentOneMarked) {
  InstallerState state;
  ScreenView view = build(Screen::Fetch, state);
  EXPECT_EQ(view.title, "Fetch mode");
  EXPECT_EQ(view.kind, ScreenKind::SingleChoice);
  // The default fetch mode is verify first, so the cursor starts at 0; Stream below moves it to 1.
  EXPECT_EQ(view.initial_cursor, 0u);
  EXPECT_EQ(describe(view), (Rows{
                                "Download & verify | check before writing | current | SetFetchMode VerifyFirst",
                                "Stream | check while writing | | SetFetchMode Stream",
                            }));
  state.fetch = FetchMode::Stream;
  view = build(Screen::Fetch, state);
  EXPECT_EQ(view.initial_cursor, 1u);
  EXPECT_EQ(describe(view), (Rows{
                                "Download & verify | check before writing | | SetFetchMode VerifyFirst",
                                "Stream | check while writing | current | SetFetchMode Stream",
                            }));
}

// --- Hostile texts ---

TEST(HostileTexts, LabelsAreSafeToDrawButActionsKeepTheRealName) {
  InstallerState state = custom_state_with_profiles();
  // The model, profile name, channel, local path and name, prefix entry and error text each carry
  // control characters.
  state.targets[0].model = "EVIL\x1b[2J\r\n";
  state.snapshot_builds[0].profiles[2].name = "dev\x1b]0;x\x07tools";
  auto catalog = catalog_of(state);
  catalog->channels = {"nightly\n(fake row)"};
  catalog->channels_state = LoadState::loaded();
  catalog->local_bundles = {local_record("/srv/\x01x", "name\twith\ttabs\x7f", false)};
  catalog->prefix_listings["dev"] = {{"a\x1b[31m"}, LoadState::loaded()};
  state.catalog = catalog;

  // Escape, CR and LF each become U+FFFD, while the printable text around them stays.
  EXPECT_EQ(build(Screen::TargetDevice, state).rows[0].label, "/dev/sda [UFS] EVIL\uFFFD[2J\uFFFD\uFFFD");

  const MenuItem profile_row = build(Screen::Profiles, state).rows[3];
  EXPECT_EQ(profile_row.label, "dev\uFFFD]0;x\uFFFDtools");
  // The action keeps the profile name byte for byte, unlike its label.
  EXPECT_EQ(profile_row.action->text, "dev\x1b]0;x\x07tools");

  const MenuItem channel_row = build(Screen::Source, state).rows[0];
  // The newline is replaced but the capital still applies; the screen argument keeps the raw
  // channel.
  EXPECT_EQ(channel_row.label, "Nightly\uFFFD(fake row)");
  EXPECT_EQ(channel_row.action->screen, MenuScreen::channel_bundles("nightly\n(fake row)"));

  const MenuItem local_row = build(Screen::LocalBundles, state).rows[0];
  // Tabs become spaces, while DEL becomes U+FFFD.
  EXPECT_EQ(local_row.label, "name with tabs\uFFFD");
  EXPECT_EQ(local_row.action->text, "/srv/\x01x");

  const MenuItem prefix_row = build_screen_rows(MenuScreen::bucket_prefix("dev"), state).rows[0];
  EXPECT_EQ(prefix_row.label, "a\uFFFD[31m");
  // The deeper prefix is joined from the raw entry, not the drawn label.
  EXPECT_EQ(prefix_row.action->screen, MenuScreen::bucket_prefix("dev/a\x1b[31m"));

  const ScreenView failed = build(Screen::Source, with_channels({}, LoadState::failed("bad\nline")));
  // The error text inside the placeholder is treated the same way.
  EXPECT_EQ(failed.rows[0].label, "(failed: bad\uFFFDline)");
}

TEST(HostileTexts, AVeryLongNameStaysWhole) {
  InstallerState state;
  auto catalog = catalog_of(state);
  const std::string name(10000, 'n');
  catalog->local_bundles = {local_record("/srv/" + name, name, false)};
  state.catalog = catalog;
  // A 10000-character label comes back whole, neither cut nor shortened.
  EXPECT_EQ(build(Screen::LocalBundles, state).rows[0].label, name);
}

}  // namespace
}  // namespace brannix
