// A killed install is completed by a plain re-run: the unchanged installer
// runs a real install from the bucket on a namespace eMMC, is killed while
// a step's tool holds at a gate (support/tool_hold.hpp), and is started
// again in the same mount namespace (what the killed run left mounted is
// still there); the same choices then install the disk, and nothing stays
// mounted or staged.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/base/fd.hpp"
#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"
#include "support/installed_disk.hpp"
#include "support/loop_device.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/profile_packs.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_hold.hpp"
#include "tui/emmc_runs.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

// What the cache keeps free beyond the staged copies.
constexpr std::uint64_t cache_headroom = 64ull << 20;

struct KillPoint {
  std::string name;
  // The call the kill comes during: it holds until the run has ended.
  HeldCall held;
  int signal = SIGKILL;
  bool stream = false;  // --fetch stream
  // The target's filesystem is mounted at the kill.
  bool mounted = false;
  bool small_run = false;  // /run holds the cache and a little more than the staged copies
  // A stop does not cut the held step (a clean-up step), its bound does:
  // the gate stays closed, and the run ends once the bound has killed the
  // step, leaving its mount.
  bool outlasts_a_stop = false;
  // Instead of a held call: the first run's kernel-install holds by itself
  // (and started a descendant that left its process group) until something
  // ends it; the kill follows its line.
  bool hold_kernel_install = false;
};

void PrintTo(const KillPoint& row, std::ostream* out) {
  *out << row.name;
}

InstalledBundle installed_bundle() {
  InstalledBundle installed;
  installed.profiles = {"minimal"};
  installed.uboot_path = "u-boot/brannix-one/u-boot-rockchip.bin";
  return installed;
}

// The packs in `dir`, built there first when the executable that built
// them is not this one.
std::vector<BuiltPack> packs_in(const fs::path& dir) {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0)
    throw std::runtime_error(fmt::format("stat /proc/self/exe: {}", std::strerror(errno)));
  const std::string identity = fmt::format("{} {}.{:09}\n", self.st_size, self.st_mtim.tv_sec, self.st_mtim.tv_nsec);
  std::vector<BuiltPack> packs;
  std::string built_by;
  std::getline(std::ifstream(dir / "identity"), built_by);
  if (built_by + "\n" == identity) {
    std::ifstream names(dir / "names");
    for (std::string name; std::getline(names, name);)
      packs.push_back(BuiltPack{name, dir / "packs" / name, {}, 0});
    if (!packs.empty())
      return packs;
  }
  const fs::path fresh = dir.string() + ".new";
  fs::remove_all(fresh);
  packs = build_profile_packs(fresh / "packs", standard_packs(installed_bundle().profiles, installed_bundle().build));
  {
    std::ofstream names(fresh / "names");
    for (const BuiltPack& pack : packs)
      names << pack.file_name << "\n";
    std::ofstream(fresh / "identity") << identity;
  }
  fs::remove_all(dir);
  fs::rename(fresh, dir);
  for (BuiltPack& pack : packs)
    pack.path = dir / "packs" / pack.file_name;
  return packs;
}

// The packs, built once for each build of this test and shared by its
// rows (ctest runs each row in a process of its own): kept in the build
// tree with the identity of the executable that built them. Rows run
// beside each other, so all of this, through the reading of the packs into
// `bundle`, holds a lock on the directory that holds them: the first row
// builds, the others wait and then read.
void add_shared_packs(BundleSpec& bundle) {
  const fs::path dir = BRANNIX_RERUN_PACKS_DIR;
  const std::string lock_path = dir.parent_path().string();
  const Fd lock(::open(lock_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock)
    throw std::runtime_error(fmt::format("open {}: {}", lock_path, std::strerror(errno)));
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX);
  } while (locked < 0 && errno == EINTR);
  if (locked < 0)
    throw std::runtime_error(fmt::format("flock {}: {}", lock_path, std::strerror(errno)));
  add_packs_to_bundle(bundle, packs_in(dir));
}

// Quits `console` in its run `run`: the run ends with `code`, leaving no
// process behind.
void quit_ending_with(EmmcRuns& console, int run, int code) {
  console.quit();
  const auto ended = console.wait_for_run_end(run);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, code);
  EXPECT_EQ(ended->left, 0);
}

// A namespace eMMC and a bucket serving one bundle, for real installs.
class EmmcInstall : public EmmcConsole {
 protected:
  static void TearDownTestSuite() {
    delete bundle;
    bundle = nullptr;
  }

