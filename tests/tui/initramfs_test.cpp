// The installer as the board starts it: the stripped executable that
// `cmake --install` lays out, in a root that holds only what the README
// lists for an initramfs, started as the kernel starts init (an
// environment of HOME=/ and TERM alone, no PATH, no LANG), chrooted, in a
// private mount and network namespace of a fixture Brannix One with a
// namespace eMMC, on its serial console (tmux, TERM=linux). The main menu
// and the details are whole, a dry run of a bundle directory ends in
// "installation complete", a root whose one locale is the one LANG names
// draws in it, and a root without terminfo ends with a line that says so,
// never an abort.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/bundle_fixture.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/program_run.hpp"
#include "tui/console.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view installer = "/usr/bin/brannixos-installer";

// What the README's list puts into the root besides the executable: the
// directories its init mounts on, the locale, the terminal descriptions,
// the CA bundle and the resolver's files. The dry run starts no program,
// so the tools of a real install are not needed here.
constexpr const char* mount_points[] = {"dev", "proc", "sys", "run"};
constexpr const char* terminals[] = {"linux", "vt100", "vt220"};
constexpr const char* terminfo_dirs[] = {"/usr/share/terminfo", "/lib/terminfo", "/etc/terminfo"};
constexpr std::string_view locale = "/usr/lib/locale/C.utf8";
constexpr std::string_view ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

// The host's description of a terminal, or empty.
fs::path host_terminfo(std::string_view name) {
  for (const char* dir : terminfo_dirs) {
    const fs::path entry = fs::path(dir) / name.substr(0, 1) / name;
    if (fs::is_regular_file(entry))
      return entry;
  }
  return {};
}

// Why the root cannot be built here, or empty.
std::string root_unavailable() {
  if (!fs::is_directory(locale))
    return fmt::format("no {} here to put into the root", locale);
  for (const char* name : terminals)
    if (host_terminfo(name).empty())
      return fmt::format("no terminfo entry for {} here to put into the root", name);
  return {};
}

class InitramfsRoot : public ::testing::Test, protected ScreenChecks {
 protected:
  void SetUp() override {
    if (const std::string why = emmc_console_unavailable(); !why.empty())
      GTEST_SKIP() << why;
    if (const std::string why = root_unavailable(); !why.empty())
      GTEST_SKIP() << why;
    board = std::make_unique<ConsoleBoard>();
    build_root();
  }

  void TearDown() override {
    session.reset();
    if (emmc) {
      auto detached = emmc->detach();
      EXPECT_TRUE(detached) << detached.error();
    }
  }

  fs::path root() const { return board->dir() / "root"; }

  // The executable as it ships, and the README's list.
  void build_root() {
    auto installed = run_program(
        {.argv = {BRANNIX_CMAKE_COMMAND, "--install", BRANNIX_BUILD_DIR, "--prefix", (root() / "usr").string()}});
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(installed->status && installed->status->success()) << installed->output << installed->errors;
    ASSERT_TRUE(fs::is_regular_file(root() / installer.substr(1)));

    for (const char* dir : mount_points)
      fs::create_directories(root() / dir);
    fs::create_directories(root() / locale.substr(1));
    fs::copy(locale, root() / locale.substr(1), fs::copy_options::recursive);
    for (const char* name : terminals) {
      const fs::path entry = root() / "usr/share/terminfo" / std::string(1, name[0]) / name;
      fs::create_directories(entry.parent_path());
      fs::copy_file(host_terminfo(name), entry);
    }
    if (fs::is_regular_file(ca_bundle)) {
      fs::create_directories((root() / ca_bundle.substr(1)).parent_path());
      fs::copy_file(ca_bundle, root() / ca_bundle.substr(1));
    }
    board->dir().write("root/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n");
    board->dir().write("root/etc/resolv.conf", "nameserver 127.0.0.1\n");

    BundleSpec bundle;
    bundle.uboot_boards = bundle.bootmenu_boards = bundle.recovery_boards = {"brannix-one"};
    bundle.packs = {"minimal_42_stock_pack.zst", "desktop_42_stock_inc_pack.zst", "home_42_pack.zst"};
    write_bundle_dir(root() / "bundle", bundle);
  }

  // The installer in the root, with its default options and the bundle
  // directory; on the namespace eMMC, or on the fixture board's eMMC that
  // is no disk (enough for a run that ends before the disk).
  void start(bool with_disk, int columns = 100, const std::vector<std::string>& environment = {}) {
    if (with_disk) {
      auto made = NamespaceEmmc::create(board->dir().path(), emmc_disk_size, 512, BRANNIX_DISK_TOOLS);
      ASSERT_TRUE(made) << made.error();
      emmc.emplace(std::move(*made));
    }
    std::vector<std::string> argv = {BRANNIX_TUI_HOST};
    if (with_disk)
      argv.emplace_back("--emmc");
    else
      argv.insert(argv.end(), {"--sys", (board->dir() / "host/sys").string()});
    for (const std::string& variable : environment)
      argv.insert(argv.end(), {"--first-run-env", variable});
    argv.insert(argv.end(), {"--device-tree", (board->dir() / "device-tree").string(), "--initramfs",
                             root().string(), "--", std::string(installer), "--bundle", "/bundle"});
    auto started = TmuxSession::start({.argv = std::move(argv),
                                       .columns = columns,
                                       .rows = 30,
                                       .term = "linux",
                                       .environment = emmc ? emmc->handover()
                                                           : std::vector<std::pair<std::string, std::string>>{}});
    ASSERT_TRUE(started) << started.error();
    session.emplace(std::move(*started));
  }

