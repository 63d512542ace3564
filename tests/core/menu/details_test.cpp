/*
 * Checks the text the menu shows for the installer's phase, the install source, the recovery and
 * boot-menu images, and the details panel. Each test builds an InstallerState, either bare, from
 * custom_state, or from bundle_flow here. It then changes one field at a time and compares the
 * string returned by status_text, source_label, recovery_label, bootmenu_label or details_text.
 * Several cases feed in outside text that holds newlines, carriage returns or ESC bytes. They
 * expect each such byte to come back as U+FFFD, so that no field can start a line of its own on
 * screen.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/menu/menu_fixtures.hpp"
#include "core/menu/model/labels.hpp"
#include "core/menu/model/menu.hpp"

namespace brannix {
namespace {

using test::custom_state;
using test::GiB;

// Each phase maps to a fixed word, and failed appends its message after "failed: ", even when the
// message is empty. In the last case both the newline and the ESC byte become U+FFFD, while the
// printable rest of the message stays as it is.
TEST(StatusText, EveryPhase) {
  struct Case {
    InstallerPhase phase;
    const char* text;
  };
  const Case cases[] = {
      {InstallerPhase::discovering(), "discovering…"},
      {InstallerPhase::ready(), "ready"},
      {InstallerPhase::provisioning(), "provisioning…"},
      {InstallerPhase::installing(), "installing…"},
      {InstallerPhase::done(), "done"},
      {InstallerPhase::failed("mkfs.btrfs exited with exit status: 1"),
       "failed: mkfs.btrfs exited with exit status: 1"},
      {InstallerPhase::failed(""), "failed: "},
      {InstallerPhase::failed("`sh` said:\n\x1b[31mno"), "failed: `sh` said:\uFFFD\uFFFD[31mno"},
  };
  // Streaming c.text onto the expectation names the failing case in the test output.
  for (const auto& c : cases)
    EXPECT_EQ(status_text(c.phase), c.text) << c.text;
}

// The "release" channel gets one loaded bucket record, 1.4.0-88, but nothing is selected or
// opened, so source_label starts at "(select)".
InstallerState bundle_flow() {
  InstallerState state;
  auto catalog = test::catalog_of(state);
  catalog->channel_bundles["release"] = {{test::bucket_record("release", "1.4.0-88")}, LoadState::loaded()};
  state.catalog = catalog;
  return state;
}

// With the bundle still unopened, a selected name missing from the channel list stays "(select)".
// A listed name shows its version with an ellipsis, and bundle_error turns that into
// "unavailable". Once a bundle is open, the label shows the channel and record name even though
// bundle_error is still set. The snapshot number then replaces the record name ("#88"), and
// setting custom switches the label to "custom" with the bundle still open.
TEST(SourceLabel, ByFlowAndBundleState) {
  InstallerState state = bundle_flow();
  EXPECT_EQ(source_label(state), "(select)");
  state.selected_bundle = "release/not-listed";
  EXPECT_EQ(source_label(state), "(select)");
  state.selected_bundle = "release/1.4.0-88";
  EXPECT_EQ(source_label(state), "1.4.0-88…");
  state.bundle_error = "GET https://bundles.example/release/1.4.0-88/manifest.json: 404";
  EXPECT_EQ(source_label(state), "unavailable");
  OpenedBundle opened;
  opened.bundle = test::bucket_record("release", "1.4.0-88");
  opened.channel = "release";
  state.bundle = opened;
  EXPECT_EQ(source_label(state), "release 1.4.0-88");
  state.bundle->snapshot.number = 88;
  EXPECT_EQ(source_label(state), "release #88");
  state.custom = true;
  EXPECT_EQ(source_label(state), "custom");
}

// Only the size in bytes and the origin of this image reach the labels tested below; the URL is
// fixed and the second field is left empty.
ImageRef image(std::uint64_t size, Origin origin) {
  return ImageRef{"https://img.example/x.itb", std::nullopt, std::move(origin), size};
}

// custom_state chooses builds in each list, but a label appears only once the chosen build's
// manifest is marked loaded.
TEST(RecoveryAndBootMenuLabel, CustomFlowNeedsTheLoadedManifest) {
  InstallerState state = custom_state();
  // Chosen, but the manifest is not loaded yet.
  EXPECT_EQ(recovery_label(state), std::nullopt);
  EXPECT_EQ(bootmenu_label(state), std::nullopt);

  // The recovery size is set here, yet the expected recovery label has no size. A custom build's
  // label is its short label, time and origin. The recovery build has no details, so its short
  // label is its own label; the boot-menu build's details number 9 gives "#9".
  state.recovery_builds[0].loaded = true;
  state.recovery_builds[0].size = 48 * 1024 * 1024;
  state.bootmenu_builds[0].loaded = true;
  state.bootmenu_builds[0].details = BuildDetails{};
  state.bootmenu_builds[0].details->build.number = 9;
  state.bootmenu_builds[0].origin = Origin::media("/dev/sdb1", "/run/brannixos-media/sdb1");
  EXPECT_EQ(recovery_label(state), "recovery aaaaaaa (2025-03-03 12:00, server)");
  EXPECT_EQ(bootmenu_label(state), "#9 (2025-03-02 11:15, media /dev/sdb1)");

  // A chosen name that is no longer listed names nothing.
  state.selected_recovery = "gone/";
  EXPECT_EQ(recovery_label(state), std::nullopt);
}

// With no boot-menu build chosen, bootmenu_label falls back to the bootmenu image of
// uboot_builds[0] once it has one. 3 × 1024 × 1024 bytes prints as "3.0 MiB".
TEST(RecoveryAndBootMenuLabel, BootMenuOfTheUbootBuildWithoutAChoice) {
  InstallerState state = custom_state();
  state.selected_bootmenu.reset();
  EXPECT_EQ(bootmenu_label(state), std::nullopt);
  state.uboot_builds[0].bootmenu = image(3 * 1024 * 1024, Origin::server());
  EXPECT_EQ(bootmenu_label(state), "3.0 MiB (server)");
}

// A default state is neither custom nor holding a bundle, so it has no recovery label. A local
// origin prints as plain "local" without its path, a media origin prints its device but not its
// mount point, and 1536 bytes prints as "1.5 KiB".
TEST(RecoveryAndBootMenuLabel, BundleFlowImages) {
  InstallerState state;
  EXPECT_EQ(recovery_label(state), std::nullopt);
  OpenedBundle opened;
  opened.recovery = image(40 * 1024 * 1024, Origin::local("/srv/b"));
  opened.bootmenu = image(1536, Origin::media("/dev/sdb1", "/run/brannixos-media/sdb1"));
  state.bundle = opened;
  EXPECT_EQ(recovery_label(state), "40.0 MiB (local)");
  EXPECT_EQ(bootmenu_label(state), "1.5 KiB (media /dev/sdb1)");
  state.bundle->recovery.reset();
  EXPECT_EQ(recovery_label(state), std::nullopt);
}

// details_text looks up the ref's name only in the list of the ref's own kind. A build found with
// details gives build_details_text, one found without details gives "Loading…", and a name not
// found gives "(gone)". So a recovery name under a boot-menu ref, or a U-Boot name under a
// snapshot ref, is gone.
TEST(DetailsText, BuildsByNameAndGoneOnes) {
  InstallerState state = custom_state();
  BuildDetails details;
  details.build.number = 17;
  details.build.builder = "u-boot-rk3576";
  state.uboot_builds[0].details = details;
  struct Case {
    DetailsRef ref;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {DetailsRef::uboot("u=0a1b2c3d/"), "U-Boot details", "Build #17 (u-boot-rk3576)"},
      {DetailsRef::uboot("u=ffee0011/"), "U-Boot details", "Loading…"},
      {DetailsRef::uboot("u=vanished/"), "U-Boot details", "(gone)"},
      {DetailsRef::bootmenu("bootmenu=1234567/"), "Boot menu details", "Loading…"},
      {DetailsRef::bootmenu("recovery=aaaaaaa/"), "Boot menu details", "(gone)"},  // another list's name
      {DetailsRef::recovery("recovery=ccccccc/"), "Recovery details", "Loading…"},
      {DetailsRef::snapshot("plain/"), "Snapshot details", "Loading…"},
      {DetailsRef::snapshot("u=0a1b2c3d/"), "Snapshot details", "(gone)"},
  };
  for (const auto& c : cases) {
    const DetailsText text = details_text(state, c.ref);
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.body, c.body) << c.ref.name;
  }
}

// Without a bundle the panel reads "(not loaded)". With one, the body is "channel version", the
// description, a "boards:" line joined by ", " (left out when the list is empty), a blank line,
// then the snapshot's build text, or "Loading…" while its details are absent.
TEST(DetailsText, Bundle) {
  InstallerState state;
  EXPECT_EQ(details_text(state, DetailsRef::bundle()), (DetailsText{"Bundle details", "(not loaded)"}));

  OpenedBundle opened;
  opened.channel = "release";
  opened.version = "1.4.0";
  opened.description = "Stable release for RK3576 boards";
  opened.device_types = {"brannix-one", "generic"};
  state.bundle = opened;
  EXPECT_EQ(details_text(state, DetailsRef::bundle()).body,
            "release 1.4.0\nStable release for RK3576 boards\nboards: brannix-one, generic\n\nLoading…");

  state.bundle->device_types.clear();
  state.bundle->snapshot.details = BuildDetails{};
  state.bundle->snapshot.details->build.number = 88;
  state.bundle->snapshot.details->build.timestamp = "2025-03-04T22:10:00Z";
  EXPECT_EQ(details_text(state, DetailsRef::bundle()).body,
            "release 1.4.0\nStable release for RK3576 boards\n\nBuild #88\n  2025-03-04 22:10");
}

// Channel, version, description and each device type are cleaned on their own. Every newline or
// carriage return becomes U+FFFD, so the forged "boards:" stays inside the description line, and
// an empty device type still leaves its ", " separator.
TEST(DetailsText, BundleTextsFromTheManifestCannotAddLines) {
  InstallerState state;
  OpenedBundle opened;
  opened.channel = "release\n";
  opened.version = "1.4\r";
  opened.description = "line one\nboards: forged";
  opened.device_types = {"a\nb", ""};
  state.bundle = opened;
  EXPECT_EQ(details_text(state, DetailsRef::bundle()).body,
            "release\uFFFD 1.4\uFFFD\nline one\uFFFDboards: forged\nboards: a\uFFFDb, \n\nLoading…");
}

// Only block_device varies between reports. It decides the device label that a UFS details ref has
// to match, and the untouched size and unit fields print as "0 B" and "0 units".
UfsProvisioning report_for(std::optional<std::string> block_device) {
  UfsProvisioning report;
  report.device.bsg_path = "/dev/bsg/ufs-bsg0";
  report.device.product = "KIOXIA THGJFGT1";
  report.device.block_device = std::move(block_device);
  report.scheme_source = "built-in";
  report.differences.push_back({"no logical unit is configured", true, true});
  return report;
}

// The report is shown only when the ref's name equals the probed device's label; any other name,
// or no report, reads "(not probed)". With /dev/sda the body lists the scheme, the allocation, the
// logical units, the boot LU and one line per difference.
TEST(DetailsText, UfsStatusOfTheProbedDevice) {
  InstallerState state;
  EXPECT_EQ(details_text(state, DetailsRef::ufs("/dev/sda")), (DetailsText{"UFS provisioning", "(not probed)"}));

  state.ufs_status = report_for("/dev/sda");
  EXPECT_EQ(details_text(state, DetailsRef::ufs("/dev/sdb")).body, "(not probed)");
  EXPECT_EQ(details_text(state, DetailsRef::ufs("/dev/sda")).body,
            "UFS /dev/sda — scheme: built-in\n"
            "allocation unit 0 B, 0 units total\n"
            "no logical units configured\n"
            "active boot LU: none\n"
            "mismatch: no logical unit is configured");

  // A device without a block device is named by its product and BSG node.
  state.ufs_status = report_for(std::nullopt);
  EXPECT_EQ(details_text(state, DetailsRef::ufs("/dev/sda")).body, "(not probed)");
  const std::string label = state.ufs_status->device.label();
  EXPECT_EQ(label, "KIOXIA THGJFGT1 (ufs-bsg0)");
  EXPECT_TRUE(details_text(state, DetailsRef::ufs(label)).body.starts_with("UFS KIOXIA THGJFGT1 (ufs-bsg0) — scheme"));
}

// A newline inside scheme_source becomes U+FFFD, so the first line of the body still holds the
// whole scheme text.
TEST(DetailsText, UfsStatusLinesCannotAddLines) {
  InstallerState state;
  state.ufs_status = report_for("/dev/sda");
  state.ufs_status->scheme_source = "/etc/scheme.toml\nmatches the Brannix scheme";
  const std::string body = details_text(state, DetailsRef::ufs("/dev/sda")).body;
  EXPECT_EQ(body.substr(0, body.find('\n')), "UFS /dev/sda — scheme: /etc/scheme.toml\uFFFDmatches the Brannix scheme");
}

}  // namespace
}  // namespace brannix