  void SetUp() override {
    EmmcConsole::SetUp();
    if (IsSkipped() || HasFatalFailure() || in_private_mount_namespace())
      return;
    if (const std::string why = profile_packs_unavailable(); !why.empty())
      GTEST_SKIP() << why;
    if (!bundle) {
      bundle = new BundleSpec;
      bundle->uboot_boards = bundle->bootmenu_boards = bundle->recovery_boards = {"brannix-one"};
      add_shared_packs(*bundle);
    }
    BucketSpec bucket;
    bucket.channels = {{"stable", {{"brannixos-2025.01", *bundle}}}};
    board->serve(bucket);
  }

  void TearDown() override {
    if (second)
      second->stop();
    if (runs)
      runs->stop();
    EmmcConsole::TearDown();
  }

  // The bytes that staging copies into the cache: every file of the bundle
  // but its manifest.
  static std::uint64_t staged_bytes() {
    std::uint64_t sum = 0;
    for (const std::string& path : bundle_paths(*bundle)) {
      const auto extra = bundle->extra_files.find(path);
      sum += extra != bundle->extra_files.end() ? extra->second.size() : artifact_content(path).size();
    }
    return sum;
  }

  // The bundle as one archive on the command line, offered as the local
  // bundle: its unpack goes into the default cache in the runs' /run.
  EmmcRunsStart from_archive(EmmcRunsStart start) {
    const fs::path archive = board->dir() / "archive/brannixos-2025.01.tar.zst";
    write_bundle_archive(archive, *bundle);
    start.arguments.insert(start.arguments.end(), {"--bundle", archive.string()});
    start.fixture_cache = false;
    local_bundle = true;
    return start;
  }

  void choose_bundle() {
    if (local_bundle)
      runs->choose_local_bundle();
    else
      runs->choose_bucket_bundle();
  }

  // Starts the session's runs and, for a moment of the install, installs
  // the bucket's bundle (or the local one) until that moment: until the
  // first run's `held` call holds, or until a step that holds by itself
  // shows its `holding_line`.
  void run_until(EmmcRunsStart start, const std::optional<HeldCall>& held, const std::string& holding_line = "") {
    if (held) {
      hold.emplace(board->dir() / "hold", *held);
      const auto variables = hold->environment();
      start.first_run_environment.insert(start.first_run_environment.end(), variables.begin(), variables.end());
    }
    runs.emplace(*board, *emmc);
    runs->start(start);
    if (held || !holding_line.empty()) {
      choose_bundle();
      runs->start_install();
      if (hold)
        runs->wait_for_hold(*hold);
      else
        runs->wait_for_log(holding_line);
    }
    ASSERT_FALSE(runs->failed());
  }

  // run_until that moment, then `signal_number` to the installer.
  void signal_at(EmmcRunsStart start, const std::optional<HeldCall>& held, const std::string& holding_line,
                 int signal_number) {
    ASSERT_NO_FATAL_FAILURE(run_until(std::move(start), held, holding_line));
    runs->kill_installer(signal_number);
    ASSERT_FALSE(runs->failed());
  }

  // After the first run's end: its held call was ended with it, not let
  // go (a release finds nobody at the gate).
  void expect_held_call_ended() {
    if (hold) {
      EXPECT_FALSE(hold->release()) << "the held call \"" << hold->held_call() << "\" outlived the run";
    }
  }

  // The plain re-run: the same choices, the same Install, to its end.
  void rerun_to_the_end() {
    runs->wait_for_ready();
    choose_bundle();
    runs->start_install();
    const std::string screen = runs->wait_for_install_end();
    ASSERT_FALSE(runs->failed());
    EXPECT_NE(screen.find("installation complete"), std::string::npos) << screen;
  }

  // "q" ends the second run well, with no process left.
  void quit_second_run() {
    ASSERT_NO_FATAL_FAILURE(quit_ending_with(*runs, 2, 0));
  }

  // The session over, the disk holds `installed`: its image, and its root
  // as a namespace re-run of the test reads it.
  void expect_installed_disk(const InstalledBundle& installed) {
    runs->stop();
    ASSERT_TRUE(emmc->detach());
    expect_installed_image(emmc->image(), 512, installed);
    auto variables = emmc->handover();
    variables.emplace_back("BRANNIX_TEST_IMAGE", emmc->image().string());
    rerun_in_private_mount_namespace(variables);
  }

