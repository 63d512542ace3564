// The filesystem step's failures and clean-up, the unmount of a mount
// tree, and receiving a real Btrfs send stream: all inside the namespace
// eMMC.

#include "core/install/filesystem.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/spawn.hpp"
#include "core/install/command.hpp"
#include "core/install/disk_steps.hpp"
#include "core/install/progress.hpp"
#include "core/menu/texts.hpp"
#include "core/removable/mount_table.hpp"
#include "options.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/recording_sink.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1u << 20;

// Evaluated during static initialisation, so it runs before any test body; the flag itself is
// never read, hence [[maybe_unused]].
[[maybe_unused]] const bool sigpipe_ignored = test::ignore_sigpipe();

// Default Options log commands with a "[dry-run]" prefix instead of running them, as the dry-run
// tests below show; the namespace tests need the commands to take effect.
Options real_run() {
  Options options;
  options.dry_run = false;
  return options;
}

// Prepares a disk and runs the current test's body inside its namespace.
void run_on_emmc(std::uint32_t block_size = 512) {
  // A 384 MiB disk. Each test that needs it checks in_private_mount_namespace() first and, outside
  // one, returns through this call, so its assertions do their work only inside the namespace.
  test::rerun_on_namespace_emmc(384 * MiB, block_size, BRANNIX_DISK_TOOLS);
}

// Creates the directory first, ignoring errors, because a missing path still surfaces as the
// mount's own failure. Then it mounts a 1 MiB tmpfs there, and a failure message carries the path
// and the errno text.
Result<void> mount_tmpfs(const std::string& path) {
  std::error_code ignored;
  fs::create_directories(path, ignored);
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") < 0)
    return fail(fmt::format("mount tmpfs on {}: {}", path, std::strerror(errno)));
  return {};
}

// Returns the suffix of lines starting at the first line equal to first, that line included. If no
// line matches, find yields end() and the result is empty. Used to drop whatever the log held
// before the part under test.
std::vector<std::string> after(const std::vector<std::string>& lines, std::string_view first) {
  const auto at = std::find(lines.begin(), lines.end(), first);
  return {at, lines.end()};
}

// --- the filesystem step ---

struct LayoutCase {
  const char* name;
  Layout layout;
  std::string error;                   // empty: success
  std::vector<std::string> run_lines;  // "$ " lines from mkfs.btrfs on
  // A `mount` put first in PATH: its script after "#!/bin/sh".
  std::string mount_shim;
};

// Only the subvolume list is set. Label and mount options keep Layout's defaults, which the
// expected lines show as label "brannixos" and options "compress=zstd,noatime,ssd,discard=async".
Layout layout_of(std::vector<Subvolume> subvolumes) {
  Layout layout;
  layout.subvolume = std::move(subvolumes);
  return layout;
}

// Where the target filesystem is mounted; every expected command line and each final
// mounts_at_or_below check refer to it.
const std::string top = "/run/brannixos-install";

// Each case lists the "$ " lines from mkfs.btrfs on. Failures after the mount end with "$ umount"
// of the target. The two-"a" case fails at the second create of the same name, and bad_compression
// fails because btrfs rejects the property value.
std::vector<LayoutCase> layout_cases() {
  return {
      {"no_subvolumes",
       layout_of({}),
       "",
       {"$ mkfs.btrfs -f -L brannixos /dev/mmcblk0p3", "$ mkdir -p " + top,
        "$ mount -t btrfs -o compress=zstd,noatime,ssd,discard=async /dev/mmcblk0p3 " + top, "$ umount " + top}},
      {"second_create_fails",
       layout_of({{"a", std::nullopt, std::nullopt, {}}, {"a", std::nullopt, std::nullopt, {}}}),
       "`btrfs subvolume create /run/brannixos-install/a` exited with exit status: 1",
       {"$ mkfs.btrfs -f -L brannixos /dev/mmcblk0p3", "$ mkdir -p " + top,
        "$ mount -t btrfs -o compress=zstd,noatime,ssd,discard=async /dev/mmcblk0p3 " + top,
        "$ btrfs subvolume create " + top + "/a", "$ btrfs subvolume create " + top + "/a", "$ umount " + top}},
      {"bad_compression",
       layout_of({{"boot", std::nullopt, "bogus", {}}}),
       "`btrfs property set /run/brannixos-install/boot compression bogus` exited with exit status: 1",
       {"$ mkfs.btrfs -f -L brannixos /dev/mmcblk0p3", "$ mkdir -p " + top,
        "$ mount -t btrfs -o compress=zstd,noatime,ssd,discard=async /dev/mmcblk0p3 " + top,
        "$ btrfs subvolume create " + top + "/boot", "$ btrfs property set " + top + "/boot compression bogus",
        "$ umount " + top}},
      // A mount option the kernel refuses: nothing was mounted, nothing to undo.
      {"bad_options",
       [] {
         // A custom label and options on top of layout_of's defaults. The label's space shows
         // unquoted in the logged mkfs line, and the rejected option stops the run at the mount,
         // so no umount line follows.
         Layout layout = layout_of({{"a", std::nullopt, std::nullopt, {}}});
         layout.options = "nosuchoption";
         layout.label = "custom label";
         return layout;
       }(),
       "`mount -t btrfs -o nosuchoption /dev/mmcblk0p3 /run/brannixos-install` exited with exit status: 32",
       {"$ mkfs.btrfs -f -L custom label /dev/mmcblk0p3", "$ mkdir -p " + top,
        "$ mount -t btrfs -o nosuchoption /dev/mmcblk0p3 " + top}},
      // Killed (as by the stop) once the filesystem is mounted: the step
      // fails, and what is mounted goes all the same.
      {"mount_killed_after_mounting",
       layout_of({{"a", std::nullopt, std::nullopt, {}}}),
       "`mount -t btrfs -o compress=zstd,noatime,ssd,discard=async /dev/mmcblk0p3 /run/brannixos-install` exited "
       "with signal: 9 (SIGKILL)",
       {"$ mkfs.btrfs -f -L brannixos /dev/mmcblk0p3", "$ mkdir -p " + top,
        "$ mount -t btrfs -o compress=zstd,noatime,ssd,discard=async /dev/mmcblk0p3 " + top, "$ umount " + top},
       "/usr/bin/mount \"$@\" && kill -KILL $$\n"},
  };
}

class FilesystemStep : public ::testing::TestWithParam<LayoutCase> {};

// Runs the disk-step sequence on the namespace disk with the case's layout. It then checks the
// result, the logged commands, the failure notice, and that nothing remains mounted at or below
// the target.
TEST_P(FilesystemStep, RunsTheLayoutAndCleansUpAfterAFailure) {
  if (!test::in_private_mount_namespace())
    return run_on_emmc();
  const auto& c = GetParam();
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  // The shim directory goes before spawn_search_path() in PATH, so a spawned `mount` resolves to
  // the script. The script calls the real binary by absolute path, so it does not find itself
  // again.
  if (!c.mount_shim.empty()) {
    const fs::path bin = "/run/shim-bin";
    fs::create_directories(bin);
    std::ofstream(bin / "mount") << "#!/bin/sh\n" << c.mount_shim;
    // owner_all gives the owner execute permission; without it the script could not be spawned.
    fs::permissions(bin / "mount", fs::perms::owner_all);
    ASSERT_EQ(::setenv("PATH", (bin.string() + ":" + spawn_search_path()).c_str(), 1), 0);
  }
  const Options options = real_run();
  test::RecordingSink sink;
  Progress progress(RunWeights{}.total());
  // The two trailing DiskSteps fields are left default. Any "$ " lines logged before mkfs.btrfs
  // are cut off by after() below.
  const auto result = run_disk_steps({options, sink}, progress, DiskSteps{*device, c.layout, {}, {}});
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // If the log lacks the first expected line, after() returns an empty vector, and the comparison
  // fails instead of matching a partial log.
  EXPECT_EQ(after(sink.lines_starting("$ "), c.run_lines.front()), c.run_lines);
  // mkfs, mkdir and mount are the first three lines, so a fourth means the mount went through.
  // bad_options has three lines, so no unmount notice is expected. mount_killed_after_mounting has
  // four lines and an error, so the notice is expected. no_subvolumes has four lines but no error,
  // so it is not.
  const bool mounted_by_then = c.run_lines.size() > 3;
  EXPECT_EQ(sink.has_line("filesystem setup failed — unmounting target"), !c.error.empty() && mounted_by_then);
  // Checked for success and failure alike: the target and anything under it must be gone either
  // way.
  EXPECT_TRUE(mounts_at_or_below(top).empty());
}

// Test names come from each case's name field, e.g.
// Cases/FilesystemStep.RunsTheLayoutAndCleansUpAfterAFailure/bad_options.
INSTANTIATE_TEST_SUITE_P(Cases, FilesystemStep, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the deployment seam: its mounts and its failure ---

struct DeployCase {
  const char* name;
  // Whether the deploy seam returns an error after mounting its tmpfs trees.
  bool fails;
};

class DeploySeam : public ::testing::TestWithParam<DeployCase> {};

// With the built-in layout, a deploy seam stacks tmpfs mounts under the target. Afterwards every
// mount below the target must be unmounted deepest first, whether the seam succeeded or failed.
TEST_P(DeploySeam, EverythingBelowTheMountPointGoesDeepestFirst) {
  if (!test::in_private_mount_namespace())
    return run_on_emmc();
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  const Options options = real_run();
  test::RecordingSink sink;
  Progress progress(RunWeights{}.total());
  DiskSteps steps{*device, builtin_layout(), {}, {}};
  const bool fails = GetParam().fails;
  // At entry the target must be the only mount at or below top. The seam then adds three tmpfs
  // mounts: one nested inside another, and one whose path holds a space.
  steps.deploy = [&](const InstallContext& context, Progress&, const MountedRoot& root) -> Result<void> {
    EXPECT_EQ(root.mount_point, top);
    EXPECT_EQ(root.root_partition, "/dev/mmcblk0p3");
    EXPECT_EQ(mounts_at_or_below(top), std::vector<std::string>{top});
    TRY_VOID(mount_tmpfs(top + "/boot"));
    TRY_VOID(mount_tmpfs(top + "/boot/dir with space"));
    TRY_VOID(mount_tmpfs(top + "/@home"));
    // "deployed" marks where the clean-up lines begin in the log.
    context.log("deployed");
    if (fails)
      return fail("receive broke");
    return {};
  };
  const auto result = run_disk_steps({options, sink}, progress, steps);
  if (fails) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "receive broke");
  } else {
    EXPECT_TRUE(result) << result.error();
  }
  // After a failure the notice comes first. Then the target is synced and each mount unmounted:
  // the nested "boot/dir with space" before "boot", and the target itself last.
  std::vector<std::string> expected;
  if (fails)
    expected.push_back("install failed — unmounting target");
  // Longest first; of equal length, in byte order ("@" before "b").
  for (const auto* line : {"syncing /run/brannixos-install", "$ umount /run/brannixos-install/boot/dir with space",
                           "$ umount /run/brannixos-install/@home", "$ umount /run/brannixos-install/boot",
                           "$ umount /run/brannixos-install"})
    expected.push_back(line);
  // Keeps the lines from the marker on; the assertion guards the erase, which would be undefined
  // on an empty vector.
  auto lines = after(sink.lines(), "deployed");
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(mounts_at_or_below(top).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeploySeam, ::testing::Values(DeployCase{"succeeds", false}, DeployCase{"fails", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- unmounting a tree ---

TEST(UnmountTree, TriesEveryMountAndReportsTheFirstFailure) {
  // Mounts a tree with one child that cannot be unmounted. It checks that unmount_tree still tries
  // every other mount, returns the first error, and leaves the refused mount and its parent in
  // place.
  if (!test::in_private_mount_namespace())
    return run_on_emmc();
  ASSERT_TRUE(test::enter_namespace_emmc());
  // A umount that cannot remove anything named "stuck".
  const fs::path bin = "/run/stuck-bin";
  fs::create_directories(bin);
  {
    // The shim prints a busy message and exits 32 when any argument contains "stuck". Otherwise it
    // execs the real umount with the same arguments.
    std::ofstream script(bin / "umount");
    script << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in *stuck*) echo \"umount: $a: target is busy\" >&2; "
              "exit 32;; esac; done\nexec /usr/bin/umount \"$@\"\n";
  }
  fs::permissions(bin / "umount", fs::perms::owner_all);
  // Prepended so the umount that unmount_tree spawns finds the shim first.
  ASSERT_EQ(::setenv("PATH", (bin.string() + ":" + spawn_search_path()).c_str(), 1), 0);

  const std::string root = "/run/brannixos-install-root";
  // The root is mounted before its children, plus root + "x": a sibling that shares the root's
  // prefix as text but is not under it.
  for (const auto& path : {root, root + "/dev", root + "/proc", root + "/stuck", root + "/run", root + "x"})
    ASSERT_TRUE(mount_tmpfs(path));
  const Options options = real_run();
  test::RecordingSink sink;
  // Order is longest path first, ties in byte order. That gives "/stuck" (6 characters), then
  // "/proc" (5), then "/dev" before "/run" (4 each), and the root last.
  const auto result = unmount_tree({options, sink}, root);
  ASSERT_FALSE(result);
  // The stuck child is tried first, and its error is the one returned, although the later umounts
  // still run.
  EXPECT_EQ(result.error(), "`umount /run/brannixos-install-root/stuck` exited with exit status: 32");
  // Never lazily: what could not go stays in the table, with the mount it
  // sits on.
  EXPECT_EQ(sink.lines_starting("$ "),
            (std::vector<std::string>{"$ umount " + root + "/stuck", "$ umount " + root + "/proc",
                                      "$ umount " + root + "/dev", "$ umount " + root + "/run",
                                      "$ umount " + root}));
  // The shim's stderr is expected in the sink as a line of its own.
  EXPECT_TRUE(sink.has_line("umount: /run/brannixos-install-root/stuck: target is busy"));
  // The root's own umount also fails while "stuck" sits on it, so both stay in the table.
  EXPECT_EQ(mounts_at_or_below(root), (std::vector<std::string>{root + "/stuck", root}));
  // The neighbour with a longer name was never a candidate.
  EXPECT_EQ(mounts_at_or_below(root + "x"), std::vector<std::string>{root + "x"});
}

// Default Options are a dry run, so each call only logs and both succeed although nothing is
// mounted. unmount_tree logs one "umount -R" line; sync_and_unmount logs a syncfs line followed by
// the same umount.
TEST(UnmountTree, DryRunNamesTheTree) {
  const Options options;
  test::RecordingSink sink;
  EXPECT_TRUE(unmount_tree({options, sink}, "/run/brannixos-install"));
  EXPECT_TRUE(sync_and_unmount({options, sink}, "/run/brannixos-install"));
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"[dry-run] umount -R /run/brannixos-install",
                                                    "[dry-run] syncfs /run/brannixos-install",
                                                    "[dry-run] umount -R /run/brannixos-install"}));
}

