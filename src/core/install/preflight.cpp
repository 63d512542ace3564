/*
 * Runs the checks an install makes before it writes the target. Each check returns success or a
 * refusal as the error; the in-use and room checks turn a refusal into a logged warning in
 * dry-run, through refuse_or_warn or check_device_in_use's own branch. Stale mounts under the
 * chroot root and the install mount point are cleared by ending their users and then unmounting.
 * choose_uboot_boot_lu reads bBootLunEn over a BSG handle to pick the spare boot LU. Its choice,
 * and find_recovery_lu's unit, feed the in-use, release and room checks.
 */
#include "core/install/preflight.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/base/process.hpp"
#include "core/base/saturating.hpp"
#include "core/catalog/catalog.hpp"
#include "core/install/filesystem.hpp"
#include "core/install/device_waits.hpp"
#include "core/install/gpt.hpp"
#include "core/menu/texts.hpp"
#include "core/provision/plan.hpp"
#include "core/removable/mount_table.hpp"
#include "core/removable/process_scan.hpp"
#include "core/stage/staging.hpp"
#include "core/storage/storage.hpp"
#include "core/ufs/bsg.hpp"
#include "core/ufs/device.hpp"

namespace brannix {

// The room checks call this so that a dry run passes each refusal and goes on to the checks after
// it, rather than stopping at the first one.
Result<void> refuse_or_warn(const InstallContext& context, std::string_view message) {
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] warning: {} — a real run would refuse it", message));
    return {};
  }
  return fail(std::string(message));
}

namespace {

// How long a process of an earlier attempt gets to end after SIGKILL, in
// slices that look at the stop.
constexpr int stale_process_slices = 5;
// A process that ignores the kill costs at most five slices of one second. The stop is checked
// between slices, so a stop request does not have to wait out the rest of them.
constexpr std::chrono::seconds stale_process_slice{1};

// Ends what still uses the mounts below `path`, so that they can go.
Result<void> end_stale_users(const InstallContext& context, std::string_view path) {
  // The users are scanned once per path. In dry-run each one is only logged, and no signal is
  // sent.
  for (const PathUser& user : processes_using(path)) {
    const std::string line = fmt::format("ending {} ({}) left by an earlier attempt", user.pid, user.name);
    if (context.dry_run()) {
      context.log(fmt::format("[dry-run] {}", line));
      continue;
    }
    context.log(line);
    // One that does not end keeps its mount busy, which the unmount then
    // finds. Through the handle the scan opened: a number that another
    // process took since is never signalled.
    for (int slice = 0; slice < stale_process_slices && !end_process(user.process, stale_process_slice); ++slice)
      TRY_VOID(context.end_work_if_stopped());
  }
  // Success even when a process outlived every slice: its busy mount then makes unmount_tree fail
  // in clear_stale_mounts, and that failure names the mount.
  return {};
}

}  // namespace

Result<void> clear_stale_mounts(const InstallContext& context) {
  // Each path is handled on its own. A path with nothing mounted at or below it is skipped, so a
  // run with no earlier attempt logs nothing and asks nothing here.
  for (const std::string_view path : {install_chroot_root, install_mount_point}) {
    if (mounts_at_or_below(path).empty())
      continue;
    // Only what no live installer can have made is an earlier attempt's
    // (a dry run clears nothing).
    if (!context.dry_run())
      TRY_VOID(refuse_while_another_installer_lives());
    context.log(fmt::format("clearing stale mount at {} from an earlier attempt", path));
    TRY_VOID(end_stale_users(context, path));
    // What could not be unmounted stays in the table (it is never detached
    // lazily), where the target's in-use check sees it.
    if (auto cleared = unmount_tree(context, path); !cleared) {
      // The table is read again after the failed unmount. The error names the first mount that is
      // still there, or the path itself when the table shows nothing left below it.
      const auto stuck = mounts_at_or_below(path);
      return fail(fmt::format("{} from an earlier attempt is still in use and could not be unmounted: {}",
                              stuck.empty() ? std::string(path) : stuck.front(), cleared.error()));
    }
  }
  return {};
}

Result<void> check_device_in_use(const InstallContext& context, std::string_view device) {
  const auto reasons = in_use_reasons(device);
  if (reasons.empty())
    return {};
  // The reasons are joined in order, so the reasons "a" and "b" become "a; b".
  const std::string joined = fmt::format("{}", fmt::join(reasons, "; "));
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] warning: {} is in use ({}) — a real run would refuse it", device, joined));
    return {};
  }
  return fail(fmt::format("{} is in use: {}", device, joined));
}

