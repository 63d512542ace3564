// The install through the terminal UI as a person at the serial console
// runs it: the unchanged installer on a namespace eMMC (a loop-backed disk
// in brannix-tui-host's private mount namespace) of a fixture Brannix One,
// driven in tmux. A dry run shows the install view and leaves the disk as
// it was; a real run of a bundle from the bucket leaves an installed disk.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/install/gpt.hpp"
#include "support/bundle_fixture.hpp"
#include "support/installed_disk.hpp"
#include "support/loop_device.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/profile_packs.hpp"
#include "tui/console.hpp"
#include "tui/emmc_runs.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstallConsole : public EmmcConsole, protected ScreenChecks {
 protected:
  // The installer and its namespace end before the disk's loops go, also
  // when the test failed half-way.
  void TearDown() override {
    session.reset();
    EmmcConsole::TearDown();
  }

  void open(std::vector<std::string> arguments, int columns = 100, int rows = 30, const std::string& term = "vt100") {
    arguments.emplace_back("--no-ufs-check");
    auto started = start_console(*board, arguments, columns, rows, term, &*emmc);
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
    shows("Phase   : ready");
  }

  // "q" ends the installer, which ends well.
  void quit() {
    keys({"q"});
    auto end = session->wait_for_end();
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->signal, std::nullopt);
    EXPECT_EQ(end->code, 0);
  }

  // Waits for the install view, then for the end of the install; a failed
  // one ends the wait at once.
  std::string install_end() {
    shows("Phase : ");
    return shows_install_end();
  }

  // Alt+i and the run to its end: the install view in place of the
  // activity view, the phase done over a full bar, and the log keeping its
  // newest line in sight, just above the panel's bottom border.
  std::string install_to_the_end() {
    keys({"M-i"});
    const std::string screen = install_end();
    EXPECT_TRUE(rows_in_order(screen, {"Phase : done", "[########################] 100%", "", "Log:"})) << screen;
    EXPECT_EQ(screen.find("Activity:"), std::string::npos) << screen;
    EXPECT_NE(screen_row(screen, -3).find("installation complete"), std::string::npos) << screen;
    return screen;
  }

  // The bucket's one bundle, whose install fails at the receive of its
  // first pack: the packs are no send streams, though their digests match.
  void serve_a_bundle_that_fails() {
    BundleSpec bundle;
    bundle.uboot_boards = bundle.bootmenu_boards = bundle.recovery_boards = {"brannix-one"};
    BucketSpec bucket;
    bucket.channels = {{"stable", {{"brannixos-2025.01", bundle}}}};
    board->serve(bucket);
  }
};

class DryRunInstall : public InstallConsole, public ::testing::WithParamInterface<std::string> {};

// The install view replaces the activity view: the phase and the bar, then
// the log, which follows its newest line; the run's lines only say what a
// real run would write, and the disk is as it was.
TEST_P(DryRunInstall, ShowsTheInstallViewAndWritesNothing) {
  const std::string& term = GetParam();
  // Something on the disk that any write would change.
  {
    std::fstream out(emmc->image(), std::ios::binary | std::ios::in | std::ios::out);
    for (const std::uint64_t at : {loader_first_byte, metadata_first_byte, root_first_byte}) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "old contents";
    }
  }
  const auto before = image_fingerprint(emmc->image());
  ASSERT_TRUE(before) << before.error();

  // Minimal's full pack, desktop's incremental one, a /home seed.
  BundleSpec bundle;
  bundle.uboot_boards = bundle.bootmenu_boards = bundle.recovery_boards = {"brannix-one"};
  bundle.packs = {"minimal_42_stock_pack.zst", "desktop_42_stock_inc_pack.zst", "home_42_pack.zst"};
  const fs::path archive = board->dir() / "bundles/brannixos-2025.01-dry.tar.zst";
  write_bundle_archive(archive, bundle);

  open({"--dry-run", "--bundle", archive.string()}, 100, 30, term);
  choose_local_bundle();
  // Every extra profile of an opened bundle is chosen at first.
  shows("Profiles: Minimal, desktop");
  const std::string screen = install_to_the_end();
  ASSERT_NE(screen.find("Phase : done"), std::string::npos) << screen;
  // The run's last lines, and none of its first (scrolled away).
  EXPECT_TRUE(rows_in_order(screen, {"[dry-run] syncfs /run/brannixos-install",
                                     "[dry-run] umount -R /run/brannixos-install", "installation complete"}))
      << screen;
  EXPECT_EQ(screen.find("target /dev/mmcblk0 (eMMC)"), std::string::npos) << screen;
  // The main list stays beside it; a dry run offers no reboot.
  EXPECT_NE(screen_row(screen, 0).find("Selections"), std::string::npos) << screen;
  EXPECT_EQ(screen_row(screen, -1), "<Install>  <Refresh>  <Quit>") << screen;

  quit();
  session.reset();
  EXPECT_TRUE(emmc->tool_calls().empty());
  ASSERT_TRUE(emmc->detach());
  EXPECT_EQ(image_fingerprint(emmc->image()), before);
}

