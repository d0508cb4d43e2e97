// Painting a 530 x 430 dialog, against a bare memcpy of the same 530 x 430
// pixels (BM_MemcpyDialogPixels). BM_WindowDialogFullPaint: a real dialog
// window of the window layer repainted whole (its procedure draws the
// background picture and caption into a buffer and blits it to the window's
// surface; buttons, a progress bar and static texts paint themselves).
// BM_PaintDialogAndBlitToSurface: the same kind of picture drawn by drawing
// calls alone. The counter "x_memcpy" is each paint's time as a multiple of
// the memcpy's, both measured in this run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Surface.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Window/FontMeasurer.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "TestSupport/Bench/Bench.h"

using namespace Platform::Graphics;

namespace {

const TestSupport::Bench::Description kAbout(
    "Painting a 530 x 430 dialog (drawing calls, and a real dialog window) against a memcpy of its pixels");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_PaintDialogAndBlitToSurface", "BM_MemcpyDialogPixels"},
                                             {"BM_WindowDialogFullPaint", "BM_MemcpyDialogPixels"}};

constexpr int32_t kW = 530, kH = 430;

// Makes a test picture: red grows from left to right, green from top to bottom, and the seed sets
// a constant blue. With keyedCorners, a triangle of 15 pixels in each top corner gets the key
// colour, like a window with cut corners. The caller owns the bitmap.
HBITMAP Picture(int32_t w, int32_t h, uint32_t seed, bool keyedCorners) {
  std::vector<Pixel> p(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const bool corner = keyedCorners && (x + y < 5 || (w - 1 - x) + y < 5);
      // The products are divided last, so integers are enough: at x = 265 of 530, red is 265 * 255
      // / 530 = 127.
      p[static_cast<size_t>(y) * w + x] =
          corner ? PixelFromColor(0xFF00FF)
                 : 0xFF000000u | ((x * 255 / w) << 16) | ((y * 255 / h) << 8) | (seed & 0xFF);
    }
  }
  return CreateBitmapFromPixels(w, h, p.data());
}

