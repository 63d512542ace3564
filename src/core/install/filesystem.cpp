#include "core/install/filesystem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/os_error.hpp"
#include "core/install/command.hpp"
#include "core/install/device_waits.hpp"
#include "core/install/gpt.hpp"
#include "core/layout/layout.hpp"
#include "core/removable/mount_table.hpp"

namespace brannix {

namespace {

Result<void> make_subvolumes(const InstallContext& context, const std::string& top, const Layout& layout) {
  for (const auto& subvolume : layout.subvolume) {
    context.log(fmt::format("creating subvolume {}", subvolume.name));
    const std::string path = fmt::format("{}/{}", top, subvolume.name);
    TRY_VOID(run_command(context, Command{"btrfs", {"subvolume", "create", path}, {}}));
    if (subvolume.compression)
      TRY_VOID(
          run_command(context, Command{"btrfs", {"property", "set", path, "compression", *subvolume.compression}, {}}));
    for (const auto& directory : subvolume.nodatacow) {
      const std::string inside = fmt::format("{}/{}", path, directory);
      TRY_VOID(run_command(context, Command{"mkdir", {"-p", inside}, {}}));
      // Files created there later inherit the attribute.
      TRY_VOID(run_command(context, Command{"chattr", {"+C", inside}, {}}));
    }
  }
  return {};
}

}  // namespace

OwnDeviceMounts install_own_mounts(std::string root_partition) {
  return {std::move(root_partition), {std::string(install_mount_point), std::string(install_chroot_root)}};
}

Result<void> make_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error)
    return fail(fmt::format("mkdir {}: {}", path, os_error_text(error.value())));
  return {};
}

Result<void> make_mount_point(std::string_view path) {
  const std::string shown(path);
  std::error_code ignored;
  // The folders above it are the system's.
  std::filesystem::create_directories(std::filesystem::path(shown).parent_path(), ignored);
  TRY_VOID(open_own_directory(AT_FDCWD, shown, shown, 0777));
  return {};
}

Result<std::string> make_filesystem(const InstallContext& context, const NewPartition& root_partition,
                                    const Layout& layout) {
  // Names become paths below the mount point: refused before anything runs.
  TRY_VOID(check_layout_names(layout));
  TRY_VOID(wait_for_partition(context, root_partition));
  const std::string& device = root_partition.path;
  const std::string top(install_mount_point);
  TRY_VOID(run_command(context, Command{"mkfs.btrfs", {"-f", "-L", layout.label, device}, {}}));
  if (!context.dry_run())
    TRY_VOID(make_mount_point(top));
  TRY_VOID(run_command(context, Command{"mkdir", {"-p", top}, {}}));
  const auto mounted = run_command(context, Command{"mount", {"-t", "btrfs", "-o", layout.options, device, top}, {}});
  auto made = mounted ? make_subvolumes(context, top, layout) : mounted;
  // A mount that was stopped or failed late may have mounted all the
  // same: what is mounted goes, whatever the step's result.
  const bool anything_mounted = context.dry_run() ? mounted.has_value() : !mounts_at_or_below(top).empty();
  if (!made && anything_mounted) {
    context.log("filesystem setup failed — unmounting target");
    if (auto unmounted = unmount_tree(context, top); !unmounted)
      context.log(fmt::format("warning: could not unmount {}: {}", top, unmounted.error()));
  }
  if (!made)
    return fail(std::move(made).error());
  return top;
}

namespace {

// One umount of the clean-up: also, and above all, after a stop, which
// it ignores, but within its bound, so that a umount that hangs cannot
// hold the run (and the stop) for good. Past the bound its group is
// killed, and the mount stays where the next attempt finds it.
Result<void> bounded_unmount(const InstallContext& run, const std::string& mount_point) {
  StopAfter bound(cleanup_unmount_bound);
  const InstallContext context = run.for_cleanup(&bound.stop());
  auto unmounted = run_command(context, Command{"umount", {mount_point}, {}});
  if (unmounted || !bound.expired())
    return unmounted;
  const std::string cause = did_not_end_within(fmt::format("umount {}", mount_point), cleanup_unmount_bound);
  context.log(fmt::format("warning: {} is left mounted: {}", mount_point, cause));
  return fail(cause);
}

}  // namespace

Result<void> unmount_tree(const InstallContext& context, std::string_view path) {
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] umount -R {}", path));
    return {};
  }
  Result<void> first_error;
  for (const auto& mount_point : mounts_at_or_below(path))
    if (auto unmounted = bounded_unmount(context, mount_point); !unmounted && first_error)
      first_error = std::move(unmounted);
  return first_error;
}

Result<void> sync_filesystem(const InstallContext& context, std::string_view mount_point) {
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] syncfs {}", mount_point));
    return {};
  }
  context.log(fmt::format("syncing {}", mount_point));
  const Fd directory = TRY(open_fd(std::string(mount_point), O_RDONLY | O_DIRECTORY));
  // Unlike sync(2), syncfs reports what the filesystem failed to write,
  // also the writes that failed earlier in the background.
  if (::syncfs(directory.get()) < 0)
    return fail(errno_message(fmt::format("syncfs {}", mount_point)));
  return {};
}

Result<void> sync_and_unmount(const InstallContext& context, std::string_view mount_point) {
  auto synced = sync_filesystem(context, mount_point);
  auto unmounted = unmount_tree(context, mount_point);
  if (!synced)
    return synced;
  return unmounted;
}

}  // namespace brannix
