#pragma once
// Drawing into 32-bit bitmaps: drawing objects, device contexts, blits,
// fills, pens and lines, rectangles and regions.
//
// Every call clips to the target bitmap, the device context's clip and (for
// blits) the source bitmap; negative or empty sizes draw nothing. Calls on a
// handle that names nothing, or an object of another kind, fail without
// effect. Objects may be used from any thread; one device context is used by
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Platform/Graphics/Basics.h"

namespace Platform::Graphics {

// ---- Objects ----------------------------------------------------------------

enum class ObjectKind : uint8_t { DeviceContext, Bitmap, Pen, Brush, Font, Region, Icon };

// Objects of a kind alive now (stock objects excluded): lets tests see leaks
// and caches that keep or free their bitmaps.
size_t LiveObjectCount(ObjectKind kind);

// Stock objects: never deleted (DeleteObject on one succeeds and does nothing).
inline constexpr int WHITE_BRUSH = 0;
inline constexpr int LTGRAY_BRUSH = 1;
inline constexpr int GRAY_BRUSH = 2;
inline constexpr int DKGRAY_BRUSH = 3;
inline constexpr int BLACK_BRUSH = 4;
inline constexpr int NULL_BRUSH = 5;
inline constexpr int HOLLOW_BRUSH = NULL_BRUSH;
inline constexpr int WHITE_PEN = 6;
inline constexpr int BLACK_PEN = 7;
inline constexpr int NULL_PEN = 8;
inline constexpr int ANSI_VAR_FONT = 12;
inline constexpr int SYSTEM_FONT = 13;
inline constexpr int DEFAULT_GUI_FONT = 17;
inline constexpr int DC_BRUSH = 18;
inline constexpr int DC_PEN = 19;

HGDIOBJ GetStockObject(int which);
// Deletes a pen, brush, font, region or bitmap. A bitmap selected into a
// device context is refused; another object selected somewhere loses its
// handle at once and is freed when the last context lets go of it.
bool DeleteObject(HGDIOBJ object);

// ---- Bitmaps ----------------------------------------------------------------

// The size limits of every bitmap and every decoded image: each side at most
// 16384 pixels, and at most 256 MiB of pixel storage.
inline constexpr int32_t kMaxBitmapSide = 16384;
inline constexpr uint64_t kMaxBitmapBytes = uint64_t{256} << 20;
bool BitmapSizeAllowed(int64_t width, int64_t height);

struct BITMAP {
  int32_t bmType = 0;
  int32_t bmWidth = 0;
  int32_t bmHeight = 0;
  int32_t bmWidthBytes = 0;
  uint16_t bmPlanes = 1;
  uint16_t bmBitsPixel = 32;
  void* bmBits = nullptr;
};

// A 32-bit bitmap, every pixel 0 (black, alpha 0). None for sizes outside
// the limits.
HBITMAP CreateBitmap(int32_t width, int32_t height);
// Every bitmap is 32-bit, whatever the device context.
HBITMAP CreateCompatibleBitmap(HDC dc, int32_t width, int32_t height);
// A bitmap holding a copy of `pixels` (rows top-down, `width` pixels each).
HBITMAP CreateBitmapFromPixels(int32_t width, int32_t height, const Pixel* pixels);
// An independent copy; with cx and cy above 0 it is stretched to that size.
HBITMAP CopyBitmap(HBITMAP bitmap, int32_t cx = 0, int32_t cy = 0);

bool GetObject(HBITMAP bitmap, BITMAP* out);
SIZE GetBitmapDimensions(HBITMAP bitmap);  // (0, 0) for none
// Copies of the pixels, rows top-down.
bool ReadBitmapPixels(HBITMAP bitmap, std::vector<Pixel>* out, SIZE* size = nullptr);
// Replaces the pixels; `pixels` holds width x height values of the bitmap's size.
bool WriteBitmapPixels(HBITMAP bitmap, const Pixel* pixels, size_t count);

// Runs `visit` with the bitmap's pixels held still (no drawing meanwhile);
// false for none. For presenting and screenshots without a copy.
template <class Visit>
bool VisitBitmapPixels(HBITMAP bitmap, Visit&& visit);

// ---- Pens and brushes ---------------------------------------------------------

inline constexpr int PS_SOLID = 0;
inline constexpr int PS_DOT = 2;
inline constexpr int PS_NULL = 5;
inline constexpr int PS_INSIDEFRAME = 6;

inline constexpr uint32_t BS_SOLID = 0;
inline constexpr uint32_t BS_NULL = 1;

struct LOGPEN {
  uint32_t lopnStyle = PS_SOLID;
  POINT lopnWidth{1, 0};
  COLORREF lopnColor = 0;
};
struct LOGBRUSH {
  uint32_t lbStyle = BS_SOLID;
  COLORREF lbColor = 0;
  uintptr_t lbHatch = 0;
};

HPEN CreatePen(int style, int width, COLORREF colour);
HBRUSH CreateSolidBrush(COLORREF colour);
bool GetObject(HPEN pen, LOGPEN* out);
bool GetObject(HBRUSH brush, LOGBRUSH* out);

// ---- Device contexts --------------------------------------------------------

// A memory device context; `like` is ignored (every context draws 32-bit).
// It starts with a stock 1 x 1 bitmap, the black pen, the white brush and
// the system font selected.
HDC CreateCompatibleDC(HDC like);
bool DeleteDC(HDC dc);

// Selects a bitmap, pen, brush or font and answers the one it replaces (or
// none on failure); a region is copied as the clip and answers its
// complexity. A bitmap can be selected into one memory context at a time
// and never into a window's context.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
inline constexpr uint32_t OBJ_PEN = 1;
inline constexpr uint32_t OBJ_BRUSH = 2;
inline constexpr uint32_t OBJ_FONT = 6;
inline constexpr uint32_t OBJ_BITMAP = 7;
HGDIOBJ GetCurrentObject(HDC dc, uint32_t type);

COLORREF SetTextColor(HDC dc, COLORREF colour);  // answers the previous one
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF colour);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);  // TRANSPARENT or OPAQUE; answers the previous one, 0 on failure
int GetBkMode(HDC dc);
COLORREF SetDCBrushColor(HDC dc, COLORREF colour);
COLORREF SetDCPenColor(HDC dc, COLORREF colour);

