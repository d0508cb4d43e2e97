// Fills, frames, lines, rectangles, polygons and region painting.

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "Objects.h"

namespace Platform::Graphics {

using namespace Detail;

namespace {

RECT ToDevice(const DcObject& d, const RECT& r) {
  const POINT o = d.Origin();
  RECT out = r;
  OffsetRect(&out, o.x, o.y);
  return out;
}

void InvertDeviceRect(DcObject& d, const RECT& area) {
  auto& t = *d.target;
  // Pixels are indexed without a bounds check, so the clip rectangles must lie within the bitmap.
  // They must not overlap either, as a pixel flipped twice is back where it began.
  for (const RECT& c : d.ClipRects()) {
    RECT r;
    if (!IntersectRect(&r, c, area)) continue;
    for (int32_t y = r.top; y < r.bottom; ++y) {
      Pixel* row = t.pixels.data() + static_cast<size_t>(y) * t.width;
      for (int32_t x = r.left; x < r.right; ++x) row[x] ^= 0x00FFFFFF;
    }
  }
}

// A pen stroke: one pixel, or a square of the pen's width around it.
void Stroke(DcObject& d, const ResolvedPen& pen, int32_t x, int32_t y) {
  if (pen.width <= 1) {
    PlotDevice(d, x, y, pen.pixel);
    return;
  }
  // An even width leans up and left: at x = 10, width 4 covers 8 to 11, while width 3 covers 9 to
  // 11.
  const int32_t half = pen.width / 2;
  for (int32_t yy = y - half; yy < y - half + pen.width; ++yy) {
    for (int32_t xx = x - half; xx < x - half + pen.width; ++xx) PlotDevice(d, xx, yy, pen.pixel);
  }
}

// Device pixels from a to b, b itself left out.
void DrawLine(DcObject& d, const ResolvedPen& pen, POINT a, POINT b) {
  int32_t x = a.x, y = a.y;
  const int32_t dx = std::abs(b.x - a.x), dy = -std::abs(b.y - a.y);
  const int32_t stepX = a.x < b.x ? 1 : -1, stepY = a.y < b.y ? 1 : -1;
  // Integer line stepping: dy is held negative, and err decides whether x, y or both advance. From
  // (0,0) to (3,1), err starts at 2 and the pixels are (0,0), (1,0) and (2,1).
  int64_t err = int64_t{dx} + dy;
  int step = 0;
  while (x != b.x || y != b.y) {
    if (pen.style != PS_DOT || (step & 1) == 0) Stroke(d, pen, x, y);
    ++step;
    const int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += stepX;
    }
    if (e2 <= dx) {
      err += dx;
      y += stepY;
    }
  }
}

void FillRegionData(DcObject& d, const RegionData& deviceRegion, Pixel pixel) {
  for (const RECT& r : deviceRegion.Rects()) FillDeviceRect(d, r, pixel);
}

// Works on a copy taken under the region's lock, so the shift to device pixels leaves the
// program's region alone and that lock is released before a bitmap is locked. ok tells an unknown
// handle from a region that is merely empty.
RegionData RegionInDevice(const DcObject& d, HRGN region, bool* ok) {
  auto r = GetRegion(region);
  *ok = r != nullptr;
  if (!r) return {};
  RegionData data;
  {
    std::lock_guard lock(r->mutex);
    data = r->data;
  }
  const POINT o = d.Origin();
  data.Offset(o.x, o.y);
  return data;
}

}  // namespace

bool FillRect(HDC dc, const RECT& rect, HBRUSH brush) {
  auto d = GetDc(dc);
  auto b = GetBrush(brush);
  if (!d || !d->target || !b) return false;
  const auto pixel = BrushPixelOf(*d, b.get());
  // A brush that yields no pixel paints nothing, and that counts as success.
  if (!pixel) return true;
  // The drawing helpers above do not lock, so each entry point takes the bitmap's mutex once
  // around its pixel work.
  std::lock_guard lock(d->target->mutex);
  FillDeviceRect(*d, ToDevice(*d, rect), *pixel);
  return true;
}

