#pragma once

// A fixture /sys/block laid out as the kernel does it: /sys/block/<name>
// is a relative link into /sys/devices/<device path>/block/<name>, whose
// "device" link points back at the device directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brannix::test {

class SysBlockTree {
 public:
  // `root` is the host root of the fixture; the tree goes to root/sys.
  explicit SysBlockTree(std::filesystem::path root) : root_(std::move(root)) {}

  // A disk of `sectors` 512-byte sectors whose device directory is
  // /sys/devices/<device>, for example "platform/ufs/host0/target0:0:0/0:0:0:0".
  void add_disk(std::string_view name, std::string_view device, std::uint64_t sectors) const;

  // A disk without a device directory of its own (a virtual block device).
  void add_virtual(std::string_view name, std::uint64_t sectors) const;

  // Writes an attribute below the disk's directory ("removable",
  // "queue/logical_block_size", "device/model").
  void set(std::string_view disk, std::string_view attribute, std::string_view value) const;

  // A partition entry <disk>/<name> with its "partition" number file; an
  // empty number leaves the file empty.
  void add_partition(std::string_view disk, std::string_view name, std::string_view number) const;

  // /sys/dev/block/<major>:<minor>, the link from a device number to the
  // entry of a disk ("sda") or of one of its partitions ("sda/sda1");
  // replaces an earlier link of that number.
  void add_device_number(std::string_view block, unsigned major, unsigned minor) const;

  // An entry in the holders directory of a disk ("sda") or of one of its
  // partitions ("sda/sda1").
  void add_holder(std::string_view block, std::string_view holder) const;

  [[nodiscard]] std::filesystem::path sys() const { return root_ / "sys"; }
  [[nodiscard]] std::filesystem::path block_dir(std::string_view disk) const;

 private:
  std::filesystem::path root_;
};

}  // namespace brannix::test
