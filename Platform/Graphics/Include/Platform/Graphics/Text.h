#pragma once
// Font records and the text-layout flags shared by the drawing layer and the
// window layer's text measuring.

#include <cstdint>
#include <string_view>

#include "Platform/Graphics/Basics.h"

namespace Platform::Graphics {

// A font as asked for. lfHeight < 0: character height (em) in pixels;
// lfHeight > 0: cell height (ascent + descent); 0: the default size.
struct LOGFONTW {
  int32_t lfHeight = 0;
  int32_t lfWidth = 0;
  int32_t lfEscapement = 0;
  int32_t lfOrientation = 0;
  int32_t lfWeight = 0;
  uint8_t lfItalic = 0;
  uint8_t lfUnderline = 0;
  uint8_t lfStrikeOut = 0;
  uint8_t lfCharSet = 0;
  uint8_t lfOutPrecision = 0;
  uint8_t lfClipPrecision = 0;
  uint8_t lfQuality = 0;
  uint8_t lfPitchAndFamily = 0;
  char16_t lfFaceName[32] = {};
};

inline constexpr int32_t FW_DONTCARE = 0;
inline constexpr int32_t FW_NORMAL = 400;
inline constexpr int32_t FW_BOLD = 700;
inline constexpr int32_t FW_HEAVY = 900;

inline constexpr uint8_t DEFAULT_CHARSET = 1;
inline constexpr uint8_t DEFAULT_QUALITY = 0;
inline constexpr uint8_t NONANTIALIASED_QUALITY = 3;
inline constexpr uint8_t ANTIALIASED_QUALITY = 4;

// Metrics of the font selected into a device context, in pixels.
struct TEXTMETRICW {
  int32_t tmHeight = 0;  // ascent + descent
  int32_t tmAscent = 0;
  int32_t tmDescent = 0;
  int32_t tmInternalLeading = 0;  // cell height minus character height
  int32_t tmExternalLeading = 0;
  int32_t tmAveCharWidth = 0;
  int32_t tmMaxCharWidth = 0;
  int32_t tmWeight = 0;
  uint8_t tmItalic = 0;
  uint8_t tmUnderlined = 0;
};

// Text layout flags (DrawTextW).
inline constexpr uint32_t DT_TOP = 0x0;
inline constexpr uint32_t DT_LEFT = 0x0;
inline constexpr uint32_t DT_CENTER = 0x1;
inline constexpr uint32_t DT_RIGHT = 0x2;
inline constexpr uint32_t DT_VCENTER = 0x4;
inline constexpr uint32_t DT_BOTTOM = 0x8;
inline constexpr uint32_t DT_WORDBREAK = 0x10;
inline constexpr uint32_t DT_SINGLELINE = 0x20;
inline constexpr uint32_t DT_EXPANDTABS = 0x40;
inline constexpr uint32_t DT_NOCLIP = 0x100;
inline constexpr uint32_t DT_CALCRECT = 0x400;
inline constexpr uint32_t DT_NOPREFIX = 0x800;
inline constexpr uint32_t DT_EDITCONTROL = 0x2000;
inline constexpr uint32_t DT_PATH_ELLIPSIS = 0x4000;
inline constexpr uint32_t DT_END_ELLIPSIS = 0x8000;
inline constexpr uint32_t DT_WORD_ELLIPSIS = 0x40000;
inline constexpr uint32_t DT_HIDEPREFIX = 0x100000;
inline constexpr uint32_t DT_PREFIXONLY = 0x200000;

// Background modes.
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

// ---- Fonts ------------------------------------------------------------------
//
// Every face maps to DejaVu Sans (its bold face for weight 700 and above) at
// 96 dots per inch; an lfHeight of 0 means a character height of 12 pixels.
// Text runs left to right, glyph by glyph, without shaping.

HFONT CreateFontIndirectW(const LOGFONTW& logfont);
HFONT CreateFontW(int32_t height, int32_t width, int32_t escapement, int32_t orientation, int32_t weight,
                  uint32_t italic, uint32_t underline, uint32_t strikeOut, uint32_t charSet, uint32_t outPrecision,
                  uint32_t clipPrecision, uint32_t quality, uint32_t pitchAndFamily, const char16_t* face);
bool GetObject(HFONT font, LOGFONTW* out);
bool GetTextMetricsW(HDC dc, TEXTMETRICW* out);
// Width of the text and the cell height of the selected font; count -1: up
// to the terminating 0.
bool GetTextExtentPoint32W(HDC dc, const char16_t* text, int count, SIZE* out);
// Text with its cell's top-left corner at (x, y), in the text colour, on the
// background colour when the background mode is OPAQUE.
bool TextOutW(HDC dc, int32_t x, int32_t y, const char16_t* text, int count);

// Lays out and draws text in a rectangle (or, with DT_CALCRECT, only sets
// the rectangle's right and bottom to what the text needs). Answers the
// text's height, or with DT_VCENTER / DT_BOTTOM the distance from the
// rectangle's top to the text's bottom; 0 on failure. count -1: up to the
// terminating 0. "&x" shows x underlined and "&&" one "&" unless
// DT_NOPREFIX; a line too wide for the rectangle is shortened with "..." at
// its end (DT_END_ELLIPSIS), after its last whole word (DT_WORD_ELLIPSIS) or
// in its middle, keeping the text after the last "\" (DT_PATH_ELLIPSIS).
int DrawTextW(HDC dc, const char16_t* text, int count, RECT* rect, uint32_t format);
inline int DrawTextW(HDC dc, std::u16string_view text, RECT* rect, uint32_t format) {
  return DrawTextW(dc, text.data(), static_cast<int>(text.size()), rect, format);
}

// Measuring without a device context of one's own: DrawTextW with
// DT_CALCRECT in `font` (none: the system font).
int MeasureText(HFONT font, std::u16string_view text, RECT* rect, uint32_t format);
SIZE MeasureTextExtent(HFONT font, std::u16string_view text);
// Metrics and widths of a font or of a font record (none: the system font).
bool GetFontMetrics(HFONT font, TEXTMETRICW* out);
TEXTMETRICW FontMetricsOf(const LOGFONTW& logfont);
int32_t TextWidthOf(const LOGFONTW& logfont, std::u16string_view text);

}  // namespace Platform::Graphics
