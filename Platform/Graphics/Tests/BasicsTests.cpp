/*
 * Checks the basic value types of the graphics layer: colours and pixels, rectangles, and typed
 * handles. Most expectations run as the tests execute, while the forbidden handle conversions are
 * settled at compile time, so breaking one of those stops the build. The tests share no state and
 * need no device context.
 */
#include <gtest/gtest.h>

#include <map>

#include "Platform/Graphics/Basics.h"

namespace Platform::Graphics {
namespace {

TEST(GraphicsBasics, ColourAndPixelFormsMeetInOnePlace) {
  // An asymmetric colour shows a swapped channel at once: 0x0000C0FF is orange.
  constexpr COLORREF orange = 0x0000C0FF;
  EXPECT_EQ(RedOf(orange), 0xFF);
  EXPECT_EQ(GreenOf(orange), 0xC0);
  EXPECT_EQ(BlueOf(orange), 0x00);
  EXPECT_EQ(Rgb(0xFF, 0xC0, 0x00), orange);
  constexpr Pixel p = PixelFromColor(orange);
  // Reads the pixel as it lies in memory. 0x0000C0FF becomes the Pixel value 0xFFFFC000, whose
  // lowest byte, blue, comes first on a little-endian machine.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
  EXPECT_EQ(bytes[0], 0x00);  // B
  EXPECT_EQ(bytes[1], 0xC0);  // G
  EXPECT_EQ(bytes[2], 0xFF);  // R
  EXPECT_EQ(bytes[3], 0xFF);  // A
  EXPECT_EQ(ColorFromPixel(p), orange);
  EXPECT_TRUE(SameRgb(p, p & 0x00FFFFFF));
  EXPECT_FALSE(SameRgb(p, PixelFromColor(0xFFC000)));  // red and blue swapped
}

TEST(GraphicsBasics, RectangleHelpers) {
  struct Case {
    RECT a, b;
    bool intersects;
    RECT common, both;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {5, 5, 20, 20}, true, {5, 5, 10, 10}, {0, 0, 20, 20}},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, false, {}, {0, 0, 20, 10}},  // touching edges share no pixel
      {{0, 0, 10, 10}, {}, false, {}, {0, 0, 10, 10}},
      {{-5, -5, 0, 0}, {-10, -1, -4, 3}, true, {-5, -1, -4, 0}, {-10, -5, 0, 3}},
      {{3, 3, 3, 9}, {0, 0, 10, 10}, false, {}, {0, 0, 10, 10}},  // zero width
  };
  for (const auto& c : cases) {
    // Starts as a non-empty rectangle, so a failed intersection has to overwrite it with zeros to
    // match the expected empty result.
    RECT out{1, 1, 1, 1};
    EXPECT_EQ(IntersectRect(&out, c.a, c.b), c.intersects);
    EXPECT_EQ(out, c.common);
    UnionRect(&out, c.a, c.b);
    EXPECT_EQ(out, c.both);
  }
  RECT r{0, 0, 4, 3};
  EXPECT_TRUE(PtInRect(r, {0, 0}));
  EXPECT_TRUE(PtInRect(r, {3, 2}));
  EXPECT_FALSE(PtInRect(r, {4, 2}));
  EXPECT_FALSE(PtInRect(r, {3, 3}));
  OffsetRect(&r, 2, -1);
  EXPECT_EQ(r, (RECT{2, -1, 6, 2}));
  // Inflating moves each side outwards, so {2, -1, 6, 2} grows by twice the amounts given: width 4
  // + 2 * 1 = 6 and height 3 + 2 * 2 = 7.
  InflateRect(&r, 1, 2);
  EXPECT_EQ(r, (RECT{1, -3, 7, 4}));
  EXPECT_EQ(r.Width(), 6);
  EXPECT_EQ(r.Height(), 7);
}

TEST(GraphicsBasics, HandlesConvertOnlyWhereMeant) {
  HBITMAP b{42};
  HGDIOBJ any = b;  // implicit: any selectable object
  EXPECT_EQ(any.Value(), 42u);
  EXPECT_EQ(HBITMAP(any), b);
  static_assert(!std::is_convertible_v<HGDIOBJ, HBITMAP>);
  static_assert(!std::is_convertible_v<HBITMAP, HPEN>);
  static_assert(!std::is_convertible_v<HDC, HGDIOBJ>);
  static_assert(!std::is_convertible_v<HICON, HGDIOBJ>);
  EXPECT_FALSE(HFONT{});
  EXPECT_TRUE(HFONT{7});

  // Handles travel in message arguments as pointer-sized integers.
  EXPECT_EQ(FromParam<HBITMAP>(ToParam(b)), b);
  EXPECT_EQ(FromParam<HBRUSH>(static_cast<intptr_t>(-1)), HBRUSH{});
  // A value wider than 32 bits gives the null handle. Cutting it down instead would turn
  // 0x100000001 into handle 1, which could belong to another object.
  EXPECT_EQ(FromParam<HBRUSH>(uintptr_t{0x100000001}), HBRUSH{});
  EXPECT_EQ(FromParam<HBRUSH>(0xFFFFFFFFu), HBRUSH{0xFFFFFFFF});

  // Ordered and hashed, for the caches keyed by bitmap.
  std::map<HBITMAP, int> byBitmap{{HBITMAP{3}, 1}, {HBITMAP{1}, 2}};
  EXPECT_EQ(byBitmap.begin()->first, HBITMAP{1});
  EXPECT_NE(std::hash<HBITMAP>{}(HBITMAP{1}), std::hash<HBITMAP>{}(HBITMAP{2}));
}

}  // namespace
}  // namespace Platform::Graphics