INSTANTIATE_TEST_SUITE_P(Terminals, DryRunInstall, ::testing::Values("vt100", "linux"),
                         [](const auto& info) { return info.param; });

// What a person does at the console: the target (the one eMMC, chosen
// already), the bundle from the bucket (with its desktop profile), Install; the
// real run leaves the disk installed as the pipeline's own tests find it.
TEST_F(InstallConsole, ARealInstallFromTheBucketLeavesAnInstalledDisk) {
  InstalledBundle installed;
  installed.uboot_path = "u-boot/brannix-one/u-boot-rockchip.bin";
  if (in_private_mount_namespace()) {
    auto device = enter_namespace_emmc();
    ASSERT_TRUE(device) << device.error();
    expect_installed_root(handed_over("BRANNIX_TEST_IMAGE"), "/run/check", installed);
    return;
  }
  if (const std::string why = profile_packs_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  BundleSpec bundle;
  bundle.uboot_boards = bundle.bootmenu_boards = bundle.recovery_boards = {"brannix-one"};
  add_packs_to_bundle(bundle,
                      build_profile_packs(board->dir() / "packs", standard_packs(installed.profiles, installed.build)));
  BucketSpec bucket;
  bucket.channels = {{"stable", {{"brannixos-2025.01", bundle}}}};
  board->serve(bucket);

  open({"--no-dry-run"});
  choose_bucket_bundle();
  shows("Profiles: Minimal, desktop");
  const std::string screen = install_to_the_end();
  ASSERT_NE(screen.find("Phase : done"), std::string::npos) << screen;
  // A real run that ended well offers the reboot.
  EXPECT_NE(screen_row(screen, -1).find("<Reboot>"), std::string::npos) << screen;
  // The mount points the run made went with it (the installer, still
  // running, shows its namespace).
  for (const char* made : {"run/brannixos-install", "run/brannixos-install-root"})
    EXPECT_FALSE(fs::exists(fs::path(fmt::format("/proc/{}/root", session->pid())) / made)) << made;
  quit();
  session.reset();
  ASSERT_TRUE(emmc->detach());
  expect_installed_image(emmc->image(), 512, installed);
  auto variables = emmc->handover();
  variables.emplace_back("BRANNIX_TEST_IMAGE", emmc->image().string());
  rerun_in_private_mount_namespace(variables);
}

// A failed install is the run's exit status also when the person quits
// well after its end: the run says how the install ended and exits 1.
TEST_F(InstallConsole, QuitAfterAFailedInstallEndsTheRunWithOne) {
  serve_a_bundle_that_fails();

  EmmcRuns runs(*board, *emmc);
  runs.start({});
  runs.choose_bucket_bundle();
  runs.start_install();
  const std::string screen = runs.wait_for_install_end();
  ASSERT_NE(screen.find("Phase : failed"), std::string::npos) << screen;
  // It failed with its filesystem mounted; the mount point went with it.
  EXPECT_FALSE(fs::exists(runs.namespace_path("/run/brannixos-install")));
  EXPECT_FALSE(fs::exists(runs.namespace_path("/run/brannixos-install-root")));
  // The install has ended: nothing is left to wait for at the quit.
  runs.quit();
  const auto end = runs.wait_for_run_end(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(end->left, 0);
  const std::string errors = runs.errors();
  EXPECT_TRUE(errors.starts_with("installation failed: ")) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_TRUE(errors.ends_with("\n")) << errors;
  runs.stop();
}

// A real install that fails at a step with a long command: the phase
// line is cut with "…" at the panel's edge, and the install log, which
// follows its newest line, shows the run's last line whole, wrapped at the
// panel's width: the phase's cause, as the phase line begins it.
TEST_F(InstallConsole, AFailedInstallShowsItsCauseWholeInTheLog) {
  serve_a_bundle_that_fails();

  open({"--no-dry-run"}, 80, 24);
  choose_bucket_bundle();
  keys({"M-i"});
  const std::string screen = install_end();
  ASSERT_NE(screen.find("Phase : failed: "), std::string::npos) << screen;
  // The phase line, cut: it ends in "…" at the panel's border.
  const std::string phase = screen_row(screen, row_of(screen, "Phase : failed: "));
  ASSERT_NE(phase.find("…│"), std::string::npos) << screen;
  const std::size_t from = phase.find("Phase : failed: ") + std::string("Phase : failed: ").size();
  const std::string begun = phase.substr(from, phase.find("…│") - from);
  // The log's last line is the whole of it.
  const auto log = details_log(screen, "Log:");
  ASSERT_FALSE(log.empty()) << screen;
  const std::string last = log.back();
  ASSERT_TRUE(last.starts_with("installation failed: ")) << screen;
  const std::string cause = last.substr(std::string("installation failed: ").size());
  EXPECT_TRUE(without_spaces(cause).starts_with(without_spaces(begun))) << screen;
  EXPECT_GT(without_spaces(cause).size(), without_spaces(begun).size()) << screen;
  EXPECT_NE(cause.find("exited with exit status"), std::string::npos) << screen;
  keys({"q"});
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->code, 1);
}

// --- the demo's board: brannix-tui-host with an eMMC of its own ---

struct HostEnd {
  std::string name;
  bool killed;  // the installer is killed instead of quitting
  int code;     // the host's exit code
};

void PrintTo(const HostEnd& row, std::ostream* out) {
  *out << row.name;
}

class DemoBoard : public ::testing::Test, protected ScreenChecks, public ::testing::WithParamInterface<HostEnd> {
 protected:
  void SetUp() override {
    if (const std::string why = emmc_console_unavailable(); !why.empty())
      GTEST_SKIP() << why;
    board = std::make_unique<ConsoleBoard>();
  }

  void TearDown() override { session.reset(); }

  std::unique_ptr<ConsoleBoard> board;
};

// The installer sees a 32 GiB eMMC while it runs; however it ends, its
// loop device and image are gone afterwards.
TEST_P(DemoBoard, TheEmmcLastsAsLongAsTheInstaller) {
  const HostEnd& row = GetParam();
  const fs::path dir = board->dir() / "board";
  std::vector<std::string> argv = {
      BRANNIX_TUI_HOST,  "--new-emmc", dir.string(), "--device-tree", (board->dir() / "device-tree").string(), "--",
      BRANNIX_INSTALLER, "--tui",      "--dry-run",  "--no-ufs-check"};
  const std::vector<std::string> catalog = board->catalog_options();
  argv.insert(argv.end(), catalog.begin(), catalog.end());
  auto started = TmuxSession::start({.argv = std::move(argv), .columns = 100, .rows = 30, .term = "vt100"});
  ASSERT_TRUE(started) << started.error();
  session.emplace(std::move(*started));
  shows("Target  : /dev/mmcblk0 [eMMC] 32.0 GiB — BJTD4R");
  ASSERT_FALSE(lost);
  const fs::path image = dir / "emmc.img";
  EXPECT_EQ(loops_backed_by(image).size(), 1u);

  if (row.killed) {
    // The installer is the host's one child.
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", session->pid()));
    int installer = 0;
    ASSERT_TRUE(children >> installer);
    ASSERT_EQ(::kill(installer, SIGKILL), 0);
  } else {
    keys({"q"});
  }
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->code, row.code);
  EXPECT_EQ(loops_backed_by(image), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(image));
}

INSTANTIATE_TEST_SUITE_P(Ends, DemoBoard,
                         ::testing::Values(HostEnd{"Quit", false, 0}, HostEnd{"InstallerKilled", true, 128 + SIGKILL}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix::test
