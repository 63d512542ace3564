// run_install without a disk: the dry runs of a custom-flow selection on a
// Controller, where nothing is written and every step only logs. What the
// driver itself decides shows in the log: the first lines, the refusal of
// a target that the boot ROM cannot start, the install record that the
// build-metadata line carries, and the layout line.

#include "core/controller/install_job.hpp"
#include "support/controller_updates.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/controller/controller.hpp"
#include "core/base/host_paths.hpp"
#include "options.hpp"
#include "support/http_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/timed_stop.hpp"

namespace brannix {
namespace {

// An image served from the server origin, with a default size of 4096 bytes.
ImageRef image(std::string location, std::uint64_t size = 4096) {
  return ImageRef{std::move(location), std::nullopt, Origin::server(), size};
}

// Details holding only a build number, which the install record writes as
// {"build":{"number":N},"sourcestamps":[]}.
BuildDetails details(std::uint64_t number) {
  BuildDetails details;
  details.build.number = number;
  return details;
}

// A custom-flow selection on an eMMC, with a boot-menu and a recovery
// build chosen and loaded (an eMMC takes neither).
InstallerState custom_state(const std::string& snapshot_url) {
  InstallerState state;
  state.custom = true;
  // The only target: a 32 GiB eMMC with 512-byte sectors.
  state.targets = {StorageDevice{"/dev/mmcblk0", "BJTD4R", 32ull << 30, 512, false, StorageKind::Emmc}};
  state.selected_target = "/dev/mmcblk0";
  UbootBuild uboot;
  uboot.name = "uboot-7/";
  uboot.label = "u-boot 7";
  uboot.image_url = "https://images.example/uboot-7/u-boot-rockchip.bin";
  uboot.size = 4096;
  uboot.loaded = true;
  uboot.details = details(7);
  // The u-boot build also carries a boot-menu image, which an eMMC does not receive.
  uboot.bootmenu = image("https://images.example/uboot-7/bootmenu.img");
  state.uboot_builds = {uboot};
  state.selected_uboot = "uboot-7/";
  ImageBuild recovery;
  recovery.name = "recovery-3/";
  recovery.image_url = "https://images.example/recovery-3/recovery.img";
  recovery.loaded = true;
  recovery.size = 2048;
  recovery.details = details(3);
  state.recovery_builds = {recovery};
  state.selected_recovery = "recovery-3/";
  // The boot-menu build copies the recovery build's fields and changes only its name and build
  // number.
  ImageBuild bootmenu = recovery;
  bootmenu.name = "bootmenu-5/";
  bootmenu.details = details(5);
  state.bootmenu_builds = {bootmenu};
  state.selected_bootmenu = "bootmenu-5/";
  SnapshotBuild snapshot;
  snapshot.name = "rootfs-42/";
  snapshot.label = "rootfs 42";
  // Tests point this at a temporary directory, so the rootfs manifest is read from disk, or is
  // missing.
  snapshot.url = snapshot_url;
  snapshot.profiles_loaded = true;
  // Minimal has only a full pack; desktop has a full and an incremental pack.
  snapshot.profiles = {
      SnapshotProfile{"Minimal", "42", image("https://images.example/rootfs-42/minimal.zst"), std::nullopt},
      SnapshotProfile{"desktop", "42", image("https://images.example/rootfs-42/desktop_full.zst"),
                      image("https://images.example/rootfs-42/desktop_inc.zst")},
  };
  state.snapshot_builds = {snapshot};
  state.selected_snapshot = "rootfs-42/";
  return state;
}

// A dry custom run, with automount and the UFS check switched off.
Options dry_run_options() {
  Options options;
  options.dry_run = true;
  options.custom = true;
  options.automount = false;
  options.ufs_check = false;
  return options;
}

// Stores the state's selection in a fresh Controller and runs the install
// on this thread; returns the result and the log.
struct DryRun {
  Result<void> result;
  std::vector<std::string> log;
};

// `before` sees the Controller before the install starts.
DryRun run_dry(const InstallerState& state, const Options& options = dry_run_options(),
               const std::function<void(Controller&)>& before = {}) {
  auto controller = Controller::create(options, {});
  // Each selected_* field is dereferenced, so the state must name a target, u-boot, boot menu,
  // recovery and snapshot; custom_state sets all of them.
  test::updates(*controller).store_board(state.board);
  test::updates(*controller).store_targets(state.targets);
  test::updates(*controller).store_target_choice(*state.selected_target);
  test::updates(*controller).store_fetch_mode(state.fetch);
  test::updates(*controller)
      .store_catalog_lists(state.uboot_builds, state.bootmenu_builds, state.recovery_builds, state.snapshot_builds);
  test::updates(*controller).store_uboot_choice(*state.selected_uboot);
  test::updates(*controller).store_bootmenu_choice(*state.selected_bootmenu);
  test::updates(*controller).store_recovery_choice(*state.selected_recovery);
  test::updates(*controller).store_snapshot_choice(*state.selected_snapshot);
  for (const auto& extra : state.extra_profiles)
    test::updates(*controller).store_extra_profile(extra, true);
  if (before)
    before(*controller);
  // Count the log lines already present, so the returned log holds only what the install added.
  const auto logged = controller->snapshot().log.size();
  auto updates = test::updates(*controller);
  // run_install_job runs on the calling thread, which is why the stop test can take this thread's
  // id before the call.
  auto result = run_install_job(updates, controller->snapshot());
  const LogLines all = controller->snapshot().log;
  // Slice off the lines logged before the install.
  return {std::move(result), std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end())};
}

// The branmeta line of the dry run, or an empty string when it is absent, so a comparison fails
// instead of dereferencing end().
std::string metadata_line(const std::vector<std::string>& log) {
  const auto found = std::ranges::find_if(log, [](const std::string& line) {
    return line.starts_with("[dry-run] mount -o subvol=@Minimal /dev/mmcblk0p3; chroot: /usr/local/sbin/branmeta");
  });
  return found == log.end() ? std::string() : *found;
}

// A stop while the layout is read from the server ends the run there: a
// read that the stop ended chose no layout, so no fallback is named.
TEST(RunInstallDryRun, AStopDuringTheLayoutReadNamesNoLayout) {
  test::HttpServer server;
  test::TempDir dir;
  InstallerState state = custom_state(dir.str() + "/rootfs-42/");
  state.board.id = "brannix-one";
  // The layout path is derived from the board id set above.
  const std::string layout = "/boards/brannix-one/btrfs-layout.toml";
  server.put(layout, "label = \"served\"\n");
  test::Reply silent;
  // The reply holds back its headers for an hour, so the layout read blocks until the stop ends
  // it.
  silent.header_gap = std::chrono::hours(1);
  server.script(layout, {silent});
  Options options = dry_run_options();
  options.server = server.url("/");
  // While the read waits for the silent server.
  const pid_t reader = ::gettid();
  std::atomic<bool> waited = false;
  const auto run = run_dry(state, options, [&](Controller& controller) {
    // The handler runs when the layout request arrives: it waits until the reader is polling, then
    // raises the stop with SIGTERM.
    server.on_request([&](const test::Request&) {
      waited = test::wait_until_polling(reader);
      test::updates(controller).stop().request(SIGTERM);
    });
  });
  // Clear the handler so it cannot run after the captured locals are gone.
  server.on_request({});
  EXPECT_TRUE(waited) << "the layout read never waited";
  // Exactly one request shows that the stop ended the read without a retry.
  ASSERT_EQ(server.requests(layout).size(), 1u);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "interrupted by signal 15");
  const auto named =
      std::ranges::find_if(run.log, [](const std::string& line) { return line.starts_with("btrfs layout:"); });
  // No "btrfs layout:" line may appear, not even a fallback.
  EXPECT_EQ(named, run.log.end()) << *named;
}

