// The build-metadata step: a real Minimal profile subvolume on the
// namespace eMMC with a busybox shell and a stand-in metadata tool, run in
// a real chroot; the metadata partition read back from the image after
// every loop is gone. Tools that misbehave (fail, grow the image, swap it
// for a link or a FIFO) must leave the partition alone, end in the one
// warning and leave nothing mounted.

#include "core/install/metadata.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/install/disk_steps.hpp"
#include "core/install/filesystem.hpp"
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

[[maybe_unused]] const bool sigpipe_ignored = test::ignore_sigpipe();

// Quotes, a dollar and spaces: one argument, never seen by a shell.
const std::string record_json = R"({"mode":"custom","note":"a b $(reboot); 'q' \"z\""})";
const std::string root = "/run/brannixos-install-root";
const std::string image_on_host = root + "/run/branmeta.img";

std::string chroot_line(std::string_view json) {
  return fmt::format("chroot {} /usr/local/sbin/branmeta -d /run/branmeta.img set --json install {}", root, json);
}

struct MetadataCase {
  const char* name;
  // The tool's shell text after "#!/bin/sh"; none: the profile ships no tool.
  std::optional<std::string> tool;
  bool profile_subvolume = true;  // "@Minimal" exists
  std::string warning;            // empty: none
  std::vector<std::string> lines;  // in the log, in this order, after the phase
  std::string partition_head;      // what the partition starts with; the rest is zeros
};

// Writes what it was given into the image, behind the image's size as the
// tool found it and its TMPDIR.
const std::string good_tool = R"sh(
[ "$1" = -d ] && [ "$3" = set ] && [ "$4" = --json ] && [ "$5" = install ] || exit 9
{ printf '%s %s\n' "$(busybox stat -c %s "$2")" "$TMPDIR"; printf '%s' "$6"; } | busybox dd of="$2" conv=notrunc 2>/dev/null
)sh";

std::vector<MetadataCase> metadata_cases() {
  const std::string mount_profile = "$ mount -o subvol=@Minimal /dev/mmcblk0p3 " + root;
  const std::vector<std::string> chroot_mounts = {
      "$ mount --bind /dev " + root + "/dev",
      "$ mount -t proc proc " + root + "/proc",
      "$ mount -t tmpfs tmpfs " + root + "/run",
  };
  const std::vector<std::string> unmounts = {"$ umount " + root + "/proc", "$ umount " + root + "/dev",
                                             "$ umount " + root + "/run", "$ umount " + root};
  auto sequence = [&](std::vector<std::string> middle, bool with_unmounts = true) {
    std::vector<std::string> lines = {mount_profile};
    lines.insert(lines.end(), chroot_mounts.begin(), chroot_mounts.end());
    lines.insert(lines.end(), middle.begin(), middle.end());
    if (with_unmounts)
      lines.insert(lines.end(), unmounts.begin(), unmounts.end());
    return lines;
  };
  const std::string warning = "warning: metadata partition not written: ";
  return {
      {"stored", good_tool, true, "",
       sequence({"$ " + chroot_line(record_json), "writing build metadata to /dev/mmcblk0p2"}),
       "4194304 /run\n" + record_json},
      {"no_tool",
       std::nullopt,
       true,
       "",
       {mount_profile, "Minimal ships no /usr/local/sbin/branmeta; leaving the metadata partition empty",
        "$ umount " + root},
       ""},
      {"tool_fails", "echo 'branmeta: broken image' >&2\nexit 3\n", true,
       warning + fmt::format("`{}` exited with exit status: 3", chroot_line(record_json)),
       sequence({"$ " + chroot_line(record_json), "branmeta: broken image"}), ""},
      {"image_grown", "busybox truncate -s 5M \"$2\"\n", true,
       warning + fmt::format("read {}: File too large (os error 27)", image_on_host),
       sequence({"$ " + chroot_line(record_json)}), ""},
      // Followed on the host, the link would copy the host's own file.
      {"image_is_a_link", "busybox rm \"$2\"; busybox ln -s /etc/passwd \"$2\"\n", true,
       warning + fmt::format("read {}: Too many levels of symbolic links (os error 40)", image_on_host),
       sequence({"$ " + chroot_line(record_json)}), ""},
      // Opened for reading without a writer, a FIFO would block for ever.
      {"image_is_a_fifo", "busybox rm \"$2\"; busybox mkfifo \"$2\"\n", true,
       warning + fmt::format("read {}: not a regular file", image_on_host), sequence({"$ " + chroot_line(record_json)}),
       ""},
      {"image_shrunk", "printf 'short' > \"$2\"\n", true, "",
       sequence({"$ " + chroot_line(record_json), "writing build metadata to /dev/mmcblk0p2"}), "short"},
      {"no_profile_subvolume",
       good_tool,
       false,
       warning + fmt::format("`mount -o subvol=@Minimal /dev/mmcblk0p3 {}` exited with exit status: 32", root),
       {mount_profile},
       ""},
  };
}

void PrintTo(const MetadataCase& c, std::ostream* out) {
  *out << c.name;
}

class BuildMetadata : public ::testing::TestWithParam<MetadataCase> {};

