#pragma once

// The operating system poured into the mounted filesystem: every profile's
// pack received into "@stock-snapshots" as its untouched stock snapshot, a
// writable snapshot of it as the profile's root "@{name}", its kernels
// installed into the shared boot subvolume from a chroot of that root, the
// optional /home seed as "@home", and at the end the build metadata.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/catalog/catalog.hpp"
#include "core/install/disk_steps.hpp"
#include "core/install/progress.hpp"
#include "core/install/sink.hpp"
#include "core/layout/layout.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

// The directory below the mount point that packs are received into.
inline constexpr std::string_view stock_snapshots_dir = "@stock-snapshots";
// The label of the embedded kernel-install script in log lines.
inline constexpr std::string_view kernel_script_label = "kernel-install script";

struct ProfileDeployment {
  MountedRoot root;
  Layout layout;
  std::optional<ImageRef> home_seed;
  SnapshotProfile minimal;
  std::vector<SnapshotProfile> extras;  // in the order they are installed
  bool mismatch_only_warns = false;
  // For the build metadata after the last profile: the encoded install
  // record (or its encoding's error).
  Result<std::string> install_record;
};

// The seed, Minimal from its full pack, every extra from its incremental
// pack, then the metadata step; the first failure ends it. Profile names
// are checked before anything runs.
[[nodiscard]] Result<void> deploy_profiles(const InstallContext& context, Progress& progress,
                                           const ProfileDeployment& deployment);

// One profile: receive `pack` (kind "full" or "incremental"), snapshot
// its stock snapshot to "@{name}", install its kernels.
[[nodiscard]] Result<void> deploy_profile(const InstallContext& context, Progress& progress, const MountedRoot& root,
                                          const Layout& layout, const SnapshotProfile& profile, const ImageRef& pack,
                                          std::string_view kind, bool mismatch_only_warns);

// `btrfs subvolume snapshot <mount point>/@stock-snapshots/<source>
// <mount point>/<target>`, writable.
[[nodiscard]] Result<void> snapshot_subvolume(const InstallContext& context, std::string_view mount_point,
                                              std::string_view source, std::string_view target);

// A profile name becomes a path component, a subvolume name and a
// "subvol=" value: "invalid profile name \"{}\": {}" unless it is one
// plain name without "," or control characters.
[[nodiscard]] Result<void> check_profile_name(std::string_view name);

// check_profile_name of every name the deployment makes from the
// profiles: each one's own and the stock snapshot of the pack it is
// installed from (Minimal's full pack, each extra's incremental pack).
[[nodiscard]] Result<void> check_deployed_names(const SnapshotProfile& minimal,
                                                const std::vector<SnapshotProfile>& extras);

// "@{name}_{build}_stock": the subvolume that `pack` creates, with its
// build from pack_build.
[[nodiscard]] std::string stock_snapshot_name(const SnapshotProfile& profile, const ImageRef& pack);

// The build digits of the stock snapshot that `pack` creates: those of
// its file name ("{name}_{digits}_stock_pack.zst" or "..._inc_pack.zst")
// when it names this profile, else the profile's own.
[[nodiscard]] std::string pack_build(const SnapshotProfile& profile, const ImageRef& pack);

// Makes the chroot root (install_chroot_root, with make_mount_point:
// "create {}: {}") and mounts the profile's subvolume "@{profile}" of the root
// partition there. Not for dry-run.
[[nodiscard]] Result<void> mount_profile_root(const InstallContext& context, std::string_view profile,
                                              std::string_view root_partition);

// The shell script run as `sh -s <profile root> <shared boot> <profile>`,
// with the UUID its rewrite of the profile's command line and fstab puts
// in (left empty unless it is hex digits and hyphens: the rewrite is then
// skipped).
[[nodiscard]] std::string kernel_install_script(std::string_view root_uuid);

// The UUID of the Btrfs filesystem that holds `path`, as blkid and findmnt
// show it: "{}: not a Btrfs filesystem ({})" (path, system error) where it
// cannot be read.
[[nodiscard]] Result<std::string> btrfs_filesystem_uuid(const std::string& path);

}  // namespace brannix
