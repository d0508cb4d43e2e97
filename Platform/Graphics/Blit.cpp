// Pixel access and blits between device contexts.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Objects.h"

namespace Platform::Graphics {
namespace Detail {
namespace {

// Holds the pixels of one or two bitmaps still for one operation.
class PixelLock {
 public:
  // One bitmap may be both source and destination, and locking a std::mutex twice from one thread
  // is undefined, so that case takes a single lock. For two bitmaps std::lock acquires both
  // without deadlock, even when another thread blits in the opposite direction at the same time.
  PixelLock(BitmapObject* a, BitmapObject* b) {
    if (a == b || b == nullptr) {
      first_ = std::unique_lock(a->mutex);
    } else {
      first_ = std::unique_lock(a->mutex, std::defer_lock);
      second_ = std::unique_lock(b->mutex, std::defer_lock);
      std::lock(first_, second_);
    }
  }

 private:
  std::unique_lock<std::mutex> first_;
  std::unique_lock<std::mutex> second_;
};

// Decides the route of a blit: operations listed here go through Transfer and need a source
// context, the other known ones are handed to PatBlt and the source handle is never looked at.
bool UsesSource(uint32_t rop) {
  return rop == SRCCOPY || rop == SRCPAINT || rop == SRCAND || rop == SRCINVERT || rop == NOTSRCCOPY;
}

// Combines one pixel. The logical operations work on the low 24 bits and set the top byte to 0xFF,
// because combining the top bytes too would spoil them: 0xFF ^ 0xFF is 0. NOTSRCCOPY of 0xFF102030
// gives 0xFFEFDFCF. The plain copies return their operand whole, top byte included.
Pixel Mix(uint32_t rop, Pixel src, Pixel dst, Pixel pattern) {
  switch (rop) {
    case SRCCOPY:
      return src;
    case SRCPAINT:
      return 0xFF000000u | ((src | dst) & 0xFFFFFF);
    case SRCAND:
      return 0xFF000000u | ((src & dst) & 0xFFFFFF);
    case SRCINVERT:
      return 0xFF000000u | ((src ^ dst) & 0xFFFFFF);
    case NOTSRCCOPY:
      return 0xFF000000u | (~src & 0xFFFFFF);
    case DSTINVERT:
      // Flips only the colour bits, so the destination keeps its own top byte.
      return dst ^ 0xFFFFFF;
    case PATCOPY:
      return pattern;
    case PATINVERT:
      return 0xFF000000u | ((pattern ^ dst) & 0xFFFFFF);
    case BLACKNESS:
      return 0xFF000000u;
    case WHITENESS:
      return 0xFFFFFFFFu;
    default:
      return dst;
  }
}

bool KnownRop(uint32_t rop) {
  return UsesSource(rop) || rop == DSTINVERT || rop == PATCOPY || rop == PATINVERT || rop == BLACKNESS ||
         rop == WHITENESS;
}

// Destination and source rectangles of one stretched transfer, in device
// pixels, with the destination clipped so that every pixel maps inside the
// source bitmap.
struct Mapping {
  RECT dest;                          // clipped destination
  int32_t dx, dy;                     // unclipped destination origin
  int32_t sx, sy;                     // source origin
  int32_t w, h, sw, sh;               // sizes (all > 0)
  // Samples at the centre of the destination pixel. Stretching 2 source pixels to 4 gives offsets
  // 0, 0, 1, 1; shrinking 4 to 2 gives 1 and 3. The 64-bit products keep large sizes from
  // overflowing, and x must not lie left of dx.
  int32_t SourceX(int32_t x) const {  // for a destination x
    return sx + static_cast<int32_t>((2 * int64_t{x - dx} + 1) * sw / (2 * int64_t{w}));
  }
  int32_t SourceY(int32_t y) const {
    return sy + static_cast<int32_t>((2 * int64_t{y - dy} + 1) * sh / (2 * int64_t{h}));
  }
};

// The destination pixels whose mapped source pixel lies in [0, limit).
void LimitAxis(int32_t d, int32_t n, int32_t s, int32_t sn, int32_t limit, int32_t* first, int32_t* end) {
  // Source index of destination offset i: s + floor((2i + 1) sn / 2n); it
  // grows with i, so the valid offsets are one run.
  int64_t lo = 0, hi = n;  // offsets [lo, hi)
  // Has to stay the same formula as SourceX and SourceY, or the clipped range would admit pixels
  // that they map outside the bitmap. With d = 10, n = 4, s = -1, sn = 4 and limit = 2 the sources
  // are -1, 0, 1, 2, so the result is [11, 13).
  auto src = [&](int64_t i) { return s + (2 * i + 1) * sn / (2 * int64_t{n}); };
  // First offset with src >= 0.
  int64_t a = 0, b = n;
  while (a < b) {
    int64_t m = (a + b) / 2;
    if (src(m) >= 0)
      b = m;
    else
      a = m + 1;
  }
  lo = a;
  // First offset with src >= limit.
  a = lo;
  b = n;
  while (a < b) {
    int64_t m = (a + b) / 2;
    if (src(m) >= limit)
      b = m;
    else
      a = m + 1;
  }
  hi = a;
  *first = static_cast<int32_t>(d + lo);
  *end = static_cast<int32_t>(d + hi);
}

}  // namespace
}  // namespace Detail

using namespace Detail;

namespace {

enum class Key { None, Colour };

// One stretched transfer with an optional colour key; sizes already checked.
bool Transfer(HDC destination, int32_t x, int32_t y, int32_t w, int32_t h, HDC source, int32_t sx, int32_t sy,
              int32_t sw, int32_t sh, uint32_t rop, bool keyed, COLORREF key) {
  // Both contexts need a selected bitmap. Callers have already ruled out zero sizes, which the
  // mapping divides by.
  auto d = GetDc(destination);
  auto s = GetDc(source);
  if (!d || !s || !d->target || !s->target) return false;
  const POINT dor = d->Origin(), sor = s->Origin();
  Mapping m{};
  m.dx = x + dor.x;
  m.dy = y + dor.y;
  m.sx = sx + sor.x;
  m.sy = sy + sor.y;
  m.w = w;
  m.h = h;
  m.sw = sw;
  m.sh = sh;
  BitmapObject& dst = *d->target;
  BitmapObject& src = *s->target;
  // Held until the return, so the sizes read for clipping, the copy of the source and the writes
  // all belong to one state of the bitmaps.
  PixelLock lock(&dst, &src);
  LimitAxis(m.dx, w, m.sx, sw, src.width, &m.dest.left, &m.dest.right);
  LimitAxis(m.dy, h, m.sy, sh, src.height, &m.dest.top, &m.dest.bottom);
  // A source rectangle wholly outside its bitmap draws nothing and still counts as success.
  if (IsRectEmpty(m.dest)) return true;

  // Reading and writing one bitmap: work from a copy of the source.
  std::vector<Pixel> copy;
  const Pixel* srcPixels = src.pixels.data();
  // Without the copy, an overlapping move would read pixels that it has already overwritten. The
  // copy is of the whole bitmap, so the row arithmetic below is the same for both cases.
  if (&dst == &src) {
    copy = src.pixels;
    srcPixels = copy.data();
  }
  const Pixel keyPixel = PixelFromColor(key);
  const bool identity = w == sw && h == sh;
  const std::optional<Pixel> pattern = BrushPixelOf(*d, d->brush.get());
  std::vector<int32_t> columns;
  for (const RECT& c : d->ClipRects()) {
    RECT r;
    if (!IntersectRect(&r, c, m.dest)) continue;
    columns.resize(static_cast<size_t>(r.right - r.left));
    // The column mapping is the same for every row of the rectangle, so its divisions are done
    // once here. Entries are counted from r.left, not from the left edge of the destination.
    for (int32_t xx = r.left; xx < r.right; ++xx) columns[xx - r.left] = identity ? m.sx + (xx - m.dx) : m.SourceX(xx);
    for (int32_t yy = r.top; yy < r.bottom; ++yy) {
      const int32_t syy = identity ? m.sy + (yy - m.dy) : m.SourceY(yy);
      const Pixel* srow = srcPixels + static_cast<size_t>(syy) * src.width;
      Pixel* drow = dst.pixels.data() + static_cast<size_t>(yy) * dst.width;
      // At equal sizes the source columns are consecutive, so columns[0] is enough to find the
      // whole run. The memcpy ranges cannot overlap, because a blit within one bitmap reads from
      // the copy.
      if (identity && rop == SRCCOPY) {
        const Pixel* from = srow + columns[0];
        if (!keyed) {
          std::memcpy(drow + r.left, from, sizeof(Pixel) * static_cast<size_t>(r.right - r.left));
          continue;
        }
        for (int32_t xx = r.left; xx < r.right; ++xx, ++from) {
          if (!SameRgb(*from, keyPixel)) drow[xx] = *from;
        }
        continue;
      }
      for (int32_t xx = r.left; xx < r.right; ++xx) {
        const Pixel p = srow[columns[xx - r.left]];
        // A keyed transfer is a copy with holes: matching pixels leave the destination as it was,
        // and rop plays no part.
        if (keyed) {
          if (!SameRgb(p, keyPixel)) drow[xx] = p;
        } else {
          drow[xx] = Mix(rop, p, drow[xx], pattern.value_or(0xFF000000u));
        }
      }
    }
  }
  return true;
}

}  // namespace

COLORREF GetPixel(HDC dc, int32_t x, int32_t y) {
  auto d = GetDc(dc);
  if (!d || !d->target) return CLR_INVALID;
  const POINT o = d->Origin();
  const POINT p{x + o.x, y + o.y};
  bool visible = false;
  // A point outside all clip rectangles answers CLR_INVALID. The test also comes before the pixel
  // index is computed from p, which has no range check of its own.
  for (const RECT& r : d->ClipRects()) {
    if (PtInRect(r, p)) {
      visible = true;
      break;
    }
  }
  if (!visible) return CLR_INVALID;
  std::lock_guard lock(d->target->mutex);
  return ColorFromPixel(d->target->pixels[static_cast<size_t>(p.y) * d->target->width + p.x]);
}

COLORREF SetPixel(HDC dc, int32_t x, int32_t y, COLORREF colour) {
  auto d = GetDc(dc);
  if (!d || !d->target) return CLR_INVALID;
  const POINT o = d->Origin();
  const POINT p{x + o.x, y + o.y};
  // PtVisible gets the caller's coordinates, not p, to which the origin has already been added.
  if (!PtVisible(dc, x, y)) return CLR_INVALID;
  std::lock_guard lock(d->target->mutex);
  d->target->pixels[static_cast<size_t>(p.y) * d->target->width + p.x] = PixelFromColor(colour);
  return colour & 0xFFFFFF;
}

bool BitBlt(HDC destination, int32_t x, int32_t y, int32_t width, int32_t height, HDC source, int32_t sx, int32_t sy,
            uint32_t rop) {
  if (!KnownRop(rop) || width < 0 || height < 0) return false;
  // Comes before the test for zero sizes, so an operation without a source still has its
  // destination checked by PatBlt.
  if (!UsesSource(rop)) return PatBlt(destination, x, y, width, height, rop);
  if (width == 0 || height == 0) return true;
  return Transfer(destination, x, y, width, height, source, sx, sy, width, height, rop, false, 0);
}

bool StretchBlt(HDC destination, int32_t x, int32_t y, int32_t width, int32_t height, HDC source, int32_t sx,
                int32_t sy, int32_t sourceWidth, int32_t sourceHeight, uint32_t rop) {
  if (!KnownRop(rop) || width < 0 || height < 0 || sourceWidth < 0 || sourceHeight < 0) return false;
  if (!UsesSource(rop)) return PatBlt(destination, x, y, width, height, rop);
  // Zero sizes succeed without either context being looked up, and never reach the divisions in
  // Transfer.
  if (width == 0 || height == 0 || sourceWidth == 0 || sourceHeight == 0) return true;
  return Transfer(destination, x, y, width, height, source, sx, sy, sourceWidth, sourceHeight, rop, false, 0);
}

bool TransparentBlt(HDC destination, int32_t x, int32_t y, int32_t width, int32_t height, HDC source, int32_t sx,
                    int32_t sy, int32_t sourceWidth, int32_t sourceHeight, COLORREF key) {
  if (width < 0 || height < 0 || sourceWidth < 0 || sourceHeight < 0) return false;
  if (width == 0 || height == 0 || sourceWidth == 0 || sourceHeight == 0) return true;
  return Transfer(destination, x, y, width, height, source, sx, sy, sourceWidth, sourceHeight, SRCCOPY, true, key);
}

bool PatBlt(HDC dc, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rop) {
  if (!KnownRop(rop) || UsesSource(rop) || width < 0 || height < 0) return false;
  auto d = GetDc(dc);
  if (!d || !d->target) return false;
  const POINT o = d->Origin();
  const RECT area{x + o.x, y + o.y, x + o.x + width, y + o.y + height};
  const Pixel pattern = BrushPixelOf(*d, d->brush.get()).value_or(0);
  const bool nullBrush = !BrushPixelOf(*d, d->brush.get());
  // A context whose brush yields no pixel has nothing to paint with, so the two pattern operations
  // succeed without drawing. DSTINVERT, BLACKNESS and WHITENESS go on, since Mix ignores the
  // pattern for them.
  if (nullBrush && (rop == PATCOPY || rop == PATINVERT)) return true;
  std::lock_guard lock(d->target->mutex);
  if (rop == PATCOPY) {
    FillDeviceRect(*d, area, pattern);
    return true;
  }
  auto& t = *d->target;
  for (const RECT& c : d->ClipRects()) {
    RECT r;
    if (!IntersectRect(&r, c, area)) continue;
    for (int32_t yy = r.top; yy < r.bottom; ++yy) {
      Pixel* row = t.pixels.data() + static_cast<size_t>(yy) * t.width;
      // Mix gets 0 as the source; source operations were refused at the top.
      for (int32_t xx = r.left; xx < r.right; ++xx) row[xx] = Mix(rop, 0, row[xx], pattern);
    }
  }
  return true;
}

COLORREF ResolveTransparentKey(HBITMAP bitmap, COLORREF key) {
  // Only the special key value is replaced, by the colour of the bitmap's first stored pixel.
  // Other keys, and the special one when the bitmap is unknown, come back unchanged.
  if (key != kTopLeftPixelKey) return key;
  auto b = GetBitmap(bitmap);
  if (!b) return key;
  std::lock_guard lock(b->mutex);
  return ColorFromPixel(b->pixels[0]);
}

}  // namespace Platform::Graphics
