// Window surfaces and device contexts: what each window may paint (clip
// styles, window regions, update areas), hit testing through regions, and
// screenshots read back as files.

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Corvane/Sys/SystemInfo.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Graphics/Images.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Resources.h"
#include "Platform/Window/Surfaces.h"
#include "Platform/Window/Window.h"
#include "TestSupport/TempDir.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

namespace G = Platform::Graphics;
using Testing::MakeChild;
using Testing::MakeTopLevel;
using Testing::Pump;

// Paints its client area in the colour kept in its user data.
LRESULT SolidProcedure(HWND h, uint32_t m, WPARAM w, LPARAM l) {
  if (m == WM_PAINT) {
    // WM_PAINT is answered in full here, so it is not recorded in the message log.
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT r;
    GetClientRect(h, &r);
    // The user data is a COLORREF, red in the lowest byte: 0x0000FF paints red. The brush lasts
    // for one fill and is deleted before EndPaint, so repeated painting does not pile up graphics
    // objects.
    HBRUSH b = G::CreateSolidBrush(static_cast<COLORREF>(GetWindowValue(h, GWLP_USERDATA)));
    G::FillRect(dc, r, b);
    G::DeleteObject(b);
    EndPaint(h, &ps);
    return 0;
  }
  // A nonzero answer claims the erasing is done, so the class's background brush is not used and
  // the window's colour comes from WM_PAINT alone.
  if (m == WM_ERASEBKGND) return 1;
  return Testing::RecordingProcedure(h, m, w, l);
}

constexpr char16_t kSolid[] = u"TestSolid";

// Creates the window without WS_VISIBLE whatever the style says, because the colour can only be
// stored once the handle exists. Showing it comes last, so the first painting already finds the
// right colour. A null parent gives a top-level window.
HWND Solid(HWND parent, COLORREF colour, RECT at, uint32_t style) {
  Testing::EnsureClass(kSolid, SolidProcedure);
  HWND h =
      parent ? MakeChild(parent, 0, at, style & ~WS_VISIBLE, kSolid) : MakeTopLevel(style & ~WS_VISIBLE, at, kSolid);
  SetWindowValue(h, GWLP_USERDATA, static_cast<intptr_t>(colour));
  if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
  return h;
}

// The top-level window's surface as characters through a legend of colours.
std::string Picture(HWND top, const RECT& part, const std::map<COLORREF, char>& legend) {
  std::vector<G::Pixel> pixels;
  G::SIZE size;
  // The bitmap is read whole, and its own width serves as the row length below. The part asked for
  // must lie inside the surface, since the index is not checked.
  G::ReadBitmapPixels(GetWindowSurface(top), &pixels, &size);
  std::string s;
  for (int32_t y = part.top; y < part.bottom; ++y) {
    for (int32_t x = part.left; x < part.right; ++x) {
      // Rows follow each other without gaps: on an 8 pixel wide surface, (3,1) is pixel 1 * 8 + 3
      // = 11. The conversion to a COLORREF lets legends use the same values as the brushes.
      auto it = legend.find(G::ColorFromPixel(pixels[static_cast<size_t>(y) * size.cx + x]));
      // A colour the legend lacks becomes '?', so stray painting shows up in the compared text.
      s += it == legend.end() ? '?' : it->second;
    }
    s += '\n';
  }
  return s;
}

class SurfacesTest : public Testing::WindowTest {
 protected:
  // The base class clears away leftover windows and resets input and system settings first; the
  // text measurer is chosen on top of that clean state.
  void SetUp() override {
    WindowTest::SetUp();
    UseFontTextMeasurer();
  }
};