// Holds the pictures, the font and the target surface, made once so that their creation stays
// outside the measured paints. The destructor deletes them.
struct Dialog {
  HBITMAP background = Picture(kW, kH, 0x40, true);
  HBITMAP button = Picture(111, 33, 0x80, true);
  HBITMAP barFull = Picture(503, 26, 0xC0, false);
  HBITMAP barEmpty = Picture(503, 26, 0x20, false);
  // By the Windows convention a negative height asks for a character height of 12 pixels, not a
  // cell height.
  HFONT caption = CreateFontW(-12, 0, 0, 0, FW_HEAVY, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
  HBITMAP surface = CreateBitmap(kW, kH);
  ~Dialog() {
    for (HBITMAP b : {background, button, barFull, barEmpty, surface}) DeleteObject(b);
    DeleteObject(caption);
  }

  // Composes the whole dialog in an off-screen buffer and copies it to the surface in one step at
  // the end. The temporary contexts, brush and frame are created and deleted on each call, so they
  // count towards the paint.
  void Paint() {
    HDC window = CreateSurfaceDC(surface, {0, 0}, HRGN{}, 1);
    HDC buffer = CreateCompatibleDC(window);
    HBITMAP frame = CreateCompatibleBitmap(window, kW, kH);
    // SelectObject returns what was selected before. It is kept so that it can be put back before
    // the frame is deleted.
    HGDIOBJ oldFrame = SelectObject(buffer, frame);
    HBRUSH key = CreateSolidBrush(0xFF00FF);
    // Fills the buffer with the key colour first. Where the background is transparent this colour
    // remains, and the final blit then leaves those pixels of the surface alone.
    FillRect(buffer, {0, 0, kW, kH}, key);
    // The brush was passed to FillRect directly and never selected, so it can go at once.
    DeleteObject(key);
    HDC pictures = CreateCompatibleDC(window);
    HGDIOBJ oldPicture = SelectObject(pictures, background);
    TransparentBlt(buffer, 0, 0, kW, kH, pictures, 0, 0, kW, kH, ResolveTransparentKey(background, 0xFFFF));
    // Text is drawn without a filled box behind it, so the picture shows between the letters.
    SetBkMode(buffer, TRANSPARENT);
    SetTextColor(buffer, 0xFFFFFF);
    HGDIOBJ oldFont = SelectObject(buffer, caption);
    RECT title{30, 5, kW + 30, 27};
    DrawTextW(buffer, u"Corvane Installer - Installing", &title, DT_SINGLELINE | DT_VCENTER);
    // A stock font is shared by the system, so it is not deleted at the end as created objects
    // are.
    SelectObject(buffer, GetStockObject(DEFAULT_GUI_FONT));
    SelectObject(pictures, button);
    const char16_t* labels[4] = {u"Cancel", u"Repair", u"OK", u"Install"};
    for (int i = 0; i < 4; ++i) {
      // Buttons are 111 wide and 122 apart, which leaves gaps of 11. The last starts at 30 + 3 *
      // 122 = 396 and ends at 507, inside the 530 pixels.
      const int32_t x = 30 + i * 122, y = 382;
      TransparentBlt(buffer, x, y, 111, 33, pictures, 0, 0, 111, 33, 0xFF00FF);
      RECT r{x, y, x + 111, y + 33};
      DrawTextW(buffer, labels[i], &r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    SelectObject(pictures, barEmpty);
    // The empty bar is copied whole and opaque. The next blit lays the first 131 of 503 columns of
    // the full bar over it, about 26% progress, so the order matters.
    BitBlt(buffer, 13, 350, 503, 26, pictures, 0, 0, SRCCOPY);
    SelectObject(pictures, barFull);
    TransparentBlt(buffer, 13, 350, 131, 26, pictures, 0, 0, 131, 26, 0xFF00FF);
    SetTextColor(buffer, 0xC8C8C8);
    RECT status{30, 52, 500, 340};
    // Wraps Latin, Cyrillic and Greek text within the rectangle, so line breaking and several
    // scripts are part of the cost.
    DrawTextW(buffer,
              u"Installing the game files. This may take several minutes; the progress bar below shows how much "
              u"of the installation is done. Установка файлов игры. Εγκατάσταση αρχείων.",
              &status, DT_WORDBREAK);
    RECT file{30, 389, 386, 408};
    // A path too long for its rectangle is shortened with an ellipsis, which requires measuring
    // the text.
    DrawTextW(buffer, u"C:\\Program Files\\Corvane\\Game\\Data\\Archives\\base-textures.tqx", &file,
              DT_SINGLELINE | DT_PATH_ELLIPSIS);
    // Uses the same key as the fill above. With a different one, the corners would be painted in
    // the key colour.
    TransparentBlt(window, 0, 0, kW, kH, buffer, 0, 0, kW, kH, 0xFF00FF);
    // The original objects go back in before anything is deleted, because under the Windows rules
    // a bitmap must not be deleted while it is selected. The window context goes last, after the
    // ones derived from it.
    SelectObject(pictures, oldPicture);
    SelectObject(buffer, oldFont);
    SelectObject(buffer, oldFrame);
    DeleteObject(frame);
    DeleteDC(pictures);
    DeleteDC(buffer);
    DeleteDC(window);
  }
};

// Average time of one copy of 530 * 430 = 227,900 pixels over 2,000 rounds. The paint benchmarks
// call it themselves so that their counters do not depend on another benchmark having run.
double MemcpyNanoseconds() {
  std::vector<Pixel> a(static_cast<size_t>(kW) * kH, 0x12345678), b(a.size());
  constexpr int kRounds = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // The barriers after the copy make the compiler treat the target as used, so no round is
    // removed.
    std::memcpy(b.data(), a.data(), a.size() * sizeof(Pixel));
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_PaintDialogAndBlitToSurface(benchmark::State& state) {
  Dialog dialog;
  dialog.Paint();  // glyphs cached, as after a first paint
  const double reference = MemcpyNanoseconds();
  // The library's own timing is not available inside the function, so the loop is also timed by
  // hand for the counter.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) dialog.Paint();
  const double paint =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  // A paint of 900,000 ns against a copy of 30,000 ns would show as 30.
  state.counters["x_memcpy"] = paint / reference;
  state.counters["memcpy_ns"] = reference;
}
BENCHMARK(BM_PaintDialogAndBlitToSurface)->Unit(benchmark::kMicrosecond);

// ---- The dialog as a window -----------------------------------------------------

namespace W = Platform::Window;

// The dialog procedure reads the picture from here, so it must be set before the dialog exists and
// deleted only after the dialog is gone.
HBITMAP g_background;

// Paints the background picture and the caption into a buffer and blits it,
// as the skinned dialogs do.
intptr_t BackgroundDialog(W::HWND d, uint32_t message, W::WPARAM w, W::LPARAM) {
  if (message == W::WM_INITDIALOG) return 0;
  // Reports the background as erased without drawing anything, since the paint below covers it
  // from the buffer.
  if (message == W::WM_ERASEBKGND) return 1;
  // Returning 0 leaves other messages to the default handling.
  if (message != W::WM_PAINT) return 0;
  (void)w;
  // BeginPaint and EndPaint must be paired. By the Windows convention BeginPaint also clears the
  // region waiting to be painted; otherwise paint messages would keep coming.
  W::PAINTSTRUCT ps;
  HDC dc = W::BeginPaint(d, &ps);
  HDC buffer = CreateCompatibleDC(dc);
  HBITMAP frame = CreateCompatibleBitmap(dc, kW, kH);
  HGDIOBJ oldFrame = SelectObject(buffer, frame);
  HDC picture = CreateCompatibleDC(dc);
  HGDIOBJ oldPicture = SelectObject(picture, g_background);
  HBRUSH key = CreateSolidBrush(0xFF00FF);
  // Same scheme as in Dialog::Paint: key colour first, then the picture, and a final blit that
  // skips what is still key-coloured.
  FillRect(buffer, {0, 0, kW, kH}, key);
  DeleteObject(key);
  TransparentBlt(buffer, 0, 0, kW, kH, picture, 0, 0, kW, kH, ResolveTransparentKey(g_background, 0xFFFF));
  SetBkMode(buffer, TRANSPARENT);
  SetTextColor(buffer, 0xFFFFFF);
  RECT title{30, 5, kW + 30, 27};
  DrawTextW(buffer, u"Corvane Installer - Installing", &title, DT_SINGLELINE | DT_VCENTER);
  TransparentBlt(dc, 0, 0, kW, kH, buffer, 0, 0, kW, kH, 0xFF00FF);
  SelectObject(picture, oldPicture);
  // The frame is deselected before it is deleted, and both buffers are gone before EndPaint
  // releases the window's context.
  SelectObject(buffer, oldFrame);
  DeleteObject(frame);
  DeleteDC(picture);
  DeleteDC(buffer);
  W::EndPaint(d, &ps);
  // In a dialog procedure the return value only says that the message was handled; the message's
  // own result is stored here.
  W::SetWindowValue(d, W::DWLP_MSGRESULT, 0);
  return 1;
}

// Builds the dialog, lets it settle, then times full synchronous repaints. The controls paint
// themselves, so their cost is included, unlike in the benchmark above.
void BM_WindowDialogFullPaint(benchmark::State& state) {
  // Set before the dialog is created, so that text is measured with real fonts from the start.
  W::UseFontTextMeasurer();
  W::InitCommonControls();
  g_background = Picture(kW, kH, 0x40, true);
  W::DialogTemplate t;
  t.style = W::WS_POPUP | W::WS_VISIBLE | 0x40 /* DS_SETFONT */;
  t.cx = static_cast<int16_t>(kW * 4 / 6);  // dialog units of 6 x 13 base units
  // Integer division rounds down: 430 * 8 / 13 gives 264 units, and the width gives 353. The
  // window can therefore come out about a pixel smaller than 530 x 430.
  t.cy = static_cast<int16_t>(kH * 8 / 13);
  t.fontFace = u"MS Shell Dlg";
  // Takes positions and sizes in pixels and converts them to dialog units like the window's own
  // size. The progress bar's width of 503 becomes 335 units. Each item is made visible.
  auto item = [&](std::u16string cls, std::u16string text, int id, uint32_t style, int x, int y, int cx, int cy) {
    t.items.push_back({cls, text, id, style | W::WS_VISIBLE, 0, static_cast<int16_t>(x * 4 / 6),
                       static_cast<int16_t>(y * 8 / 13), static_cast<int16_t>(cx * 4 / 6),
                       static_cast<int16_t>(cy * 8 / 13)});
  };
  item(W::kStaticClass,
       u"Installing the game files. This may take several minutes; the progress bar below shows how much of the "
       u"installation is done. Установка файлов игры. Εγκατάσταση αρχείων.",
       10, W::SS_LEFT, 30, 52, 470, 60);
  item(W::kProgressClass, u"", 11, 0, 13, 350, 503, 26);
  item(W::kStaticClass, u"C:\\Program Files\\Corvane\\Game\\Data\\Archives\\base-textures.tqx", 12,
       W::SS_LEFT | W::SS_PATHELLIPSIS, 30, 389, 240, 19);
  item(W::kButtonClass, u"Repair", 13, W::BS_PUSHBUTTON, 277, 382, 111, 33);
  item(W::kButtonClass, u"Cancel", 2, W::BS_DEFPUSHBUTTON, 399, 382, 111, 33);
  W::HWND d = W::CreateModelessDialog(t, W::HWND{}, BackgroundDialog, 0);
  // Finds the bar by the id 11 given above and moves it off zero, so that a filled part is painted
  // as well.
  W::SendMessage(W::GetDialogItem(d, 11), W::PBM_SETPOS, 25, 0);
  auto pump = [] {
    W::MSG m;
    while (W::PeekMessage(&m, W::HWND{}, 0, 0, W::PM_REMOVE)) W::DispatchMessage(m);
  };
  // Handles the messages left from creation, including pending paints, so the timed loop starts
  // with a settled window.
  pump();
  // RDW_UPDATENOW makes the painting happen inside the call, so the loop needs no message pump;
  // without it only the marking would be timed. RDW_ALLCHILDREN brings in the controls.
  const uint32_t flags = W::RDW_INVALIDATE | W::RDW_ERASE | W::RDW_FRAME | W::RDW_ALLCHILDREN | W::RDW_UPDATENOW;
  const double reference = MemcpyNanoseconds();
  const auto start = std::chrono::steady_clock::now();
  // No rectangle and an empty region handle mean the whole window is redrawn.
  for (auto _ : state) W::RedrawWindow(d, nullptr, HRGN{}, flags);
  const double paint =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["x_memcpy"] = paint / reference;
  state.counters["memcpy_ns"] = reference;
  // The window goes first and its last messages are handled before the picture is deleted, because
  // the procedure draws from that picture.
  W::DestroyWindow(d);
  pump();
  DeleteObject(g_background);
}
BENCHMARK(BM_WindowDialogFullPaint)->Unit(benchmark::kMicrosecond);

// The same copy as in MemcpyNanoseconds, but timed by the library so that it has a result of its
// own for the ratio table.
void BM_MemcpyDialogPixels(benchmark::State& state) {
  std::vector<Pixel> a(static_cast<size_t>(kW) * kH, 0x12345678), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size() * sizeof(Pixel));
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyDialogPixels)->Unit(benchmark::kMicrosecond);

}  // namespace