  // That namespace re-run's part.
  static void expect_installed_root_inside(const InstalledBundle& installed) {
    auto device = enter_namespace_emmc();
    ASSERT_TRUE(device) << device.error();
    expect_installed_root(handed_over("BRANNIX_TEST_IMAGE"), "/run/check", installed);
  }

  // One bundle for every row: Minimal's full pack and a /home seed.
  static BundleSpec* bundle;
  std::optional<ToolHold> hold;
  std::optional<EmmcRuns> runs;
  // A second console's installer, in the namespace of `runs`.
  std::optional<EmmcRuns> second;
  bool local_bundle = false;
};

BundleSpec* EmmcInstall::bundle = nullptr;

class KilledInstall : public EmmcInstall, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledInstall, APlainRerunCompletesIt) {
  const KillPoint& row = GetParam();
  const InstalledBundle installed = installed_bundle();
  if (in_private_mount_namespace())
    return expect_installed_root_inside(installed);
  EmmcRunsStart start{.runs = 2};
  if (row.stream)
    start.arguments.insert(start.arguments.end(), {"--fetch", "stream"});
  if (row.hold_kernel_install)
    start.first_run_environment.emplace_back(kernel_install_hold_variable, "1");
  if (row.small_run) {
    // Room for one run's staged copies and half as much again: enough for
    // an install, not for a second set beside the first.
    start.run_size = std::to_string(cache_headroom + staged_bytes() + staged_bytes() / 2);
    start.fixture_cache = false;
  }
  const std::optional<HeldCall> held =
      row.hold_kernel_install ? std::nullopt : std::optional<HeldCall>(row.held);
  ASSERT_NO_FATAL_FAILURE(signal_at(start, held, "kernel-install: holding", row.signal));
  const bool bounded = row.outlasts_a_stop && row.signal != SIGKILL;
  const auto killed = runs->wait_for_run_end(1, bounded ? install_wait : screen_wait_default);
  ASSERT_TRUE(killed);
  expect_held_call_ended();
  if (bounded) {
    // Interrupted, the held clean-up killed at its bound, and what it
    // held is left mounted for the next attempt.
    EXPECT_EQ(killed->code, 1);
    EXPECT_EQ(killed->left, 0);
    EXPECT_EQ(runs->mounts_below("/run/brannixos-install"), std::vector<std::string>{"/run/brannixos-install"});
  } else if (row.signal == SIGKILL) {
    EXPECT_EQ(killed->signal, SIGKILL);
    // What the kill left mounted: the target's filesystem, where the step
    // runs on it.
    EXPECT_EQ(!runs->mounts_below("/run/brannixos-install").empty(), row.mounted)
        << fmt::format("{}", fmt::join(runs->namespace_mounts(), "\n"));
  } else {
    // Interrupted and cleaned up, and no child outlives it.
    EXPECT_EQ(killed->code, 1);
    EXPECT_EQ(killed->left, 0);
    EXPECT_EQ(runs->mounts_below("/run/brannixos-install"), std::vector<std::string>{});
  }

  ASSERT_NO_FATAL_FAILURE(rerun_to_the_end());

  // Nothing of either run is mounted or staged now.
  EXPECT_EQ(runs->mounts_below("/run/brannixos-install"), std::vector<std::string>{});
  EXPECT_EQ(runs->mounts_below("/run/brannixos-install-root"), std::vector<std::string>{});
  EXPECT_EQ(files_below(runs->cache_dir()), std::vector<std::string>{});

  ASSERT_NO_FATAL_FAILURE(quit_second_run());
  expect_installed_disk(installed);
}

