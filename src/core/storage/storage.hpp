#pragma once

// The board's block devices as install targets, read from sysfs, and the
// lookups of a disk's partitions and of a UFS device's sibling logical
// units. Everything here only reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brannix {

// The order matters: the first three are the boot-ROM capable kinds.
class StorageKind {
 public:
  enum Value : std::uint8_t { Ufs, Emmc, Sd, Usb, Other };

  // Implicit both ways, so StorageKind::Sd reads and compares like the
  // enumerator and switch works on it.
  constexpr StorageKind(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "UFS", "eMMC", "SD", "USB", "other".
  [[nodiscard]] std::string_view label() const;
  [[nodiscard]] constexpr bool is_boot_rom_capable() const { return value_ == Ufs || value_ == Emmc || value_ == Sd; }

 private:
  Value value_;
};

struct StorageDevice {
  std::string path;  // "/dev/<sysfs name>"
  std::string model;
  std::uint64_t size = 0;  // bytes
  std::uint64_t logical_block_size = 512;
  bool removable = false;  // follows the kind: Sd or Usb
  StorageKind kind = StorageKind::Other;

  bool operator==(const StorageDevice&) const = default;
};

// Every block device of at least `min_size` bytes (and never an empty one),
// boot-ROM capable kinds first, then by path in byte order. Never fails: an
// unreadable /sys/block gives an empty list.
[[nodiscard]] std::vector<StorageDevice> enumerate_block_devices(std::uint64_t min_size);

// The kind of every non-empty block device, keyed by device path.
[[nodiscard]] std::map<std::string, StorageKind> device_kind_map();

// The partitions of a disk ("/dev/sda" or "sda"), by partition number.
[[nodiscard]] std::vector<std::string> disk_partitions(std::string_view disk);

// The block device of the UFS logical unit beside `disk` that carries
// `boot_lun_id`; never the disk itself.
[[nodiscard]] std::optional<std::string> find_boot_lu_device(std::string_view disk, std::uint8_t boot_lun_id);

// The block device of the UFS logical unit numbered `lun` beside `disk`;
// never the disk itself.
[[nodiscard]] std::optional<std::string> find_lu_device(std::string_view disk, std::uint32_t lun);

}  // namespace brannix
