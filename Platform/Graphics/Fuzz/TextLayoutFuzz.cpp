// Text from scripts, archives and servers laid out and drawn with any
// flags: the first four bytes are the layout flags, the next two the
// rectangle's width, the rest UTF-16 text (lone surrogates included).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Text.h"

using namespace Platform::Graphics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  uint32_t format = 0;
  std::memcpy(&format, data, 4);
  const int32_t width = static_cast<int32_t>(data[4] | (data[5] << 8)) - 64;
  std::vector<char16_t> text((size - 6) / 2);
  if (!text.empty()) std::memcpy(text.data(), data + 6, text.size() * 2);
  static HDC dc = [] {
    HDC d = CreateCompatibleDC(HDC{});
    SelectObject(d, CreateBitmap(96, 48));
    SelectObject(d, GetStockObject(DEFAULT_GUI_FONT));
    return d;
  }();
  RECT r{3, 2, 3 + width, 40};
  const int height = DrawTextW(dc, text.data(), static_cast<int>(text.size()), &r, format);
  if (height < 0) std::abort();
  RECT measured{3, 2, 3 + width, 40};
  if (MeasureText(HFONT(GetStockObject(DEFAULT_GUI_FONT)), std::u16string_view(text.data(), text.size()), &measured,
                  format & ~DT_CALCRECT) < 0) {
    std::abort();
  }
  return 0;
}
