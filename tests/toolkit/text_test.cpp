/*
 * Checks the text helpers from fonts.hpp. UTF-8 decoding replaces malformed bytes, and encoding
 * round-trips. Word wrap and elision measure text through a width callback. The tests pass
 * six_each, so widths are plain multiples of 6 and every break point can be worked out by hand.
 */
#include <limits>

#include <gtest/gtest.h>

#include "toolkit/fonts.hpp"

namespace brannix::tk {
namespace {

// Every code point is 6 wide, as in the default pixel font.
int six_each(std::u32string_view run) {
  return static_cast<int>(run.size()) * 6;
}

std::vector<std::string> utf8_lines(const std::vector<std::u32string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    out.push_back(encode_utf8(line));
  return out;
}

TEST(Utf8, DecodesAndReplacesMalformedSequences) {
  struct Case {
    std::string input;
    std::u32string expected;
  };
  for (const Case& c :
       {Case{"abc", U"abc"}, Case{"\u203a \u2026", U"\u203a \u2026"}, Case{"\xf0\x9f\x98\x80", U"\U0001F600"},
        Case{"a\xffz", U"a\uFFFDz"}, Case{"\xe2\x80", U"\uFFFD\uFFFD"}, Case{"\xc0\xaf", U"\uFFFD\uFFFD"},
        Case{"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"}, Case{"", U""}}) {
    // A truncated three-byte sequence gives two replacements. An overlong two-byte form gives two,
    // and an encoded surrogate gives three.
    EXPECT_EQ(decode_utf8(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(encode_utf8(U"x\u2014\U0001F600"), "x\u2014\U0001F600");
}

TEST(WordWrap, BreaksAsTheTextPanelNeeds) {
  struct Case {
    const char* text;
    float width;
    std::vector<std::string> lines;
  };
  for (const Case& c : {
           Case{"", 60, {""}},
           Case{"one two three", 60, {"one two", "three"}},  // the breaking space goes
           Case{"one two three", 78, {"one two three"}},
           Case{"a\nb", 60, {"a", "b"}},
           Case{"a\n\nb", 60, {"a", "", "b"}},
           Case{"abcdefghijkl", 30, {"abcde", "fghij", "kl"}},  // an over-long word is split
           Case{"ab abcdefghijkl", 30, {"ab", "abcde", "fghij", "kl"}},
           Case{"abc", 0, {"a", "b", "c"}},  // never an empty line from a split
           // Spaces at a break all go: no blank line, no leading space.
           Case{"aaa  bbb", 18, {"aaa", "bbb"}},
           Case{"aaa   bbb", 18, {"aaa", "bbb"}},
           Case{"aaa ", 18, {"aaa"}},
           Case{"aaa bbb  \nc", 42, {"aaa bbb", "c"}},
           Case{"a  b", 60, {"a  b"}},  // inside a line they stay
           Case{" a", 60, {" a"}},
       }) {
    // At 6 pixels a code point, a width of 60 fits 10 of them, 78 fits the 13 of "one two three"
    // exactly, and 30 fits 5. A width of 0 still places one code point per line.
    EXPECT_EQ(utf8_lines(wrap_text(decode_utf8(c.text), c.width, six_each)), c.lines) << c.text << " @" << c.width;
  }
}

TEST(Elide, EndsWithAnEllipsisOnlyWhenTooWide) {
  struct Case {
    const char* text;
    float width;
    const char* shown;
  };
  for (const Case& c : {Case{"short", 30, "short"}, Case{"longer text", 30, "long\u2026"},
                        Case{"longer text", 35.9f, "long\u2026"}, Case{"xy", 3, "\u2026"}, Case{"xy", -1e20f, "\u2026"},
                        Case{"xy", std::numeric_limits<float>::quiet_NaN(), "\u2026"}}) {
    // "long" plus the ellipsis is 5 * 6 = 30 pixels. At 35.9 a fifth letter would need 36, so the
    // result stays "long…". Widths of 3, negative or NaN leave only the ellipsis.
    EXPECT_EQ(encode_utf8(elide(decode_utf8(c.text), c.width, six_each)), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace brannix::tk