  std::unique_ptr<ConsoleBoard> board;
  std::optional<NamespaceEmmc> emmc;
};

TEST_F(InitramfsRoot, ShowsTheWholeMenuAndCompletesADryRun) {
  start(true);
  ASSERT_TRUE(session);
  // No display: the terminal UI alone. Offline (no network), the bucket
  // and the image server fail at once; the local bundle is offered all the
  // same.
  std::string screen = shows("Phase   : ready");
  EXPECT_NE(screen_row(screen, 0).find("┌"), std::string::npos) << screen;
  EXPECT_NE(screen_row(screen, 0).find("Selections"), std::string::npos) << screen;
  EXPECT_TRUE(rows_in_order(screen, {"Source  ((select)) ›", "Device  (/dev/mmcblk0", "Profiles  (Minimal) ›",
                                     "Fetch  (verify first) ›", "Install  (incomplete)"}));
  EXPECT_TRUE(rows_in_order(screen, {"Board   : Brannix One (brannix,one-rev-f0b0c1)", "Board id: brannix-one",
                                     "Phase   : ready", "[------------------------] 0%", "", "Source  : (select)",
                                     "Target  : /dev/mmcblk0 [eMMC] 4.0 GiB", "U-Boot  : —", "Bootmenu: —",
                                     "Recovery: —", "Snapshot: —", "Profiles: Minimal", "Fetch   : verify first",
                                     "Ready   : no", "", "Activity:"}));
  // The start-up worker and the frontends log side by side.
  const std::vector<std::string> log = details_log(screen, "Activity:");
  for (const char* line : {"GUI skipped: no DRM/KMS display found", "discovering board identity…"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << "\n" << screen;
  EXPECT_EQ(screen_row(screen, -1), "<Refresh>  <Quit>") << screen;

  choose_local_bundle();
  keys({"M-i"});
  shows("Phase : ");
  screen = shows_install_end();
  ASSERT_NE(screen.find("Phase : done"), std::string::npos) << screen;
  EXPECT_TRUE(rows_in_order(screen, {"[dry-run] syncfs /run/brannixos-install",
                                     "[dry-run] umount -R /run/brannixos-install", "installation complete"}))
      << screen;

  keys({"q"});
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->signal, std::nullopt);
  EXPECT_EQ(end->code, 0);
  session.reset();
  EXPECT_TRUE(emmc->tool_calls().empty());
}

// An initramfs that carries the locale LANG names, from a locale archive,
// and not C.utf8 (a folder of its own, not in Debian's archive): the
// terminal UI draws in that locale, the frame in box-drawing characters
// and every row with its non-ASCII text.
TEST_F(InitramfsRoot, DrawsInTheLocaleLangNames) {
  constexpr std::string_view named = "en_US.UTF-8";
  if (!fs::is_regular_file("/usr/share/i18n/locales/en_US") || ::access("/usr/bin/localedef", X_OK) != 0)
    GTEST_SKIP() << "no localedef and en_US source here (libc-bin, locales) to compile the root's locale";
  fs::remove_all(root() / locale.substr(1));
  auto compiled = run_program({.argv = {"/usr/bin/localedef", "--prefix=" + root().string(), "-i", "en_US", "-f",
                                        "UTF-8", std::string(named)}});
  ASSERT_TRUE(compiled) << compiled.error();
  ASSERT_TRUE(compiled->status && compiled->status->success()) << compiled->output << compiled->errors;
  ASSERT_TRUE(fs::is_regular_file(root() / "usr/lib/locale/locale-archive"));
  ASSERT_FALSE(fs::exists(root() / locale.substr(1)));

  start(false, 100, {fmt::format("LANG={}", named)});
  ASSERT_TRUE(session);
  const std::string screen = shows("Phase   : ready");
  EXPECT_NE(screen_row(screen, 0).find("┌"), std::string::npos) << screen;
  EXPECT_TRUE(rows_in_order(screen, {"Source  ((select)) ›", "Device  (/dev/mmcblk0", "Profiles  (Minimal) ›",
                                     "Fetch  (verify first) ›", "Install  (incomplete)"}))
      << screen;
  EXPECT_TRUE(rows_in_order(screen, {"Source  : (select)", "Target  : /dev/mmcblk0 [eMMC]", "U-Boot  : —"})) << screen;
  keys({"q"});
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->code, 0);
}

// The console's description missing: the terminal frontend ends before
// it takes the terminal, with the one line the person needs, and exit 1.
TEST_F(InitramfsRoot, WithoutTerminfoEndsWithALineNotAnAbort) {
  fs::remove_all(root() / "usr/share/terminfo");
  // Wide enough for the whole line on one row.
  start(false, 200);
  ASSERT_TRUE(session);
  auto end = session->wait_for_end();
  ASSERT_TRUE(end) << end.error();
  const std::string screen = session->screen().value_or("");
  EXPECT_EQ(end->signal, std::nullopt) << screen;
  EXPECT_EQ(end->code, 1) << screen;
  EXPECT_NE(screen.find("error: tui: no terminal description for TERM=linux or vt100 (looked in /.terminfo, "
                        "/etc/terminfo, /lib/terminfo, /usr/share/terminfo)"),
            std::string::npos)
      << screen;
}

}  // namespace
}  // namespace brannix::test
