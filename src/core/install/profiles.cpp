/*
 * Deploys the Btrfs profiles onto the mounted root. Each pack stream is received into the
 * stock-snapshot directory, snapshotted to @name, and then, on a real run, the profile is mounted
 * at the chroot root and a script fed to sh -s installs its kernels. deploy_profiles first checks
 * every name, then receives the optional /home seed, the Minimal profile's full pack, and each
 * extra's incremental pack in order, and ends with record_build_metadata. Every step opens a
 * Progress phase: receiving is weighted by the pack size, the snapshot and kernel steps by fixed
 * weights. Each profile mounts and unmounts the chroot root in turn.
 */
#include "core/install/profiles.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <linux/btrfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/os_error.hpp"
#include "core/base/text.hpp"
#include "core/install/command.hpp"
#include "core/install/device_waits.hpp"
#include "core/install/filesystem.hpp"
#include "core/install/metadata.hpp"

namespace brannix {

namespace {

constexpr std::uint64_t snapshot_weight = 1 * mebibyte;
constexpr std::uint64_t kernel_weight = 64 * mebibyte;
// The two fixed per-profile weights must add up to profile_follow_up_weight, so changing either
// one alone breaks the build.
static_assert(snapshot_weight + kernel_weight == profile_follow_up_weight);

// The embedded script fed to `sh -s`.
class TextReader final : public ByteReader {
 public:
  explicit TextReader(std::string_view text) : rest_(text) {}

  // The text is handed out in pieces of at most `size` bytes, and each read after the last byte
  // returns 0. A 10-byte text read with a 4-byte buffer gives 4, 4, 2, then 0.
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, rest_.size());
    rest_.copy(buffer, n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  // A view, not a copy: the text must outlive the reader. In install_kernels it is a local
  // declared before the reader.
  std::string_view rest_;
};

std::string receive_dir(std::string_view mount_point) {
  return fmt::format("{}/{}", mount_point, stock_snapshots_dir);
}

Result<void> delete_subvolume(const InstallContext& context, std::string path) {
  return run_command(context, Command{"btrfs", {"subvolume", "delete", std::move(path)}, {}});
}

bool has_subvolume(const Layout& layout, std::string_view name) {
  return std::any_of(layout.subvolume.begin(), layout.subvolume.end(),
                     [&](const Subvolume& subvolume) { return subvolume.name == name; });
}

Result<void> deploy_home_seed(const InstallContext& context, Progress& progress, const ProfileDeployment& deployment,
                              const ImageRef& seed) {
  const std::string& top = deployment.root.mount_point;
  const std::string label = "receiving /home seed";
  progress.phase(context.sink, label, artifact_weight(seed.size));
  ByteProgress bytes(label, context.sink, seed.size, progress);
  TRY_VOID(receive_stream(context, receive_dir(top), seed, "/home seed", deployment.mismatch_only_warns, bytes));
  // The layout's empty @home makes way for the seed's.
  if (has_subvolume(deployment.layout, "@home"))
    TRY_VOID(delete_subvolume(context, fmt::format("{}/@home", top)));
  // The source is resolved inside the receive directory and the target at the top, so the one name
  // "@home" stands for two different paths.
  TRY_VOID(snapshot_subvolume(context, top, "@home", "@home"));
  // The seed keeps no stock snapshot.
  return delete_subvolume(context, fmt::format("{}/@home", receive_dir(top)));
}

Result<void> install_kernels(const InstallContext& context, std::string_view name, std::string_view boot_dir) {
  const std::string root(install_chroot_root);
  context.log(fmt::format("installing kernels for {} (chroot {})", name, root));
  // Read here rather than by a tool in the chroot: one process less per
  // profile. Unreadable, the script skips the rewrite and says so.
  const Result<std::string> uuid = btrfs_filesystem_uuid(root);
  const std::string text = kernel_install_script(uuid ? *uuid : std::string());
  TextReader script(text);
  // The script, the chroot's shell and kernel-install with its plugins all
  // end with the script, whatever ends it.
  const Command command{.program = "sh",
                        .arguments = {"-s", root, std::string(boot_dir), std::string(name)},
                        .environment = {},
                        .starts_programs = true};
  return run_fed_command(context, command, script, kernel_script_label);
}

}  // namespace

Result<std::string> btrfs_filesystem_uuid(const std::string& path) {
  // The ioctl needs a descriptor on the mount. The Fd closes it on every return.
  const Fd directory = TRY(open_fd(path, O_RDONLY | O_DIRECTORY));
  btrfs_ioctl_fs_info_args info{};
  if (::ioctl(directory.get(), BTRFS_IOC_FS_INFO, &info) != 0)
    return fail(fmt::format("{}: not a Btrfs filesystem ({})", path, os_error_text(errno)));
  const std::uint8_t* id = info.fsid;
  // The 16 fsid bytes are printed as lowercase hex, grouped 8-4-4-4-12 with dashes.
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", id[0],
      id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
}

Result<void> check_profile_name(std::string_view name) {
  std::optional<std::string_view> why = path_component_problem(name, true);
  // Replacing control characters changes the text only when it has one. The error message shows
  // the replaced name, so the raw characters are never echoed.
  if (!why && replace_control_chars(name) != name)
    why = "it contains a control character";
  if (why)
    return fail(fmt::format("invalid profile name \"{}\": {}", replace_control_chars(name), *why));
  return {};
}

// The names are checked in the order they are deployed, the profile's own name before its stock
// snapshot name, and the first bad name ends the check.
Result<void> check_deployed_names(const SnapshotProfile& minimal, const std::vector<SnapshotProfile>& extras) {
  TRY_VOID(check_profile_name(minimal.name));
  if (minimal.full_pack)
    TRY_VOID(check_profile_name(stock_snapshot_name(minimal, *minimal.full_pack)));
  for (const SnapshotProfile& extra : extras) {
    TRY_VOID(check_profile_name(extra.name));
    if (extra.incremental_pack)
      TRY_VOID(check_profile_name(stock_snapshot_name(extra, *extra.incremental_pack)));
  }
  return {};
}

std::string stock_snapshot_name(const SnapshotProfile& profile, const ImageRef& pack) {
  // Named from the pack actually received: its stream creates the subvolume.
  return fmt::format("@{}_{}_stock", profile.name, pack_build(profile, pack));
}

std::string pack_build(const SnapshotProfile& profile, const ImageRef& pack) {
  std::string_view file_name = pack.location;
  // The file name is read without its directory. Its build is used only when it parses and names
  // this same profile; otherwise the profile's own build is used.
  if (const auto slash = file_name.rfind('/'); slash != std::string_view::npos)
    file_name.remove_prefix(slash + 1);
  if (const auto parsed = parse_pack_name(file_name); parsed && parsed->profile == profile.name)
    return parsed->build;
  return profile.build;
}

Result<void> snapshot_subvolume(const InstallContext& context, std::string_view mount_point, std::string_view source,
                                std::string_view target) {
  return run_command(context, Command{"btrfs",
                                      {"subvolume", "snapshot", fmt::format("{}/{}", receive_dir(mount_point), source),
                                       fmt::format("{}/{}", mount_point, target)},
                                      {}});
}

Result<void> mount_profile_root(const InstallContext& context, std::string_view profile,
                                std::string_view root_partition) {
  const std::string root(install_chroot_root);
  TRY_VOID(make_mount_point(root));
  return run_command(
      context, Command{"mount", {"-o", fmt::format("subvol=@{}", profile), std::string(root_partition), root}, {}});
}

Result<void> deploy_profile(const InstallContext& context, Progress& progress, const MountedRoot& root,
                            const Layout& layout, const SnapshotProfile& profile, const ImageRef& pack,
                            std::string_view kind, bool mismatch_only_warns) {
  const std::string& name = profile.name;
  TRY_VOID(check_profile_name(name));
  const std::string stock = stock_snapshot_name(profile, pack);
  TRY_VOID(check_profile_name(stock));
  const std::string subvolume = fmt::format("@{}", name);

  const std::string digest_name = fmt::format("{} ({})", name, kind);
  const std::string receiving = fmt::format("receiving {}", digest_name);
  // Each phase is opened before its step runs, so the progress shown names the step in progress.
  progress.phase(context.sink, receiving, artifact_weight(pack.size));
  ByteProgress bytes(receiving, context.sink, pack.size, progress);
  TRY_VOID(receive_stream(context, receive_dir(root.mount_point), pack, digest_name, mismatch_only_warns, bytes));

  progress.phase(context.sink, fmt::format("snapshotting {}", subvolume), snapshot_weight);
  TRY_VOID(snapshot_subvolume(context, root.mount_point, stock, subvolume));

  progress.phase(context.sink, fmt::format("installing kernel for {}", name), kernel_weight);
  const std::string boot_dir = fmt::format("{}/{}", root.mount_point, layout.boot_subvolume());
  // A dry run stops after receiving and snapshotting and only logs the mount and the kernel
  // install.
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] mount -o subvol={} {}; chroot: kernel-install add (all kernels) -> {}",
                            subvolume, root.root_partition, boot_dir));
    return {};
  }
  // The disk was out of sight while the pack came: what holds it now is
  // not written under.
  TRY_VOID(refuse_unless_released(context, root.table.disk, install_own_mounts(root.root_partition)));
  auto installed = mount_profile_root(context, name, root.root_partition);
  if (installed)
    installed = install_kernels(context, name, boot_dir);
  // Whatever the script did, nothing stays mounted at the chroot root.
  auto unmounted = unmount_tree(context, install_chroot_root);
  // An error from the mount or the kernel install is returned first. Only when both succeeded is
  // the unmount's result returned.
  if (!installed)
    return installed;
  return unmounted;
}

