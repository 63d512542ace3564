/*
 * Tests the catalog helpers that derive labels, pack names, URLs, orderings and device types from
 * directory and file names, then the functions that list and resolve u-boot, image and snapshot
 * builds. The CatalogTree fixture writes one tree to a temporary directory and serves it over
 * HTTP, so the same layout can be read through CatalogSource::server or CatalogSource::media.
 * Listing returns unloaded builds, newest first and capped in number; resolving a chosen build
 * reads its manifest for digests, sizes and optional boot-menu images. Listings that cannot be
 * read come back empty, while reading device types returns the error text.
 */
#include "core/catalog/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

using test::CatalogBuildSpec;
using test::CatalogSpec;

// The u-boot label takes the first seven characters of the value after "u=", stopping at "__" or
// "/", or of the whole name when there is no key. Characters are counted rather than bytes. Image
// labels need the key at the start or right after "__", so "xbootmenu=" falls back to the default
// name; snapshot labels use "ml:" plus seven characters of the linux-mainline value.
TEST(CatalogNames, Labels) {
  EXPECT_EQ(uboot_dir_label("u=0a1b2c3d4e__x/"), "u-boot 0a1b2c3");
  EXPECT_EQ(uboot_dir_label("u=ab/"), "u-boot ab");
  EXPECT_EQ(uboot_dir_label("abcdefghij/"), "u-boot abcdefg");
  EXPECT_EQ(uboot_dir_label("u=äöüßéèàç/"), "u-boot äöüßéèà");  // characters, not bytes
  EXPECT_EQ(image_dir_label("x=1__recovery=0123456789/", "recovery", "torvik-recovery"), "recovery 0123456");
  EXPECT_EQ(image_dir_label("abc/", "recovery", "torvik-recovery"), "torvik-recovery");
  EXPECT_EQ(image_dir_label("bootmenu=ääääääää__y/", "bootmenu", "torvik-bootmenu"), "bootmenu äääääää");
  EXPECT_EQ(image_dir_label("xbootmenu=1/", "bootmenu", "torvik-bootmenu"), "torvik-bootmenu");
  EXPECT_EQ(snapshot_dir_label("a__linux-mainline=6.12.0-rc1__b/"), "rootfs ml:6.12.0-");
  EXPECT_EQ(snapshot_dir_label("linux-mainline=ab/"), "rootfs ml:ab");
  EXPECT_EQ(snapshot_dir_label("plain/"), "rootfs");
}

