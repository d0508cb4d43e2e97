#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Canvas.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Surface.h"
#include "Platform/Graphics/Text.h"

namespace Platform::Graphics {
namespace {

// Windows of several threads draw text in shared fonts into their own
// bitmaps, through the one glyph cache, and each gets the same pixels.
TEST(GraphicsThreads, TextFromManyThreadsDrawsTheSame) {
  HFONT font = CreateFontW(-13, 0, 0, 0, FW_BOLD, 0, 1, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
  const std::u16string text = u"Установка Ω & Install 0123456789";
  auto draw = [&](std::vector<Pixel>* out) {
    Testing::Canvas c(260, 20);
    SelectObject(c.Dc(), font);
    RECT r{0, 0, 260, 20};
    DrawTextW(c.Dc(), text, &r, DT_SINGLELINE | DT_VCENTER);
    SelectObject(c.Dc(), GetStockObject(SYSTEM_FONT));
    *out = c.Pixels();
  };
  std::vector<std::vector<Pixel>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&, p = &r] {
      for (int i = 0; i < 20; ++i) draw(p);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  DeleteObject(font);
}

// A painting thread draws into a window's surface while another reads it
// for presenting, and objects are made and deleted on both meanwhile.
TEST(GraphicsThreads, SurfaceReadWhilePainted) {
  HBITMAP surface = CreateBitmap(64, 64);
  std::atomic<bool> done{false};
  std::atomic<size_t> frames{0};
  // Paints until the reader has seen a few frames as well: by progress, so a
  // busy machine cannot let the painter finish before the first read.
  std::thread painter([&] {
    HDC dc = CreateSurfaceDC(surface, {0, 0}, HRGN{}, 1);
    for (int i = 0; i < 300 || frames.load() < 10; ++i) {
      HBRUSH b = CreateSolidBrush(static_cast<COLORREF>((i % 256) * 0x010101));
      FillRect(dc, {0, 0, 64, 64}, b);
      DeleteObject(b);
    }
    DeleteDC(dc);
    done = true;
  });
  while (!done) {
    VisitBitmapPixels(surface, [&](const Detail::PixelView& v) {
      // A frame is always whole: one fill is never seen half done.
      const Pixel first = v.pixels[0];
      for (int32_t i = 0; i < v.width * v.height; ++i) ASSERT_EQ(v.pixels[i], first);
    });
    HRGN r = CreateRectRgn(0, 0, 5, 5);
    DeleteObject(r);
    ++frames;
  }
  painter.join();
  EXPECT_GE(frames.load(), 10u);
  DeleteObject(surface);
}

}  // namespace
}  // namespace Platform::Graphics