// Each case paints the three windows by hand in a fixed order, so only the clip styles and that
// order decide the final picture.
TEST_F(SurfacesTest, ClipStylesDecideWhatAParentAndSiblingsPaint) {
  struct Case {
    const char* name;
    uint32_t parentStyle;
    uint32_t lowerStyle;
    bool parentLast;      // else the parent paints first
    std::string picture;  // parent red 'r', upper child blue 'b', lower child green 'g'
  };
  // The parent is 8 x 4; the upper child covers (1,1)-(4,3), the lower one
  // (3,1)-(7,3), under it.
  const Case cases[] = {
      {"nothing clipped: the later painting wins", WS_POPUP, WS_CHILD, false,
       "rrrrrrrr\nrbbggggr\nrbbggggr\nrrrrrrrr\n"},
      {"the lower sibling clipped by the upper one", WS_POPUP, WS_CHILD | WS_CLIPSIBLINGS, false,
       "rrrrrrrr\nrbbbgggr\nrbbbgggr\nrrrrrrrr\n"},
      {"a parent without clipping paints over its children", WS_POPUP, WS_CHILD | WS_CLIPSIBLINGS, true,
       "rrrrrrrr\nrrrrrrrr\nrrrrrrrr\nrrrrrrrr\n"},
      {"a parent clipping its children paints around them", WS_POPUP | WS_CLIPCHILDREN, WS_CHILD | WS_CLIPSIBLINGS,
       true, "rrrrrrrr\nrbbbgggr\nrbbbgggr\nrrrrrrrr\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND parent = Solid(HWND{}, 0x0000FF, {10, 10, 18, 14}, c.parentStyle);
    HWND upper = Solid(parent, 0xFF0000, {1, 1, 4, 3}, WS_CHILD);
    HWND lower = Solid(parent, 0x00FF00, {3, 1, 7, 3}, c.lowerStyle);
    ASSERT_EQ(GetRelatedWindow(parent, GW_CHILD), upper);  // the first child made is on top
    // Both children start hidden, so their stacking order is checked before anything is shown. The
    // pump then works off the queued paint messages ahead of the painting by hand.
    ShowWindow(upper, SW_SHOW);
    ShowWindow(lower, SW_SHOW);
    ShowWindow(parent, SW_SHOW);
    Pump();
    // The two children share column 3 in rows 1 and 2. With the lower one painted last, that
    // column turns green without WS_CLIPSIBLINGS (rbbggggr) and stays blue with it (rbbbgggr).
    const std::vector<HWND> order =
        c.parentLast ? std::vector<HWND>{upper, lower, parent} : std::vector<HWND>{parent, upper, lower};
    for (HWND h : order) {
      // GetDC is not limited to an update area as BeginPaint is, so the whole window can be
      // painted again though nothing is invalid.
      HDC dc = GetDC(h);
      HBRUSH b = G::CreateSolidBrush(static_cast<COLORREF>(GetWindowValue(h, GWLP_USERDATA)));
      G::FillRect(dc, {-100, -100, 100, 100}, b);  // far past the window: clipped to it
      G::DeleteObject(b);
      ReleaseDC(h, dc);
    }
    EXPECT_EQ(Picture(parent, {0, 0, 8, 4}, {{0x0000FF, 'r'}, {0xFF0000, 'b'}, {0x00FF00, 'g'}}), c.picture);
    // The children go with their parent, so the next case starts from new windows.
    DestroyWindow(parent);
  }
}

TEST_F(SurfacesTest, WindowRegionClipsPaintingAndHitTesting) {
  // A top-level window cut to the buttons' octagon (cut 5) above another.
  HWND beneath = Solid(HWND{}, 0x0000FF, {100, 100, 120, 114}, WS_POPUP | WS_VISIBLE);
  // Same place and size as the window beneath, but made later and so on top. Whatever the region
  // cuts away lets clicks through to the other one.
  HWND shaped = Solid(HWND{}, 0x00FF00, {100, 100, 120, 114}, WS_POPUP | WS_VISIBLE);
  // The points reach x = 20 and y = 13 in a window of 20 x 14, so the bottom row lies outside. In
  // row 0, at the pixel centres, the slanted edges pass x = 4.5 and x = 15.5, which gives columns
  // 4 to 14.
  const POINT octagon[8] = {{0, 5}, {5, 0}, {15, 0}, {20, 5}, {20, 8}, {15, 13}, {5, 13}, {0, 8}};
  ASSERT_TRUE(SetWindowRegion(shaped, G::CreatePolygonRgn(octagon, 8, G::WINDING), true));
  Pump();
  HDC dc = GetDC(shaped);
  // The fill covers the full window rectangle, so the region alone shapes the result. Green left
  // over from the window's own painting would read as '?', as the legend knows only white and
  // black.
  G::FillRect(dc, {0, 0, 20, 14}, HBRUSH(G::GetStockObject(G::WHITE_BRUSH)));
  ReleaseDC(shaped, dc);
  EXPECT_EQ(Picture(shaped, {0, 0, 20, 14}, {{0xFFFFFF, '#'}, {0x000000, '.'}}),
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
            "....................\n");
  // Inside the octagon the click is the shaped window's; in a cut corner it
  // goes to the window beneath (which the press then brings to the front).
  Testing::MessageLog::Instance().Watch({WM_LBUTTONDOWN});
  // Screen (110,107) is (10,7) in the window, well inside the octagon; (100,100) is its (0,0), in
  // the cut corner. Each click is pumped before the next is injected, so the log keeps their
  // order.
  ASSERT_TRUE(InjectClick({110, 107}));
  Pump();
  ASSERT_TRUE(InjectClick({100, 100}));
  Pump();
  const auto log = Testing::MessageLog::Instance().Take();
  // Only button presses are watched, so the releases that belong to the clicks add no entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].window, shaped);
  EXPECT_EQ(log[1].window, beneath);
  EXPECT_EQ(WindowFromPoint({119, 113}), beneath);  // the last row and column are outside the octagon
}

TEST_F(SurfacesTest, SurfaceFollowsTheWindowSizeKeepingItsPixelsAndLeavesNothingBehind) {
  // Counted before the first window exists, so the comparison at the end covers the surfaces of
  // each size the window went through.
  const size_t bitmaps = G::LiveObjectCount(G::ObjectKind::Bitmap);
  HWND h = Solid(HWND{}, 0x0000FF, {10, 10, 16, 14}, WS_POPUP | WS_VISIBLE);
  Pump();
  EXPECT_EQ(G::GetBitmapDimensions(GetWindowSurface(h)), (G::SIZE{6, 4}));
  ValidateRect(h, nullptr);
  // Storing a new colour invalidates nothing. The surface stays red until something causes a
  // repaint, which lets old and new pixels be told apart.
  SetWindowValue(h, GWLP_USERDATA, 0x00FF00);
  // Grown: the old pixels stay where they were until the window repaints.
  SetWindowPosition(h, HWND{}, 0, 0, 8, 5, SWP_NOMOVE | SWP_NOZORDER);
  // No message has been pumped since the resize, so the surface must change size within the call
  // itself. Going from 6 x 4 to 8 x 5 adds two columns and a row, which start out black.
  EXPECT_EQ(G::GetBitmapDimensions(GetWindowSurface(h)), (G::SIZE{8, 5}));
  EXPECT_EQ(Picture(h, {0, 0, 8, 5}, {{0x0000FF, 'r'}, {0x00FF00, 'g'}, {0x000000, '.'}}),
            "rrrrrr..\nrrrrrr..\nrrrrrr..\nrrrrrr..\n........\n");
  // The repaint turns the old 6 x 4 area green as well, so growing must have invalidated the whole
  // client area and not just the new strips.
  Pump();
  EXPECT_EQ(Picture(h, {0, 0, 8, 5}, {{0x0000FF, 'r'}, {0x00FF00, 'g'}}),
            "gggggggg\ngggggggg\ngggggggg\ngggggggg\ngggggggg\n");
  SetWindowPosition(h, HWND{}, 0, 0, 3, 2, SWP_NOMOVE | SWP_NOZORDER);
  Pump();
  EXPECT_EQ(G::GetBitmapDimensions(GetWindowSurface(h)), (G::SIZE{3, 2}));
  // Surfaces are freed with their window; child windows have none.
  HWND child = Solid(h, 0, {0, 0, 1, 1}, WS_CHILD | WS_VISIBLE);
  // A child paints into the surface of its top-level window, which is why Picture is given the
  // top-level handle.
  EXPECT_FALSE(GetWindowSurface(child));
  DestroyWindow(h);
  EXPECT_FALSE(GetWindowSurface(h));
  EXPECT_EQ(G::LiveObjectCount(G::ObjectKind::Bitmap), bitmaps);
}

TEST_F(SurfacesTest, PaintingIsClippedToTheUpdateArea) {
  HWND h = Solid(HWND{}, 0x0000FF, {10, 10, 16, 14}, WS_POPUP | WS_VISIBLE);
  Pump();
  SetWindowValue(h, GWLP_USERDATA, 0x00FF00);
  RECT part{2, 1, 4, 3};
  // Right and bottom are exclusive, so {2,1,4,3} means columns 2 and 3 of rows 1 and 2. The
  // procedure still fills its whole client area; the context from BeginPaint must hold back the
  // rest.
  InvalidateRect(h, &part, false);
  Pump();
  EXPECT_EQ(Picture(h, {0, 0, 6, 4}, {{0x0000FF, 'r'}, {0x00FF00, 'g'}}), "rrrrrr\nrrggrr\nrrggrr\nrrrrrr\n");
}

// Reads a PNG file back with libpng's own reader.
bool ReadPng(const std::string& path, std::vector<G::Pixel>* out, int32_t* w, int32_t* h) {
  // libpng's simplified reader wants the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // The format goes in between the two read calls: the first fills in the size, the second
  // converts to what is asked for here. BGRA puts blue in the lowest byte, the layout of the
  // surface's pixels.
  image.format = PNG_FORMAT_BGRA;
  out->assign(static_cast<size_t>(image.width) * image.height, 0);
  // A row stride of 0 means tightly packed rows, matching the buffer sized above. On failure the
  // width and height are left unset, though the buffer may already have been resized.
  if (!png_image_finish_read(&image, nullptr, out->data(), 0, nullptr)) return false;
  *w = static_cast<int32_t>(image.width);
  *h = static_cast<int32_t>(image.height);
  return true;
}

// Answering 1 to WM_INITDIALOG lets the dialog set its default focus; 0 leaves other messages to
// the standard dialog handling.
intptr_t QuietDialog(HWND, uint32_t m, WPARAM, LPARAM) { return m == WM_INITDIALOG ? 1 : 0; }

// Positions and sizes are dialog units, not pixels, so tests compare against the real window
// rectangle. Item ids 10 and IDOK are how they find the text and the button.
DialogTemplate SmallDialog(bool visible) {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | (visible ? WS_VISIBLE : 0) | 0x40 /* DS_SETFONT */;
  t.cx = 120;
  t.cy = 50;
  t.title = u"Screenshot";
  t.fontFace = u"MS Shell Dlg";
  t.items.push_back({kStaticClass, u"Ready to install.", 10, WS_VISIBLE, 0, 7, 7, 100, 10});
  t.items.push_back({kButtonClass, u"OK", IDOK, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 63, 30, 50, 14});
  return t;
}

TEST_F(SurfacesTest, ScreenshotReadBackEqualsTheWindowsPixels) {
  HWND d = CreateModelessDialog(SmallDialog(true), HWND{}, QuietDialog, 0);
  ASSERT_TRUE(d);
  Pump();
  TestSupport::TempDir dir;
  ASSERT_TRUE(SaveWindowScreenshot(d, dir.Join("dialog.png")));
  std::vector<G::Pixel> png, surface;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(ReadPng(dir.Join("dialog.png"), &png, &w, &h));
  G::SIZE size;
  ASSERT_TRUE(G::ReadBitmapPixels(GetWindowSurface(d), &surface, &size));
  ASSERT_EQ(w, size.cx);
  ASSERT_EQ(h, size.cy);
  RECT r;
  GetWindowRect(d, &r);
  // The picture spans the whole window with its caption, not just the client area.
  EXPECT_EQ(w, r.Width());
  int differ = 0;
  // The mask drops the top byte, so alpha does not count as a difference. The size checks above
  // keep both indexes in range.
  for (size_t i = 0; i < png.size(); ++i) differ += (png[i] & 0xFFFFFF) != (surface[i] & 0xFFFFFF);
  EXPECT_EQ(differ, 0);
  // A child's screenshot is its part of the surface.
  G::Image button;
  ASSERT_TRUE(CaptureWindow(GetDialogItem(d, IDOK), &button));
  RECT b;
  GetWindowRect(GetDialogItem(d, IDOK), &b);
  ASSERT_EQ(button.width, b.Width());
  // Subtracting the dialog's corner turns screen into surface coordinates. A button 30 right of
  // and 40 below that corner, on a surface 200 wide, would start at pixel 40 * 200 + 30 = 8030.
  EXPECT_EQ(button.pixels[0] & 0xFFFFFF, surface[(b.top - r.top) * size.cx + (b.left - r.left)] & 0xFFFFFF);
}

TEST_F(SurfacesTest, HiddenWindowScreenshotIsComposedAsWhenShown) {
  HWND d = CreateModelessDialog(SmallDialog(false), HWND{}, QuietDialog, 0);
  ASSERT_TRUE(d);
  Pump();
  // The comparison only means something if the first capture happens while the dialog is still
  // hidden.
  ASSERT_FALSE(IsWindowVisible(d));
  G::Image hiddenDialog;
  ASSERT_TRUE(CaptureWindow(d, &hiddenDialog));
  G::Image hidden;
  ASSERT_TRUE(CaptureWindow(GetDialogItem(d, 10), &hidden));
  // Something was drawn: the text's ink on the face.
  int ink = 0;
  // Counting pixels that are not the face colour keeps two equally blank pictures from passing the
  // comparison below.
  for (G::Pixel p : hidden.pixels) ink += G::ColorFromPixel(p) != GetSystemColor(COLOR_BTNFACE);
  EXPECT_GT(ink, 20);
  ShowWindow(d, SW_SHOW);
  Pump();
  G::Image shown;
  ASSERT_TRUE(CaptureWindow(GetDialogItem(d, 10), &shown));
  ASSERT_EQ(shown.pixels.size(), hidden.pixels.size());
  int differ = 0;
  // XOR leaves a bit set wherever the pixels differ, and the mask ignores alpha, so each differing
  // pixel adds one.
  for (size_t i = 0; i < shown.pixels.size(); ++i) differ += (shown.pixels[i] ^ hidden.pixels[i]) & 0xFFFFFF ? 1 : 0;
  EXPECT_EQ(differ, 0);
}

TEST_F(SurfacesTest, ScreenshotFolderGetsFirstShownAndLastFrames) {
  TestSupport::TempDir dir;
  // Set before the dialog is created, so that its first showing is already caught.
  SetScreenshotFolder(dir.Path());
  HWND d = CreateModelessDialog(SmallDialog(true), HWND{}, QuietDialog, 0);
  Pump();
  ShowWindow(d, SW_HIDE);
  ShowWindow(d, SW_SHOW);  // shown again: no second "shown" picture
  Pump();
  DestroyWindow(d);
  SetScreenshotFolder("");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting the numbered names restores the order of capture:
  // first shown, hidden by SW_HIDE, hidden by DestroyWindow.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(names[0].find("-Screenshot-shown.png"), std::string::npos) << names[0];
  EXPECT_NE(names[1].find("-Screenshot-hidden.png"), std::string::npos) << names[1];
  // Destroying a shown window hides it first: its last frame.
  EXPECT_NE(names[2].find("0003-Screenshot-hidden.png"), std::string::npos) << names[2];
  std::vector<G::Pixel> first;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(ReadPng(dir.Join(names[0]), &first, &w, &h));
  EXPECT_GT(w, 100);
  // The first picture is the painted dialog, not an empty surface.
  int face = 0;
  for (G::Pixel p : first) face += G::ColorFromPixel(p) == GetSystemColor(COLOR_BTNFACE);
  // The face colour must fill over half the picture: more than 12000 pixels if it were 240 x 100.
  EXPECT_GT(face, w * h / 2);
}

}  // namespace
}  // namespace Platform::Window

