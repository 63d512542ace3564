#pragma once

// The root partition's Btrfs filesystem with the layout's top-level
// subvolumes, mounted at the install mount point while the install runs,
// and the unmount of a mount tree (each mount by name, deepest first).

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/stop.hpp"
#include "core/install/sink.hpp"
#include "core/removable/mount_table.hpp"

namespace brannix {

struct Layout;
struct NewPartition;

// The install's mount points (and so what an earlier attempt may have left
// mounted): the root partition's top level, and one profile subvolume at a
// time for a chroot.
inline constexpr std::string_view install_mount_point = "/run/brannixos-install";
inline constexpr std::string_view install_chroot_root = "/run/brannixos-install-root";

// The root partition as the install itself mounts it at those two, which
// the looks at the disk before a later write pass over.
[[nodiscard]] OwnDeviceMounts install_own_mounts(std::string root_partition);

// Creates `path` and its parents directly (not through a tool, so also in
// the steps that run only for real): "mkdir {}: {}".
[[nodiscard]] Result<void> make_directories(const std::string& path);

// Makes one of the install's mount points (install_mount_point,
// install_chroot_root), a folder of the installer's own: whatever else
// stands at its path (a link, a file) is removed, never followed, so that
// nothing is mounted in a folder elsewhere. "create {}: {}".
[[nodiscard]] Result<void> make_mount_point(std::string_view path);

// Once the node is the new table's root partition (wait_for_partition):
// mkfs.btrfs with the layout's label, the mount with its options, then
// every subvolume with its compression property and no-copy-on-write
// directories. Returns the mount point. A failure after the mount unmounts
// it first.
[[nodiscard]] Result<std::string> make_filesystem(const InstallContext& context, const NewPartition& root_partition,
                                                  const Layout& layout);

// How long one `umount` of unmount_tree may take before its process group
// is killed: the bound of every mount tool of the installer's.
inline constexpr std::chrono::seconds cleanup_unmount_bound = mount_tool_bound;

// Unmounts everything mounted at or below `path`, longest path first,
// also after the run's stop. Every mount is tried; the first that a plain
// `umount` cannot remove is the result, and it stays mounted: never
// detached lazily, which would only hide a filesystem that is still in use
// (and the device it holds) from every later check. A `umount` still
// running after cleanup_unmount_bound is killed with its group, the run
// logs "warning: {mount point} is left mounted: `umount {mount point}` did
// not end within 30 s", and that cause is the error.
[[nodiscard]] Result<void> unmount_tree(const InstallContext& context, std::string_view path);

// syncfs(2) of the filesystem mounted at `mount_point`, so that a write
// the disk refused is an error ("syncfs {}: {}"); "syncing {}" is logged
// first, "[dry-run] syncfs {}" replaces it in dry-run.
[[nodiscard]] Result<void> sync_filesystem(const InstallContext& context, std::string_view mount_point);

// sync_filesystem, then unmount_tree whatever it returned; the sync's
// error comes first.
[[nodiscard]] Result<void> sync_and_unmount(const InstallContext& context, std::string_view mount_point);

}  // namespace brannix
