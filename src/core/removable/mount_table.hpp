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

// One thing that holds a disk or a partition of it.
struct DiskUse {
  std::string device;  // the disk or the partition held
  std::string text;    // "/dev/mmcblk0p2 is mounted at /mnt"
  // A claim that nothing else explains: the kernel's refusal alone
  // ("Device or resource busy (os error 16)"); empty for every other use.
  std::string claim;

  // What holds the device: the refusal of a claim, else the text.
  [[nodiscard]] const std::string& cause() const { return claim.empty() ? text : claim; }
  bool operator==(const DiskUse&) const = default;
};

// Mounts the caller made on the disk itself, which are no use by anyone
// else: `device` mounted exactly at one of `mount_points`.
struct OwnDeviceMounts {
  std::string device;
  std::vector<std::string> mount_points;
};

// The one in-use rule: why a disk cannot be written now, in this order:
// its mounts, active swaps, holders, the loop devices that read the disk
// or a partition (by the loop's own status, or the backing file sysfs
// names when the status cannot be read), and claims (an exclusive open
// the kernel refuses) that none of these explain. Empty when it is free.
[[nodiscard]] std::vector<DiskUse> disk_uses(std::string_view disk, const OwnDeviceMounts& own = {});

// The texts of disk_uses, as the refusals list them.
[[nodiscard]] std::vector<std::string> in_use_reasons(std::string_view disk);

// The error number with which the kernel refuses to open the device
// exclusively now (it refuses a block device that is mounted, held or
// otherwise claimed, whoever claims it); nothing when it opens.
[[nodiscard]] std::optional<int> exclusive_open_refusal(std::string_view path);

// The mount points of every entry on the disk or one of its partitions, in
// mount-table order.
[[nodiscard]] std::vector<std::string> mount_points_of_disk(std::string_view disk);

// The lines of a kernel table (/proc/mounts, /proc/swaps, a process's
// maps), and the first `count` white-space-separated fields of one.
[[nodiscard]] std::vector<std::string_view> table_lines(std::string_view text);
[[nodiscard]] std::vector<std::string_view> table_fields(std::string_view line, std::size_t count);

}  // namespace brannix
