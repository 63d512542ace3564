#pragma once

// UTF-8 text helpers. Texts are std::string holding UTF-8; "characters"
// here are Unicode code points (fmt pads by display width, which is not
// what a text that asks for N characters means).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brannix {

// Decodes one code point at `pos`, advancing it. An invalid or truncated
// sequence yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t code_point);

// Bytes from outside (sysfs, device tree) as valid UTF-8: each invalid
// sequence becomes U+FFFD.
[[nodiscard]] std::string from_utf8_lossy(std::string_view bytes);

[[nodiscard]] std::u32string to_code_points(std::string_view text);
[[nodiscard]] std::string from_code_points(std::u32string_view code_points);

// Number of code points.
[[nodiscard]] std::size_t char_count(std::string_view text);

// The first `count` code points (all of them when there are fewer).
[[nodiscard]] std::string take_chars(std::string_view text, std::size_t count);

// Pads with spaces on the right up to `width` code points; longer texts
// are returned unchanged.
[[nodiscard]] std::string pad_right(std::string_view text, std::size_t width);
[[nodiscard]] std::string pad_left(std::string_view text, std::size_t width);

// Outside text made safe to draw: every control character (C0, DEL, C1)
// becomes U+FFFD, except that tab becomes a space.
[[nodiscard]] std::string replace_control_chars(std::string_view text);

// A text as error messages quote what they were given: in double quotes,
// with quotes and backslashes escaped, \n \r \t \0 by name and the other
// control characters (C0, DEL, C1) as \u{hex}.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// ASCII-only helpers for matching words without regard to letter case.
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Offset of the first byte that does not begin a valid UTF-8 sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid);
// nothing when the whole text is valid.
[[nodiscard]] std::optional<std::size_t> invalid_utf8_offset(std::string_view bytes);

}  // namespace brannix
