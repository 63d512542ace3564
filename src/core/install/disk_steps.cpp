#include "core/install/disk_steps.hpp"

#include <fmt/format.h>

#include "core/install/command.hpp"
#include "core/install/device_waits.hpp"
#include "core/install/filesystem.hpp"
#include "core/install/gpt.hpp"

namespace brannix {

Result<void> run_disk_steps(const InstallContext& context, Progress& progress, const DiskSteps& steps) {
  const StorageDevice& target = steps.target;
  // Before the discard: a device that the table cannot fit is refused
  // while it still holds what it held.
  TRY_VOID(check_target_geometry(context, target));
  TRY_VOID(check_layout_names(steps.layout));
  const std::string root_partition = partition_path(target.path, 3);

  progress.phase(context.sink, fmt::format("blkdiscard {}", target.path), discard_weight);
  TRY_VOID(wait_until_released(context, target.path));
  // No discard while anything holds the disk or a partition of it, seen
  // or not.
  TRY_VOID(refuse_unless_released(context, target.path));
  TRY_VOID(run_command(context, Command{"blkdiscard", {"-f", target.path}, {}}));

  progress.phase(context.sink, "writing GPT", gpt_weight);
  TRY_VOID(write_gpt(context, target.path, target.size, target.logical_block_size));

  if (steps.write_boot_images)
    TRY_VOID(steps.write_boot_images(context, progress));

  progress.phase(context.sink, fmt::format("mkfs.btrfs {}", root_partition), mkfs_weight);
  const std::string mount_point = TRY(make_filesystem(context, root_partition, steps.layout));

  if (steps.deploy) {
    if (auto deployed = steps.deploy(context, progress, MountedRoot{mount_point, root_partition, target.path}); !deployed) {
      context.log("install failed — unmounting target");
      (void)sync_and_unmount(context, mount_point);
      return deployed;
    }
  }
  TRY_VOID(sync_and_unmount(context, mount_point));
  // The filesystem's last writes, at its unmount, reach the disk too.
  return flush_device(context, root_partition);
}

}  // namespace brannix
