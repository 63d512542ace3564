/*
 * Table-driven tests pin the menu's text helpers: byte sizes in binary units, timestamps cut to
 * minutes, Unicode-aware capitalizing, turning dashes into spaces, hex dumps and the check for the
 * minimal profile. Each table sends every row through one call and adds the input to the failure
 * message, so a failing row names itself.
 */
#include "core/menu/texts.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace brannix {
namespace {

TEST(FormatSize, Table) {
  // KiB, GiB and PiB are 2^10, 2^30 and 2^50. The last two rows show that PiB is the largest unit,
  // so UINT64_MAX (just under 2^64 = 16384 PiB) stays in PiB.
  constexpr std::uint64_t KiB = 1024, GiB = KiB * KiB * KiB, PiB = GiB * KiB * KiB;
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * KiB - 1, "1024.0 KiB"},  // rounds up but keeps its unit
      {4 * GiB, "4.0 GiB"},
      {PiB, "1.0 PiB"},
      {1024 * PiB, "1024.0 PiB"},
      {UINT64_MAX, "16384.0 PiB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(ShortTimestamp, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The text after the T is kept only when it has five characters (HH:MM), and the T becomes a
  // space. A shorter tail is dropped along with the T, as in 14:0, and anything past five
  // characters is cut.
  const Case cases[] = {
      {"2025-01-31T14:05:09Z", "2025-01-31 14:05"},
      {"2025-01-31", "2025-01-31"},
      {"2025-01-31T14:0", "2025-01-31"},
      {"2025-01-31T14:05", "2025-01-31 14:05"},
      {"dateTäöüßxyz", "date äöüßx"},  // five characters, not five bytes
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(short_timestamp(c.in), c.out) << c.in;
}

TEST(ShortTimestamp, CountsCharactersAfterTheT) {
  // Four two-byte characters are eight bytes but fewer than five characters.
  EXPECT_EQ(short_timestamp("dTääää"), "d");
}

TEST(Capitalize, FullUnicodeMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Capitalizing uses full case mapping on the first character only. ß becomes SS, ǆ takes its
  // upper-case form rather than its title-case one, and ŉ becomes two characters. A leading digit
  // or capital is left as it is.
  const Case cases[] = {
      {"", ""},   {"minimal", "Minimal"}, {"ärger", "Ärger"}, {"ßtraße", "SStraße"},  // one character becomes two
      {"ǆ", "Ǆ"}, {"ŉx", "ʼNx"},          {"1abc", "1abc"},   {"Already", "Already"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capitalize(c.in), c.out) << c.in;
}

TEST(Humanize, DashesBecomeSpaces) {
  EXPECT_EQ(humanize("release-candidate"), "Release candidate");
  // Every dash becomes a space, leading and trailing ones included. Only the first character is
  // capitalized, so a leading dash leaves the x in lower case.
  EXPECT_EQ(humanize("-x-"), " x ");
  EXPECT_EQ(humanize(""), "");
}

TEST(HexDump, SixteenBytesPerLine) {
  std::vector<std::uint8_t> bytes;
  // Each byte is i*15, so 0x00 to 0xe1 fill the first line and 0xf0, 0xff spill onto a second
  // line, whose offset 0010 is 16 in hex.
  for (int i = 0; i < 18; ++i)
    bytes.push_back(static_cast<std::uint8_t>(i * 15));
  const auto lines = hex_dump_lines(bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0000: 00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1");
  EXPECT_EQ(lines[1], "0010: f0 ff");
  EXPECT_TRUE(hex_dump_lines({}).empty());
}

TEST(MinimalProfile, AsciiCaseOnly) {
  EXPECT_TRUE(is_minimal_profile("minimal"));
  EXPECT_TRUE(is_minimal_profile("Minimal"));
  EXPECT_TRUE(is_minimal_profile("MINIMAL"));
  // Only the whole word matches, in any ASCII case.
  EXPECT_FALSE(is_minimal_profile("minimal-extra"));
  EXPECT_FALSE(is_minimal_profile(""));
}

}  // namespace
}  // namespace brannix
