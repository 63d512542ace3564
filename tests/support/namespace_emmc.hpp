#pragma once

// A loop-backed disk that a real install runs on as an eMMC, inside a
// private mount namespace:
//
//   outside   NamespaceEmmc::create: a sparse image, its whole-disk loop
//             with the wanted logical block size, and a state directory
//             that also holds a bin directory whose `partprobe` and
//             `udevadm` are the test's stand-ins, and whose shims of the
//             install's disk tools run the real ones (each of them can be
//             held for a test: support/tool_hold.hpp);
//   inside    enter_namespace_emmc: a fixture /sys/block/<name> (type MMC,
//             fixed; or an SD card, make_sd_card, with its partitions
//             made at once), a tmpfs /dev with the disk's node, /dev/null and
//             /dev/loop-control, a tmpfs /run, and the stand-ins first on
//             PATH. The `partprobe` stand-in reads the GPT back and makes
//             one offset loop device per partition, with its node
//             /dev/<name>p<N> and its sysfs entry (start and size, and the
//             link of its device number under /sys/dev/block), unless the
//             test made it fail, do nothing or be missing; `udevadm
//             settle` does nothing.
//   after     NamespaceEmmc::detach drops the partition loops and the
//             disk's; results are then read from the image itself (the
//             loops keep separate caches).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/storage/storage.hpp"
#include "support/loop_device.hpp"

namespace brannix::test {

inline constexpr std::string_view emmc_state_variable = "BRANNIX_TEST_EMMC_STATE";

// What the `partprobe` stand-in does: make the partitions of the table it
// reads, as a kernel that takes it; fail as the real tool does when the
// kernel refuses the table (the old partitions in use); exit 0 without
// the kernel having re-read anything; or not be there at all.
enum class Partprobe { Works, Fails, Ignores, Missing };

// An earlier system's table for hold_table, in the disk's logical blocks:
// four partitions at sectors (of 512 bytes) 2048 + 202752, 204800 + 8192,
// 212992 + 409600 and 622592 to the end, none where the new table puts
// its own.
[[nodiscard]] std::string earlier_table(std::uint32_t block_size);

// The stand-in's words when it fails, as the real tool says them.
[[nodiscard]] std::string partprobe_refusal(std::string_view disk);

class NamespaceEmmc {
 public:
  // `tools` is the stand-in program (brannix-disk-tools).
  [[nodiscard]] static Result<NamespaceEmmc> create(const std::filesystem::path& work, std::uint64_t size,
                                                    std::uint32_t block_size, const std::string& tools,
                                                    std::string name = "mmcblk0");
  NamespaceEmmc(NamespaceEmmc&&) noexcept = default;
  NamespaceEmmc& operator=(NamespaceEmmc&&) noexcept = default;
  ~NamespaceEmmc();

  [[nodiscard]] const std::filesystem::path& image() const { return image_; }
  [[nodiscard]] std::uint32_t block_size() const { return block_size_; }
  // The variables rerun_in_private_mount_namespace hands over.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> handover() const;
  // The stand-ins' calls so far, one line each ("partprobe /dev/mmcblk0").
  [[nodiscard]] std::vector<std::string> tool_calls() const;
  // Detaches the partition loops the stand-in made, then the disk's.
  [[nodiscard]] Result<void> detach();

  // Makes the disk an SD card (its device type SD, so a removable target
  // that every installer looks at for media) that holds the partition
  // table of the sfdisk script `table` already: inside, its partitions are
  // there from the namespace's start, as a card's are.
  [[nodiscard]] Result<void> make_sd_card(std::string_view table);

  // Writes the partition table of the sfdisk script `table` (an earlier
  // system's): inside, its partitions are there from the namespace's
  // start, as the kernel made them at boot.
  [[nodiscard]] Result<void> hold_table(std::string_view table);

  // What the `partprobe` stand-in does from now on (Works by default).
  [[nodiscard]] Result<void> set_partprobe(Partprobe behaviour);

 private:
  NamespaceEmmc() = default;

  std::filesystem::path state_;
  std::filesystem::path image_;
  std::uint32_t block_size_ = 512;
  std::optional<LoopDevice> disk_;
};

// Why the namespace eMMC cannot be made here (no loop devices, no private
// mount namespaces, no mkfs.btrfs), or empty when it can.
[[nodiscard]] std::string namespace_emmc_unavailable();

// Outside: makes a disk of `size` bytes in a temporary directory, re-runs
// the current test in its namespace, and detaches it; skips the test where
// the namespace eMMC cannot be made. `tools` as for create.
void rerun_on_namespace_emmc(std::uint64_t size, std::uint32_t block_size, const std::string& tools);

// Inside the namespace re-run: lays out /sys, /dev, /run and PATH as above
// and returns the disk as the storage code would list it.
[[nodiscard]] Result<StorageDevice> enter_namespace_emmc();

// Its part of that for a process that joins such a namespace: the
// stand-ins first on PATH.
[[nodiscard]] Result<void> use_namespace_emmc_tools();

// enter_namespace_emmc, then a Btrfs over the whole disk mounted at
// `mount_point`, so that the disk is claimed.
[[nodiscard]] Result<void> claim_whole_emmc(const std::string& mount_point);

// The stand-in's work, shared with the brannix-disk-tools program: reads
// the disk's GPT and makes its partitions (loops, nodes, sysfs entries),
// dropping those of an earlier call first.
[[nodiscard]] Result<void> probe_partitions(const std::filesystem::path& state, std::string_view disk_path);
// The `partprobe DISK` stand-in as set_partprobe chose it: its exit code,
// after what it prints on standard error.
[[nodiscard]] int answer_partprobe(const std::filesystem::path& state, std::string_view disk_path);
// Records one stand-in call.
void record_tool_call(const std::filesystem::path& state, const std::vector<std::string>& argv);

// A tool's standard output (its standard error is dropped); an exit status
// other than 0 is an error.
[[nodiscard]] Result<std::string> tool_output(const std::vector<std::string>& argv);

// `sfdisk -d` of the image, read through a fresh read-only loop device
// with the given block size.
[[nodiscard]] Result<std::string> dump_partition_table(const std::filesystem::path& image, std::uint32_t block_size);

// SHA-256 of a whole file.
[[nodiscard]] Result<std::string> file_digest(const std::filesystem::path& path);

// What a disk image holds, for "nothing was written" checks: SHA-256 over
// its size and each data extent with its offset. Holes are skipped, so a
// sparse image of gigabytes costs what it holds; a write into a hole or a
// discard of data changes it as any changed byte does.
[[nodiscard]] Result<std::string> image_fingerprint(const std::filesystem::path& path);

// A read-only mount of a window of an image (inside a namespace); the
// mount and its loop go when it is dropped.
class ImageMount {
 public:
  [[nodiscard]] static Result<ImageMount> mount(const std::filesystem::path& image, const LoopSettings& settings,
                                                const std::filesystem::path& mount_point, const std::string& type);
  ImageMount(ImageMount&&) noexcept;
  ImageMount& operator=(ImageMount&&) = delete;
  ~ImageMount();

  [[nodiscard]] const std::filesystem::path& path() const { return mount_point_; }
  [[nodiscard]] const std::string& device() const { return loop_.path(); }

 private:
  ImageMount(LoopDevice loop, std::filesystem::path mount_point)
      : loop_(std::move(loop)), mount_point_(std::move(mount_point)) {}

  LoopDevice loop_;
  std::filesystem::path mount_point_;
};

}  // namespace brannix::test
