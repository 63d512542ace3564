// The install's disk steps on a loop-backed eMMC in a private mount
// namespace: discard, GPT, Btrfs with the layout, and the final unmount,
// for real and in dry-run, for 512- and 4096-byte sectors. Results are
// read from the image after every loop device is gone.

#include "core/install/disk_steps.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "core/install/filesystem.hpp"
#include "core/install/gpt.hpp"
#include "core/removable/mount_table.hpp"
#include "options.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1u << 20;
// Every case uses 384 MiB, except the too_small refusal, which builds a 64 MiB disk and expects
// the layout to be refused on size alone.
constexpr std::uint64_t disk_size = 384 * MiB;

// Initialising a namespace-scope constant makes the call run once, during static initialisation,
// before any test body; the value itself is never read.
[[maybe_unused]] const bool sigpipe_ignored = test::ignore_sigpipe();

// Only dry_run is set; every other option keeps the default that Options gives it.
Options run_options(bool dry_run) {
  Options options;
  options.dry_run = dry_run;
  return options;
}

// The phase is one of the names that rerun hands over: "install", "verify", "dry-run", "refuse" or
// "held". Only real_run_inside branches on it.
std::string phase() {
  return test::handed_over("BRANNIX_TEST_PHASE");
}

// Runs the current test's body in its namespace once per phase, with the
// disk handed over.
void rerun(const test::NamespaceEmmc& emmc, std::string_view phase_name,
           std::vector<std::pair<std::string, std::string>> extra = {}) {
  // The disk's own handover variables come first, then the phase, then any extra pairs, such as
  // the image path the verify phase needs. The extra pairs are moved because they are taken by
  // value.
  auto variables = emmc.handover();
  variables.emplace_back("BRANNIX_TEST_PHASE", phase_name);
  for (auto& variable : extra)
    variables.push_back(std::move(variable));
  test::rerun_in_private_mount_namespace(variables);
}

// Only the commands a real run executed start with "$ ". Dry-run lines start with "[dry-run] " and
// descriptive lines have no prefix, so both are left out.
std::vector<std::string> run_lines(const test::RecordingSink& sink) {
  return sink.lines_starting("$ ");
}

// A lazily detached mount also passes this check, because it is gone from the table even while the
// filesystem stays in use. The LazilyDetached cases rely on exactly that.
bool nothing_mounted_below(std::string_view path) {
  return mounts_at_or_below(path).empty();
}

// The built-in layout's commands, as the log shows them.
std::vector<std::string> builtin_layout_commands(std::string_view prefix, std::string_view root) {
  // The expected lines elsewhere spell out /run/brannixos-install literally, so they match only as
  // long as install_mount_point has that value.
  const std::string top(install_mount_point);
  std::vector<std::string> lines = {
      fmt::format("{}mkfs.btrfs -f -L brannixos {}", prefix, root),
      fmt::format("{}mkdir -p {}", prefix, top),
      fmt::format("{}mount -t btrfs -o compress=zstd,noatime,ssd,discard=async {} {}", prefix, root, top),
      fmt::format("{}btrfs subvolume create {}/boot", prefix, top),
      fmt::format("{}btrfs property set {}/boot compression none", prefix, top),
      fmt::format("{}btrfs subvolume create {}/@home", prefix, top),
      fmt::format("{}btrfs subvolume create {}/@var-log", prefix, top),
      fmt::format("{}mkdir -p {}/@var-log/journal", prefix, top),
      fmt::format("{}chattr +C {}/@var-log/journal", prefix, top),
      fmt::format("{}btrfs subvolume create {}/@var-cache", prefix, top),
      fmt::format("{}btrfs subvolume create {}/@snapshots", prefix, top),
  };
  // The flush is the installer's own call, not a tool: only a dry run
  // names it with the prefix.
  if (prefix == "[dry-run] ")
    lines.push_back(fmt::format("[dry-run] syncfs {}", top));
  // Five subvolumes are created in this order, and the verify phase expects the same five names,
  // in the same order, from btrfs subvolume list.
  return lines;
}

// The parameter is the disk's logical block size, and every test in the suite runs once for 512
// and once for 4096.
class DiskSteps512And4096 : public ::testing::TestWithParam<std::uint32_t> {};