Result<void> check_target(const InstallContext& context, const StorageDevice& target) {
  // The kind is checked first, and with plain fail, so a target that is not boot-ROM capable is
  // refused in dry-run too, before its use is looked at.
  if (!target.kind.is_boot_rom_capable())
    return fail(fmt::format("{} ({}) is not a boot-ROM capable target", target.path, target.kind.label()));
  return check_device_in_use(context, target.path);
}

std::optional<BootLuChoice> choose_uboot_boot_lu(const InstallContext& context, const StorageDevice& target) {
  if (target.kind != StorageKind::Ufs)
    return std::nullopt;
  // The node is open for this one read only.
  const auto active = [&]() -> Result<std::uint32_t> {
    auto handle = TRY(BsgHandle::open_for_block_device(target.path));
    return handle.read_attribute(ufs_idn::boot_lun_en);
  }();
  // Unreadable attribute: LU 1 is written, and it is also reported as the active one, so write_id
  // equals active_id, as it does for an in-place write. If LU 1 has no device, the result is
  // absent, which check_boot_lu_room then refuses on UFS.
  if (!active) {
    context.log(fmt::format(
        "warning: cannot read which UFS boot LU is active ({}); writing boot LU A in place, without the "
        "fail-safe switch",
        active.error()));
    if (auto device = find_boot_lu_device(target.path, 1))
      return BootLuChoice{std::move(*device), 1, 1};
    return std::nullopt;
  }

  // Only the low byte holds the id. Active 1 gives spare 2, so 2 is tried and then 1. Active 2
  // gives spare 1, tried before 2. Active 0 gives candidates {1, 0}: 0 is skipped, and LU 1 is
  // returned with active_id 0 and no warning.
  const auto active_id = static_cast<std::uint8_t>(*active & 0xFF);
  const std::uint8_t spare_id = active_id == 1 ? 2 : 1;
  for (const std::uint8_t candidate : {spare_id, active_id}) {
    if (candidate == 0)
      continue;
    auto device = find_boot_lu_device(target.path, candidate);
    if (!device)
      continue;
    // The warning is logged only when no spare LU was found and the active LU is the one to be
    // overwritten.
    if (candidate == active_id)
      context.log(fmt::format(
          "warning: {} has no spare boot LU, so u-boot is replaced in place and an interrupted write would leave "
          "the board unbootable",
          target.path));
    return BootLuChoice{std::move(*device), candidate, active_id};
  }
  // Neither candidate has a device node.
  return std::nullopt;
}

// An unreadable size still yields the LU, with its size absent, so the LU is still checked for use
// and its room check only warns.
std::optional<RecoveryLu> find_recovery_lu(const StorageDevice& target) {
  if (target.kind != StorageKind::Ufs)
    return std::nullopt;
  auto device = find_lu_device(target.path, recovery_lun);
  if (!device)
    return std::nullopt;
  auto size = block_device_size(*device);
  return RecoveryLu{std::move(*device), size};
}

Result<void> check_units_in_use(const InstallContext& context, const std::optional<BootLuChoice>& boot_lu,
                                const std::optional<RecoveryLu>& recovery_lu) {
  // The boot LU is checked before the recovery LU, and the first one in use ends the check.
  if (boot_lu)
    TRY_VOID(check_device_in_use(context, boot_lu->lu_device));
  if (recovery_lu)
    TRY_VOID(check_device_in_use(context, recovery_lu->device));
  return {};
}

Result<void> wait_until_units_released(const InstallContext& context, const std::optional<BootLuChoice>& boot_lu,
                                       const std::optional<RecoveryLu>& recovery_lu) {
  if (boot_lu)
    TRY_VOID(wait_until_released(context, boot_lu->lu_device));
  if (recovery_lu)
    TRY_VOID(wait_until_released(context, recovery_lu->device));
  return {};
}