std::vector<KillPoint> kill_points() {
  const std::vector<KillPoint> points = {
      {.name = "Discard", .held = {"blkdiscard -f /dev/mmcblk0"}},
      // The GPT is written, the boot images are not yet.
      {.name = "AfterTheGpt", .held = {"partprobe /dev/mmcblk0"}},
      {.name = "Mkfs", .held = {"mkfs.btrfs *"}},
      {.name = "SeedReceive", .held = {"btrfs receive *"}, .mounted = true},
      {.name = "MinimalReceive", .held = {"btrfs receive *", 2}, .mounted = true},
      {.name = "Snapshot", .held = {"btrfs subvolume snapshot * */@minimal"}, .mounted = true},
      // The kernel-install script's chroot into the profile, after its mounts.
      {.name = "KernelInstall", .held = {"chroot * /bin/sh -eu"}, .mounted = true},
      // What the chroot runs ends with the run: the re-run starts only once
      // every process of the first has ended (the host waits for them),
      // and finds nothing that still uses its mounts.
      {.name = "SlowChrootKernelInstall", .mounted = true, .hold_kernel_install = true},
      {.name = "Metadata", .held = {"chroot * /usr/local/sbin/branmeta *"}, .mounted = true},
      // The unmount also ends what a stop cut short, so a stop waits for it,
      // within the unmount's bound.
      {.name = "FinalUnmount", .held = {"umount /run/brannixos-install"}, .mounted = true, .outlasts_a_stop = true},
      {.name = "StreamReceive", .held = {"btrfs receive *", 2}, .stream = true, .mounted = true},
      // The killed run's staged copies fill the small /run.
      {.name = "SmallRun", .held = {"blkdiscard -f /dev/mmcblk0"}, .small_run = true},
  };
  std::vector<KillPoint> rows;
  for (const int signal_number : {SIGKILL, SIGTERM})
    for (KillPoint point : points) {
      point.name += signal_number == SIGKILL ? "Sigkill" : "Sigterm";
      point.signal = signal_number;
      rows.push_back(std::move(point));
    }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Points, KilledInstall, ::testing::ValuesIn(kill_points()),
                         [](const auto& info) { return info.param.name; });

// --- a clean-up unmount that hangs ---

// The final unmount never ends: its bound kills it, the run says what it
// left mounted, and the install fails; the next run clears the mount as
// an earlier attempt's and installs the disk.
class CleanupUnmount : public EmmcInstall {};

TEST_F(CleanupUnmount, ThatHangsIsEndedAtItsBoundAndItsMountLeftForTheNextRun) {
  const InstalledBundle installed = installed_bundle();
  if (in_private_mount_namespace())
    return expect_installed_root_inside(installed);
  ASSERT_NO_FATAL_FAILURE(run_until({.runs = 2}, HeldCall{"umount /run/brannixos-install"}));
  const std::string cause = "`umount /run/brannixos-install` did not end within 30 s";
  runs->wait_for_log("warning: /run/brannixos-install is left mounted");
  const std::string screen = runs->wait_for_install_end();
  ASSERT_FALSE(runs->failed());
  EXPECT_NE(screen.find("Phase : failed"), std::string::npos) << screen;
  expect_held_call_ended();
  EXPECT_EQ(runs->mounts_below("/run/brannixos-install"), std::vector<std::string>{"/run/brannixos-install"});
  ASSERT_NO_FATAL_FAILURE(quit_ending_with(*runs, 1, 1));
  EXPECT_EQ(runs->errors(), fmt::format("installation failed: {}\n", cause));

  ASSERT_NO_FATAL_FAILURE(rerun_to_the_end());
  ASSERT_NO_FATAL_FAILURE(quit_second_run());
  expect_installed_disk(installed);
}

// --- two installers on one board ---

struct FirstInstallAt {
  std::string name;
  HeldCall held;  // the first install holds there while the second starts
  bool mounted = false;  // the first's filesystem is mounted then
  // The lock's file removed before the second starts (by a person who
  // takes it for a stale one): the lock holds all the same, and its
  // holder is named by the listener on its name.
  bool lock_file_removed = false;
  // The second in a network namespace of its own, where the lock's name
  // is not seen: with the file removed, nothing of the lock shows.
  bool own_network = false;
  // A tmpfs over /run while the first runs: the second sees no lock file
  // at all (nor its name, which follows /run), only the first's mounts.
  bool run_covered = false;
  // The first held inside its kernel step instead (`held` unused): its
  // kernel-install waits at a gate in the chroot, using the chroot's mounts.
  bool kernel_install_gate = false;
};

// The gate of a held kernel-install, in the chroot's own /run.
constexpr std::string_view kernel_install_gate = "/run/kernel-install.gate";

// Runs `argv` in the mount namespace of the process `host`.
void in_namespace_of(pid_t host, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(host), "-m", "--"});
  const auto ran = tool_output(argv);
  ASSERT_TRUE(ran) << ran.error();
}

void PrintTo(const FirstInstallAt& row, std::ostream* out) {
  *out << row.name;
}