// --- a real run ---

void real_run_inside() {
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  // The verify phase runs after the outer test has detached every loop device and checked the
  // partition table. It reads the image file itself rather than the namespace disk.
  if (phase() == "verify") {
    // The root partition straight from the image, read-only.
    test::LoopSettings settings;
    settings.block_size = static_cast<std::uint32_t>(device->logical_block_size);
    // The offset makes the loop device start at the root partition. Its block size matches the
    // disk's, so btrfs sees the same sector size it was made with.
    settings.offset = root_first_byte;
    auto mounted = test::ImageMount::mount(test::handed_over("BRANNIX_TEST_IMAGE"), settings, "/run/check", "btrfs");
    ASSERT_TRUE(mounted) << mounted.error();
    auto label = test::tool_output({"btrfs", "filesystem", "label", "/run/check"});
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, "brannixos\n");
    auto list = test::tool_output({"btrfs", "subvolume", "list", "/run/check"});
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> names;
    std::istringstream in(*list);
    for (std::string line; std::getline(in, line);)
      names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, (std::vector<std::string>{"boot", "@home", "@var-log", "@var-cache", "@snapshots"}));
    auto compression = test::tool_output({"btrfs", "property", "get", "/run/check/boot", "compression"});
    ASSERT_TRUE(compression) << compression.error();
    EXPECT_EQ(*compression, "compression=none\n");
    auto home = test::tool_output({"btrfs", "property", "get", "/run/check/@home", "compression"});
    ASSERT_TRUE(home) << home.error();
    // @home never had a compression property set, so the query prints nothing at all.
    EXPECT_EQ(*home, "");
    auto attributes = test::tool_output({"lsattr", "-d", "/run/check/@var-log/journal"});
    ASSERT_TRUE(attributes) << attributes.error();
    // The first field of lsattr output holds the attribute flags, up to the first space. A 'C'
    // there is the no-copy-on-write flag that chattr +C set on the journal directory.
    EXPECT_NE(attributes->substr(0, attributes->find(' ')).find('C'), std::string::npos) << *attributes;
    auto plain = test::tool_output({"lsattr", "-d", "/run/check/@var-cache"});
    ASSERT_TRUE(plain) << plain.error();
    // The flag was set on the journal directory only, so @var-cache must not carry it.
    EXPECT_EQ(plain->substr(0, plain->find(' ')).find('C'), std::string::npos) << *plain;
    return;
  }

  const Options options = run_options(false);
  test::RecordingSink sink;
  const InstallContext context{options, sink};
  RunWeights weights;
  Progress progress(weights.total());
  // The steps get the namespace disk and the built-in layout, with the last two members left at
  // their defaults.
  DiskSteps steps{*device, builtin_layout(), {}, {}};
  const auto result = run_disk_steps(context, progress, steps);
  ASSERT_TRUE(result) << result.error();

  // Writing the GPT is the installer's own code, not a tool, so no "$ " line appears for it. Only
  // the partprobe and settle that follow the GPT show up.
  std::vector<std::string> expected = {"$ blkdiscard -f /dev/mmcblk0", "$ partprobe /dev/mmcblk0", "$ udevadm settle"};
  for (auto& line : builtin_layout_commands("$ ", "/dev/mmcblk0p3"))
    expected.push_back(std::move(line));
  // One umount per mount, none recursive.
  expected.push_back("$ umount /run/brannixos-install");
  // The comparison covers the whole command list, so any extra, missing or reordered tool call
  // fails the test.
  EXPECT_EQ(run_lines(sink), expected);
  for (const auto* line :
       {"blkdiscard /dev/mmcblk0", "writing GPT", "writing GPT to /dev/mmcblk0 (loader / metadata / root)",
        "mkfs.btrfs /dev/mmcblk0p3", "creating subvolume @var-log"})
    EXPECT_TRUE(sink.has_line(line)) << line;
  EXPECT_TRUE(nothing_mounted_below("/run/brannixos-install"));
  const auto values = sink.progress();
  // Progress must never go backwards over the run. Equal neighbouring values are allowed.
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

