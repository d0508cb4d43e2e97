// The fixed-width text measurer and the measurer in use.

#include "Platform/Window/TextMeasurer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Platform::Window {

namespace {

// Measures text by arithmetic alone: a font description is reduced to a cell height, from which
// ascent, descent and one width for all characters follow, while a font handle is always measured
// as a 13 high cell. That cell gives ascent 10, descent 3 and width 6. The measurer in use is a
// shared atomic pointer, and while it is null the built-in fixed-width one answers.
Graphics::TEXTMETRICW FixedMetrics(int32_t cell) {
  Graphics::TEXTMETRICW m;
  m.tmHeight = cell;
  m.tmAscent = (cell * 10 + 6) / 13;
  m.tmDescent = cell - m.tmAscent;
  m.tmAveCharWidth = std::max<int32_t>(1, static_cast<int32_t>(std::lround(cell * 6.0 / 13.0)));
  m.tmMaxCharWidth = m.tmAveCharWidth;
  m.tmWeight = Graphics::FW_NORMAL;
  return m;
}

// A negative height excludes internal leading and is scaled by 13/11, so -11 gives 13, the same as
// the default for 0.
int32_t CellOf(const Graphics::LOGFONTW& font) {
  if (font.lfHeight > 0) return font.lfHeight;
  if (font.lfHeight < 0) return std::max<int32_t>(1, static_cast<int32_t>(std::lround(-font.lfHeight * 13.0 / 11.0)));
  return 13;
}

FixedWidthMeasurer& Fixed() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static FixedWidthMeasurer* m = new FixedWidthMeasurer;
  return *m;
}

std::atomic<TextMeasurer*> g_measurer{nullptr};

}  // namespace

Graphics::TEXTMETRICW FixedWidthMeasurer::Metrics(HFONT) { return FixedMetrics(13); }

Graphics::TEXTMETRICW FixedWidthMeasurer::Metrics(const Graphics::LOGFONTW& font) {
  Graphics::TEXTMETRICW m = FixedMetrics(CellOf(font));
  m.tmWeight = font.lfWeight ? font.lfWeight : Graphics::FW_NORMAL;
  m.tmItalic = font.lfItalic;
  m.tmUnderlined = font.lfUnderline;
  return m;
}

// Counts UTF-16 units, so a surrogate pair is two characters wide.
int32_t FixedWidthMeasurer::Width(HFONT font, std::u16string_view text) {
  return Metrics(font).tmAveCharWidth * static_cast<int32_t>(text.size());
}

int32_t FixedWidthMeasurer::Width(const Graphics::LOGFONTW& font, std::u16string_view text) {
  return Metrics(font).tmAveCharWidth * static_cast<int32_t>(text.size());
}

// Takes no ownership: the measurer must outlive its use. Null brings back the fixed one.
void SetTextMeasurer(TextMeasurer* measurer) { g_measurer.store(measurer); }

TextMeasurer& GetTextMeasurer() {
  TextMeasurer* m = g_measurer.load();
  return m ? *m : Fixed();
}

}  // namespace Platform::Window
