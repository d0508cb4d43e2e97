// The program's resource table, the system's icons, the screen settings and
// window notices.

#include <gtest/gtest.h>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Resources.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

using namespace Testing;

// Exercises settings and tables that outlive a single call: pictures registered under a number and
// turned into bitmaps on request, system icons, screen geometry and colours, and the observers
// told about windows. Bitmaps and sized icons are made anew for the caller, who deletes them,
// while system icons are shared and left alone. An observer is registered by address, so it has to
// be removed before it goes out of scope.
class Resources : public WindowTest {};

TEST_F(Resources, RegisteredPicturesBecomeNewBitmapsAndIconsEachTime) {
  int made = 0;
  RegisterBitmapResource(9120, [&made] {
    ++made;
    ImageResource img;
    img.width = 3;
    img.height = 2;
    // Row by row from the top, three to a row, so pixels[5] below is row 1, column 2 (1 * 3 + 2).
    img.pixels = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu, 0xFF000000u, 0xFF808080u};
    return img;
  });
  HBITMAP a = LoadResourceBitmap(GetProgramInstance(), 9120);
  HBITMAP b = LoadResourceBitmap(GetProgramInstance(), 9120);
  ASSERT_TRUE(a);
  EXPECT_NE(a, b);     // the caller owns each
  EXPECT_EQ(made, 1);  // the picture is made once
  std::vector<Graphics::Pixel> pixels;
  SIZE size;
  ASSERT_TRUE(Graphics::ReadBitmapPixels(a, &pixels, &size));
  EXPECT_EQ(size, (SIZE{3, 2}));
  EXPECT_EQ(pixels[1], 0xFF00FF00u);
  EXPECT_EQ(pixels[5], 0xFF808080u);
  Graphics::DeleteObject(a);
  Graphics::DeleteObject(b);
  // Nothing is registered under 9121, so both loads answer a null handle.
  EXPECT_FALSE(LoadResourceBitmap(GetProgramInstance(), 9121));
  EXPECT_FALSE(LoadResourceIcon(GetProgramInstance(), 9121, 16, 16));
}

TEST_F(Resources, TheSystemIconsAreSharedAndDrawnAtEverySize) {
  for (int32_t id : {IDI_APPLICATION, IDI_ERROR, IDI_WARNING, IDI_INFORMATION, IDI_QUESTION}) {
    HICON shared = LoadSystemIcon(id);
    ASSERT_TRUE(shared) << id;
    EXPECT_EQ(LoadSystemIcon(id), shared);
    EXPECT_EQ(Graphics::GetIconDimensions(shared), (SIZE{32, 32}));
    // Asking for a size makes a separate icon that belongs to the caller, unlike the shared one,
    // and it is destroyed below.
    HICON small = LoadResourceIcon(GetProgramInstance(), id, 16, 16);
    EXPECT_EQ(Graphics::GetIconDimensions(small), (SIZE{16, 16}));
    EXPECT_NE(small, shared);
    Graphics::DestroyIcon(small);
    const ImageResource big = SystemIconImage(id, 32);
    // Corners are transparent, the middle is drawn.
    EXPECT_EQ(big.pixels[0] >> 24, 0u);
    // Row 16, column 16 of a 32 by 32 picture; the top byte of a pixel is its alpha.
    EXPECT_EQ(big.pixels[16 * 32 + 16] >> 24, 0xFFu);
  }
  // The pictures differ from one another.
  EXPECT_NE(SystemIconImage(IDI_ERROR, 32).pixels, SystemIconImage(IDI_INFORMATION, 32).pixels);
  EXPECT_FALSE(LoadSystemIcon(1));
}

TEST_F(Resources, TheScreenAndWorkAreaCanBeSetAndMetricsFollow) {
  SetScreen(RECT{0, 0, 1920, 1080});
  SetWorkArea(RECT{0, 0, 1920, 1040});
  EXPECT_EQ(GetSystemMetric(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetric(SM_CYSCREEN), 1080);
  EXPECT_EQ(GetSystemMetric(SM_CXVIRTUALSCREEN), 1920);
  EXPECT_EQ(GetWorkArea(), (RECT{0, 0, 1920, 1040}));
  // Clipped edge by edge: left -100 becomes 0, right 3000 becomes 1920, and the bottom of 900
  // already fits.
  SetWorkArea(RECT{-100, 0, 3000, 900});  // kept inside the screen
  EXPECT_EQ(GetWorkArea(), (RECT{0, 0, 1920, 900}));
  SetSystemColor(COLOR_WINDOW, 0x00102030);
  EXPECT_EQ(GetSystemColor(COLOR_WINDOW), 0x00102030u);
  // Puts back the default screen and colours, so the changes don't reach later tests.
  ResetSystemSettings();
  EXPECT_EQ(GetSystemMetric(SM_CXSCREEN), 1024);
  EXPECT_EQ(GetSystemColor(COLOR_WINDOW), 0x00FFFFFFu);
}

// Keeps each notice in order of arrival as a window and a number for its kind.
struct Notices : WindowObserver {
  std::vector<std::pair<HWND, int>> seen;  // 1 created, 2 shown, 3 moved, 4 hidden, 5 destroyed, 6 text
  void WindowCreated(HWND h) override { seen.emplace_back(h, 1); }
  void WindowShown(HWND h) override { seen.emplace_back(h, 2); }
  void WindowMoved(HWND h, const RECT&, const RECT&) override { seen.emplace_back(h, 3); }
  void WindowHidden(HWND h) override { seen.emplace_back(h, 4); }
  void WindowDestroyed(HWND h) override { seen.emplace_back(h, 5); }
  void WindowTextChanged(HWND h) override { seen.emplace_back(h, 6); }
};

TEST_F(Resources, ObserversHearWhatHappensToWindows) {
  Notices notices;
  AddWindowObserver(&notices);
  HWND h = MakeTopLevel(WS_POPUP, RECT{0, 0, 50, 50});
  ShowWindow(h, SW_SHOWNA);
  MoveWindow(h, 10, 10, 60, 60, true);
  SetWindowText(h, u"x");
  DestroyWindow(h);
  RemoveWindowObserver(&notices);
  std::vector<int> kinds;
  // Notices about other windows are left out, so only the history of h is compared.
  for (auto& [w, k] : notices.seen) {
    if (w == h) kinds.push_back(k);
  }
  // The window is made hidden, so showing it is a notice of its own. Destroying it while visible
  // hides it first, which puts 4 before 5.
  EXPECT_EQ(kinds, (std::vector<int>{1, 2, 3, 6, 4, 5}));
}

}  // namespace
}  // namespace Platform::Window
