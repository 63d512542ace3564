/*
 * Checks the embedded pixel fonts and FontCollection. The parameterised test loads each font on
 * its own and checks its metrics at size 16 and which glyphs it has. It also checks that every
 * advance matches, that coverage is fully on or off, and that ink stays inside the line box. The
 * other tests cover lookup by family, fallback, size scaling and its limits, and refusing data
 * that is not a font.
 */
#include <limits>

#include <gtest/gtest.h>

#include "toolkit/fonts.hpp"

namespace brannix::tk {
namespace {

// Expected values at size 16; has_marker_and_bullet says whether U+203A and U+2022 must exist.
struct FontCase {
  const char* name;
  pixel_fonts::EmbeddedFont (*font)();
  int line_height;
  int ascent;
  int advance;
  bool has_marker_and_bullet;
};

class PixelFontTest : public ::testing::TestWithParam<FontCase> {};

TEST_P(PixelFontTest, LoadsWithItsGridAndCoverage) {
  const FontCase& c = GetParam();
  FontCollection fonts;
  auto embedded = c.font();
  ASSERT_TRUE(fonts.add(embedded.data).has_value());
  ASSERT_EQ(fonts.families(), std::vector<std::string>{std::string(embedded.family)});
  const Font* font = fonts.font(embedded.family, 16);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->line_height(), c.line_height);
  EXPECT_EQ(font->ascent(), c.ascent);

  // Every printable ASCII character, 0x20 to 0x7e, must have a glyph.
  for (char32_t code = 0x20; code < 0x7f; ++code)
    EXPECT_TRUE(font->has_glyph(code)) << static_cast<int>(code);
  EXPECT_TRUE(font->has_glyph(U'\u2026'));
  EXPECT_TRUE(font->has_glyph(U'\u2014'));
  EXPECT_EQ(font->has_glyph(U'\u203a'), c.has_marker_and_bullet);
  EXPECT_EQ(font->has_glyph(U'\u2022'), c.has_marker_and_bullet);

  // Whole-pixel advances and outlines on the pixel grid: every pixel is
  // either untouched or fully covered.
  std::u32string sample = U"…—›•";
  for (char32_t code = 0x20; code < 0x7f; ++code)
    sample += code;
  for (char32_t code = 0xa0; code < 0x100; ++code)
    sample += code;
  for (char32_t code : sample) {
    const Glyph& glyph = font->glyph(code);
    EXPECT_EQ(glyph.advance, c.advance) << static_cast<int>(code);
    for (std::uint8_t coverage : glyph.coverage)
      EXPECT_TRUE(coverage == 0 || coverage == 255) << static_cast<int>(code) << " " << int(coverage);
  }
  // Ink stays inside the line box.
  const Glyph& underscore = font->glyph(U'_');
  // The underscore's extent below top must fit in the descent, and the M's top in the ascent.
  EXPECT_LE(underscore.height - underscore.top, font->descent());
  EXPECT_LE(font->glyph(U'M').top, font->ascent());
}

INSTANTIATE_TEST_SUITE_P(Fonts, PixelFontTest,
                         ::testing::Values(FontCase{"default", pixel_fonts::default_font, 11, 9, 6, false},
                                           FontCase{"second", pixel_fonts::second_font, 14, 12, 7, true},
                                           FontCase{"third", pixel_fonts::third_font, 16, 13, 9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FontCollection, FindsFamiliesByNameAndFallsBack) {
  FontCollection fonts;
  EXPECT_EQ(fonts.font("anything", 16), nullptr);
  // third_font is added first, so it answers when no family matches and no fallback is given.
  ASSERT_TRUE(fonts.add(pixel_fonts::third_font().data).has_value());
  ASSERT_TRUE(fonts.add(pixel_fonts::default_font().data).has_value());
  EXPECT_EQ(fonts.font(pixel_fonts::default_font().family, 16)->line_height(), 11);
  // Unknown family: the fallback, else the first font added.
  EXPECT_EQ(fonts.font("No Such", 16, pixel_fonts::default_font().family)->line_height(), 11);
  // 16 is third_font's line height, so the first font added answered.
  EXPECT_EQ(fonts.font("No Such", 16)->line_height(), 16);
  // Doubling the size doubles the line height, 11 to 22.
  EXPECT_EQ(fonts.font(pixel_fonts::default_font().family, 32)->line_height(), 22);
  // Sizes FreeType cannot hold give no face, not one with garbage metrics.
  for (float size :
       {0.f, -16.f, 65536.f, 1e12f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    EXPECT_EQ(fonts.font(pixel_fonts::default_font().family, size), nullptr) << size;
  // 65535 is still accepted while 65536 is refused; 45056 equals 11 × 65536 / 16.
  EXPECT_EQ(fonts.font(pixel_fonts::default_font().family, 65535)->line_height(), 36864 + 8192);
}

TEST(FontCollection, RefusesWhatIsNotAFont) {
  FontCollection fonts;
  std::vector<std::uint8_t> junk(64, 0x42);
  // 64 copies of one byte carry no font header, so add must fail.
  auto added = fonts.add(junk);
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().find("FreeType"), std::string::npos);
  EXPECT_TRUE(fonts.families().empty());
}

}  // namespace
}  // namespace brannix::tk