Result<void> make_profile(const std::string& top, const MetadataCase& c) {
  const std::string profile = top + "/@Minimal";
  TRY_VOID(test::tool_output({"btrfs", "subvolume", "create", profile}));
  std::error_code error;
  fs::create_directories(profile + "/bin", error);
  fs::copy_file("/bin/busybox", profile + "/bin/busybox", error);
  if (error)
    return fail("copy busybox: " + error.message());
  fs::create_symlink("busybox", profile + "/bin/sh", error);
  if (!c.tool)
    return {};
  fs::create_directories(profile + "/usr/local/sbin", error);
  const std::string tool = profile + "/usr/local/sbin/branmeta";
  std::ofstream(tool) << "#!/bin/sh\n" << *c.tool;
  fs::permissions(tool, fs::perms::owner_all, error);
  if (error)
    return fail("tool: " + error.message());
  return {};
}

void metadata_inside() {
  const auto& c = BuildMetadata::GetParam();
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  Options options;
  options.dry_run = false;
  test::RecordingSink sink;
  Progress progress(RunWeights{}.total());
  DiskSteps steps{*device, builtin_layout(), {}, {}};
  steps.deploy = [&](const InstallContext& context, Progress& run, const MountedRoot& mounted) -> Result<void> {
    if (c.profile_subvolume)
      TRY_VOID(make_profile(mounted.mount_point, c));
    return record_build_metadata(context, {record_json, "Minimal", mounted.root_partition, mounted.table}, run);
  };
  const auto result = run_disk_steps({options, sink}, progress, steps);
  ASSERT_TRUE(result) << result.error();

  const auto lines = sink.lines();
  auto at = std::find(lines.begin(), lines.end(), "recording build metadata");
  ASSERT_NE(at, lines.end());
  std::vector<std::string> step(at + 1, lines.end());
  // What follows the step is the final sync and unmount of the install.
  step.resize(std::find(step.begin(), step.end(), "syncing /run/brannixos-install") - step.begin());
  // The commands, the step's own lines and the tool's lines that the case
  // names; what the other tools print is theirs.
  std::erase_if(step, [&c](const std::string& line) {
    return !line.starts_with("$ ") && !line.starts_with("warning: ") &&
           std::find(c.lines.begin(), c.lines.end(), line) == c.lines.end();
  });
  auto expected = c.lines;
  if (!c.warning.empty())
    expected.push_back(c.warning);
  EXPECT_EQ(step, expected);
  EXPECT_EQ(sink.lines_starting("warning: ").size(), c.warning.empty() ? 0u : 1u);
  EXPECT_TRUE(mounts_at_or_below(root).empty());
  EXPECT_TRUE(mounts_at_or_below(std::string(install_mount_point)).empty());
}

TEST_P(BuildMetadata, StoresWhatTheToolLeftOrOnlyWarns) {
  if (test::in_private_mount_namespace())
    return metadata_inside();
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work;
  auto emmc = test::NamespaceEmmc::create(work.path(), 384 * MiB, 512, BRANNIX_DISK_TOOLS);
  ASSERT_TRUE(emmc) << emmc.error();
  test::rerun_in_private_mount_namespace(emmc->handover());
  ASSERT_TRUE(emmc->detach());

  const std::string partition = test::read_image_window(emmc->image(), metadata_first_byte, metadata_partition_size);
  std::string expected = GetParam().partition_head;
  expected.resize(metadata_partition_size, '\0');
  EXPECT_TRUE(partition == expected) << "partition starts with " << partition.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(Tools, BuildMetadata, ::testing::ValuesIn(metadata_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- without a disk: the dry run and a record that could not be encoded ---

struct NoDiskCase {
  const char* name;
  bool dry_run;
  Result<std::string> record;
  std::vector<std::string> lines;
};

std::vector<NoDiskCase> no_disk_cases() {
  return {
      {"dry_run",
       true,
       record_json,
       {"recording build metadata",
        fmt::format("[dry-run] mount -o subvol=@Minimal /dev/mmcblk0p3; chroot: /usr/local/sbin/branmeta -d "
                    "/run/branmeta.img set --json install {}; /run/branmeta.img -> /dev/mmcblk0p2",
                    record_json)}},
      {"encoding_failed",
       false,
       fail("encode the install record: invalid UTF-8"),
       {"recording build metadata",
        "warning: metadata partition not written: encode the install record: invalid UTF-8"}},
      {"encoding_failed_dry_run",
       true,
       fail("encode the install record: invalid UTF-8"),
       {"recording build metadata",
        "warning: metadata partition not written: encode the install record: invalid UTF-8"}},
  };
}

void PrintTo(const NoDiskCase& c, std::ostream* out) {
  *out << c.name;
}

class BuildMetadataWithoutDisk : public ::testing::TestWithParam<NoDiskCase> {};

TEST_P(BuildMetadataWithoutDisk, OnePhaseOneLineNothingTouched) {
  const auto& c = GetParam();
  const bool root_existed = fs::exists(root);
  Options options;
  options.dry_run = c.dry_run;
  test::RecordingSink sink;
  Progress progress(100 * MiB);
  EXPECT_TRUE(
      record_build_metadata({options, sink}, {c.record, "Minimal", "/dev/mmcblk0p3", WrittenTable{"/dev/mmcblk0"}}, progress));
  EXPECT_EQ(sink.lines(), c.lines);
  EXPECT_EQ(progress.current(), 4 * MiB);
  EXPECT_EQ(sink.progress(), std::vector<float>{0.0f});
  EXPECT_EQ(fs::exists(root), root_existed);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildMetadataWithoutDisk, ::testing::ValuesIn(no_disk_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix
