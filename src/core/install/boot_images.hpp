#pragma once

// The raw images written after the partition table: u-boot, the boot menu
// and the recovery system, each copied byte for byte to a fixed offset of
// a block device, hashed on the way and checked against its published
// digest. On UFS the u-boot image goes to the boot LU that is not active,
// which is made active only once the image is known to be sound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/catalog/catalog.hpp"
#include "core/install/gpt.hpp"
#include "core/install/preflight.hpp"
#include "core/install/progress.hpp"
#include "core/install/sink.hpp"
#include "core/menu/origin.hpp"
#include "core/storage/storage.hpp"

namespace brannix {

// What a finished copy found. Sound unless the digest did not match and
// the mismatch only warned; then `unverified` holds the mismatch as the
// error that ends the run, once the caller has said what it leaves undone
// because of it (an image that did not verify is never booted).
struct WrittenImage {
  std::optional<std::string> unverified;

  [[nodiscard]] bool sound() const { return !unverified; }
};

// Copies the image (through open_artifact) to `device` at `offset` in
// 8 KiB chunks, flushes, then reports the digest under `label`. The
// image's published size (0: none published) binds both ways: a longer
// image stops before the excess is written, a shorter one fails. Errors:
// open_artifact's, "open {}: {}", "seek {} to {}: {}", "write {} to {}:
// {}" (also for the size), "sync {}: {}", and a mismatch unless
// `mismatch_only_warns`. Once the image opens (a download's answer may
// take long), and before the first byte is written, `disk` (the disk that
// `device` is part of, or `device` itself) must be free:
// refuse_unless_released's "{} is still in use: {}". Dry-run: one line,
// nothing opened.
[[nodiscard]] Result<WrittenImage> write_at_offset(const InstallContext& context, std::string_view label,
                                                   const ImageRef& image, std::string_view device,
                                                   std::string_view disk, std::uint64_t offset,
                                                   bool mismatch_only_warns, ByteProgress& progress);

// eMMC and SD: partition 1 at byte 0, once its node is partition 1 of
// `table` (the table the run wrote; none: once the node is there). UFS:
// the chosen boot LU at byte 32768, then the switch to it; without a
// choice only a warning.
[[nodiscard]] Result<void> write_uboot(const InstallContext& context, const StorageDevice& target,
                                       const std::optional<WrittenTable>& table, const UbootBuild& uboot,
                                       const std::optional<BootLuChoice>& boot_lu, bool mismatch_only_warns,
                                       ByteProgress& progress);

// Sets bBootLunEn through the UFS host of `device` and reads it back.
[[nodiscard]] Result<void> switch_boot_lu(const InstallContext& context, std::string_view device,
                                          std::uint8_t wanted_id);

// UFS only: partition 1 at byte 0, in a phase of its own, once its node is
// partition 1 of `table` as for write_uboot.
[[nodiscard]] Result<void> write_boot_menu(const InstallContext& context, const StorageDevice& target,
                                           const std::optional<WrittenTable>& table,
                                           const std::optional<ImageRef>& image, bool mismatch_only_warns,
                                           Progress& progress);

// The recovery LU at byte 0, in a phase of its own; without the LU only a
// warning.
[[nodiscard]] Result<void> write_recovery(const InstallContext& context, const std::optional<ImageRef>& image,
                                          const std::optional<std::string>& recovery_lu, bool mismatch_only_warns,
                                          Progress& progress);

// What the driver hands the boot-image steps. Only UFS targets get a boot
// menu and a recovery image; the driver leaves them absent otherwise.
struct BootImages {
  StorageDevice target;
  UbootBuild uboot;
  std::optional<BootLuChoice> boot_lu;
  std::optional<ImageRef> boot_menu;
  std::optional<ImageRef> recovery;
  std::optional<std::string> recovery_lu;
  bool mismatch_only_warns = false;  // fetch mode Stream
  // The table the run wrote, which the loader partition's node must be
  // partition 1 of; none only where no table of the run is there.
  std::optional<WrittenTable> table;
};

// The three steps in order: the phase "installing u-boot {}" with its
// byte progress and write_uboot, then write_boot_menu and write_recovery.
[[nodiscard]] Result<void> write_boot_images(const InstallContext& context, Progress& progress,
                                             const BootImages& images);

}  // namespace brannix
