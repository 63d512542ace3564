// What an install takes from the state and the lines it opens the log
// with: the selection checks in their order, the extra profiles, the
// UFS-only images, the first line and the UFS status lines.

#include "core/install/selection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/controller/install_job.hpp"
#include "support/controller_updates.hpp"
#include "core/install/disk_steps.hpp"
#include "options.hpp"

namespace brannix {
namespace {

// Tests how an install selection is built from the installer state and what is derived from it.
// The tests cover the order in which select_install refuses an incomplete state, which Minimal and
// extra profiles it picks, and that only a UFS target takes the boot menu and recovery images.
// They also check the first log line, the UFS provisioning status lines and the byte weights the
// progress is measured against. Every selection test starts from complete_state and changes one
// thing. The last test runs a real Controller whose install job chains these pieces with the
// dry-run disk steps, and checks the progress the subscribers see.
ImageRef image(std::string location) {
  return ImageRef{std::move(location), std::nullopt, Origin::server(), 1024};
}

// A complete custom-flow selection on an eMMC target.
InstallerState complete_state(StorageKind kind = StorageKind::Emmc) {
  InstallerState state;
  state.custom = true;
  const std::string path = kind == StorageKind::Ufs ? "/dev/sda" : "/dev/mmcblk0";
  state.targets = {StorageDevice{path, "BJTD4R", 32ull << 30, 512, false, kind}};
  state.selected_target = path;
  UbootBuild uboot;
  uboot.name = "uboot-7/";
  uboot.label = "u-boot 7";
  uboot.loaded = true;
  uboot.bootmenu = image("https://x/bootmenu.img");
  state.uboot_builds = {uboot};
  state.selected_uboot = "uboot-7/";
  ImageBuild recovery;
  recovery.name = "recovery-3/";
  recovery.image_url = "https://x/recovery.img";
  recovery.loaded = true;
  recovery.size = 2048;
  state.recovery_builds = {recovery};
  state.selected_recovery = "recovery-3/";
  SnapshotBuild snapshot;
  snapshot.name = "rootfs-42/";
  snapshot.label = "rootfs 42";
  snapshot.profiles_loaded = true;
  // The build lists "MINIMAL" before "minimal", and "Server" is not among the chosen extras; the
  // tests below rely on both. Each profile gets build "0042" plus a full pack and an incremental
  // pack named after it.
  for (const char* name : {"desktop", "MINIMAL", "dev", "minimal", "Server"})
    snapshot.profiles.push_back(
        SnapshotProfile{name, "0042", image(std::string(name) + "_full"), image(std::string(name) + "_inc")});
  state.snapshot_builds = {snapshot};
  state.selected_snapshot = "rootfs-42/";
  // "minimal" is chosen here, but the tests below expect it never to show up as an extra.
  state.extra_profiles = {"dev", "desktop", "minimal"};
  return state;
}

// One refusal: a change that breaks complete_state, and the exact error select_install must return
// for it.
struct CheckCase {
  const char* name;
  std::function<void(InstallerState&)> change;
  std::string error;
};

class SelectionChecks : public ::testing::TestWithParam<CheckCase> {};

// Each case breaks exactly one check, or breaks two to show which one comes first, so the error
// also proves the order of the checks.
TEST_P(SelectionChecks, FailInTheirOrder) {
  InstallerState state = complete_state();
  GetParam().change(state);
  const auto selection = select_install(state);
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionChecks,
    ::testing::Values(
        CheckCase{"no_target", [](InstallerState& s) { s.selected_target.reset(); }, "no target device selected"},
        // A selected path that is no listed device counts as no target.
        CheckCase{"target_gone", [](InstallerState& s) { s.targets.clear(); }, "no target device selected"},
        CheckCase{"no_uboot",
                  [](InstallerState& s) {
                    // The snapshot is cleared too, so the u-boot error shows that the u-boot check
                    // runs before the snapshot check.
                    s.selected_uboot = "other/";
                    s.selected_snapshot.reset();
                  },
                  "no u-boot build selected"},
        CheckCase{"no_snapshot", [](InstallerState& s) { s.selected_snapshot.reset(); }, "no snapshot build selected"},
        CheckCase{"profiles_before_manifest",
                  [](InstallerState& s) {
                    // Both are unloaded, and the profiles error wins, so the snapshot profiles are
                    // checked before the u-boot manifest.
                    s.snapshot_builds[0].profiles_loaded = false;
                    s.uboot_builds[0].loaded = false;
                  },
                  "snapshot build profiles not loaded yet"},
        CheckCase{"manifest", [](InstallerState& s) { s.uboot_builds[0].loaded = false; },
                  "u-boot build manifest not loaded yet"},
        CheckCase{"no_minimal",
                  [](InstallerState& s) {
                    // Both spellings are removed, because either one would satisfy the Minimal
                    // check on its own.
                    auto& profiles = s.snapshot_builds[0].profiles;
                    std::erase_if(profiles,
                                  [](const SnapshotProfile& p) { return p.name == "MINIMAL" || p.name == "minimal"; });
                  },
                  "snapshot build has no Minimal profile"},
        // A chosen profile is installed or refused, never left out: names
        // are exact, so "server" is not "Server".
        CheckCase{"profile_not_in_build", [](InstallerState& s) { s.extra_profiles.push_back("server"); },
                  "profile server is not in rootfs 42"},
        CheckCase{"profile_gone_from_build",
                  [](InstallerState& s) {
                    // "dev" is still chosen in extra_profiles, but the build no longer lists it.
                    std::erase_if(s.snapshot_builds[0].profiles,
                                  [](const SnapshotProfile& p) { return p.name == "dev"; });
                  },
                  "profile dev is not in rootfs 42"},
        // A chosen profile without the pack it is installed from, refused
        // before the discard too.
        CheckCase{"minimal_without_full_pack",
                  [](InstallerState& s) { s.snapshot_builds[0].profiles[1].full_pack.reset(); },
                  "Minimal profile has no full pack"},
        CheckCase{"extra_without_incremental_pack",
                  [](InstallerState& s) { s.snapshot_builds[0].profiles[2].incremental_pack.reset(); },
                  "profile dev has no incremental pack"},
        // Names that become paths and mount options, refused with the
        // selection (before the discard).
        CheckCase{"unsafe_extra_name",
                  [](InstallerState& s) {
                    // This profile has no full pack, so the name check fires without a pack error
                    // getting in first.
                    s.snapshot_builds[0].profiles.push_back(
                        SnapshotProfile{"desk,top", "0042", std::nullopt, image("https://x/desk_inc")});
                    s.extra_profiles.push_back("desk,top");
                  },
                  "invalid profile name \"desk,top\": it contains \",\""},
        CheckCase{"unsafe_minimal_stock_snapshot",
                  [](InstallerState& s) { s.snapshot_builds[0].profiles[1].build = "00,42"; },
                  "invalid profile name \"@MINIMAL_00,42_stock\": it contains \",\""},
        CheckCase{"unsafe_extra_stock_snapshot",
                  [](InstallerState& s) {
                    // The stock snapshot name is built as "@" + profile name + "_" + build +
                    // "_stock", so a bad build value alone makes the name invalid.
                    auto& dev = s.snapshot_builds[0].profiles[2];
                    dev.build = "00/42";
                    dev.incremental_pack = image("https://x/dev_inc");
                  },
                  "invalid profile name \"@dev_00/42_stock\": it contains \"/\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Among the profiles that match "minimal" in any case, the first one in the build ("MINIMAL")
// wins. The extras come out in the build's order, desktop before dev, even though extra_profiles
// lists dev first.
TEST(SelectInstall, MinimalInAnyCaseAndExtrasByExactNameInTheBuildsOrder) {
  const auto selection = select_install(complete_state());
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_EQ(selection->minimal.name, "MINIMAL");
  std::vector<std::string> extras;
  for (const auto& profile : selection->extras)
    extras.push_back(profile.name);
  // "minimal" is never an extra.
  EXPECT_EQ(extras, (std::vector<std::string>{"desktop", "dev"}));
}

// The same state is built once per storage kind. eMMC leaves both optional images empty, and UFS
// fills them from the u-boot and recovery builds.
TEST(SelectInstall, OnlyAUfsTargetTakesTheBootMenuAndRecoveryImages) {
  const auto emmc = select_install(complete_state(StorageKind::Emmc));
  ASSERT_TRUE(emmc);
  EXPECT_FALSE(emmc->boot_menu);
  EXPECT_FALSE(emmc->recovery);
  const auto ufs = select_install(complete_state(StorageKind::Ufs));
  ASSERT_TRUE(ufs);
  ASSERT_TRUE(ufs->boot_menu);
  EXPECT_EQ(ufs->boot_menu->location, "https://x/bootmenu.img");
  ASSERT_TRUE(ufs->recovery);
  EXPECT_EQ(ufs->recovery->location, "https://x/recovery.img");
}

// The dry-run flag only appends "  [DRY RUN]". With no extras the line ends at "Minimal" without a
// " + ".
TEST(FirstInstallLine, NamesTargetBuildsAndProfiles) {
  auto selection = select_install(complete_state());
  ASSERT_TRUE(selection);
  EXPECT_EQ(
      first_install_line(*selection, true),
      "target /dev/mmcblk0 (eMMC), u-boot u-boot 7, build rootfs 42, profiles: Minimal + desktop, dev  [DRY RUN]");
  EXPECT_EQ(first_install_line(*selection, false),
            "target /dev/mmcblk0 (eMMC), u-boot u-boot 7, build rootfs 42, profiles: Minimal + desktop, dev");
  selection->extras.clear();
  EXPECT_EQ(first_install_line(*selection, false),
            "target /dev/mmcblk0 (eMMC), u-boot u-boot 7, build rootfs 42, profiles: Minimal");
  EXPECT_EQ(first_install_line(*selection, true),
            "target /dev/mmcblk0 (eMMC), u-boot u-boot 7, build rootfs 42, profiles: Minimal  [DRY RUN]");
}

// One UFS report: the block device it describes, its locked flag and differences, and the exact
// lines expected for the target.
struct UfsCase {
  const char* name;
  std::optional<std::string> block_device;
  bool locked;
  std::vector<Difference> differences;
  std::vector<std::string> lines;
};

class UfsStatusLines : public ::testing::TestWithParam<UfsCase> {};

// The report is about "/dev/sda" in most cases, which is the UFS target path from complete_state.
// A report about any other device, or about none, must produce no lines.
TEST_P(UfsStatusLines, WordAndOneWarningPerMismatch) {
  const auto& c = GetParam();
  InstallerState state = complete_state(StorageKind::Ufs);
  UfsProvisioning report;
  report.device.block_device = c.block_device;
  report.scheme_source = "built-in";
  report.locked = c.locked;
  report.differences = c.differences;
  state.ufs_status = report;
  EXPECT_EQ(ufs_status_lines(state, state.targets[0]), c.lines);
}

// The first and third differences have both flags set and become warnings. The middle one, with
// both flags false, is left out of the output.
const std::vector<Difference> mixed = {{"LU 1 size 64 MiB, scheme wants 128 MiB", true, true},
                                       {"write booster off", false, false},
                                       {"LU 3 missing", true, true}};

INSTANTIATE_TEST_SUITE_P(
    Cases, UfsStatusLines,
    ::testing::Values(
        UfsCase{"ok", "/dev/sda", false, {{"a note", false, false}}, {"ufs provisioning: ok (scheme: built-in)"}},
        UfsCase{"unprovisioned",
                "/dev/sda",
                false,
                mixed,
                {"ufs provisioning: unprovisioned (scheme: built-in)",
                 "warning: ufs LU 1 size 64 MiB, scheme wants 128 MiB", "warning: ufs LU 3 missing"}},
        UfsCase{"locked",
                "/dev/sda",
                true,
                mixed,
                {"ufs provisioning: locked (scheme: built-in)", "warning: ufs LU 1 size 64 MiB, scheme wants 128 MiB",
                 "warning: ufs LU 3 missing"}},
        // Locked but matching is just ok.
        UfsCase{"locked_matching", "/dev/sda", true, {}, {"ufs provisioning: ok (scheme: built-in)"}},
        // A report of another device says nothing about this target.
        UfsCase{"other_device", "/dev/sdb", false, mixed, {}},
        UfsCase{"no_block_device", std::nullopt, false, mixed, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no ufs_status set at all, not even the header line is produced.
TEST(UfsStatusLines, NoReportNoLines) {
  const InstallerState state = complete_state(StorageKind::Ufs);
  EXPECT_TRUE(ufs_status_lines(state, state.targets[0]).empty());
}

// Builds a UFS selection and sets each written item to a size or leaves it out. It then checks the
// total weight with and without LU 3, using the per-item amounts given in the trailing comments.
TEST(SelectionWeights, RowsOfWhatIsWritten) {
  constexpr std::uint64_t MiB = 1u << 20;
  auto selection = select_install(complete_state(StorageKind::Ufs));
  ASSERT_TRUE(selection);
  selection->uboot.size = 0;             // 64 MiB
  selection->boot_menu->size = 3 * MiB;  // 3 MiB
  selection->recovery->size = 40 * MiB;  // only with LU 3
  selection->snapshot.home_seed = image("home_5_pack.zst");
  selection->snapshot.home_seed->size = 5 * MiB;
  selection->minimal.full_pack->size = 300 * MiB;  // + 65 MiB
  selection->extras[0].incremental_pack = image("desktop_inc");
  selection->extras[0].incremental_pack->size = 0;  // 129 MiB
  selection->extras[1].incremental_pack.reset();    // none: 129 MiB
  // 29 MiB is a fixed amount the expected total adds on top of the items. The remaining terms are
  // u-boot, boot menu, home seed, the Minimal full pack (300 + 65), and the two extras. Together
  // that is 724 MiB.
  const std::uint64_t common = 29 * MiB + 64 * MiB + 3 * MiB + 5 * MiB + 365 * MiB + 129 * MiB + 129 * MiB;
  // The flag passed to selection_weights adds the recovery image's 40 MiB only when true.
  EXPECT_EQ(selection_weights(*selection, true).total(), common + 40 * MiB);
  EXPECT_EQ(selection_weights(*selection, false).total(), common);
  selection->boot_menu.reset();
  selection->minimal.full_pack.reset();
  // Without the boot menu, its 3 MiB goes away. A Minimal with no full pack is weighed as 129 MiB
  // instead of 365 MiB, which gives 724 - 3 - 365 + 129 = 485 MiB.
  EXPECT_EQ(selection_weights(*selection, false).total(), common - 3 * MiB - 365 * MiB + 129 * MiB);
}

// Lines and progress written through the sink appear in the Controller's next snapshot; the log's
// last line is the one just written.
TEST(ControllerSink, LinesAndProgressReachTheState) {
  Options options;
  auto controller = Controller::create(options);
  ControllerSink sink(test::updates(*controller));
  sink.log("writing GPT");
  sink.set_progress(0.25f);
  const InstallerState state = controller->snapshot();
  ASSERT_FALSE(state.log.empty());
  EXPECT_EQ(state.log.back(), "writing GPT");
  EXPECT_FLOAT_EQ(state.progress, 0.25f);
}

// The progress as a frontend receives it, through a real Controller whose
// install job runs the disk steps in dry-run: it never steps back and ends
// at 1 when the run succeeds.
TEST(InstallProgress, TheFrontendsSeeItGrowToOne) {
  ControllerJobs jobs;
  // The job mirrors an install: select, log the first line, size the progress by the weights
  // without LU 3, then run the disk steps. TRY returns the selection error from the job unchanged.
  jobs.install = [](ControllerUpdates& controller, const InstallerState& state) -> Result<void> {
    ControllerSink sink(controller);
    const InstallContext context{controller.options(), sink};
    const InstallSelection selection = TRY(select_install(state));
    sink.log(first_install_line(selection, context.dry_run()));
    Progress progress(selection_weights(selection, false).total());
    return run_disk_steps(context, progress, DiskSteps{selection.target, builtin_layout(), {}, {}});
  };
  auto controller = Controller::create(Options{}, jobs);

  // The listener's state is shared with it: the worker still notifies
  // after the phase the test waits for, possibly after this test returned.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InstallerState> copies;
  };
  const auto shared = std::make_shared<Seen>();
  // Each notification is stored as a copy, so the test can check the whole sequence of progress
  // values afterwards.
  controller->subscribe([shared](InstallerState state) {
    std::lock_guard lock(shared->mutex);
    shared->copies.push_back(std::move(state));
    shared->changed.notify_all();
  });
  const InstallerState wanted = complete_state();
  // The state is fed in through the same update calls the rest of the program uses. mark_ready
  // presumably has to come last so that start_install finds a Ready controller.
  test::updates(*controller).store_targets(wanted.targets);
  test::updates(*controller).store_target_choice(*wanted.selected_target);
  test::updates(*controller).store_catalog_lists(wanted.uboot_builds, {}, {}, wanted.snapshot_builds);
  test::updates(*controller).store_snapshot_choice(*wanted.selected_snapshot);
  test::updates(*controller).mark_ready();
  controller->start_install();

  std::unique_lock lock(shared->mutex);
  const std::vector<InstallerState>& seen = shared->copies;
  // The wait ends once the latest copy has left Ready and is no longer busy, which covers both
  // success and failure. The 60-second limit keeps a hung job from blocking the suite.
  const bool ended = shared->changed.wait_for(lock, std::chrono::seconds(60), [&] {
    return !seen.empty() && !seen.back().phase.is_busy() && seen.back().phase.kind != InstallerPhase::Kind::Ready;
  });
  ASSERT_TRUE(ended) << "the install job did not end";
  ASSERT_EQ(seen.back().phase, InstallerPhase::done()) << seen.back().phase.message;
  std::vector<float> during;
  bool installing = false;
  // Only copies from the first Installing phase onward are checked, because the progress before
  // the install starts is not part of the run.
  for (const auto& state : seen) {
    installing = installing || state.phase.kind == InstallerPhase::Kind::Installing;
    if (installing)
      during.push_back(state.progress);
  }
  ASSERT_FALSE(during.empty());
  for (std::size_t i = 1; i < during.size(); ++i)
    EXPECT_LE(during[i - 1], during[i]) << "at copy " << i;
  // At least one value strictly between 0 and 1 shows the progress moved in steps rather than
  // jumping straight to the end.
  EXPECT_TRUE(std::ranges::any_of(during, [](float p) { return p > 0.0f && p < 1.0f; }));
  EXPECT_EQ(during.back(), 1.0f);
}

}  // namespace
}  // namespace brannix
