/*
 * Reads small sysfs attributes and directory listings, mapping each logical path such as
 * "/sys/block/sda/size" to the real file below the host root through host_paths() before touching
 * it. A text attribute is read whole, bounded by attribute_limit, checked as UTF-8 and trimmed of
 * Unicode white space; read_sysfs_u64 then parses that trimmed text as a decimal with an overflow
 * check. canonical_logical_path reverses the mapping after resolving links, and partition_sectors
 * chains a device number to read_sysfs_u64 on the kernel's start and size files.
 */
#include "core/storage/sysfs.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fd.hpp"
#include "core/base/host_paths.hpp"
#include "core/base/text.hpp"

namespace brannix {

namespace {

// Sysfs attributes are at most a page; anything this long is not one.
constexpr std::size_t attribute_limit = 1 << 20;

// Compares decoded code points, not bytes, so a multi-byte space such as U+00A0 (C2 A0 in UTF-8)
// is trimmed as one unit.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the text into code points with their byte offsets; false when it
// is not valid UTF-8.
bool decode(std::string_view text, std::u32string& points, std::basic_string<std::size_t>& offsets) {
  // next_code_point advances pos past one sequence; offsets[k] is the byte where points[k] starts.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    // An invalid sequence decodes to U+FFFD from a single byte; the real
    // U+FFFD takes three.
    if (c == 0xFFFD && pos - start != 3)
      return false;
    points.push_back(c);
    offsets.push_back(start);
  }
  // The extra end offset makes offsets[points.size()] valid, so trimming can use offsets[last]
  // even when nothing is trimmed at the end.
  offsets.push_back(text.size());
  return true;
}

}  // namespace

// Trims by code point, then maps back to bytes: "\t42\n" gives first=1, last=3 and substr(1, 2) =
// "42". All white space gives first == last and an empty view. The view points into `text`, which
// must outlive it.
std::optional<std::string_view> trim_sysfs_text(std::string_view text) {
  std::u32string points;
  std::basic_string<std::size_t> offsets;
  if (!decode(text, points, offsets))
    return std::nullopt;
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && is_unicode_white_space(points[first]))
    ++first;
  while (last > first && is_unicode_white_space(points[last - 1]))
    --last;
  return text.substr(offsets[first], offsets[last] - offsets[first]);
}

std::optional<std::string> read_sysfs_text(std::string_view path) {
  const std::string logical(path);
  auto bytes = read_whole_file(host_paths().real(logical), logical, attribute_limit);
  if (!bytes)
    return std::nullopt;
  const auto text = trim_sysfs_text(*bytes);
  // Empty or all-white-space content is treated the same as an unreadable file.
  if (!text || text->empty())
    return std::nullopt;
  return std::string(*text);
}

// Letters count as digits 10 to 35 in either case, and `digit >= base` rejects any digit outside
// the base, so in base 10 "1a" fails at 'a'. Only one leading "+" is dropped: "+" alone becomes
// empty and fails, and "-" fails as a non-digit.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = static_cast<unsigned>(c - 'A') + 10;
    else
      return std::nullopt;
    if (digit >= base)
      return std::nullopt;
    // Checks before multiplying: value*base+digit fits in max exactly when value <=
    // (max-digit)/base. With max 255 and base 10, "256" reaches value 25, digit 6; (255-6)/10 = 24
    // < 25, so it is rejected.
    if (value > (max - digit) / base)
      return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::optional<std::uint64_t> read_sysfs_u64(std::string_view path) {
  const auto text = read_sysfs_text(path);
  if (!text)
    return std::nullopt;
  return parse_unsigned(*text, 10, std::numeric_limits<std::uint64_t>::max());
}

std::string sysfs_name(std::string_view device_path) {
  // A bare name such as "sda" is returned unchanged, and "/dev//dev/sda" loses both prefixes.
  while (device_path.starts_with("/dev/"))
    device_path.remove_prefix(5);
  return std::string(device_path);
}

std::optional<std::string> canonical_logical_path(std::string_view path) {
  const HostPaths paths = host_paths();
  std::error_code error;
  // canonical resolves every link on the real path and fails when any component is missing.
  const auto resolved = std::filesystem::canonical(paths.real(std::string(path)), error);
  if (error)
    return std::nullopt;
  std::string text = resolved.string();
  // With the host root at "/", real and logical paths are the same.
  if (paths.root() == "/")
    return text;
  // Under a fixture root the resolved path carries the root's own real
  // location; the rest is the logical path.
  const auto root = std::filesystem::canonical(paths.root(), error);
  if (error)
    return std::nullopt;
  const std::string prefix = root.string();
  if (text == prefix)
    return std::string("/");
  // Requiring '/' after the prefix stops root "/tmp/fx" from matching "/tmp/fx2/...";
  // "/tmp/fx/sys/block" becomes "/sys/block".
  if (text.starts_with(prefix) && text[prefix.size()] == '/')
    return text.substr(prefix.size());
  // A resolved path outside the root comes back as its real path.
  return text;
}

std::optional<std::vector<std::string>> list_directory(std::string_view path) {
  std::error_code error;
  std::filesystem::directory_iterator it(host_paths().real(std::string(path)), error);
  if (error)
    return std::nullopt;
  std::vector<std::string> names;
  // The first failed increment ends the loop, returning the names gathered up to that point.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error)
      break;
    names.push_back(from_utf8_lossy(it->path().filename().string()));
  }
  return names;
}

std::vector<std::string> sorted_directory(std::string_view path) {
  // An unreadable directory and an empty one both give an empty list.
  std::vector<std::string> names = list_directory(path).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

bool path_exists(std::string_view path) {
  std::error_code error;
  return std::filesystem::exists(host_paths().real(std::string(path)), error);
}

std::optional<dev_t> block_device_number(std::string_view path) {
  struct stat status {};
  // stat follows links, so a link to a block node counts; a regular file or character device gives
  // absent.
  if (::stat(host_paths().real(path).c_str(), &status) < 0 || !S_ISBLK(status.st_mode))
    return std::nullopt;
  return status.st_rdev;
}

std::optional<SectorRange> partition_sectors(dev_t device) {
  // Device 8:1 reads "/sys/dev/block/8:1/start" and "/size"; a whole disk has no start file, so it
  // is absent.
  const std::string dir = fmt::format("/sys/dev/block/{}:{}", major(device), minor(device));
  const auto start = read_sysfs_u64(dir + "/start");
  const auto sectors = read_sysfs_u64(dir + "/size");
  if (!start || !sectors)
    return std::nullopt;
  return SectorRange{*start, *sectors};
}

}  // namespace brannix
