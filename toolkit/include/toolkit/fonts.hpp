#pragma once

// Fonts: TrueType faces registered from memory and rendered by FreeType.
// Text is shaped the simple way: UTF-8 to code points, one glyph per code
// point, integer advances, no kerning.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brannix::tk {

template <class T>
using Result = std::expected<T, std::string>;

// One rendered glyph: coverage 0..255, row-major, placed relative to the
// pen position on the baseline (left to the right, top above the baseline).
struct Glyph {
  int advance = 0;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> coverage;
};

struct FontFile;

// A face at one size.
class Font {
 public:
  Font(std::shared_ptr<const FontFile> file, float size);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  [[nodiscard]] const std::string& family() const;
  [[nodiscard]] float size() const { return pixel_size; }
  // Whole pixels from the face's ascender and descender at this size.
  [[nodiscard]] int ascent() const { return ascent_pixels; }
  [[nodiscard]] int descent() const { return descent_pixels; }
  [[nodiscard]] int line_height() const { return ascent_pixels + descent_pixels; }

  [[nodiscard]] bool has_glyph(char32_t code_point) const;
  // Missing code points give the face's empty .notdef glyph.
  [[nodiscard]] const Glyph& glyph(char32_t code_point) const;
  [[nodiscard]] int advance(char32_t code_point) const { return glyph(code_point).advance; }
  [[nodiscard]] int text_width(std::u32string_view text) const;

 private:
  struct Face;
  std::shared_ptr<const FontFile> file;
  std::unique_ptr<Face> face;
  float pixel_size;
  int ascent_pixels = 0;
  int descent_pixels = 0;
  mutable std::unordered_map<char32_t, Glyph> glyphs;
};

// The fonts a window's renderer knows, found by family name.
class FontCollection {
 public:
  FontCollection();
  ~FontCollection();
  FontCollection(const FontCollection&) = delete;
  FontCollection& operator=(const FontCollection&) = delete;

  // Copies the data. Fails when FreeType does not take it as a font.
  [[nodiscard]] Result<void> add(std::span<const std::uint8_t> data);

  [[nodiscard]] bool has_family(std::string_view family) const;
  [[nodiscard]] std::vector<std::string> families() const;
  // The face named `family` at `size`; an unknown family falls back to
  // `fallback_family`, then to the first font added. Null without fonts
  // and for a size outside (0, 65535].
  [[nodiscard]] const Font* font(std::string_view family, float size, std::string_view fallback_family = {}) const;

 private:
  std::vector<std::shared_ptr<const FontFile>> files;
  mutable std::map<std::pair<std::string, float>, std::unique_ptr<Font>> sized;
};

// The three pixel fonts built into the program from X11 misc-fixed.
namespace pixel_fonts {

struct EmbeddedFont {
  std::string_view family;  // as stored in the font's name table
  std::span<const std::uint8_t> data;
};

// 1024 units per em, ascender 576, descender -128: 11-pixel lines at 16.
[[nodiscard]] EmbeddedFont default_font();
// 16 units per em, ascender 12, descender -2: 14-pixel lines at 16; the only
// one with "›" and "•".
[[nodiscard]] EmbeddedFont second_font();
// 1024 units per em, ascender 832, descender -192: 16-pixel lines at 16.
[[nodiscard]] EmbeddedFont third_font();

}  // namespace pixel_fonts

// UTF-8 to code points; a malformed sequence becomes U+FFFD.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);
[[nodiscard]] std::string encode_utf8(std::u32string_view text);

// Line breaking over integer advances. `width_of` measures a run of code
// points.
using MeasureText = std::function<int(std::u32string_view)>;

// Word wrap: lines break at "\n" and between words where the next word
// would pass `width`; the breaking space is dropped; a word wider than
// `width` is split (at least one code point per line).
[[nodiscard]] std::vector<std::u32string> wrap_text(std::u32string_view text, float width, const MeasureText& width_of);
// Lines split at "\n" only.
[[nodiscard]] std::vector<std::u32string> split_lines(std::u32string_view text);
// The line cut so that it and a trailing "…" fit `width`; unchanged when
// it fits already.
[[nodiscard]] std::u32string elide(std::u32string_view line, float width, const MeasureText& width_of);

}  // namespace brannix::tk