// Quits `console`, whose install was refused while the installer
// `holder` names held the lock: its run ends with 1, leaving no process,
// and its standard error holds that refusal.
void quit_refused_by_lock(EmmcRuns& console, std::string_view holder) {
  ASSERT_NO_FATAL_FAILURE(quit_ending_with(console, 1, 1));
  EXPECT_EQ(console.errors(),
            fmt::format("installation failed: another brannixos-installer (pid {}) is installing; wait for it to end\n",
                        holder));
}

class SecondInstaller : public EmmcInstall, public ::testing::WithParamInterface<FirstInstallAt> {};

// An installer started at a second console while the first installs
// refuses before it clears, removes or writes anything; the first then
// completes its install.
TEST_P(SecondInstaller, RefusesWhileTheFirstInstallsAndTouchesNothing) {
  const FirstInstallAt& row = GetParam();
  const InstalledBundle installed = installed_bundle();
  if (in_private_mount_namespace())
    return expect_installed_root_inside(installed);
  if (row.kernel_install_gate) {
    EmmcRunsStart start;
    start.first_run_environment.emplace_back(kernel_install_gate_variable, kernel_install_gate);
    ASSERT_NO_FATAL_FAILURE(
        run_until(start, std::nullopt, fmt::format("kernel-install: held at {}", kernel_install_gate)));
  } else {
    ASSERT_NO_FATAL_FAILURE(run_until({}, row.held));
  }
  // What the first install has so far: its staged copies, its mounts.
  const pid_t first = runs->installer_pid_inside();
  // Below /run, where the installer mounts: the host's other mounts are
  // copies that another test's clean-up may take away meanwhile (a
  // directory removed takes the mounts on it in every namespace).
  const std::vector<std::string> mounts = runs->mounts_below("/run");
  const std::vector<std::string> staged = files_below(runs->cache_dir());
  const std::vector<std::string> calls = emmc->tool_calls();
  EXPECT_NE(staged, std::vector<std::string>{});
  EXPECT_EQ(!runs->mounts_below("/run/brannixos-install").empty(), row.mounted);
  if (row.lock_file_removed) {
    ASSERT_TRUE(fs::remove(runs->namespace_path("/run/brannixos-installer.lock")));
  }
  if (row.run_covered) {
    ASSERT_NO_FATAL_FAILURE(in_namespace_of(runs->host_pid(), {"mount", "-t", "tmpfs", "tmpfs", "/run"}));
  }

  second.emplace(*board, *emmc);
  if (row.own_network) {
    // The bucket is out of its reach: the same bundle as an archive.
    const fs::path archive = board->dir() / "second/brannixos-2025.01.tar.zst";
    write_bundle_archive(archive, *bundle);
    second->start({.arguments = {"--no-dry-run", "--bundle", archive.string()}, .join = &*runs, .own_network = true});
    second->choose_local_bundle();
  } else {
    second->start({.join = &*runs});
    second->choose_bucket_bundle();
  }
  second->start_install();
  (void)second->wait_for_install_end();
  // Not fatal: what the first then makes of its install shows what a
  // second that went on did to it.
  EXPECT_NO_FATAL_FAILURE(quit_refused_by_lock(*second, std::to_string(first)));
  if (row.run_covered) {
    ASSERT_NO_FATAL_FAILURE(in_namespace_of(runs->host_pid(), {"umount", "/run"}));
  }
  // Nothing of the first's was touched: its mounts, its staged copies and
  // the disk's stand-ins are as they were, and its call still holds (the
  // gate finds it there).
  EXPECT_EQ(runs->mounts_below("/run"), mounts);
  EXPECT_EQ(files_below(runs->cache_dir()), staged);
  EXPECT_EQ(emmc->tool_calls(), calls);

  const auto released =
      row.kernel_install_gate
          ? release_kernel_install_gate(runs->namespace_path(fmt::format("/run/brannixos-install-root{}",
                                                                          kernel_install_gate)))
          : hold->release();
  EXPECT_TRUE(released) << released.error();
  const std::string screen = runs->wait_for_install_end();
  ASSERT_FALSE(runs->failed());
  EXPECT_NE(screen.find("installation complete"), std::string::npos) << screen;
  ASSERT_NO_FATAL_FAILURE(quit_ending_with(*runs, 1, 0));
  expect_installed_disk(installed);
}