// Mixing of pens with the destination.
inline constexpr int R2_NOT = 6;
inline constexpr int R2_XORPEN = 7;
inline constexpr int R2_COPYPEN = 13;
int SetROP2(HDC dc, int mode);

// Logical (0, 0) lies at the viewport origin, in pixels of the context.
bool SetViewportOrgEx(HDC dc, int32_t x, int32_t y, POINT* previous);
bool GetViewportOrgEx(HDC dc, POINT* out);
bool OffsetViewportOrgEx(HDC dc, int32_t dx, int32_t dy, POINT* previous);

inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
inline constexpr int HORZRES = 8;
inline constexpr int VERTRES = 10;
inline constexpr int BITSPIXEL = 12;
// 96 dots per inch, 32 bits per pixel; HORZRES/VERTRES: the target's size.
int GetDeviceCaps(HDC dc, int index);

// (a x b) / c rounded to the nearest, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);

// ---- Regions ----------------------------------------------------------------

inline constexpr int ALTERNATE = 1;
inline constexpr int WINDING = 2;

inline constexpr int RGN_AND = 1;
inline constexpr int RGN_OR = 2;
inline constexpr int RGN_XOR = 3;
inline constexpr int RGN_DIFF = 4;
inline constexpr int RGN_COPY = 5;

// Region complexity, as the region calls answer it.
inline constexpr int RGN_ERROR = 0;
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;
inline constexpr int COMPLEXREGION = 3;

HRGN CreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom);
HRGN CreateRectRgnIndirect(const RECT& rect);
// A pixel belongs to the polygon's region when its centre lies inside the
// polygon by the fill mode; a centre exactly on an edge belongs to the pixel
// right of a left edge and below a top edge (top-left rule), so regions of
// touching polygons never overlap.
HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode);
int CombineRgn(HRGN destination, HRGN a, HRGN b, int mode);
int OffsetRgn(HRGN region, int32_t dx, int32_t dy);
bool PtInRegion(HRGN region, int32_t x, int32_t y);
bool RectInRegion(HRGN region, const RECT& rect);
bool EqualRgn(HRGN a, HRGN b);
int GetRgnBox(HRGN region, RECT* box);
bool SetRectRgn(HRGN region, int32_t left, int32_t top, int32_t right, int32_t bottom);
// The region's rectangles, top to bottom and left to right within a band.
std::vector<RECT> GetRegionRects(HRGN region);

// The clip region of a device context, in its logical coordinates: none
// removes the application's clip (a window's own clip stays).
int SelectClipRgn(HDC dc, HRGN region);
int ExtSelectClipRgn(HDC dc, HRGN region, int mode);
int IntersectClipRect(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom);
int ExcludeClipRect(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom);
int GetClipBox(HDC dc, RECT* box);  // the drawable part, logical coordinates
bool PtVisible(HDC dc, int32_t x, int32_t y);

