#pragma once
// Icons: pictures with an alpha channel, drawn blended over what lies
// beneath, and the icons of program files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/Graphics/Basics.h"
#include "Platform/Graphics/Images.h"

namespace Platform::Graphics {

// An icon holding a copy of the pixels (rows top-down, straight alpha).
HICON CreateIconFromPixels(int32_t width, int32_t height, const Pixel* pixels);
HICON CreateIconFromImage(const Image& image);
HICON CopyIcon(HICON icon);
bool DestroyIcon(HICON icon);
SIZE GetIconDimensions(HICON icon);  // (0, 0) for none
bool ReadIconPixels(HICON icon, std::vector<Pixel>* out, SIZE* size = nullptr);

inline constexpr uint32_t DI_MASK = 1;
inline constexpr uint32_t DI_IMAGE = 2;
inline constexpr uint32_t DI_NORMAL = 3;

// Draws the icon scaled to cx x cy (0: its own size) with its alpha
// blended over the destination; DI_MASK alone blackens the opaque part. A
// brush first fills the destination rectangle.
bool DrawIconEx(HDC dc, int32_t x, int32_t y, HICON icon, int32_t cx, int32_t cy, uint32_t step, HBRUSH brush,
                uint32_t flags);
bool DrawIcon(HDC dc, int32_t x, int32_t y, HICON icon);

// One icon image as icon files and resources hold it: a device-independent
// bitmap (colour rows, then the 1-bit AND mask, the header's height counting
// both) or a PNG stream. Outside input: checked like any image file.
bool DecodeIconImage(const uint8_t* data, size_t size, Image* out, DecodeReport* report = nullptr);

// The icons of a program file (Windows-form path): the large (32 x 32) and
// small (16 x 16) icon of its icon group number `index` in the order of the
// resource tree, each made from the group's nearest image. The running
// program's own file answers the icon it registered (below); any other file
// without icon groups none. index -1 answers the number of groups. Answers
// how many icons it made (at most 1 of each kind); the caller destroys them.
uint32_t ExtractIconExW(const char16_t* file, int index, HICON* large, HICON* small, uint32_t count);

// The running program's own icon, from its compiled-in resource table: a
// source asked at each extraction (the window layer registers one), or
// fixed pictures (tests). Fixed pictures win while they are set.
void SetRunningProgramIconSource(std::function<bool(Image* large, Image* small)> source);
void SetRunningProgramIcon(const Image& large, const Image& small);

}  // namespace Platform::Graphics
