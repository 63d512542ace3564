/*
 * Decodes and re-encodes UTF-8 one code point at a time for drawing text and quoting it in errors.
 * decode_sequence is the one validator. next_code_point turns its failure into U+FFFD and a
 * one-byte step, and the counters, padders and sanitizers all walk text through it, so each
 * invalid byte counts as one character. invalid_utf8_offset calls decode_sequence directly to
 * report where the first bad sequence starts. append_utf8 is the encoder and swaps surrogates and
 * values past U+10FFFF for U+FFFD, so what it writes is always well-formed. The case helpers touch
 * ASCII letters only.
 */
#include "core/base/text.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace brannix {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_continuation(unsigned char byte) {
  // A continuation byte has the top bits 10: 0xA9 & 0xC0 is 0x80, while a lead byte such as 0xC3
  // gives 0xC0.
  return (byte & 0xC0) == 0x80;
}

}  // namespace

namespace {

// The code point of the well-formed sequence at `pos` and its length, or
// nothing when the sequence there is invalid or truncated.
std::optional<std::pair<char32_t, std::size_t>> decode_sequence(std::string_view text, std::size_t pos) {
  // Precondition: pos < text.size(). Every caller loops only while that holds.
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80)
    return std::pair<char32_t, std::size_t>{lead, 1};
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // The lead's high bits fix the length and its low bits start the value. `minimum` is the
  // smallest value that needs this length, so an overlong form (a small value spread over more
  // bytes than needed) fails the range check below. Stray continuation bytes (0x80–0xBF) and leads
  // 0xF8–0xFF fall to the final else.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid; no byte past the end is read.
  if (pos + length > text.size())
    return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(byte))
      return std::nullopt;
    // Worked: C3 A9 starts with value 0x03, then (0x03 << 6) | 0x29 = 0xE9, length 2.
    value = (value << 6) | (byte & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and UTF-16 surrogate halves.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return std::pair{value, length};
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto decoded = decode_sequence(text, pos);
  if (!decoded) {
    // Skipping only the lead byte lets the next byte be decoded on its own, so valid text that
    // follows a bad lead is kept intact.
    ++pos;
    return replacement_character;
  }
  pos += decoded->second;
  return decoded->first;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = replacement_character;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Worked: U+00E9 becomes 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  // For valid text the output is the same length as the input; each invalid byte grows to the
  // three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();)
    append_utf8(out, next_code_point(bytes, pos));
  return out;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();)
    out.push_back(next_code_point(text, pos));
  return out;
}

std::string from_code_points(std::u32string_view code_points) {
  std::string out;
  for (char32_t cp : code_points)
    append_utf8(out, cp);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // `count` rises once per call, so an invalid byte, consumed alone, counts as one character.
  for (std::size_t pos = 0; pos < text.size(); ++count)
    next_code_point(text, pos);
  return count;
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // The cut falls on a sequence boundary, so a valid text yields a valid prefix. Invalid bytes
  // inside the prefix are copied as they are.
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken)
    next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n)
    out.push_back(' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t n = char_count(text);
  // When the text already has `width` or more code points, no spaces are added.
  std::string out(n < width ? width - n : 0, ' ');
  out.append(text);
  return out;
}

std::string replace_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    // Tab is tested first because 0x09 also lies in the C0 range below.
    if (cp == '\t')
      out.push_back(' ');
    else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
      append_utf8(out, replacement_character);
    else
      append_utf8(out, cp);
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A–Z are folded. Bytes of 0x80 and above compare exactly, so non-ASCII letters that
    // differ in case are unequal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `start` keeps the sequence's own bytes, so a printable code point is copied unchanged. An
    // invalid byte, decoded as U+FFFD, also takes the default branch and is copied as that raw
    // byte.
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::optional<std::size_t> invalid_utf8_offset(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = decode_sequence(bytes, pos);
    // The offset of the first bad sequence's lead byte: for "a\xFF" it is 1.
    if (!decoded)
      return pos;
    pos += decoded->second;
  }
  return std::nullopt;
}

}  // namespace brannix
