/*
 * Writes the raw boot images of an install: u-boot first, then, where they are given, the boot
 * menu and the recovery image. Every copy goes through write_at_offset. It opens the artifact and
 * checks that the disk is released. It then stacks readers that hash the bytes, hold them to the
 * published size and count them for progress, and it copies, syncs and checks the digest. Callers
 * first wait for the target node, and require_sound turns a mismatch that only warned into the
 * error that ends the run. On UFS the u-boot image goes to the chosen boot LU, and that LU is made
 * active only once the image is sound.
 */
#include "core/install/boot_images.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"
#include "core/fetch/fetch.hpp"
#include "core/install/command.hpp"
#include "core/install/device_waits.hpp"
#include "core/install/gpt.hpp"
#include "core/provision/plan.hpp"
#include "core/ufs/bsg.hpp"

namespace brannix {

namespace {

// The loader partition: u-boot on eMMC and SD, and the boot menu on UFS, are both written to it at
// byte 0.
constexpr unsigned loader_partition = 1;

// The offset is cast to off_t for lseek, and a negative return becomes an error that names the
// device and the offset.
Result<void> seek_to(int fd, std::string_view device, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(fmt::format("seek {} to {}: {}", device, offset, os_error_text(errno)));
  return {};
}

// A digest mismatch that only warned still ends the run.
Result<void> require_sound(const WrittenImage& written) {
  // sound() is false only when unverified holds a message, so the dereference below always has a
  // value.
  if (!written.sound())
    return fail(*written.unverified);
  return {};
}

// A device an image goes to: a node that must be there, or a partition of
// the table the run wrote, which the node must be.
struct WriteTarget {
  std::string path;
  std::optional<NewPartition> partition;
};

// Without a table from this run, the path is derived from the disk's path and readiness only means
// the node exists. With a table, the partition record is kept so that wait_for_partition can check
// that the node is that partition.
WriteTarget loader_of(const StorageDevice& target, const std::optional<WrittenTable>& table) {
  if (!table)
    return {partition_path(target.path, loader_partition), std::nullopt};
  NewPartition loader = table->partition(loader_partition);
  // The path is copied out before the partition itself is moved into the result.
  std::string path = loader.path;
  return {std::move(path), std::move(loader)};
}

Result<void> wait_until_ready(const InstallContext& context, const WriteTarget& device) {
  if (device.partition)
    return wait_for_partition(context, *device.partition);
  return wait_for_node(context, device.path);
}

// How an image that opens its own phase is named in the log.
struct ImagePhase {
  std::string_view phase;  // "installing boot menu"
  std::string_view bytes;  // "writing boot menu image"
  std::string_view label;  // "boot menu image"
};

// Opens a phase weighted by the image size and binds the byte progress to it before waiting, so
// the wait falls inside the phase. The image goes to byte 0 of the device.
Result<void> write_in_phase(const InstallContext& context, Progress& progress, const ImagePhase& names,
                            const ImageRef& image, const WriteTarget& device, std::string_view disk,
                            bool mismatch_only_warns) {
  progress.phase(context.sink, std::string(names.phase), artifact_weight(image.size));
  ByteProgress bytes(std::string(names.bytes), context.sink, image.size, progress);
  TRY_VOID(wait_until_ready(context, device));
  return require_sound(
      TRY(write_at_offset(context, names.label, image, device.path, disk, 0, mismatch_only_warns, bytes)));
}

}  // namespace

Result<WrittenImage> write_at_offset(const InstallContext& context, std::string_view label, const ImageRef& image,
                                     std::string_view device, std::string_view disk, std::uint64_t offset,
                                     bool mismatch_only_warns, ByteProgress& progress) {
  const std::string& location = image.location;
  // A dry run logs one line and returns a sound result without opening the artifact or the device.
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] write {} -> {} @ offset {} B", location, device, offset));
    return WrittenImage{};
  }
  context.log(fmt::format("writing {} -> {} @ offset {} B", location, device, offset));

  ReaderBox raw = TRY(open_artifact(location, image.origin, context.stop));
  // Streamed, the answer came after a wait in which anything may have
  // taken the disk.
  TRY_VOID(refuse_unless_released(context, disk));
  // The hasher's address is taken before ownership moves into PublishedSizeReader, so that the
  // digest can still be read after the copy.
  auto hashing = std::make_unique<HashingReader>(std::move(raw));
  HashingReader& hasher = *hashing;
  // In stream mode nothing checked the size before: an image longer than
  // published must not run on into what follows it on the device, and a
  // shorter one is not the image.
  CountingReader source(std::make_unique<PublishedSizeReader>(std::move(hashing), image.size), progress);

  const std::string shown(device);
  // The real host path is opened, but messages use the device name as the caller gave it.
  const Fd target = TRY(open_fd(host_paths().real(device), O_WRONLY, shown));
  TRY_VOID(seek_to(target.get(), device, offset));
  if (auto copied = copy_to_fd(source, target.get(), &context); !copied)
    return fail(fmt::format("write {} to {}: {}", location, device, copied.error()));
  // The data is flushed before the digest is judged, and a failed sync ends the write with an
  // error.
  TRY_VOID(sync_device(target.get(), device));
  context.log(fmt::format("wrote {} bytes to {}", source.count(), device));

  const DigestCheck check = check_digest(hasher.take_context(), image.sha256);
  // There are three outcomes. A successful report gives a sound image. A mismatch that only warns
  // gives an unsound image carrying the message, so the caller can say what it leaves undone. Any
  // other failure is returned as an error at once.
  auto reported = report_digest(context.sink, label, check, mismatch_only_warns);
  if (reported)
    return WrittenImage{};
  if (check.kind == DigestCheck::Kind::Mismatch && mismatch_only_warns)
    return WrittenImage{std::move(reported).error()};
  return fail(std::move(reported).error());
}

