#pragma once
// Faces on FreeType, found through fontconfig, and the process-wide glyph
// cache.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Graphics/Text.h"

namespace Platform::Graphics::Detail {

struct Glyph {
  int32_t advance = 0;  // pixels
  int32_t left = 0;     // bitmap's left edge from the pen position
  int32_t top = 0;      // bitmap's top edge above the baseline
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> coverage;  // width x height, 0..255
};

// One font at one size: the face file, its scale and its metrics.
class FontFace {
 public:
  int fileIndex = 0;  // 0 regular, 1 bold; -1 no font file at all
  int64_t em64 = 0;   // character height in 1/64 pixels
  bool mono = false;
  int32_t ascent = 0;
  int32_t descent = 0;
  int32_t internalLeading = 0;
  int32_t averageWidth = 0;
  int32_t maxWidth = 0;
  int32_t underlinePosition = 0;  // pixels below the baseline
  int32_t underlineThickness = 1;
  int32_t weight = FW_NORMAL;
  bool underline = false;
  bool strikeOut = false;

  int32_t Height() const { return ascent + descent; }
  // The glyph for a code point (the missing-glyph box when the face has
  // none); never null.
  std::shared_ptr<const Glyph> GlyphFor(char32_t codePoint) const;
  int32_t Advance(char32_t codePoint) const { return GlyphFor(codePoint)->advance; }
};

std::shared_ptr<const FontFace> ResolveFace(const LOGFONTW& logfont);

// Glyphs rendered so far, for tests of the cache.
size_t CachedGlyphCount();

}  // namespace Platform::Graphics::Detail