TEST(RunInstallDryRun, AUsbTargetIsRefusedAfterTheFirstLine) {
  InstallerState state = custom_state("https://images.example/rootfs-42/");
  // A removable USB stick replaces the eMMC.
  state.targets = {StorageDevice{"/dev/sdz", "stick", 16ull << 30, 512, true, StorageKind::Usb}};
  state.selected_target = "/dev/sdz";
  const auto run = run_dry(state);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "/dev/sdz (USB) is not a boot-ROM capable target");
  // The only line is the run's summary, logged before the refusal.
  EXPECT_EQ(run.log, std::vector<std::string>{"target /dev/sdz (USB), u-boot u-boot 7, build rootfs 42, profiles: "
                                              "Minimal + desktop  [DRY RUN]"});
}

// While another installer installs, a dry run refuses as a real run would,
// before its first line: what it would clear, end or release as an earlier
// attempt's is the other's.
TEST(RunInstallDryRun, IsRefusedWhileAnotherInstallerHoldsTheLock) {
  // A temporary host root with a run/ directory, where another process holds the installer lock
  // file.
  test::TempDir board;
  board.mkdir("run");
  test::LockHolder other = test::LockHolder::start((board / "run/brannixos-installer.lock").string());
  // Host paths resolve under the temporary root for the rest of this test, so the driver finds the
  // held lock.
  const ScopedHostRoot root(board.str());
  const auto run = run_dry(custom_state("https://images.example/rootfs-42/"));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(),
            fmt::format("another brannixos-installer (pid {}) is installing; wait for it to end", other.pid()));
  // The refusal comes before the summary line, so nothing at all is logged.
  EXPECT_EQ(run.log, std::vector<std::string>{});
}