// A profile pack is <profile>_<digits>_stock[_inc]_pack.zst. The profile may contain underscores
// and keeps its case, and the digits keep leading zeros. A missing or non-numeric build, an empty
// profile, a missing suffix or a missing "stock" all fail, which keeps home packs out.
TEST(CatalogNames, PackNames) {
  struct Case {
    std::string_view name;
    std::optional<PackName> pack;
  };
  const Case cases[] = {
      {"minimal_7_stock_pack.zst", PackName{"minimal", "7", false}},
      {"desktop_full_0042_stock_inc_pack.zst", PackName{"desktop_full", "0042", true}},
      {"Desktop_5_stock_pack.zst", PackName{"Desktop", "5", false}},
      {"minimal_stock_pack.zst", std::nullopt},
      {"_5_stock_pack.zst", std::nullopt},
      {"minimal_5_stock_pack", std::nullopt},
      {"minimal_5a_stock_pack.zst", std::nullopt},
      {"minimal_5_pack.zst", std::nullopt},
      {"home_5_pack.zst", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_pack_name(c.name), c.pack) << c.name;

  // Home packs are home_<digits>_pack.zst; the digits come back as a string, so "0042" is not
  // normalised.
  EXPECT_EQ(parse_home_pack_name("home_0042_pack.zst"), "0042");
  EXPECT_EQ(parse_home_pack_name("home__pack.zst"), std::nullopt);
  EXPECT_EQ(parse_home_pack_name("home_1a_pack.zst"), std::nullopt);
  EXPECT_EQ(parse_home_pack_name("home_pack.zst"), std::nullopt);
  EXPECT_EQ(parse_home_pack_name("home_1_pack"), std::nullopt);
}

// Slashes at the joint are collapsed to one, and joining two empty parts gives the root "/".
TEST(CatalogNames, JoinUrl) {
  EXPECT_EQ(join_url("http://s//", "//u-boot/manifest.json"), "http://s/u-boot/manifest.json");
  EXPECT_EQ(join_url("/media/sd", "rootfs/a/"), "/media/sd/rootfs/a/");
  EXPECT_EQ(join_url("", ""), "/");
}

// Dated entries sort newest first, with equal times keeping listing order (b before e); undated
// ones follow in listing order. The second argument caps how many are returned.
TEST(CatalogNames, NewestFirstWithUndatedLast) {
  const std::vector<DirEntry> listing = {
      {"a/", std::nullopt}, {"b/", "2025-01-01T00:00:00Z"}, {"c/", "2025-03-01T00:00:00Z"},
      {"d/", std::nullopt}, {"e/", "2025-01-01T00:00:00Z"},
  };
  std::vector<std::string> names;
  for (const auto& entry : newest_directories(listing, 100))
    names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c/", "b/", "e/", "a/", "d/"}));
  EXPECT_EQ(newest_directories(listing, 2).size(), 2u);
}

// The device type is the directory right above u-boot-rockchip.bin, wherever it sits in the path.
// Other files and images at the root are ignored, and the result is deduplicated and sorted.
TEST(CatalogNames, DeviceTypes) {
  BuildManifest manifest;
  for (const char* path :
       {"generic/u-boot-rockchip.bin", "a/b/brannix-one/u-boot-rockchip.bin", "generic/u-boot-rockchip.bin",
        "u-boot-rockchip.bin", "/u-boot-rockchip.bin", "x/bootmenu-torvik.itb"})
    manifest.files.push_back(BuildFileEntry{path, 0, std::nullopt, ""});
  EXPECT_EQ(device_types_of(manifest), (std::vector<std::string>{"brannix-one", "generic"}));

  // An unoffered board falls back to "generic" when that is offered. "brannix-one" is kept even
  // when not offered, and an empty offer list keeps the requested board.
  const std::vector<std::string> offered = {"brannix-one", "generic"};
  EXPECT_EQ(choose_device_type("nanopi-m5", offered), "generic");
  EXPECT_EQ(choose_device_type("brannix-one", {"generic"}), "brannix-one");
  EXPECT_EQ(choose_device_type("nanopi-m5", {}), "nanopi-m5");
  EXPECT_EQ(choose_device_type("generic", offered), "generic");
}

// Minimal sorts first whatever its case, then the rest by name, with "Desktop" before "desktop" as
// the expected order shows.
TEST(CatalogNames, ProfilesSortMinimalFirstThenByName) {
  std::vector<SnapshotProfile> profiles;
  for (const char* name : {"router", "Desktop", "MINIMAL", "desktop"})
    add_profile_pack(profiles, PackName{name, "1", false}, ImageRef{name, {}, {}, 0});
  // A second pack of a profile keeps the profile's first build digits.
  add_profile_pack(profiles, PackName{"router", "2", false}, ImageRef{"router-2", {}, {}, 0});
  // An incremental pack fills the profile's separate incremental slot and leaves the full pack in
  // place.
  add_profile_pack(profiles, PackName{"router", "3", true}, ImageRef{"router-inc", {}, {}, 0});
  sort_profiles(profiles);
  std::vector<std::string> names;
  for (const auto& profile : profiles)
    names.push_back(profile.name);
  EXPECT_EQ(names, (std::vector<std::string>{"MINIMAL", "Desktop", "desktop", "router"}));
  EXPECT_EQ(profiles[3].build, "1");
  EXPECT_EQ(profiles[3].full_pack->location, "router-2");
  EXPECT_EQ(profiles[3].incremental_pack->location, "router-inc");
}

// A catalog tree on the test server and on a "medium" directory.
class CatalogTree : public ::testing::Test {
 protected:
  // Three u-boot builds are listed out of date order, with one undated; only the one flagged true
  // resolves a boot-menu image in the test below. The rootfs build also holds a nested pack, a
  // home pack and an unrelated file, to show which entries become profiles.
  void SetUp() override {
    CatalogSpec spec;
    spec.uboot = {
        CatalogBuildSpec{"u=0a1b2c3d4e", "2025-02-01T00:00:00Z", {"generic", "brannix-one"}, true, 3, {}},
        CatalogBuildSpec{"u=ffff", std::nullopt, {"generic"}, false, 1, {}},
        CatalogBuildSpec{"u=1111", "2025-03-01T00:00:00Z", {"rock-4d", "generic"}, false, 5, {}},
    };
    spec.recovery = {CatalogBuildSpec{"x=1__recovery=0123456789", "2025-01-01T00:00:00Z", {"generic"}, false, 9, {}}};
    spec.rootfs = {CatalogBuildSpec{"r__linux-mainline=6.12.3",
                                    "2025-01-02T00:00:00Z",
                                    {},
                                    false,
                                    77,
                                    {"minimal_5_stock_pack.zst", "desktop_5_stock_inc_pack.zst",
                                     "packs/Desktop_5_stock_pack.zst", "home_5_pack.zst", "notes.txt"}}};
    test::write_catalog_tree(root.path(), spec);
    server.serve_directory(root.path());
  }

  // The server serves this directory, so server and media tests read the same files.
  test::TempDir root{"brannix-catalog"};
  test::HttpServer server;
};

// Builds come back newest first with the undated one last and an empty timestamp. Image and
// manifest URLs are derived from the directory name and the requested board, and nothing is loaded
// until a build is resolved.
TEST_F(CatalogTree, ListsUbootBuildsNewestFirst) {
  const auto source = CatalogSource::server(server.url("/"));
  const auto builds = list_uboot_builds(source, "generic", 100);
  ASSERT_EQ(builds.size(), 3u);
  EXPECT_EQ(builds[0].name, "u=1111/");
  EXPECT_EQ(builds[1].name, "u=0a1b2c3d4e/");
  EXPECT_EQ(builds[2].name, "u=ffff/");
  EXPECT_EQ(builds[2].timestamp, "");
  EXPECT_EQ(builds[1].label, "u-boot 0a1b2c3");
  EXPECT_EQ(builds[1].image_url, server.url("/u-boot/u=0a1b2c3d4e/generic/u-boot-rockchip.bin"));
  EXPECT_EQ(builds[1].manifest_url, server.url("/u-boot/u=0a1b2c3d4e/manifest.json"));
  EXPECT_EQ(builds[1].origin, Origin::server());
  EXPECT_FALSE(builds[1].loaded);
  EXPECT_EQ(list_uboot_builds(source, "generic", 1).size(), 1u);
}

TEST_F(CatalogTree, ResolvesAUbootBuildAndItsBootMenu) {
  // The base URL is given with no path here; the test above passes "/", and both produce the same
  // listing.
  const auto source = CatalogSource::server(server.url(""));
  const auto builds = list_uboot_builds(source, "brannix-one", 100);
  ASSERT_EQ(builds.size(), 3u);
  // builds[1] is the build flagged with a boot menu; resolving fetches its manifest and must
  // report the image's sha256 and size, its build number and the boot-menu image under the same
  // board directory.
  const auto resolved = resolve_uboot_build(builds[1]);
  ASSERT_TRUE(resolved) << resolved.error();
  const std::string image = test::artifact_content("u-boot/u=0a1b2c3d4e/brannix-one/u-boot-rockchip.bin");
  EXPECT_EQ(resolved->sha256, test::sha256_hex(image));
  EXPECT_EQ(resolved->size, image.size());
  EXPECT_EQ(resolved->details.build.number, 3u);
  ASSERT_TRUE(resolved->bootmenu);
  EXPECT_EQ(resolved->bootmenu->location, server.url("/u-boot/u=0a1b2c3d4e/brannix-one/bootmenu-torvik.itb"));
  EXPECT_EQ(resolved->bootmenu->origin, Origin::server());

  // No boot-menu image in that build: none, and no error.
  const auto plain = resolve_uboot_build(list_uboot_builds(source, "generic", 100)[0]);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->bootmenu);

  // A device type the build does not ship.
  const auto missing = resolve_uboot_build(list_uboot_builds(source, "nanopi-m5", 100)[0]);
  EXPECT_EQ(missing.error(), fmt::format("{} lists no nanopi-m5/u-boot-rockchip.bin", builds[0].manifest_url));

  // The image URL must be <board>/u-boot-rockchip.bin in the same directory as the manifest, or
  // resolving is refused.
  UbootBuild elsewhere = builds[0];
  elsewhere.image_url = "http://other/u-boot-rockchip.bin";
  EXPECT_EQ(resolve_uboot_build(elsewhere).error(),
            fmt::format("http://other/u-boot-rockchip.bin is not a <board>/u-boot-rockchip.bin beside {}",
                        elsewhere.manifest_url));

  // A manifest that cannot be fetched gives an error starting with "GET <url>: ".
  UbootBuild gone = builds[0];
  gone.manifest_url = server.url("/u-boot/none/manifest.json");
  EXPECT_TRUE(resolve_uboot_build(gone).error().starts_with("GET " + gone.manifest_url + ": "));
}

