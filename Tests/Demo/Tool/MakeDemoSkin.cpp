// make_demo_skin: writes the demo's skin archive "SkinUpdater.tqx": enUS
// pictures of the skinned progress window and message dialog (both
// backgrounds, the buttons in four states with their labels, the caption
// buttons and the bar), drawn here, with magenta where a picture leaves
// the dialog behind it showing.
//
//   make_demo_skin <SkinUpdater.tqx>
#include <cstdio>
#include <string>
#include <vector>

#include "Demo/DemoGame.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"
#include "Platform/Graphics/Text.h"

namespace G = Platform::Graphics;

namespace {

// Draws the skin's pictures in memory, encodes each as PNG and passes the named list to
// Demo::WriteArchive. SkinPictures chooses names, sizes and colours; each drawing helper makes its
// own Canvas, paints it from back to front and returns the encoded bytes, so a later step covers
// an earlier one and the order matters. Colours hold blue in the high byte and red in the low one,
// so kTop 0x4A3626 is blue 4A, green 36, red 26. Entry names end in .jpg or .bmp, but the data is
// PNG throughout.
constexpr G::COLORREF kMagenta = 0xFF00FF;

// Blends each 8-bit channel on its own: step 0 gives a, and step equal to steps gives b.
// Mix(0x30A040, 0xFFFFFF, 1, 4) takes the low channel from 64 to 64 + 191 / 4 = 111, and the whole
// colour becomes 0x63B76F.
G::COLORREF Mix(G::COLORREF a, G::COLORREF b, int32_t step, int32_t steps) {
  auto channel = [&](int shift) {
    // Signed values let a channel fall as well as rise, since to - from may be negative.
    const int32_t from = static_cast<int32_t>((a >> shift) & 0xFF);
    const int32_t to = static_cast<int32_t>((b >> shift) & 0xFF);
    // A gradient of a single row passes steps as 0; dividing by 1 instead then yields the first
    // colour.
    return static_cast<G::COLORREF>(from + (to - from) * step / (steps > 0 ? steps : 1)) << shift;
  };
  return channel(0) | channel(8) | channel(16);
}

// A picture drawn through the drawing layer and stored as PNG bytes.
class Canvas {
 public:
  Canvas(int32_t width, int32_t height) : width_(width), height_(height) {
    bitmap_ = G::CreateBitmap(width, height);
    dc_ = G::CreateCompatibleDC(G::HDC{});
    // The object selected before is kept so that the destructor can put it back.
    old_ = G::SelectObject(dc_, bitmap_);
  }
  ~Canvas() {
    // The bitmap must leave the device context before either is deleted, hence this order.
    G::SelectObject(dc_, old_);
    G::DeleteDC(dc_);
    G::DeleteObject(bitmap_);
  }
  // A copy would delete the same bitmap and device context a second time.
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void Fill(const G::RECT& rect, G::COLORREF colour) {
    const G::HBRUSH brush = G::CreateSolidBrush(colour);
    G::FillRect(dc_, rect, brush);
    G::DeleteObject(brush);
  }
  void VerticalGradient(const G::RECT& rect, G::COLORREF top, G::COLORREF bottom) {
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
      // Dividing by the row count less one makes the last row reach the bottom colour exactly. A
      // face from row 1 to 32 has 31 rows and 30 steps.
      Fill(G::RECT{rect.left, y, rect.right, y + 1}, Mix(top, bottom, y - rect.top, rect.bottom - rect.top - 1));
    }
  }
  void Frame(const G::RECT& rect, G::COLORREF colour) {
    const G::HBRUSH brush = G::CreateSolidBrush(colour);
    G::FrameRect(dc_, rect, brush);
    G::DeleteObject(brush);
  }
  void Pixel(int32_t x, int32_t y, G::COLORREF colour) { G::SetPixel(dc_, x, y, colour); }
  void Line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, G::COLORREF colour, int32_t width = 1) {
    const G::HPEN pen = G::CreatePen(G::PS_SOLID, width, colour);
    const G::HGDIOBJ old = G::SelectObject(dc_, pen);
    G::MoveToEx(dc_, x0, y0, nullptr);
    G::LineTo(dc_, x1, y1);
    // The pen is deselected before it is deleted; Text treats its font the same way.
    G::SelectObject(dc_, old);
    G::DeleteObject(pen);
  }
  void Text(const std::u16string& text, const G::RECT& rect, G::COLORREF colour, int32_t height, bool bold) {
    const G::HFONT font = G::CreateFontW(-height, 0, 0, 0, bold ? 700 : 400, 0, 0, 0, 0, 0, 0, 4, 0, u"DejaVu Sans");
    const G::HGDIOBJ old = G::SelectObject(dc_, font);
    G::SetBkMode(dc_, G::TRANSPARENT);
    G::SetTextColor(dc_, colour);
    // DrawTextW takes a pointer to its rectangle, so it gets a copy and the caller's stays const.
    G::RECT copy = rect;
    G::DrawTextW(dc_, text, &copy, G::DT_CENTER | G::DT_VCENTER | G::DT_SINGLELINE | G::DT_NOPREFIX);
    G::SelectObject(dc_, old);
    G::DeleteObject(font);
  }
  // The corners outside a rounded outline go to magenta.
  void CutCorners(int32_t radius) {
    // Row i loses radius - i pixels at each end, mirrored at the bottom. Radius 5 clears 5 + 4 + 3
    // + 2 + 1 = 15 pixels per corner.
    for (int32_t i = 0; i < radius; ++i) {
      const int32_t run = radius - i;
      for (int32_t x = 0; x < run; ++x) {
        Pixel(x, i, kMagenta);
        Pixel(width_ - 1 - x, i, kMagenta);
        Pixel(x, height_ - 1 - i, kMagenta);
        Pixel(width_ - 1 - x, height_ - 1 - i, kMagenta);
      }
    }
  }
  // Copies the pixels out and encodes them, so the result outlives the canvas.
  std::string Png() {
    std::vector<G::Pixel> pixels;
    G::ReadBitmapPixels(bitmap_, &pixels);
    std::vector<uint8_t> out;
    G::EncodePng(pixels.data(), width_, height_, false, &out);
    return std::string(out.begin(), out.end());
  }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

 private:
  int32_t width_, height_;
  G::HBITMAP bitmap_;
  G::HDC dc_;
  G::HGDIOBJ old_;
};

