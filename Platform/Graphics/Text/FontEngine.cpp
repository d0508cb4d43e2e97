/*
 * Turns font requests into measured faces and characters into coverage bitmaps. ResolveFace picks
 * one of two opened files and works out pixel metrics, without rendering; FontFace::GlyphFor later
 * passes that face's file, size and mono flag to a single engine, which returns a cached glyph or
 * renders one. The engine opens its files once, on first use. One mutex guards the cache and the
 * FreeType rendering, so glyphs may be requested from several threads.
 */
#include "Text/FontEngine.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Platform::Graphics::Detail {
namespace {

constexpr int64_t kDefaultEm64 = 12 * 64;
// Rendered glyphs kept at most; past it the cache starts afresh.
constexpr size_t kGlyphCacheLimit = 16384;

// Metrics are in font units, apart from the face itself. The defaults stand in when no file could
// be opened, so text layout still gets plausible sizes.
struct FaceFile {
  FT_Face face = nullptr;
  int32_t unitsPerEm = 2048;
  int32_t winAscent = 1901;
  int32_t winDescent = 483;
  int32_t averageWidth = 1038;
  int32_t maxAdvance = 2048;
  int32_t underlinePosition = -130;
  int32_t underlineThickness = 90;
};

// Holds what changes a glyph's pixels. Weight acts through fileIndex, and underline and strikeout
// are drawn by the text code, so fonts differing only in those share glyphs.
struct GlyphKey {
  int fileIndex;
  int64_t em64;
  bool mono;
  char32_t codePoint;
  bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
  size_t operator()(const GlyphKey& k) const noexcept {
    uint64_t h = static_cast<uint64_t>(k.codePoint) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(k.em64) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    // Doubling fileIndex leaves the low bit for mono: file 1 gives 2 or 3, file 0 gives 0 or 1.
    h ^= static_cast<uint64_t>(k.fileIndex * 2 + (k.mono ? 1 : 0)) + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

std::string FindFile(bool bold) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  // Both substitutions must run before FcFontMatch, which picks the nearest installed font, so the
  // result may be another family.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string file;
  if (match != nullptr) {
    FcChar8* path = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path != nullptr) {
      // The path belongs to the match, so it is copied before the match is destroyed.
      file = reinterpret_cast<const char*>(path);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return file;
}

class FontEngine {
 public:
  static FontEngine& Instance() {
    static FontEngine* engine = new FontEngine;  // lives as long as the glyphs it made
    return *engine;
  }

  const FaceFile* File(int index) const { return files_[index].face ? &files_[index] : nullptr; }
  // Without a bold file, bold text uses the regular one.
  int BoldIndex() const { return files_[1].face ? 1 : 0; }
  bool HasAny() const { return files_[0].face != nullptr; }

  std::shared_ptr<const Glyph> GlyphFor(const FontFace& font, char32_t cp) {
    const GlyphKey key{font.fileIndex, font.em64, font.mono, cp};
    // Held through Render as well as the lookup, because a face has one current size and one glyph
    // slot that each rendering overwrites.
    std::lock_guard lock(mutex_);
    auto it = glyphs_.find(key);
    if (it != glyphs_.end()) return it->second;
    auto g = Render(font, cp);
    // Callers still holding a glyph keep it alive through their shared_ptr when the cache is
    // emptied.
    if (glyphs_.size() >= kGlyphCacheLimit) glyphs_.clear();
    glyphs_.emplace(key, g);
    return g;
  }

  size_t CachedCount() const {
    std::lock_guard lock(mutex_);
    return glyphs_.size();
  }

 private:
  FontEngine() {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return;
    }
    // Fontconfig only finds the two files; its configuration is let go at
    // once, as nothing else in the process asks it anything.
    FcInit();
    const std::string regular = FindFile(false), bold = FindFile(true);
    FcFini();
    Open(0, regular);
    Open(1, bold);
  }

  void Open(int index, const std::string& path) {
    if (path.empty() || library_ == nullptr) return;
    FT_Face face = nullptr;
    // Bitmap-only fonts are refused, since Render asks for arbitrary sizes. The slot then keeps
    // its null face, which marks it as absent.
    if (FT_New_Face(library_, path.c_str(), 0, &face) != 0 || !FT_IS_SCALABLE(face)) {
      if (face) FT_Done_Face(face);
      return;
    }
    FaceFile& f = files_[index];
    f.face = face;
    f.unitsPerEm = face->units_per_EM ? face->units_per_EM : 2048;
    f.underlinePosition = face->underline_position;
    f.underlineThickness = face->underline_thickness;
    f.maxAdvance = face->max_advance_width;
    // FreeType reports version 0xFFFF when the font has no usable OS/2 table.
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        os2 != nullptr && os2->version != 0xFFFF) {
      f.winAscent = os2->usWinAscent;
      f.winDescent = os2->usWinDescent;
      f.averageWidth = os2->xAvgCharWidth;
    } else {
      f.winAscent = face->ascender;
      // FreeType's descender is negative below the baseline, while winDescent is a positive
      // distance.
      f.winDescent = -face->descender;
      f.averageWidth = f.unitsPerEm / 2;
    }
  }

