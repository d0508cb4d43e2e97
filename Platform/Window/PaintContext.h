#pragma once
// The drawing layer's side of paint begin and end (private to the window
// layer): a device context for the window's client area clipped to the
// update area, and its release.

#include <vector>

#include "Platform/Window/Types.h"

namespace Platform::Window::Internal {

HDC OpenPaintContext(HWND window, const std::vector<RECT>& area);
void ClosePaintContext(HWND window, HDC dc);

}  // namespace Platform::Window::Internal