TEST_P(DiskSteps512And4096, ARealRunLeavesTheLayoutOnTheDisk) {
  if (test::in_private_mount_namespace())
    return real_run_inside();
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  const std::uint32_t block_size = GetParam();
  test::TempDir work;
  auto emmc = test::NamespaceEmmc::create(work.path(), disk_size, block_size, BRANNIX_DISK_TOOLS);
  ASSERT_TRUE(emmc) << emmc.error();
  const std::vector<std::pair<std::string, std::string>> image = {{"BRANNIX_TEST_IMAGE", emmc->image().string()}};
  rerun(*emmc, "install", image);
  // Only these two tool calls pass through the namespace disk's record, in this order, for a real
  // install.
  EXPECT_EQ(emmc->tool_calls(), (std::vector<std::string>{"partprobe /dev/mmcblk0", "udevadm settle"}));
  ASSERT_TRUE(emmc->detach());

  auto table = test::dump_partition_table(emmc->image(), block_size);
  ASSERT_TRUE(table) << table.error();
  // This is the last usable LBA: the last sector holds the backup header, and before it lie 16384
  // bytes of backup partition entries. With 512-byte sectors that gives 786432 − 2 − 32 = 786398.
  // With 4096-byte sectors it gives 98304 − 2 − 4 = 98298.
  const std::uint64_t last = disk_size / block_size - 2 - 16384 / block_size;
  // The root partition must run from its first sector to the last usable LBA. Both numbers are
  // right-aligned to 12 columns so that the substring search matches the dump's text exactly.
  const auto root_line = fmt::format("start={:>12}, size={:>12}, type=B921B045-1DF0-41C3-AF44-4C6F280D3FAE",
                                     root_first_byte / block_size, last - root_first_byte / block_size + 1);
  EXPECT_NE(table->find(root_line), std::string::npos) << *table;
  EXPECT_NE(table->find("name=\"loader\""), std::string::npos) << *table;
  // The image is checked a second time, now from inside a namespace, with the disk already
  // detached from the install phase.
  rerun(*emmc, "verify", image);
}

// --- the same run in dry-run ---

void dry_run_inside() {
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  const Options options = run_options(true);
  test::RecordingSink sink;
  RunWeights weights;
  Progress progress(weights.total());
  const auto result = run_disk_steps({options, sink}, progress, DiskSteps{*device, builtin_layout(), {}, {}});
  ASSERT_TRUE(result) << result.error();
  // The logged GPT bounds are byte offsets divided by the sector size. With 512-byte sectors this
  // gives loader 64..122879, metadata 122880..131071 and root from 131072. With 4096-byte sectors
  // it gives 8..15359, 15360..16383 and root from 16384.
  const std::uint64_t bs = device->logical_block_size;
  std::vector<std::string> expected = {
      "blkdiscard /dev/mmcblk0",
      "[dry-run] blkdiscard -f /dev/mmcblk0",
      "writing GPT",
      fmt::format(
          "[dry-run] GPT on /dev/mmcblk0 ({}-byte sectors): loader[LBA {}..{}], metadata[{}..{}], root[{}..end]", bs,
          32768 / bs, 62914560 / bs - 1, 62914560 / bs, 67108864 / bs - 1, 67108864 / bs),
      "mkfs.btrfs /dev/mmcblk0p3",
  };
  auto commands = builtin_layout_commands("[dry-run] ", "/dev/mmcblk0p3");
  // "creating subvolume {}" before each subvolume's commands.
  for (auto& line : commands) {
    // Each "btrfs subvolume create" line is preceded by a "creating subvolume NAME" line. NAME is
    // the text after the last '/', for example @var-log, the same line the real run is checked
    // for.
    const auto at = line.find("btrfs subvolume create /run/brannixos-install/");
    if (at != std::string::npos)
      expected.push_back("creating subvolume " + line.substr(line.rfind('/') + 1));
    expected.push_back(std::move(line));
  }
  // Unlike the real run's single umount of the top mount, the dry run logs one recursive unmount.
  expected.push_back("[dry-run] umount -R /run/brannixos-install");
  EXPECT_EQ(sink.lines(), expected);
  // Nothing was mounted during the dry run, so nothing is left below the mount point.
  EXPECT_TRUE(nothing_mounted_below("/run/brannixos-install"));
}

