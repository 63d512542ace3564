/*
 * Checks the pure label functions that turn builds, bundles, storage devices, profiles and path
 * prefixes into menu text. Small helpers build each record with a fixed timestamp and a name made
 * from its label plus a trailing slash, with "u=" in front for U-Boot builds; their origin is left
 * at its default, which the labels print as "server". The tables pin down which number a short
 * label prefers, how timestamps are cut to minutes, how sizes are scaled, and how paths turn into
 * titles and breadcrumbs. The control-character cases expect every C0 byte and DEL to become
 * U+FFFD and invalid UTF-8 to be replaced, while valid non-ASCII text passes through unchanged.
 */
#include "core/menu/model/labels.hpp"

#include "core/menu/menu_fixtures.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace brannix {
namespace {

using test::GiB;

BuildDetails details_numbered(std::optional<std::uint64_t> number, std::string builder = "") {
  BuildDetails details;
  details.build.number = number;
  details.build.builder = std::move(builder);
  return details;
}

UbootBuild uboot(std::string label, std::optional<BuildDetails> details = std::nullopt) {
  UbootBuild build;
  build.name = "u=" + label + "/";
  build.label = std::move(label);
  build.timestamp = "2025-01-31T14:05:09Z";
  build.details = std::move(details);
  return build;
}

ImageBuild image(std::string label, std::optional<BuildDetails> details = std::nullopt) {
  ImageBuild build;
  build.name = label + "/";
  build.label = std::move(label);
  build.timestamp = "2025-02-01T08:30:00Z";
  build.details = std::move(details);
  return build;
}

SnapshotBuild snapshot(std::string label, std::optional<std::uint64_t> number,
                       std::optional<BuildDetails> details = std::nullopt) {
  SnapshotBuild build;
  build.name = label + "/";
  build.label = std::move(label);
  build.timestamp = "2025-03-04T22:10:00Z";
  build.number = number;
  build.details = std::move(details);
  return build;
}

// A short label is "#N" only when the build has loaded details that carry a number, and number 0
// still counts. Details without a number fall back to the plain label.
TEST(BuildShortLabel, NumberOfLoadedDetailsElseLabel) {
  EXPECT_EQ(uboot_build_short_label(uboot("u-boot 0a1b2c3")), "u-boot 0a1b2c3");
  EXPECT_EQ(uboot_build_short_label(uboot("u-boot 0a1b2c3", details_numbered(12))), "#12");
  EXPECT_EQ(uboot_build_short_label(uboot("u-boot 0a1b2c3", details_numbered(std::nullopt, "ci"))), "u-boot 0a1b2c3");
  EXPECT_EQ(image_build_short_label(image("recovery 0123456")), "recovery 0123456");
  EXPECT_EQ(image_build_short_label(image("recovery 0123456", details_numbered(0))), "#0");
}

// The snapshot's own number wins over the one in its details (7 over 9). Without either number the
// label is used.
TEST(BuildShortLabel, SnapshotPrefersItsOwnNumber) {
  struct Case {
    std::optional<std::uint64_t> number;
    std::optional<BuildDetails> details;
    const char* text;
  };
  const Case cases[] = {
      {7, details_numbered(9), "#7"},
      {std::nullopt, details_numbered(9), "#9"},
      {std::nullopt, details_numbered(std::nullopt), "rootfs ml:6.12.0-"},
      {std::nullopt, std::nullopt, "rootfs ml:6.12.0-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(snapshot_build_short_label(snapshot("rootfs ml:6.12.0-", c.number, c.details)), c.text) << c.text;
}

// A full label is the short label followed by "(time, origin)", with "2025-01-31T14:05:09Z" cut to
// "2025-01-31 14:05". An empty timestamp leaves an empty slot before the comma.
TEST(BuildLabel, ShortLabelTimeAndOrigin) {
  UbootBuild numbered = uboot("u-boot 0a1b2c3", details_numbered(12));
  EXPECT_EQ(uboot_build_label(numbered), "#12 (2025-01-31 14:05, server)");

  ImageBuild from_media = image("bootmenu 1234567");
  from_media.origin = Origin::media("/dev/sdb1", "/run/brannixos-media/sdb1");
  EXPECT_EQ(image_build_label(from_media), "bootmenu 1234567 (2025-02-01 08:30, media /dev/sdb1)");

  SnapshotBuild local = snapshot("rootfs", 31);
  local.origin = Origin::local("/srv/builds");
  EXPECT_EQ(snapshot_build_label(local), "#31 (2025-03-04 22:10, local)");

  SnapshotBuild undated = snapshot("rootfs", std::nullopt);
  undated.timestamp = "";
  EXPECT_EQ(snapshot_build_label(undated), "rootfs (, server)");
}

// ESC, newline, BEL and CR each become U+FFFD, and the timestamp is still cut to minutes around
// the replaced BEL.
TEST(BuildLabel, OutsideTextsLoseTheirControlCharacters) {
  UbootBuild build = uboot("u-boot \x1b[2J\n");
  build.timestamp = "2025\x07-01-31T14:05:09Z";
  build.origin = Origin::media("sd\rb", "/run/brannixos-media/sdb");
  EXPECT_EQ(uboot_build_label(build), "u-boot \uFFFD[2J\uFFFD (2025\uFFFD-01-31 14:05, media sd\uFFFDb)");
}

OpenedBundle opened(std::string channel, std::string record_name) {
  OpenedBundle bundle;
  bundle.channel = std::move(channel);
  bundle.bundle.name = std::move(record_name);
  return bundle;
}

// bundle_label joins the channel with the record name until a snapshot number is known. The
// snapshot's own number (90) beats the number in its details (88). In the last case the tab
// becomes a plain space, giving two spaces before "x", while DEL becomes U+FFFD.
TEST(BundleLabel, ChannelAndNumberElseRecordName) {
  OpenedBundle bundle = opened("release", "1.4.0-88");
  EXPECT_EQ(bundle_label(bundle), "release 1.4.0-88");
  bundle.snapshot.details = details_numbered(88);
  EXPECT_EQ(bundle_label(bundle), "release #88");
  bundle.snapshot.number = 90;
  EXPECT_EQ(bundle_label(bundle), "release #90");
  EXPECT_EQ(bundle_label(opened("nightly\t", "x\x7f")), "nightly  x\uFFFD");
}

StorageDevice device(std::string path, StorageKind kind, std::uint64_t size, std::string model) {
  StorageDevice d;
  d.path = std::move(path);
  d.kind = kind;
  d.size = size;
  d.model = std::move(model);
  return d;
}

// target_summary is "path [kind] size — model". Sizes below 1024 bytes print whole with "B",
// larger ones print with one decimal in the next unit, so 29 GiB plus half a GiB gives "29.5 GiB".
// An empty model still leaves "— " at the end.
TEST(TargetSummary, PathKindSizeAndModel) {
  struct Case {
    StorageDevice device;
    const char* text;
  };
  const Case cases[] = {
      {device("/dev/sda", StorageKind::Ufs, 128 * GiB, "KIOXIA THGJFGT1"),
       "/dev/sda [UFS] 128.0 GiB — KIOXIA THGJFGT1"},
      {device("/dev/mmcblk0", StorageKind::Emmc, 29 * GiB + GiB / 2, "BJTD4R"),
       "/dev/mmcblk0 [eMMC] 29.5 GiB — BJTD4R"},
      {device("/dev/mmcblk1", StorageKind::Sd, 4 * GiB, "SD32G"), "/dev/mmcblk1 [SD] 4.0 GiB — SD32G"},
      {device("/dev/sdb", StorageKind::Usb, 8 * GiB, "Flash Disk"), "/dev/sdb [USB] 8.0 GiB — Flash Disk"},
      {device("/dev/nvme0n1", StorageKind::Other, 512 * GiB, ""), "/dev/nvme0n1 [other] 512.0 GiB — "},
      // A device string is outside text: a terminal escape must not reach the screen.
      {device("/dev/sdc", StorageKind::Usb, 1023, "\x1b]0;owned\x07"), "/dev/sdc [USB] 1023 B — \uFFFD]0;owned\uFFFD"},
      {device("/dev/sdd", StorageKind::Usb, 16 * GiB, "Ünïcödé 盘"), "/dev/sdd [USB] 16.0 GiB — Ünïcödé 盘"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(target_summary(c.device), c.text) << c.text;
}

// Each invalid UTF-8 byte becomes its own U+FFFD.
TEST(TargetSummary, InvalidUtf8InTheModelIsReplaced) {
  EXPECT_EQ(target_summary(device("/dev/sda", StorageKind::Ufs, 1024, "ab\xff\xfe")),
            "/dev/sda [UFS] 1.0 KiB — ab\uFFFD\uFFFD");
}

// The model is not cut at any length, and size 0 prints as "0 B".
TEST(TargetSummary, KeepsAVeryLongModelWhole) {
  const std::string model(4096, 'M');
  EXPECT_EQ(target_summary(device("/dev/sda", StorageKind::Ufs, 0, model)), "/dev/sda [UFS] 0 B — " + model);
}

// target_label has no size. It starts with "! " only for the USB and other kinds, and drops the
// trailing space when the model is empty.
TEST(TargetLabel, MarkerPathKindAndModel) {
  struct Case {
    StorageDevice device;
    const char* text;
  };
  const Case cases[] = {
      {device("/dev/sda", StorageKind::Ufs, GiB, "KIOXIA"), "/dev/sda [UFS] KIOXIA"},
      {device("/dev/mmcblk0", StorageKind::Emmc, GiB, ""), "/dev/mmcblk0 [eMMC]"},
      {device("/dev/mmcblk1", StorageKind::Sd, GiB, "SD32G"), "/dev/mmcblk1 [SD] SD32G"},
      {device("/dev/sdb", StorageKind::Usb, GiB, "Flash Disk"), "! /dev/sdb [USB] Flash Disk"},
      {device("/dev/nvme0n1", StorageKind::Other, GiB, ""), "! /dev/nvme0n1 [other]"},
      {device("/dev/sdc", StorageKind::Usb, GiB, "\x1b[5mX\n"), "! /dev/sdc [USB] \uFFFD[5mX\uFFFD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(target_label(c.device), c.text) << c.text;
}

// The incremental pack's size wins over the full pack's size, and "?" appears only when neither
// pack is present.
TEST(ProfileSizeText, IncrementalPackElseFullPackElseUnknown) {
  SnapshotProfile profile;
  profile.name = "desktop";
  EXPECT_EQ(profile_size_text(profile), "?");
  profile.full_pack = ImageRef{"full", std::nullopt, Origin::server(), 3 * GiB};
  EXPECT_EQ(profile_size_text(profile), "3.0 GiB");
  profile.incremental_pack = ImageRef{"inc", std::nullopt, Origin::server(), 1536};
  EXPECT_EQ(profile_size_text(profile), "1.5 KiB");
  profile.full_pack.reset();
  EXPECT_EQ(profile_size_text(profile), "1.5 KiB");
}

// Leading and trailing slashes are dropped, while an empty middle segment stays as an empty crumb.
// The title is the last segment with its first character upper-cased, and the crumbs are every
// segment joined by " › ".
TEST(CrumbTitle, Table) {
  struct Case {
    const char* path;
    const char* title;
    const char* crumbs;
  };
  const Case cases[] = {
      {"dev/feature-x/", "Feature-x", "Dev › Feature-x"},
      {"dev/feature-x", "Feature-x", "Dev › Feature-x"},
      {"release-candidate", "Release candidate", "Release candidate"},
      {"/nightly/", "Nightly", "Nightly"},
      {"dev/team-a/feature-y", "Feature-y", "Dev › Team-a › Feature-y"},
      {"dev-branch/sub-dir", "Sub-dir", "Dev branch › Sub-dir"},
      {"", "", ""},
      {"//", "", ""},
      {"a//b", "B", "A ›  › B"},
      {"ärger/ßig", "SSig", "Ärger › SSig"},  // full upper-case mapping, counted by character
      {"dev/\x1b[1mx", "\uFFFD[1mx", "Dev › \uFFFD[1mx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crumb_title(c.path), c.title) << c.path;
    EXPECT_EQ(breadcrumbs(c.path), c.crumbs) << c.path;
  }
}

TEST(BuildDetailsText, LoadingWhileAbsent) {
  EXPECT_EQ(build_details_text(std::nullopt), "Loading…");
}

// The heading is "Build", then " #N" when a number is known, then " (builder)" when the builder is
// not empty.
TEST(BuildDetailsText, HeadingByWhatIsKnown) {
  struct Case {
    std::optional<std::uint64_t> number;
    const char* builder;
    const char* text;
  };
  const Case cases[] = {
      {41, "rk3576-rootfs", "Build #41 (rk3576-rootfs)"},
      {41, "", "Build #41"},
      {std::nullopt, "rk3576-rootfs", "Build (rk3576-rootfs)"},
      {std::nullopt, "", "Build"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_details_text(details_numbered(c.number, c.builder)), c.text) << c.text;
}

// Time and URL are indented under the heading. Each source stamp follows after a blank line as its
// name, then branch, then rev, and its repository URL last, even though the URL is the stamp's
// second field.
TEST(BuildDetailsText, TimeUrlAndSourceStamps) {
  BuildDetails details = details_numbered(41, "rk3576-rootfs");
  details.build.timestamp = "2025-01-31T14:05:09Z";
  details.build.url = "https://ci.example/builders/7/builds/41";
  details.sourcestamps = {
      {"linux", "https://git.example/linux.git", "mainline", "0123abcd"},
      {"u-boot", "https://git.example/u-boot.git", "next", "feedf00d"},
  };
  EXPECT_EQ(build_details_text(details),
            "Build #41 (rk3576-rootfs)\n"
            "  2025-01-31 14:05\n"
            "  https://ci.example/builders/7/builds/41\n"
            "\n"
            "linux\n"
            "  branch: mainline\n"
            "  rev: 0123abcd\n"
            "  https://git.example/linux.git\n"
            "\n"
            "u-boot\n"
            "  branch: next\n"
            "  rev: feedf00d\n"
            "  https://git.example/u-boot.git");
}

// "\r\n" yields two U+FFFD, and no time or URL lines appear because neither field is set.
TEST(BuildDetailsText, ALineBreakInsideAFieldCannotForgeALine) {
  BuildDetails details = details_numbered(std::nullopt, "ci\nBuild #999");
  details.sourcestamps = {{"linux\r\n  rev: fake", "repo", "main", "1"}};
  EXPECT_EQ(build_details_text(details),
            "Build (ci\uFFFDBuild #999)\n\nlinux\uFFFD\uFFFD  rev: fake\n  branch: main\n  rev: 1\n  repo");
}

}  // namespace
}  // namespace brannix
