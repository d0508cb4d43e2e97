#pragma once
// Pixel sets as y-x bands: sorted, disjoint bands of rows, each with sorted,
// disjoint, non-touching spans; neighbouring bands with equal spans are
// merged, so equal sets have equal representations.

#include <cstdint>
#include <utility>
#include <vector>

#include "Platform/Graphics/Basics.h"

namespace Platform::Graphics::Detail {

class RegionData {
 public:
  struct Span {
    int32_t left;
    int32_t right;  // exclusive
    friend bool operator==(const Span&, const Span&) = default;
  };
  struct Band {
    int32_t top;
    int32_t bottom;  // exclusive
    std::vector<Span> spans;
    friend bool operator==(const Band&, const Band&) = default;
  };

  RegionData() = default;
  static RegionData FromRect(const RECT& rect);  // corners in any order
  static RegionData FromPolygon(const POINT* points, int count, bool winding);

  enum class Op { And, Or, Xor, Diff };
  static RegionData Combine(const RegionData& a, const RegionData& b, Op op);
  RegionData Intersected(const RECT& rect) const;

  void Offset(int32_t dx, int32_t dy);
  bool Contains(int32_t x, int32_t y) const;
  bool Intersects(const RECT& rect) const;
  bool Empty() const { return bands_.empty(); }
  RECT Box() const;
  int Complexity() const;  // NULLREGION, SIMPLEREGION or COMPLEXREGION
  std::vector<RECT> Rects() const;
  const std::vector<Band>& Bands() const { return bands_; }

  friend bool operator==(const RegionData&, const RegionData&) = default;

 private:
  void AppendBand(int32_t top, int32_t bottom, std::vector<Span>&& spans);
  std::vector<Band> bands_;
};

}  // namespace Platform::Graphics::Detail
