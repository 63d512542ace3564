#pragma once

// Text helpers shared by every layer: the size and time formats of messages
// and menu texts, and the letter-case rules of labels.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brannix {

// "{} B" below 1024, else one decimal place and KiB..PiB.
[[nodiscard]] std::string format_size(std::uint64_t bytes);

// "2025-01-31T14:05:09Z" -> "2025-01-31 14:05".
[[nodiscard]] std::string short_timestamp(std::string_view timestamp);

// The profile name is "minimal" in any ASCII letter case.
[[nodiscard]] bool is_minimal_profile(std::string_view profile);

// First character upper-cased by the full Unicode mapping.
[[nodiscard]] std::string capitalize(std::string_view text);

// "release-candidate" -> "Release candidate".
[[nodiscard]] std::string humanize(std::string_view text);

// "0000: 01 02 ..." one line per 16 bytes.
[[nodiscard]] std::vector<std::string> hex_dump_lines(std::span<const std::uint8_t> bytes);

// Upper case of one code point by the full mapping (up to three code points).
[[nodiscard]] std::u32string unicode_upper(char32_t code_point);

}  // namespace brannix