constexpr G::COLORREF kTop = 0x4A3626;     // a deep blue-grey, top
constexpr G::COLORREF kBottom = 0x140C08;  // near black, bottom
constexpr G::COLORREF kRim = 0x8A6A50;
constexpr G::COLORREF kPanel = 0x0A0806;

// A dialog background: the gradient, a darker caption strip, the rim, and
// magenta at the top-left pixel (the key of the dialog's own picture).
std::string Background(int32_t width, int32_t height, const G::RECT* panel) {
  Canvas c(width, height);
  c.VerticalGradient(G::RECT{0, 0, width, height}, kTop, kBottom);
  // The strip repaints rows 0 to 29 of the full gradient, and the rim line below closes it off at
  // row 30.
  c.VerticalGradient(G::RECT{0, 0, width, 30}, 0x2A1E14, 0x3A2A1E);
  c.Line(0, 30, width, 30, kRim);
  c.Frame(G::RECT{0, 0, width, height}, kRim);
  if (panel != nullptr) {
    c.Fill(*panel, kPanel);
    c.Frame(*panel, kRim);
  }
  // This has to follow Frame, which paints the same corner pixel in the rim colour.
  c.Pixel(0, 0, kMagenta);
  return c.Png();
}

struct ButtonLook {
  G::COLORREF top, bottom;
};

std::string Button(const std::u16string& label, ButtonLook look, G::COLORREF text) {
  Canvas c(111, 33);
  c.Fill(G::RECT{0, 0, 111, 33}, kMagenta);
  c.VerticalGradient(G::RECT{1, 1, 110, 32}, look.top, look.bottom);
  c.Frame(G::RECT{1, 1, 110, 32}, 0xB0B0B0);
  c.Text(label, G::RECT{0, 0, 111, 33}, text, 14, true);
  // Cut last, so that the corners remove the frame as well. The outermost pixel ring is magenta
  // already, so radius 5 takes 3 + 2 + 1 = 6 pixels of the face at each corner.
  c.CutCorners(5);
  return c.Png();
}

