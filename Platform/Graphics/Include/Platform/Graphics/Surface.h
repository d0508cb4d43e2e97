#pragma once
// Device contexts that draw into a window's surface: the window layer makes
// one per GetDC/BeginPaint with the window's place in its top-level
// window's surface bitmap and the part of it the window may paint.

#include <cstdint>

#include "Platform/Graphics/Basics.h"

namespace Platform::Graphics {

// A context drawing into `surface` with logical (0, 0) at `origin` (surface
// pixels), clipped to `visible` (surface pixels; copied; none: the whole
// surface). No bitmap can be selected into it. `owner` is the window's value,
// kept for the window layer.
HDC CreateSurfaceDC(HBITMAP surface, POINT origin, HRGN visible, uintptr_t owner);
// Replaces the visible part (none: the whole surface).
bool SetSurfaceDCClip(HDC dc, HRGN visible);
// The owner of a window's context; 0 for memory contexts and none.
uintptr_t SurfaceDCOwner(HDC dc);
// The bitmap a context draws into: the surface of a window's context, the
// selected bitmap of a memory context (none while it holds its stock one).
HBITMAP SurfaceOf(HDC dc);

}  // namespace Platform::Graphics
