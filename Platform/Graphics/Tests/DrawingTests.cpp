/*
 * Draws on small bitmaps through memory device contexts and compares the result pixel by pixel,
 * often as rows of characters that show the expected picture. The tests cover copying and
 * stretching, shapes, regions and clipping, the lifetime of graphics objects, and the limits on
 * sizes and arithmetic. Canvas owns the context and bitmap in many of them and puts the earlier
 * bitmap back before deleting its own, because a selected bitmap cannot be deleted. Objects
 * created directly in a test are released there, after a selected bitmap has been replaced.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Canvas.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Surface.h"

namespace Platform::Graphics {
namespace {

using Testing::Canvas;
using Testing::Join;

// A source whose every pixel is distinct: colour (x, y, 0x80) for (x, y).
COLORREF Marker(int32_t x, int32_t y) { return Rgb(static_cast<uint8_t>(x + 1), static_cast<uint8_t>(y + 1), 0x80); }

// Makes a copied pixel traceable: the colour found in a destination tells which source column and
// row it came from.
void PaintMarkers(Canvas& c) {
  for (int32_t y = 0; y < c.Height(); ++y) {
    for (int32_t x = 0; x < c.Width(); ++x) SetPixel(c.Dc(), x, y, Marker(x, y));
  }
}

// Stands for an untouched destination pixel. Its blue byte is 0x12 while a marker's is 0x80, so
// the two can't be confused.
constexpr COLORREF kSentinel = 0x123456;

// The expected picture is worked out separately for each destination pixel instead of by clipping
// rectangles, so the test doesn't repeat the kind of arithmetic it is checking.
TEST(GraphicsBlit, CopyIsClippedAtEveryEdgeOfSourceAndDestination) {
  struct Case {
    const char* name;
    int32_t x, y, w, h, sx, sy;
  };
  const Case cases[] = {
      {"inside", 2, 3, 4, 2, 1, 1},
      {"past dest left and top", -3, -2, 6, 5, 0, 0},
      {"past dest right and bottom", 7, 8, 6, 5, 0, 0},
      {"source before its origin", 1, 1, 5, 4, -2, -3},
      {"source past its end", 0, 0, 8, 6, 5, 4},
      {"larger than both", -20, -20, 60, 60, -10, -10},
      {"entirely outside source", 0, 0, 3, 3, 9, 9},
      {"entirely outside dest", 11, 0, 3, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas src(8, 6);
    PaintMarkers(src);
    Canvas dst(10, 10, kSentinel);
    ASSERT_TRUE(BitBlt(dst.Dc(), c.x, c.y, c.w, c.h, src.Dc(), c.sx, c.sy, SRCCOPY));
    for (int32_t y = 0; y < 10; ++y) {
      for (int32_t x = 0; x < 10; ++x) {
        // Maps a destination pixel back to its source pixel. With the source starting at (-2, -3)
        // and the destination at (1, 1), pixel (3, 4) maps to (0, 0) and is copied, while (2, 4)
        // maps to column -1 and keeps the sentinel.
        const int32_t px = c.sx + x - c.x, py = c.sy + y - c.y;
        const bool inArea = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
        const bool inSource = px >= 0 && px < 8 && py >= 0 && py < 6;
        const COLORREF want = inArea && inSource ? Marker(px, py) : kSentinel;
        ASSERT_EQ(dst.At(x, y), want) << "at " << x << "," << y;
      }
    }
  }
}

TEST(GraphicsBlit, NegativeAndEmptySizesDrawNothing) {
  Canvas src(4, 4, 0x0000FF);
  Canvas dst(4, 4, kSentinel);
  EXPECT_FALSE(BitBlt(dst.Dc(), 0, 0, -3, 2, src.Dc(), 0, 0, SRCCOPY));
  // An empty size is a success that draws nothing, unlike a negative size, which is reported as a
  // failure.
  EXPECT_TRUE(BitBlt(dst.Dc(), 0, 0, 0, 2, src.Dc(), 0, 0, SRCCOPY));
  EXPECT_FALSE(StretchBlt(dst.Dc(), 0, 0, 4, 4, src.Dc(), 0, 0, -4, 4, SRCCOPY));
  EXPECT_FALSE(TransparentBlt(dst.Dc(), 0, 0, 2, -1, src.Dc(), 0, 0, 2, 2, 0xFF00FF));
  // The skinned background paint computes width = bitmap width - offset,
  // negative once the offset lies past the bitmap.
  EXPECT_FALSE(TransparentBlt(dst.Dc(), 0, 0, 4 - 10, 4, src.Dc(), 10, 0, 4 - 10, 4, 0xFF00FF));
  for (Pixel p : dst.Pixels()) EXPECT_EQ(ColorFromPixel(p), kSentinel);
}

TEST(GraphicsBlit, StretchPicksNearestSourcePixels) {
  Canvas src(4, 2);
  PaintMarkers(src);
  {
    // Doubling repeats every pixel twice.
    Canvas dst(8, 4, kSentinel);
    ASSERT_TRUE(StretchBlt(dst.Dc(), 0, 0, 8, 4, src.Dc(), 0, 0, 4, 2, SRCCOPY));
    for (int32_t y = 0; y < 4; ++y) {
      for (int32_t x = 0; x < 8; ++x) ASSERT_EQ(dst.At(x, y), Marker(x / 2, y / 2)) << x << "," << y;
    }
  }
  {
    // Halving takes the pixel under each destination centre: columns 1 and 3.
    Canvas dst(2, 1, kSentinel);
    // The source column is the whole part of (x + 0.5) * 4 / 2, giving 1 and 3. The single row
    // gives 0.5 * 2 / 1 = 1, so the lower source row is taken.
    ASSERT_TRUE(StretchBlt(dst.Dc(), 0, 0, 2, 1, src.Dc(), 0, 0, 4, 2, SRCCOPY));
    EXPECT_EQ(dst.At(0, 0), Marker(1, 1));
    EXPECT_EQ(dst.At(1, 0), Marker(3, 1));
  }
  {
    // Doubled, placed at (-1, -1) on a 5 x 3 target, with a source rectangle
    // reaching one column past the source: those columns stay untouched.
    Canvas dst(5, 3, kSentinel);
    ASSERT_TRUE(StretchBlt(dst.Dc(), -1, -1, 8, 4, src.Dc(), 1, 0, 4, 2, SRCCOPY));
    for (int32_t y = 0; y < 3; ++y) {
      for (int32_t x = 0; x < 5; ++x) {
        // The stretched area starts at -1, so x + 1 is the distance into it, and halving undoes
        // the doubling. Pixel (0, 0) therefore shows source column 1 + 1 / 2 = 1 and row 0.
        const int32_t sx = 1 + (x + 1) / 2, sy = (y + 1) / 2;
        ASSERT_EQ(dst.At(x, y), sx < 4 ? Marker(sx, sy) : kSentinel) << x << "," << y;
      }
    }
  }
}

TEST(GraphicsBlit, ColourKeyLeavesOutExactlyTheKeyColour) {
  // Key pixels in several alpha values, and colours one step from the key.
  Canvas src(6, 1);
  const COLORREF colours[6] = {0xFF00FF, 0xFE00FF, 0xFF01FF, 0x0000C0FF, 0xFF00FF, 0xFF00FE};
  for (int32_t x = 0; x < 6; ++x) SetPixel(src.Dc(), x, 0, colours[x]);
  // The alpha byte has no place in a COLORREF, so it is changed by reading the raw pixels, editing
  // one and writing them all back.
  std::vector<Pixel> px = src.Pixels();
  px[4] &= 0x00FFFFFF;  // a key pixel with alpha 0 is still the key
  WriteBitmapPixels(src.Bitmap(), px.data(), px.size());

  Canvas dst(6, 2, kSentinel);
  ASSERT_TRUE(TransparentBlt(dst.Dc(), 0, 0, 6, 1, src.Dc(), 0, 0, 6, 1, 0xFF00FF));
  // The key must also be left out on the stretching path. Row 1 is drawn only three pixels wide,
  // so column 3 has to keep the sentinel.
  ASSERT_TRUE(TransparentBlt(dst.Dc(), 0, 1, 3, 1, src.Dc(), 0, 0, 6, 1, 0xFF00FF));  // stretched to half
  const COLORREF row0[6] = {kSentinel, 0xFE00FF, 0xFF01FF, 0x0000C0FF, kSentinel, 0xFF00FE};
  for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(dst.At(x, 0), row0[x]) << x;
  // Half width samples source columns 1, 3, 5.
  EXPECT_EQ(dst.At(0, 1), 0xFE00FFu);
  EXPECT_EQ(dst.At(1, 1), 0x0000C0FFu);
  EXPECT_EQ(dst.At(2, 1), 0xFF00FEu);
  EXPECT_EQ(dst.At(3, 1), kSentinel);
}

TEST(GraphicsBlit, TopLeftPixelKeyRule) {
  Canvas src(3, 1);
  SetPixel(src.Dc(), 0, 0, 0x00FF00);
  SetPixel(src.Dc(), 1, 0, 0xFF00FF);
  SetPixel(src.Dc(), 2, 0, 0x00FF00);
  // The special key is replaced by the colour of pixel (0, 0), while an ordinary key comes back
  // unchanged. With no bitmap to read, the special key itself is returned.
  EXPECT_EQ(ResolveTransparentKey(src.Bitmap(), kTopLeftPixelKey), 0x00FF00u);
  EXPECT_EQ(ResolveTransparentKey(src.Bitmap(), 0xFF00FF), 0xFF00FFu);
  EXPECT_EQ(ResolveTransparentKey(HBITMAP{}, kTopLeftPixelKey), kTopLeftPixelKey);
  Canvas dst(3, 1, kSentinel);
  TransparentBlt(dst.Dc(), 0, 0, 3, 1, src.Dc(), 0, 0, 3, 1, ResolveTransparentKey(src.Bitmap(), kTopLeftPixelKey));
  EXPECT_EQ(dst.At(0, 0), kSentinel);
  EXPECT_EQ(dst.At(1, 0), 0xFF00FFu);  // magenta is an ordinary colour under this key
  EXPECT_EQ(dst.At(2, 0), kSentinel);
}

TEST(GraphicsBlit, CopyWithinOneBitmapOverlapping) {
  Canvas c(6, 1);
  PaintMarkers(c);
  // Source and destination share pixels here. A plain left-to-right copy would read column 1 after
  // overwriting it and spread the first marker over the whole row, so the result must be as if the
  // source had been read first.
  ASSERT_TRUE(BitBlt(c.Dc(), 1, 0, 5, 1, c.Dc(), 0, 0, SRCCOPY));
  EXPECT_EQ(c.At(0, 0), Marker(0, 0));
  for (int32_t x = 1; x < 6; ++x) EXPECT_EQ(c.At(x, 0), Marker(x - 1, 0)) << x;
}

TEST(GraphicsColour, AsymmetricColourComesOutOrange) {
  Canvas c(2, 2, 0);
  HBRUSH orange = CreateSolidBrush(0x0000C0FF);
  ASSERT_TRUE(FillRect(c.Dc(), {0, 0, 2, 2}, orange));
  DeleteObject(orange);
  const Pixel p = c.Pixels()[0];
  EXPECT_EQ((p >> 16) & 0xFF, 0xFFu);  // red
  EXPECT_EQ((p >> 8) & 0xFF, 0xC0u);   // green
  EXPECT_EQ(p & 0xFF, 0x00u);          // blue
  EXPECT_EQ(c.At(1, 1), 0x0000C0FFu);
}

// Keys are COLORREF values with red in the lowest byte, so 0x0000FF is red. White is the default
// fill of Canvas and so reads as an empty '.'.
const std::map<COLORREF, char> kLegend{{0xFFFFFF, '.'}, {0x000000, '#'}, {0x0000FF, 'r'}, {0x00FF00, 'g'}};

TEST(GraphicsShapes, LinesLeaveOutTheirEndPoint) {
  Canvas c(8, 8);
  HPEN pen = CreatePen(PS_SOLID, 1, 0x000000);
  HGDIOBJ old = SelectObject(c.Dc(), pen);
  MoveToEx(c.Dc(), 0, 0, nullptr);
  LineTo(c.Dc(), 7, 0);  // horizontal: 0..6
  MoveToEx(c.Dc(), 7, 7, nullptr);
  LineTo(c.Dc(), 7, 1);  // vertical upwards: 7..2
  MoveToEx(c.Dc(), 0, 2, nullptr);
  LineTo(c.Dc(), 4, 6);  // diagonal: (0,2)..(3,5)
  MoveToEx(c.Dc(), 2, 7, nullptr);
  LineTo(c.Dc(), 2, 7);  // empty line: nothing
  POINT pos;
  // MoveToEx hands back the position it replaces. That is (2, 7), the end of the last line, which
  // shows how the current position can be observed without drawing.
  MoveToEx(c.Dc(), 0, 0, &pos);
  EXPECT_EQ(pos, (POINT{2, 7}));
  SelectObject(c.Dc(), old);
  DeleteObject(pen);
  EXPECT_EQ(Join(c.Picture(kLegend)),
            "#######.\n"
            "........\n"
            "#......#\n"
            ".#.....#\n"
            "..#....#\n"
            "...#...#\n"
            ".......#\n"
            ".......#\n");
}

TEST(GraphicsShapes, RectanglesWithPenAndBrush) {
  Canvas c(10, 8);
  HPEN pen = CreatePen(PS_SOLID, 1, 0x000000);
  HBRUSH brush = CreateSolidBrush(0x0000FF);
  HGDIOBJ oldPen = SelectObject(c.Dc(), pen);
  HGDIOBJ oldBrush = SelectObject(c.Dc(), brush);
  // Right and bottom are exclusive, so the outline lies on columns 0 and 4 and rows 0 and 3, and
  // the brush fills what is left between them.
  Rectangle(c.Dc(), 0, 0, 5, 4);
  SelectObject(c.Dc(), GetStockObject(NULL_PEN));
  Rectangle(c.Dc(), 6, 0, 10, 4);  // no pen: one pixel less right and bottom
  SelectObject(c.Dc(), pen);
  SelectObject(c.Dc(), GetStockObject(NULL_BRUSH));
  // The corners are put in order first, giving (0, 4)-(4, 7). The empty brush leaves the two inner
  // pixels of row 5 white.
  Rectangle(c.Dc(), 4, 7, 0, 4);  // corners in any order; hollow
  HBRUSH green = CreateSolidBrush(0x00FF00);
  // The frame is one pixel thick and takes its colour from the brush passed in, not from the pen
  // and brush selected in the context.
  FrameRect(c.Dc(), {5, 5, 9, 8}, green);
  SelectObject(c.Dc(), oldPen);
  SelectObject(c.Dc(), oldBrush);
  DeleteObject(pen);
  DeleteObject(brush);
  DeleteObject(green);
  EXPECT_EQ(Join(c.Picture(kLegend)),
            "#####.rrr.\n"
            "#rrr#.rrr.\n"
            "#rrr#.rrr.\n"
            "#####.....\n"
            "####......\n"
            "#..#.gggg.\n"
            "####.g..g.\n"
            ".....gggg.\n");
}

// Border pixels whose x + y is even are inverted, here from white to black. Inverting the same
// pixels again restores them, so a caller erases the rectangle by drawing it a second time with
// the same coordinates.
TEST(GraphicsShapes, FocusRectangleIsDottedAndUndoesItself) {
  Canvas c(6, 4);
  const auto before = c.Pixels();
  DrawFocusRect(c.Dc(), {0, 0, 6, 4});
  EXPECT_EQ(Join(c.Picture(kLegend)),
            "#.#.#.\n"
            ".....#\n"
            "#.....\n"
            ".#.#.#\n");
  DrawFocusRect(c.Dc(), {0, 0, 6, 4});
  EXPECT_EQ(c.Pixels(), before);
}

// The rounded-top window shape of the skinned dialogs, for a W x H picture.
std::vector<POINT> RoundedTop(int32_t W, int32_t H) {
  // The right-hand points are measured from W and the lower ones from H, so the corners keep their
  // size in any picture. The last point repeats the first, which adds only an edge of no length.
  return {{0, 5},     {1, 4},     {1, 3},     {2, 2},     {3, 1}, {4, 1}, {5, 0}, {W - 6, 0}, {W - 5, 1},
          {W - 4, 1}, {W - 3, 2}, {W - 1, 3}, {W - 1, 4}, {W, 5}, {W, H}, {0, H}, {0, 5}};
}

// The skinned button's octagon with corner cut c over an r x b window.
std::vector<POINT> Octagon(int32_t r, int32_t b, int32_t c) {
  // The lower points use b - 1 while the right-hand ones use r. For a height of 14 the bottom edge
  // lies at y = 13, below which no pixel centre falls inside, so the last row of the mask is
  // empty.
  return {{0, c}, {c, 0}, {r - c, 0}, {r, c}, {r, b - c - 1}, {r - c, b - 1}, {c, b - 1}, {0, b - c - 1}};
}

// Asks the region itself about each pixel, so the picture depends on no device context, clip or
// origin.
std::string RegionPicture(HRGN rgn, int32_t w, int32_t h) {
  std::string s;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) s += PtInRegion(rgn, x, y) ? '#' : '.';
    s += '\n';
  }
  return s;
}

struct ShapeCase {
  const char* name;
  std::vector<POINT> points;
  int32_t w, h;
  std::string mask;
};

// A pixel belongs to the region when its centre is inside, with a centre on a left edge counted in
// and one on a right edge left out. In the octagon's top row, at y = 0.5, the slanted edges cross
// at x = 4.5 and 15.5, so pixels 4 to 14 are set.
TEST(GraphicsRegions, PolygonRegionsAsPixelMasks) {
  const ShapeCase cases[] = {
      {"rounded top 16 x 10", RoundedTop(16, 10), 16, 10,
       "....######......\n"
       "..##########....\n"
       ".#############..\n"
       ".##############.\n"
       "###############.\n"
       "################\n"
       "################\n"
       "################\n"
       "################\n"
       "################\n"},
      {"octagon cut 5 over 20 x 14", Octagon(20, 14, 5), 20, 14,
       "....###########.....\n"
       "...#############....\n"
       "..###############...\n"
       ".#################..\n"
       "###################.\n"
       "####################\n"
       "####################\n"
       "####################\n"
       "###################.\n"
       ".#################..\n"
       "..###############...\n"
       "...#############....\n"
       "....###########.....\n"
       "....................\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HRGN rgn = CreatePolygonRgn(c.points.data(), static_cast<int>(c.points.size()), WINDING);
    ASSERT_TRUE(rgn);
    EXPECT_EQ(RegionPicture(rgn, c.w, c.h), c.mask);
    // Painting through the region as a clip gives the same pixels.
    Canvas canvas(c.w, c.h);
    SelectClipRgn(canvas.Dc(), rgn);
    HBRUSH black = HBRUSH(GetStockObject(BLACK_BRUSH));
    FillRect(canvas.Dc(), {0, 0, c.w, c.h}, black);
    // The clip has to go before the picture is taken, because GetPixel returns CLR_INVALID outside
    // it and those pixels would show as '?' instead of '.'.
    SelectClipRgn(canvas.Dc(), HRGN{});
    EXPECT_EQ(Join(canvas.Picture(kLegend)), c.mask);
    RECT box;
    EXPECT_EQ(GetRgnBox(rgn, &box), COMPLEXREGION);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 0);
    DeleteObject(rgn);
  }
}

TEST(GraphicsRegions, PolygonFillModes) {
  // A pentagram: its centre is inside by WINDING and outside by ALTERNATE.
  const POINT star[5] = {{10, 0}, {16, 19}, {0, 7}, {20, 7}, {4, 19}};
  HRGN winding = CreatePolygonRgn(star, 5, WINDING);
  HRGN alternate = CreatePolygonRgn(star, 5, ALTERNATE);
  // The outline winds twice around the centre. Two is not zero, so WINDING counts the point as
  // inside, but it is even, so ALTERNATE counts it as outside. The tip at (10, 3) is enclosed once
  // and is inside under both.
  EXPECT_TRUE(PtInRegion(winding, 10, 10));
  EXPECT_FALSE(PtInRegion(alternate, 10, 10));
  EXPECT_TRUE(PtInRegion(winding, 10, 3));
  EXPECT_TRUE(PtInRegion(alternate, 10, 3));
  EXPECT_FALSE(PtInRegion(winding, 1, 1));
  DeleteObject(winding);
  DeleteObject(alternate);
  // A fill mode that is neither ALTERNATE nor WINDING yields a null handle.
  EXPECT_FALSE(CreatePolygonRgn(star, 5, 7));
}

TEST(GraphicsRegions, CombineTable) {
  struct Case {
    int mode;
    int complexity;
    std::string mask;
  };
  // The result is simple when it is one rectangle, as with the shared part (2, 1)-(4, 3), and
  // complex when it takes several. RGN_COPY takes the first region and ignores the second.
  const Case cases[] = {
      {RGN_AND, SIMPLEREGION, "......\n..##..\n..##..\n......\n"},
      {RGN_OR, COMPLEXREGION, "####..\n######\n######\n..####\n"},
      {RGN_XOR, COMPLEXREGION, "####..\n##..##\n##..##\n..####\n"},
      {RGN_DIFF, COMPLEXREGION, "####..\n##....\n##....\n......\n"},
      {RGN_COPY, SIMPLEREGION, "####..\n####..\n####..\n......\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HRGN a = CreateRectRgn(0, 0, 4, 3);
    HRGN b = CreateRectRgn(2, 1, 6, 4);
    // CombineRgn writes into an existing region and does not create one, so an empty region is
    // made first to receive the result.
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(CombineRgn(out, a, b, c.mode), c.complexity);
    EXPECT_EQ(RegionPicture(out, 6, 4), c.mask);
    for (HRGN r : {a, b, out}) DeleteObject(r);
  }
  HRGN a = CreateRectRgn(0, 0, 2, 2);
  HRGN same = CreateRectRgn(2, 2, 0, 0);  // corners in any order
  EXPECT_TRUE(EqualRgn(a, same));
  OffsetRgn(same, 1, 0);
  EXPECT_FALSE(EqualRgn(a, same));
  // RGN_AND needs two source regions, so a null second one is reported as an error.
  EXPECT_EQ(CombineRgn(a, a, HRGN{}, RGN_AND), RGN_ERROR);
  DeleteObject(a);
  DeleteObject(same);
}

TEST(GraphicsRegions, WindowContextClipsToItsVisibleRegionAndOrigin) {
  // A child window at (3, 2) in a 10 x 6 surface, visible only where its
  // region and the surface agree.
  HBITMAP surface = CreateBitmap(10, 6);
  HRGN visible = CreateRectRgn(3, 2, 8, 5);
  HRGN cut = CreateRectRgn(3, 2, 4, 3);
  CombineRgn(visible, visible, cut, RGN_DIFF);
  // The visible region is given in surface coordinates, while drawing through the context counts
  // from the origin (3, 2).
  HDC dc = CreateSurfaceDC(surface, {3, 2}, visible, 77);
  ASSERT_TRUE(dc);
  EXPECT_EQ(SurfaceDCOwner(dc), 77u);
  EXPECT_EQ(SurfaceOf(dc), surface);
  HBITMAP other = CreateBitmap(2, 2);
  EXPECT_FALSE(SelectObject(dc, other));  // nothing replaces a window's surface
  DeleteObject(other);
  EXPECT_FALSE(DeleteObject(surface));  // in use by the window's context
  FillRect(dc, {-10, -10, 100, 100}, HBRUSH(GetStockObject(WHITE_BRUSH)));
  RECT box;
  EXPECT_EQ(GetClipBox(dc, &box), COMPLEXREGION);
  // The box is in the context's own coordinates: the surface rectangle (3, 2)-(8, 5) less the
  // origin (3, 2). The missing corner does not shrink it, since the other pixels still reach every
  // side.
  EXPECT_EQ(box, (RECT{0, 0, 5, 3}));
  EXPECT_EQ(GetPixel(dc, 0, 0), CLR_INVALID);  // the cut corner
  EXPECT_EQ(GetPixel(dc, 1, 0), 0xFFFFFFu);
  HDC mem = CreateCompatibleDC(HDC{});
  HGDIOBJ old = SelectObject(mem, surface);
  EXPECT_FALSE(old);  // a surface of a window's context is that window's
  DeleteDC(dc);
  // Once the window's context is deleted, the same bitmap can be selected into a memory context,
  // which reads the whole surface without the window's origin or clip.
  old = SelectObject(mem, surface);
  ASSERT_TRUE(old);
  std::string picture;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 10; ++x) picture += GetPixel(mem, x, y) == 0xFFFFFF ? '#' : '.';
    picture += '\n';
  }
  EXPECT_EQ(picture,
            "..........\n"
            "..........\n"
            "....####..\n"
            "...#####..\n"
            "...#####..\n"
            "..........\n");
  // Putting the earlier bitmap back frees the surface, since DeleteObject refuses a bitmap that is
  // still selected.
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(surface);
  DeleteObject(visible);
  DeleteObject(cut);
}

TEST(GraphicsObjects, HandlesAreNeverReusedAndDeadHandlesFailCleanly) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    HBRUSH b = CreateSolidBrush(static_cast<COLORREF>(i));
    // The insert reports false if the value has been seen before, so a handle given out twice
    // fails here even though its first owner is long deleted.
    EXPECT_TRUE(seen.insert(b.Value()).second);
    DeleteObject(b);
    EXPECT_FALSE(DeleteObject(b));
    LOGBRUSH lb;
    EXPECT_FALSE(GetObject(b, &lb));
  }
  HDC dc = CreateCompatibleDC(HDC{});
  HBITMAP bm = CreateBitmap(4, 4);
  HGDIOBJ old = SelectObject(dc, bm);
  EXPECT_FALSE(DeleteObject(bm));  // selected bitmaps stay
  HDC other = CreateCompatibleDC(HDC{});
  // The refused call must leave the bitmap in the first context, where the pen is drawn with
  // below.
  EXPECT_FALSE(SelectObject(other, bm));  // one memory context at a time
  // A pen deleted while selected loses its handle but keeps drawing.
  HPEN pen = CreatePen(PS_SOLID, 1, 0x0000FF);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  // Pens differ from bitmaps here: deletion succeeds while the pen is selected, and the context
  // goes on drawing with it until another pen replaces it.
  EXPECT_TRUE(DeleteObject(pen));
  // The cast picks the LOGPEN form of GetObject, since a bare nullptr names no type. The call must
  // fail because the handle is dead.
  EXPECT_FALSE(GetObject(pen, static_cast<LOGPEN*>(nullptr)));
  MoveToEx(dc, 0, 0, nullptr);
  LineTo(dc, 2, 0);
  EXPECT_EQ(GetPixel(dc, 1, 0), 0x0000FFu);
  SelectObject(dc, oldPen);
  SelectObject(dc, old);
  EXPECT_TRUE(DeleteObject(bm));
  EXPECT_FALSE(BitBlt(dc, 0, 0, 1, 1, HDC{12345}, 0, 0, SRCCOPY));
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc));
  EXPECT_FALSE(FillRect(dc, {0, 0, 1, 1}, HBRUSH(GetStockObject(WHITE_BRUSH))));
  DeleteDC(other);
  // Stock objects survive deletion.
  EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_BRUSH)));
  LOGBRUSH lb;
  EXPECT_TRUE(GetObject(HBRUSH(GetStockObject(BLACK_BRUSH)), &lb));
}

TEST(GraphicsObjects, LiveCountsSeeLeaks) {
  // Counts are compared with this starting value and not with zero, because bitmaps made elsewhere
  // may already be alive.
  const size_t bitmaps = LiveObjectCount(ObjectKind::Bitmap);
  HBITMAP a = CreateBitmap(2, 2);
  HBITMAP b = CopyBitmap(a, 4, 4);
  EXPECT_EQ(LiveObjectCount(ObjectKind::Bitmap), bitmaps + 2);
  EXPECT_EQ(GetBitmapDimensions(b), (SIZE{4, 4}));
  DeleteObject(a);
  DeleteObject(b);
  EXPECT_EQ(LiveObjectCount(ObjectKind::Bitmap), bitmaps);
}

TEST(GraphicsObjects, BitmapSizeLimits) {
  struct Case {
    int32_t w, h;
    bool ok;
  };
  // A bitmap may be at most 16384 pixels on a side and 67108864 in total, which is both 8192 *
  // 8192 and 16384 * 4096. One more row at full width, 16384 x 4097, goes over the total though
  // each side is allowed.
  const Case cases[] = {{1, 1, true},   {16384, 1, true},   {16385, 1, false},    {0, 5, false},
                        {-1, 5, false}, {8192, 8192, true}, {16384, 4097, false}, {16384, 4096, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(BitmapSizeAllowed(c.w, c.h), c.ok) << c.w << "x" << c.h;
  }
  // The product is 2 to the power 32, which would wrap to 0 in 32-bit arithmetic and look small,
  // so the request has to be refused before such a product is relied on.
  EXPECT_FALSE(CreateBitmap(65536, 65536));
}

TEST(GraphicsObjects, MulDivRoundsHalvesAwayFromZero) {
  struct Case {
    int a, b, c, want;
  };
  // -11 * 72 / 96 is -8.25 and rounds to -8, while 3 / 2 is 1.5 and rounds to 2. A zero divisor
  // and a result too large for an int both give -1, which is also the proper answer for -1 * 1 /
  // 2, so -1 alone does not prove a failure.
  const Case cases[] = {{-11, 72, 96, -8}, {9, 96, 72, 12}, {1, 1, 2, 1},  {-1, 1, 2, -1},
                        {3, 1, 2, 2},      {5, 0, 3, 0},    {1, 1, 0, -1}, {INT32_MAX, 2, 1, -1}};
  for (const auto& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

}  // namespace
}  // namespace Platform::Graphics

namespace Platform::Graphics {
namespace {

// The bitmap's own pixels, whatever the context's origin and clip.
std::string Mask(const Testing::Canvas& c, COLORREF ink) {
  // Pixels are stored row by row from the top, so (x, y) is at y * width + x. Reading them
  // directly matters because the clip and origin set by these tests would change what GetPixel
  // sees.
  const auto pixels = c.Pixels();
  std::string s;
  for (int32_t y = 0; y < c.Height(); ++y) {
    for (int32_t x = 0; x < c.Width(); ++x) s += ColorFromPixel(pixels[y * c.Width() + x]) == ink ? '#' : '.';
    s += '\n';
  }
  return s;
}

TEST(GraphicsClip, ClipOperationsAndViewportOrigin) {
  struct Case {
    const char* name;
    std::function<void(HDC)> clip;
    std::string mask;  // after filling logical (0, 0)-(6, 4) in black
  };
  const Case cases[] = {
      {"none", [](HDC) {}, "######\n######\n######\n######\n"},
      {"intersect", [](HDC dc) { IntersectClipRect(dc, 1, 1, 4, 3); }, "......\n.###..\n.###..\n......\n"},
      {"exclude", [](HDC dc) { ExcludeClipRect(dc, 1, 1, 4, 3); }, "######\n#...##\n#...##\n######\n"},
      {"intersect twice",
       [](HDC dc) {
         IntersectClipRect(dc, 1, 0, 5, 4);
         // Each call narrows the clip left by the one before: columns 1 to 4 from the first and
         // rows 2 to 3 from the second.
         IntersectClipRect(dc, 0, 2, 6, 4);
       },
       "......\n......\n.####.\n.####.\n"},
      {"region then or",
       [](HDC dc) {
         HRGN a = CreateRectRgn(0, 0, 2, 2), b = CreateRectRgn(4, 2, 6, 4);
         SelectClipRgn(dc, a);
         ExtSelectClipRgn(dc, b, RGN_OR);
         // Both regions are deleted before the fill takes place, so the context's clip must not
         // depend on their handles.
         DeleteObject(a);
         DeleteObject(b);
       },
       "##....\n##....\n....##\n....##\n"},
      {"diff without a clip",
       [](HDC dc) {
         HRGN a = CreateRectRgn(0, 0, 3, 4);
         // With no clip set, the difference is taken from the whole bitmap, so columns 3 to 5
         // remain.
         ExtSelectClipRgn(dc, a, RGN_DIFF);
         DeleteObject(a);
       },
       "...###\n...###\n...###\n...###\n"},
      {"viewport moves drawing and the clip given after it",
       [](HDC dc) {
         SetViewportOrgEx(dc, 2, 1, nullptr);
         IntersectClipRect(dc, 0, 0, 2, 2);  // device (2, 1)-(4, 3)
       },
       "......\n..##..\n..##..\n......\n"},
      {"clip removed again",
       [](HDC dc) {
         IntersectClipRect(dc, 0, 0, 1, 1);
         SelectClipRgn(dc, HRGN{});
       },
       "######\n######\n######\n######\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::Canvas canvas(6, 4);
    c.clip(canvas.Dc());
    // The fill covers the whole logical area, so whatever stays white was held back by the clip or
    // moved away by the origin.
    FillRect(canvas.Dc(), {0, 0, 6, 4}, HBRUSH(GetStockObject(BLACK_BRUSH)));
    EXPECT_EQ(Mask(canvas, 0), c.mask);
  }
  Testing::Canvas canvas(6, 4);
  IntersectClipRect(canvas.Dc(), 1, 1, 4, 3);
  RECT box;
  EXPECT_EQ(GetClipBox(canvas.Dc(), &box), SIMPLEREGION);
  EXPECT_EQ(box, (RECT{1, 1, 4, 3}));
  EXPECT_TRUE(PtVisible(canvas.Dc(), 1, 1));
  EXPECT_FALSE(PtVisible(canvas.Dc(), 0, 0));
  EXPECT_EQ(GetPixel(canvas.Dc(), 0, 0), CLR_INVALID);  // outside the clip
}

TEST(GraphicsBlit, RasterOperations) {
  struct Case {
    uint32_t rop;
    COLORREF want;  // source 0x0F0F0F onto destination 0x3C3C3C, brush 0x00FF00
  };
  // Each operation works on the bits of every channel. With 0x0F and 0x3C, OR gives 0x3F, AND 0x0C
  // and XOR 0x33. PATINVERT combines brush and destination: 0x00 leaves 0x3C as it is, and 0xFF
  // turns it into 0xC3.
  const Case cases[] = {
      {SRCCOPY, 0x0F0F0F},   {SRCPAINT, 0x3F3F3F}, {SRCAND, 0x0C0C0C},    {SRCINVERT, 0x333333}, {NOTSRCCOPY, 0xF0F0F0},
      {DSTINVERT, 0xC3C3C3}, {PATCOPY, 0x00FF00},  {PATINVERT, 0x3CC33C}, {BLACKNESS, 0x000000}, {WHITENESS, 0xFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rop);
    Testing::Canvas src(2, 2, 0x0F0F0F), dst(2, 2, 0x3C3C3C);
    HBRUSH green = CreateSolidBrush(0x00FF00);
    // The brush matters only to the pattern operations, but it is selected for each case so that
    // the others also show they ignore it.
    HGDIOBJ old = SelectObject(dst.Dc(), green);
    ASSERT_TRUE(BitBlt(dst.Dc(), 0, 0, 2, 2, src.Dc(), 0, 0, c.rop));
    EXPECT_EQ(dst.At(1, 1), c.want);
    SelectObject(dst.Dc(), old);
    DeleteObject(green);
  }
  Testing::Canvas dst(2, 2);
  EXPECT_FALSE(BitBlt(dst.Dc(), 0, 0, 2, 2, dst.Dc(), 0, 0, 0x12345678));  // unknown operation
}

TEST(GraphicsShapes, PolygonsAndRegionFrames) {
  Testing::Canvas c(8, 6);
  const POINT triangle[3] = {{0, 0}, {6, 0}, {0, 6}};
  HPEN none = HPEN(GetStockObject(NULL_PEN));
  HGDIOBJ oldPen = SelectObject(c.Dc(), none);
  HGDIOBJ oldBrush = SelectObject(c.Dc(), GetStockObject(BLACK_BRUSH));
  // With no pen, only the filled inside is drawn. In row 0, at y = 0.5, the slanted edge crosses
  // at x = 5.5, and the pixel centred exactly there is left out, so five pixels remain.
  Polygon(c.Dc(), triangle, 3);
  // Pixel centres below the hypotenuse x + y = 6.
  EXPECT_EQ(Mask(c, 0),
            "#####...\n"
            "####....\n"
            "###.....\n"
            "##......\n"
            "#.......\n"
            "........\n");
  SelectObject(c.Dc(), oldPen);
  SelectObject(c.Dc(), oldBrush);
  Testing::Canvas f(6, 5);
  HRGN r = CreateRectRgn(0, 0, 6, 5);
  // The frame lies inside the region, 2 pixels wide at the sides and 1 pixel high at top and
  // bottom, leaving (2, 1)-(4, 4) unpainted.
  FrameRgn(f.Dc(), r, HBRUSH(GetStockObject(BLACK_BRUSH)), 2, 1);
  EXPECT_EQ(Mask(f, 0),
            "######\n"
            "##..##\n"
            "##..##\n"
            "##..##\n"
            "######\n");
  DeleteObject(r);
}

}  // namespace
}  // namespace Platform::Graphics