bool FillRgn(HDC dc, HRGN region, HBRUSH brush);
bool PaintRgn(HDC dc, HRGN region);  // with the selected brush
bool FrameRgn(HDC dc, HRGN region, HBRUSH brush, int32_t width, int32_t height);

// ---- Pixels, blits ------------------------------------------------------------

COLORREF GetPixel(HDC dc, int32_t x, int32_t y);                   // CLR_INVALID outside
COLORREF SetPixel(HDC dc, int32_t x, int32_t y, COLORREF colour);  // answers the colour set, or CLR_INVALID

inline constexpr uint32_t SRCCOPY = 0x00CC0020;
inline constexpr uint32_t SRCPAINT = 0x00EE0086;
inline constexpr uint32_t SRCAND = 0x008800C6;
inline constexpr uint32_t SRCINVERT = 0x00660046;
inline constexpr uint32_t NOTSRCCOPY = 0x00330008;
inline constexpr uint32_t DSTINVERT = 0x00550009;
inline constexpr uint32_t PATCOPY = 0x00F00021;
inline constexpr uint32_t PATINVERT = 0x005A0049;
inline constexpr uint32_t BLACKNESS = 0x00000042;
inline constexpr uint32_t WHITENESS = 0x00FF0062;

bool BitBlt(HDC destination, int32_t x, int32_t y, int32_t width, int32_t height, HDC source, int32_t sx, int32_t sy,
            uint32_t rop);
// Nearest-pixel scaling: destination pixel i takes source pixel
// sx + floor((2i + 1) x sourceWidth / (2 x width)).
bool StretchBlt(HDC destination, int32_t x, int32_t y, int32_t width, int32_t height, HDC source, int32_t sx,
                int32_t sy, int32_t sourceWidth, int32_t sourceHeight, uint32_t rop);
// As StretchBlt with SRCCOPY, leaving out every source pixel whose red, green
// and blue equal the key's.
bool TransparentBlt(HDC destination, int32_t x, int32_t y, int32_t width, int32_t height, HDC source, int32_t sx,
                    int32_t sy, int32_t sourceWidth, int32_t sourceHeight, COLORREF key);
bool PatBlt(HDC dc, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rop);

// The skin's transparent-colour rule: 0xFFFF stands for the colour of the
// bitmap's pixel (0, 0); any other value is itself. A bitmap that names
// nothing keeps the value.
inline constexpr COLORREF kTopLeftPixelKey = 0xFFFF;
COLORREF ResolveTransparentKey(HBITMAP bitmap, COLORREF key);

// ---- Fills, lines, shapes -----------------------------------------------------

bool FillRect(HDC dc, const RECT& rect, HBRUSH brush);
bool FrameRect(HDC dc, const RECT& rect, HBRUSH brush);  // 1-pixel border inside the rectangle
bool InvertRect(HDC dc, const RECT& rect);
// The dotted focus frame: every other pixel of the border inverted, so a
// second call removes it.
bool DrawFocusRect(HDC dc, const RECT& rect);

bool MoveToEx(HDC dc, int32_t x, int32_t y, POINT* previous);
// A line from the current position to (x, y) with the selected pen; the end
// point is not drawn and becomes the current position.
bool LineTo(HDC dc, int32_t x, int32_t y);
bool Polyline(HDC dc, const POINT* points, int count);
// Outline with the selected pen inside (left, top)-(right, bottom), interior
// with the selected brush; without a pen the filled area is one pixel
// smaller to the right and bottom.
bool Rectangle(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom);
// Interior by the fill mode with the brush, outline with the pen.
bool Polygon(HDC dc, const POINT* points, int count);

// ---- Implementation of the visitor ----------------------------------------------

namespace Detail {
struct PixelView {
  Pixel* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
};
// Calls back with the pixels locked; false for none.
bool WithLockedPixels(HBITMAP bitmap, void (*callback)(const PixelView&, void*), void* context);
}  // namespace Detail

template <class Visit>
bool VisitBitmapPixels(HBITMAP bitmap, Visit&& visit) {
  using Fn = std::remove_reference_t<Visit>;
  return Detail::WithLockedPixels(
      bitmap, [](const Detail::PixelView& view, void* context) { (*static_cast<Fn*>(context))(view); },
      const_cast<void*>(static_cast<const void*>(&visit)));
}

}  // namespace Platform::Graphics
