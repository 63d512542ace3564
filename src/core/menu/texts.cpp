/*
 * Formats sizes, timestamps, labels and hex dumps for menus and messages, and upper-cases single
 * code points by binary search in a generated table. capitalize decodes the first code point,
 * upper-cases it with unicode_upper and keeps the remaining bytes as they are; humanize hands it
 * text with hyphens turned to spaces.
 */
#include "core/menu/texts.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace brannix {

namespace {

struct UpperRow {
  char32_t code_point;
  std::array<char32_t, 3> upper;
};

// Must be sorted by code_point for the lower_bound below; unused slots of upper hold 0 and are
// dropped.
constexpr UpperRow upper_table[] = {
#include "generated/unicode_upper.inc"
};

}  // namespace

std::u32string unicode_upper(char32_t code_point) {
  const auto* end = std::end(upper_table);
  const auto* row = std::lower_bound(std::begin(upper_table), end, code_point,
                                     [](const UpperRow& r, char32_t cp) { return r.code_point < cp; });
  // A code point missing from the table maps to itself.
  if (row == end || row->code_point != code_point)
    return std::u32string(1, code_point);
  std::u32string out;
  for (char32_t cp : row->upper)
    if (cp != 0)
      out.push_back(cp);
  return out;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024)
    return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  int divisions = 0;
  // Divides at least once, then again while the value is 1024 or more, stopping at PiB. Example:
  // 1536 becomes 1.5 KiB; 1048576 becomes 1024.0 then 1.0 MiB.
  while (divisions < 5 && (divisions == 0 || value >= 1024.0)) {
    value /= 1024.0;
    ++divisions;
  }
  return fmt::format("{:.1f} {}", value, units[divisions - 1]);
}

std::string short_timestamp(std::string_view timestamp) {
  const auto t = timestamp.find('T');
  // With no T the text comes back whole; with fewer than five characters after it, only the date
  // is kept.
  if (t == std::string_view::npos)
    return std::string(timestamp);
  const std::string_view date = timestamp.substr(0, t);
  const std::string_view rest = timestamp.substr(t + 1);
  if (char_count(rest) < 5)
    return std::string(date);
  return fmt::format("{} {}", date, take_chars(rest, 5));
}

bool is_minimal_profile(std::string_view profile) {
  return equals_ignore_ascii_case(profile, "minimal");
}

std::string capitalize(std::string_view text) {
  if (text.empty())
    return {};
  std::size_t pos = 0;
  const char32_t first = next_code_point(text, pos);
  std::string out = from_code_points(unicode_upper(first));
  out.append(text.substr(pos));
  return out;
}

std::string humanize(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  return capitalize(spaced);
}

// Empty input gives no lines; the last line may hold fewer than 16 bytes.
std::vector<std::string> hex_dump_lines(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> lines;
  for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
    std::string line = fmt::format("{:04x}:", offset);
    const std::size_t end = std::min(bytes.size(), offset + 16);
    for (std::size_t i = offset; i < end; ++i)
      line += fmt::format(" {:02x}", bytes[i]);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace brannix
