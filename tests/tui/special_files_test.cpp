// A bundle on a path whose files are not all files: a FIFO, a device, a
// kernel file or a link to one where an artifact, a manifest or an archive
// should be. The unchanged installer, at the serial console on a
// namespace eMMC, lists what it can, and an install of such a bundle is
// refused before the disk is touched, in both fetch modes, with nothing
// left in its cache. Each wait is bounded: a read that blocks fails the
// test instead of hanging it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/install/gpt.hpp"
#include "support/bundle_fixture.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "tui/console.hpp"
#include "tui/emmc_runs.hpp"

namespace brannix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond what a refused install or the discovery takes.
constexpr auto bounded_wait = 90s;

constexpr std::string_view uboot_image = "u-boot/brannix-one/u-boot-rockchip.bin";
constexpr std::string_view minimal_pack = "profile-packs/minimal_42_stock_pack.zst";

// What stands where a file of the bundle should be.
enum class Standin { Fifo, LinkToFifo, LinkToZero, LinkToTty, LinkToProcFile };

void replace_with(const fs::path& file, Standin standin) {
  fs::remove(file);
  switch (standin) {
    case Standin::Fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
      return;
    case Standin::LinkToFifo: {
      const fs::path fifo = file.string() + ".fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
      fs::create_symlink(fifo, file);
      return;
    }
    case Standin::LinkToZero:
      fs::create_symlink("/dev/zero", file);
      return;
    case Standin::LinkToTty:
      fs::create_symlink("/dev/tty", file);
      return;
    // A kernel file passes for a regular one (an empty one, by its size).
    case Standin::LinkToProcFile:
      fs::create_symlink("/proc/self/status", file);
      return;
  }
}

BundleSpec special_bundle() {
  BundleSpec bundle;
  bundle.uboot_boards = bundle.bootmenu_boards = bundle.recovery_boards = {"brannix-one"};
  return bundle;
}

class SpecialFiles : public EmmcConsole {
 protected:
  void TearDown() override {
    if (runs)
      runs->stop();
    EmmcConsole::TearDown();
  }

  // Starts the installer with `arguments` and the default cache in the
  // namespace's /run; the start waits for the end of discovery.
  void start(std::vector<std::string> arguments) {
    runs.emplace(*board, *emmc);
    runs->start({.arguments = std::move(arguments), .fixture_cache = false});
  }

  // The end of the install on the screen, within the bounded wait.
  std::string install_end() {
    auto screen = runs->tmux()->wait_until(
        [](const std::string& text) {
          const auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
          return (has("Phase : done") && has("installation complete")) ||
                 (has("Phase : failed") && has("installation failed"));
        },
        "the end of the install", bounded_wait);
    EXPECT_TRUE(screen) << screen.error();
    return screen.value_or("");
  }

  // "q", and the run's standard error once it has ended.
  std::string quit() {
    runs->quit();
    const auto end = runs->wait_for_run_end(1);
    EXPECT_TRUE(end);
    if (end) {
      EXPECT_EQ(end->code, 1);
      EXPECT_EQ(end->left, 0);
    }
    return runs->errors();
  }

  std::optional<EmmcRuns> runs;
};

struct SpecialArtifact {
  std::string name;
  std::string_view file;  // of the bundle
  Standin standin;
  bool stream = false;    // --fetch stream
};

void PrintTo(const SpecialArtifact& row, std::ostream* out) {
  *out << row.name;
}

class SpecialArtifacts : public SpecialFiles, public ::testing::WithParamInterface<SpecialArtifact> {};

// The bundle is listed (its manifest is a file) and chosen; its install
// fails on the artifact that is no file, before anything reaches the
// disk: no discard, no table, no partition probed, and the cache holds
// nothing of it afterwards.
TEST_P(SpecialArtifacts, RefuseTheInstallBeforeTheDiskIsTouched) {
  const SpecialArtifact& row = GetParam();
  const fs::path dir = board->dir() / "bundles/special";
  write_bundle_dir(dir, special_bundle());
  ASSERT_NO_FATAL_FAILURE(replace_with(dir / row.file, row.standin));
  // Something on the disk that a discard or any write would change.
  {
    std::fstream out(emmc->image(), std::ios::binary | std::ios::in | std::ios::out);
    for (const std::uint64_t at : {std::uint64_t{0}, loader_first_byte, metadata_first_byte, root_first_byte}) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "old contents";
    }
  }
  const auto before = image_fingerprint(emmc->image());
  ASSERT_TRUE(before) << before.error();

  std::vector<std::string> arguments = {"--no-dry-run", "--bundle", dir.string()};
  if (row.stream)
    arguments.insert(arguments.end(), {"--fetch", "stream"});
  start(arguments);
  runs->choose_local_bundle();
  runs->start_install();
  const std::string screen = install_end();
  ASSERT_FALSE(runs->failed());
  ASSERT_NE(screen.find("Phase : failed"), std::string::npos) << screen;
  // Still running, the installer's namespace shows what the run left.
  EXPECT_FALSE(fs::exists(runs->cache_dir())) << fmt::format("{}", fmt::join(files_below(runs->cache_dir()), ", "));
  EXPECT_FALSE(fs::exists(runs->namespace_path("/run/brannixos-install")));
  EXPECT_EQ(quit(), fmt::format("installation failed: open {}/{}: not a regular file\n", dir.string(), row.file));

  runs->stop();
  EXPECT_EQ(emmc->tool_calls(), std::vector<std::string>{});
  ASSERT_TRUE(emmc->detach());
  EXPECT_EQ(image_fingerprint(emmc->image()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Standins, SpecialArtifacts,
    ::testing::Values(SpecialArtifact{"UbootFifo", uboot_image, Standin::Fifo},
                      SpecialArtifact{"UbootLinkToFifoStreamed", uboot_image, Standin::LinkToFifo, true},
                      SpecialArtifact{"PackFifoStreamed", minimal_pack, Standin::Fifo, true},
                      SpecialArtifact{"PackLinkToFifo", minimal_pack, Standin::LinkToFifo},
                      SpecialArtifact{"UbootLinkToZero", uboot_image, Standin::LinkToZero},
                      SpecialArtifact{"UbootLinkToZeroStreamed", uboot_image, Standin::LinkToZero, true},
                      SpecialArtifact{"UbootLinkToTtyStreamed", uboot_image, Standin::LinkToTty, true},
                      SpecialArtifact{"UbootLinkToProcFile", uboot_image, Standin::LinkToProcFile},
                      SpecialArtifact{"PackLinkToProcFileStreamed", minimal_pack, Standin::LinkToProcFile, true}),
    [](const auto& info) { return info.param.name; });

// A --bundle directory whose manifest is a FIFO, and a FIFO named like an
// archive, are no bundles: discovery ends, and the one real bundle beside
// them is offered and installs (a dry run).
TEST_F(SpecialFiles, AFifoForAManifestOrAnArchiveDoesNotHoldDiscovery) {
  const fs::path bad_dir = board->dir() / "bundles/fifo-manifest";
  write_bundle_dir(bad_dir, special_bundle());
  ASSERT_NO_FATAL_FAILURE(replace_with(bad_dir / "manifest.json", Standin::Fifo));
  const fs::path bad_archive = board->dir() / "bundles/fifo.tar.zst";
  ASSERT_NO_FATAL_FAILURE(replace_with(bad_archive, Standin::Fifo));
  const fs::path good = board->dir() / "bundles/good";
  write_bundle_dir(good, special_bundle());

  start({"--dry-run", "--bundle", bad_dir.string(), "--bundle", bad_archive.string(), "--bundle", good.string()});
  ASSERT_FALSE(runs->failed()) << "discovery did not end";
  runs->choose_local_bundle();
  runs->start_install();
  const std::string screen = install_end();
  EXPECT_NE(screen.find("Phase : done"), std::string::npos) << screen;
}

}  // namespace
}  // namespace brannix::test
