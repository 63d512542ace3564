/*
 * Converts text between UTF-8 and code points and breaks it into display lines. Decoding replaces
 * each malformed byte with U+FFFD. Lines split at newlines and, for word wrap, at spaces, using a
 * caller-supplied measure, with words wider than the line broken by code points. Elision cuts a
 * line to what fits before an ellipsis.
 */
#include <algorithm>
#include <cmath>

#include "toolkit/fonts.hpp"

namespace brannix::tk {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. Continuation bytes and leads from 0xF8 upward get
    // 0.
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    // Only one byte is consumed on an error, so the next byte is examined as a new start.
    if (length == 0 || i + length > text.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t code = length == 1 ? byte : byte & (0x7f >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) {
        valid = false;
        break;
      }
      code = (code << 6) | (next & 0x3f);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, values past U+10FFFF and surrogates are rejected. Example: C0 80 decodes to
    // 0, below 0x80, so it yields U+FFFD; the 80 then gets a second U+FFFD of its own.
    if (!valid || code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(code);
    i += length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// The result always has at least one line. An empty text gives one empty line, and "a\n" gives "a"
// and an empty line.
std::vector<std::u32string> split_lines(std::u32string_view text) {
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(U'\n', start);
    if (end == std::u32string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::u32string> wrap_text(std::u32string_view text, float width, const MeasureText& width_of) {
  std::vector<std::u32string> lines;
  auto fits = [&](std::u32string_view run) { return width_of(run) <= width; };
  for (const std::u32string& paragraph : split_lines(text)) {
    std::u32string line;
    bool line_started = false;
    std::size_t first_line = lines.size();
    std::size_t start = 0;
    // Using `<=` lets a trailing space produce a final empty word, so a trailing space is kept
    // when it fits.
    while (start <= paragraph.size()) {
      std::size_t end = paragraph.find(U' ', start);
      if (end == std::u32string::npos)
        end = paragraph.size();
      std::u32string word = paragraph.substr(start, end - start);
      start = end + 1;
      // Further spaces at a break go with the breaking one: a wrapped line
      // never starts with a space, and no blank line comes of them.
      if (word.empty() && !line_started && lines.size() > first_line)
        continue;
      // Repeated spaces inside a line survive as empty words joined by single spaces.
      std::u32string candidate = line_started ? line + U' ' + word : word;
      if (fits(candidate)) {
        line = std::move(candidate);
        line_started = true;
        continue;
      }
      if (line_started)
        lines.push_back(std::move(line));  // the space between breaks
      if (word.empty()) {
        line.clear();
        line_started = false;
        continue;
      }
      // A word wider than the line is split where it stops fitting.
      while (!fits(word) && word.size() > 1) {
        // Each piece takes at least one code point, even one that does not fit, and always leaves
        // at least one in `word`, so the loop ends.
        std::size_t take = 1;
        while (take + 1 < word.size() && fits(std::u32string_view(word).substr(0, take + 1)))
          ++take;
        lines.push_back(word.substr(0, take));
        word.erase(0, take);
      }
      line = std::move(word);
      line_started = true;
    }
    // The last line is always kept. An empty paragraph still yields one empty line.
    if (line_started || lines.size() == first_line)
      lines.push_back(std::move(line));
  }
  return lines;
}

std::u32string elide(std::u32string_view line, float width, const MeasureText& width_of) {
  if (width_of(line) <= width)
    return std::u32string(line);
  static constexpr char32_t ellipsis[] = U"\u2026";
  // A width that is not a number fits nothing; the cap keeps the
  // conversion in range (wider lines returned above).
  float usable = std::isnan(width) ? 0.f : std::clamp(width, 0.f, 1e9f);
  // Example: width 50.7 with an 8-pixel ellipsis leaves a room of 42. Code points 10 wide each
  // keep 4, since a fifth would reach 50. When the room is negative, only the ellipsis remains,
  // even if it does not fit.
  int room = static_cast<int>(std::floor(usable)) - width_of(ellipsis);
  std::size_t keep = 0;
  int used = 0;
  while (keep < line.size()) {
    int next = width_of(line.substr(keep, 1));
    if (used + next > room)
      break;
    used += next;
    ++keep;
  }
  return std::u32string(line.substr(0, keep)) + ellipsis;
}

}  // namespace brannix::tk
