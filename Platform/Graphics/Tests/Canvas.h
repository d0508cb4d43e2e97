#pragma once
// A memory device context over a fresh bitmap, and pixel pictures of it as
// rows of characters, for pixel-exact expectations.

#include <map>
#include <string>
#include <vector>

#include "Platform/Graphics/Drawing.h"

namespace Platform::Graphics::Testing {

class Canvas {
 public:
  Canvas(int32_t width, int32_t height, COLORREF fill = 0xFFFFFF) : width_(width), height_(height) {
    dc_ = CreateCompatibleDC(HDC{});
    bitmap_ = CreateBitmap(width, height);
    previous_ = SelectObject(dc_, bitmap_);
    Fill(fill);
  }
  ~Canvas() {
    SelectObject(dc_, previous_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  HDC Dc() const { return dc_; }
  HBITMAP Bitmap() const { return bitmap_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  void Fill(COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc_, {0, 0, width_, height_}, b);
    DeleteObject(b);
  }
  COLORREF At(int32_t x, int32_t y) const { return GetPixel(dc_, x, y); }
  std::vector<Pixel> Pixels() const {
    std::vector<Pixel> p;
    ReadBitmapPixels(bitmap_, &p);
    return p;
  }

  // One character per pixel through `legend` (colour -> character); colours
  // missing from it show as '?'.
  std::vector<std::string> Picture(const std::map<COLORREF, char>& legend) const {
    std::vector<std::string> rows;
    for (int32_t y = 0; y < height_; ++y) {
      std::string row;
      for (int32_t x = 0; x < width_; ++x) {
        auto it = legend.find(At(x, y));
        row += it == legend.end() ? '?' : it->second;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Smallest rectangle holding every pixel that differs from `background`.
  RECT InkBox(COLORREF background) const {
    RECT box{width_, height_, 0, 0};
    for (int32_t y = 0; y < height_; ++y) {
      for (int32_t x = 0; x < width_; ++x) {
        if (At(x, y) == background) continue;
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x + 1);
        box.bottom = std::max(box.bottom, y + 1);
      }
    }
    return IsRectEmpty(box) ? RECT{} : box;
  }

 private:
  int32_t width_, height_;
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ previous_;
};

inline std::string Join(const std::vector<std::string>& rows) {
  std::string s;
  for (const auto& r : rows) s += r + "\n";
  return s;
}

}  // namespace Platform::Graphics::Testing
