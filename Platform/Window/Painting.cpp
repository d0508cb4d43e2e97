// Device contexts of windows and the default drawing. The window layer keeps
// the message protocol around these; the drawing itself is filled in by the
// drawing layer (no context is made yet, so nothing is drawn).

#include "Platform/Window/Painting.h"

#include "PaintContext.h"

namespace Platform::Window {

namespace Internal {

HDC OpenPaintContext(HWND, const std::vector<RECT>&) { return HDC{}; }
void ClosePaintContext(HWND, HDC) {}

}  // namespace Internal

HDC GetDC(HWND) { return HDC{}; }
HDC GetWindowDC(HWND) { return HDC{}; }
bool ReleaseDC(HWND, HDC) { return true; }
bool DefaultEraseBackground(HWND, HDC) { return false; }
void PaintNonClient(HWND) {}
void PaintControl(HWND, HDC) {}
HBRUSH GetSystemColorBrush(int32_t) { return HBRUSH{}; }
HBRUSH DefaultControlColor(uint32_t, HDC) { return HBRUSH{}; }

}  // namespace Platform::Window