TEST_P(DiskSteps512And4096, ADryRunLogsEveryStepAndWritesNothing) {
  if (test::in_private_mount_namespace())
    return dry_run_inside();
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work;
  auto emmc = test::NamespaceEmmc::create(work.path(), disk_size, GetParam(), BRANNIX_DISK_TOOLS);
  ASSERT_TRUE(emmc) << emmc.error();
  // Something on the disk that a write would change.
  {
    // Opening with in as well as out keeps the stream from truncating the image, so only the bytes
    // at the root partition's offset change.
    std::ofstream out(emmc->image(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(root_first_byte));
    out << "old root";
  }
  const auto before = test::image_fingerprint(emmc->image());
  ASSERT_TRUE(before) << before.error();
  rerun(*emmc, "dry-run");
  // A dry run must not run partprobe or udevadm settle, not even once.
  EXPECT_TRUE(emmc->tool_calls().empty());
  ASSERT_TRUE(emmc->detach());
  // The fingerprint is taken after detaching, so any write that reached the image through the loop
  // device would show up here.
  EXPECT_EQ(test::image_fingerprint(emmc->image()), before);
}

INSTANTIATE_TEST_SUITE_P(Sectors, DiskSteps512And4096, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return fmt::format("b{}", info.param); });

// --- refusals before anything is written ---

struct RefusalCase {
  const char* name;
  std::uint64_t disk_size;
  // Only the block size the device reports is overridden; the disk itself stays at 512 bytes.
  std::uint64_t reported_block_size;  // 0: the disk's own
  bool dry_run;
  const char* error;
  // When null, the built-in layout is used unchanged.
  const char* subvolume = nullptr;  // a layout of this one subvolume instead of the built-in one
};

class RefusedBeforeWriting : public ::testing::TestWithParam<RefusalCase> {};