TEST_F(CatalogTree, ImageBuildsAndDeviceTypes) {
  const auto source = CatalogSource::server(server.url());
  // The recovery label comes from the "recovery=" key in the directory name; no image reference is
  // set until the build is resolved.
  const auto recovery = list_image_builds(source, "torvik-recovery", "recovery-torvik.itb", "recovery", "generic", 100);
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(recovery[0].label, "recovery 0123456");
  EXPECT_FALSE(recovery[0].image_ref());
  const auto resolved = resolve_recovery_build(recovery[0]);
  ASSERT_TRUE(resolved) << resolved.error();
  // After resolving, the timestamp comes from the build's manifest, which differs from the
  // listing's mtime.
  EXPECT_EQ(resolved->timestamp, "2025-01-31T14:05:09Z");
  // A missing kind directory lists nothing.
  EXPECT_TRUE(list_image_builds(source, "torvik-bootmenu", "bootmenu-torvik.itb", "bootmenu", "generic", 100).empty());
  // The newest u-boot build decides the device types.
  const auto types = read_server_device_types(source);
  ASSERT_TRUE(types) << types.error();
  // The newest u-boot build ships "rock-4d" and "generic", returned sorted.
  EXPECT_EQ(*types, (std::vector<std::string>{"generic", "rock-4d"}));
}

