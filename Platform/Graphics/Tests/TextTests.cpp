/*
 * Tests text measuring and drawing by comparing the library with itself: a layout's result is
 * checked against plain strings measured or drawn in the same font, so no pixel widths are written
 * down. A canvas helper selects the font and offers width and height shortcuts for building these
 * expectations. Most checks use a fresh white canvas and then compare either all pixels or the box
 * around everything that is not white.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Canvas.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Text.h"
#include "Text/FontEngine.h"

namespace Platform::Graphics {
namespace {

using Testing::Canvas;

// Text drawn and measured in one font on a white canvas.
class TextCanvas : public Canvas {
 public:
  // Transparent mode leaves the white ground alone, so only glyphs and underlines count as ink.
  // The font is not owned; tests that create one delete it themselves.
  explicit TextCanvas(HFONT font, int32_t w = 320, int32_t h = 120) : Canvas(w, h) {
    previous_ = SelectObject(Dc(), font);
    SetBkMode(Dc(), TRANSPARENT);
  }
  // Runs before the base class destructor, while the device context still exists, and puts back
  // the font that was selected before.
  ~TextCanvas() { SelectObject(Dc(), previous_); }
  // Passes pointer and length, so the view need not end in a null character.
  int32_t W(std::u16string_view s) const {
    SIZE size;
    GetTextExtentPoint32W(Dc(), s.data(), static_cast<int>(s.size()), &size);
    return size.cx;
  }
  int32_t H() const {
    TEXTMETRICW tm;
    GetTextMetricsW(Dc(), &tm);
    return tm.tmHeight;
  }

 private:
  HGDIOBJ previous_;
};

// A stock object shared by the process, so the tests do not delete it.
HFONT GuiFont() { return HFONT(GetStockObject(DEFAULT_GUI_FONT)); }

TEST(GraphicsText, FontHeightsFollowTheirSign) {
  // Positive: the cell height exactly; negative: the character height, the
  // cell being taller by the internal leading.
  for (int32_t h : {8, 11, 13, 16, 19, 24, 31, 40}) {
    // Same face, opposite signs: for h = 13 the first font reports a height of 13, the second more
    // than 13, with 13 left once the internal leading is taken off.
    HFONT cell = CreateFontW(h, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
    HFONT character = CreateFontW(-h, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
    HDC dc = CreateCompatibleDC(HDC{});
    TEXTMETRICW a, b;
    SelectObject(dc, cell);
    GetTextMetricsW(dc, &a);
    SelectObject(dc, character);
    GetTextMetricsW(dc, &b);
    EXPECT_EQ(a.tmHeight, h);
    EXPECT_EQ(a.tmAscent + a.tmDescent, a.tmHeight);
    EXPECT_EQ(b.tmHeight - b.tmInternalLeading, h);
    EXPECT_GT(b.tmHeight, h);
    // The context goes first because the second font is still selected in it.
    DeleteDC(dc);
    DeleteObject(cell);
    DeleteObject(character);
  }
  LOGFONTW lf;
  ASSERT_TRUE(GetObject(GuiFont(), &lf));
  EXPECT_EQ(lf.lfHeight, -11);
  // Without a context: the same metrics and widths as through one.
  TextCanvas t(GuiFont());
  TEXTMETRICW viaDc, viaFont;
  GetTextMetricsW(t.Dc(), &viaDc);
  ASSERT_TRUE(GetFontMetrics(GuiFont(), &viaFont));
  EXPECT_EQ(viaFont.tmHeight, viaDc.tmHeight);
  // Metrics and widths must be the same whether they are reached through a context, a font handle
  // or just the LOGFONTW description.
  EXPECT_EQ(FontMetricsOf(lf).tmAscent, viaDc.tmAscent);
  EXPECT_EQ(TextWidthOf(lf, u"Weiter >"), t.W(u"Weiter >"));
  EXPECT_EQ(MeasureTextExtent(GuiFont(), u"Weiter >").cx, t.W(u"Weiter >"));
  // A handle value that belongs to no font must be refused, not measured with some default.
  EXPECT_FALSE(GetFontMetrics(HFONT{3}, &viaFont));
  EXPECT_EQ(std::u16string(lf.lfFaceName), u"MS Shell Dlg");
}

TEST(GraphicsText, EveryFaceIsOneFaceAndHeavyWeightsAreBold) {
  // Compares fonts by the width of one word: equal widths stand for the same face and weight.
  auto widthOf = [](const char16_t* face, int32_t weight) {
    HFONT f = CreateFontW(-12, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, face);
    const SIZE s = MeasureTextExtent(f, u"Installation");
    DeleteObject(f);
    return s.cx;
  };
  const int32_t normal = widthOf(u"MS Shell Dlg", FW_NORMAL);
  EXPECT_EQ(widthOf(u"Gulim", FW_NORMAL), normal);
  // 600 still gives the normal width while FW_BOLD, 700, below gives a wider one, so the switch to
  // bold lies between them.
  EXPECT_EQ(widthOf(u"Tahoma", 600), normal);
  EXPECT_EQ(widthOf(u"", FW_DONTCARE), normal);
  const int32_t bold = widthOf(u"MS Shell Dlg", FW_BOLD);
  EXPECT_GT(bold, normal);
  // There is one bold form: the heaviest weight is no wider than FW_BOLD.
  EXPECT_EQ(widthOf(u"Gulim", FW_HEAVY), bold);
}

// Expected rectangles are built from measured literal strings, so each case
// says what the layout chose: which words share a line, what an ellipsis
// kept.
struct MeasureCase {
  const char* name;
  std::u16string text;
  uint32_t format;
  std::function<int32_t(const TextCanvas&)> width;  // of the layout rectangle
  // A function, like width, because the expected size is known only once a canvas with the font
  // exists.
  std::function<RECT(const TextCanvas&)> expect;
};

TEST(GraphicsText, MeasuredRectangles) {
  using C = const TextCanvas&;
  const MeasureCase cases[] = {
      {"one line", u"Install", DT_SINGLELINE, [](C) { return 300; },
       [](C t) {
         return RECT{0, 0, t.W(u"Install"), t.H()};
       }},
      {"word wrap", u"alpha beta gamma", DT_WORDBREAK, [](C t) { return t.W(u"alpha beta") + 2; },
       [](C t) {
         // The space at the break is not counted: the first line measures "alpha beta" without it.
         return RECT{0, 0, t.W(u"alpha beta"), 2 * t.H()};
       }},
      {"word wrap at the exact width", u"alpha beta gamma", DT_WORDBREAK, [](C t) { return t.W(u"alpha beta"); },
       [](C t) {
         // A line exactly as wide as the rectangle still fits; the next case takes one pixel away
         // and forces a third line.
         return RECT{0, 0, t.W(u"alpha beta"), 2 * t.H()};
       }},
      {"word wrap one pixel short", u"alpha beta gamma", DT_WORDBREAK, [](C t) { return t.W(u"alpha beta") - 1; },
       [](C t) {
         // Every word is now on its own line, so the widest word sets the width.
         return RECT{0, 0, t.W(u"gamma") > t.W(u"alpha") ? t.W(u"gamma") : t.W(u"alpha"), 3 * t.H()};
       }},
      {"a long word stays whole", u"Supercalifragilistic", DT_WORDBREAK, [](C) { return 20; },
       [](C t) {
         // A single word is not split. The result grows past the 20 pixels offered.
         return RECT{0, 0, t.W(u"Supercalifragilistic"), t.H()};
       }},
      {"line breaks", u"ab\ncdef\r\ng", 0, [](C) { return 300; },
       [](C t) {
         // A lone line feed and a CR LF pair each count as one break, giving three lines.
         return RECT{0, 0, t.W(u"cdef"), 3 * t.H()};
       }},
      {"single line ignores breaks", u"ab\r\ncd", DT_SINGLELINE, [](C) { return 300; },
       [](C t) {
         // In single-line mode the break characters take up no width at all.
         return RECT{0, 0, t.W(u"abcd"), t.H()};
       }},
      {"prefix", u"&Next", DT_SINGLELINE, [](C) { return 300; },
       [](C t) {
         // The ampersand marks the next letter and is not measured; two in a row stand for one,
         // and DT_NOPREFIX keeps it as text.
         return RECT{0, 0, t.W(u"Next"), t.H()};
       }},
      {"doubled ampersand", u"A && B", DT_SINGLELINE, [](C) { return 300; },
       [](C t) {
         return RECT{0, 0, t.W(u"A & B"), t.H()};
       }},
      {"no prefix", u"&Next", DT_SINGLELINE | DT_NOPREFIX, [](C) { return 300; },
       [](C t) {
         return RECT{0, 0, t.W(u"&Next"), t.H()};
       }},
      {"end ellipsis", u"Installing files", DT_SINGLELINE | DT_END_ELLIPSIS,
       [](C t) { return t.W(u"Installing fi..."); },
       [](C t) {
         // The rectangle is exactly as wide as the shortened text, so one more letter would not
         // fit.
         return RECT{0, 0, t.W(u"Installing fi..."), t.H()};
       }},
      {"end ellipsis not needed", u"Installing", DT_SINGLELINE | DT_END_ELLIPSIS, [](C) { return 300; },
       [](C t) {
         return RECT{0, 0, t.W(u"Installing"), t.H()};
       }},
      {"word ellipsis", u"Installing files now", DT_SINGLELINE | DT_WORD_ELLIPSIS,
       [](C t) { return t.W(u"Installing files...") + 1; },
       [](C t) {
         // The cut falls at the end of a word, with one pixel to spare.
         return RECT{0, 0, t.W(u"Installing files..."), t.H()};
       }},
      {"path ellipsis", u"C:\\Program Files\\Corvane\\data\\file.tqx", DT_SINGLELINE | DT_PATH_ELLIPSIS,
       [](C t) { return t.W(u"C:\\Prog...\\file.tqx"); },
       [](C t) {
         // The last part of the path, with its backslash, stays whole, and the start fills the
         // space that remains.
         return RECT{0, 0, t.W(u"C:\\Prog...\\file.tqx"), t.H()};
       }},
      {"path ellipsis without folders", u"abcdefghijkl", DT_SINGLELINE | DT_PATH_ELLIPSIS,
       [](C t) { return t.W(u"abcd...ijkl"); },
       [](C t) {
         // Without a backslash the middle is dropped, here leaving four letters on either side.
         return RECT{0, 0, t.W(u"abcd...ijkl"), t.H()};
       }},
      {"empty", u"", DT_WORDBREAK, [](C) { return 300; },
       [](C) {
         // Empty text has no height either, not even that of one line.
         return RECT{0, 0, 0, 0};
       }},
      {"Cyrillic wraps", u"Установка завершена", DT_WORDBREAK, [](C t) { return t.W(u"Установка") + 3; },
       [](C t) {
         return RECT{0, 0, std::max(t.W(u"Установка"), t.W(u"завершена")), 2 * t.H()};
       }},
      {"Greek wraps", u"Η εγκατάσταση ολοκληρώθηκε", DT_WORDBREAK, [](C t) { return t.W(u"Η εγκατάσταση") + 1; },
       [](C t) {
         return RECT{0, 0, std::max(t.W(u"Η εγκατάσταση"), t.W(u"ολοκληρώθηκε")), 2 * t.H()};
       }},
      {"tabs expanded", u"a\tb", DT_SINGLELINE | DT_EXPANDTABS, [](C) { return 300; },
       [](C t) {
         TEXTMETRICW tm;
         GetTextMetricsW(t.Dc(), &tm);
         // Tab stops are eight average character widths apart. "a" ends before the first stop, so
         // "b" starts exactly there.
         return RECT{0, 0, 8 * tm.tmAveCharWidth + t.W(u"b"), t.H()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextCanvas t(GuiFont());
    const auto before = t.Pixels();
    // The height of 1000 is only a starting value; DT_CALCRECT replaces it with the measured one.
    RECT r{0, 0, c.width(t), 1000};
    const int height = DrawTextW(t.Dc(), c.text, &r, c.format | DT_CALCRECT);
    const RECT want = c.expect(t);
    EXPECT_EQ(r, want) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    EXPECT_EQ(height, want.bottom);
    EXPECT_EQ(t.Pixels(), before);  // measuring draws nothing
    // A new rectangle is needed because the call above has overwritten the first.
    RECT measured{0, 0, c.width(t), 1000};
    EXPECT_EQ(MeasureText(GuiFont(), c.text, &measured, c.format), height);
    EXPECT_EQ(measured, want);
    // Drawn the same way, the ink lies within the measured rectangle (a
    // glyph like "f" may reach one pixel past its advance).
    RECT drawn{0, 0, c.width(t), 1000};
    // Clipping is off so that text straying outside its measured box shows up in the ink instead
    // of being cut away.
    DrawTextW(t.Dc(), c.text, &drawn, c.format | DT_NOCLIP);
    const RECT ink = t.InkBox(0xFFFFFF);
    EXPECT_EQ(IsRectEmpty(ink), c.text.empty());
    if (!IsRectEmpty(ink)) {
      EXPECT_GE(ink.left, want.left);
      EXPECT_LE(ink.right, want.right + 1);
      EXPECT_GE(ink.top, want.top);
      EXPECT_LE(ink.bottom, want.bottom);
    }
  }
}

// What a flag does to the drawn text equals drawing the text it stands for.
TEST(GraphicsText, FlagsDrawWhatTheyStandFor) {
  // Pairs a text and its flags with the plain string that should look the same.
  struct Case {
    const char* name;
    std::u16string text;
    uint32_t format;
    std::u16string literal;  // drawn with DT_NOPREFIX for comparison
    bool sameInk;            // false: prefix underline adds pixels under the letter
  };
  const Case cases[] = {
      {"hidden prefix", u"&Next", DT_HIDEPREFIX, u"Next", true},
      {"doubled ampersand", u"Save && quit", 0, u"Save & quit", true},
      {"end ellipsis", u"Installing files", DT_END_ELLIPSIS, u"Installing fi...", true},
      {"path ellipsis", u"C:\\Program Files\\Corvane\\data\\file.tqx", DT_PATH_ELLIPSIS, u"C:\\Prog...\\file.tqx",
       true},
      {"prefix underlines", u"&Next", 0, u"Next", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextCanvas a(GuiFont()), b(GuiFont());
    // The area is just as wide as the literal, which forces the ellipsis cases to shorten to
    // exactly that string.
    const RECT area{4, 4, 4 + b.W(c.literal), 40};
    RECT ra = area, rb = area;
    DrawTextW(a.Dc(), c.text, &ra, c.format | DT_SINGLELINE);
    DrawTextW(b.Dc(), c.literal, &rb, DT_SINGLELINE | DT_NOPREFIX);
    if (c.sameInk) {
      EXPECT_EQ(a.Pixels(), b.Pixels());
      continue;
    }
    // The underline sits below the baseline, under the "N" only.
    const RECT inkA = a.InkBox(0xFFFFFF), inkB = b.InkBox(0xFFFFFF);
    EXPECT_GT(inkA.bottom, inkB.bottom);
    // The underline begins at the left edge of the cell, even if the letter's own ink starts
    // further right.
    EXPECT_EQ(inkA.left, std::min(inkB.left, area.left));
    int underlined = 0;
    // Counts the black pixels in the lowest row of ink. The bottom of the box is exclusive, hence
    // the - 1.
    for (int32_t x = 0; x < a.Width(); ++x) underlined += a.At(x, inkA.bottom - 1) == 0 ? 1 : 0;
    EXPECT_EQ(underlined, a.W(u"N"));
  }
}

TEST(GraphicsText, VerticalAndHorizontalPlacement) {
  struct Case {
    const char* name;
    uint32_t format;
    // Expected cell top-left for text of width w and height h in a rect.
    std::function<POINT(const RECT&, int32_t w, int32_t h)> cell;
    // The expected return value: the distance from the top of the rectangle to the bottom of the
    // text.
    std::function<int(const RECT&, int32_t h)> result;
  };
  const Case cases[] = {
      {"top left", DT_SINGLELINE,
       [](const RECT& r, int32_t, int32_t) {
         return POINT{r.left, r.top};
       },
       [](const RECT&, int32_t h) { return h; }},
      {"vertical centre", DT_SINGLELINE | DT_VCENTER,
       [](const RECT& r, int32_t, int32_t h) {
         // For the 54-pixel-high rectangle below, a text 14 high would start 20 down, at y = 27,
         // and the call would return 34.
         return POINT{r.left, r.top + (r.Height() - h) / 2};
       },
       [](const RECT& r, int32_t h) { return (r.Height() - h) / 2 + h; }},
      {"bottom", DT_SINGLELINE | DT_BOTTOM,
       [](const RECT& r, int32_t, int32_t h) {
         return POINT{r.left, r.bottom - h};
       },
       [](const RECT& r, int32_t) { return r.Height(); }},
      {"centre", DT_SINGLELINE | DT_CENTER,
       [](const RECT& r, int32_t w, int32_t) {
         // Only the horizontal position changes, so the result is still just the text height.
         return POINT{r.left + (r.Width() - w) / 2, r.top};
       },
       [](const RECT&, int32_t h) { return h; }},
      {"right bottom", DT_SINGLELINE | DT_RIGHT | DT_BOTTOM,
       [](const RECT& r, int32_t w, int32_t h) {
         return POINT{r.right - w, r.bottom - h};
       },
       [](const RECT& r, int32_t) { return r.Height(); }},
      {"vertical centre needs a single line", DT_VCENTER,
       [](const RECT& r, int32_t, int32_t) {
         // Without DT_SINGLELINE the vertical flag has no effect and the text stays at the top.
         return POINT{r.left, r.top};
       },
       [](const RECT&, int32_t h) { return h; }},
  };
  const std::u16string text = u"Ready Ж Ω";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextCanvas placed(GuiFont()), reference(GuiFont());
    const RECT rect{10, 7, 250, 61};
    RECT r = rect;
    const int got = DrawTextW(placed.Dc(), text, &r, c.format);
    const POINT at = c.cell(rect, reference.W(text), reference.H());
    EXPECT_EQ(got, c.result(rect, reference.H()));
    // Draws at the computed corner. Comparing whole canvases then covers position, shape and
    // anything drawn elsewhere.
    TextOutW(reference.Dc(), at.x, at.y, text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(placed.Pixels(), reference.Pixels());
  }
}

TEST(GraphicsText, CyrillicAndGreekHaveTheirOwnGlyphs) {
  // A code point no face covers draws the missing-glyph box; these must not.
  TextCanvas missing(GuiFont());
  // A surrogate pair: 0x10000 + 0x3FF * 0x400 + 0x3FD = 0x10FFFD. The final 0 is needed because
  // length -1 means null-terminated.
  const char16_t none[] = {0xDBFF, 0xDFFD, 0};  // U+10FFFD, private use
  TextOutW(missing.Dc(), 2, 2, none, -1);
  const auto box = missing.Pixels();
  for (const char16_t* s : {u"Ж", u"я", u"Ω", u"λ"}) {
    TextCanvas t(GuiFont());
    TextOutW(t.Dc(), 2, 2, s, -1);
    EXPECT_FALSE(IsRectEmpty(t.InkBox(0xFFFFFF)));
    // Some ink is not enough, since the missing-glyph box has ink too, so the picture must also
    // differ from it.
    EXPECT_NE(t.Pixels(), box);
  }
  TextCanvas a(GuiFont()), b(GuiFont());
  TextOutW(a.Dc(), 2, 2, u"Ж", -1);
  TextOutW(b.Dc(), 2, 2, u"Ω", -1);
  // Rules out one shared substitute glyph for both scripts.
  EXPECT_NE(a.Pixels(), b.Pixels());
}

TEST(GraphicsText, ColoursBackgroundAndClipping) {
  TextCanvas t(GuiFont());
  // The low byte is red: 0xFF red, 0xC0 green and no blue.
  SetTextColor(t.Dc(), 0x0000C0FF);
  SetBkColor(t.Dc(), 0x00FF00);
  // Overrides the transparent mode set by the canvas, so the background colour is painted behind
  // the text.
  SetBkMode(t.Dc(), OPAQUE);
  const std::u16string text = u"Orange";
  TextOutW(t.Dc(), 5, 6, text.data(), static_cast<int>(text.size()));
  const RECT cell{5, 6, 5 + t.W(text), 6 + t.H()};
  EXPECT_EQ(t.InkBox(0xFFFFFF), cell);  // the background fills the cell exactly
  bool orange = false;
  for (int32_t y = cell.top; y < cell.bottom; ++y) {
    // One exact match is enough, because pixels at glyph edges mix the text and background
    // colours.
    for (int32_t x = cell.left; x < cell.right; ++x) orange |= t.At(x, y) == 0x0000C0FFu;
  }
  EXPECT_TRUE(orange);  // fully covered pixels take the text colour exactly

  // Clipped to the rectangle unless DT_NOCLIP.
  TextCanvas clipped(GuiFont()), free(GuiFont());
  // Only 20 x 6 pixels, too small for the text in both directions, so each edge can be tested.
  RECT small{20, 20, 40, 26};
  DrawTextW(clipped.Dc(), u"Clipped text", &small, DT_SINGLELINE);
  RECT ink = clipped.InkBox(0xFFFFFF);
  EXPECT_GE(ink.left, 20);
  EXPECT_LE(ink.right, 40);
  EXPECT_GE(ink.top, 20);
  EXPECT_LE(ink.bottom, 26);
  // Set again because the first call was free to change the rectangle.
  small = {20, 20, 40, 26};
  DrawTextW(free.Dc(), u"Clipped text", &small, DT_SINGLELINE | DT_NOCLIP);
  ink = free.InkBox(0xFFFFFF);
  EXPECT_GT(ink.right, 40);
  EXPECT_GT(ink.bottom, 26);
}

TEST(GraphicsText, UnderlinedFontsAndTheGlyphCache) {
  HFONT plain = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
  // Differs from the plain font only in the underline argument.
  HFONT underlined = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 1, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"MS Shell Dlg");
  TextCanvas a(plain), b(underlined);
  TextOutW(a.Dc(), 3, 3, u"link", -1);
  // Taken after the plain text is drawn, so its glyphs are already cached; counting earlier would
  // make the next check fail on a cold cache.
  const size_t glyphs = Detail::CachedGlyphCount();
  TextOutW(b.Dc(), 3, 3, u"link", -1);  // same face and size: every glyph comes from the cache
  EXPECT_EQ(Detail::CachedGlyphCount(), glyphs);
  const RECT inkA = a.InkBox(0xFFFFFF), inkB = b.InkBox(0xFFFFFF);
  // With no new glyphs cached, the extra ink below must come from a line drawn apart from them.
  EXPECT_GT(inkB.bottom, inkA.bottom);
  EXPECT_EQ(inkB.left, 3);
  // The line spans the full advance width of the text, from x = 3 to 3 plus that width, not just
  // the ink of the letters.
  EXPECT_EQ(inkB.right, 3 + a.W(u"link"));
  DeleteObject(plain);
  DeleteObject(underlined);
}

}  // namespace
}  // namespace Platform::Graphics