Result<void> write_uboot(const InstallContext& context, const StorageDevice& target,
                         const std::optional<WrittenTable>& table, const UbootBuild& uboot,
                         const std::optional<BootLuChoice>& boot_lu, bool mismatch_only_warns, ByteProgress& progress) {
  // eMMC and SD: the loader partition at byte 0, with the device's own path as the disk that must
  // be released.
  if (target.kind != StorageKind::Ufs) {
    const WriteTarget loader = loader_of(target, table);
    TRY_VOID(wait_until_ready(context, loader));
    return require_sound(
        TRY(write_at_offset(context, "u-boot image", uboot.image(), loader.path, target.path, 0, mismatch_only_warns,
                            progress)));
  }
  // With no boot LU chosen, nothing is written and the call still succeeds, leaving only the
  // warning.
  if (!boot_lu) {
    context.log(
        fmt::format("warning: {} is UFS but no boot LU was found — the boot ROM may fail to load the bootloader; "
                    "check the device's UFS provisioning",
                    target.path));
    return {};
  }
  const std::string_view chosen = boot_lu_name(boot_lu->write_id);
  const std::string_view active = boot_lu_name(boot_lu->active_id);
  context.log(fmt::format("UFS target: writing u-boot to boot LU {} ({}), currently booting {}", chosen,
                          boot_lu->lu_device, active));
  // For a boot LU, the LU node itself serves as the disk that must be released, and the image goes
  // at boot_lu_uboot_offset rather than at byte 0.
  TRY_VOID(wait_for_node(context, boot_lu->lu_device));
  const WrittenImage written =
      TRY(write_at_offset(context, "u-boot image", uboot.image(), boot_lu->lu_device, boot_lu->lu_device,
                          boot_lu_uboot_offset, mismatch_only_warns, progress));
  if (!written.sound()) {
    // The warning is given only when another LU stays active. Either way the unsound image becomes
    // the error, so no switch happens.
    if (boot_lu->write_id != boot_lu->active_id)
      context.log(
          fmt::format("warning: the u-boot image on boot LU {} does not match its digest, so boot LU {} stays "
                      "active — this installation must not be booted",
                      chosen, active));
    return require_sound(written);
  }
  // Writing the LU that is already active needs no switch.
  if (boot_lu->write_id == boot_lu->active_id)
    return {};
  return switch_boot_lu(context, target.path, boot_lu->write_id);
}

Result<void> switch_boot_lu(const InstallContext& context, std::string_view device, std::uint8_t wanted_id) {
  const std::string_view wanted = boot_lu_name(wanted_id);
  if (context.dry_run()) {
    context.log(fmt::format("[dry-run] would switch the active UFS boot LU to {}", wanted));
    return {};
  }
  BsgHandle handle = TRY(BsgHandle::open_for_block_device(device));
  TRY_VOID(handle.write_attribute(ufs_idn::boot_lun_en, wanted_id));
  // The attribute is read back after the write, and any other value fails with both LU names.
  const std::uint32_t now = TRY(handle.read_attribute(ufs_idn::boot_lun_en));
  if (now != wanted_id)
    return fail(fmt::format("the active UFS boot LU is still {} after asking for {}", boot_lu_name(now), wanted));
  context.log(fmt::format("active UFS boot LU switched to {}", wanted));
  return {};
}

Result<void> write_boot_menu(const InstallContext& context, const StorageDevice& target,
                             const std::optional<WrittenTable>& table, const std::optional<ImageRef>& image,
                             bool mismatch_only_warns, Progress& progress) {
  // Boot menus go only to UFS targets; other kinds return success without writing.
  if (target.kind != StorageKind::Ufs)
    return {};
  if (!image) {
    context.log(
        "warning: no boot menu image was selected, so the loader partition is left empty and the board boots "
        "through full u-boot");
    return {};
  }
  return write_in_phase(context, progress, {"installing boot menu", "writing boot menu image", "boot menu image"},
                        *image, loader_of(target, table), target.path, mismatch_only_warns);
}

Result<void> write_recovery(const InstallContext& context, const std::optional<ImageRef>& image,
                            const std::optional<std::string>& recovery_lu, bool mismatch_only_warns,
                            Progress& progress) {
  if (!image)
    return {};
  if (!recovery_lu) {
    context.log(
        fmt::format("warning: the target has no recovery logical unit (LU {}), so the recovery system is not "
                    "installed; reprovision the device to the Brannix scheme to get one",
                    recovery_lun));
    return {};
  }
  return write_in_phase(context, progress, {"installing recovery", "writing recovery image", "recovery image"}, *image,
                        WriteTarget{*recovery_lu, std::nullopt}, *recovery_lu, mismatch_only_warns);
}

Result<void> write_boot_images(const InstallContext& context, Progress& progress, const BootImages& images) {
  // The u-boot phase is opened here, while write_uboot only receives the byte progress. The boot
  // menu and the recovery image open their own phases. The first failure stops the later steps.
  progress.phase(context.sink, fmt::format("installing u-boot {}", images.uboot.label),
                 artifact_weight(images.uboot.size));
  ByteProgress bytes("writing u-boot image", context.sink, images.uboot.size, progress);
  TRY_VOID(write_uboot(context, images.target, images.table, images.uboot, images.boot_lu, images.mismatch_only_warns,
                       bytes));
  TRY_VOID(
      write_boot_menu(context, images.target, images.table, images.boot_menu, images.mismatch_only_warns, progress));
  return write_recovery(context, images.recovery, images.recovery_lu, images.mismatch_only_warns, progress);
}

}  // namespace brannix
