#pragma once

// The kernel's mount table and the questions asked of it: what is mounted
// at or below a path, what belongs to a disk, why a disk is in use.
// Nothing is cached; every call reads /proc and /sys afresh. Which
// processes use a path is the scan of processes (process_scan.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brannix {

struct MountEntry {
  std::string device;       // as written in the table
  std::string mount_point;  // decoded

  bool operator==(const MountEntry&) const = default;
};

// Decodes the octal escapes of a mount-table field (\040 \011 \012, and
// \134 last, so an escaped backslash never starts another escape).
[[nodiscard]] std::string unescape_mount_path(std::string_view field);

// One /proc/mounts line; only devices under /dev/ give an entry.
[[nodiscard]] std::optional<MountEntry> parse_mount_line(std::string_view line);

// The /dev/ entries of /proc/mounts in file order; empty when unreadable.
[[nodiscard]] std::vector<MountEntry> read_mount_table();

// Whether `candidate` is `path` or lies below it, by whole components: "/"
// holds every absolute path, a trailing slash of `path` does not count.
[[nodiscard]] bool path_at_or_below(std::string_view candidate, std::string_view path);

// Every mount point equal to `path` or below it, of any filesystem, each
// once, longest first (nested mounts before the mounts they sit on).
[[nodiscard]] std::vector<std::string> mounts_at_or_below(std::string_view path);

// The disk a partition belongs to: /dev/mmcblk0p1 -> /dev/mmcblk0,
// /dev/sda1 -> /dev/sda. A whole disk whose name ends in a digit is not a
// partition (/dev/mmcblk1 -> /dev/mmcblk): ask is_partition_of instead.
[[nodiscard]] std::string parent_disk(std::string_view device);

// True when `candidate` is a partition of `disk` by its name: `disk`, a "p"
// when the disk's name ends in a digit, then digits.
[[nodiscard]] bool is_partition_of(std::string_view candidate, std::string_view disk);

// Why a disk cannot be written now (its mounts, active swaps, holders and
// the loop devices whose backing file it or a partition is); empty when it
// is free.
[[nodiscard]] std::vector<std::string> in_use_reasons(std::string_view disk);

// The mount points of every entry on the disk or one of its partitions, in
// mount-table order.
[[nodiscard]] std::vector<std::string> mount_points_of_disk(std::string_view disk);

// The lines of a kernel table (/proc/mounts, /proc/swaps, a process's
// maps), and the first `count` white-space-separated fields of one.
[[nodiscard]] std::vector<std::string_view> table_lines(std::string_view text);
[[nodiscard]] std::vector<std::string_view> table_fields(std::string_view line, std::size_t count);

}  // namespace brannix
