#pragma once
// Geometry, colours and the handles of drawing objects, shared by the drawing
// layer, the window layer and the user interface.
//
// Colours cross every interface as COLORREF (0x00BBGGRR); bitmaps store
// pixels as B, G, R, A bytes, and the one conversion between the two forms is
// PixelFromColor / ColorFromPixel below.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace Platform::Graphics {

// ---- Colours ---------------------------------------------------------------

using COLORREF = uint32_t;

// Returned where a colour was asked for and none exists (GetPixel outside the
// bitmap, a failed SetTextColor).
inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

constexpr COLORREF Rgb(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr uint8_t RedOf(COLORREF c) { return static_cast<uint8_t>(c & 0xFF); }
constexpr uint8_t GreenOf(COLORREF c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
constexpr uint8_t BlueOf(COLORREF c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }

// A bitmap pixel as a 32-bit value: A << 24 | R << 16 | G << 8 | B, which is
// the byte order B, G, R, A in memory on this little-endian target.
using Pixel = uint32_t;

constexpr Pixel PixelFromColor(COLORREF c) {
  return 0xFF000000u | (static_cast<Pixel>(RedOf(c)) << 16) | (static_cast<Pixel>(GreenOf(c)) << 8) | BlueOf(c);
}
constexpr COLORREF ColorFromPixel(Pixel p) {
  return Rgb(static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p));
}
// Colour keys compare red, green and blue only; alpha never takes part.
constexpr bool SameRgb(Pixel a, Pixel b) { return ((a ^ b) & 0x00FFFFFFu) == 0; }

// ---- Geometry --------------------------------------------------------------

struct POINT {
  int32_t x = 0;
  int32_t y = 0;
  friend constexpr bool operator==(const POINT&, const POINT&) = default;
};

struct SIZE {
  int32_t cx = 0;
  int32_t cy = 0;
  friend constexpr bool operator==(const SIZE&, const SIZE&) = default;
};

// Right and bottom are exclusive: (0, 0, 2, 2) holds four pixels.
struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  constexpr int32_t Width() const { return right - left; }
  constexpr int32_t Height() const { return bottom - top; }
  friend constexpr bool operator==(const RECT&, const RECT&) = default;
};

constexpr bool IsRectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
constexpr bool PtInRect(const RECT& r, POINT p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}
constexpr void SetRect(RECT* r, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  *r = RECT{left, top, right, bottom};
}
constexpr void SetRectEmpty(RECT* r) { *r = RECT{}; }
constexpr void OffsetRect(RECT* r, int32_t dx, int32_t dy) {
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
}
constexpr void InflateRect(RECT* r, int32_t dx, int32_t dy) {
  r->left -= dx;
  r->right += dx;
  r->top -= dy;
  r->bottom += dy;
}
// The common part; an empty result is stored as (0, 0, 0, 0) and answers false.
constexpr bool IntersectRect(RECT* out, const RECT& a, const RECT& b) {
  RECT r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
         a.bottom < b.bottom ? a.bottom : b.bottom};
  if (IsRectEmpty(r)) {
    *out = RECT{};
    return false;
  }
  *out = r;
  return true;
}
// The smallest rectangle holding both; empty inputs do not count.
constexpr bool UnionRect(RECT* out, const RECT& a, const RECT& b) {
  if (IsRectEmpty(a)) {
    *out = IsRectEmpty(b) ? RECT{} : b;
    return !IsRectEmpty(b);
  }
  if (IsRectEmpty(b)) {
    *out = a;
    return true;
  }
  *out = RECT{a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top, a.right > b.right ? a.right : b.right,
              a.bottom > b.bottom ? a.bottom : b.bottom};
  return true;
}

// ---- Handles of drawing objects --------------------------------------------
//
// Every drawing object (device context, bitmap, pen, brush, font, region,
// icon) is named by a 32-bit value from one process-wide sequence: values are
// never reused, so a handle kept after its object was deleted names nothing
// and every call on it fails cleanly. 0 is "none". Message arguments and
// results carry handles as pointer-sized integers (ToParam / FromParam).

struct DeviceContextTag;
struct BitmapTag;
struct PenTag;
struct BrushTag;
struct FontTag;
struct RegionTag;
struct IconTag;
struct GdiObjectTag;  // any selectable object: bitmap, pen, brush, font, region

template <class Tag>
inline constexpr bool kIsSelectableTag =
    std::is_same_v<Tag, BitmapTag> || std::is_same_v<Tag, PenTag> || std::is_same_v<Tag, BrushTag> ||
    std::is_same_v<Tag, FontTag> || std::is_same_v<Tag, RegionTag>;

template <class Tag>
class Handle {
 public:
  constexpr Handle() = default;
  constexpr explicit Handle(uint32_t value) : value_(value) {}
  // A particular object converts to the generic one (SelectObject, DeleteObject)...
  template <class Other>
  requires(std::is_same_v<Tag, GdiObjectTag>&& kIsSelectableTag<Other>) constexpr Handle(Handle<Other> h)
      : value_(h.Value()) {}
  // ...and back only on purpose: HBITMAP(SelectObject(dc, bitmap)).
  template <class Other>
  requires(kIsSelectableTag<Tag>&& std::is_same_v<Other, GdiObjectTag>) constexpr explicit Handle(Handle<Other> h)
      : value_(h.Value()) {}

  constexpr uint32_t Value() const { return value_; }
  constexpr explicit operator bool() const { return value_ != 0; }
  friend constexpr auto operator<=>(const Handle&, const Handle&) = default;

 private:
  uint32_t value_ = 0;
};

using HDC = Handle<DeviceContextTag>;
using HBITMAP = Handle<BitmapTag>;
using HPEN = Handle<PenTag>;
using HBRUSH = Handle<BrushTag>;
using HFONT = Handle<FontTag>;
using HRGN = Handle<RegionTag>;
using HICON = Handle<IconTag>;
using HGDIOBJ = Handle<GdiObjectTag>;

template <class Tag>
constexpr uintptr_t ToParam(Handle<Tag> h) {
  return h.Value();
}
// A message value that cannot be a handle (negative, or above 32 bits) gives none.
template <class H, class I>
requires std::is_integral_v<I>
constexpr H FromParam(I value) {
  if constexpr (std::is_signed_v<I>) {
    if (value < 0) return H{};
  }
  return static_cast<uint64_t>(value) > 0xFFFFFFFFu ? H{} : H{static_cast<uint32_t>(value)};
}

}  // namespace Platform::Graphics

template <class Tag>
struct std::hash<Platform::Graphics::Handle<Tag>> {
  size_t operator()(Platform::Graphics::Handle<Tag> h) const noexcept { return std::hash<uint32_t>{}(h.Value()); }
};