void refusal_inside() {
  // GetParam is static in googletest, so this free function reads the current case even though it
  // is called from the test body.
  const auto& c = RefusedBeforeWriting::GetParam();
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  if (c.reported_block_size)
    device->logical_block_size = c.reported_block_size;
  const Options options = run_options(c.dry_run);
  test::RecordingSink sink;
  Progress progress(RunWeights{}.total());
  Layout layout = builtin_layout();
  if (c.subvolume)
    layout.subvolume = {Subvolume{c.subvolume, std::nullopt, std::nullopt, {}}};
  const auto result = run_disk_steps({options, sink}, progress, DiskSteps{*device, layout, {}, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.error);
  // The refusal happens before anything is logged, in a dry run as well as a real one.
  EXPECT_EQ(sink.lines(), std::vector<std::string>{});
}

TEST_P(RefusedBeforeWriting, TheDiskIsLeftAsItWas) {
  if (test::in_private_mount_namespace())
    return refusal_inside();
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work;
  // The disk size comes from the case, and the sector size is always 512, so the odd sizes reach
  // the steps only through the override.
  auto emmc = test::NamespaceEmmc::create(work.path(), GetParam().disk_size, 512, BRANNIX_DISK_TOOLS);
  ASSERT_TRUE(emmc) << emmc.error();
  {
    std::ofstream out(emmc->image(), std::ios::binary | std::ios::in | std::ios::out);
    // The write starts at byte 0 and keeps the rest of the image, because in|out does not
    // truncate.
    out << "an old boot sector";
  }
  const auto before = test::image_fingerprint(emmc->image());
  ASSERT_TRUE(before) << before.error();
  rerun(*emmc, "refuse");
  EXPECT_TRUE(emmc->tool_calls().empty());
  ASSERT_TRUE(emmc->detach());
  EXPECT_EQ(test::image_fingerprint(emmc->image()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBeforeWriting,
    ::testing::Values(
        RefusalCase{"too_small", 64 * MiB, 0, false, "/dev/mmcblk0 is too small for the BrannixOS layout"},
        RefusalCase{"odd_sectors", disk_size, 520, false,
                    "/dev/mmcblk0: unsupported logical block size 520 (must be 512 or 4096)"},
        RefusalCase{"odd_sectors_dry_run", disk_size, 2048, true,
                    "/dev/mmcblk0: unsupported logical block size 2048 (must be 512 or 4096)"},
        // A layout made elsewhere than the parser still cannot reach a path
        // outside the mount point or add a mount option.
        RefusalCase{"subvolume_outside", disk_size, 0, false, "invalid subvolume name \"../../etc\": it contains \"/\"",
                    "../../etc"},
        RefusalCase{"subvolume_dot_dot", disk_size, 0, true, "invalid subvolume name \"..\": it is not a plain name",
                    ".."},
        RefusalCase{"subvolume_option", disk_size, 0, false,
                    "invalid subvolume name \"@home,subvolid=5\": it contains \",\"", "@home,subvolid=5"}),
    [](const auto& info) { return std::string(info.param.name); });


// --- a filesystem detached lazily while still in use ---

struct HeldCase {
  const char* name;
  // When true, a GPT is written first and the filesystem goes on partition 3; otherwise it covers
  // the whole disk.
  bool on_partition;  // on the root partition, else over the whole disk
  const char* error;
};

class LazilyDetached : public ::testing::TestWithParam<HeldCase> {};

void lazily_detached_inside() {
  const auto& c = LazilyDetached::GetParam();
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  const Options options = run_options(false);
  test::RecordingSink sink;
  const InstallContext context{options, sink};
  std::string held = device->path;
  if (c.on_partition) {
    ASSERT_TRUE(write_gpt(context, device->path, device->size, device->logical_block_size));
    held = partition_path(device->path, 3);
  }
  ASSERT_TRUE(test::tool_output({"mkfs.btrfs", "-q", "-f", held}));
  fs::create_directories("/run/old");
  // A real mount is made so that the holder process below can keep the filesystem busy from its
  // working directory.
  ASSERT_EQ(::mount(held.c_str(), "/run/old", "btrfs", 0, nullptr), 0) << std::strerror(errno);
  // A process of an earlier attempt keeps it busy from its working
  // directory; the lazy detach takes it out of every table, not off the
  // device.
  auto holder = spawn_piped(SpawnRequest{{"sleep", "100000"}, {}, "/run/old", false});
  ASSERT_TRUE(holder) << holder.error();
  // The detach succeeds at once even though the filesystem is busy, so the mount disappears from
  // the table while the device stays claimed.
  ASSERT_EQ(::umount2("/run/old", MNT_DETACH), 0) << std::strerror(errno);
  // The mount table now shows nothing, so the steps have to find the claim some other way than
  // reading the table.
  ASSERT_TRUE(nothing_mounted_below("/run/old"));

  test::RecordingSink steps_sink;
  Progress progress(RunWeights{}.total());
  const auto result = run_disk_steps({options, steps_sink}, progress, DiskSteps{*device, builtin_layout(), {}, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.error);
  // The message after << is built only when the check fails, so front() is reached only when the
  // list is not empty.
  EXPECT_TRUE(run_lines(steps_sink).empty()) << "a tool ran: " << run_lines(steps_sink).front();
  // The filesystem is still there, whole.
  const auto type = test::tool_output({"blkid", "-p", "-o", "value", "-s", "TYPE", held});
  ASSERT_TRUE(type) << type.error();
  EXPECT_EQ(*type, "btrfs\n");
}

TEST_P(LazilyDetached, IsNeverDiscarded) {
  if (test::in_private_mount_namespace())
    return lazily_detached_inside();
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work;
  auto emmc = test::NamespaceEmmc::create(work.path(), disk_size, 512, BRANNIX_DISK_TOOLS);
  ASSERT_TRUE(emmc) << emmc.error();
  rerun(*emmc, "held");
  ASSERT_TRUE(emmc->detach());
}

// Each error names the device that was held: the whole disk, or partition 3 when the filesystem
// sits on the root partition.
INSTANTIATE_TEST_SUITE_P(
    Cases, LazilyDetached,
    ::testing::Values(
        // The wait for the disk gives up after 10 s; what still holds it
        // then refuses the discard.
        HeldCase{"whole_disk", false, "/dev/mmcblk0 is still in use: Device or resource busy (os error 16)"},
        HeldCase{"root_partition", true, "/dev/mmcblk0p3 is still in use: Device or resource busy (os error 16)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix
