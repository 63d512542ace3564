// Whole installs through run_install on a real Controller: a bundle with
// real profile packs (Btrfs send streams of busybox roots) installed onto
// the namespace eMMC, then checked in the disk image after every loop is
// gone; the failures that end a run; and the same bundle in dry-run.

#include "core/controller/install_job.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <linux/fs.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/bundle/open.hpp"
#include "core/controller/controller.hpp"
#include "support/controller_updates.hpp"
#include "core/install/gpt.hpp"
#include "core/removable/mount_table.hpp"
#include "core/storage/sysfs.hpp"
#include "options.hpp"
#include "support/bundle_fixture.hpp"
#include "support/controller_install.hpp"
#include "support/http_server.hpp"
#include "support/loop_device.hpp"
#include "support/installed_disk.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/profile_packs.hpp"
#include "support/recording_sink.hpp"
#include "support/sys_block_tree.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/timed_stop.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1u << 20;
constexpr std::uint64_t disk_size = 512 * MiB;
const std::string cache_dir = "/run/brannixos-cache";

[[maybe_unused]] const bool sigpipe_ignored = test::ignore_sigpipe();

std::string phase() {
  return test::handed_over("BRANNIX_TEST_PHASE");
}

// What the test hands the namespace run.
struct Handover {
  std::string bundle_dir;
  std::string image;
};

// --- outside: the bundle and the disk ---

struct Prepared {
  test::TempDir work;
  fs::path bundle_dir;
  std::optional<test::NamespaceEmmc> emmc;
};

std::string unavailable() {
  if (auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    return reason;
  return test::profile_packs_unavailable();
}

// Makes the disk in `dir`.
void make_emmc(Prepared& prepared, const fs::path& dir, const std::string& name = "mmcblk0") {
  auto emmc = test::NamespaceEmmc::create(dir, disk_size, 512, BRANNIX_DISK_TOOLS, name);
  ASSERT_TRUE(emmc) << emmc.error();
  prepared.emmc = std::move(*emmc);
}

// Writes `spec` as the run's bundle directory.
void write_bundle(Prepared& prepared, const test::BundleSpec& spec) {
  prepared.bundle_dir = prepared.work / "bundle";
  test::write_bundle_dir(prepared.bundle_dir, spec);
}

// Builds the packs of `packs` into a bundle directory (then lets `change`
// spoil it) and makes the disk.
// `replace` gives packs other bytes before the bundle lists them (file
// name -> content), so the manifest's sizes and digests still match.
void prepare(Prepared& prepared, const test::PacksSpec& packs, const std::function<void(const fs::path&)>& change = {},
             const std::map<std::string, std::string>& replace = {}, const std::string& disk_name = "mmcblk0") {
  const auto built = test::build_profile_packs(prepared.work / "packs", packs);
  test::BundleSpec bundle;
  test::add_packs_to_bundle(bundle, built);
  for (const auto& [file_name, content] : replace)
    bundle.extra_files["profile-packs/" + file_name] = content;
  write_bundle(prepared, bundle);
  if (change)
    change(prepared.bundle_dir);
  make_emmc(prepared, prepared.work.path(), disk_name);
}

// A bundle with Minimal's full pack and a /home seed, built in `prepared`.
test::BundleSpec minimal_bundle(const Prepared& prepared) {
  test::BundleSpec bundle;
  test::add_packs_to_bundle(bundle,
                            test::build_profile_packs(prepared.work / "packs", test::standard_packs({"minimal"}, "42")));
  return bundle;
}

void rerun(const Prepared& prepared, std::string_view phase_name,
           std::vector<std::pair<std::string, std::string>> extra = {}) {
  auto variables = prepared.emmc->handover();
  variables.emplace_back("BRANNIX_TEST_PHASE", phase_name);
  variables.emplace_back("BRANNIX_TEST_BUNDLE", prepared.bundle_dir.string());
  variables.emplace_back("BRANNIX_TEST_IMAGE", prepared.emmc->image().string());
  for (auto& variable : extra)
    variables.push_back(std::move(variable));
  test::rerun_in_private_mount_namespace(variables);
}

// --- inside: one install on a real Controller ---

// Each test runs twice: outside, it makes the bundle and the disk and runs
// itself again (rerun) in a private mount namespace whose eMMC is that
// disk; in there, `device` is that eMMC, entered before the test's body.
template <class Base>
class OnNamespaceEmmc : public Base {
 protected:
  void SetUp() override {
    if (!test::in_private_mount_namespace())
      return;
    auto entered = test::enter_namespace_emmc();
    ASSERT_TRUE(entered) << entered.error();
    device = std::move(*entered);
  }

  std::optional<StorageDevice> device;
};

class RunInstall : public OnNamespaceEmmc<::testing::Test> {};

Options install_options(bool dry_run, FetchMode fetch = FetchMode::VerifyFirst) {
  Options options;
  options.dry_run = dry_run;
  options.fetch = fetch;
  options.cache_dir = cache_dir;
  options.automount = false;
  options.ufs_check = false;
  return options;
}

// Installs the handed-over bundle on a real Controller whose install job
// is run_install.
InstallerState install_bundle(const StorageDevice& device, const Options& options,
                              const std::vector<std::string>& extras, const test::StateWatch& watch = {}) {
  const auto bundle = LocalBundle::from_dir(test::handed_over("BRANNIX_TEST_BUNDLE"));
  EXPECT_TRUE(bundle) << "the fixture bundle does not open";
  if (!bundle)
    return {};
  auto run = test::install_bundle(run_install_job, options, device, *bundle, extras, std::chrono::seconds(300), watch);
  EXPECT_TRUE(run) << run.error();
  if (!run)
    return {};
  EXPECT_TRUE(std::is_sorted(run->progress.begin(), run->progress.end()));
  return run->last;
}

bool nothing_left_mounted() {
  return mounts_at_or_below("/run/brannixos-install").empty() &&
         mounts_at_or_below("/run/brannixos-install-root").empty();
}

bool has_line(const InstallerState& state, std::string_view line) {
  return std::ranges::find(state.log, line) != state.log.end();
}

std::vector<std::string> lines_starting(const InstallerState& state, std::string_view prefix) {
  std::vector<std::string> lines;
  for (const auto& line : state.log)
    if (line.starts_with(prefix))
      lines.push_back(line);
  return lines;
}

std::string joined(const LogLines& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

// Nothing of the staging directory is left but, at most, the directory.
bool staging_dropped() {
  std::error_code error;
  return !fs::exists(cache_dir, error) || fs::is_empty(cache_dir, error);
}

// --- a complete real install ---

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void verify_installed_disk() {
  test::expect_installed_root(test::handed_over("BRANNIX_TEST_IMAGE"), "/run/check", {});
}

TEST_F(RunInstall, ARealRunInstallsTheWholeBundle) {
  if (test::in_private_mount_namespace()) {
    if (phase() == "verify")
      return verify_installed_disk();
    const InstallerState state = install_bundle(*device, install_options(false), {"desktop"});
    ASSERT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
    EXPECT_EQ(state.progress, 1.0f);
    ASSERT_FALSE(state.log.empty());
    EXPECT_EQ(state.log.back(), "installation complete");
    EXPECT_TRUE(lines_starting(state, "warning: ").empty()) << joined(state.log);
    for (const char* line : {
             "target /dev/mmcblk0 (eMMC), u-boot u-boot 2025.01, build rootfs 2025.01, profiles: Minimal + desktop",
             "btrfs layout: built-in default — label 'brannixos', 5 subvolume(s)",
             "all artifacts verified; starting the install",
             "receiving /home seed",
             "receiving minimal (full)",
             "snapshotting @minimal",
             "installing kernel for minimal",
             "receiving desktop (incremental)",
             "snapshotting @desktop",
             "installing kernel for desktop",
             "recording build metadata",
             "writing build metadata to /dev/mmcblk0p2",
         })
      EXPECT_TRUE(has_line(state, line)) << line << "\n" << joined(state.log);
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(staging_dropped());
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  prepare(prepared, test::standard_packs({"minimal", "desktop"}, "42"));
  ASSERT_TRUE(prepared.emmc);
  rerun(prepared, "install");
  ASSERT_TRUE(prepared.emmc->detach());

  test::expect_installed_image(prepared.emmc->image(), 512, {});
  rerun(prepared, "verify");
}

// --- an initramfs whose tools all live in sbin folders ---

constexpr std::string_view installed_system_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The host's tools of a bin folder that the install and the stand-ins
// run, linked into `dir`: with it, /usr/sbin and /sbin, a PATH names every
// tool of the install and no bin folder.
void make_sbin_folder(const fs::path& dir) {
  fs::create_directories(dir);
  for (const char* tool : {"sh", "mkdir", "mount", "umount", "btrfs", "chattr", "sfdisk"}) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      const fs::path found = fs::path(folder) / tool;
      if (::access(found.c_str(), X_OK) == 0) {
        fs::create_symlink(found, dir / tool);
        break;
      }
    }
    ASSERT_TRUE(fs::exists(dir / tool)) << "no " << tool << " on this machine";
  }
}

// The init gives the installer `PATH=…/sbin:/usr/sbin:/sbin`; the profile
// keeps kernel-install in /usr/bin and its metadata tool says what PATH it
// got: both run with the installed system's standard PATH, the
// installer's own tools still with the installer's.
TEST_F(RunInstall, WhatRunsInTheInstalledSystemGetsThatSystemsPath) {
  if (test::in_private_mount_namespace()) {
    const std::string path = fmt::format("{}/bin:{}:/usr/sbin:/sbin", test::handed_over(test::emmc_state_variable),
                                         test::handed_over("BRANNIX_TEST_SBIN"));
    ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
    const InstallerState state = install_bundle(*device, install_options(false), {});
    ASSERT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
    EXPECT_TRUE(has_line(state, "kernel-install: installed 6.1.0-brannix as brannixos-minimal")) << joined(state.log);
    EXPECT_TRUE(has_line(state, fmt::format("branmeta: PATH {}", installed_system_path))) << joined(state.log);
    EXPECT_TRUE(lines_starting(state, "warning: ").empty()) << joined(state.log);
    EXPECT_TRUE(nothing_left_mounted());
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  const fs::path sbin = prepared.work / "initramfs/usr/sbin";
  ASSERT_NO_FATAL_FAILURE(make_sbin_folder(sbin));
  auto packs = test::standard_packs({"minimal"}, "42");
  // The stand-in's store, after the PATH it got (busybox runs its own
  // applets whatever PATH says).
  packs.roots[0].programs["usr/local/sbin/branmeta"] =
      "#!/bin/sh\n"
      "set -eu\n"
      "echo \"branmeta: PATH $PATH\"\n"
      "printf 'BRANMETA1\\n%s=%s\\n' \"$5\" \"$6\" | dd of=\"$2\" conv=notrunc 2>/dev/null\n";
  prepare(prepared, packs);
  ASSERT_TRUE(prepared.emmc);
  rerun(prepared, "install", {{"BRANNIX_TEST_SBIN", sbin.string()}});
  ASSERT_TRUE(prepared.emmc->detach());
}

// --- runs that must fail (or, for the metadata tool, only warn) ---

struct FailureCase {
  const char* name;
  test::PacksSpec packs;
  std::function<void(const fs::path& bundle)> spoil;  // of the bundle directory
  FetchMode fetch = FetchMode::VerifyFirst;
  bool busy = false;         // the target is mounted when the install starts
  bool fails = true;         // else Done, with `line` as its only warning
  std::string message;       // the Failed phase's text; "{digest}": the spoiled pack's
  std::string line;          // must be in the log
  bool touches_disk = true;  // false: nothing reaches the target
};

test::PacksSpec packs_with(const std::function<void(test::PacksSpec&)>& change) {
  auto packs = test::standard_packs({"minimal", "desktop"}, "42");
  change(packs);
  return packs;
}

// Overwrites bytes in the middle of the desktop pack; its size stays.
void spoil_desktop_pack(const fs::path& bundle) {
  const fs::path pack = bundle / "profile-packs/desktop_42_stock_inc_pack.zst";
  const auto size = fs::file_size(pack);
  std::fstream out(pack, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(size / 2));
  out << "SPOILED!";
}

// Publishes another digest for the desktop pack, whose bytes stay whole.
void misdigest_desktop_pack(const fs::path& bundle) {
  const auto digest = test::file_digest(bundle / "profile-packs/desktop_42_stock_inc_pack.zst");
  if (!digest)
    throw std::runtime_error(digest.error());
  const fs::path manifest = bundle / "manifest.json";
  std::string text = read_text(manifest);
  const auto at = text.find(*digest);
  if (at == std::string::npos)
    throw std::runtime_error("the manifest does not publish the desktop pack's digest");
  text.replace(at, digest->size(), std::string(64, 'a'));
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
}

std::vector<FailureCase> failure_cases() {
  const std::string chroot_command =
      "`chroot /run/brannixos-install-root /usr/local/sbin/branmeta -d /run/branmeta.img set --json install ";
  return {
      {"corrupt_pack_verify_first", test::standard_packs({"minimal", "desktop"}, "42"), spoil_desktop_pack,
       FetchMode::VerifyFirst, false, true, "sha256 mismatch for desktop (incremental): got {digest}, want {published}",
       "verifying desktop (incremental)", false},
      // Streamed, the pack is on the target when its digest is known: the
      // install still fails, so nothing snapshots, boots or chroots into it.
      {"wrong_digest_streamed", test::standard_packs({"minimal", "desktop"}, "42"), misdigest_desktop_pack,
       FetchMode::Stream, false, true,
       "sha256 mismatch for desktop (incremental): got {digest}, want " + std::string(64, 'a'),
       "warning: desktop (incremental) was already written to the target; do not boot this installation"},
      {"target_in_use",
       test::standard_packs({"minimal", "desktop"}, "42"),
       {},
       FetchMode::VerifyFirst,
       true,
       true,
       "/dev/mmcblk0 is in use: /dev/mmcblk0 is mounted at /run/busy",
       "",
       false},
      {"kernel_install_fails",
       packs_with([](auto& p) { p.roots[1].kernel_install_status = 3; }),
       {},
       FetchMode::VerifyFirst,
       false,
       true,
       "`sh -s /run/brannixos-install-root /run/brannixos-install/boot desktop` exited with exit status: 3",
       "install failed — unmounting target"},
      {"no_kernels",
       packs_with([](auto& p) {
         p.roots[0].kernels.clear();
         p.roots[0].imageless_module_dirs = {"6.1.0-headers"};
       }),
       {},
       FetchMode::VerifyFirst,
       false,
       true,
       "`sh -s /run/brannixos-install-root /run/brannixos-install/boot minimal` exited with exit status: 1",
       "install-kernel: no kernels found under /usr/lib/modules"},
      // The record is not worth a failed install.
      {"metadata_tool_fails",
       packs_with([](auto& p) { p.roots[0].branmeta_status = 4; }),
       {},
       FetchMode::VerifyFirst,
       false,
       false,
       "",
       "warning: metadata partition not written: "},
  };
}

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class RunInstallEnds : public OnNamespaceEmmc<::testing::TestWithParam<FailureCase>> {};

TEST_P(RunInstallEnds, WithTheStagesTextAndNothingMounted) {
  const auto& c = GetParam();
  if (test::in_private_mount_namespace()) {
    if (c.busy) {
      ASSERT_TRUE(test::tool_output({"mkfs.btrfs", "-q", "-f", device->path}));
      fs::create_directories("/run/busy");
      ASSERT_TRUE(test::tool_output({"mount", device->path, "/run/busy"}));
    }
    const InstallerState state = install_bundle(*device, install_options(false, c.fetch), {"desktop"});
    std::string message = c.message;
    if (const auto at = message.find("{digest}"); at != std::string::npos)
      message.replace(at, 8, test::handed_over("BRANNIX_TEST_SPOILED"));
    if (const auto at = message.find("{published}"); at != std::string::npos)
      message.replace(at, 11, test::handed_over("BRANNIX_TEST_PUBLISHED"));
    if (c.fails) {
      EXPECT_EQ(state.phase, InstallerPhase::failed(message)) << joined(state.log);
      EXPECT_EQ(state.log.back(), "installation failed: " + message);
    } else {
      EXPECT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
      const auto warnings = lines_starting(state, "warning: ");
      ASSERT_EQ(warnings.size(), 1u) << joined(state.log);
      EXPECT_TRUE(warnings.front().starts_with(c.line)) << warnings.front();
    }
    if (!c.line.empty() && c.fails) {
      EXPECT_TRUE(has_line(state, c.line)) << c.line << "\n" << joined(state.log);
    }
    // Nothing was written: the run ended before the discard.
    EXPECT_EQ(has_line(state, "blkdiscard /dev/mmcblk0"), c.touches_disk) << joined(state.log);
    if (c.busy) {
      ASSERT_TRUE(test::tool_output({"umount", "/run/busy"}));
    }
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(staging_dropped());
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  prepare(prepared, c.packs, c.spoil);
  ASSERT_TRUE(prepared.emmc);
  std::vector<std::pair<std::string, std::string>> extra;
  if (c.spoil) {
    const fs::path pack = prepared.bundle_dir / "profile-packs/desktop_42_stock_inc_pack.zst";
    auto spoiled = test::file_digest(pack);
    ASSERT_TRUE(spoiled) << spoiled.error();
    extra.emplace_back("BRANNIX_TEST_SPOILED", *spoiled);
    // The digest the manifest publishes: the pack as it was built.
    auto published = test::file_digest(prepared.work / "packs/desktop_42_stock_inc_pack.zst");
    ASSERT_TRUE(published) << published.error();
    extra.emplace_back("BRANNIX_TEST_PUBLISHED", *published);
  }
  const auto before = test::image_fingerprint(prepared.emmc->image());
  ASSERT_TRUE(before) << before.error();
  rerun(prepared, "run", extra);
  ASSERT_TRUE(prepared.emmc->detach());
  if (!c.touches_disk && !c.busy) {
    EXPECT_EQ(test::image_fingerprint(prepared.emmc->image()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunInstallEnds, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the kernel and the new table ---

// What `partprobe` makes of the new table, on a disk whose earlier
// system's four partitions the kernel made at boot (their nodes there from
// the start) or on a blank one. Only a kernel that took the table gets the
// install: otherwise the old nodes would take it into the old layout.
struct NewTableCase {
  const char* name;
  test::Partprobe partprobe;
  bool earlier_table;
  std::string error;  // the Failed phase's text; empty: the install completes
};

void PrintTo(const NewTableCase& c, std::ostream* out) {
  *out << c.name;
}

std::string old_loader(std::string_view partprobe_clause) {
  return fmt::format(
      "/dev/mmcblk0p1 is still the old partition (start 2048, 202752 sectors; the new table has start 64, 122816 "
      "sectors): the kernel did not take the new table{}; reboot the board and install again",
      partprobe_clause);
}

std::vector<NewTableCase> new_table_cases() {
  const std::string no_node = "timed out waiting for /dev/mmcblk0p1 to appear";
  const std::string refused = fmt::format(" (partprobe: {})", test::partprobe_refusal("/dev/mmcblk0"));
  const std::string missing = " (spawn `partprobe /dev/mmcblk0`: No such file or directory (os error 2))";
  using test::Partprobe;
  return {
      {"works_over_an_earlier_table", Partprobe::Works, true, ""},
      {"fails_over_an_earlier_table", Partprobe::Fails, true, old_loader(refused)},
      {"does_nothing_over_an_earlier_table", Partprobe::Ignores, true, old_loader("")},
      {"is_missing_over_an_earlier_table", Partprobe::Missing, true, old_loader(missing)},
      {"works_on_a_blank_disk", Partprobe::Works, false, ""},
      {"fails_on_a_blank_disk", Partprobe::Fails, false, no_node},
      {"does_nothing_on_a_blank_disk", Partprobe::Ignores, false, no_node},
      {"is_missing_on_a_blank_disk", Partprobe::Missing, false, no_node},
  };
}

constexpr std::uint64_t old_root_first_byte = 212992ull * 512;

// Whether a Btrfs superblock (its magic at byte 64 of the copy at 64 KiB)
// starts at `offset` of the image.
bool btrfs_at(const fs::path& image, std::uint64_t offset) {
  return test::read_image_window(image, offset + 65536 + 64, 8) == "_BHRfS_M";
}

// The first byte that is not zero between the primary GPT (the first 34
// sectors) and the backup (the last 33), or nothing: whatever the run
// wrote through a partition node, old or new, lies there.
std::optional<std::uint64_t> written_beyond_the_table(const fs::path& image) {
  const std::uint64_t size = fs::file_size(image);
  const std::uint64_t end = size - 33 * 512;
  constexpr std::uint64_t chunk = 4 * MiB;
  for (std::uint64_t at = 34 * 512; at < end; at += chunk) {
    const std::string bytes = test::read_image_window(image, at, std::min(chunk, end - at));
    if (const auto first = bytes.find_first_not_of('\0'); first != std::string::npos)
      return at + first;
  }
  return std::nullopt;
}

class RunInstallOnTheNewTable : public OnNamespaceEmmc<::testing::TestWithParam<NewTableCase>> {};

TEST_P(RunInstallOnTheNewTable, CompletesOnlyWhenTheKernelTookIt) {
  const auto& c = GetParam();
  if (test::in_private_mount_namespace()) {
    const InstallerState state = install_bundle(*device, install_options(false), {});
    if (c.error.empty()) {
      EXPECT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
      EXPECT_EQ(state.log.back(), "installation complete");
    } else {
      EXPECT_EQ(state.phase, InstallerPhase::failed(c.error)) << joined(state.log);
      EXPECT_EQ(state.log.back(), "installation failed: " + c.error);
      // The table was written, and then nothing.
      EXPECT_TRUE(has_line(state, "writing GPT to /dev/mmcblk0 (loader / metadata / root)")) << joined(state.log);
      EXPECT_TRUE(lines_starting(state, "wrote ").empty()) << joined(state.log);
      EXPECT_TRUE(lines_starting(state, "$ mkfs.btrfs").empty()) << joined(state.log);
    }
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(staging_dropped());
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  test::BundleSpec bundle = minimal_bundle(prepared);
  write_bundle(prepared, bundle);
  ASSERT_NO_FATAL_FAILURE(make_emmc(prepared, prepared.work.path()));
  if (c.earlier_table) {
    ASSERT_TRUE(prepared.emmc->hold_table(test::earlier_table(512)));
  }
  ASSERT_TRUE(prepared.emmc->set_partprobe(c.partprobe));
  rerun(prepared, "run");
  ASSERT_TRUE(prepared.emmc->detach());

  const fs::path& image = prepared.emmc->image();
  EXPECT_FALSE(btrfs_at(image, old_root_first_byte)) << "a Btrfs where the earlier table's root partition was";
  if (c.error.empty()) {
    test::expect_installed_image(image, 512, {.profiles = {"minimal"}});
    EXPECT_TRUE(btrfs_at(image, root_first_byte));
    return;
  }
  auto table = test::dump_partition_table(image, 512);
  ASSERT_TRUE(table) << table.error();
  EXPECT_NE(table->find("name=\"loader\""), std::string::npos) << *table;
  const auto written = written_beyond_the_table(image);
  EXPECT_FALSE(written) << "written at byte " << *written;
}

INSTANTIATE_TEST_SUITE_P(Partprobe, RunInstallOnTheNewTable, ::testing::ValuesIn(new_table_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a pack whose stream reaches outside its directory ---

// A Btrfs send stream (version 1) written command by command: each one a
// length, a command number and a CRC-32C over the whole command with
// that field zero, then its attributes as type-length-value records.
class SendStream {
 public:
  SendStream() {
    bytes_.append("btrfs-stream", 13);  // the magic with its NUL
    append_le(bytes_, 1, 4);
  }

  enum Command : std::uint16_t { subvol = 1, mkfile = 3, symlink = 8, write = 15, end = 21 };
  enum Attribute : std::uint16_t { uuid = 1, ctransid = 2, ino = 3, path = 15, path_link = 17, offset = 18, data = 19 };

  SendStream& command(Command command, const std::vector<std::pair<Attribute, std::string>>& attributes) {
    std::string body;
    for (const auto& [type, value] : attributes) {
      append_le(body, type, 2);
      append_le(body, value.size(), 2);
      body += value;
    }
    std::string whole;
    append_le(whole, body.size(), 4);
    append_le(whole, command, 2);
    append_le(whole, 0, 4);
    whole += body;
    const std::uint32_t crc = crc32c(whole);
    for (int i = 0; i < 4; ++i)
      whole[6 + i] = static_cast<char>(crc >> (8 * i));
    bytes_ += whole;
    return *this;
  }

  static std::string u64(std::uint64_t value) {
    std::string out;
    append_le(out, value, 8);
    return out;
  }

  [[nodiscard]] const std::string& bytes() const { return bytes_; }

 private:
  static void append_le(std::string& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
      out.push_back(static_cast<char>(value >> (8 * i)));
  }

  // Castagnoli's polynomial, started at 0 and not inverted at the end, as
  // the kernel computes it for the stream.
  static std::uint32_t crc32c(std::string_view bytes) {
    std::uint32_t crc = 0;
    for (const unsigned char byte : bytes) {
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
  }

  std::string bytes_;
};

// The subvolume the installer expects, then a link named "escape" to
// `outside` and a file written through it.
std::string escaping_stream_bytes(const std::string& subvolume, const fs::path& outside) {
  SendStream stream;
  stream.command(SendStream::subvol, {{SendStream::path, subvolume},
                                      {SendStream::uuid, std::string(16, '\x5a')},
                                      {SendStream::ctransid, SendStream::u64(7)}});
  stream.command(
      SendStream::symlink,
      {{SendStream::path, "escape"}, {SendStream::ino, SendStream::u64(257)}, {SendStream::path_link, outside}});
  stream.command(SendStream::mkfile, {{SendStream::path, "escape/planted"}, {SendStream::ino, SendStream::u64(258)}});
  stream.command(SendStream::write, {{SendStream::path, "escape/planted"},
                                     {SendStream::offset, SendStream::u64(0)},
                                     {SendStream::data, "written through a link of the pack\n"}});
  stream.command(SendStream::end, {});
  return stream.bytes();
}

struct EscapeCase {
  const char* name;
  std::vector<std::string> profiles;  // the bundle's, Minimal first; all but Minimal installed
  std::string pack;                   // the file the escaping stream replaces
  std::string subvolume;              // the one its stream creates
};

void PrintTo(const EscapeCase& c, std::ostream* out) {
  *out << c.name;
}

class RunInstallConfinesReceive : public OnNamespaceEmmc<::testing::TestWithParam<EscapeCase>> {};

TEST_P(RunInstallConfinesReceive, NothingIsWrittenOutsideTheTarget) {
  const auto& c = GetParam();
  const std::string receive =
      "`btrfs receive --chroot --max-errors 1 /run/brannixos-install/@stock-snapshots` exited with exit status: 1";
  if (test::in_private_mount_namespace()) {
    const std::vector<std::string> extras(c.profiles.begin() + 1, c.profiles.end());
    const InstallerState state = install_bundle(*device, install_options(false), extras);
    EXPECT_EQ(state.phase, InstallerPhase::failed(receive)) << joined(state.log);
    // The receive's own reason reaches the log.
    EXPECT_FALSE(lines_starting(state, "ERROR: ").empty()) << joined(state.log);
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(fs::is_empty(test::handed_over("BRANNIX_TEST_OUTSIDE")));
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  const fs::path outside = prepared.work / "outside";
  fs::create_directories(outside);
  const std::string stream = escaping_stream_bytes(c.subvolume, outside);
  // A stream the tools take as it is: every command is read and checked.
  const fs::path raw = prepared.work / "escaping.stream";
  std::ofstream(raw, std::ios::binary) << stream;
  const auto dump = test::tool_output({"btrfs", "receive", "--dump", "-f", raw.string()});
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_NE(dump->find("write           ./" + c.subvolume + "/escape/planted"), std::string::npos) << *dump;
  prepare(prepared, test::standard_packs(c.profiles, "42"), {}, {{c.pack, test::zstd_compress(stream)}});
  ASSERT_TRUE(prepared.emmc);
  rerun(prepared, "run", {{"BRANNIX_TEST_OUTSIDE", outside.string()}});
  ASSERT_TRUE(prepared.emmc->detach());
  EXPECT_TRUE(fs::is_empty(outside));
}

INSTANTIATE_TEST_SUITE_P(
    Packs, RunInstallConfinesReceive,
    ::testing::Values(
        EscapeCase{"home_seed", {"minimal"}, "home_42_pack.zst", "@home"},
        EscapeCase{"full_pack", {"minimal"}, "minimal_42_stock_pack.zst", "@minimal_42_stock"},
        EscapeCase{"incremental_pack", {"minimal", "desktop"}, "desktop_42_stock_inc_pack.zst", "@desktop_42_stock"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a disk whose backing store stops taking writes ---

// The eMMC's image on an ext4 store of its own (its image in a tmpfs).
// When the install logs the case's line, the watch cuts the store: it
// makes the image immutable, so that every later write into it, through
// any of its loops, fails (ext4 refuses writes into an immutable file,
// also through a descriptor opened before), as on a worn-out disk, while
// reads go on. The watch runs on the install's thread before the install
// goes on: the write that must fail comes after the cut, whatever the
// kernel wrote back before it.
struct FailingDiskCase {
  const char* name;
  std::string trigger;  // the first log line with this text cuts the store
  std::string error;    // the Failed phase's text
  // Written into the mounted target right after the cut, then written
  // back with sync(2), which fails and reports nothing: data that never
  // reached the disk, whatever of the install's own had been written back
  // already, and a failure the final flush must report though it came
  // before it (as the kernel's own writeback would).
  std::string unflushed;
};

void PrintTo(const FailingDiskCase& c, std::ostream* out) {
  *out << c.name;
}

// The store, mounted for one test and lazily unmounted after it (the
// loops on its image may still be going away).
class TestStore {
 public:
  explicit TestStore(fs::path dir) : dir_(std::move(dir)) {
    const fs::path memory = dir_ / "memory";
    fs::create_directories(memory);
    if (::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=1g") != 0) {
      error_ = fmt::format("mount tmpfs: {}", std::strerror(errno));
      return;
    }
    memory_ = memory;
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    const fs::path image = memory / "store.img";
    if (auto made = test::make_ext4_image(image, 900 * MiB, empty); !made) {
      error_ = made.error();
      return;
    }
    auto loop = test::LoopDevice::attach(image);
    if (!loop) {
      error_ = loop.error();
      return;
    }
    loop_ = std::move(*loop);
    const fs::path mounted = dir_ / "ext4";
    fs::create_directories(mounted);
    if (::mount(loop_->path().c_str(), mounted.c_str(), "ext4", 0, nullptr) != 0) {
      error_ = fmt::format("mount {}: {}", loop_->path(), std::strerror(errno));
      return;
    }
    mounted_ = mounted;
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;
  ~TestStore() {
    if (!mounted_.empty())
      ::umount2(mounted_.c_str(), MNT_DETACH);
    loop_.reset();
    if (!memory_.empty())
      ::umount2(memory_.c_str(), MNT_DETACH);
  }
  // Empty when the store is mounted.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const fs::path& path() const { return mounted_; }

 private:
  fs::path dir_;
  fs::path memory_;
  fs::path mounted_;
  std::optional<test::LoopDevice> loop_;
  std::string error_;
};

// Makes the image immutable: from now on it takes no write.
Result<void> cut_store(const std::string& image) {
  const Fd fd = TRY(open_fd(image, O_RDONLY));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
    return fail(fmt::format("get flags of {}: {}", image, std::strerror(errno)));
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
    return fail(fmt::format("set immutable {}: {}", image, std::strerror(errno)));
  return {};
}

// New data in the mounted target, in the page cache only when written.
// A filesystem that refuses it has seen the disk fail already: a write of
// the install's that was still pending reached the disk after the cut.
Result<void> write_unflushed(const std::string& path) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (raw < 0 && (errno == EROFS || errno == EIO))
    return {};
  if (raw < 0)
    return fail(fmt::format("create {}: {}", path, std::strerror(errno)));
  const Fd file(raw);
  const std::string block(4 * MiB, 'u');
  if (::write(file.get(), block.data(), block.size()) < 0 && errno != EROFS && errno != EIO)
    return fail(fmt::format("write {}: {}", path, std::strerror(errno)));
  return {};
}

class RunInstallOnAFailingDisk : public OnNamespaceEmmc<::testing::TestWithParam<FailingDiskCase>> {};

TEST_P(RunInstallOnAFailingDisk, IsNeverComplete) {
  const auto& c = GetParam();
  if (test::in_private_mount_namespace()) {
    const std::string image = test::handed_over("BRANNIX_TEST_IMAGE");
    // Runs on the thread that logged the line, before the install goes on.
    bool cut = false;
    Result<void> cut_result;
    const auto watch = [&](const InstallerState& state) {
      if (cut || std::ranges::find(state.log, c.trigger) == state.log.end())
        return;
      cut = true;
      cut_result = cut_store(image);
      if (cut_result && !c.unflushed.empty()) {
        cut_result = write_unflushed(c.unflushed);
        // Not syncfs: the failure it reported would count as seen, and the
        // flush after it would find none.
        ::sync();
      }
    };
    const InstallerState state = install_bundle(*device, install_options(false), {}, watch);
    ASSERT_TRUE(cut) << joined(state.log);
    ASSERT_TRUE(cut_result) << cut_result.error();
    ASSERT_EQ(state.phase.kind, InstallerPhase::Kind::Failed) << joined(state.log);
    EXPECT_EQ(state.phase.message, c.error) << joined(state.log);
    EXPECT_FALSE(has_line(state, "installation complete"));
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(staging_dropped());
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  TestStore store(prepared.work / "store");
  ASSERT_TRUE(store.error().empty()) << store.error();
  test::BundleSpec bundle = minimal_bundle(prepared);
  write_bundle(prepared, bundle);
  ASSERT_NO_FATAL_FAILURE(make_emmc(prepared, store.path()));
  rerun(prepared, "run");
  ASSERT_TRUE(prepared.emmc->detach());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunInstallOnAFailingDisk,
    ::testing::Values(FailingDiskCase{"during_a_receive", "receiving minimal (full)",
                                      "`btrfs receive --chroot --max-errors 1 /run/brannixos-install/@stock-snapshots` "
                                      "exited with exit status: 1",
                                      ""},
                      FailingDiskCase{"at_the_metadata_partition", "writing build metadata to /dev/mmcblk0p2",
                                      "write /dev/mmcblk0p2: Input/output error (os error 5)", ""},
                      FailingDiskCase{"at_the_final_flush", "syncing /run/brannixos-install",
                                      "syncfs /run/brannixos-install: Input/output error (os error 5)",
                                      "/run/brannixos-install/unflushed"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- refusals before the first write ---

// A bundle on a plain-http server whose manifest publishes no digest for
// one artifact: refused before the target is touched or anything is
// fetched, in both fetch modes (a staged copy is local, but its source
// was not).
struct UntrustedCase {
  std::string path;  // in the bundle
  std::string label;
  FetchMode fetch;
};

void PrintTo(const UntrustedCase& c, std::ostream* out) {
  *out << c.label << (c.fetch == FetchMode::Stream ? " streamed" : " verified first");
}

class RunInstallRefusesUntrusted : public OnNamespaceEmmc<::testing::TestWithParam<UntrustedCase>> {};

TEST_P(RunInstallRefusesUntrusted, BeforeTheTargetIsTouched) {
  const auto& c = GetParam();
  if (test::in_private_mount_namespace()) {
    test::HttpServer server;
    server.serve_directory(test::handed_over("BRANNIX_TEST_BUNDLE"));
    LocalBundle bundle;
    bundle.location = BundleLocation::remote(server.url("/"));
    bundle.source = "stable/plain";
    bundle.label = "stable";
    bundle.name = "plain";
    bundle.origin = Origin::server();
    const auto run = test::install_bundle(run_install_job, install_options(false, c.fetch), *device, bundle, {});
    ASSERT_TRUE(run) << run.error();
    const std::string url = server.url("/" + c.path);
    EXPECT_EQ(run->last.phase,
              InstallerPhase::failed(
                  fmt::format("refusing {}: {} comes over plain http and no sha256 is published for it", c.label, url)))
        << joined(run->last.log);
    EXPECT_FALSE(has_line(run->last, "blkdiscard /dev/mmcblk0")) << joined(run->last.log);
    EXPECT_TRUE(server.requests("/" + c.path).empty());
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(staging_dropped());
    return;
  }
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  test::BundleSpec spec;
  spec.no_digest = {c.path};
  write_bundle(prepared, spec);
  ASSERT_NO_FATAL_FAILURE(make_emmc(prepared, prepared.work.path()));
  const auto before = test::image_fingerprint(prepared.emmc->image());
  ASSERT_TRUE(before) << before.error();
  rerun(prepared, "run");
  EXPECT_TRUE(prepared.emmc->tool_calls().empty());
  ASSERT_TRUE(prepared.emmc->detach());
  EXPECT_EQ(test::image_fingerprint(prepared.emmc->image()), before);
}

std::vector<UntrustedCase> untrusted_cases() {
  std::vector<UntrustedCase> cases;
  for (const FetchMode fetch : {FetchMode::Stream, FetchMode::VerifyFirst}) {
    cases.push_back({"u-boot/generic/u-boot-rockchip.bin", "u-boot image", fetch});
    cases.push_back({"profile-packs/home_42_pack.zst", "/home seed", fetch});
    cases.push_back({"profile-packs/minimal_42_stock_pack.zst", "Minimal (full)", fetch});
  }
  return cases;
}

std::string untrusted_name(const ::testing::TestParamInfo<UntrustedCase>& info) {
  const char* artifacts[] = {"uboot", "home_seed", "full_pack"};
  return fmt::format("{}_{}", artifacts[info.index % 3],
                     info.param.fetch == FetchMode::Stream ? "stream" : "verify_first");
}

INSTANTIATE_TEST_SUITE_P(Artifacts, RunInstallRefusesUntrusted, ::testing::ValuesIn(untrusted_cases()), untrusted_name);

// In stream mode nothing checks an image's size before it is written: a
// u-boot image longer than its manifest says stops at the published size.
TEST_F(RunInstall, AStreamedImageLongerThanPublishedStopsAtItsSize) {
  const std::string uboot = "u-boot/generic/u-boot-rockchip.bin";
  if (test::in_private_mount_namespace()) {
    const InstallerState state = install_bundle(*device, install_options(false, FetchMode::Stream), {});
    const std::string location = test::handed_over("BRANNIX_TEST_BUNDLE") + "/" + uboot;
    EXPECT_EQ(state.phase,
              InstallerPhase::failed(fmt::format("write {} to /dev/mmcblk0p1: more than its published size of {} bytes",
                                                 location, test::handed_over("BRANNIX_TEST_SIZE"))))
        << joined(state.log);
    EXPECT_TRUE(nothing_left_mounted());
    return;
  }
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  test::BundleSpec spec;
  write_bundle(prepared, spec);
  // The manifest keeps the size and digest of the image as it was.
  const fs::path image = prepared.bundle_dir / uboot;
  const std::uint64_t published = fs::file_size(image);
  constexpr std::uint64_t excess = MiB;
  std::ofstream(image, std::ios::binary | std::ios::app) << std::string(excess, '\xab');
  ASSERT_NO_FATAL_FAILURE(make_emmc(prepared, prepared.work.path()));
  rerun(prepared, "run", {{"BRANNIX_TEST_SIZE", std::to_string(published)}});
  ASSERT_TRUE(prepared.emmc->detach());
  // Nothing past the published size reached the loader partition.
  std::ifstream disk(prepared.emmc->image(), std::ios::binary);
  disk.seekg(static_cast<std::streamoff>(loader_first_byte + published));
  std::string after(excess, '\1');
  disk.read(after.data(), static_cast<std::streamsize>(after.size()));
  EXPECT_EQ(after, std::string(excess, '\0'));
}

// --- a published size binds both ways, in both fetch modes ---

enum class SizeLie { Longer, Shorter, Exact };

struct PublishedSizeCase {
  std::string name;
  SizeLie lie;
  FetchMode fetch;
  bool image;  // the u-boot image; else Minimal's full pack
};

void PrintTo(const PublishedSizeCase& row, std::ostream* out) {
  *out << row.name;
}

class RunInstallPublishedSize : public OnNamespaceEmmc<::testing::TestWithParam<PublishedSizeCase>> {};

const std::string published_uboot = "u-boot/generic/u-boot-rockchip.bin";
const std::string published_pack = "profile-packs/minimal_42_stock_pack.zst";

// The manifest publishes the artifact's size but no digest, so the size is
// all that binds it: an artifact that runs past its size stops before the
// excess is written, one that ends before it fails the install, in stream
// mode as in verify-first; one of its size installs.
TEST_P(RunInstallPublishedSize, BindsTooLongAndTooShort) {
  const PublishedSizeCase& row = GetParam();
  const std::string path = row.image ? published_uboot : published_pack;
  // The name the write and the receive check it under.
  const std::string label = row.image ? "u-boot image" : "minimal (full)";
  if (test::in_private_mount_namespace()) {
    const InstallerState state = install_bundle(*device, install_options(false, row.fetch), {});
    const std::string location = test::handed_over("BRANNIX_TEST_BUNDLE") + "/" + path;
    const std::string published = test::handed_over("BRANNIX_TEST_PUBLISHED");
    const std::string reason =
        row.lie == SizeLie::Longer
            ? fmt::format("more than its published size of {} bytes", published)
            : fmt::format("it ended after {} of its published {} bytes", test::handed_over("BRANNIX_TEST_HELD"),
                          published);
    std::string where;
    if (row.fetch == FetchMode::VerifyFirst)
      where = fmt::format("stage {} to {}/{}", location, cache_dir,
                          row.image ? "u-boot-rockchip.bin" : "minimal_42_stock_pack.zst");
    else if (row.image)
      where = fmt::format("write {} to /dev/mmcblk0p1", location);
    else
      where = fmt::format("streaming {} into `btrfs receive --chroot --max-errors 1 "
                          "/run/brannixos-install/@stock-snapshots`",
                          location);
    if (row.lie == SizeLie::Exact) {
      EXPECT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
      EXPECT_TRUE(has_line(state, fmt::format("no sha256 published for {}; verification skipped", label)))
          << joined(state.log);
    } else {
      EXPECT_EQ(state.phase, InstallerPhase::failed(fmt::format("{}: {}", where, reason)))
          << state.phase.message << "\n"
          << joined(state.log);
      // Verify-first finds it before the target is touched.
      EXPECT_EQ(has_line(state, "blkdiscard /dev/mmcblk0"), row.fetch == FetchMode::Stream) << joined(state.log);
    }
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(staging_dropped());
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  test::BundleSpec spec = minimal_bundle(prepared);
  spec.no_digest = {path};
  write_bundle(prepared, spec);
  // The manifest keeps the size of the artifact as it was.
  const fs::path artifact = prepared.bundle_dir / path;
  const std::uint64_t published = fs::file_size(artifact);
  constexpr std::uint64_t excess = MiB;
  if (row.lie == SizeLie::Longer)
    std::ofstream(artifact, std::ios::binary | std::ios::app) << std::string(excess, '\xab');
  if (row.lie == SizeLie::Shorter)
    fs::resize_file(artifact, published / 2);
  ASSERT_NO_FATAL_FAILURE(make_emmc(prepared, prepared.work.path()));
  const auto before = test::image_fingerprint(prepared.emmc->image());
  ASSERT_TRUE(before) << before.error();
  rerun(prepared, "run",
        {{"BRANNIX_TEST_PUBLISHED", std::to_string(published)},
         {"BRANNIX_TEST_HELD", std::to_string(fs::file_size(artifact))}});
  ASSERT_TRUE(prepared.emmc->detach());
  if (row.lie != SizeLie::Exact && row.fetch == FetchMode::VerifyFirst) {
    EXPECT_EQ(test::image_fingerprint(prepared.emmc->image()), before);
  }
  if (row.image) {
    // Nothing past the published size reached the loader partition.
    std::ifstream disk(prepared.emmc->image(), std::ios::binary);
    disk.seekg(static_cast<std::streamoff>(loader_first_byte + published));
    std::string after(excess, '\1');
    disk.read(after.data(), static_cast<std::streamsize>(after.size()));
    EXPECT_EQ(after, std::string(excess, '\0'));
  }
}

std::vector<PublishedSizeCase> published_size_cases() {
  std::vector<PublishedSizeCase> rows;
  for (const auto& [lie, lie_name] :
       {std::pair{SizeLie::Longer, "longer"}, {SizeLie::Shorter, "shorter"}, {SizeLie::Exact, "exact"}})
    for (const auto& [fetch, fetch_name] :
         {std::pair{FetchMode::Stream, "stream"}, {FetchMode::VerifyFirst, "verify_first"}})
      for (const bool image : {true, false})
        rows.push_back({fmt::format("{}_{}_{}", lie_name, fetch_name, image ? "image" : "pack"), lie, fetch, image});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Artifacts, RunInstallPublishedSize, ::testing::ValuesIn(published_size_cases()),
                         [](const auto& info) { return info.param.name; });

// --- a stop during a stalled download ---

// The Minimal pack (or, in the custom flow, the build's manifest) from a
// local server that stops sending part way; SIGTERM as the stall begins.
// The install ends soon after the stop, the server sees no request after
// it (no resume, no next artifact), and nothing is left behind. The read
// timeout stays at its real 30 s: only the stop can end the wait in time.
struct StalledCase {
  std::string name;
  bool custom;  // the image server's builds, else a bucket bundle
  FetchMode fetch;
  std::string stalled;  // the path whose first answer stalls
};

void PrintTo(const StalledCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string minimal_pack = "/profile-packs/minimal_42_stock_pack.zst";
const std::string rootfs_manifest = "/rootfs-42/manifest.json";

// The bundle served as a bucket serves it.
LocalBundle served_bundle(const test::HttpServer& server) {
  LocalBundle bundle;
  bundle.location = BundleLocation::remote(server.url("/"));
  bundle.source = "stable/served";
  bundle.label = "stable";
  bundle.name = "served";
  bundle.origin = Origin::server();
  return bundle;
}

// The served bundle's u-boot and rootfs as the image server's builds, the
// rootfs without its details, so that the install reads its manifest.
test::SourceChoice catalog_builds(const test::HttpServer& server) {
  auto opened = open_bundle(served_bundle(server), "generic");
  EXPECT_TRUE(opened) << opened.error();
  if (!opened)
    return [](Controller&) {};
  UbootBuild uboot = opened->uboot;
  uboot.name = "uboot-1/";
  SnapshotBuild snapshot = opened->snapshot;
  snapshot.name = "rootfs-42/";
  snapshot.url = server.url("/rootfs-42/");
  snapshot.details.reset();
  return [uboot, snapshot](Controller& controller) {
    test::updates(controller).store_catalog_lists({uboot}, {}, {}, {snapshot});
    test::updates(controller).store_uboot_choice(uboot.name);
    test::updates(controller).store_snapshot_choice(snapshot.name);
  };
}

class RunInstallStopped : public OnNamespaceEmmc<::testing::TestWithParam<StalledCase>> {};

TEST_P(RunInstallStopped, DuringAStalledDownloadEndsSoonAfterTheSignal) {
  const StalledCase& c = GetParam();
  if (test::in_private_mount_namespace()) {
    test::TimedStop stop;
    test::HttpServer server;
    server.serve_directory(test::handed_over("BRANNIX_TEST_BUNDLE"));
    // A build manifest that is one only in name: the stall comes first.
    server.put(rootfs_manifest, std::string(64 * 1024, ' '));
    const std::uint64_t size =
        c.stalled == minimal_pack ? fs::file_size(test::handed_over("BRANNIX_TEST_BUNDLE") + minimal_pack) : 64 * 1024;
    test::Reply stall;
    stall.stall_after = size / 2;
    stall.stall = std::chrono::hours(1);
    server.script(c.stalled, {stall});

    Options options = install_options(false, c.fetch);
    options.custom = c.custom;
    options.server = server.url("");
    std::optional<std::chrono::steady_clock::time_point> ended;
    std::atomic<bool> waited = false;
    auto job = [&](ControllerUpdates& controller, const InstallerState& state) {
      // Once the install's thread waits for the silent server: its reads of
      // what came before the stall are done.
      const pid_t worker = ::gettid();
      server.on_stall([&, worker](const test::Request&) {
        waited = test::wait_until_polling(worker);
        stop.request([&] { controller.controller().interrupt(SIGTERM); });
      });
      auto result = run_install_job(controller, state);
      ended = std::chrono::steady_clock::now();
      server.on_stall({});
      return result;
    };
    const auto run = c.custom ? test::install_selection(job, options, *device, catalog_builds(server), {})
                              : test::install_bundle(job, options, *device, served_bundle(server), {});
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(stop.at()) << "the download never stalled\n" << joined(run->last.log);
    EXPECT_TRUE(waited) << "the install never waited for the stalled download";
    ASSERT_TRUE(ended);
    EXPECT_EQ(run->last.phase, InstallerPhase::failed("interrupted by signal 15")) << joined(run->last.log);
    EXPECT_TRUE(has_line(run->last, "installation interrupted by signal 15")) << joined(run->last.log);
    // The bound is generous for a loaded machine; the read timeout alone
    // would take 30 s.
    EXPECT_LT(*ended - *stop.at(), std::chrono::seconds(10));
    for (const test::Request& late : server.requests_after(*stop.at()))
      ADD_FAILURE() << "requested after the stop: " << late.target << " " << late.header("Range").value_or("(whole)");
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(staging_dropped());
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  prepare(prepared, test::standard_packs({"minimal"}, "42"));
  ASSERT_TRUE(prepared.emmc);
  rerun(prepared, "run");
  ASSERT_TRUE(prepared.emmc->detach());
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, RunInstallStopped,
    ::testing::Values(StalledCase{"BucketVerifyFirst", false, FetchMode::VerifyFirst, minimal_pack},
                      StalledCase{"BucketStream", false, FetchMode::Stream, minimal_pack},
                      StalledCase{"ImageServerVerifyFirst", true, FetchMode::VerifyFirst, minimal_pack},
                      StalledCase{"ImageServerStream", true, FetchMode::Stream, minimal_pack},
                      StalledCase{"ImageServerBuildManifest", true, FetchMode::Stream, rootfs_manifest}),
    [](const auto& info) { return info.param.name; });

// --- the same bundle in dry-run ---

// Every line of the run, "{bundle}" standing for the bundle directory.
const std::vector<std::string> dry_run_lines = {
    "target /dev/mmcblk0 (eMMC), u-boot u-boot 2025.01, build rootfs 2025.01, profiles: Minimal + desktop  [DRY RUN]",
    "btrfs layout: built-in default — label 'brannixos', 5 subvolume(s)",
    "[dry-run] would verify 4 artifact(s), 1.0 MiB total, into /run/brannixos-cache",
    "[dry-run] verifying u-boot image",
    "[dry-run] verifying /home seed",
    "[dry-run] verifying Minimal (full)",
    "[dry-run] verifying desktop (incremental)",
    "blkdiscard /dev/mmcblk0",
    "[dry-run] blkdiscard -f /dev/mmcblk0",
    "writing GPT",
    "[dry-run] GPT on /dev/mmcblk0 (512-byte sectors): loader[LBA 64..122879], metadata[122880..131071], "
    "root[131072..end]",
    "installing u-boot u-boot 2025.01",
    "[dry-run] write {bundle}/u-boot/generic/u-boot-rockchip.bin -> /dev/mmcblk0p1 @ offset 0 B",
    "mkfs.btrfs /dev/mmcblk0p3",
    "[dry-run] mkfs.btrfs -f -L brannixos /dev/mmcblk0p3",
    "[dry-run] mkdir -p /run/brannixos-install",
    "[dry-run] mount -t btrfs -o compress=zstd,noatime,ssd,discard=async /dev/mmcblk0p3 /run/brannixos-install",
    "creating subvolume boot",
    "[dry-run] btrfs subvolume create /run/brannixos-install/boot",
    "[dry-run] btrfs property set /run/brannixos-install/boot compression none",
    "creating subvolume @home",
    "[dry-run] btrfs subvolume create /run/brannixos-install/@home",
    "creating subvolume @var-log",
    "[dry-run] btrfs subvolume create /run/brannixos-install/@var-log",
    "[dry-run] mkdir -p /run/brannixos-install/@var-log/journal",
    "[dry-run] chattr +C /run/brannixos-install/@var-log/journal",
    "creating subvolume @var-cache",
    "[dry-run] btrfs subvolume create /run/brannixos-install/@var-cache",
    "creating subvolume @snapshots",
    "[dry-run] btrfs subvolume create /run/brannixos-install/@snapshots",
    "[dry-run] mkdir -p /run/brannixos-install/@stock-snapshots",
    "receiving /home seed",
    "[dry-run] zstd -d {bundle}/profile-packs/home_42_pack.zst | btrfs receive /run/brannixos-install/@stock-snapshots",
    "[dry-run] btrfs subvolume delete /run/brannixos-install/@home",
    "[dry-run] btrfs subvolume snapshot /run/brannixos-install/@stock-snapshots/@home /run/brannixos-install/@home",
    "[dry-run] btrfs subvolume delete /run/brannixos-install/@stock-snapshots/@home",
    "receiving minimal (full)",
    "[dry-run] zstd -d {bundle}/profile-packs/minimal_42_stock_pack.zst | btrfs receive "
    "/run/brannixos-install/@stock-snapshots",
    "snapshotting @minimal",
    "[dry-run] btrfs subvolume snapshot /run/brannixos-install/@stock-snapshots/@minimal_42_stock "
    "/run/brannixos-install/@minimal",
    "installing kernel for minimal",
    "[dry-run] mount -o subvol=@minimal /dev/mmcblk0p3; chroot: kernel-install add (all kernels) -> "
    "/run/brannixos-install/boot",
    "receiving desktop (incremental)",
    "[dry-run] zstd -d {bundle}/profile-packs/desktop_42_stock_inc_pack.zst | btrfs receive "
    "/run/brannixos-install/@stock-snapshots",
    "snapshotting @desktop",
    "[dry-run] btrfs subvolume snapshot /run/brannixos-install/@stock-snapshots/@desktop_42_stock "
    "/run/brannixos-install/@desktop",
    "installing kernel for desktop",
    "[dry-run] mount -o subvol=@desktop /dev/mmcblk0p3; chroot: kernel-install add (all kernels) -> "
    "/run/brannixos-install/boot",
    "recording build metadata",
    // The install record of the bundle flow: the bundle's texts and its build.
    R"([dry-run] mount -o subvol=@minimal /dev/mmcblk0p3; chroot: /usr/local/sbin/branmeta -d /run/branmeta.img )"
    R"(set --json install {"mode":"bundle","bundle":{"name":"brannixos","version":"2025.01","channel":"stable",)"
    R"("build":{"builder":"fixture-builder","number":42,"url":"https://ci.example/builds/fixture",)"
    R"("timestamp":"2025-01-31T14:05:09Z"},"sourcestamps":[{"codebase":"os","repository":"https://git.example/os",)"
    R"("branch":"main","revision":"0123456789abcdef"}]}}; /run/branmeta.img -> /dev/mmcblk0p2)",
    "[dry-run] syncfs /run/brannixos-install",
    "[dry-run] umount -R /run/brannixos-install",
    "installation complete",
};

TEST_F(RunInstall, ADryRunOfTheSameBundleLogsEveryStepAndWritesNothing) {
  if (test::in_private_mount_namespace()) {
    const InstallerState state = install_bundle(*device, install_options(true), {"desktop"});
    ASSERT_EQ(state.phase, InstallerPhase::done()) << state.phase.message;
    std::vector<std::string> expected;
    for (std::string line : dry_run_lines) {
      if (const auto at = line.find("{bundle}"); at != std::string::npos)
        line.replace(at, 8, test::handed_over("BRANNIX_TEST_BUNDLE"));
      expected.push_back(std::move(line));
    }
    const auto first = std::ranges::find(state.log, expected.front());
    EXPECT_EQ(std::vector<std::string>(first, state.log.end()), expected);
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_FALSE(fs::exists(cache_dir));
    EXPECT_FALSE(fs::exists("/dev/mmcblk0p1"));
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  prepare(prepared, test::standard_packs({"minimal", "desktop"}, "42"));
  ASSERT_TRUE(prepared.emmc);
  // Something on the disk that a write would change.
  {
    std::fstream out(prepared.emmc->image(), std::ios::binary | std::ios::in | std::ios::out);
    for (const std::uint64_t at : {loader_first_byte, metadata_first_byte, root_first_byte}) {
      out.seekp(static_cast<std::streamoff>(at));
      out << "old contents";
    }
  }
  const auto before = test::image_fingerprint(prepared.emmc->image());
  ASSERT_TRUE(before) << before.error();
  rerun(prepared, "dry-run");
  EXPECT_TRUE(prepared.emmc->tool_calls().empty());
  ASSERT_TRUE(prepared.emmc->detach());
  EXPECT_EQ(test::image_fingerprint(prepared.emmc->image()), before);
}

// --- an archive bundle with its own layout, streamed ---

constexpr std::string_view archived_layout = R"(label = "archived"
options = "noatime"
[[subvolume]]
name = "boot"
mountpoint = "/boot"
[[subvolume]]
name = "@home"
mountpoint = "/home"
[[subvolume]]
name = "@srv"
mountpoint = "/srv"
)";

TEST_F(RunInstall, AnArchiveBundleInstallsWithTheLayoutItCarries) {
  if (test::in_private_mount_namespace()) {
    if (phase() == "verify") {
      test::LoopSettings settings;
      settings.offset = root_first_byte;
      settings.read_only = true;
      auto mounted = test::ImageMount::mount(test::handed_over("BRANNIX_TEST_IMAGE"), settings, "/run/check", "btrfs");
      ASSERT_TRUE(mounted) << mounted.error();
      auto label = test::tool_output({"btrfs", "filesystem", "label", "/run/check"});
      ASSERT_TRUE(label) << label.error();
      EXPECT_EQ(*label, "archived\n");
      EXPECT_TRUE(fs::is_directory("/run/check/@srv"));
      EXPECT_FALSE(fs::exists("/run/check/@var-log"));
      EXPECT_EQ(read_text("/run/check/@minimal/etc/brannix-profile"), "minimal\n");
      return;
    }
    const std::string archive = test::handed_over("BRANNIX_TEST_ARCHIVE");
    const auto bundle = LocalBundle::from_archive(archive, cache_dir);
    ASSERT_TRUE(bundle);
    // Found only in the unpack directory, which the unpack step makes.
    const fs::path override_file = fs::path(bundle->location.path) / "brannixos/generic/btrfs-layout.toml";
    ASSERT_FALSE(fs::exists(override_file));
    const auto run =
        test::install_bundle(run_install_job, install_options(false, FetchMode::Stream), *device, *bundle, {});
    ASSERT_TRUE(run) << run.error();
    const InstallerState& state = run->last;
    ASSERT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
    for (const std::string& line : {
             std::string("target /dev/mmcblk0 (eMMC), u-boot u-boot 2025.01, build rootfs 2025.01, profiles: Minimal"),
             "unpacking " + archive,
             fmt::format("btrfs layout: local {} — label 'archived', 3 subvolume(s)", override_file.string()),
             std::string("streaming without up-front verification; digests are checked as data is written"),
             std::string("minimal (full): sha256 verified"),
         })
      EXPECT_TRUE(has_line(state, line)) << line << "\n" << joined(state.log);
    // The layout is read from the fresh unpack, after it.
    const auto unpacked = std::ranges::find(state.log, "unpacking " + archive);
    const auto layout =
        std::ranges::find_if(state.log, [](const std::string& l) { return l.starts_with("btrfs layout: "); });
    EXPECT_LT(unpacked, layout);
    EXPECT_TRUE(lines_starting(state, "warning: ").empty()) << joined(state.log);
    EXPECT_TRUE(nothing_left_mounted());
    // The unpack went with the install, and the cache it made too.
    EXPECT_FALSE(fs::exists(cache_dir));
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  test::BundleSpec spec = minimal_bundle(prepared);
  spec.extra_files["brannixos/generic/btrfs-layout.toml"] = std::string(archived_layout);
  const fs::path archive = prepared.work / "brannixos-2025.01.tar.zst";
  test::write_bundle_archive(archive, spec);
  ASSERT_NO_FATAL_FAILURE(make_emmc(prepared, prepared.work.path()));
  rerun(prepared, "install", {{"BRANNIX_TEST_ARCHIVE", archive.string()}});
  ASSERT_TRUE(prepared.emmc->detach());
  rerun(prepared, "verify", {{"BRANNIX_TEST_ARCHIVE", archive.string()}});
}

// --- two archives of one bundle on a cache that holds one unpack ---

// An unpack goes with the install that made it, and an earlier one goes
// before the next unpack: the same bundle under two archive names installs
// twice in a row on a cache that holds one unpack and its staged copies,
// and each install leaves nothing in the cache (not even the directory).
TEST_F(RunInstall, TwoArchivesOfOneBundleInstallInTurnOnACacheForOne) {
  const std::string small = "/run/small";
  const std::string cache = small + "/cache";
  if (test::in_private_mount_namespace()) {
    fs::create_directories(small);
    const std::string size = "size=" + test::handed_over("BRANNIX_TEST_CACHE_SIZE");
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
    for (const char* name : {"BRANNIX_TEST_ARCHIVE", "BRANNIX_TEST_OTHER_ARCHIVE"}) {
      SCOPED_TRACE(name);
      const auto bundle = LocalBundle::from_archive(test::handed_over(name), cache);
      ASSERT_TRUE(bundle);
      Options options = install_options(false);
      options.cache_dir = cache;
      const auto run = test::install_bundle(run_install_job, options, *device, *bundle, {});
      ASSERT_TRUE(run) << run.error();
      const InstallerState& state = run->last;
      EXPECT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
      EXPECT_TRUE(has_line(state, "all artifacts verified; starting the install")) << joined(state.log);
      EXPECT_FALSE(fs::exists(cache));
      EXPECT_TRUE(nothing_left_mounted());
    }
    return;
  }
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  test::BundleSpec spec = minimal_bundle(prepared);
  // Bytes that do not compress and are no artifact: the unpack holds more
  // than the staged copies, and more than the room the cache has spare.
  spec.extra_files["extra/noise.bin"] = test::incompressible_bytes(8 * MiB);
  const fs::path archive = prepared.work / "brannixos-2025.01.tar.zst";
  const fs::path other = prepared.work / "brannixos-2025.01-again.tar.zst";
  test::write_bundle_archive(archive, spec);
  fs::copy_file(archive, other);
  std::uint64_t unpacked = test::bundle_manifest_json(spec).size();
  std::uint64_t staged = 0;
  for (const std::string& path : test::bundle_paths(spec)) {
    const auto extra = spec.extra_files.find(path);
    const std::uint64_t bytes =
        extra != spec.extra_files.end() ? extra->second.size() : test::artifact_content(path).size();
    unpacked += bytes;
    if (!path.starts_with("extra/"))
      staged += bytes;
  }
  // One unpack, its staged copies, the headroom and 2 MiB for the file
  // system's own blocks.
  const std::uint64_t cache_size = 64 * MiB + unpacked + staged + 2 * MiB;
  ASSERT_NO_FATAL_FAILURE(make_emmc(prepared, prepared.work.path()));
  rerun(prepared, "install",
        {{"BRANNIX_TEST_ARCHIVE", archive.string()},
         {"BRANNIX_TEST_OTHER_ARCHIVE", other.string()},
         {"BRANNIX_TEST_CACHE_SIZE", std::to_string(cache_size)}});
}

// --- an archive bundle in dry-run: the preview is the run ---

constexpr std::string_view two_subvolume_layout = R"(label = "archived"
[[subvolume]]
name = "boot"
mountpoint = "/boot"
[[subvolume]]
name = "@home"
mountpoint = "/home"
)";

struct ArchivedPreview {
  std::string name;
  bool carries_layout;      // the archive has its own btrfs-layout.toml
  std::string layout_line;  // "{override}" stands for the file the unpack would make
};

void PrintTo(const ArchivedPreview& row, std::ostream* out) {
  *out << row.name;
}

class ArchiveDryRun : public OnNamespaceEmmc<::testing::TestWithParam<ArchivedPreview>> {};

// An earlier unpack of another archive left its layout in the unpack
// directory; the dry run shows what the archive itself carries, as the
// real run would use it, and leaves the stale copy as it was.
TEST_P(ArchiveDryRun, ShowsTheLayoutTheArchiveCarries) {
  const ArchivedPreview& row = GetParam();
  if (test::in_private_mount_namespace()) {
    const std::string archive = test::handed_over("BRANNIX_TEST_ARCHIVE");
    const auto bundle = LocalBundle::from_archive(archive, cache_dir);
    ASSERT_TRUE(bundle);
    const fs::path override_file = fs::path(bundle->location.path) / "brannixos/generic/btrfs-layout.toml";
    const std::string stale = "label = \"stale\"\n[[subvolume]]\nname = \"boot\"\nmountpoint = \"/boot\"\n";
    fs::create_directories(override_file.parent_path());
    std::ofstream(fs::path(bundle->location.path) / ".brannixos-unpacked");
    std::ofstream(override_file) << stale;

    const auto run = test::install_bundle(run_install_job, install_options(true), *device, *bundle, {});
    ASSERT_TRUE(run) << run.error();
    const InstallerState& state = run->last;
    ASSERT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
    std::string expected = row.layout_line;
    if (const auto at = expected.find("{override}"); at != std::string::npos)
      expected.replace(at, 10, override_file.string());
    EXPECT_EQ(lines_starting(state, "btrfs layout: "), std::vector<std::string>{expected}) << joined(state.log);
    EXPECT_EQ(read_text(override_file), stale);
    return;
  }
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  test::BundleSpec spec;
  if (row.carries_layout)
    spec.extra_files["brannixos/generic/btrfs-layout.toml"] = std::string(two_subvolume_layout);
  const fs::path archive = prepared.work / "brannixos-2025.01.tar.zst";
  test::write_bundle_archive(archive, spec);
  ASSERT_NO_FATAL_FAILURE(make_emmc(prepared, prepared.work.path()));
  rerun(prepared, "dry-run", {{"BRANNIX_TEST_ARCHIVE", archive.string()}});
  EXPECT_TRUE(prepared.emmc->tool_calls().empty());
  ASSERT_TRUE(prepared.emmc->detach());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveDryRun,
    ::testing::Values(
        ArchivedPreview{"WithItsOwnLayout", true, "btrfs layout: local {override} — label 'archived', 2 subvolume(s)"},
        ArchivedPreview{"WithoutOne", false, "btrfs layout: built-in default — label 'brannixos', 5 subvolume(s)"}),
    [](const auto& info) { return info.param.name; });

// --- what else holds the lock's place, /run and the target ---

enum class Image { Written, Untouched };

// Outside: a disk and a Minimal bundle, and the run inside; then, where
// nothing was to be written, the image as it was.
void run_with_minimal_bundle(std::string_view phase_name, Image image = Image::Written) {
  if (const auto reason = unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  Prepared prepared;
  prepare(prepared, test::standard_packs({"minimal"}, "42"));
  ASSERT_TRUE(prepared.emmc);
  const auto before = test::image_fingerprint(prepared.emmc->image());
  ASSERT_TRUE(before) << before.error();
  rerun(prepared, phase_name);
  ASSERT_TRUE(prepared.emmc->detach());
  if (image == Image::Untouched) {
    EXPECT_EQ(test::image_fingerprint(prepared.emmc->image()), before);
  }
}

// The lock's file made another name of a file of /run: the install refuses
// before it locks, truncates or writes anything, and the other file keeps
// what it holds.
TEST_F(RunInstall, RefusesALockFileThatIsAHardLinkAndLeavesTheOtherFileAlone) {
  if (test::in_private_mount_namespace()) {
    std::ofstream("/run/other.pid") << "important-other-content\n";
    fs::create_hard_link("/run/other.pid", "/run/brannixos-installer.lock");
    const InstallerState state = install_bundle(*device, install_options(false), {});
    const std::string refusal = "/run/brannixos-installer.lock: not a regular file of its own";
    EXPECT_EQ(state.phase, InstallerPhase::failed(refusal)) << joined(state.log);
    EXPECT_EQ(state.log.back(), "installation failed: " + refusal);
    EXPECT_EQ(read_text("/run/other.pid"), "important-other-content\n");
    EXPECT_FALSE(has_line(state, "blkdiscard /dev/mmcblk0")) << joined(state.log);
    return;
  }
  run_with_minimal_bundle("run", Image::Untouched);
}

// /run full when the install starts, with a staged copy that a killed run
// left: the lock holds all the same (its number does not fit, which is
// only a warning), the leftover is cleared once it holds, and the install
// completes.
TEST_F(RunInstall, TakesTheLockOfAFullRunAndClearsWhatFillsIt) {
  if (test::in_private_mount_namespace()) {
    // Room for this install's copies, the headroom and a little more.
    std::uint64_t bundle_bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(test::handed_over("BRANNIX_TEST_BUNDLE")))
      if (entry.is_regular_file())
        bundle_bytes += entry.file_size();
    const std::string size = fmt::format("size={}", (64 * MiB) + bundle_bytes + (8 * MiB));
    ASSERT_EQ(::mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, size.c_str()), 0)
        << std::strerror(errno);
    fs::create_directories(cache_dir);
    {
      const std::string leftover = cache_dir + "/u-boot-rockchip.bin";
      const Fd out(::open(leftover.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(out.valid()) << std::strerror(errno);
      const std::string chunk(64 * 1024, 'x');
      while (::write(out.get(), chunk.data(), chunk.size()) > 0) {
      }
      ASSERT_EQ(errno, ENOSPC);
    }
    const InstallerState state = install_bundle(*device, install_options(false), {});
    ASSERT_EQ(state.phase, InstallerPhase::done()) << state.phase.message << "\n" << joined(state.log);
    EXPECT_TRUE(has_line(state,
                         "warning: write /run/brannixos-installer.lock: No space left on device (os error 28) — the "
                         "lock holds without this installer's number"))
        << joined(state.log);
    EXPECT_TRUE(has_line(state, "removing /run/brannixos-cache/u-boot-rockchip.bin left by an earlier attempt"))
        << joined(state.log);
    EXPECT_TRUE(nothing_left_mounted());
    EXPECT_TRUE(staging_dropped());
    return;
  }
  run_with_minimal_bundle("install");
}

// A filesystem of the target's second partition in use through a loop
// device (what `mount -o loop /dev/mmcblk0p2 /mnt` makes), a file on it
// open for writing. A loop claims nothing of what it reads (neither the
// holders nor an exclusive open show it): the loop's backing device does.
// The install refuses before the discard, and the filesystem stays whole.
TEST_F(RunInstall, RefusesATargetWhosePartitionBacksAMountedLoop) {
  if (test::in_private_mount_namespace()) {
    const fs::path state_dir = test::handed_over(test::emmc_state_variable);
    ASSERT_TRUE(test::tool_output({"sh", "-c", "printf 'label: gpt\\n,8M\\n,64M\\n' | sfdisk -q /dev/mmcblk0"}));
    auto probed = test::probe_partitions(state_dir, "/dev/mmcblk0");
    ASSERT_TRUE(probed) << probed.error();
    ASSERT_TRUE(test::tool_output({"mkfs.ext4", "-q", "-F", "/dev/mmcblk0p2"}));
    auto loop = test::LoopDevice::attach("/dev/mmcblk0p2");
    ASSERT_TRUE(loop) << loop.error();
    const std::string loop_name = loop->path().substr(std::string_view("/dev/").size());
    // The loop as sysfs shows it (the namespace's /sys is the fixture).
    const test::SysBlockTree tree{state_dir / "host"};
    tree.add_virtual(loop_name, (64 * MiB) / 512);
    tree.set(loop_name, "loop/backing_file", "/dev/mmcblk0p2\n");
    fs::create_directories("/run/old");
    ASSERT_EQ(::mount(loop->path().c_str(), "/run/old", "ext4", 0, nullptr), 0) << std::strerror(errno);
    Fd writing(::open("/run/old/being-written", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(writing.valid()) << std::strerror(errno);
    ASSERT_TRUE(write_all(writing.get(), "kept while the install ran\n"));

    const InstallerState state = install_bundle(*device, install_options(false), {});
    const std::string refusal =
        fmt::format("/dev/mmcblk0 is in use: /dev/mmcblk0p2 is the backing file of {}", loop->path());
    EXPECT_EQ(state.phase, InstallerPhase::failed(refusal)) << joined(state.log);
    EXPECT_FALSE(has_line(state, "blkdiscard /dev/mmcblk0")) << joined(state.log);

    writing.reset();
    ASSERT_EQ(::umount2("/run/old", 0), 0) << std::strerror(errno);
    EXPECT_TRUE(test::tool_output({"e2fsck", "-fn", loop->path()}));
    ASSERT_EQ(::mount(loop->path().c_str(), "/run/old", "ext4", MS_RDONLY, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(read_text("/run/old/being-written"), "kept while the install ran\n");
    ASSERT_EQ(::umount2("/run/old", 0), 0) << std::strerror(errno);
    EXPECT_TRUE(loop->detach());
    return;
  }
  run_with_minimal_bundle("run");
}

// --- something takes the disk after the pre-flight looked at it ---

// What takes the metadata partition (the disk's second), and the moment:
// while staging ends (before the discard), while a streamed u-boot image's
// download is answered (before its first byte is written), or after the
// Minimal profile's snapshot (before its kernels are installed). Each row
// must stop the install before that write, and what holds the partition
// stays as it was.
enum class Holder { Mount, LoopOverPartition, LoopOverDisk, Swap };
enum class LateStage { Discard, StreamedImage, KernelStep };

struct LateHolderCase {
  std::string name;
  Holder holder;
  LateStage stage;
  std::string disk_name;
};

void PrintTo(const LateHolderCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string held_mount = "/run/held";
const std::string held_file = held_mount + "/being-written";
const std::string held_text = "kept while the install ran\n";

// The holder as the test made it, on the thread of the moment.
struct LateHolder {
  std::string disk;       // "/dev/mmcblk20"
  std::string partition;  // its second partition
  std::mutex mutex;
  bool made = false;
  std::string error;  // why it could not be made
  std::optional<test::LoopDevice> loop;
  std::string filesystem_device;  // what the ext4 is read through
};

// A loop over `backing` (a window of it), shown in the namespace's sysfs
// with the backing file named as losetup would.
Result<test::LoopDevice> attach_shown_loop(const std::string& backing, std::uint64_t offset, std::uint64_t size) {
  auto loop = TRY(test::LoopDevice::attach(backing, test::LoopSettings{.offset = offset, .size_limit = size}));
  const std::string name = loop.path().substr(std::string_view("/dev/").size());
  const test::SysBlockTree tree{fs::path(test::handed_over(test::emmc_state_variable)) / "host"};
  tree.add_virtual(name, size / 512);
  tree.set(name, "loop/backing_file", backing + "\n");
  return loop;
}

Result<void> mount_and_write(const std::string& device) {
  TRY_VOID(test::tool_output({"mkfs.ext4", "-q", "-F", device}));
  fs::create_directories(held_mount);
  if (::mount(device.c_str(), held_mount.c_str(), "ext4", 0, nullptr) != 0)
    return fail(fmt::format("mount {}: {}", device, std::strerror(errno)));
  const Fd out(::open(held_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!out.valid())
    return fail(fmt::format("create {}: {}", held_file, std::strerror(errno)));
  TRY_VOID(write_all(out.get(), held_text));
  // On the disk, not in the cache only: a write under it would show.
  if (::fsync(out.get()) != 0)
    return fail(fmt::format("fsync {}: {}", held_file, std::strerror(errno)));
  return {};
}

Result<void> make_holder(Holder holder, LateHolder& made) {
  const std::string name = made.disk.substr(std::string_view("/dev/").size());
  const std::string partition_dir = fmt::format("/sys/block/{}/{}p2/", name, name);
  const auto start = read_sysfs_u64(partition_dir + "start");
  const auto sectors = read_sysfs_u64(partition_dir + "size");
  if (!start || !sectors)
    return fail("the disk has no second partition");
  switch (holder) {
    case Holder::Mount:
      made.filesystem_device = made.partition;
      return mount_and_write(made.partition);
    case Holder::LoopOverPartition:
      made.loop = TRY(attach_shown_loop(made.partition, 0, *sectors * 512));
      made.filesystem_device = made.loop->path();
      return mount_and_write(made.loop->path());
    case Holder::LoopOverDisk:
      // The same window, set up over the whole disk (losetup -o).
      made.loop = TRY(attach_shown_loop(made.disk, *start * 512, *sectors * 512));
      made.filesystem_device = made.loop->path();
      return mount_and_write(made.loop->path());
    case Holder::Swap:
      TRY_VOID(test::tool_output({"mkswap", made.partition}));
      TRY_VOID(test::tool_output({"swapon", made.partition}));
      return {};
  }
  return fail("no such holder");
}

void make_holder_once(Holder holder, LateHolder& made) {
  std::lock_guard lock(made.mutex);
  if (made.made)
    return;
  made.made = true;
  if (auto result = make_holder(holder, made); !result)
    made.error = result.error();
}

// The refusal that names the holder.
std::string late_refusal(const LateHolderCase& c, const LateHolder& made) {
  const std::string& partition = made.partition;
  switch (c.holder) {
    case Holder::Mount:
      return fmt::format("{} is still in use: {} is mounted at {}", partition, partition, held_mount);
    case Holder::LoopOverPartition:
      return fmt::format("{} is still in use: {} is the backing file of {}", partition, partition, made.loop->path());
    case Holder::LoopOverDisk:
      return fmt::format("{} is still in use: {} is the backing file of {}", made.disk, made.disk, made.loop->path());
    case Holder::Swap:
      return fmt::format("{} is still in use: {} is an active swap device", partition, partition);
  }
  return {};
}

// What holds the partition let go, and what it held as it was.
void expect_holder_kept(Holder holder, LateHolder& made) {
  if (holder == Holder::Swap) {
    EXPECT_TRUE(test::tool_output({"swapoff", made.partition}));
    EXPECT_EQ(test::tool_output({"blkid", "-p", "-o", "value", "-s", "TYPE", made.partition}), "swap\n");
    return;
  }
  EXPECT_EQ(read_text(held_file), held_text);
  ASSERT_EQ(::umount2(held_mount.c_str(), 0), 0) << std::strerror(errno);
  const auto checked = test::tool_output({"e2fsck", "-fn", made.filesystem_device});
  EXPECT_TRUE(checked) << checked.error();
  if (made.loop) {
    EXPECT_TRUE(made.loop->detach());
  }
}

class RunInstallLateHolder : public OnNamespaceEmmc<::testing::TestWithParam<LateHolderCase>> {};

TEST_P(RunInstallLateHolder, IsRefusedBeforeTheNextWrite) {
  const LateHolderCase& c = GetParam();
  if (!test::in_private_mount_namespace()) {
    if (const auto reason = unavailable(); !reason.empty())
      GTEST_SKIP() << reason;
    // A disk name of its own: an active swap shows in every namespace's
    // /proc/swaps, under the name it has in its own.
    Prepared prepared;
    prepare(prepared, test::standard_packs({"minimal"}, "42"), {}, {}, c.disk_name);
    ASSERT_TRUE(prepared.emmc);
    rerun(prepared, "run");
    ASSERT_TRUE(prepared.emmc->detach());
    return;
  }

  LateHolder made;
  made.disk = device->path;
  made.partition = partition_path(device->path, 2);
  std::optional<test::HttpServer> server;
  Options options = install_options(false);
  InstallerState state;
  if (c.stage == LateStage::Discard) {
    // An earlier system's table: the pre-flight finds its partitions free.
    ASSERT_TRUE(test::tool_output({"sh", "-c", "printf 'label: gpt\\n,8M\\n,64M\\n' | sfdisk -q " + made.disk}));
    auto probed = test::probe_partitions(test::handed_over(test::emmc_state_variable), made.disk);
    ASSERT_TRUE(probed) << probed.error();
  }
  if (c.stage == LateStage::StreamedImage) {
    server.emplace();
    server->serve_directory(test::handed_over("BRANNIX_TEST_BUNDLE"));
    // The answer waits until the holder is made.
    server->on_request([&](const test::Request& request) {
      if (request.target.ends_with("/u-boot-rockchip.bin"))
        make_holder_once(c.holder, made);
    });
    options.fetch = FetchMode::Stream;
    auto run = test::install_bundle(run_install_job, options, *device, served_bundle(*server), {});
    ASSERT_TRUE(run) << run.error();
    state = run->last;
  } else {
    // The install's own thread makes it, as the line is logged.
    const std::string moment =
        c.stage == LateStage::Discard ? "all artifacts verified; starting the install" : "installing kernel for minimal";
    state = install_bundle(*device, options, {}, [&](const InstallerState& seen) {
      if (!seen.log.empty() && seen.log.back() == moment)
        make_holder_once(c.holder, made);
    });
  }
  ASSERT_TRUE(made.made) << "the install never reached the moment\n" << joined(state.log);
  ASSERT_EQ(made.error, "");

  EXPECT_EQ(state.phase, InstallerPhase::failed(late_refusal(c, made))) << state.phase.message << "\n"
                                                                        << joined(state.log);
  switch (c.stage) {
    case LateStage::Discard:
      EXPECT_TRUE(lines_starting(state, "$ blkdiscard").empty()) << joined(state.log);
      break;
    case LateStage::StreamedImage:
      EXPECT_TRUE(has_line(state, "$ partprobe " + made.disk)) << joined(state.log);
      EXPECT_TRUE(lines_starting(state, "wrote ").empty()) << joined(state.log);
      break;
    case LateStage::KernelStep:
      EXPECT_TRUE(has_line(state, "snapshotting @minimal")) << joined(state.log);
      EXPECT_TRUE(lines_starting(state, "installing kernels for").empty()) << joined(state.log);
      EXPECT_TRUE(has_line(state, "install failed — unmounting target")) << joined(state.log);
      break;
  }
  EXPECT_TRUE(nothing_left_mounted());
  expect_holder_kept(c.holder, made);
}

std::vector<LateHolderCase> late_holder_cases() {
  const std::pair<std::string, Holder> holders[] = {{"Mount", Holder::Mount},
                                                    {"LoopOverPartition", Holder::LoopOverPartition},
                                                    {"LoopOverDisk", Holder::LoopOverDisk},
                                                    {"Swap", Holder::Swap}};
  const std::pair<std::string, LateStage> stages[] = {{"AtTheDiscard", LateStage::Discard},
                                                      {"BeforeAStreamedImage", LateStage::StreamedImage},
                                                      {"BeforeTheKernelStep", LateStage::KernelStep}};
  std::vector<LateHolderCase> cases;
  for (const auto& [stage_name, stage] : stages)
    for (const auto& [holder_name, holder] : holders)
      cases.push_back({stage_name + holder_name, holder, stage, fmt::format("mmcblk{}", 20 + cases.size())});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Holders, RunInstallLateHolder, ::testing::ValuesIn(late_holder_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brannix