// The caption's close ("x") and minimize ("_") buttons.
std::string CaptionButton(bool close, G::COLORREF face, G::COLORREF mark) {
  Canvas c(19, 17);
  c.Fill(G::RECT{0, 0, 19, 17}, kMagenta);
  c.Fill(G::RECT{1, 1, 18, 16}, face);
  c.Frame(G::RECT{1, 1, 18, 16}, kRim);
  if (close) {
    c.Line(6, 5, 13, 12, mark, 2);
    c.Line(12, 5, 5, 12, mark, 2);
  } else {
    c.Line(5, 11, 14, 11, mark, 2);
  }
  return c.Png();
}

std::string Bar(bool full) {
  Canvas c(503, 26);
  c.Fill(G::RECT{0, 0, 503, 26}, kMagenta);
  if (full) {
    // The filled part lies two pixels inside the trough drawn below on each side (12 against 10,
    // 491 against 493), so the trough's rim stays visible around it when the two are overlaid.
    c.VerticalGradient(G::RECT{12, 4, 491, 22}, 0x40D0FF, 0x0070C0);
  } else {
    c.Fill(G::RECT{10, 2, 493, 24}, 0x201810);
    c.Frame(G::RECT{10, 2, 493, 24}, kRim);
  }
  c.Pixel(0, 0, kMagenta);
  return c.Png();
}

std::vector<Demo::GameFile> SkinPictures() {
  std::vector<Demo::GameFile> files;
  auto add = [&](const std::string& name, std::string data) { files.push_back({"enUS/" + name, std::move(data)}); };
  // The sides are left, top, right, bottom: this panel is 494 by 312 pixels, and the next one 414
  // by 172. Both leave 18 pixels to the right edge of their backgrounds.
  const G::RECT notes{18, 50, 512, 362};
  const G::RECT text{18, 50, 432, 222};
  add("main_backgnd.jpg", Background(530, 430, nullptr));
  add("main_backgnd_patchnote.jpg", Background(530, 430, &notes));
  add("pref_backgnd.jpg", Background(450, 290, &text));
  struct Kind {
    const char* prefix;
    const char16_t* label;
    ButtonLook normal;
  };
  for (const Kind& kind :
       {Kind{"btn_cancel", u"Cancel", {0x3040A0, 0x101850}}, Kind{"btn_ok", u"OK", {0x30A040, 0x105018}},
        Kind{"btn_repair", u"Repair", {0x3090C0, 0x104060}}}) {
    const std::string prefix = kind.prefix;
    // The hover look moves both ends of the gradient a quarter of the way to white; the pressed
    // look below swaps the two ends.
    const ButtonLook over{Mix(kind.normal.top, 0xFFFFFF, 1, 4), Mix(kind.normal.bottom, 0xFFFFFF, 1, 4)};
    const ButtonLook down{kind.normal.bottom, kind.normal.top};
    add(prefix + "_normal.jpg", Button(kind.label, kind.normal, 0xFFFFFF));
    add(prefix + "_over.jpg", Button(kind.label, over, 0xFFFFFF));
    add(prefix + "_down.jpg", Button(kind.label, down, 0xE0E0E0));
    add(prefix + "_disabled.jpg", Button(kind.label, {0x404040, 0x202020}, 0x808080));
  }
  add("btn_window_close_normal.bmp", CaptionButton(true, 0x202040, 0xE0E0E0));
  add("btn_window_close_over.bmp", CaptionButton(true, 0x3030C0, 0xFFFFFF));
  add("btn_window_close_down.bmp", CaptionButton(true, 0x101080, 0xC0C0C0));
  add("btn_window_minimum_normal.bmp", CaptionButton(false, 0x302820, 0xE0E0E0));
  add("btn_window_minimum_over.bmp", CaptionButton(false, 0x605040, 0xFFFFFF));
  add("btn_window_minimum_down.bmp", CaptionButton(false, 0x201810, 0xC0C0C0));
  add("progressbar.bmp", Bar(true));
  add("progressbar_empty.bmp", Bar(false));
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <SkinUpdater.tqx>\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!Demo::WriteArchive(argv[1], SkinPictures(), &error)) {
    std::fprintf(stderr, "make_demo_skin: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", argv[1]);
  return 0;
}
