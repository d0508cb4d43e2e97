#pragma once
// How controls measure text. The window layer lays out lines (edit and rich
// text wrapping, list rows, message boxes, menus) through this interface;
// the built-in one is fixed-width, and the drawing layer plugs in its fonts.

#include <cstdint>
#include <string_view>

#include "Platform/Graphics/Text.h"
#include "Platform/Window/Types.h"

namespace Platform::Window {

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // Metrics of a font object; none means the default GUI font.
  virtual Graphics::TEXTMETRICW Metrics(HFONT font) = 0;
  virtual Graphics::TEXTMETRICW Metrics(const Graphics::LOGFONTW& font) = 0;
  // Advance of a run on one line, in pixels (no prefix or tab handling).
  virtual int32_t Width(HFONT font, std::u16string_view text) = 0;
  virtual int32_t Width(const Graphics::LOGFONTW& font, std::u16string_view text) = 0;
};

// Every character of the default font is 6 pixels wide and a line 13 high
// (the dialog base units); a described font scales with its height.
class FixedWidthMeasurer final : public TextMeasurer {
 public:
  Graphics::TEXTMETRICW Metrics(HFONT font) override;
  Graphics::TEXTMETRICW Metrics(const Graphics::LOGFONTW& font) override;
  int32_t Width(HFONT font, std::u16string_view text) override;
  int32_t Width(const Graphics::LOGFONTW& font, std::u16string_view text) override;
};

// Null restores the fixed-width measurer. The measurer must outlive its use.
void SetTextMeasurer(TextMeasurer* measurer);
TextMeasurer& GetTextMeasurer();

}  // namespace Platform::Window
