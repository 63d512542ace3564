/*
 * Tests for select_bundle_artifacts and open_bundle_manifest, which take a LocalBundle, a decoded
 * Manifest and a board name and return either an OpenedBundle or a one-line error. manifest_of
 * builds each manifest from the shared BundleSpec fixture, and dir_bundle supplies the directory
 * bundle whose path every expected URL starts with. The table test covers board fallback, the
 * minimal-profile requirement, profile ordering and the exact error texts. The remaining tests
 * check every field of the opened record, URLs for a remote bundle, refusal of unknown schemas and
 * how empty or absent digests are read.
 */
#include "core/bundle/open.hpp"

#include <gtest/gtest.h>

#include "support/bundle_fixture.hpp"

namespace brannix {
namespace {

using test::BundleSpec;

// If the fixture JSON fails to decode, this records a non-fatal failure and returns a default
// Manifest, so the case still runs and fails on its own assertions rather than aborting the loop.
Manifest manifest_of(const BundleSpec& spec) {
  auto manifest = decode_manifest(test::bundle_manifest_json(spec));
  EXPECT_TRUE(manifest) << manifest.error();
  return manifest.value_or(Manifest{});
}

// The default directory "/media/b" is the prefix every expected image and pack URL below is built
// on; the label is what the opened channel falls back to when the manifest has none.
LocalBundle dir_bundle(std::string dir = "/media/b") {
  LocalBundle bundle;
  bundle.location = BundleLocation::dir(dir);
  bundle.source = dir;
  bundle.label = "media /dev/sdb1";
  bundle.name = "rel-1";
  bundle.origin = Origin::local(dir);
  return bundle;
}

// Names are kept in snapshot order, so comparing against a vector checks the sorting as well as
// the set.
std::vector<std::string> profile_names(const OpenedBundle& opened) {
  std::vector<std::string> names;
  for (const auto& profile : opened.snapshot.profiles)
    names.push_back(profile.name);
  return names;
}

// Each row opens the same directory bundle with a different manifest and board; error rows carry
// the full expected message, ok rows the expected chosen board, profile order and whether
// boot-menu and recovery images were found.
TEST(BundleSelection, Table) {
  struct Case {
    std::string title;
    BundleSpec spec;
    std::string board;
    std::string outcome;  // "ok", or the error
    // Left empty on error rows, where it is never read.
    std::string uboot_board = "";
    std::vector<std::string> profiles = {};
    bool bootmenu = false;
    bool recovery = false;
  };
  BundleSpec generic_only;
  BundleSpec own_board;
  own_board.uboot_boards = {"rock-4d", "generic"};
  own_board.bootmenu_boards = {"generic"};
  own_board.recovery_boards = {"rock-4d"};
  BundleSpec no_uboot;
  no_uboot.uboot_boards = {};
  BundleSpec no_minimal;
  no_minimal.packs = {"desktop_1_stock_pack.zst"};
  BundleSpec minimal_incremental;
  minimal_incremental.packs = {"minimal_2_stock_inc_pack.zst"};
  BundleSpec shouting;
  shouting.packs = {"router_1_stock_pack.zst", "MINIMAL_1_stock_pack.zst", "desktop_1_stock_pack.zst"};
  BundleSpec nested;
  nested.packs = {"old/minimal_1_stock_pack.zst", "notes.txt"};
  BundleSpec odd_boards;
  odd_boards.uboot_boards = {"generic", "a/b", ""};

  // A board without its own u-boot falls back to "generic", except "brannix-one", which fails
  // instead; board entries such as "a/b" or "" are not matched, so board "x" still falls back.
  // Profile packs count only at the top level, and a Minimal profile is required, even if only as
  // an incremental pack or in capitals.
  const Case cases[] = {
      {"generic fallback", generic_only, "rock-4d", "ok", "generic", {"minimal"}, true, true},
      {"own board", own_board, "rock-4d", "ok", "rock-4d", {"minimal"}, false, true},
      {"brannix-one never falls back", generic_only, "brannix-one",
       "bundle rel-1 ships no u-boot/brannix-one/u-boot-rockchip.bin (it has: generic)"},
      {"no u-boot at all", no_uboot, "generic", "bundle rel-1 ships no u-boot/generic/u-boot-rockchip.bin (it has: )"},
      {"no minimal", no_minimal, "generic", "bundle rel-1 ships no Minimal profile pack"},
      {"minimal incremental only", minimal_incremental, "generic", "ok", "generic", {"minimal"}, true, true},
      {"minimal in capitals first", shouting, "generic", "ok", "generic", {"MINIMAL", "desktop", "router"}, true, true},
      {"packs in sub-directories ignored", nested, "generic", "bundle rel-1 ships no Minimal profile pack"},
      {"only plain board names count", odd_boards, "x", "ok", "generic", {"minimal"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto opened = select_bundle_artifacts(dir_bundle(), manifest_of(c.spec), c.board);
    // Error rows compare the whole message, including the "(it has: ...)" list of shipped boards,
    // which is empty when the manifest lists none.
    if (c.outcome != "ok") {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.outcome);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->uboot_board, c.uboot_board);
    // The image URL is the bundle directory plus u-boot/<chosen board>/u-boot-rockchip.bin, so it
    // also shows which board directory was picked.
    EXPECT_EQ(opened->uboot.image_url, "/media/b/u-boot/" + c.uboot_board + "/u-boot-rockchip.bin");
    EXPECT_EQ(profile_names(*opened), c.profiles);
    EXPECT_EQ(opened->bootmenu.has_value(), c.bootmenu);
    EXPECT_EQ(opened->recovery.has_value(), c.recovery);
  }
}

// Opens one richer manifest for "generic" and checks every field of the result, including how
// repeated boards, several packs of one profile and missing digests are handled.
TEST(BundleSelection, OpenedBundleRecord) {
  BundleSpec spec;
  // "rock-4d" is listed twice; the opened device_types hold it once and in sorted order.
  spec.uboot_boards = {"rock-4d", "generic", "rock-4d"};
  spec.packs = {"minimal_42_stock_pack.zst",     "desktop_40_stock_pack.zst", "desktop_41_stock_pack.zst",
                "desktop_41_stock_inc_pack.zst", "home_1_pack.zst",           "home_2_pack.zst"};
  // One pack's digest is an empty string and another has none at all; both come back as no
  // published sha256.
  spec.empty_digest = {"profile-packs/desktop_41_stock_inc_pack.zst"};
  spec.no_digest = {"profile-packs/home_2_pack.zst"};
  spec.channel = "";
  const Manifest manifest = manifest_of(spec);
  const auto opened = select_bundle_artifacts(dir_bundle(), manifest, "generic");
  ASSERT_TRUE(opened) << opened.error();

  EXPECT_EQ(opened->name, "brannixos");
  EXPECT_EQ(opened->version, "2025.01");
  EXPECT_EQ(opened->channel, "media /dev/sdb1");  // no channel in the manifest: the label
  EXPECT_EQ(opened->archive, "brannixos-2025.01.tar.zst");
  // Deduplicated and sorted: "generic" precedes "rock-4d" even though the spec lists "rock-4d"
  // first.
  EXPECT_EQ(opened->device_types, (std::vector<std::string>{"generic", "rock-4d"}));
  EXPECT_EQ(opened->bundle, dir_bundle());

  const UbootBuild& uboot = opened->uboot;
  // The u-boot build is named after the bundle's source path, and its manifest URL is
  // manifest.json in that directory.
  EXPECT_EQ(uboot.name, "/media/b");
  EXPECT_EQ(uboot.label, "u-boot 2025.01");
  EXPECT_EQ(uboot.manifest_url, "/media/b/manifest.json");
  EXPECT_EQ(uboot.origin, Origin::local("/media/b"));
  EXPECT_EQ(uboot.sha256, test::sha256_hex(test::artifact_content("u-boot/generic/u-boot-rockchip.bin")));
  EXPECT_EQ(uboot.timestamp, "2025-01-31T14:05:09Z");
  EXPECT_TRUE(uboot.loaded);
  // The record's bootmenu flag stays false even though a boot-menu image is found for this board.
  EXPECT_FALSE(uboot.bootmenu);
  EXPECT_EQ(uboot.details, bundle_build_details(manifest));

  const SnapshotBuild& snapshot = opened->snapshot;
  EXPECT_EQ(snapshot.number, 42u);
  EXPECT_EQ(snapshot.label, "rootfs 2025.01");
  // The snapshot URL is the bundle directory with a trailing slash; pack locations add
  // profile-packs/ beneath it.
  EXPECT_EQ(snapshot.url, "/media/b/");
  EXPECT_EQ(snapshot.timestamp, "2025-01-31T14:05:09Z");
  EXPECT_TRUE(snapshot.profiles_loaded);
  EXPECT_EQ(snapshot.details->sourcestamps, manifest.sourcestamps);
  // Only minimal and desktop are profiles; the two home packs go to home_seed instead.
  ASSERT_EQ(snapshot.profiles.size(), 2u);
  const SnapshotProfile& desktop = snapshot.profiles[1];
  EXPECT_EQ(desktop.name, "desktop");
  EXPECT_EQ(desktop.build, "40");  // the first file's digits stay
  EXPECT_EQ(desktop.full_pack->location, "/media/b/profile-packs/desktop_41_stock_pack.zst");  // the later one
  EXPECT_EQ(desktop.incremental_pack->sha256, std::nullopt);  // empty digest: none published
  // Of home_1 and home_2, the later one is kept as the seed, and its missing digest gives no
  // sha256.
  ASSERT_TRUE(snapshot.home_seed);
  EXPECT_EQ(snapshot.home_seed->location, "/media/b/profile-packs/home_2_pack.zst");
  EXPECT_EQ(snapshot.home_seed->sha256, std::nullopt);
  EXPECT_EQ(opened->bootmenu->location, "/media/b/boot-menu/generic/bootmenu-torvik.itb");
}

// A remote bundle's base URL already ends in a slash, and artifact URLs are appended to it without
// doubling it; packs are marked as coming from the server, and the channel falls back to the label
// "stable".
TEST(BundleSelection, RemoteBundleArtifactsComeFromTheServer) {
  LocalBundle remote;
  remote.location = BundleLocation::remote("https://b.example/bundles/stable/rel-1/");
  remote.source = "stable/rel-1";
  remote.label = "stable";
  remote.name = "rel-1";
  const auto opened = select_bundle_artifacts(remote, manifest_of(BundleSpec{}), "generic");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->snapshot.profiles.size(), 1u);
  EXPECT_EQ(opened->uboot.image_url, "https://b.example/bundles/stable/rel-1/u-boot/generic/u-boot-rockchip.bin");
  EXPECT_EQ(opened->snapshot.profiles[0].full_pack->origin, Origin::server());
  EXPECT_EQ(opened->channel, "stable");
}

// Only schema 1 is accepted; a manifest with no schema field is reported as schema 0.
TEST(BundleSelection, SchemaOtherThanOneIsRefused) {
  BundleSpec newer;
  newer.schema = 2;
  EXPECT_EQ(open_bundle_manifest(dir_bundle(), manifest_of(newer), "generic").error(),
            "bundle rel-1 declares manifest schema 2, which this installer does not understand");
  BundleSpec absent;
  absent.schema = std::nullopt;
  EXPECT_EQ(open_bundle_manifest(dir_bundle(), manifest_of(absent), "generic").error(),
            "bundle rel-1 declares manifest schema 0, which this installer does not understand");
  // The default spec carries the accepted schema, so opening succeeds.
  EXPECT_TRUE(open_bundle_manifest(dir_bundle(), manifest_of(BundleSpec{}), "generic"));
}

// The fourth FileEntry field is the digest: a non-empty string is returned as is, while an empty
// string and an absent value both mean no digest.
TEST(BundleSelection, Digests) {
  EXPECT_EQ(file_entry_digest(FileEntry{"p", 0, "", "AB", ""}), "AB");
  EXPECT_EQ(file_entry_digest(FileEntry{"p", 0, "", "", ""}), std::nullopt);
  EXPECT_EQ(file_entry_digest(FileEntry{"p", 0, "", std::nullopt, ""}), std::nullopt);
}

}  // namespace
}  // namespace brannix
