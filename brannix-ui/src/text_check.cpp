/*
 * Checks byte strings for well-formed UTF-8 by decoding each sequence, and compares two strings
 * with only ASCII letters folded to lower case.
 */
#include "text_check.hpp"

#include <cstdint>

namespace brannix::ui {

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t minimum;
    std::uint32_t code;
    // The lead byte gives the length and its payload bits, e.g. 0xC3 0xA9 decodes to 0x03 << 6 |
    // 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
      // Continuation bytes 0x80–0xBF and leads 0xF8–0xFF cannot start a sequence.
      return false;
    }
    // A sequence cut short by the end of the input is refused.
    if (bytes.size() - i < length)
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<std::uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms such as 0xC0 0x80 decode below their minimum; leads 0xF5–0xF7 pass the mask
    // but exceed U+10FFFF here.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A–Z, including all bytes of 0x80 and above, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

}  // namespace brannix::ui
