/*
 * Builds and combines sets of pixels held as horizontal bands of x spans, and answers hit, overlap
 * and bounding box queries on them. Polygons are converted row by row, while boolean operations
 * cut both operands into slabs of rows and sweep the spans of each slab. These paths and rectangle
 * clipping hand their rows from top to bottom to AppendBand, which joins equal neighbours; hit
 * tests and the bounding box rely on the resulting order. Nothing here locks, so a shared region
 * must be guarded by its user.
 */
#include "RegionData.h"

#include <algorithm>
#include <limits>

#include "Platform/Graphics/Drawing.h"

namespace Platform::Graphics::Detail {
namespace {

using Spans = std::vector<RegionData::Span>;

// Polygon coordinates are held to this range so that the exact crossing
// arithmetic below cannot overflow; nothing is drawn that far out.
constexpr int32_t kCoordinateLimit = 1 << 22;

int32_t ClampCoordinate(int32_t v) { return std::clamp(v, -kCoordinateLimit, kCoordinateLimit); }

// Operand order matters only for Diff, which keeps a without b. Every operation gives false for
// two false inputs, so the sweep can start outside and Combine can skip rows neither region
// covers.
bool Apply(RegionData::Op op, bool a, bool b) {
  switch (op) {
    case RegionData::Op::And:
      return a && b;
    case RegionData::Op::Or:
      return a || b;
    case RegionData::Op::Xor:
      return a != b;
    case RegionData::Op::Diff:
      return a && !b;
  }
  return false;
}

// Sweeps the x boundaries of both span lists once.
Spans CombineSpans(const Spans& a, const Spans& b, RegionData::Op op) {
  Spans out;
  size_t ia = 0, ib = 0;
  bool inA = false, inB = false;
  bool inside = false;
  int32_t start = 0;
  while (ia < a.size() * 2 || ib < b.size() * 2) {
    // ia and ib count boundaries, not spans: even is a left edge, odd a right edge, so ia = 3
    // reads a[1].right. An exhausted list reports the largest value, leaving the next x to the
    // other.
    const int32_t xa =
        ia < a.size() * 2 ? (ia % 2 ? a[ia / 2].right : a[ia / 2].left) : std::numeric_limits<int32_t>::max();
    const int32_t xb =
        ib < b.size() * 2 ? (ib % 2 ? b[ib / 2].right : b[ib / 2].left) : std::numeric_limits<int32_t>::max();
    const int32_t x = std::min(xa, xb);
    // Both lists are stepped at a shared x before the result is judged. For Or of [0,5) and
    // [5,10), one closes and the other opens at 5, so a single span [0,10) comes out.
    if (xa == x) {
      inA = !inA;
      ++ia;
    }
    if (xb == x) {
      inB = !inB;
      ++ib;
    }
    const bool now = Apply(op, inA, inB);
    if (now && !inside) {
      start = x;
    } else if (!now && inside) {
      if (!out.empty() && out.back().right == start) {
        out.back().right = x;
      } else if (x > start) {
        out.push_back({start, x});
      }
    }
    inside = now;
  }
  return out;
}

// Exact crossing of an edge with a row's centre line, as the doubled x
// coordinate num / den (den > 0).
struct Crossing {
  int64_t num;
  int64_t den;
  int direction;
};

// Cross-multiplying compares the fractions without rounding and needs both denominators positive.
// With clamped coordinates num reaches about 2^46 and den 2^23, so the products do not fit 64
// bits.
bool Before(const Crossing& a, const Crossing& b) {
  return static_cast<__int128>(a.num) * b.den < static_cast<__int128>(b.num) * a.den;
}

// First pixel whose doubled centre 2x + 1 is at or right of num / den.
int32_t FirstPixelAtOrRight(const Crossing& c) {
  // ceil((num / den - 1) / 2) = ceil((num - den) / (2 den))
  const int64_t n = c.num - c.den;
  const int64_t d = 2 * c.den;
  // Division truncates towards zero, which is already the ceiling for a negative n; only a
  // positive remainder needs the step up. For 5/2, n = 3 and d = 4 give 0, then 1: pixel 1 has
  // doubled centre 3, the first past 2.5.
  int64_t q = n / d;
  if (n % d != 0 && n > 0) ++q;
  return static_cast<int32_t>(q);
}

}  // namespace

RegionData RegionData::FromRect(const RECT& r) {
  RegionData out;
  const int32_t left = std::min(r.left, r.right), right = std::max(r.left, r.right);
  const int32_t top = std::min(r.top, r.bottom), bottom = std::max(r.top, r.bottom);
  if (left < right && top < bottom) out.bands_.push_back({top, bottom, {{left, right}}});
  return out;
}

RegionData RegionData::FromPolygon(const POINT* points, int count, bool winding) {
  RegionData out;
  if (points == nullptr || count < 3) return out;
  std::vector<POINT> p(points, points + count);
  int32_t minY = std::numeric_limits<int32_t>::max(), maxY = std::numeric_limits<int32_t>::min();
  for (auto& q : p) {
    q.x = ClampCoordinate(q.x);
    q.y = ClampCoordinate(q.y);
    minY = std::min(minY, q.y);
    maxY = std::max(maxY, q.y);
  }
  std::vector<Crossing> crossings;
  for (int32_t y = minY; y < maxY; ++y) {
    crossings.clear();
    for (int i = 0; i < count; ++i) {
      const POINT a = p[i];
      const POINT b = p[(i + 1) % count];
      // Horizontal edges cross no row centre, and skipping them keeps den above zero.
      if (a.y == b.y) continue;
      const POINT lo = a.y < b.y ? a : b;
      const POINT hi = a.y < b.y ? b : a;
      // The row's centre y + 1/2 meets edges with lo.y <= y < hi.y: ends
      // never coincide with a centre, so no vertex counts twice.
      if (y < lo.y || y >= hi.y) continue;
      const int64_t den = static_cast<int64_t>(hi.y) - lo.y;
      // In the triangle (0,0), (4,0), (0,4), the slanted edge on row 0 has den = 4 and num = 32 -
      // 4 = 28, a doubled x of 7. That rounds to pixel 3, so the row's span is [0,3).
      const int64_t num =
          2 * static_cast<int64_t>(lo.x) * den +
          (2 * static_cast<int64_t>(y) + 1 - 2 * static_cast<int64_t>(lo.y)) * (static_cast<int64_t>(hi.x) - lo.x);
      crossings.push_back({num, den, b.y > a.y ? 1 : -1});
    }
    std::sort(crossings.begin(), crossings.end(), Before);
    Spans spans;
    int wind = 0;
    int32_t start = 0;
    for (const auto& c : crossings) {
      // Without winding, wind counts crossings and odd means inside; with it, directions add up
      // and any non-zero sum is inside. An area circled twice the same way is a hole in the first
      // mode and filled in the second.
      const bool wasIn = winding ? wind != 0 : (wind & 1) != 0;
      wind += winding ? c.direction : 1;
      const bool isIn = winding ? wind != 0 : (wind & 1) != 0;
      if (!wasIn && isIn) {
        start = FirstPixelAtOrRight(c);
      } else if (wasIn && !isIn) {
        // Both ends round alike, so polygons sharing an edge neither overlap nor leave a gap along
        // it.
        const int32_t end = FirstPixelAtOrRight(c);
        if (end > start) {
          if (!spans.empty() && spans.back().right >= start) {
            spans.back().right = std::max(spans.back().right, end);
          } else {
            spans.push_back({start, end});
          }
        }
      }
    }
    if (!spans.empty()) out.AppendBand(y, y + 1, std::move(spans));
  }
  return out;
}

// Only the last band is compared, so rows must arrive in ascending order. An empty span list adds
// nothing and leaves a gap that later rows do not merge across.
void RegionData::AppendBand(int32_t top, int32_t bottom, std::vector<Span>&& spans) {
  if (spans.empty() || bottom <= top) return;
  if (!bands_.empty() && bands_.back().bottom == top && bands_.back().spans == spans) {
    bands_.back().bottom = bottom;
    return;
  }
  bands_.push_back({top, bottom, std::move(spans)});
}

RegionData RegionData::Combine(const RegionData& a, const RegionData& b, Op op) {
  std::vector<int32_t> ys;
  ys.reserve((a.bands_.size() + b.bands_.size()) * 2);
  for (const auto& band : a.bands_) {
    ys.push_back(band.top);
    ys.push_back(band.bottom);
  }
  for (const auto& band : b.bands_) {
    ys.push_back(band.top);
    ys.push_back(band.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  RegionData out;
  static const Spans kNone;
  size_t ia = 0, ib = 0;
  // Neither operand changes between neighbouring ys. Rows [0,10) and [5,15) give 0, 5, 10, 15 and
  // so three slabs.
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    const int32_t y0 = ys[i], y1 = ys[i + 1];
    while (ia < a.bands_.size() && a.bands_[ia].bottom <= y0) ++ia;
    while (ib < b.bands_.size() && b.bands_[ib].bottom <= y0) ++ib;
    const Spans& sa = ia < a.bands_.size() && a.bands_[ia].top <= y0 ? a.bands_[ia].spans : kNone;
    const Spans& sb = ib < b.bands_.size() && b.bands_[ib].top <= y0 ? b.bands_[ib].spans : kNone;
    if (sa.empty() && sb.empty()) continue;
    out.AppendBand(y0, y1, CombineSpans(sa, sb, op));
  }
  return out;
}

RegionData RegionData::Intersected(const RECT& rect) const {
  if (IsRectEmpty(rect)) return {};
  RegionData out;
  for (const auto& band : bands_) {
    const int32_t top = std::max(band.top, rect.top), bottom = std::min(band.bottom, rect.bottom);
    if (top >= bottom) continue;
    Spans spans;
    for (const auto& s : band.spans) {
      const int32_t l = std::max(s.left, rect.left), r = std::min(s.right, rect.right);
      if (l < r) spans.push_back({l, r});
    }
    // Clipping can make neighbouring bands equal, such as spans [0,10) and [0,20) cut at x = 10;
    // they are merged here.
    out.AppendBand(top, bottom, std::move(spans));
  }
  return out;
}

void RegionData::Offset(int32_t dx, int32_t dy) {
  for (auto& band : bands_) {
    band.top += dy;
    band.bottom += dy;
    for (auto& s : band.spans) {
      s.left += dx;
      s.right += dx;
    }
  }
}

bool RegionData::Contains(int32_t x, int32_t y) const {
  // Finds the first band whose bottom is past y. With bands [0,5) and [8,10), y = 6 lands on the
  // second, and its top then rules the point out.
  auto it = std::upper_bound(bands_.begin(), bands_.end(), y, [](int32_t v, const Band& b) { return v < b.bottom; });
  if (it == bands_.end() || it->top > y) return false;
  auto s =
      std::upper_bound(it->spans.begin(), it->spans.end(), x, [](int32_t v, const Span& sp) { return v < sp.right; });
  return s != it->spans.end() && s->left <= x;
}

bool RegionData::Intersects(const RECT& rect) const {
  if (IsRectEmpty(rect)) return false;
  for (const auto& band : bands_) {
    if (band.bottom <= rect.top || band.top >= rect.bottom) continue;
    for (const auto& s : band.spans) {
      if (s.right > rect.left && s.left < rect.right) return true;
    }
  }
  return false;
}

RECT RegionData::Box() const {
  if (bands_.empty()) return {};
  RECT box{std::numeric_limits<int32_t>::max(), bands_.front().top, std::numeric_limits<int32_t>::min(),
           bands_.back().bottom};
  for (const auto& band : bands_) {
    box.left = std::min(box.left, band.spans.front().left);
    box.right = std::max(box.right, band.spans.back().right);
  }
  return box;
}

int RegionData::Complexity() const {
  if (bands_.empty()) return NULLREGION;
  // Merged bands make this test exact: a plain rectangle is never left split over several bands.
  if (bands_.size() == 1 && bands_.front().spans.size() == 1) return SIMPLEREGION;
  return COMPLEXREGION;
}

std::vector<RECT> RegionData::Rects() const {
  std::vector<RECT> out;
  for (const auto& band : bands_) {
    for (const auto& s : band.spans) out.push_back({s.left, band.top, s.right, band.bottom});
  }
  return out;
}

}  // namespace Platform::Graphics::Detail