// With nothing at or below the path, no umount is run or logged and the call succeeds.
TEST(UnmountTree, NothingMountedIsSuccess) {
  const Options options = real_run();
  test::RecordingSink sink;
  EXPECT_TRUE(unmount_tree({options, sink}, "/run/brannixos-install-never-mounted-here"));
  EXPECT_TRUE(sink.lines().empty());
}

// --- receiving a send stream ---

struct ReceiveCase {
  const char* name;
  // Good is a zstd-compressed send stream; Corrupt is the same with bytes overwritten mid-file;
  // NotAStream is zstd of plain text; Missing is a path never created.
  enum Pack { Good, Corrupt, NotAStream, Missing } pack;
  // Right is the pack's actual sha256, None leaves the digest unset, and Wrong is 64 upper-case
  // 'A's.
  enum Digest { Right, None, Wrong } digest;
  // Forwarded to receive_stream. As the cases show, true adds a warning line, but the call still
  // fails on a mismatch.
  bool mismatch_only_warns;
  std::string error;               // "{pack}" and "{dir}" are filled in; empty: success
  std::vector<std::string> lines;  // expected lines after the "$ " line
};

class ReceiveStream : public ::testing::TestWithParam<ReceiveCase> {};

// Builds a real Btrfs send stream on the namespace disk and packs it according to the case. It
// receives the pack through receive_stream, then checks the error prefix, the step's own log
// lines, the final progress line and the received file.
TEST_P(ReceiveStream, ReceivesHashesAndReports) {
  if (!test::in_private_mount_namespace())
    return run_on_emmc();
  const auto& c = GetParam();
  // The rest of the body uses /run/fs as a mounted Btrfs filesystem, unmounted at the end.
  const auto claimed = test::claim_whole_emmc("/run/fs");
  ASSERT_TRUE(claimed) << claimed.error();

  // A real send stream of a subvolume holding one file, compressed.
  ASSERT_TRUE(test::tool_output({"btrfs", "subvolume", "create", "/run/fs/source"}));
  { std::ofstream("/run/fs/source/hello") << "hello from the pack\n"; }
  // btrfs send needs a read-only snapshot, hence -r; the snapshot's name reappears under the
  // receive directory.
  ASSERT_TRUE(
      test::tool_output({"btrfs", "subvolume", "snapshot", "-r", "/run/fs/source", "/run/fs/@minimal_7_stock"}));
  // -f writes the stream to a file instead of stdout, and -q keeps send quiet.
  ASSERT_TRUE(test::tool_output({"btrfs", "send", "-q", "-f", "/run/pack.send", "/run/fs/@minimal_7_stock"}));
  std::string pack = "/run/pack.zst";
  switch (c.pack) {
    case ReceiveCase::Good:
      ASSERT_TRUE(test::tool_output({"zstd", "-q", "/run/pack.send", "-o", pack}));
      break;
    case ReceiveCase::Corrupt: {
      ASSERT_TRUE(test::tool_output({"zstd", "-q", "/run/pack.send", "-o", pack}));
      std::fstream bytes(pack, std::ios::binary | std::ios::in | std::ios::out);
      // Overwrites bytes in the middle of the compressed file, keeping its size, so decompression
      // fails partway, as the case's "zstd: " error expects.
      bytes.seekp(static_cast<std::streamoff>(fs::file_size(pack) / 2));
      bytes << "garbage in the middle of the frame";
      break;
    }
    case ReceiveCase::NotAStream: {
      {
        // 8 MiB of 't' compresses to little but decompresses to far more than btrfs receive reads
        // before rejecting it.
        std::ofstream(("/run/text")) << std::string(8u << 20, 't');
      }
      ASSERT_TRUE(test::tool_output({"zstd", "-q", "/run/text", "-o", pack}));
      break;
    }
    case ReceiveCase::Missing:
      // A path that is never created; the digest and size stay unset below.
      pack = "/run/missing.zst";
      break;
  }
  // Starts with no digest and size 0; the lines below fill both in per case.
  ImageRef ref{pack, std::nullopt, Origin::local("/run"), 0};
  std::string actual;
  if (c.pack != ReceiveCase::Missing)
    actual = test::file_digest(pack).value_or("");
  if (c.pack != ReceiveCase::Missing)
    ref.size = fs::file_size(pack);
  if (c.digest == ReceiveCase::Right) {
    auto digest = test::file_digest(pack);
    ASSERT_TRUE(digest);
    ref.sha256 = *digest;
  } else if (c.digest == ReceiveCase::Wrong) {
    // 64 upper-case A's; fill() below expects the mismatch message to show 64 lower-case a's as
    // the wanted value.
    ref.sha256 = std::string(64, 'A');
  }
  const std::string dir = "/run/fs/@stock-snapshots";
  // mkdir returns 0 only if the directory did not exist, so each run starts with a fresh receive
  // target.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);

  const Options options = real_run();
  test::RecordingSink sink;
  // Progress over the pack's compressed size, mapped onto the 0.0 to 1.0 range.
  ByteProgress bytes("receiving minimal (full)", sink, ref.size, 0.0f, 1.0f);
  const auto result = receive_stream({options, sink}, dir, ref, "minimal (full)", c.mismatch_only_warns, bytes);
  // Replaces every occurrence of each placeholder. In the missing case, "open {pack}: ..." becomes
  // "open /run/missing.zst: ...".
  auto fill = [&](std::string text) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{pack}", pack},
                                     {"{dir}", dir},
                                     {"{got}", actual},
                                     {"{want}", std::string(64, 'a')}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), value);
    }
    return text;
  };
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    // A prefix test, because the full messages continue with text from zstd or with a digest that
    // the case does not fix.
    EXPECT_TRUE(result.error().starts_with(fill(c.error))) << result.error();
  }
  std::vector<std::string> expected;
  for (const auto& line : c.lines)
    expected.push_back(fill(line));
  std::vector<std::string> reported;
  // Drops progress lines and what btrfs receive prints itself ("At subvol", "Chroot to", "ERROR"),
  // leaving only the step's own lines.
  for (const auto& line : sink.lines())
    if (!line.starts_with("receiving minimal (full): ") && !line.starts_with("At subvol") &&
        !line.starts_with("Chroot to") && !line.starts_with("ERROR"))
      reported.push_back(line);
  EXPECT_EQ(reported, expected);
  // Only with a good pack does the receive finish, so only then are the 100% line and the file
  // checked.
  if (c.pack == ReceiveCase::Good) {
    // Counted in compressed bytes against the pack's size, to the end.
    EXPECT_EQ(sink.lines_starting("receiving minimal (full): ").back(),
              fmt::format("receiving minimal (full): 100% ({} / {})", format_size(ref.size), format_size(ref.size)));
    // The received subvolume keeps the snapshot's name inside the receive directory.
    std::ifstream received(dir + "/@minimal_7_stock/hello");
    std::string text;
    std::getline(received, text);
    EXPECT_EQ(text, "hello from the pack");
  }
  ::umount2("/run/fs", 0);
}

