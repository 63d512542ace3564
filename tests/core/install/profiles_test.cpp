// Real deployments on a loop-backed eMMC in a private mount namespace: the
// disk steps make the filesystem, then real profile packs (Btrfs send
// streams of busybox roots) are received, snapshotted and their kernels
// installed through a chroot. Results are read back from the image after
// every loop device is gone.

#include "core/install/profiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/install/command.hpp"
#include "core/install/filesystem.hpp"
#include "core/install/gpt.hpp"
#include "core/install/metadata.hpp"
#include "core/removable/mount_table.hpp"
#include "options.hpp"
#include "support/bundle_fixture.hpp"
#include "support/http_server.hpp"
#include "support/mount_namespace.hpp"
#include "support/namespace_emmc.hpp"
#include "support/profile_packs.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace brannix {
namespace {

namespace fs = std::filesystem;

// Runs deploy_profiles for real through run_disk_steps on an emulated eMMC. Each test body runs
// twice. The outer run builds packs and a disk image, damages the Minimal pack as the row's Fault
// asks, and serves it over HTTP. It then re-executes itself in a private mount namespace and hands
// over paths in environment variables. Inside, run_inside builds the deployment from those packs
// and checks the result, the error prefix, the required and absent sink lines, leftover mounts and
// progress order. The complete row runs a third time in a verify phase that inspects the finished
// image. The KernelScript tests drive deploy_profile and the kernel-install script directly on a
// bare Btrfs over a loop device.
constexpr std::uint64_t MiB = 1u << 20;
constexpr std::uint64_t disk_size = 384 * MiB;

// Evaluated during static initialisation, so the helper runs once in each process, outer and
// re-executed alike, before any test body.
[[maybe_unused]] const bool sigpipe_ignored = test::ignore_sigpipe();

const std::string top = "/run/brannixos-install";
const std::string chroot_root(install_chroot_root);
// Error prefix for when the kernel-install script run for minimal exits non-zero. Rows append the
// expected status.
const std::string script_line =
    "`sh -s /run/brannixos-install-root /run/brannixos-install/boot minimal` exited with exit status: ";

// Each fault damages Minimal's full pack in apply_fault, except WrongDigest: it leaves the file
// intact, and local_pack publishes a wrong sha256 for it instead.
enum class Fault { None, GarbageInside, Truncated, BadFrameHeader, NotAStream, WrongDigest };

// packs edits the build spec in the outer run, and deployment edits the deployment inside. error
// and or_error are prefixes because the full message carries tool output. Every entry of lines
// must appear, and no line may start with an entry of absent.
struct RealCase {
  const char* name;
  std::function<void(test::PacksSpec&)> packs;
  Fault fault = Fault::None;
  bool mismatch_only_warns = false;
  // Runs inside, on the deployment made from the packs.
  std::function<void(ProfileDeployment&)> deployment;
  std::string error;  // the error's beginning, "{pack}" filled in; empty: success
  std::vector<std::string> lines;
  std::vector<std::string> absent;  // no line begins with these
  // The other error's beginning where either side may notice first.
  std::string or_error;
};

class RealDeployment : public ::testing::TestWithParam<RealCase> {};

// Set by the outer run before re-executing; "verify" sends run_inside to verify_inside.
std::string phase() {
  return test::handed_over("BRANNIX_TEST_PHASE");
}

// The directory where the outer run built the packs, read from its environment variable.
fs::path packs_dir() {
  return test::handed_over("BRANNIX_TEST_PACKS");
}

// Records the pack's real size and, unless the fault is WrongDigest, its actual sha256. If
// file_digest yields no value, the empty string is stored.
ImageRef local_pack(const std::string& file, Fault fault = Fault::None) {
  const fs::path path = packs_dir() / file;
  ImageRef ref{path.string(), std::nullopt, Origin::local(packs_dir().string()), fs::file_size(path)};
  ref.sha256 = fault == Fault::WrongDigest ? std::string(64, 'a') : test::file_digest(path).value_or("");
  return ref;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces each "{pack}" (6 characters) with the pack's location, searching again from the start
// after every replacement.
std::string fill(std::string text, const std::string& pack) {
  for (auto at = text.find("{pack}"); at != std::string::npos; at = text.find("{pack}"))
    text.replace(at, 6, pack);
  return text;
}

// Runs after the loop devices are gone. It mounts the image's Btrfs area at offset root_first_byte
// with the device's logical block size, then checks the subvolumes, the seeded /home, each
// profile's rewritten cmdline and fstab, the unchanged stock snapshots, the kernels and loader
// entries, the empty mount points and the metadata header at metadata_first_byte.
void verify_inside(const StorageDevice& device) {
  test::LoopSettings settings;
  settings.block_size = static_cast<std::uint32_t>(device.logical_block_size);
  settings.offset = root_first_byte;
  auto mounted = test::ImageMount::mount(test::handed_over("BRANNIX_TEST_IMAGE"), settings, "/run/check", "btrfs");
  ASSERT_TRUE(mounted) << mounted.error();
  const fs::path root = "/run/check";

  auto list = test::tool_output({"btrfs", "subvolume", "list", root.string()});
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  std::istringstream in(*list);
  for (std::string line; std::getline(in, line);)
    names.push_back(line.substr(line.rfind(' ') + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"@desktop", "@home", "@minimal", "@snapshots",
                                             "@stock-snapshots/@desktop_42_stock", "@stock-snapshots/@minimal_42_stock",
                                             "@var-cache", "@var-log", "boot"}));

  // The seed became @home and kept no stock snapshot.
  EXPECT_EQ(text_of(root / "@home/brannix/.profile"), "export PS1='brannix$ '\n");
  EXPECT_FALSE(fs::exists(root / "@stock-snapshots/@home"));

  auto uuid = test::tool_output({"blkid", "-s", "UUID", "-o", "value", mounted->device()});
  ASSERT_TRUE(uuid) << uuid.error();
  // blkid prints the UUID followed by a newline; the text up to the newline must be the
  // 36-character form.
  const std::string new_uuid = uuid->substr(0, uuid->find('\n'));
  ASSERT_EQ(new_uuid.size(), 36u) << *uuid;
  // The UUID the packs were built with. Only the stock snapshots may still name it.
  const std::string old_uuid(test::build_root_uuid);
  for (const std::string name : {"minimal", "desktop"}) {
    const fs::path profile = root / ("@" + name);
    const std::string cmdline = fmt::format("root=UUID={} rootflags=subvol=@{} rw quiet\n", new_uuid, name);
    EXPECT_EQ(text_of(profile / "etc/kernel/cmdline"), cmdline) << name;
    EXPECT_EQ(
        text_of(profile / "etc/fstab"),
        fmt::format("UUID={} / btrfs subvol=@{} 0 0\nUUID={} /home btrfs subvol=@home 0 0\n", new_uuid, name, new_uuid))
        << name;
    // The stock snapshot stays as it was built.
    EXPECT_NE(text_of(root / fmt::format("@stock-snapshots/@{}_42_stock/etc/kernel/cmdline", name)).find(old_uuid),
              std::string::npos)
        << name;
    // The kernel and its entry, from the profile's own kernel-install, in
    // the shared boot subvolume.
    EXPECT_EQ(text_of(root / fmt::format("boot/brannixos-{}/6.1.0-brannix/linux", name)),
              fmt::format("fixture kernel 6.1.0-brannix of {}\n", name));
    const std::string entry = text_of(root / fmt::format("boot/loader/entries/brannixos-{}-6.1.0-brannix.conf", name));
    // The loader entry's options line must carry the same rewritten command line, trailing newline
    // included.
    EXPECT_NE(entry.find("options " + cmdline), std::string::npos) << entry;
    // Nothing of the chroot's mounts was written into the profile.
    EXPECT_TRUE(fs::is_empty(profile / "boot")) << name;
    EXPECT_TRUE(fs::is_empty(profile / "proc")) << name;
  }

  // The build metadata, through the Minimal profile's tool.
  const std::string expected = "BRANMETA1\ninstall={\"record\":1}\n";
  EXPECT_EQ(test::read_image_window(test::handed_over("BRANNIX_TEST_IMAGE"), metadata_first_byte, expected.size()),
            expected);
}

// Inside the namespace, the install phase deploys the home seed, Minimal's full pack (damaged as
// the row says) and Desktop's incremental pack, with dry run off. It applies the row's edit, then
// runs the real disk steps. deploy_profiles runs as their callback once the target is mounted.
void run_inside(const RealCase& c) {
  auto device = test::enter_namespace_emmc();
  ASSERT_TRUE(device) << device.error();
  if (phase() == "verify")
    return verify_inside(*device);

  ProfileDeployment deployment;
  deployment.layout = builtin_layout();
  deployment.home_seed = local_pack("home_42_pack.zst");
  deployment.minimal = SnapshotProfile{"minimal", "42", local_pack("minimal_42_stock_pack.zst", c.fault), std::nullopt};
  deployment.extras = {SnapshotProfile{"desktop", "42", std::nullopt, local_pack("desktop_42_stock_inc_pack.zst")}};
  deployment.mismatch_only_warns = c.mismatch_only_warns;
  deployment.install_record = std::string("{\"record\":1}");
  if (c.deployment)
    c.deployment(deployment);

  Options options;
  options.dry_run = false;
  test::RecordingSink sink;
  Progress progress(1000 * MiB);
  DiskSteps steps{
      *device, deployment.layout, {}, [&](const InstallContext& context, Progress& p, const MountedRoot& root) {
        deployment.root = root;
        return deploy_profiles(context, p, deployment);
      }};
  const auto result = run_disk_steps({options, sink}, progress, steps);

  // Read after the run because a row may have replaced the full pack with the served URL. Empty
  // when a row removed the pack, so "{pack}" then fills in as nothing.
  const std::string pack = deployment.minimal.full_pack ? deployment.minimal.full_pack->location : "";
  const auto lines = sink.lines();
  // The whole log, attached to every failure message so a broken row shows what ran.
  auto dump = [&] {
    std::string all;
    for (const auto& line : lines)
      all += line + "\n";
    return all;
  };
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error() << "\n" << dump();
  } else {
    ASSERT_FALSE(result) << dump();
    // When the decoder and btrfs receive race to report first, either prefix may match.
    EXPECT_TRUE(result.error().starts_with(fill(c.error, pack)) ||
                (!c.or_error.empty() && result.error().starts_with(fill(c.or_error, pack))))
        << result.error() << "\n"
        << dump();
    // Every failing run must go through the unmount path, which logs this line.
    EXPECT_TRUE(sink.has_line("install failed — unmounting target")) << dump();
  }
  for (const auto& line : c.lines)
    EXPECT_TRUE(sink.has_line(fill(line, pack))) << fill(line, pack) << "\n" << dump();
  for (const auto& prefix : c.absent)
    EXPECT_TRUE(sink.lines_starting(fill(prefix, pack)).empty()) << prefix << "\n" << dump();
  // Success or failure, no mount may remain under the install root or the profile chroot root.
  EXPECT_TRUE(mounts_at_or_below(top).empty());
  EXPECT_TRUE(mounts_at_or_below(chroot_root).empty());
  const auto values = sink.progress();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));

  if (c.error.empty()) {
    // The UUID rewrite names the new filesystem's UUID.
    auto uuid = test::tool_output({"blkid", "-s", "UUID", "-o", "value", "/dev/mmcblk0p3"});
    ASSERT_TRUE(uuid) << uuid.error();
    const std::string new_uuid = uuid->substr(0, uuid->find('\n'));
    // (Every row's desktop profile carries the build machine's UUID.)
    EXPECT_TRUE(
        sink.has_line(fmt::format("install-kernel: rewriting root UUID {} -> {}", test::build_root_uuid, new_uuid)))
        << dump();
  }
}

