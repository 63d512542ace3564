/*
 * Finds and describes the machine's block devices by reading sysfs under /sys/block: which ones
 * are listed, their size, model and storage kind, the partitions of a disk, and the other logical
 * units on the same SCSI target. The helpers in the anonymous namespace turn raw sysfs text into
 * kinds and numbers for the public functions below them.
 */
#include "core/storage/storage.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/host_paths.hpp"
#include "core/base/text.hpp"
#include "core/storage/sysfs.hpp"

namespace brannix {

namespace {

namespace fs = std::filesystem;

// Any /sys/block name that starts with one of these prefixes is never listed, whatever its size.
constexpr std::string_view skipped_prefixes[] = {"loop", "ram", "zram", "dm-", "md", "sr"};

// The sysfs size attribute counts 512-byte sectors, hence the shift by 9. A count above max >> 9
// returns the maximum instead of wrapping.
std::uint64_t sectors_to_bytes(std::uint64_t sectors) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return sectors > (max >> 9) ? max : sectors << 9;
}

// The type attribute decides first, compared case-insensitively. Without a known type, a removable
// attribute of "fixed" means eMMC. Anything else, including unreadable attributes, counts as SD.
StorageKind mmc_kind(const std::string& device_dir) {
  const auto type = read_sysfs_text(device_dir + "/device/type");
  if (type) {
    if (equals_ignore_ascii_case(*type, "MMC"))
      return StorageKind::Emmc;
    if (equals_ignore_ascii_case(*type, "SD") || equals_ignore_ascii_case(*type, "SD-combo") ||
        equals_ignore_ascii_case(*type, "SDIO"))
      return StorageKind::Sd;
  }
  const auto removable = read_sysfs_text(device_dir + "/device/removable");
  if (removable && equals_ignore_ascii_case(*removable, "fixed"))
    return StorageKind::Emmc;
  return StorageKind::Sd;
}

// A SCSI disk is told apart by the bus in its sysfs device path; USB first,
// so a disk behind a USB bridge stays USB even if "ufs" occurs later on.
StorageKind scsi_kind(const std::string& device_dir, bool removable_attribute) {
  // Falls back to the unresolved directory when the canonical path cannot be read. Lowercasing
  // makes the bus match case-insensitive.
  const std::string path = ascii_lower(canonical_logical_path(device_dir).value_or(device_dir));
  if (path.find("usb") != std::string::npos)
    return StorageKind::Usb;
  if (path.find("ufs") != std::string::npos)
    return StorageKind::Ufs;
  // With neither bus in the path, only the removable attribute separates USB from Other.
  return removable_attribute ? StorageKind::Usb : StorageKind::Other;
}

// Accepts hex with a 0x or 0X prefix, or decimal. 0xFF is passed as the bound, which the narrowing
// cast below relies on.
std::optional<std::uint8_t> parse_boot_lun_id(std::string_view text) {
  std::optional<std::uint64_t> value;
  if (text.starts_with("0x") || text.starts_with("0X"))
    value = parse_unsigned(text.substr(2), 16, 0xFF);
  else
    value = parse_unsigned(text, 10, 0xFF);
  if (!value)
    return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// Walks the logical units beside a disk (the entries of its SCSI target)
// and returns the block device of the first one `matches` accepts.
std::optional<std::string> find_sibling_lu(
    std::string_view disk, const std::function<bool(const std::string& dir, const std::string& name)>& matches) {
  const std::string name = sysfs_name(disk);
  const auto device = canonical_logical_path("/sys/block/" + name + "/device");
  if (!device)
    return std::nullopt;
  // The SCSI target is the parent of the disk's device directory. An empty parent, or one equal to
  // the path itself (the root), leaves nothing to walk.
  const fs::path target = fs::path(*device).parent_path();
  if (target.empty() || target == fs::path(*device))
    return std::nullopt;
  const std::string target_dir = target.string();
  const auto entries = list_directory(target_dir);
  if (!entries)
    return std::nullopt;
  const std::string self = "/dev/" + name;
  for (const auto& entry : *entries) {
    // Avoids a double slash when the target is the root directory.
    const std::string dir = target_dir == "/" ? "/" + entry : target_dir + "/" + entry;
    if (!matches(dir, entry))
      continue;
    const auto blocks = list_directory(dir + "/block");
    if (!blocks || blocks->empty())
      continue;
    const std::string block = "/dev/" + blocks->front();
    // The disk is itself one of the target's units, so its own device is skipped. Only the first
    // block name of each entry is considered.
    if (block == self)
      continue;
    return block;
  }
  return std::nullopt;
}

}  // namespace

std::string_view StorageKind::label() const {
  switch (value_) {
    case Ufs:
      return "UFS";
    case Emmc:
      return "eMMC";
    case Sd:
      return "SD";
    case Usb:
      return "USB";
    case Other:
      return "other";
  }
  return "other";
}

std::vector<StorageDevice> enumerate_block_devices(std::uint64_t min_size) {
  // A minimum of 0 is raised to 1, so devices with a zero or unreadable size are always left out.
  const std::uint64_t minimum = std::max<std::uint64_t>(min_size, 1);
  std::vector<StorageDevice> devices;
  const auto names = list_directory("/sys/block");
  if (!names)
    return devices;
  for (const auto& name : *names) {
    const bool skipped = std::ranges::any_of(skipped_prefixes, [&](std::string_view p) { return name.starts_with(p); });
    if (skipped)
      continue;
    const std::string dir = "/sys/block/" + name;
    const std::uint64_t size = sectors_to_bytes(read_sysfs_u64(dir + "/size").value_or(0));
    if (size < minimum)
      continue;
    // Only a value of exactly 1 counts. A missing attribute means not removable.
    const bool removable_attribute = read_sysfs_u64(dir + "/removable") == 1u;
    // The model comes from device/model, else device/name, else "unknown".
    std::string model = read_sysfs_text(dir + "/device/model")
                            .or_else([&] { return read_sysfs_text(dir + "/device/name"); })
                            .value_or("unknown");
    StorageKind kind = StorageKind::Other;
    if (name.starts_with("mmcblk"))
      kind = mmc_kind(dir);
    else if (name.starts_with("sd"))
      kind = scsi_kind(dir, removable_attribute);
    // removable follows the derived kind, not the sysfs attribute: only SD and USB devices are
    // marked removable.
    devices.push_back(StorageDevice{
        .path = "/dev/" + name,
        .model = std::move(model),
        .size = size,
        .logical_block_size = read_sysfs_u64(dir + "/queue/logical_block_size").value_or(512),
        .removable = kind == StorageKind::Sd || kind == StorageKind::Usb,
        .kind = kind,
    });
  }
  // Boot-ROM-capable kinds come first, then paths in plain string order, so /dev/mmcblk10 sorts
  // before /dev/mmcblk2.
  std::ranges::stable_sort(devices, [](const StorageDevice& a, const StorageDevice& b) {
    const bool a_boot = a.kind.is_boot_rom_capable();
    const bool b_boot = b.kind.is_boot_rom_capable();
    if (a_boot != b_boot)
      return a_boot;
    return a.path < b.path;
  });
  return devices;
}

std::map<std::string, StorageKind> device_kind_map() {
  std::map<std::string, StorageKind> kinds;
  // A minimum of 0 still drops zero-size devices. Each path occurs once as a key.
  for (const auto& device : enumerate_block_devices(0))
    kinds.insert_or_assign(device.path, device.kind);
  return kinds;
}

std::vector<std::string> disk_partitions(std::string_view disk) {
  const std::string dir = "/sys/block/" + sysfs_name(disk);
  const auto names = list_directory(dir);
  if (!names)
    return {};
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& name : *names) {
    // Only child directories with a partition attribute are partitions of this disk.
    const std::string partition = dir + "/" + name + "/partition";
    if (!path_exists(partition))
      continue;
    // An unreadable partition number sorts last. The stable sort keeps directory order among equal
    // numbers; for example, numbers 2 and 1 come out as partition 1, then 2.
    found.emplace_back(read_sysfs_u64(partition).value_or(std::numeric_limits<std::uint64_t>::max()), "/dev/" + name);
  }
  std::ranges::stable_sort(found, {}, &std::pair<std::uint64_t, std::string>::first);
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& [number, path] : found)
    paths.push_back(std::move(path));
  return paths;
}

std::optional<std::string> find_boot_lu_device(std::string_view disk, std::uint8_t boot_lun_id) {
  return find_sibling_lu(disk, [&](const std::string& dir, const std::string&) {
    // A unit whose boot_lun_id attribute is missing or unparsable never matches.
    const auto text = read_sysfs_text(dir + "/unit_descriptor/boot_lun_id");
    if (!text)
      return false;
    return parse_boot_lun_id(*text) == boot_lun_id;
  });
}

std::optional<std::string> find_lu_device(std::string_view disk, std::uint32_t lun) {
  return find_sibling_lu(disk, [&](const std::string&, const std::string& name) {
    // Target entries are named like 0:0:0:3. The number after the last colon is the LUN, and a
    // name without a colon is parsed whole.
    const auto colon = name.rfind(':');
    const std::string_view number =
        colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
    return parse_unsigned(number, 10, std::numeric_limits<std::uint32_t>::max()) == lun;
  });
}

}  // namespace brannix
