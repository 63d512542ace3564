/*
 * Checks the UTF-8 text helpers with literal inputs. Counting, padding and truncating work by code
 * point rather than by byte. Lossy decoding replaces bad sequences with U+FFFD, control characters
 * are replaced, and debug quoting escapes what a message cannot show. Case matching folds ASCII
 * letters only.
 */
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace brannix {
namespace {

TEST(Text, CountsCodePointsNotBytes) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  // Each of these characters takes more than one byte, yet each counts once.
  EXPECT_EQ(char_count("ä—…"), 3u);
  EXPECT_EQ(char_count("\xF0\x9F\x98\x80"), 1u);
}

TEST(Text, PadsByCodePoints) {
  EXPECT_EQ(pad_right("ä", 3), "ä  ");
  EXPECT_EQ(pad_left("—", 2), " —");
  // Padding never truncates: text already wider than the width comes back unchanged.
  EXPECT_EQ(pad_right("long", 2), "long");
}

TEST(Text, TakesWholeCodePoints) {
  EXPECT_EQ(take_chars("ääää", 2), "ää");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(Text, LossyDecodingReplacesEachBadSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The overlong and surrogate rows expect one U+FFFD per byte, not one per sequence, because no
  // prefix of those sequences is valid.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC3", "\uFFFD"},                      // truncated
      {"\xC0\x80", "\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xC3\xA4", "ä"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Text, ReplacesControlCharacters) {
  // ESC and DEL become U+FFFD and the tab becomes a space, so the rest of the escape sequence,
  // "[2J", stays as plain printable text.
  EXPECT_EQ(replace_control_chars("a\x1b[2Jb\tc\x7f"), "a\uFFFD[2Jb c\uFFFD");
  // A C1 control spelled in two bytes is replaced as one character, so it gives one U+FFFD rather
  // than two.
  EXPECT_EQ(replace_control_chars("\xC2\x9B"
                                  "x"),
            "\uFFFDx");
  EXPECT_EQ(replace_control_chars("ok — fine"), "ok — fine");
}

TEST(Text, DebugQuotingEscapesWhatAMessageCannotShow) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b[2J", R"("\u{1}\u{1b}[2J")"},
      {"\x7f", R"("\u{7f}")"},
      // C1 controls are code points, not the bytes that spell them.
      {"\xC2\x80\xC2\x9F", R"("\u{80}\u{9f}")"},
      {"\xC2\xA0é—", "\"\xC2\xA0é—\""},
      // An invalid byte is kept as it came, not taken for a control.
      {"\xC2", "\"\xC2\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
}

TEST(Text, AsciiCaseInsensitiveMatchOnly) {
  EXPECT_TRUE(equals_ignore_ascii_case("MiNiMaL", "minimal"));
  EXPECT_FALSE(equals_ignore_ascii_case("minimal-extra", "minimal"));
  // Only ASCII letters fold, so the two umlauts differ and ascii_lower leaves Ä as it is.
  EXPECT_FALSE(equals_ignore_ascii_case("Ä", "ä"));
  EXPECT_EQ(ascii_lower("SLC Ä"), "slc Ä");
}

}  // namespace
}  // namespace brannix
