/*
 * Wraps FreeType to turn registered font files into sized fonts and glyph bitmaps.
 * `FontCollection::add` copies the bytes, probes them once for the family name and for outlines,
 * and keeps the file. `font` picks a file by family with a fallback and caches one `Font` per
 * family and size. Each `Font` opens its own FreeType face over the shared bytes. It renders
 * glyphs on first use and caches them per code point.
 */
#include <cmath>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "toolkit/fonts.hpp"
#include "toolkit/invariant.hpp"

namespace brannix::tk {

namespace {

// One FreeType library for the process; the toolkit runs on one thread.
FT_Library freetype() {
  // The lambda runs once, on the first call. Every face in the process comes from this library.
  static FT_Library library = [] {
    FT_Library created = nullptr;
    if (FT_Init_FreeType(&created) != 0)
      die("FreeType does not start");
    return created;
  }();
  return library;
}

}  // namespace

struct FontFile {
  std::vector<std::uint8_t> data;
  std::string family;
};

struct Font::Face {
  FT_Face face = nullptr;
  ~Face() {
    if (face)
      FT_Done_Face(face);
  }
};

// The shared file keeps the bytes alive, because a FreeType memory face reads its buffer in place
// rather than copying it.
Font::Font(std::shared_ptr<const FontFile> file_data, float size)
    : file(std::move(file_data)), face(std::make_unique<Face>()), pixel_size(size) {
  if (FT_New_Memory_Face(freetype(), file->data.data(), static_cast<FT_Long>(file->data.size()), 0, &face->face) != 0)
    die("a registered font no longer loads");
  // 72 dpi: one point is one pixel.
  FT_Set_Char_Size(face->face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72);
  FT_Face f = face->face;
  // Font units convert to pixels at this size. Example: size 16, 2048 units per em and an ascender
  // of 1900 give 14.84, rounded up to 15. The small epsilon stops float error from pushing an
  // exact integer up by one.
  double scale = size / f->units_per_EM;
  ascent_pixels = static_cast<int>(std::ceil(f->ascender * scale - 1e-6));
  descent_pixels = static_cast<int>(std::ceil(-f->descender * scale - 1e-6));
}

Font::~Font() = default;

const std::string& Font::family() const {
  return file->family;
}

bool Font::has_glyph(char32_t code_point) const {
  return FT_Get_Char_Index(face->face, code_point) != 0;
}

// A glyph that fails to load is cached empty, with zero size and zero advance, so it is not
// retried.
const Glyph& Font::glyph(char32_t code_point) const {
  if (auto found = glyphs.find(code_point); found != glyphs.end())
    return found->second;
  Glyph glyph;
  FT_Face f = face->face;
  FT_UInt index = FT_Get_Char_Index(f, code_point);
  if (FT_Load_Glyph(f, index, FT_LOAD_RENDER | FT_LOAD_NO_HINTING | FT_LOAD_NO_AUTOHINT | FT_LOAD_NO_BITMAP) == 0) {
    FT_GlyphSlot slot = f->glyph;
    // The advance is 26.6 fixed point, rounded to the nearest pixel. Example: 1000 / 64 = 15.6,
    // and (1000 + 32) >> 6 = 16.
    glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = static_cast<int>(slot->bitmap.width);
    glyph.height = static_cast<int>(slot->bitmap.rows);
    glyph.coverage.resize(static_cast<std::size_t>(glyph.width) * glyph.height);
    for (int row = 0; row < glyph.height; ++row)
      for (int column = 0; column < glyph.width; ++column)
        glyph.coverage[row * glyph.width + column] = slot->bitmap.buffer[row * slot->bitmap.pitch + column];
  }
  return glyphs.emplace(code_point, std::move(glyph)).first->second;
}

int Font::text_width(std::u32string_view text) const {
  int width = 0;
  // The width is the sum of the per-code-point advances, with no kerning.
  for (char32_t c : text)
    width += advance(c);
  return width;
}

FontCollection::FontCollection() = default;
FontCollection::~FontCollection() = default;

// The probe face is closed straight away, and each `Font` later opens its own. Only outline fonts
// are accepted; an unreadable file is rejected with FreeType's error code.
Result<void> FontCollection::add(std::span<const std::uint8_t> data) {
  auto file = std::make_shared<FontFile>();
  file->data.assign(data.begin(), data.end());
  FT_Face face = nullptr;
  if (FT_Error error =
          FT_New_Memory_Face(freetype(), file->data.data(), static_cast<FT_Long>(file->data.size()), 0, &face);
      error != 0)
    return std::unexpected(std::string("not a font FreeType reads (FreeType error ") + std::to_string(error) + ")");
  bool scalable = FT_IS_SCALABLE(face);
  file->family = face->family_name ? face->family_name : "";
  FT_Done_Face(face);
  if (!scalable)
    return std::unexpected(std::string("font ") + file->family + " has no outlines");
  files.push_back(std::move(file));
  return {};
}

bool FontCollection::has_family(std::string_view family) const {
  for (const auto& file : files)
    if (file->family == family)
      return true;
  return false;
}

std::vector<std::string> FontCollection::families() const {
  std::vector<std::string> names;
  for (const auto& file : files)
    names.push_back(file->family);
  return names;
}

const Font* FontCollection::font(std::string_view family, float size, std::string_view fallback_family) const {
  // FreeType keeps pixel sizes in 16 bits; beyond that (or not a number)
  // there is no face to draw with.
  if (files.empty() || !(size > 0 && size <= 65535))
    return nullptr;
  const std::shared_ptr<const FontFile>* chosen = nullptr;
  // The requested family is tried first, then the fallback, then the first registered file. Empty
  // names match nothing.
  for (std::string_view wanted : {family, fallback_family}) {
    for (const auto& file : files)
      if (!wanted.empty() && file->family == wanted) {
        chosen = &file;
        break;
      }
    if (chosen)
      break;
  }
  if (!chosen)
    chosen = &files.front();
  // The cache key is the family name, not the file, so files sharing a family share the first
  // matching file's fonts. The returned pointer lives as long as the collection.
  auto key = std::make_pair((*chosen)->family, size);
  auto& slot = sized[key];
  if (!slot)
    slot = std::make_unique<Font>(*chosen, size);
  return slot.get();
}

}  // namespace brannix::tk