namespace Platform::Window {
namespace {

// ExtractIconExW on the running program's own file answers the first icon
// of the program's resource table.
TEST(ProgramIcon, RunningProgramFileAnswersTheResourceTablesIcon) {
  // The callback makes the image at whatever size is requested, with one colour for 32 pixels and
  // another for other sizes, so the test can tell which size ended up in which handle.
  RegisterIconResource(3, [](int32_t size) {
    ImageResource r;
    r.width = size;
    r.height = size;
    r.pixels.assign(static_cast<size_t>(size) * size, size == 32 ? 0xFF0000C0u : 0xFFC00000u);
    return r;
  });
  char self[1024];
  ASSERT_TRUE(Corvane::Path::GetModuleFile(self, sizeof self));
  std::u16string path;
  // Going through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (const char* c = self; *c; ++c) path += static_cast<char16_t>(static_cast<unsigned char>(*c));
  HICON large, small;
  // The handles start uninitialised, so the test must stop here unless the icon was extracted.
  ASSERT_EQ(G::ExtractIconExW(path.c_str(), 0, &large, &small, 1), 1u);
  std::vector<G::Pixel> pixels;
  G::SIZE size;
  ASSERT_TRUE(G::ReadIconPixels(large, &pixels, &size));
  EXPECT_EQ(size, (G::SIZE{32, 32}));
  EXPECT_EQ(pixels[0], 0xFF0000C0u);
  ASSERT_TRUE(G::ReadIconPixels(small, &pixels, &size));
  EXPECT_EQ(size, (G::SIZE{16, 16}));
  EXPECT_EQ(pixels[0], 0xFFC00000u);
  // Extracted icons belong to the caller, so both are destroyed here.
  G::DestroyIcon(large);
  G::DestroyIcon(small);
}

}  // namespace
}  // namespace Platform::Window