Result<void> check_boot_lu_room(const InstallContext& context, const StorageDevice& target, const UbootBuild& uboot,
                                const std::optional<BootLuChoice>& choice) {
  if (target.kind != StorageKind::Ufs) {
    // On eMMC and SD the image goes to the loader partition; a larger one
    // would run into the metadata partition after the discard.
    if (uboot.size <= loader_partition_bytes)
      return {};
    return refuse_or_warn(context, fmt::format("the loader partition holds {}, too small for a {} u-boot image; the "
                                               "partition layout has to grow before this build can be installed",
                                               format_size(loader_partition_bytes), format_size(uboot.size)));
  }
  // On UFS, an absent choice means neither boot LU has a device node.
  if (!choice)
    return refuse_or_warn(
        context, fmt::format("{} is UFS but has no boot LU, so the boot ROM would have nothing to boot; reprovision "
                             "the device first",
                             target.path));
  const std::uint64_t image = uboot.size;
  // A size of 0 means the manifest gave none. That is treated as unknown, with a warning, not as
  // an image that fits.
  if (image == 0) {
    context.log(fmt::format(
        "warning: the u-boot manifest gives no image size, so {} cannot be checked for room up front",
        choice->lu_device));
    return {};
  }
  const auto lu_size = block_device_size(choice->lu_device);
  if (!lu_size) {
    context.log(fmt::format("warning: cannot read the size of {}; it will not be checked for room", choice->lu_device));
    return {};
  }
  const std::string_view name = boot_lu_name(choice->write_id);
  // Example: a 4 MiB image needs 4194304 + 32768 = 4227072 bytes, and an LU of exactly that size
  // passes. saturating_add keeps a huge image size from wrapping around to a small total.
  if (*lu_size >= saturating_add(image, boot_lu_uboot_offset)) {
    context.log(fmt::format("UFS boot LU {} ({}): {} for a {} u-boot image", name, choice->lu_device,
                            format_size(*lu_size), format_size(image)));
    return {};
  }
  return refuse_or_warn(context,
                        fmt::format("UFS boot LU {} ({}) is only {}, too small for a {} u-boot image at offset {}; "
                                    "reprovision the device to the Brannix scheme first",
                                    name, choice->lu_device, format_size(*lu_size), format_size(image),
                                    format_size(boot_lu_uboot_offset)));
}

Result<void> check_loader_room(const InstallContext& context, const std::optional<ImageRef>& boot_menu) {
  if (!boot_menu)
    return {};
  // As in the other room checks, a size of 0 means the size is unknown, which only warns.
  if (boot_menu->size == 0) {
    context.log(
        "warning: the manifest gives no boot menu image size, so the loader partition cannot be checked for room up "
        "front");
    return {};
  }
  const std::string room = format_size(loader_partition_bytes);
  const std::string image = format_size(boot_menu->size);
  // Equal sizes fit. Only an image larger than the partition is refused.
  if (boot_menu->size > loader_partition_bytes)
    return refuse_or_warn(context, fmt::format("the loader partition holds {}, too small for a {} boot menu image; "
                                               "the partition layout has to grow before this build can be installed",
                                               room, image));
  context.log(fmt::format("loader partition: {} for a {} boot menu image", room, image));
  return {};
}

Result<void> check_recovery_room(const InstallContext& context, const std::optional<ImageRef>& recovery,
                                 const std::optional<std::string>& lu_device, bool size_known, std::uint64_t lu_size) {
  // Nothing is checked without a recovery image or without a recovery LU to write it to. lu_size
  // is only read once size_known holds.
  if (!recovery || !lu_device)
    return {};
  if (recovery->size == 0) {
    context.log(fmt::format(
        "warning: the manifest gives no recovery image size, so {} cannot be checked for room up front", *lu_device));
    return {};
  }
  if (!size_known) {
    context.log(fmt::format("warning: cannot read the size of {}; it will not be checked for room", *lu_device));
    return {};
  }
  const std::string unit = format_size(lu_size);
  const std::string image = format_size(recovery->size);
  // The recovery image starts at byte 0, so no offset is added, unlike the boot LU check. An image
  // of exactly the LU's size fits.
  if (lu_size >= recovery->size) {
    context.log(fmt::format("UFS recovery LU ({}): {} for a {} recovery image", *lu_device, unit, image));
    return {};
  }
  return refuse_or_warn(context, fmt::format("UFS recovery LU ({}) is only {}, too small for a {} recovery image; "
                                             "reprovision the device to the Brannix scheme first",
                                             *lu_device, unit, image));
}

Result<void> refuse_bundle_on_target(const InstallContext&, const UbootBuild& uboot,
                                     const std::optional<ImageRef>& boot_menu, const std::optional<ImageRef>& recovery,
                                     const SnapshotBuild& snapshot, const std::vector<SnapshotProfile>& extras,
                                     std::string_view target_path) {
  const auto mount_points = mount_points_of_disk(target_path);
  // A target with no mounts cannot hold any artifact's file.
  if (mount_points.empty())
    return {};
  for (const Artifact& artifact : build_artifact_list(uboot, boot_menu, recovery, snapshot, extras)) {
    // Only artifacts whose origin is local have their location compared with the mount points.
    if (!artifact.origin.is_local())
      continue;
    for (const std::string& mount_point : mount_points)
      if (path_at_or_below(artifact.location, mount_point))
        return fail(fmt::format("{} is read from {}, which lives on the target {}; copy the bundle elsewhere or pick "
                                "another target",
                                artifact.label, mount_point, target_path));
  }
  return {};
}

}  // namespace brannix
