// Drawing-object services for the window layer, from Platform/Graphics.

#include "GraphicsBridge.h"

#include <algorithm>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Graphics/Text.h"

namespace Platform::Window::Internal {

bool RegionContainsPoint(HRGN region, POINT point) { return Graphics::PtInRegion(region, point.x, point.y); }

void DeleteRegionObject(HRGN region) { Graphics::DeleteObject(region); }

HBITMAP MakeBitmap(int32_t width, int32_t height, const Graphics::Pixel* pixels) {
  return Graphics::CreateBitmapFromPixels(width, height, pixels);
}

HICON MakeIcon(int32_t width, int32_t height, const Graphics::Pixel* pixels) {
  return Graphics::CreateIconFromPixels(width, height, pixels);
}

SIZE BitmapSize(HBITMAP bitmap) { return Graphics::GetBitmapDimensions(bitmap); }

HBITMAP DuplicateBitmap(HBITMAP bitmap) { return Graphics::CopyBitmap(bitmap); }

void DeleteBitmapObject(HBITMAP bitmap) { Graphics::DeleteObject(bitmap); }

// Builds the font for a dialog from a size in points. A size of 9 gives 9 * 96 / 72 = 12, stored
// as -12, because a negative height asks for the character height without the internal leading.
// The caller owns the handle and gives it back through DeleteFontObject.
HFONT MakeDialogFont(const std::u16string& face, int32_t pointSize, int32_t weight, bool italic) {
  Graphics::LOGFONTW f;
  // Points at 96 dots per inch, as a character height.
  f.lfHeight = -Graphics::MulDiv(pointSize, 96, 72);
  f.lfWeight = weight;
  f.lfItalic = italic ? 1 : 0;
  f.lfCharSet = Graphics::DEFAULT_CHARSET;
  // A longer face name is cut to 31 units, which leaves the last place of the 32-unit field for
  // the ending zero.
  const size_t n = std::min<size_t>(face.size(), 31);
  std::copy_n(face.begin(), n, f.lfFaceName);
  f.lfFaceName[n] = 0;
  return Graphics::CreateFontIndirectW(f);
}

void DeleteFontObject(HFONT font) { Graphics::DeleteObject(font); }

// A null font gives false without asking the graphics layer.
bool DescribeFont(HFONT font, Graphics::LOGFONTW* out) { return font && Graphics::GetObject(font, out); }

void DestroyIconObject(HICON icon) { Graphics::DestroyIcon(icon); }

}  // namespace Platform::Window::Internal
