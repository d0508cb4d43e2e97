// Drawing-object services for the window layer, until Platform/Graphics
// makes the objects.

#include "GraphicsBridge.h"

namespace Platform::Window::Internal {

bool RegionContainsPoint(HRGN, POINT) { return true; }
void DeleteRegionObject(HRGN) {}
HBITMAP MakeBitmap(int32_t, int32_t, const Graphics::Pixel*) { return HBITMAP{}; }
HICON MakeIcon(int32_t, int32_t, const Graphics::Pixel*) { return HICON{}; }
SIZE BitmapSize(HBITMAP) { return SIZE{}; }
HBITMAP DuplicateBitmap(HBITMAP) { return HBITMAP{}; }
void DeleteBitmapObject(HBITMAP) {}
HFONT MakeDialogFont(const std::u16string&, int32_t, int32_t, bool) { return HFONT{}; }
void DeleteFontObject(HFONT) {}
void DestroyIconObject(HICON) {}

}  // namespace Platform::Window::Internal