INSTANTIATE_TEST_SUITE_P(Moments, SecondInstaller,
                         ::testing::Values(FirstInstallAt{"KernelInstall", {"chroot * /bin/sh -eu"}, true},
                                           // Staged, the disk not yet touched.
                                           FirstInstallAt{"Discard", {"blkdiscard -f /dev/mmcblk0"}},
                                           FirstInstallAt{"KernelInstallLockFileRemoved",
                                                          {"chroot * /bin/sh -eu"},
                                                          true,
                                                          true},
                                           // Nothing of the lock seen: the look at the running
                                           // processes finds the first, whose kernel-install
                                           // runs on the mounts the second would clear.
                                           FirstInstallAt{.name = "KernelInstallUnseenLock",
                                                          .mounted = true,
                                                          .lock_file_removed = true,
                                                          .own_network = true,
                                                          .kernel_install_gate = true},
                                           FirstInstallAt{.name = "KernelInstallRunCovered",
                                                          .mounted = true,
                                                          .lock_file_removed = true,
                                                          .run_covered = true,
                                                          .kernel_install_gate = true}),
                         [](const auto& info) { return info.param.name; });

// --- a second console on an SD card that the first installs onto ---

// The card's old table: a small first partition without a filesystem and
// a second one with an ext4, which every installer mounts at its start to
// look for bundles on it.
constexpr std::string_view old_card_table = "label: gpt\nstart=2048, size=16384\nstart=18432, size=131072\n";
constexpr std::uint64_t old_filesystem_start = 18432 * 512;
constexpr std::uint64_t old_filesystem_size = 131072 * 512;

class OldSdCard : public EmmcInstall {
 protected:
  void make_old_card() {
    auto made = emmc->make_sd_card(old_card_table);
    ASSERT_TRUE(made) << made.error();
    LoopSettings window;
    window.offset = old_filesystem_start;
    window.size_limit = old_filesystem_size;
    auto loop = LoopDevice::attach(emmc->image(), window);
    ASSERT_TRUE(loop) << loop.error();
    ASSERT_TRUE(tool_output({"mkfs.ext4", "-q", "-F", loop->path()}));
  }

  // The bucket's Minimal pack: its download holds part way until the
  // server's holds are let go.
  void hold_the_minimal_pack_download() {
    for (const std::string& path : bundle_paths(*bundle))
      if (path.find("minimal_") != std::string::npos) {
        Reply held;
        held.stall_after = 4096;
        held.hold = true;
        board->server().script("/files/bundles/stable/brannixos-2025.01/" + path, {held});
        return;
      }
    FAIL() << "the bundle has no Minimal pack";
  }
};

class SecondConsoleOnAnSdCard : public OldSdCard {};