bool FrameRect(HDC dc, const RECT& rect, HBRUSH brush) {
  auto d = GetDc(dc);
  auto b = GetBrush(brush);
  if (!d || !d->target || !b) return false;
  const auto pixel = BrushPixelOf(*d, b.get());
  if (!pixel || IsRectEmpty(rect)) return true;
  const RECT r = ToDevice(*d, rect);
  std::lock_guard lock(d->target->mutex);
  // Top and bottom rows run the full width, and the sides cover only the rows between. A 4 by 3
  // frame thus has one row of side pixels.
  FillDeviceRect(*d, {r.left, r.top, r.right, r.top + 1}, *pixel);
  FillDeviceRect(*d, {r.left, r.bottom - 1, r.right, r.bottom}, *pixel);
  FillDeviceRect(*d, {r.left, r.top + 1, r.left + 1, r.bottom - 1}, *pixel);
  FillDeviceRect(*d, {r.right - 1, r.top + 1, r.right, r.bottom - 1}, *pixel);
  return true;
}

bool InvertRect(HDC dc, const RECT& rect) {
  auto d = GetDc(dc);
  if (!d || !d->target) return false;
  std::lock_guard lock(d->target->mutex);
  InvertDeviceRect(*d, ToDevice(*d, rect));
  return true;
}

bool DrawFocusRect(HDC dc, const RECT& rect) {
  auto d = GetDc(dc);
  if (!d || !d->target) return false;
  if (IsRectEmpty(rect)) return true;
  const RECT r = ToDevice(*d, rect);
  std::lock_guard lock(d->target->mutex);
  const int savedRop = d->rop2;
  // R2_NOT inverts what is already there, so drawing the same focus rectangle again erases it. The
  // context's own mode must be put back before returning.
  d->rop2 = R2_NOT;
  // Every other pixel of the border, on a checkerboard fixed to the device
  // so that adjacent frames line up; each border pixel is visited once.
  auto dot = [&](int32_t x, int32_t y) {
    if (((x + y) & 1) == 0) PlotDevice(*d, x, y, 0);
  };
  for (int32_t x = r.left; x < r.right; ++x) {
    dot(x, r.top);
    // In a frame one pixel high both rows are the same, and a second visit would undo the first.
    // The check on the sides below does this for a width of one.
    if (r.bottom - 1 > r.top) dot(x, r.bottom - 1);
  }
  for (int32_t y = r.top + 1; y < r.bottom - 1; ++y) {
    dot(r.left, y);
    if (r.right - 1 > r.left) dot(r.right - 1, y);
  }
  d->rop2 = savedRop;
  return true;
}

bool MoveToEx(HDC dc, int32_t x, int32_t y, POINT* previous) {
  auto d = GetDc(dc);
  if (!d) return false;
  if (previous) *previous = d->current;
  d->current = {x, y};
  return true;
}

bool LineTo(HDC dc, int32_t x, int32_t y) {
  auto d = GetDc(dc);
  if (!d || !d->target) return false;
  const POINT o = d->Origin();
  const POINT from{d->current.x + o.x, d->current.y + o.y};
  const POINT to{x + o.x, y + o.y};
  // The position moves even when the pen is invisible, so the next line still starts from here. It
  // is kept in logical coordinates, and the start point was read above before being overwritten.
  d->current = {x, y};
  const ResolvedPen pen = PenOf(*d);
  if (!pen.visible) return true;
  std::lock_guard lock(d->target->mutex);
  DrawLine(*d, pen, from, to);
  return true;
}

bool Polyline(HDC dc, const POINT* points, int count) {
  if (points == nullptr || count < 2) return false;
  auto d = GetDc(dc);
  if (!d || !d->target) return false;
  const ResolvedPen pen = PenOf(*d);
  if (!pen.visible) return true;
  const POINT o = d->Origin();
  std::lock_guard lock(d->target->mutex);
  for (int i = 0; i + 1 < count; ++i) {
    // Each segment omits its end, which the next one plots as its start, so the last point of the
    // whole line stays undrawn. The current position is neither read nor moved.
    DrawLine(*d, pen, {points[i].x + o.x, points[i].y + o.y}, {points[i + 1].x + o.x, points[i + 1].y + o.y});
  }
  return true;
}