  // Needs mutex_ held. Failures yield a glyph with empty coverage, never null, and that result is
  // cached too.
  std::shared_ptr<Glyph> Render(const FontFace& font, char32_t cp) {
    auto g = std::make_shared<Glyph>();
    if (font.fileIndex < 0 || !files_[font.fileIndex].face) {
      // Half the character height: 12 pixels is em64 768, giving an advance of 6.
      g->advance = static_cast<int32_t>(font.em64 / 128);
      return g;
    }
    FT_Face face = files_[font.fileIndex].face;
    // At 72 dpi a point equals a pixel, so em64 passes straight through as 26.6 fixed point.
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(font.em64), 72, 72);
    const FT_UInt index = FT_Get_Char_Index(face, cp);
    const FT_Int32 load = FT_LOAD_DEFAULT | (font.mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
    if (FT_Load_Glyph(face, index, load) != 0) return g;
    FT_GlyphSlot slot = face->glyph;
    // Rounds 26.6 to whole pixels: 480 (7.5 pixels) becomes 8.
    g->advance = static_cast<int32_t>((slot->advance.x + 32) >> 6);
    if (FT_Render_Glyph(slot, font.mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) != 0) return g;
    const FT_Bitmap& bm = slot->bitmap;
    g->left = slot->bitmap_left;
    g->top = slot->bitmap_top;
    g->width = static_cast<int32_t>(bm.width);
    g->height = static_cast<int32_t>(bm.rows);
    g->coverage.assign(static_cast<size_t>(g->width) * g->height, 0);
    for (int32_t y = 0; y < g->height; ++y) {
      // Rows step by pitch, which can exceed the width because of padding.
      const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
      for (int32_t x = 0; x < g->width; ++x) {
        uint8_t a = 0;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
          // Eight pixels to a byte, leftmost in the high bit: x = 10 tests 0x20 in byte 1.
          a = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        } else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
          a = bm.num_grays == 256 ? row[x] : static_cast<uint8_t>(row[x] * 255 / std::max(1, bm.num_grays - 1));
        }
        g->coverage[static_cast<size_t>(y) * g->width + x] = a;
      }
    }
    return g;
  }

  FT_Library library_ = nullptr;
  // Written only by the constructor, so File, BoldIndex and HasAny read it without the lock.
  FaceFile files_[2];
  mutable std::mutex mutex_;  // FreeType faces are not shared between threads unlocked
  std::unordered_map<GlyphKey, std::shared_ptr<const Glyph>, GlyphKeyHash> glyphs_;
};

// Font units to rounded pixels: 1901 units at em64 832 (13 pixels) and 2048 units per em is 12.07,
// giving 12.
int32_t Scale(int64_t units, int64_t em64, int32_t unitsPerEm) {
  return static_cast<int32_t>(
      std::llround(static_cast<double>(units) * static_cast<double>(em64) / 64.0 / static_cast<double>(unitsPerEm)));
}

}  // namespace

std::shared_ptr<const Glyph> FontFace::GlyphFor(char32_t codePoint) const {
  return FontEngine::Instance().GlyphFor(*this, codePoint);
}

std::shared_ptr<const FontFace> ResolveFace(const LOGFONTW& lf) {
  auto& engine = FontEngine::Instance();
  auto f = std::make_shared<FontFace>();
  f->weight = lf.lfWeight == FW_DONTCARE ? FW_NORMAL : lf.lfWeight;
  // Index -1 means no regular file was opened; it selects the default metrics below and blank
  // glyphs in Render.
  f->fileIndex = !engine.HasAny() ? -1 : f->weight >= FW_BOLD ? engine.BoldIndex() : 0;
  f->mono = lf.lfQuality == NONANTIALIASED_QUALITY;
  f->underline = lf.lfUnderline != 0;
  f->strikeOut = lf.lfStrikeOut != 0;
  const FaceFile* file = f->fileIndex >= 0 ? engine.File(f->fileIndex) : nullptr;
  static const FaceFile kNoFile{};
  const FaceFile& m = file ? *file : kNoFile;
  const int32_t cellUnits = m.winAscent + m.winDescent;
  // Heights are clamped to what a screen can show; a record from outside
  // must not ask the rasteriser for glyphs miles high.
  const int32_t height = std::clamp(lf.lfHeight, -2048, 2048);
  // A negative height is the character height itself; a positive one is the whole cell, ascent
  // plus descent.
  if (height < 0) {
    f->em64 = int64_t{-height} * 64;
  } else if (height > 0) {
    // With the default metrics, height 16 gives 16 * 64 * 2048 / 2384, rounded to 880, or 13.75
    // pixels per em.
    f->em64 = std::max<int64_t>(64, std::llround(static_cast<double>(height) * 64.0 * m.unitsPerEm / cellUnits));
  } else {
    f->em64 = kDefaultEm64;
  }
  f->ascent = Scale(m.winAscent, f->em64, m.unitsPerEm);
  // Taking the remainder makes the cell exactly the requested height, which rounding both parts
  // separately could miss: 16 - 13 = 3.
  f->descent = height > 0 ? height - f->ascent : Scale(m.winDescent, f->em64, m.unitsPerEm);
  f->internalLeading = std::max(0, f->Height() - static_cast<int32_t>((f->em64 + 32) / 64));
  f->averageWidth = std::max(1, Scale(m.averageWidth, f->em64, m.unitsPerEm));
  f->maxWidth = std::max(1, Scale(m.maxAdvance, f->em64, m.unitsPerEm));
  // The font gives a negative position below the baseline; the sign is flipped and at least one
  // pixel kept.
  f->underlinePosition = std::max(1, Scale(-m.underlinePosition, f->em64, m.unitsPerEm));
  f->underlineThickness = std::max(1, Scale(m.underlineThickness, f->em64, m.unitsPerEm));
  return f;
}

size_t CachedGlyphCount() { return FontEngine::Instance().CachedCount(); }

}  // namespace Platform::Graphics::Detail