// The rootfs label uses the kernel key, and its URL ends in a slash that pack locations are
// appended to. Packs load in profile order, and "desktop" has only an incremental pack; the home
// pack becomes the seed with its digest, and notes.txt is ignored.
TEST_F(CatalogTree, SnapshotPacks) {
  const auto source = CatalogSource::server(server.url());
  const auto builds = list_snapshot_builds(source, 100);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].label, "rootfs ml:6.12.3");
  EXPECT_EQ(builds[0].url, server.url("/rootfs/r__linux-mainline=6.12.3/"));
  const auto packs = load_snapshot_packs(builds[0]);
  ASSERT_TRUE(packs) << packs.error();
  EXPECT_EQ(packs->number, 77u);
  std::vector<std::string> names;
  for (const auto& profile : packs->profiles)
    names.push_back(profile.name);
  EXPECT_EQ(names, (std::vector<std::string>{"minimal", "Desktop", "desktop"}));
  EXPECT_EQ(packs->profiles[1].full_pack->location, builds[0].url + "Desktop_5_stock_pack.zst");
  EXPECT_TRUE(packs->profiles[2].incremental_pack);
  EXPECT_FALSE(packs->profiles[2].full_pack);
  ASSERT_TRUE(packs->home_seed);
  EXPECT_EQ(packs->home_seed->location, builds[0].url + "home_5_pack.zst");
  EXPECT_EQ(packs->home_seed->sha256,
            test::sha256_hex(test::artifact_content("rootfs/r__linux-mainline=6.12.3/home_5_pack.zst")));
}