// Works on the built Minimal pack in the outer run. BadFrameHeader writes 8 bytes of 0xff at
// offset 4. GarbageInside writes text at half the file's size. Truncated cuts the file to half.
// NotAStream replaces it with a valid zstd file of 8 MiB of text.
void apply_fault(const fs::path& pack, Fault fault, const fs::path& work) {
  if (fault == Fault::GarbageInside || fault == Fault::BadFrameHeader) {
    std::fstream bytes(pack, std::ios::binary | std::ios::in | std::ios::out);
    // Past the frame's magic number: its header descriptor and window.
    bytes.seekp(fault == Fault::BadFrameHeader ? 4 : static_cast<std::streamoff>(fs::file_size(pack) / 2));
    bytes << (fault == Fault::BadFrameHeader ? std::string(8, '\xff') : "garbage in the middle of the frame");
  } else if (fault == Fault::Truncated) {
    fs::resize_file(pack, fs::file_size(pack) / 2);
  } else if (fault == Fault::NotAStream) {
    { std::ofstream(work / "text") << std::string(8u << 20, 't'); }
    ASSERT_TRUE(test::tool_output({"zstd", "-q", "-f", (work / "text").string(), "-o", pack.string()}));
  }
}

// In the outer process, in_private_mount_namespace is false: the body builds and damages the
// packs, starts the server and the eMMC image, and re-executes into the namespace, where
// run_inside takes over.
TEST_P(RealDeployment, OnTheNamespaceEmmc) {
  const RealCase& c = GetParam();
  if (test::in_private_mount_namespace())
    return run_inside(c);
  if (const auto reason = test::namespace_emmc_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  if (const auto reason = test::profile_packs_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work("brannix-deploy");
  // Minimal and Desktop roots for build 42. A row's packs edit changes this spec before anything
  // is built.
  test::PacksSpec spec = test::standard_packs({"minimal", "desktop"}, "42");
  if (c.packs)
    c.packs(spec);
  const auto packs = test::build_profile_packs(work / "packs", spec);
  // The damage happens before the file is served, so the HTTP copy carries the same fault.
  apply_fault(work / "packs/minimal_42_stock_pack.zst", c.fault, work.path());

  // A server for the rows that download Minimal's pack.
  test::HttpServer server;
  const std::string pack_path = "/rootfs/minimal_42_stock_pack.zst";
  server.put(pack_path, test::slurp(work / "packs/minimal_42_stock_pack.zst"));

  // 384 MiB with 512-byte sectors. BRANNIX_DISK_TOOLS is handed to the emulated disk as given.
  auto emmc = test::NamespaceEmmc::create(work.path(), disk_size, 512, BRANNIX_DISK_TOOLS);
  ASSERT_TRUE(emmc) << emmc.error();
  auto variables = emmc->handover();
  variables.emplace_back("BRANNIX_TEST_PACKS", (work / "packs").string());
  variables.emplace_back("BRANNIX_TEST_PACK_URL", server.url(pack_path));
  variables.emplace_back("BRANNIX_TEST_IMAGE", emmc->image().string());
  variables.emplace_back("BRANNIX_TEST_PHASE", "install");
  test::rerun_in_private_mount_namespace(variables);
  // Only this row fetches Minimal's pack from the server, so a logged request proves it was
  // downloaded.
  if (std::string_view(c.name) == "http_with_digest") {
    EXPECT_FALSE(server.requests(pack_path).empty());
  }
  // Detaching releases the image's loop devices, so the verify phase reads the image through new
  // ones.
  ASSERT_TRUE(emmc->detach());
  if (std::string_view(c.name) == "complete") {
    // The phase variable was added last, so back() is the one switched to "verify".
    variables.back().second = "verify";
    test::rerun_in_private_mount_namespace(variables);
  }
}

// The location is the served URL. Size and digest come from the local file, which holds the same
// bytes as the server's copy.
ImageRef served_pack(bool with_digest) {
  ImageRef ref{test::handed_over("BRANNIX_TEST_PACK_URL"), std::nullopt, Origin::server(), 0};
  const fs::path file = packs_dir() / "minimal_42_stock_pack.zst";
  ref.size = fs::file_size(file);
  if (with_digest)
    ref.sha256 = test::file_digest(file).value_or("");
  return ref;
}

// Prefixes that must not appear once Minimal's pack is refused or fails to receive: nothing may be
// snapshotted, mounted or chrooted from it.
const std::vector<std::string> not_built_on = {"snapshotting @minimal", "installing kernels for minimal",
                                               "$ mount -o subvol=@minimal"};

INSTANTIATE_TEST_SUITE_P(
    Cases, RealDeployment,
    ::testing::Values(
        RealCase{"complete",
                 {},
                 Fault::None,
                 false,
                 {},
                 "",
                 {"receiving /home seed", "/home seed: sha256 verified", "minimal (full): sha256 verified",
                  "desktop (incremental): sha256 verified", "snapshotting @minimal", "snapshotting @desktop",
                  "installing kernels for minimal (chroot /run/brannixos-install-root)",
                  "$ sh -s /run/brannixos-install-root /run/brannixos-install/boot minimal < kernel-install script",
                  "install-kernel[minimal]: running kernel-install for all kernels under "
                  "/run/brannixos-install-root",
                  "install-kernel: kernel-install add 6.1.0-brannix /usr/lib/modules/6.1.0-brannix/vmlinuz",
                  "kernel-install: installed 6.1.0-brannix as brannixos-minimal", "install-kernel[minimal]: done",
                  "install-kernel[desktop]: done", "$ umount /run/brannixos-install-root", "recording build metadata",
                  "writing build metadata to /dev/mmcblk0p2"},
                 {"warning:"}},
        // Decoded garbage: the decoder notices first (its error), or the
        // tool, which then ends at it (its end).
        RealCase{"garbage_inside_the_pack",
                 {},
                 Fault::GarbageInside,
                 false,
                 {},
                 "streaming {pack} into `btrfs receive --chroot --max-errors 1 "
                 "/run/brannixos-install/@stock-snapshots`: zstd: ",
                 {},
                 not_built_on,
                 "`btrfs receive --chroot --max-errors 1 /run/brannixos-install/@stock-snapshots` exited with exit "
                 "status: 1"},
        RealCase{"truncated_pack",
                 {},
                 Fault::Truncated,
                 false,
                 {},
                 "streaming {pack} into `btrfs receive --chroot --max-errors 1 "
                 "/run/brannixos-install/@stock-snapshots`: zstd: ",
                 {},
                 not_built_on},
        RealCase{"bad_frame_header",
                 {},
                 Fault::BadFrameHeader,
                 false,
                 {},
                 "streaming {pack} into `btrfs receive --chroot --max-errors 1 "
                 "/run/brannixos-install/@stock-snapshots`: zstd: ",
                 {},
                 not_built_on},
        // The tool gives up at the first bytes that are no send stream,
        // while far more is fed: its end is the error.
        RealCase{"receive_fails_early",
                 {},
                 Fault::NotAStream,
                 false,
                 {},
                 "`btrfs receive --chroot --max-errors 1 /run/brannixos-install/@stock-snapshots` exited with exit "
                 "status: 1",
                 {},
                 not_built_on},
        RealCase{"digest_mismatch",
                 {},
                 Fault::WrongDigest,
                 false,
                 {},
                 "sha256 mismatch for minimal (full): got ",
                 {},
                 not_built_on},
        // Stream mode: the data is on the target already; it warns and
        // still fails, so nothing boots or chroots into it.
        RealCase{"digest_mismatch_streamed",
                 {},
                 Fault::WrongDigest,
                 true,
                 {},
                 "sha256 mismatch for minimal (full): got ",
                 {"warning: minimal (full) was already written to the target; do not boot this installation"},
                 not_built_on},
        RealCase{"profile_without_kernels",
                 [](test::PacksSpec& s) {
                   // Minimal's root has no kernel image, only a module directory without one. The
                   // script skips that directory, finds no kernels and exits 1 before Desktop is
                   // received.
                   s.roots[0].kernels.clear();
                   s.roots[0].imageless_module_dirs = {"6.1.0-headers"};
                 },
                 Fault::None,
                 false,
                 {},
                 script_line + "1",
                 {"install-kernel: no kernel image for 6.1.0-headers, skipping",
                  "install-kernel: no kernels found under /usr/lib/modules", "$ umount /run/brannixos-install-root"},
                 {"install-kernel[minimal]: done", "receiving desktop"}},
        RealCase{"kernel_install_failing",
                 [](test::PacksSpec& s) { s.roots[0].kernel_install_status = 3; },
                 Fault::None,
                 false,
                 {},
                 script_line + "3",
                 {"install-kernel: kernel-install add 6.1.0-brannix /usr/lib/modules/6.1.0-brannix/vmlinuz",
                  "kernel-install: 50-initrd.install failed for 6.1.0-brannix"},
                 {"install-kernel[minimal]: done", "receiving desktop"}},
        RealCase{"legacy_module_base",
                 [](test::PacksSpec& s) { s.roots[0].legacy_module_base = true; },
                 Fault::None,
                 false,
                 {},
                 "",
                 {"install-kernel: kernel-install add 6.1.0-brannix /lib/modules/6.1.0-brannix/vmlinuz"},
                 {}},
        RealCase{"cmdline_without_root_uuid",
                 [](test::PacksSpec& s) { s.roots[0].cmdline_uuid.reset(); },
                 Fault::None,
                 false,
                 {},
                 "",
                 {"install-kernel: no root=UUID= in cmdline; skipping UUID rewrite"},
                 {}},
        RealCase{"extra_without_incremental_pack",
                 {},
                 Fault::None,
                 false,
                 [](ProfileDeployment& d) { d.extras[0].incremental_pack.reset(); },
                 "profile desktop has no incremental pack",
                 {"install-kernel[minimal]: done"},
                 {"receiving desktop"}},
        // A later full pack of another build replaced the first one's.
        RealCase{"stock_snapshot_from_the_pack_received",
                 {},
                 Fault::None,
                 false,
                 [](ProfileDeployment& d) { d.minimal.build = "41"; },
                 "",
                 {"$ btrfs subvolume snapshot /run/brannixos-install/@stock-snapshots/@minimal_42_stock "
                  "/run/brannixos-install/@minimal"},
                 {}},
        // A pack that runs on past its published size (one that never
        // ends, say) is cut off there, in stream mode too.
        RealCase{"pack_longer_than_published",
                 {},
                 Fault::None,
                 true,
                 [](ProfileDeployment& d) { d.minimal.full_pack->size -= 1; },
                 "streaming {pack} into `btrfs receive --chroot --max-errors 1 "
                 "/run/brannixos-install/@stock-snapshots`: more than its published size of ",
                 {},
                 not_built_on},
        RealCase{"http_with_digest",
                 {},
                 Fault::None,
                 false,
                 [](ProfileDeployment& d) { d.minimal.full_pack = served_pack(true); },
                 "",
                 {"minimal (full): sha256 verified", "install-kernel[minimal]: done"},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brannix

namespace brannix {
namespace {

// Inside a plain private namespace (the host's /dev): a tmpfs /run and a
// fresh Btrfs on a loop device over the handed-over image, mounted at the
// install mount point with a boot subvolume and the receive directory.
Result<test::LoopDevice> scratch_target(std::vector<std::string> mkfs_options) {
  // The tmpfs hides the host's /run in this namespace only, so the install root and the chroot
  // root start empty.
  if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) < 0)
    return fail(fmt::format("mount tmpfs on /run: {}", std::strerror(errno)));
  // TRY returns the failure from scratch_target at once; the loop device is kept only on success.
  auto loop = TRY(test::LoopDevice::attach(test::handed_over("BRANNIX_TEST_IMAGE")));
  std::vector<std::string> mkfs = {"mkfs.btrfs", "-q", "-f"};
  mkfs.insert(mkfs.end(), mkfs_options.begin(), mkfs_options.end());
  mkfs.push_back(loop.path());
  // Extra options such as "-U <uuid>" go before the device path.
  TRY(test::tool_output(mkfs));
  fs::create_directories(top);
  TRY(test::tool_output({"mount", loop.path(), top}));
  // A boot subvolume and the stock-snapshots directory, as deploy_profile expects to find under
  // the top.
  TRY(test::tool_output({"btrfs", "subvolume", "create", top + "/boot"}));
  fs::create_directories(top + "/@stock-snapshots");
  return loop;
}

// Outside: the packs of `spec` and an empty target image, then the test's
// body in its namespace with both (and `more`) handed over.
void rerun_with_packs(test::PacksSpec spec, std::vector<std::pair<std::string, std::string>> more = {}) {
  if (const auto reason = test::mount_namespaces_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  if (const auto reason = test::profile_packs_unavailable(); !reason.empty())
    GTEST_SKIP() << reason;
  test::TempDir work("brannix-kernel-script");
  (void)test::build_profile_packs(work / "packs", spec);
  ASSERT_TRUE(test::make_image(work / "target.img", 256 * MiB));
  more.emplace_back("BRANNIX_TEST_PACKS", (work / "packs").string());
  more.emplace_back("BRANNIX_TEST_IMAGE", (work / "target.img").string());
  // In the re-executed process, each test's body branches on in_private_mount_namespace and runs
  // its inner function.
  test::rerun_in_private_mount_namespace(more);
}

// A profile built for this very filesystem (same UUID): the command line
// and fstab stay as they are. Run on a plain loop device with the host's
// /dev (so /dev/pts exists and is bound into the chroot too).
void same_uuid_inside() {
  const std::string uuid = test::handed_over("BRANNIX_TEST_UUID");
  // The new filesystem gets the very UUID the Minimal pack's cmdline was built with.
  auto loop = scratch_target({"-U", uuid});
  ASSERT_TRUE(loop) << loop.error();
  // What the script compares with is the UUID the installer reads.
  const auto read = btrfs_filesystem_uuid(top);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, uuid);
  // On a path that is not Btrfs, the reader must fail with this prefix instead of returning some
  // other UUID.
  const auto not_btrfs = btrfs_filesystem_uuid("/run");
  ASSERT_FALSE(not_btrfs);
  EXPECT_TRUE(not_btrfs.error().starts_with("/run: not a Btrfs filesystem (")) << not_btrfs.error();

  Options options;
  options.dry_run = false;
  test::RecordingSink sink;
  Progress progress(1000 * MiB);
  Layout layout = builtin_layout();
  const SnapshotProfile minimal{"minimal", "42", local_pack("minimal_42_stock_pack.zst"), std::nullopt};
  // Deploys Minimal alone from its full pack, labelled "full", with no disk steps around it.
  const auto result = deploy_profile({options, sink}, progress, MountedRoot{top, loop->path(), WrittenTable{loop->path()}}, layout, minimal,
                                     *minimal.full_pack, "full", false);
  EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(sink.has_line(fmt::format("install-kernel: root UUID already {}; nothing to rewrite", uuid)));
  EXPECT_TRUE(sink.lines_starting("install-kernel: rewriting").empty());
  // With matching UUIDs, both files in the profile must equal the stock snapshot's byte for byte.
  for (const char* file : {"etc/kernel/cmdline", "etc/fstab"})
    EXPECT_EQ(text_of(top + "/@minimal/" + file), text_of(top + "/@stock-snapshots/@minimal_42_stock/" + file)) << file;
  EXPECT_TRUE(fs::exists(top + "/boot/brannixos-minimal/6.1.0-brannix/linux"));
  // The script must leave nothing mounted at the chroot root once deploy_profile returns.
  EXPECT_TRUE(mounts_at_or_below(chroot_root).empty());
  // Unmounting the target leaves nothing mounted on the loop device when it is released.
  ASSERT_TRUE(test::tool_output({"umount", top}));
}

TEST(KernelScript, LeavesARootUuidThatIsAlreadyRight) {
  if (test::in_private_mount_namespace())
    return same_uuid_inside();
  // Fresh for each run: two mounted filesystems may not share a UUID.
  const std::string uuid = text_of("/proc/sys/kernel/random/uuid").substr(0, 36);
  test::PacksSpec spec = test::standard_packs({"minimal"}, "42");
  spec.roots[0].cmdline_uuid = uuid;
  rerun_with_packs(spec, {{"BRANNIX_TEST_UUID", uuid}});
}

// A script stopped by TERM while kernel-install runs still unmounts what
// it mounted inside the profile root.
void terminated_inside() {
  // Receives and snapshots Minimal by hand and mounts its root, then runs the kernel-install
  // script through spawn_piped, so the test holds the child's pid and can signal it.
  auto loop = scratch_target({});
  ASSERT_TRUE(loop) << loop.error();
  Options options;
  options.dry_run = false;
  test::RecordingSink sink;
  const InstallContext context{options, sink};
  ByteProgress bytes("receiving", sink, 0, 0.0f, 1.0f);
  ASSERT_TRUE(receive_stream(context, top + "/@stock-snapshots", local_pack("minimal_42_stock_pack.zst"), "minimal",
                             false, bytes));
  ASSERT_TRUE(snapshot_subvolume(context, top, "@minimal_42_stock", "@minimal"));
  ASSERT_TRUE(mount_profile_root(context, "minimal", loop->path()));

  auto child = spawn_piped(SpawnRequest{{"sh", "-s", chroot_root, top + "/boot", "minimal"}, {}, {}, true});
  ASSERT_TRUE(child) << child.error();
  // Closing input after the whole script is written gives sh the end of its stdin.
  const std::string script = kernel_install_script("");
  ASSERT_EQ(::write(child->input.get(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
  child->input.reset();
  // Each output line of the script goes to the sink while it runs, so the absence of the done line
  // can be checked later.
  OutputCapture capture(std::move(child->output), std::move(child->errors), [&](std::string line) { sink.log(line); });
  // The stand-in marks that it runs, then waits at its gate; the chroot's
  // /run is the script's tmpfs.
  const fs::path started = chroot_root + "/run/started";
  // Polls up to 600 times at 50 ms, about 30 seconds, for kernel-install to mark that it started.
  for (int i = 0; i < 600 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(started)) << "kernel-install never started";
  // TERM arrives while kernel-install is blocked reading the gate.
  ASSERT_EQ(::kill(child->child.pid(), SIGTERM), 0);
  // The script takes the signal once kernel-install has ended: let it end.
  {
    const std::string gate = chroot_root + "/run/gate";
    // The fifo already has a reader, since kernel-install opened it both ways, so this
    // non-blocking write-only open succeeds at once.
    const Fd opened(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(opened) << "open " << gate << ": " << std::strerror(errno);
    ASSERT_EQ(::write(opened.get(), "go\n", 3), 3);
  }
  auto status = child->child.wait();
  capture.finish();
  ASSERT_TRUE(status) << status.error();
  // 143 is 128 plus TERM's signal number 15, the status of a shell that ended on that signal.
  EXPECT_EQ(status->code(), 143);
  // Only the profile root itself is left, for the installer's unmount.
  EXPECT_EQ(mounts_at_or_below(chroot_root), std::vector<std::string>{chroot_root});
  EXPECT_TRUE(sink.lines_starting("install-kernel[minimal]: done").empty());
  ASSERT_TRUE(unmount_tree(context, chroot_root));
  ASSERT_TRUE(test::tool_output({"umount", top}));
}

TEST(KernelScript, CleansUpWhenTerminated) {
  if (test::in_private_mount_namespace())
    return terminated_inside();
  test::PacksSpec spec = test::standard_packs({"minimal"}, "42");
  // This test needs no /home pack.
  spec.home.reset();
  // Open both ways, the gate never blocks its open: the read waits for the
  // test's word.
  spec.roots[0].programs["usr/bin/kernel-install"] =
      "#!/bin/sh\nmkfifo /run/gate\nexec 3<>/run/gate\ntouch /run/started\nread -r word <&3\n";
  rerun_with_packs(spec);
}

}  // namespace
}  // namespace brannix