// A blkdiscard line marks the first step that acts on the target.
bool touches_the_target(const std::vector<std::string>& log) {
  return std::ranges::any_of(log, [](const std::string& line) { return line.starts_with("blkdiscard "); });
}

TEST(RunInstallDryRun, AnUnsafeProfileNameIsRefusedBeforeTheDiscard) {
  InstallerState state = custom_state("https://images.example/rootfs-42/");
  // A profile whose name contains a comma and has only an incremental pack.
  state.snapshot_builds[0].profiles.push_back(SnapshotProfile{
      "desk,top", "42", std::nullopt, image("https://images.example/rootfs-42/desk,top_42_stock_inc_pack.zst")});
  const auto run = run_dry(state);
  ASSERT_FALSE(run.result);
  // The name is refused before any discard of the target.
  EXPECT_EQ(run.result.error(), "invalid profile name \"desk,top\": it contains \",\"");
  EXPECT_FALSE(touches_the_target(run.log)) << fmt::format("{}", fmt::join(run.log, "\n"));
}

// Code that nothing vouches for: one artifact over plain http without a
// published digest. Refused before anything else, in a dry run too.
struct TrustCase {
  // The target kind for the case, the change that moves one artifact to plain_url, and the label
  // used in the refusal.
  const char* name;
  StorageKind kind;
  std::function<void(InstallerState&, const std::string& url)> change;
  std::string label;
};

const std::string plain_url = "http://images.example/plain/artifact.bin";

std::vector<TrustCase> trust_cases() {
  // The boot-menu and recovery cases use a UFS target, because an eMMC takes neither image and the
  // artifact would never be checked.
  return {
      {"uboot", StorageKind::Emmc, [](InstallerState& s, const std::string& url) { s.uboot_builds[0].image_url = url; },
       "u-boot image"},
      {"boot_menu", StorageKind::Ufs,
       [](InstallerState& s, const std::string& url) { s.bootmenu_builds[0].image_url = url; }, "boot menu image"},
      {"recovery", StorageKind::Ufs,
       [](InstallerState& s, const std::string& url) { s.recovery_builds[0].image_url = url; }, "recovery image"},
      {"home_seed", StorageKind::Emmc,
       [](InstallerState& s, const std::string& url) { s.snapshot_builds[0].home_seed = image(url); }, "/home seed"},
      {"full_pack", StorageKind::Emmc,
       [](InstallerState& s, const std::string& url) { s.snapshot_builds[0].profiles[0].full_pack = image(url); },
       "Minimal (full)"},
      {"incremental_pack", StorageKind::Emmc,
       [](InstallerState& s, const std::string& url) {
         s.snapshot_builds[0].profiles[1].incremental_pack = image(url);
       },
       "desktop (incremental)"},
  };
}

// Names the parameter in gtest output instead of dumping its bytes.
void PrintTo(const TrustCase& c, std::ostream* out) {
  *out << c.name;
}

class RunInstallTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(RunInstallTrust, APlainHttpArtifactWithoutDigestIsRefusedFirst) {
  const auto& c = GetParam();
  InstallerState state = custom_state("https://images.example/rootfs-42/");
  if (c.kind == StorageKind::Ufs) {
    // A 64 GiB UFS device with 4096-byte sectors replaces the eMMC.
    state.targets = {StorageDevice{"/dev/sdz", "KLUDG4UHDB", 64ull << 30, 4096, false, StorageKind::Ufs}};
    state.selected_target = "/dev/sdz";
  }
  c.change(state, plain_url);
  // The refusal must come first whether images are streamed or verified first.
  for (const FetchMode fetch : {FetchMode::Stream, FetchMode::VerifyFirst}) {
    state.fetch = fetch;
    const auto run = run_dry(state);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), fmt::format("refusing {}: {} comes over plain http and no sha256 is published for it",
                                              c.label, plain_url));
    // Only the first line: nothing was cleared, checked or staged first.
    EXPECT_EQ(run.log.size(), 1u) << fmt::format("{}", fmt::join(run.log, "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Artifacts, RunInstallTrust, ::testing::ValuesIn(trust_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the install record says of the rootfs build, as the build-metadata
// line shows it.
struct RecordCase {
  // The change made to the state or temporary directory, the expected install JSON, and the prefix
  // of the expected rootfs warning.
  const char* name;
  std::function<void(InstallerState&, const test::TempDir&)> change;
  std::string json;
  std::string warning;  // empty: none
};

// The u-boot component as written from details(7).
const std::string uboot_component = R"("u-boot":{"build":{"number":7},"sourcestamps":[]})";

std::vector<RecordCase> record_cases() {
  return {
      {"details_read_from_the_build_manifest",
       [](InstallerState&, const test::TempDir& dir) {
         // The record lists builder before number, not in the manifest's key order.
         dir.write("rootfs-42/manifest.json", R"({"build":{"number":42,"builder":"rootfs"},"sourcestamps":[]})");
       },
       R"({"mode":"custom","components":{"rootfs":{"build":{"builder":"rootfs","number":42},"sourcestamps":[]},)" +
           uboot_component + "}}",
       ""},
      {"manifest_missing", [](InstallerState&, const test::TempDir&) {},
       R"({"mode":"custom","components":{)" + uboot_component + "}}", "warning: rootfs manifest: "},
      {"details_already_loaded",
       [](InstallerState& state, const test::TempDir&) { state.snapshot_builds[0].details = details(41); },
       R"({"mode":"custom","components":{"rootfs":{"build":{"number":41},"sourcestamps":[]},)" + uboot_component + "}}",
       ""},
  };
}

void PrintTo(const RecordCase& c, std::ostream* out) {
  *out << c.name;
}

class RunInstallRecord : public ::testing::TestWithParam<RecordCase> {};

// The metadata step is still reached when the boot-menu and recovery images are skipped, and
// neither image appears in the record.
TEST_P(RunInstallRecord, ReachesTheMetadataStepWithoutTheImagesAnEmmcDoesNotGet) {
  const auto& c = GetParam();
  test::TempDir dir;
  InstallerState state = custom_state(dir.str() + "/rootfs-42/");
  c.change(state, dir);
  const auto run = run_dry(state);
  ASSERT_TRUE(run.result) << run.result.error();
  // The record is written inside the Minimal subvolume and copied to the second partition of the
  // eMMC.
  EXPECT_EQ(metadata_line(run.log),
            fmt::format("[dry-run] mount -o subvol=@Minimal /dev/mmcblk0p3; chroot: /usr/local/sbin/branmeta -d "
                        "/run/branmeta.img set --json install {}; /run/branmeta.img -> /dev/mmcblk0p2",
                        c.json));
  std::vector<std::string> warnings;
  // Collect every rootfs warning; at most one is expected.
  std::ranges::copy_if(run.log, std::back_inserter(warnings),
                       [](const std::string& line) { return line.starts_with("warning: rootfs"); });
  if (c.warning.empty()) {
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings.front().starts_with(c.warning)) << warnings.front();
    // Each warning ends by saying that the rootfs build will not be recorded.
    EXPECT_TRUE(warnings.front().ends_with("; its build will not be recorded")) << warnings.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunInstallRecord, ::testing::ValuesIn(record_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix
