#pragma once

// The checks an install makes before it touches the target, in the
// driver's order: stale mounts of an earlier attempt cleared, the target
// (kind and use), the UFS boot logical unit chosen, room for each image,
// and no artifact read from the device about to be wiped.
//
// A refusal is the error; in dry-run the in-use and room checks only log
// a warning and pass, while the target kind and the artifact-on-target
// refusals hold in dry-run too.
//
// The driver must call refuse_bundle_on_target before
// release_media_mounts: the installer's own read-only mount of a medium
// that is also the target is what shows that a bundle lives there, and
// releasing it first would hide that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/install/sink.hpp"
#include "core/menu/origin.hpp"

namespace brannix {

struct SnapshotBuild;
struct SnapshotProfile;
struct StorageDevice;
struct UbootBuild;

// The boot LU that receives the u-boot image on a UFS target.
struct BootLuChoice {
  std::string lu_device;      // block device of the LU to write
  std::uint8_t write_id = 0;  // its boot LU id: 1 "A", 2 "B"
  std::uint8_t active_id = 0;  // the id booting now (bBootLunEn), 1 when unreadable

  friend bool operator==(const BootLuChoice&, const BootLuChoice&) = default;
};

// The recovery logical unit (LU 3) of a UFS target.
struct RecoveryLu {
  std::string device;
  std::optional<std::uint64_t> size;  // bytes; absent when unreadable

  friend bool operator==(const RecoveryLu&, const RecoveryLu&) = default;
};

// Where u-boot starts inside a boot LU.
inline constexpr std::uint64_t boot_lu_uboot_offset = 32768;
// The loader partition's room: from 32 KiB to the metadata partition at 60 MiB.
inline constexpr std::uint64_t loader_partition_bytes = 62881792;
// The logical unit that holds the recovery system.
inline constexpr std::uint32_t recovery_lun = 3;

// Dry-run: "[dry-run] warning: {} — a real run would refuse it" and
// success; otherwise the message as the error.
[[nodiscard]] Result<void> refuse_or_warn(const InstallContext& context, std::string_view message);

// Unmounts whatever is mounted at or below the install's mount points
// ("clearing stale mount at {} from an earlier attempt"), first ending the
// processes that still use them ("ending {pid} ({name}) left by an earlier
// attempt"; in dry-run only said). A mount that cannot be unmounted is
// refused and left in place: no disk is touched while a filesystem on it
// is in use ("{} from an earlier attempt is still in use and could not be
// unmounted: {}").
[[nodiscard]] Result<void> clear_stale_mounts(const InstallContext& context);

// What holds a device by the in-use rule (disk_uses: its mounts, active
// swaps, holders, loops over it and claims): "{} is in use: {}", or in
// dry-run the warning "[dry-run] warning: {} is in use ({}) — a real run
// would refuse it".
[[nodiscard]] Result<void> check_device_in_use(const InstallContext& context, std::string_view device);

// "{} ({}) is not a boot-ROM capable target" (dry-run too), then the
// in-use check of the target.
[[nodiscard]] Result<void> check_target(const InstallContext& context, const StorageDevice& target);

// The spare boot LU of a UFS target (the one not booting now), else the
// active one with a warning; absent on other targets or without either.
[[nodiscard]] std::optional<BootLuChoice> choose_uboot_boot_lu(const InstallContext& context,
                                                               const StorageDevice& target);

// LU 3 beside a UFS target, with its size; absent on other targets.
[[nodiscard]] std::optional<RecoveryLu> find_recovery_lu(const StorageDevice& target);

// The boot LU and the recovery LU are written as devices of their own, so
// they must be free as the target is (same texts as the target's check).
[[nodiscard]] Result<void> check_units_in_use(const InstallContext& context,
                                              const std::optional<BootLuChoice>& boot_lu,
                                              const std::optional<RecoveryLu>& recovery_lu);
// wait_until_released for each of them (nothing in dry-run); its error is
// the stop's.
[[nodiscard]] Result<void> wait_until_units_released(const InstallContext& context,
                                                     const std::optional<BootLuChoice>& boot_lu,
                                                     const std::optional<RecoveryLu>& recovery_lu);

// UFS: the chosen boot LU must hold the u-boot image after 32 KiB (no
// choice at all is refused). eMMC and SD: the image must fit the loader
// partition it is written to.
[[nodiscard]] Result<void> check_boot_lu_room(const InstallContext& context, const StorageDevice& target,
                                              const UbootBuild& uboot, const std::optional<BootLuChoice>& choice);

// The boot-menu image must fit the loader partition.
[[nodiscard]] Result<void> check_loader_room(const InstallContext& context, const std::optional<ImageRef>& boot_menu);

// The recovery image must fit the recovery LU from byte 0.
[[nodiscard]] Result<void> check_recovery_room(const InstallContext& context, const std::optional<ImageRef>& recovery,
                                               const std::optional<std::string>& lu_device, bool size_known,
                                               std::uint64_t lu_size);

// Refuses (dry-run too) when a local artifact lies below a mount point of
// the target or one of its partitions.
[[nodiscard]] Result<void> refuse_bundle_on_target(const InstallContext& context, const UbootBuild& uboot,
                                                   const std::optional<ImageRef>& boot_menu,
                                                   const std::optional<ImageRef>& recovery,
                                                   const SnapshotBuild& snapshot,
                                                   const std::vector<SnapshotProfile>& extras,
                                                   std::string_view target_path);

}  // namespace brannix
