#pragma once

// The target's fresh partition table (protective MBR and a GPT with the
// three fixed partitions loader, metadata and root) and the small device
// operations the write steps share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/install/sink.hpp"
#include "core/storage/sysfs.hpp"

namespace brannix {

struct StorageDevice;

// Fixed byte offsets of the on-disk layout, whatever the device.
inline constexpr std::uint64_t loader_first_byte = 32768;
inline constexpr std::uint64_t metadata_first_byte = 62914560;  // 60 MiB
inline constexpr std::uint64_t root_first_byte = 67108864;      // 64 MiB

struct GptPartition {
  unsigned number;
  std::string_view name;
  std::string_view type_guid;
  std::uint64_t first_byte;
};

inline constexpr GptPartition gpt_partitions[] = {
    {1, "loader", "3DE21764-95BD-54BD-A5C3-4ABE786F38A8", loader_first_byte},
    {2, "metadata", "8DA63339-0007-60C0-C436-083AC8230908", metadata_first_byte},
    {3, "root", "B921B045-1DF0-41C3-AF44-4C6F280D3FAE", root_first_byte},
};

// "/dev/mmcblk0" + 3 -> "/dev/mmcblk0p3"; "/dev/sda" + 3 -> "/dev/sda3".
[[nodiscard]] std::string partition_path(std::string_view disk, unsigned number);

// 512 or 4096 only: "{}: unsupported logical block size {} (must be 512 or 4096)".
[[nodiscard]] Result<void> check_logical_block_size(std::string_view path, std::uint64_t block_size);

// The last usable LBA of a fresh GPT (128 entries) on a device of `size`
// bytes; nothing when the device cannot hold the table at all.
[[nodiscard]] std::optional<std::uint64_t> fresh_gpt_last_usable_lba(std::uint64_t size, std::uint64_t block_size);

// What must hold before anything is written to the target: the block
// size (also in dry-run) and, in a real run, room for the root partition
// ("{} is too small for the BrannixOS layout").
[[nodiscard]] Result<void> check_target_geometry(const InstallContext& context, const StorageDevice& target);

// fsync(2) of a device written through `fd`, which also reports the
// writes the device refused: "sync {}: {}".
[[nodiscard]] Result<void> sync_device(int fd, std::string_view device);

// Opens the device and sync_device: what the writes through other
// descriptors (a filesystem, a tool) left unflushed. Nothing in dry-run.
[[nodiscard]] Result<void> flush_device(const InstallContext& context, std::string_view device);

// One partition of the table the run wrote, as a step that opens it must
// find the kernel's.
struct NewPartition {
  std::string path;   // "/dev/mmcblk0p1"
  SectorRange range;  // in 512-byte sectors
  // Why partprobe failed, when it did: what the kernel kept is explained by it.
  std::optional<std::string> partprobe_failure;
};

// The table write_gpt wrote.
struct WrittenTable {
  std::string disk;
  // Partitions 1 to 3, in 512-byte sectors (the kernel's unit in sysfs).
  std::array<SectorRange, 3> partitions{};
  // partprobe's own last output line ("partprobe: {}"), else the runner's
  // error; nothing when it ran well.
  std::optional<std::string> partprobe_failure;

  // Partition 1, 2 or 3.
  [[nodiscard]] NewPartition partition(unsigned number) const;
};

// The protective MBR and the GPT, then `partprobe` and `udevadm settle`;
// returns what the table holds and how partprobe ended. Dry-run: one line,
// and the table as a real run would write it (the root partition up to
// the end of a device that can hold the layout).
[[nodiscard]] Result<WrittenTable> write_gpt(const InstallContext& context, std::string_view path,
                                             std::uint64_t size, std::uint64_t logical_block_size);

}  // namespace brannix
