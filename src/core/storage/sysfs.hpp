#pragma once

// Small sysfs reads shared by the storage, media and UFS code. Paths are
// logical ("/sys/block/sda/size"); they are read through host_paths().

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brannix {

// The whole file with surrounding Unicode white space removed; absent when
// it cannot be read, is not valid UTF-8, or nothing is left.
[[nodiscard]] std::optional<std::string> read_sysfs_text(std::string_view path);

// `text` without surrounding Unicode white space; absent when it is not
// valid UTF-8. The one trimming rule of everything read from sysfs.
[[nodiscard]] std::optional<std::string_view> trim_sysfs_text(std::string_view text);

// read_sysfs_text parsed as a decimal number (optional "+", digits only,
// no overflow); absent on any failure.
[[nodiscard]] std::optional<std::uint64_t> read_sysfs_u64(std::string_view path);

// An optional "+" and then digits of the base only, at most `max`.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max);

// The sysfs name of a device path: every leading "/dev/" removed.
[[nodiscard]] std::string sysfs_name(std::string_view device_path);

// The canonical form of a logical path (every symbolic link followed), as a
// logical path again; absent when it cannot be resolved.
[[nodiscard]] std::optional<std::string> canonical_logical_path(std::string_view path);

// The entry names of a logical directory in directory order; entries that
// fail to read are skipped. Absent when the directory cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> list_directory(std::string_view path);
// The same sorted bytewise; empty when the directory cannot be read.
[[nodiscard]] std::vector<std::string> sorted_directory(std::string_view path);

// Whether something exists at the logical path.
[[nodiscard]] bool path_exists(std::string_view path);

// The device number of the block device node at a logical path
// ("/dev/mmcblk0p1"); absent when nothing is there or it is no block
// device.
[[nodiscard]] std::optional<dev_t> block_device_number(std::string_view path);

// Where the kernel has a partition: its first sector and its length, in
// 512-byte sectors (sysfs's unit, whatever the logical block size).
struct SectorRange {
  std::uint64_t start = 0;
  std::uint64_t sectors = 0;

  bool operator==(const SectorRange&) const = default;
};

// The kernel's start and size of the partition with this device number
// (/sys/dev/block/MAJ:MIN/start and size); absent when it has no such
// partition (a whole disk, a number it does not know).
[[nodiscard]] std::optional<SectorRange> partition_sectors(dev_t device);

}  // namespace brannix