Result<void> deploy_profiles(const InstallContext& context, Progress& progress, const ProfileDeployment& deployment) {
  // Names become paths, snapshot names and mount options: all are checked
  // before anything is received.
  TRY_VOID(check_layout_names(deployment.layout));
  TRY_VOID(check_deployed_names(deployment.minimal, deployment.extras));

  const MountedRoot& root = deployment.root;
  // The receive directory is created before any stream arrives, the /home seed's included.
  TRY_VOID(run_command(context, Command{"mkdir", {"-p", receive_dir(root.mount_point)}, {}}));
  if (deployment.home_seed)
    TRY_VOID(deploy_home_seed(context, progress, deployment, *deployment.home_seed));

  // The Minimal profile's pack is checked only here, after the /home seed has already been
  // received.
  if (!deployment.minimal.full_pack)
    return fail("Minimal profile has no full pack");
  TRY_VOID(deploy_profile(context, progress, root, deployment.layout, deployment.minimal, *deployment.minimal.full_pack,
                          "full", deployment.mismatch_only_warns));
  for (const auto& extra : deployment.extras) {
    // A missing incremental pack fails the install after the profiles before it have already been
    // deployed.
    if (!extra.incremental_pack)
      return fail(fmt::format("profile {} has no incremental pack", extra.name));
    TRY_VOID(deploy_profile(context, progress, root, deployment.layout, extra, *extra.incremental_pack, "incremental",
                            deployment.mismatch_only_warns));
  }
  // The metadata is written last. The root's partition and table go with it, so it can find and
  // check the metadata partition.
  return record_build_metadata(
      context,
      BuildMetadataInputs{deployment.install_record, deployment.minimal.name, root.root_partition, root.table},
      progress);
}

}  // namespace brannix
