#pragma once
// The few drawing-object services the window layer itself needs (window
// regions, resource pictures, picture copies, dialog fonts), in one place.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Graphics/Basics.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/Types.h"

namespace Platform::Window::Internal {

bool RegionContainsPoint(HRGN region, POINT point);  // window coordinates
void DeleteRegionObject(HRGN region);
HBITMAP MakeBitmap(int32_t width, int32_t height, const Graphics::Pixel* pixels);
HICON MakeIcon(int32_t width, int32_t height, const Graphics::Pixel* pixels);
SIZE BitmapSize(HBITMAP bitmap);
HBITMAP DuplicateBitmap(HBITMAP bitmap);
void DeleteBitmapObject(HBITMAP bitmap);
HFONT MakeDialogFont(const std::u16string& face, int32_t pointSize, int32_t weight, bool italic);
void DeleteFontObject(HFONT font);
bool DescribeFont(HFONT font, Graphics::LOGFONTW* out);
void DestroyIconObject(HICON icon);

}  // namespace Platform::Window::Internal