bool Rectangle(HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  auto d = GetDc(dc);
  if (!d || !d->target) return false;
  RECT r{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
  r = ToDevice(*d, r);
  const ResolvedPen pen = PenOf(*d);
  const auto fill = BrushPixelOf(*d, d->brush.get());
  std::lock_guard lock(d->target->mutex);
  if (!pen.visible) {
    // Without a pen the fill stops one pixel short of the right and bottom edges.
    if (fill) FillDeviceRect(*d, {r.left, r.top, r.right - 1, r.bottom - 1}, *fill);
    return true;
  }
  // The border is capped at half the shorter side, rounded up: a pen of 10 on a 5 by 5 rectangle
  // gives w = 3. A side of length zero gives w = 0, and no border is drawn.
  const int32_t w = std::min({pen.width, (r.right - r.left + 1) / 2, (r.bottom - r.top + 1) / 2});
  if (fill) FillDeviceRect(*d, {r.left + w, r.top + w, r.right - w, r.bottom - w}, *fill);
  if (w <= 0) return true;
  auto band = [&](const RECT& area) {
    // A plain copy can be filled as a block; other modes depend on the pixel underneath and go
    // through PlotDevice one by one.
    if (d->rop2 == R2_COPYPEN) {
      FillDeviceRect(*d, area, pen.pixel);
      return;
    }
    for (int32_t y = area.top; y < area.bottom; ++y) {
      for (int32_t x = area.left; x < area.right; ++x) PlotDevice(*d, x, y, pen.pixel);
    }
  };
  band({r.left, r.top, r.right, r.top + w});
  // The lower bound keeps strips from overlapping, which would apply a mode such as R2_NOT twice.
  // With height 5 and w = 3, the bottom strip starts at 3, not 2.
  band({r.left, std::max(r.top + w, r.bottom - w), r.right, r.bottom});
  band({r.left, r.top + w, r.left + w, r.bottom - w});
  band({std::max(r.left + w, r.right - w), r.top + w, r.right, r.bottom - w});
  return true;
}

bool Polygon(HDC dc, const POINT* points, int count) {
  if (points == nullptr || count < 2) return false;
  auto d = GetDc(dc);
  if (!d || !d->target) return false;
  const POINT o = d->Origin();
  std::vector<POINT> device(points, points + count);
  for (auto& p : device) {
    p.x += o.x;
    p.y += o.y;
  }
  const auto fill = BrushPixelOf(*d, d->brush.get());
  const ResolvedPen pen = PenOf(*d);
  std::lock_guard lock(d->target->mutex);
  // Filled by the even-odd rule, before the outline so that the pen ends up on top. Two points
  // give an empty region, leaving just the outline.
  if (fill) FillRegionData(*d, RegionData::FromPolygon(device.data(), count, false), *fill);
  if (pen.visible) {
    // The index wraps to close the shape. As each edge omits its end, a corner is plotted by the
    // edge that starts there.
    for (int i = 0; i < count; ++i) DrawLine(*d, pen, device[i], device[(i + 1) % count]);
  }
  return true;
}

bool FillRgn(HDC dc, HRGN region, HBRUSH brush) {
  auto d = GetDc(dc);
  auto b = GetBrush(brush);
  if (!d || !d->target || !b) return false;
  bool ok = false;
  RegionData data = RegionInDevice(*d, region, &ok);
  if (!ok) return false;
  const auto pixel = BrushPixelOf(*d, b.get());
  if (!pixel) return true;
  std::lock_guard lock(d->target->mutex);
  FillRegionData(*d, data, *pixel);
  return true;
}

bool PaintRgn(HDC dc, HRGN region) {
  auto d = GetDc(dc);
  if (!d || !d->brush) return false;
  return FillRgn(dc, region, HBRUSH{d->brush->handle});
}

bool FrameRgn(HDC dc, HRGN region, HBRUSH brush, int32_t width, int32_t height) {
  auto d = GetDc(dc);
  auto b = GetBrush(brush);
  if (!d || !d->target || !b || width < 1 || height < 1) return false;
  bool ok = false;
  RegionData data = RegionInDevice(*d, region, &ok);
  if (!ok) return false;
  // The frame is what erosion by the frame's width and height removes.
  RegionData inner = data;
  // A pixel stays in inner only if the pixels width to either side and height above and below are
  // in the region too. For a span [0,10) and width 2, the shifts [2,12) and [-2,8) leave [2,8), so
  // the frame gets 0, 1, 8 and 9.
  for (auto [dx, dy] : {std::pair{width, 0}, std::pair{-width, 0}, std::pair{0, height}, std::pair{0, -height}}) {
    RegionData moved = data;
    moved.Offset(dx, dy);
    inner = RegionData::Combine(inner, moved, RegionData::Op::And);
  }
  const auto pixel = BrushPixelOf(*d, b.get());
  if (!pixel) return true;
  std::lock_guard lock(d->target->mutex);
  // Where the region is too thin for anything to survive, inner is empty and the whole region is
  // painted.
  FillRegionData(*d, RegionData::Combine(data, inner, RegionData::Op::Diff), *pixel);
  return true;
}

}  // namespace Platform::Graphics
