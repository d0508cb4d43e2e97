// Text measuring on the drawing layer's fonts, so that controls lay out
// their lines with the widths the text is drawn in.

#include "Platform/Window/FontMeasurer.h"

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/TextMeasurer.h"

namespace Platform::Window {

namespace {

HFONT OrGuiFont(HFONT font) { return font ? font : HFONT(Graphics::GetStockObject(Graphics::DEFAULT_GUI_FONT)); }

class FontTextMeasurer final : public TextMeasurer {
 public:
  Graphics::TEXTMETRICW Metrics(HFONT font) override {
    Graphics::TEXTMETRICW m;
    if (!Graphics::GetFontMetrics(OrGuiFont(font), &m)) Graphics::GetFontMetrics(OrGuiFont({}), &m);
    return m;
  }
  Graphics::TEXTMETRICW Metrics(const Graphics::LOGFONTW& font) override { return Graphics::FontMetricsOf(font); }
  int32_t Width(HFONT font, std::u16string_view text) override {
    return Graphics::MeasureTextExtent(OrGuiFont(font), text).cx;
  }
  int32_t Width(const Graphics::LOGFONTW& font, std::u16string_view text) override {
    return Graphics::TextWidthOf(font, text);
  }
};

}  // namespace

void UseFontTextMeasurer() {
  static FontTextMeasurer* measurer = new FontTextMeasurer;  // used for the rest of the process
  SetTextMeasurer(measurer);
}

}  // namespace Platform::Window
