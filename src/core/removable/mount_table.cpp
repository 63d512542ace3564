#include "core/removable/mount_table.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/os_error.hpp"
#include "core/base/text.hpp"
#include "core/storage/sysfs.hpp"

namespace brannix {

namespace {

// A mount table far beyond any real one; the bound only keeps a runaway
// file from taking all memory.
constexpr std::size_t table_limit = 64u << 20;

constexpr std::string_view white_space = " \t\n\r\v\f";

std::optional<std::string> read_proc(const std::string& logical) {
  auto text = read_file(host_paths().real(logical), logical, table_limit);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::vector<std::string_view> table_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> table_fields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() < count) {
    const auto start = line.find_first_not_of(white_space);
    if (start == std::string_view::npos)
      break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(white_space);
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos)
      break;
    line.remove_prefix(end);
  }
  return out;
}

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from)) {
    out.append(text.substr(0, at));
    out.append(to);
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool on_disk(std::string_view device, std::string_view disk) {
  return device == disk || is_partition_of(device, disk);
}

// What a bound loop device reads and writes: the backing file sysfs
// names, and the block device it is (none for a plain file: a file on a
// filesystem of the disk is that filesystem's mount).
struct LoopBacking {
  std::string file;
  std::optional<dev_t> device;
};

// The kernel's 32-bit encoding of a device number, as LOOP_GET_STATUS64
// gives it.
dev_t decode_old_device_number(std::uint64_t encoded) {
  return makedev(static_cast<unsigned>((encoded & 0xfff00) >> 8),
                 static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

// The loop's own status names the device it reads whatever path it was
// set up through; while that cannot be read (no node here, or a loop
// being set up or torn down, which refuses the status), the backing file
// that sysfs names counts instead.
std::optional<LoopBacking> loop_backing(const std::string& name) {
  auto file = read_sysfs_text("/sys/block/" + name + "/loop/backing_file");
  if (!file)
    return std::nullopt;  // not bound
  LoopBacking backing{std::move(*file), std::nullopt};
  const int raw = ::open(host_paths().real("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  loop_info64 info {};
  if (raw >= 0) {
    const Fd loop(raw);
    if (::ioctl(loop.get(), LOOP_GET_STATUS64, &info) == 0) {
      if (info.lo_rdevice != 0)
        backing.device = decode_old_device_number(info.lo_rdevice);
      return backing;
    }
  }
  backing.device = block_device_number(backing.file);
  return backing;
}

}  // namespace

bool path_at_or_below(std::string_view candidate, std::string_view path) {
  while (path.ends_with('/'))
    path.remove_suffix(1);
  if (path.empty())
    return candidate.starts_with('/');
  return candidate.starts_with(path) && (candidate.size() == path.size() || candidate[path.size()] == '/');
}

std::string unescape_mount_path(std::string_view field) {
  std::string text = replace_all(field, "\\040", " ");
  text = replace_all(text, "\\011", "\t");
  text = replace_all(text, "\\012", "\n");
  return replace_all(text, "\\134", "\\");
}

std::optional<MountEntry> parse_mount_line(std::string_view line) {
  const auto parts = table_fields(line, 2);
  if (parts.size() < 2 || !parts[0].starts_with("/dev/"))
    return std::nullopt;
  return MountEntry{std::string(parts[0]), unescape_mount_path(parts[1])};
}

std::vector<MountEntry> read_mount_table() {
  std::vector<MountEntry> entries;
  const auto text = read_proc("/proc/mounts");
  if (!text)
    return entries;
  for (auto line : table_lines(*text))
    if (auto entry = parse_mount_line(line))
      entries.push_back(std::move(*entry));
  return entries;
}

std::vector<std::string> mounts_at_or_below(std::string_view path) {
  std::vector<std::string> points;
  const auto text = read_proc("/proc/mounts");
  if (!text)
    return points;
  for (auto line : table_lines(*text)) {
    const auto parts = table_fields(line, 2);
    if (parts.size() < 2)
      continue;
    std::string point = unescape_mount_path(parts[1]);
    if (path_at_or_below(point, path))
      points.push_back(std::move(point));
  }
  std::ranges::sort(points);
  const auto repeated = std::ranges::unique(points);
  points.erase(repeated.begin(), repeated.end());
  std::ranges::stable_sort(points, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return points;
}

std::string parent_disk(std::string_view device) {
  const std::string name = sysfs_name(device);
  const auto p = name.find('p');
  if (p != std::string::npos) {
    const std::string_view before = std::string_view(name).substr(0, p);
    const std::string_view after = std::string_view(name).substr(p + 1);
    const bool before_has_digit = std::ranges::any_of(before, [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits(after) && before_has_digit)
      return fmt::format("/dev/{}", before);
  }
  const auto digit = name.find_first_of("0123456789");
  return fmt::format("/dev/{}", std::string_view(name).substr(0, digit));
}

bool is_partition_of(std::string_view candidate, std::string_view disk) {
  if (disk.empty() || !candidate.starts_with(disk))
    return false;
  std::string_view rest = candidate.substr(disk.size());
  // As the kernel names partitions: a disk whose name ends in a digit
  // (mmcblk1, loop0) takes a "p" before the number, so mmcblk12 is a disk
  // of its own; any other (sda) takes the number directly.
  if (disk.back() >= '0' && disk.back() <= '9') {
    if (!rest.starts_with('p'))
      return false;
    rest.remove_prefix(1);
  }
  return !rest.empty() && all_digits(rest);
}

std::optional<int> exclusive_open_refusal(std::string_view path) {
  const int fd = ::open(host_paths().real(path).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd < 0)
    // The error number straight from the call: nothing may run in between.
    return errno;
  ::close(fd);
  return std::nullopt;
}

std::vector<DiskUse> disk_uses(std::string_view disk, const OwnDeviceMounts& own) {
  std::vector<DiskUse> uses;
  // Devices that the caller's own mounts hold: their claims are explained.
  std::vector<std::string> own_held;

  if (const auto mounts = read_proc("/proc/mounts")) {
    for (auto line : table_lines(*mounts)) {
      const auto parts = table_fields(line, 2);
      if (parts.size() < 2 || !on_disk(parts[0], disk))
        continue;
      if (parts[0] == own.device && std::ranges::find(own.mount_points, unescape_mount_path(parts[1])) !=
                                        own.mount_points.end()) {
        own_held.emplace_back(parts[0]);
        continue;
      }
      uses.push_back({std::string(parts[0]), fmt::format("{} is mounted at {}", parts[0], parts[1]), {}});
    }
  }

  if (const auto swaps = read_proc("/proc/swaps")) {
    const auto lines = table_lines(*swaps);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto parts = table_fields(lines[i], 1);
      if (!parts.empty() && on_disk(parts[0], disk))
        uses.push_back({std::string(parts[0]), fmt::format("{} is an active swap device", parts[0]), {}});
    }
  }

  // The disk's own directory first, then its partitions in directory order.
  const std::string name = sysfs_name(disk);
  const std::string disk_dir = "/sys/block/" + name;
  std::vector<std::pair<std::string, std::string>> held = {{name, disk_dir}};
  for (auto& entry : list_directory(disk_dir).value_or(std::vector<std::string>{})) {
    std::string dir = disk_dir + "/" + entry;
    if (path_exists(dir + "/partition"))
      held.emplace_back(std::move(entry), std::move(dir));
  }
  for (const auto& [device, dir] : held)
    for (const auto& holder : list_directory(dir + "/holders").value_or(std::vector<std::string>{}))
      uses.push_back({"/dev/" + device, fmt::format("/dev/{} is held by {}", device, holder), {}});

  // A loop device over the disk or a partition claims nothing (neither the
  // holders nor an exclusive open show it), yet what is mounted from it is
  // written there.
  std::vector<std::pair<dev_t, std::string>> numbers;
  for (const auto& [device, dir] : held)
    if (auto number = block_device_number("/dev/" + device))
      numbers.emplace_back(*number, "/dev/" + device);
  if (!numbers.empty()) {
    for (const std::string& entry : sorted_directory("/sys/block")) {
      if (!entry.starts_with("loop"))
        continue;
      const auto backing = loop_backing(entry);
      if (!backing || !backing->device)
        continue;
      for (const auto& [number, device] : numbers) {
        if (number != *backing->device)
          continue;
        // Named as set up when that is not the device's own node.
        std::string text = fmt::format("{} is the backing file of /dev/{}", device, entry);
        if (backing->file != device)
          text += fmt::format(" (as {})", backing->file);
        uses.push_back({device, std::move(text), {}});
      }
    }
  }

  // Last, what refuses an exclusive open for no reason above. A claimed
  // partition claims its disk too, so the partitions are tried first and
  // the disk's refusal counts only when nothing of it is named.
  const auto named = [&](std::string_view device) {
    return std::ranges::any_of(uses, [&](const DiskUse& use) { return use.device == device; }) ||
           std::ranges::find(own_held, device) != own_held.end();
  };
  std::vector<DiskUse> claims;
  for (std::size_t i = held.size(); i-- > 0;) {
    const std::string device = "/dev/" + held[i].first;
    const bool explained =
        i == 0 ? std::ranges::any_of(held, [&](const auto& entry) { return named("/dev/" + entry.first); }) ||
                     !claims.empty()
               : named(device);
    if (explained)
      continue;
    // No node, or no device behind it: nothing holds what cannot be opened
    // at all, and the write that follows says why it fails.
    if (const auto refusal = exclusive_open_refusal(device); refusal && *refusal == EBUSY) {
      std::string error = os_error_text(*refusal);
      claims.push_back({device, fmt::format("{} is claimed ({})", device, error), std::move(error)});
    }
  }
  // In the order of the devices: the disk, then its partitions.
  uses.insert(uses.end(), std::make_move_iterator(claims.rbegin()), std::make_move_iterator(claims.rend()));
  return uses;
}

std::vector<std::string> in_use_reasons(std::string_view disk) {
  std::vector<std::string> texts;
  for (DiskUse& use : disk_uses(disk))
    texts.push_back(std::move(use.text));
  return texts;
}

std::vector<std::string> mount_points_of_disk(std::string_view disk) {
  std::vector<std::string> points;
  for (auto& entry : read_mount_table())
    if (on_disk(entry.device, disk))
      points.push_back(std::move(entry.mount_point));
  return points;
}

}  // namespace brannix
