#pragma once

// The install's steps on the target disk, in the driver's order: the
// geometry check, discard, GPT, the boot images, the Btrfs filesystem, the
// deployment into it, and the final sync, unmount and flush of the root
// partition.

#include <functional>
#include <string>

#include "core/base/result.hpp"
#include "core/install/gpt.hpp"
#include "core/install/progress.hpp"
#include "core/install/sink.hpp"
#include "core/layout/layout.hpp"
#include "core/storage/storage.hpp"

namespace brannix {

// Where the filesystem that the deployment fills sits.
struct MountedRoot {
  std::string mount_point;     // "/run/brannixos-install"
  std::string root_partition;  // partition 3 of the target
  // The target's new table: a later step that opens another partition of
  // it checks the node against it first, and looks at its disk again.
  WrittenTable table;
};

struct DiskSteps {
  StorageDevice target;
  Layout layout;
  // Between the GPT and the filesystem (u-boot, boot-menu and recovery
  // images), given the table just written; they open their own phases.
  // None: nothing is written there.
  std::function<Result<void>(const InstallContext&, Progress&, const WrittenTable&)> write_boot_images;
  // Into the mounted filesystem (profiles, kernels, build metadata); a
  // failure unmounts the target and is the run's error. None: the
  // filesystem is left with the layout's subvolumes only.
  std::function<Result<void>(const InstallContext&, Progress&, const MountedRoot&)> deploy;
};

// Runs the steps; the first failure ends them with its text. The geometry
// (a block size of 512 or 4096, and in a real run room for the layout) is
// checked before anything is written, in dry-run too, and so are the
// layout's names, which become paths and mount options.
[[nodiscard]] Result<void> run_disk_steps(const InstallContext& context, Progress& progress, const DiskSteps& steps);

}  // namespace brannix