// The first installer installs onto the card: its own mount of the card
// goes, and its download is held. A second console's installer (a dry
// run) starts meanwhile: it mounts nothing of the media and says so once,
// and its install is refused as a real run's would be, before it clears or
// previews anything; the first completes. A Refresh after the first's end
// mounts the media as usual.
TEST_F(SecondConsoleOnAnSdCard, MountsNothingWhileTheFirstInstallsOntoIt) {
  const InstalledBundle installed = installed_bundle();
  if (in_private_mount_namespace())
    return expect_installed_root_inside(installed);
  ASSERT_NO_FATAL_FAILURE(make_old_card());
  ASSERT_NO_FATAL_FAILURE(hold_the_minimal_pack_download());
  runs.emplace(*board, *emmc);
  // Wide, so that each awaited line of the log fits on one row.
  runs->start({.automount = true, .columns = 160});
  runs->wait_for_log("mounted /dev/mmcblk0p2 read-only at /run/brannixos-media/mmcblk0p2");
  runs->choose_target("/dev/mmcblk0 [SD]");
  runs->choose_bucket_bundle();
  runs->start_install();
  ASSERT_TRUE(board->server().wait_until_holding(install_wait)) << "the Minimal pack's download never began";
  ASSERT_FALSE(runs->failed());
  EXPECT_EQ(runs->mounts_below("/run/brannixos-media"), std::vector<std::string>{});
  const pid_t first = runs->installer_pid_inside();

  second.emplace(*board, *emmc);
  second->start({.arguments = {}, .automount = true, .join = &*runs, .columns = 160});
  // Its discovery has ended: what it would have mounted is mounted now.
  ASSERT_EQ(runs->mounts_below("/run/brannixos-media"), std::vector<std::string>{})
      << "the second console mounted the card that the first installs onto";
  second->wait_for_log(fmt::format(
      "removable media not mounted: another brannixos-installer (pid {}) is installing; wait for it to end", first));
  second->choose_target("/dev/mmcblk0 [SD]");
  second->choose_bucket_bundle();
  second->start_install();
  const std::string refused = second->wait_for_install_end();
  ASSERT_FALSE(second->failed());
  EXPECT_EQ(refused.find("[dry-run]"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("earlier attempt"), std::string::npos) << refused;

  board->server().release_holds();
  const std::string screen = runs->wait_for_install_end();
  ASSERT_FALSE(runs->failed());
  EXPECT_NE(screen.find("installation complete"), std::string::npos) << screen;

  // The first has ended its install: a Refresh mounts the card again, now
  // with the filesystem that install made.
  second->refresh();
  second->wait_for_log("mounted /dev/mmcblk0p3 read-only at /run/brannixos-media/mmcblk0p3");
  ASSERT_NO_FATAL_FAILURE(quit_refused_by_lock(*second, std::to_string(first)));
  second->stop();
  ASSERT_NO_FATAL_FAILURE(quit_ending_with(*runs, 1, 0));
  expect_installed_disk(installed);
}

// An installer killed at its menu after its discovery mounted the card
// leaves that mount behind, and nothing that could read from it lives: the
// next run's install onto the card unmounts it as an earlier attempt's,
// is not refused as one on a disk in use, and installs the card.
class KilledAtTheMenu : public OldSdCard {};

TEST_F(KilledAtTheMenu, ItsMountOfTheCardIsReleasedByTheNextRunsInstall) {
  const InstalledBundle installed = installed_bundle();
  if (in_private_mount_namespace())
    return expect_installed_root_inside(installed);
  ASSERT_NO_FATAL_FAILURE(make_old_card());
  runs.emplace(*board, *emmc);
  runs->start({.runs = 2, .automount = true, .columns = 160});
  runs->wait_for_log("mounted /dev/mmcblk0p2 read-only at /run/brannixos-media/mmcblk0p2");
  // The card chosen: the killed run's screen, which stays on the terminal,
  // is then told from the next run's own.
  runs->choose_target("/dev/mmcblk0 [SD]");
  runs->kill_installer(SIGKILL);
  const auto killed = runs->wait_for_run_end(1);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(runs->mounts_below("/run/brannixos-media"), std::vector<std::string>{"/run/brannixos-media/mmcblk0p2"});

  runs->wait_for_log("Target  : —");
  runs->wait_for_ready();
  runs->choose_target("/dev/mmcblk0 [SD]");
  runs->choose_bucket_bundle();
  runs->start_install();
  const std::string screen = runs->wait_for_install_end();
  ASSERT_FALSE(runs->failed());
  EXPECT_NE(screen.find("installation complete"), std::string::npos) << screen;
  // Nothing of either run is mounted from the card now.
  EXPECT_EQ(runs->mounts_below("/run/brannixos-media"), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(quit_second_run());
  EXPECT_EQ(runs->errors(), "installation complete\n");
  expect_installed_disk(installed);
}

// The install onto the card releases the installer's own mount of it
// first; that unmount hangs, and SIGTERM comes: the run ends at once with
// "installation interrupted by signal 15", not when the unmount returns,
// and the hanging unmount ends with it.
class HangingMediaUnmount : public OldSdCard {};

TEST_F(HangingMediaUnmount, AStopEndsTheInstallAtOnce) {
  if (in_private_mount_namespace())
    return;
  ASSERT_NO_FATAL_FAILURE(make_old_card());
  hold.emplace(board->dir() / "hold", HeldCall{"umount /run/brannixos-media/mmcblk0p2"});
  EmmcRunsStart start{.automount = true, .columns = 160};
  start.first_run_environment = hold->environment();
  runs.emplace(*board, *emmc);
  runs->start(start);
  runs->wait_for_log("mounted /dev/mmcblk0p2 read-only at /run/brannixos-media/mmcblk0p2");
  runs->choose_target("/dev/mmcblk0 [SD]");
  runs->choose_bucket_bundle();
  runs->start_install();
  runs->wait_for_hold(*hold);
  ASSERT_FALSE(runs->failed());
  runs->kill_installer(SIGTERM);
  // Far less than the unmount's bound of 30 s, and than the hold's.
  const auto ended = runs->wait_for_run_end(1, std::chrono::seconds(10));
  ASSERT_TRUE(ended) << "the run waited for the hanging unmount after SIGTERM";
  expect_held_call_ended();
  EXPECT_EQ(ended->signal, std::nullopt);
  EXPECT_EQ(ended->code, 1);
  EXPECT_EQ(ended->left, 0);
  EXPECT_EQ(runs->errors(), "installation interrupted by signal 15\n");
}

// --- the stop signals as events of the program ---

struct SignalPoint {
  std::string name;
  int signal;
  std::optional<HeldCall> held;  // the call the signal comes during; none: at the menu
  int code;
  std::string errors;    // the run's standard error
  bool archive = false;  // the bundle as an archive, unpacked into /run
};

void PrintTo(const SignalPoint& row, std::ostream* out) {
  *out << row.name;
}

class SignalledInstall : public EmmcInstall, public ::testing::WithParamInterface<SignalPoint> {};

// SIGTERM and SIGINT stop the install, clean up and end the run with 1;
// SIGHUP ends the terminal UI, and without a GUI the run waits for the
// install and says how it ended; at the menu each one ends the run as a
// quit does. No process outlives the run, nothing stays mounted, and a
// plain re-run installs the disk.
TEST_P(SignalledInstall, EndsTheRunAsDecidedAndARerunCompletes) {
  const SignalPoint& row = GetParam();
  const InstalledBundle installed = installed_bundle();
  if (in_private_mount_namespace())
    return expect_installed_root_inside(installed);
  const EmmcRunsStart start{.runs = 2};
  ASSERT_NO_FATAL_FAILURE(signal_at(row.archive ? from_archive(start) : start, row.held, "", row.signal));
  const bool installing = row.held.has_value();
  if (installing && row.signal == SIGHUP) {
    // The hang-up found the install running: the run waits for it, and
    // the held call goes on.
    ASSERT_NO_FATAL_FAILURE(runs->wait_for_errors("waiting for the running install to finish…"));
    const auto released = hold->release();
    ASSERT_TRUE(released) << released.error();
  }
  // After a hang-up the install goes on to its end.
  const auto ended = runs->wait_for_run_end(1, installing ? install_wait : screen_wait_default);
  ASSERT_TRUE(ended);
  if (row.signal != SIGHUP)
    expect_held_call_ended();
  EXPECT_EQ(ended->signal, std::nullopt);
  EXPECT_EQ(ended->code, row.code);
  EXPECT_EQ(ended->left, 0);
  EXPECT_EQ(runs->errors(), row.errors);
  EXPECT_EQ(runs->mounts_below("/run/brannixos-install"), std::vector<std::string>{});
  EXPECT_EQ(runs->mounts_below("/run/brannixos-install-root"), std::vector<std::string>{});
  // Nothing staged or unpacked outlives the run; the cache the install
  // made in /run goes too.
  EXPECT_EQ(files_below(runs->cache_dir()), std::vector<std::string>{});
  if (row.archive) {
    EXPECT_FALSE(fs::exists(runs->cache_dir()));
  }

  ASSERT_NO_FATAL_FAILURE(rerun_to_the_end());
  ASSERT_NO_FATAL_FAILURE(quit_second_run());
  // The second run says how its install ended.
  EXPECT_EQ(runs->errors(), row.errors + "installation complete\n");
  EXPECT_EQ(files_below(runs->cache_dir()), std::vector<std::string>{});
  expect_installed_disk(installed);
}

std::vector<SignalPoint> signal_points() {
  const std::vector<std::pair<std::string, std::optional<HeldCall>>> moments = {
      {"DuringTheReceive", HeldCall{"btrfs receive *", 2}},
      {"DuringTheKernelInstall", HeldCall{"chroot * /bin/sh -eu"}},
      {"AtTheMenu", std::nullopt},
  };
  std::vector<SignalPoint> rows;
  for (const auto& [moment, held] : moments) {
    const bool installing = held.has_value();
    for (const auto& [name, number] : {std::pair{"Sigterm", SIGTERM}, {"Sigint", SIGINT}}) {
      rows.push_back({moment + name, number, held, installing ? 1 : 0,
                      installing ? fmt::format("installation interrupted by signal {}\n", number) : ""});
    }
    rows.push_back({moment + "Sighup", SIGHUP, held, 0,
                    installing ? "waiting for the running install to finish…\ninstallation complete\n" : ""});
  }
  // After the unpack of an archive bundle, its files staged: the discard
  // that follows the staging holds.
  rows.push_back({"ArchiveStagedSigterm", SIGTERM, HeldCall{"blkdiscard -f /dev/mmcblk0"}, 1,
                  "installation interrupted by signal 15\n", true});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledInstall, ::testing::ValuesIn(signal_points()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix::test