// On a medium, URLs are filesystem paths under the root directory, and the origin records both
// device and path.
TEST_F(CatalogTree, TheSameTreeOnAMedium) {
  const auto source = CatalogSource::media("/dev/sdb1", root.str());
  const auto builds = list_uboot_builds(source, "generic", 100);
  ASSERT_EQ(builds.size(), 3u);
  EXPECT_EQ(builds[0].origin, Origin::media("/dev/sdb1", root.str()));
  EXPECT_EQ(builds[0].image_url, root.str() + "/u-boot/u=1111/generic/u-boot-rockchip.bin");
  const auto resolved = resolve_uboot_build(builds[0]);
  ASSERT_TRUE(resolved) << resolved.error();
  const auto snapshot = list_snapshot_builds(source, 100);
  const auto packs = load_snapshot_packs(snapshot.at(0));
  ASSERT_TRUE(packs) << packs.error();
  EXPECT_EQ(packs->profiles.at(0).full_pack->origin, Origin::media("/dev/sdb1", root.str()));
}

// A listing whose directories are not an array and a listing that is not JSON both list nothing,
// without an error.
TEST(CatalogListing, FailuresListNothing) {
  test::HttpServer server;
  server.put("/u-boot/manifest.json", "{\"directories\": 5}");
  server.put("/rootfs/manifest.json", "not json");
  const auto source = CatalogSource::server(server.url());
  EXPECT_TRUE(list_uboot_builds(source, "generic", 100).empty());
  EXPECT_TRUE(list_snapshot_builds(source, 100).empty());
  // The device types say why they are unknown.
  const auto types = read_server_device_types(source);
  ASSERT_FALSE(types);
  EXPECT_EQ(types.error(), "parse " + server.url("/u-boot/manifest.json") +
                               ": invalid type: integer `5`, expected a sequence at line 1 column 17");
  // On a medium, a missing u-boot manifest is reported as an open error with the full path.
  const auto on_media = read_server_device_types(CatalogSource::media("/dev/sdz", "/nonexistent/medium"));
  ASSERT_FALSE(on_media);
  EXPECT_EQ(on_media.error(), "open /nonexistent/medium/u-boot/manifest.json: No such file or directory (os error 2)");
}

// 150 directories whose mtimes rise with their index; listing with catalog_cap keeps the 100
// newest, from "u=149/" down to "u=050/".
TEST(CatalogListing, KeepsTheHundredNewest) {
  test::TempDir root("brannix-catalog");
  std::string listing = "{\"directories\":[";
  for (int i = 0; i < 150; ++i)
    listing += fmt::format("{}{{\"name\":\"u={:03}/\",\"mtime\":\"2025-01-01T00:00:{:03}Z\"}}", i ? "," : "", i, i);
  listing += "]}";
  root.write("u-boot/manifest.json", listing);
  const auto builds = list_uboot_builds(CatalogSource::media("/dev/sdb", root.str()), "generic", catalog_cap);
  ASSERT_EQ(builds.size(), 100u);
  EXPECT_EQ(builds.front().name, "u=149/");
  EXPECT_EQ(builds.back().name, "u=050/");
}

}  // namespace
}  // namespace brannix
