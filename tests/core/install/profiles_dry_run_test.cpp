// The deployment's order of work and its refusals, read from a dry run:
// every command it would run is a "[dry-run] " line, so the sequence shows
// which packs are received, which snapshots made and where the kernels go.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/install/command.hpp"
#include "core/install/profiles.hpp"
#include "options.hpp"
#include "support/recording_sink.hpp"

namespace brannix {
namespace {

// Drives deploy_profiles in dry-run mode against one standard deployment and compares every line
// the sink records with an expected sequence. The sequence is built from small helpers: receive,
// seed_lines and profile_lines produce each step's lines, and join concatenates them in order.
// Each DryRunCase applies its change to a fresh standard deployment before the run. Rows that
// refuse an unsafe profile name expect an error and no lines at all, which shows the check runs
// before any command. Two plain tests cover how pack_build picks build digits from a pack's file
// name and when check_download_trust refuses a download.
const std::string top = "/run/brannixos-install";
const std::string stock = "/run/brannixos-install/@stock-snapshots";

// Every pack lives under the bundle's profile-packs directory with a local origin, no digest and a
// size of 1000, so receive() can rebuild the same path from the file name alone.
ImageRef pack(const std::string& file) {
  return ImageRef{"/media/bundle/profile-packs/" + file, std::nullopt, Origin::local("/media/bundle"), 1000};
}

// Baseline for every row: partition 3 of the eMMC as root, the built-in layout, a /home seed, a
// Minimal profile of build 42 with only a full pack, and a valid install record. Rows change a
// copy of this.
ProfileDeployment standard() {
  ProfileDeployment d;
  d.root = MountedRoot{top, "/dev/mmcblk0p3", WrittenTable{"/dev/mmcblk0"}};
  d.layout = builtin_layout();
  d.home_seed = pack("home_42_pack.zst");
  d.minimal = SnapshotProfile{"minimal", "42", pack("minimal_42_stock_pack.zst"), std::nullopt};
  d.install_record = std::string("{\"v\":1}");
  return d;
}

// Each received stream is decompressed and piped into btrfs receive inside the stock-snapshots
// directory, so the stream lands there before anything is snapshotted from it.
std::string receive(const std::string& file) {
  return "[dry-run] zstd -d /media/bundle/profile-packs/" + file + " | btrfs receive " + stock;
}

// The seed receives into stock, deletes the layout's own @home, snapshots the received @home into
// its place and then deletes the stock copy, so no stock snapshot of /home is kept. Index 2 is the
// delete that layout_without_home leaves out.
std::vector<std::string> seed_lines() {
  return {"receiving /home seed", receive("home_42_pack.zst"), "[dry-run] btrfs subvolume delete " + top + "/@home",
          "[dry-run] btrfs subvolume snapshot " + stock + "/@home " + top + "/@home",
          "[dry-run] btrfs subvolume delete " + stock + "/@home"};
}

// One profile's block: receive its pack, snapshot stock_name (the name the stream creates, e.g.
// @minimal_42_stock) to @name at the top, then mount that subvolume and install all kernels into
// the top's /boot. kind is the word in parentheses, "full" or "incremental".
std::vector<std::string> profile_lines(const std::string& name, const std::string& kind, const std::string& file,
                                       const std::string& stock_name) {
  return {"receiving " + name + " (" + kind + ")",
          receive(file),
          "snapshotting @" + name,
          "[dry-run] btrfs subvolume snapshot " + stock + "/" + stock_name + " " + top + "/@" + name,
          "installing kernel for " + name,
          "[dry-run] mount -o subvol=@" + name + " /dev/mmcblk0p3; chroot: kernel-install add (all kernels) -> " + top +
              "/boot"};
}

// In every row that runs at all, this is the first line, before any pack is received.
const std::string mkdir_line = "[dry-run] mkdir -p " + stock;
// The last step: Minimal's own branmeta tool, run in a chroot of @minimal, writes the record from
// standard() into an image that is then copied to partition 2.
const std::string metadata_line =
    "[dry-run] mount -o subvol=@minimal /dev/mmcblk0p3; chroot: /usr/local/sbin/branmeta -d /run/branmeta.img set "
    "--json install {\"v\":1}; /run/branmeta.img -> /dev/mmcblk0p2";

// Takes the groups by value so callers can pass a brace list of temporaries. The groups are
// flattened in the order given.
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The lines are compared exactly even when an error is expected, so each refusal also proves which
// steps ran before it.
struct DryRunCase {
  const char* name;
  std::function<void(ProfileDeployment&)> change;
  std::string error;  // empty: success
  std::vector<std::string> lines;
};

class DeployDryRun : public ::testing::TestWithParam<DryRunCase> {};

// Besides the lines, the progress values reported to the sink must never go backwards, on success
// and failure alike.
TEST_P(DeployDryRun, ShowsEveryStepInOrder) {
  const auto& c = GetParam();
  ProfileDeployment deployment = standard();
  if (c.change)
    c.change(deployment);
  // A default Options is the dry-run mode, so commands are only logged with the "[dry-run] "
  // prefix.
  const Options options;  // dry-run
  test::RecordingSink sink;
  // Only the order of the reported progress values is checked, not their size.
  Progress progress(1000 * mebibyte);
  const auto result = deploy_profiles({options, sink}, progress, deployment);
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(sink.lines(), c.lines);
  const auto values = sink.progress();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

// Built once at startup. Most rows reuse minimal_lines, and the boot-subvolume row edits a copy of
// it.
const auto minimal_lines = profile_lines("minimal", "full", "minimal_42_stock_pack.zst", "@minimal_42_stock");
const auto desktop_lines =
    profile_lines("desktop", "incremental", "desktop_42_stock_inc_pack.zst", "@desktop_42_stock");

SnapshotProfile desktop() {
  return SnapshotProfile{"desktop", "42", std::nullopt, pack("desktop_42_stock_inc_pack.zst")};
}

// The final argument names each instance after its row, so row names must be unique and valid test
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeployDryRun,
    ::testing::Values(
        DryRunCase{"seed_and_minimal",
                   {},
                   "",
                   join({{mkdir_line}, seed_lines(), minimal_lines, {"recording build metadata", metadata_line}})},
        DryRunCase{"no_seed_leaves_home_alone", [](ProfileDeployment& d) { d.home_seed.reset(); }, "",
                   join({{mkdir_line}, minimal_lines, {"recording build metadata", metadata_line}})},
        // Nothing to delete: the seed's snapshot is made at once.
        DryRunCase{"layout_without_home",
                   [](ProfileDeployment& d) {
                     // With no @home in the layout, there is no existing subvolume to delete.
                     // Index 2 of seed_lines drops out, while the receive, the snapshot and the
                     // stock cleanup remain.
                     std::erase_if(d.layout.subvolume, [](const Subvolume& s) { return s.name == "@home"; });
                   },
                   "",
                   join({{mkdir_line},
                         {seed_lines()[0], seed_lines()[1], seed_lines()[3], seed_lines()[4]},
                         minimal_lines,
                         {"recording build metadata", metadata_line}})},
        DryRunCase{
            "extras_after_minimal_in_order",
            [](ProfileDeployment& d) {
              d.home_seed.reset();
              // Extras are deployed after Minimal in vector order, each from its incremental pack:
              // desktop, then dev.
              d.extras = {desktop(), SnapshotProfile{"dev", "42", std::nullopt, pack("dev_42_stock_inc_pack.zst")}};
            },
            "",
            join({{mkdir_line},
                  minimal_lines,
                  desktop_lines,
                  profile_lines("dev", "incremental", "dev_42_stock_inc_pack.zst", "@dev_42_stock"),
                  {"recording build metadata", metadata_line}})},
        // The kernels go to the layout's /boot subvolume, whatever its name.
        DryRunCase{"boot_subvolume_from_the_layout",
                   [](ProfileDeployment& d) {
                     d.home_seed.reset();
                     // The only subvolume is @efi, mounted at /boot. Only the last line of
                     // minimal's block changes: the kernels go to top/@efi.
                     d.layout.subvolume = {Subvolume{"@efi", std::string("/boot"), std::nullopt, {}}};
                   },
                   "",
                   [] {
                     auto lines = minimal_lines;
                     lines.back() =
                         "[dry-run] mount -o subvol=@minimal /dev/mmcblk0p3; chroot: kernel-install add (all "
                         "kernels) -> " +
                         top + "/@efi";
                     return join({{mkdir_line}, lines, {"recording build metadata", metadata_line}});
                   }()},
        DryRunCase{"an_extra_without_incremental_pack_stops_after_minimal",
                   [](ProfileDeployment& d) {
                     d.home_seed.reset();
                     // An extra must come with an incremental pack. This one has only a full pack,
                     // so the run stops after Minimal's block and never reaches the metadata step.
                     d.extras = {SnapshotProfile{"desktop", "42", pack("desktop_42_stock_pack.zst"), std::nullopt}};
                   },
                   "profile desktop has no incremental pack", join({{mkdir_line}, minimal_lines})},
        DryRunCase{"minimal_without_full_pack", [](ProfileDeployment& d) { d.minimal.full_pack.reset(); },
                   "Minimal profile has no full pack", join({{mkdir_line}, seed_lines()})},
        // A later full pack replaced the first one's: its own digits name
        // the snapshot its stream creates.
        DryRunCase{"stock_snapshot_named_from_the_pack_received",
                   [](ProfileDeployment& d) {
                     d.home_seed.reset();
                     // The pack's file name still reads minimal_42, so the expected snapshot stays
                     // @minimal_42_stock even though the profile's build is 41.
                     d.minimal.build = "41";
                   },
                   "", join({{mkdir_line}, minimal_lines, {"recording build metadata", metadata_line}})},
        DryRunCase{
            "a_failed_record_only_warns",
            [](ProfileDeployment& d) {
              d.home_seed.reset();
              // When the install record failed to encode, the metadata step becomes a warning that
              // carries the error text, and the deployment still succeeds.
              d.install_record = std::unexpected(std::string("encode install record: no"));
            },
            "",
            join({{mkdir_line},
                  minimal_lines,
                  {"recording build metadata", "warning: metadata partition not written: encode install record: no"}})},
        // Names reach paths, snapshot names and "subvol=" options: refused
        // before anything runs.
        DryRunCase{"minimal_name_with_dot_dot",
                   [](ProfileDeployment& d) { d.minimal.name = ".."; },
                   "invalid profile name \"..\": it is not a plain name",
                   {}},
        DryRunCase{"extra_name_climbing_out",
                   [](ProfileDeployment& d) {
                     // Names are checked before the mkdir line. An unsafe extra therefore aborts
                     // with no output at all, even though Minimal is valid.
                     d.extras = {SnapshotProfile{"../../etc", "42", std::nullopt, pack("x")}};
                   },
                   "invalid profile name \"../../etc\": it contains \"/\"",
                   {}},
        DryRunCase{"extra_name_with_a_mount_option",
                   [](ProfileDeployment& d) {
                     // A comma in the name would add a second option to the "subvol=" mount
                     // argument.
                     d.extras = {SnapshotProfile{"desktop,subvolid=5", "42", std::nullopt, pack("x")}};
                   },
                   "invalid profile name \"desktop,subvolid=5\": it contains \",\"",
                   {}},
        DryRunCase{"extra_name_with_a_line_break",
                   [](ProfileDeployment& d) {
                     d.extras = {SnapshotProfile{"desk\ntop", "42", std::nullopt, pack("x")}};
                   },
                   "invalid profile name \"desk\xEF\xBF\xBDtop\": it contains a control character",
                   {}},
        DryRunCase{"empty_minimal_name",
                   [](ProfileDeployment& d) { d.minimal.name = ""; },
                   "invalid profile name \"\": it is empty",
                   {}},
        DryRunCase{"build_digits_that_climb_out",
                   [](ProfileDeployment& d) {
                     d.home_seed.reset();
                     d.minimal.build = "1/../../x";
                     // The pack is renamed to a name of no known shape, so pack_build falls back
                     // to the profile's build. The unsafe digits then reach the stock snapshot
                     // name @minimal_1/../../x_stock, which is refused like a profile name.
                     d.minimal.full_pack->location = "/media/bundle/profile-packs/odd-name.zst";
                   },
                   "invalid profile name \"@minimal_1/../../x_stock\": it contains \"/\"",
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The table expects the digits between "<profile>_" and "_stock" whenever the pack's file name,
// after any directory or URL path, begins with the profile's own name and has a recognised ending.
// Leading zeros are kept, as in "0043". In every other case the profile's own build, 41, is
// expected.
TEST(PackBuild, DigitsOfThePackWhenItNamesTheProfile) {
  const SnapshotProfile profile{"minimal", "41", std::nullopt, std::nullopt};
  struct Row {
    std::string location;
    std::string build;
  };
  for (const auto& row : std::vector<Row>{
           {"https://images.example/rootfs/x/minimal_42_stock_pack.zst", "42"},
           {"/cache/minimal_0043_stock_inc_pack.zst", "0043"},
           {"minimal_44_stock_pack.zst", "44"},
           // Another profile's pack or a name of no known shape: the profile's own.
           {"/cache/desktop_45_stock_pack.zst", "41"},
           {"/cache/minimal.zst", "41"},
           {"/cache/minimal_4x_stock_pack.zst", "41"},
       })
    EXPECT_EQ(pack_build(profile, ImageRef{row.location, std::nullopt, Origin::local("/"), 0}), row.build)
        << row.location;
}

// In these rows, a download is refused only when it comes from a server origin over plain http and
// its sha256 is missing or empty. The scheme matches in any case, and https, media and local
// origins pass without a digest.
TEST(DownloadTrust, PlainHttpWithoutDigestIsRefused) {
  struct Row {
    std::string location;
    Origin origin;
    std::optional<std::string> sha256;
    bool refused;
  };
  // Any non-empty 64-character value counts as a published digest here; it is not compared with
  // any file.
  const std::string digest(64, 'a');
  for (const auto& row : std::vector<Row>{
           {"http://images.example/minimal_1_stock_pack.zst", Origin::server(), std::nullopt, true},
           {"http://images.example/minimal_1_stock_pack.zst", Origin::server(), std::string(), true},
           {"HTTP://images.example/minimal_1_stock_pack.zst", Origin::server(), std::nullopt, true},
           {"http://images.example/minimal_1_stock_pack.zst", Origin::server(), digest, false},
           {"https://images.example/minimal_1_stock_pack.zst", Origin::server(), std::nullopt, false},
           {"/media/usb/minimal_1_stock_pack.zst", Origin::media("usb", "/media/usb"), std::nullopt, false},
           {"/srv/minimal_1_stock_pack.zst", Origin::local("/srv"), std::nullopt, false},
       }) {
    // The second argument is the label that appears in the refusal message.
    const auto checked = check_download_trust(ImageRef{row.location, row.sha256, row.origin, 0}, "minimal (full)");
    // A refused row must also carry the exact message naming the label and the location.
    EXPECT_EQ(!checked, row.refused) << row.location;
    if (!checked) {
      EXPECT_EQ(checked.error(), "refusing minimal (full): " + row.location +
                                     " comes over plain http and no sha256 is published for it");
    }
  }
}

}  // namespace
}  // namespace brannix
