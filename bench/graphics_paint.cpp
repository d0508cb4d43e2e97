// A full paint of a 530 x 430 dialog into its double buffer (background
// picture, four picture buttons with their texts, a progress bar, static
// texts, the caption) plus the blit of the buffer to the window's surface,
// against a bare memcpy of the same 530 x 430 pixels. The counter
// "x_memcpy" is the paint's time as a multiple of the memcpy's, both
// measured in this run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Surface.h"
#include "Platform/Graphics/Text.h"

using namespace Platform::Graphics;

namespace {

constexpr int32_t kW = 530, kH = 430;

HBITMAP Picture(int32_t w, int32_t h, uint32_t seed, bool keyedCorners) {
  std::vector<Pixel> p(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const bool corner = keyedCorners && (x + y < 5 || (w - 1 - x) + y < 5);
      p[static_cast<size_t>(y) * w + x] =
          corner ? PixelFromColor(0xFF00FF)
                 : 0xFF000000u | ((x * 255 / w) << 16) | ((y * 255 / h) << 8) | (seed & 0xFF);
    }
  }
  return CreateBitmapFromPixels(w, h, p.data());
}

struct Dialog {
  HBITMAP background = Picture(kW, kH, 0x40, true);
  HBITMAP button = Picture(111, 33, 0x80, true);
  HBITMAP barFull = Picture(503, 26, 0xC0, false);
  HBITMAP barEmpty = Picture(503, 26, 0x20, false);
  HFONT caption = CreateFontW(-12, 0, 0, 0, FW_HEAVY, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
  HBITMAP surface = CreateBitmap(kW, kH);
  ~Dialog() {
    for (HBITMAP b : {background, button, barFull, barEmpty, surface}) DeleteObject(b);
    DeleteObject(caption);
  }

  void Paint() {
    HDC window = CreateSurfaceDC(surface, {0, 0}, HRGN{}, 1);
    HDC buffer = CreateCompatibleDC(window);
    HBITMAP frame = CreateCompatibleBitmap(window, kW, kH);
    HGDIOBJ oldFrame = SelectObject(buffer, frame);
    HBRUSH key = CreateSolidBrush(0xFF00FF);
    FillRect(buffer, {0, 0, kW, kH}, key);
    DeleteObject(key);
    HDC pictures = CreateCompatibleDC(window);
    HGDIOBJ oldPicture = SelectObject(pictures, background);
    TransparentBlt(buffer, 0, 0, kW, kH, pictures, 0, 0, kW, kH, ResolveTransparentKey(background, 0xFFFF));
    SetBkMode(buffer, TRANSPARENT);
    SetTextColor(buffer, 0xFFFFFF);
    HGDIOBJ oldFont = SelectObject(buffer, caption);
    RECT title{30, 5, kW + 30, 27};
    DrawTextW(buffer, u"Corvane Installer - Installing", &title, DT_SINGLELINE | DT_VCENTER);
    SelectObject(buffer, GetStockObject(DEFAULT_GUI_FONT));
    SelectObject(pictures, button);
    const char16_t* labels[4] = {u"Cancel", u"Repair", u"OK", u"Install"};
    for (int i = 0; i < 4; ++i) {
      const int32_t x = 30 + i * 122, y = 382;
      TransparentBlt(buffer, x, y, 111, 33, pictures, 0, 0, 111, 33, 0xFF00FF);
      RECT r{x, y, x + 111, y + 33};
      DrawTextW(buffer, labels[i], &r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    }
    SelectObject(pictures, barEmpty);
    BitBlt(buffer, 13, 350, 503, 26, pictures, 0, 0, SRCCOPY);
    SelectObject(pictures, barFull);
    TransparentBlt(buffer, 13, 350, 131, 26, pictures, 0, 0, 131, 26, 0xFF00FF);
    SetTextColor(buffer, 0xC8C8C8);
    RECT status{30, 52, 500, 340};
    DrawTextW(buffer,
              u"Installing the game files. This may take several minutes; the progress bar below shows how much "
              u"of the installation is done. Установка файлов игры. Εγκατάσταση αρχείων.",
              &status, DT_WORDBREAK);
    RECT file{30, 389, 386, 408};
    DrawTextW(buffer, u"C:\\Program Files\\Corvane\\Game\\Data\\Archives\\base-textures.tqx", &file,
              DT_SINGLELINE | DT_PATH_ELLIPSIS);
    TransparentBlt(window, 0, 0, kW, kH, buffer, 0, 0, kW, kH, 0xFF00FF);
    SelectObject(pictures, oldPicture);
    SelectObject(buffer, oldFont);
    SelectObject(buffer, oldFrame);
    DeleteObject(frame);
    DeleteDC(pictures);
    DeleteDC(buffer);
    DeleteDC(window);
  }
};

double MemcpyNanoseconds() {
  std::vector<Pixel> a(static_cast<size_t>(kW) * kH, 0x12345678), b(a.size());
  constexpr int kRounds = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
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
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) dialog.Paint();
  const double paint =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["x_memcpy"] = paint / reference;
  state.counters["memcpy_ns"] = reference;
}
BENCHMARK(BM_PaintDialogAndBlitToSurface)->Unit(benchmark::kMicrosecond);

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
