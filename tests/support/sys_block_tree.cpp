/*
 * Builds a fake sysfs block tree under root_: real disks under sys/devices/<device>/block, virtual
 * ones under sys/devices/virtual/block, each linked from sys/block, plus sys/dev/block number
 * links and holder directories. Add disks before set, add_partition or add_holder, which reach
 * them through the sys/block link.
 */
#include "support/sys_block_tree.hpp"

#include <fstream>
#include <stdexcept>

namespace brannix::test {

namespace {

namespace fs = std::filesystem;

// Creates missing parent directories and turns a failed write into an exception, so a broken
// fixture stops the test.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out)
    throw std::runtime_error("write " + path.string());
}

}  // namespace

void SysBlockTree::add_disk(std::string_view name, std::string_view device, std::uint64_t sectors) const {
  const fs::path device_dir = root_ / "sys/devices" / device;
  const fs::path block = device_dir / "block" / name;
  fs::create_directories(block);
  fs::create_directories(root_ / "sys/block");
  // create_symlink throws if the link exists, so adding one name twice fails.
  fs::create_symlink(fs::path("../devices") / device / "block" / name, root_ / "sys/block" / name);
  // Resolved from inside the block directory, "../.." lands on sys/devices/<device>, as a sysfs
  // device link does.
  fs::create_symlink("../..", block / "device");
  // The size is written in sectors with a trailing newline, as sysfs shows it.
  write_file(block / "size", std::to_string(sectors) + "\n");
}

void SysBlockTree::add_virtual(std::string_view name, std::uint64_t sectors) const {
  const fs::path block = root_ / "sys/devices/virtual/block" / name;
  fs::create_directories(block);
  fs::create_directories(root_ / "sys/block");
  fs::create_symlink(fs::path("../devices/virtual/block") / name, root_ / "sys/block" / name);
  write_file(block / "size", std::to_string(sectors) + "\n");
}

fs::path SysBlockTree::block_dir(std::string_view disk) const {
  return root_ / "sys/block" / disk;
}

void SysBlockTree::set(std::string_view disk, std::string_view attribute, std::string_view value) const {
  // The value is written exactly as given, with no newline added.
  write_file(block_dir(disk) / attribute, value);
}

void SysBlockTree::add_partition(std::string_view disk, std::string_view name, std::string_view number) const {
  // An empty number writes an empty partition file rather than leaving it out.
  write_file(block_dir(disk) / name / "partition", number.empty() ? std::string() : std::string(number) + "\n");
}

void SysBlockTree::add_device_number(std::string_view block, unsigned major, unsigned minor) const {
  const fs::path numbers = root_ / "sys/dev/block";
  fs::create_directories(numbers);
  const fs::path link = numbers / (std::to_string(major) + ":" + std::to_string(minor));
  // Removing any old link first lets a test point a number at another block.
  fs::remove(link);
  fs::create_symlink(fs::path("../../block") / block, link);
}

void SysBlockTree::add_holder(std::string_view block, std::string_view holder) const {
  fs::create_directories(root_ / "sys/block" / block / "holders" / holder);
}

}  // namespace brannix::test