// How the receive is logged, with the pack shown as shell-style input redirection.
const std::string receive_line = "$ btrfs receive --chroot --max-errors 1 /run/fs/@stock-snapshots < {pack}";

// missing_pack expects no lines at all, because opening the pack fails before the command line is
// logged. Both mismatch cases fail; the warning that the image was already written follows only
// with mismatch_only_warns.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveStream,
    ::testing::Values(ReceiveCase{"verified",
                                  ReceiveCase::Good,
                                  ReceiveCase::Right,
                                  false,
                                  "",
                                  {receive_line, "minimal (full): sha256 verified"}},
                      ReceiveCase{"unpublished",
                                  ReceiveCase::Good,
                                  ReceiveCase::None,
                                  false,
                                  "",
                                  {receive_line, "no sha256 published for minimal (full); verification skipped"}},
                      ReceiveCase{"mismatch_fails",
                                  ReceiveCase::Good,
                                  ReceiveCase::Wrong,
                                  false,
                                  "sha256 mismatch for minimal (full): got ",
                                  {receive_line, "sha256 mismatch for minimal (full): got {got}, want {want}"}},
                      // Stream mode: the warning, and still the run's end.
                      ReceiveCase{
                          "mismatch_warns_and_fails",
                          ReceiveCase::Good,
                          ReceiveCase::Wrong,
                          true,
                          "sha256 mismatch for minimal (full): got {got}, want {want}",
                          {receive_line, "sha256 mismatch for minimal (full): got {got}, want {want}",
                           "warning: minimal (full) was already written to the target; do not boot this installation"}},
                      ReceiveCase{"corrupt_pack",
                                  ReceiveCase::Corrupt,
                                  ReceiveCase::Right,
                                  false,
                                  "streaming {pack} into `btrfs receive --chroot --max-errors 1 {dir}`: zstd: ",
                                  {receive_line}},
                      // The tool gives up at the first bytes while far more is fed: the
                      // copy runs into its closed input, and the tool's end is the
                      // error.
                      ReceiveCase{"not_a_send_stream",
                                  ReceiveCase::NotAStream,
                                  ReceiveCase::Right,
                                  false,
                                  "`btrfs receive --chroot --max-errors 1 {dir}` exited with exit status: 1",
                                  {receive_line}},
                      ReceiveCase{"missing_pack",
                                  ReceiveCase::Missing,
                                  ReceiveCase::None,
                                  false,
                                  "open {pack}: No such file or directory (os error 2)",
                                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The pack path does not exist, yet the dry-run call succeeds and only logs the zstd-to-btrfs
// pipeline. The logged pipeline lacks the --chroot and --max-errors flags of the real run.
TEST(ReceiveStreamDryRun, OpensNothing) {
  const Options options;
  test::RecordingSink sink;
  ByteProgress bytes("receiving", sink, 0, 0.0f, 1.0f);
  const ImageRef ref{"/nonexistent/home_5_pack.zst", std::nullopt, Origin::local("/nonexistent"), 0};
  EXPECT_TRUE(
      receive_stream({options, sink}, "/run/brannixos-install/@stock-snapshots", ref, "/home seed", false, bytes));
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"[dry-run] zstd -d /nonexistent/home_5_pack.zst | btrfs receive "
                                                   "/run/brannixos-install/@stock-snapshots"});
}

}  // namespace
}  // namespace brannix
