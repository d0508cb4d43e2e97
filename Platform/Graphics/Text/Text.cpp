// Font objects, text layout (lines, word breaks, prefixes, ellipses,
// placement) and glyph drawing.

#include "Platform/Graphics/Text.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "Objects.h"
#include "Text/FontEngine.h"

namespace Platform::Graphics {
namespace Detail {

std::shared_ptr<FontObject> MakeFontObject(const LOGFONTW& logfont) {
  auto f = std::make_shared<FontObject>();
  f->logfont = logfont;
  // The caller's record may hold an unterminated name, so the last element is forced to zero
  // before anyone reads it as a string.
  f->logfont.lfFaceName[std::size(f->logfont.lfFaceName) - 1] = 0;
  f->face = ResolveFace(f->logfont);
  return f;
}

}  // namespace Detail

using namespace Detail;

namespace {

// A decoded code point; underline marks a character that followed a single "&" prefix.
struct Char {
  char32_t cp;
  bool underline;
};
using Chars = std::vector<Char>;

// Width stays 0 until Arrange measures the line, after wrapping and again after any shortening.
struct Line {
  Chars chars;
  int32_t width = 0;
};

constexpr char32_t kReplacement = 0xFFFD;

// Turns UTF-16 into code points and then resolves "&" prefixes. A negative count means the text
// ends at its first zero; otherwise exactly count units are read, zeros included. Null text gives
// an empty result.
Chars Decode(const char16_t* text, int count, uint32_t format) {
  Chars out;
  if (text == nullptr) return out;
  size_t n = 0;
  if (count < 0) {
    while (text[n] != 0) ++n;
  } else {
    n = static_cast<size_t>(count);
  }
  std::vector<char32_t> cps;
  cps.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is skipped,
      // having been used here.
      cps.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      // Half of a surrogate pair on its own is no character, so it shows as the replacement
      // character and the text after it still decodes.
      cps.push_back(kReplacement);
    } else {
      cps.push_back(c);
    }
  }
  const bool prefixes = (format & DT_NOPREFIX) == 0;
  const bool hide = (format & DT_HIDEPREFIX) != 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    if (prefixes && cps[i] == U'&') {
      if (i + 1 >= cps.size()) break;  // a lone "&" at the end shows nothing
      ++i;
      // "&Save && E&xit" becomes "Save & Exit" with S and x underlined. DT_HIDEPREFIX still
      // removes the "&" but leaves out the underline.
      out.push_back({cps[i], cps[i] != U'&' && !hide});
      continue;
    }
    out.push_back({cps[i], false});
  }
  return out;
}

bool IsBreakSpace(char32_t c) { return c == U' ' || c == U'\t'; }
bool IsLineEnd(char32_t c) { return c == U'\r' || c == U'\n'; }

// Single source of character widths for measuring, wrapping and drawing, so the three agree. It
// keeps a reference to the face, so whoever builds it must hold the face's shared_ptr for as long.
class Measurer {
 public:
  Measurer(const FontFace& face, uint32_t format)
      : face_(face), tabWidth_((format & DT_EXPANDTABS) ? std::max(1, face.averageWidth * 8) : 0) {}

  int32_t Advance(char32_t c, int32_t x) const {
    // Tabs run to the next multiple of tabWidth_ from the line's start, so the width depends on x:
    // with stops every 56 pixels, a tab at 60 is 52 wide, and one exactly on a stop takes a full
    // 56. Without DT_EXPANDTABS a tab has no width.
    if (c == U'\t') return tabWidth_ ? (x / tabWidth_ + 1) * tabWidth_ - x : 0;
    if (IsLineEnd(c)) return 0;
    return face_.Advance(c);
  }
  int32_t Width(const Chars& chars) const {
    int32_t x = 0;
    for (const Char& c : chars) x += Advance(c.cp, x);
    return x;
  }
  const FontFace& Face() const { return face_; }

 private:
  const FontFace& face_;
  int32_t tabWidth_;
};

void AppendDots(Chars* chars) {
  for (int i = 0; i < 3; ++i) chars->push_back({U'.', false});
}

// Widths of the first k characters, k = 0..n, so that each shortening below
// is found in one pass over the line however long it is.
std::vector<int64_t> PrefixWidths(const Measurer& m, const Chars& chars) {
  std::vector<int64_t> w(chars.size() + 1, 0);
  int32_t x = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    x += m.Advance(chars[i].cp, x);
    // Entry 0 stays 0 and entry n is the full width, so w[b] - w[a] is the width of characters a
    // to b - 1 where they stand in the line.
    w[i + 1] = x;
  }
  return w;
}

int32_t DotsWidth(const Measurer& m) { return 3 * m.Advance(U'.', 0); }

// Cuts characters from the end until the rest and the dots fit. With 10-pixel characters, 9-pixel
// dots and a limit of 35, two are kept (29), as three would need 39. If nothing fits, the dots
// alone come back, even when wider than the limit.
Chars EndEllipsis(const Measurer& m, const Chars& chars, int32_t limit) {
  const auto w = PrefixWidths(m, chars);
  const int64_t dots = DotsWidth(m);
  size_t keep = chars.size();
  while (keep > 0 && w[keep] + dots > limit) --keep;
  Chars out(chars.begin(), chars.begin() + static_cast<ptrdiff_t>(keep));
  AppendDots(&out);
  return out;
}

// Tries word ends from the last backwards, so the longest run of whole words that fits with the
// dots wins. If not even the first word fits, it is cut inside the word by EndEllipsis.
Chars WordEllipsis(const Measurer& m, const Chars& chars, int32_t limit) {
  const auto w = PrefixWidths(m, chars);
  const int64_t dots = DotsWidth(m);
  for (size_t end = chars.size(); end > 0; --end) {
    // The last kept character must not be a space and the next must be one, or the line must end
    // there, so dots never follow a space.
    const bool wordEnd = !IsBreakSpace(chars[end - 1].cp) && (end == chars.size() || IsBreakSpace(chars[end].cp));
    if (!wordEnd || w[end] + dots > limit) continue;
    Chars out(chars.begin(), chars.begin() + static_cast<ptrdiff_t>(end));
    AppendDots(&out);
    return out;
  }
  return EndEllipsis(m, chars, limit);
}

// Keeps the part from the last separator on and shortens what precedes it, as in
// "C:\do...\file.txt". Arrange calls it for lines already wider than the limit, so it puts in dots
// without testing whether the full text fits.
Chars PathEllipsis(const Measurer& m, const Chars& chars, int32_t limit) {
  const auto w = PrefixWidths(m, chars);
  const int64_t dots = DotsWidth(m);
  const size_t n = chars.size();
  // The value n stands for no separator found, as real positions stop at n - 1.
  size_t slash = n;
  for (size_t i = n; i > 0; --i) {
    if (chars[i - 1].cp == U'\\' || chars[i - 1].cp == U'/') {
      slash = i - 1;
      break;
    }
  }
  auto join = [&](size_t head, size_t tailFrom) {
    Chars out(chars.begin(), chars.begin() + static_cast<ptrdiff_t>(head));
    AppendDots(&out);
    out.insert(out.end(), chars.begin() + static_cast<ptrdiff_t>(tailFrom), chars.end());
    return out;
  };
  if (slash == n) {
    // No folder part: characters go from the middle, the head keeping the
    // odd one.
    for (size_t removed = 1; removed <= n; ++removed) {
      // With five characters, removing one leaves two on each side; removing two leaves a head of
      // two and a tail of one.
      const size_t head = (n - removed + 1) / 2;
      const size_t tailFrom = head + removed;
      if (w[head] + dots + (w[n] - w[tailFrom]) <= limit) return join(head, tailFrom);
    }
    return EndEllipsis(m, {}, limit);
  }
  const int64_t tail = w[n] - w[slash];
  // Counts down from slash to 0. The decrement sits in the test because an unsigned keep could
  // never become negative to end the loop.
  for (size_t keep = slash + 1; keep-- > 0;) {
    if (w[keep] + dots + tail <= limit) return join(keep, slash);
  }
  // Even the last part does not fit: it is cut at its end.
  Chars dotsTail;
  AppendDots(&dotsTail);
  dotsTail.insert(dotsTail.end(), chars.begin() + static_cast<ptrdiff_t>(slash), chars.end());
  // EndEllipsis adds dots of its own, so the result can carry them at both ends. dotsTail holds at
  // least three dots and the separator, so dropping its last character stays in range.
  return EndEllipsis(m, Chars(dotsTail.begin(), dotsTail.end() - 1), limit);
}

// Greedy word wrap of one paragraph; spaces where a line breaks vanish.
void Wrap(const Measurer& m, const Chars& paragraph, int32_t limit, std::vector<Line>* out) {
  // An empty paragraph still yields a line, so blank lines in the text take up height.
  if (paragraph.empty()) {
    out->push_back({});
    return;
  }
  Chars line;
  int64_t lineWidth = 0;
  size_t i = 0;
  while (i < paragraph.size()) {
    // The next token: a run of spaces or a run of other characters.
    size_t j = i;
    const bool space = IsBreakSpace(paragraph[i].cp);
    while (j < paragraph.size() && IsBreakSpace(paragraph[j].cp) == space) ++j;
    // Measured on from the current line width, not from zero, because tabs in the token depend on
    // where it starts.
    int64_t x = lineWidth;
    for (size_t k = i; k < j; ++k) x += m.Advance(paragraph[k].cp, static_cast<int32_t>(x));
    // A run of spaces never starts a new line; it hangs past the limit. A word too wide for an
    // empty line is kept whole and overflows. With 30-pixel words, a 5-pixel space and a limit of
    // 60, the second word would end at 65 and so moves down.
    if (!space && !line.empty() && x > limit) {
      while (!line.empty() && IsBreakSpace(line.back().cp)) line.pop_back();
      out->push_back({std::move(line), 0});
      line.clear();
      x = 0;
      // The word now starts a line, so it is measured again from the left edge.
      for (size_t k = i; k < j; ++k) x += m.Advance(paragraph[k].cp, static_cast<int32_t>(x));
    }
    line.insert(line.end(), paragraph.begin() + static_cast<ptrdiff_t>(i),
                paragraph.begin() + static_cast<ptrdiff_t>(j));
    lineWidth = x;
    i = j;
  }
  out->push_back({std::move(line), 0});
}

struct Layout {
  std::vector<Line> lines;
  int32_t lineHeight = 0;
  int32_t top = 0;  // of the first line, logical
  int32_t maxWidth = 0;
};

// Splits text into lines, shortens those that are too wide, then places the block vertically. All
// results are in the rectangle's logical coordinates. Empty text gives no lines and so no height.
Layout Arrange(const Measurer& m, const Chars& chars, const RECT& rect, uint32_t format) {
  Layout l;
  l.lineHeight = m.Face().Height();
  const int32_t limit = rect.right - rect.left;
  if (!chars.empty()) {
    if (format & DT_SINGLELINE) {
      Line line;
      for (const Char& c : chars) {
        // Line ends are dropped rather than drawn, joining the text on both sides. DT_SINGLELINE
        // also takes precedence over DT_WORDBREAK.
        if (!IsLineEnd(c.cp)) line.chars.push_back(c);
      }
      l.lines.push_back(std::move(line));
    } else {
      Chars paragraph;
      auto flush = [&] {
        if (format & DT_WORDBREAK) {
          Wrap(m, paragraph, limit, &l.lines);
        } else {
          l.lines.push_back({paragraph, 0});
        }
        paragraph.clear();
      };
      for (size_t i = 0; i < chars.size(); ++i) {
        if (chars[i].cp == U'\r' || chars[i].cp == U'\n') {
          // CR followed by LF counts as one line end; either alone counts as one too.
          if (chars[i].cp == U'\r' && i + 1 < chars.size() && chars[i + 1].cp == U'\n') ++i;
          flush();
        } else {
          paragraph.push_back(chars[i]);
        }
      }
      // Runs even when the text ended in a line break, so "a\n" gives two lines, the second blank.
      flush();
    }
  }
  const uint32_t ellipsis = format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS);
  for (Line& line : l.lines) {
    line.width = m.Width(line.chars);
    if (ellipsis && line.width > limit) {
      // When several ellipsis flags are set, path comes before word and word before end.
      if (format & DT_PATH_ELLIPSIS) {
        line.chars = PathEllipsis(m, line.chars, limit);
      } else if (format & DT_WORD_ELLIPSIS) {
        line.chars = WordEllipsis(m, line.chars, limit);
      } else {
        line.chars = EndEllipsis(m, line.chars, limit);
      }
      // The shortened text has a new width, which alignment, background and DT_CALCRECT rely on.
      line.width = m.Width(line.chars);
    }
    l.maxWidth = std::max(l.maxWidth, line.width);
  }
  const int32_t total = static_cast<int32_t>(l.lines.size()) * l.lineHeight;
  l.top = rect.top;
  // Vertical placement applies to single lines; other text starts at the top of the rectangle. A
  // 15-pixel cell centred in 20 starts 2 down, and one taller than the rectangle starts above it.
  if (format & DT_SINGLELINE) {
    if (format & DT_BOTTOM) {
      l.top = rect.bottom - total;
    } else if (format & DT_VCENTER) {
      l.top = rect.top + (rect.bottom - rect.top - total) / 2;
    }
  }
  return l;
}

// Uses the width left after shortening. A centred line wider than the rectangle sticks out on both
// sides.
int32_t LineLeft(const Line& line, const RECT& rect, uint32_t format) {
  if (format & DT_CENTER) return rect.left + (rect.right - rect.left - line.width) / 2;
  if (format & DT_RIGHT) return rect.right - line.width;
  return rect.left;
}

// Pixels of the target a draw may touch: the context's clip, and the text
// rectangle unless DT_NOCLIP.
struct TextClip {
  // Borrowed from the context, so the clip must not outlive the context or a change to its clip
  // rectangles.
  const std::vector<RECT>* rects;
  std::optional<RECT> box;
  bool Visible(int32_t x, int32_t y) const {
    if (box && !PtInRect(*box, {x, y})) return false;
    for (const RECT& r : *rects) {
      if (PtInRect(r, {x, y})) return true;
    }
    return false;
  }
};

void FillClipped(DcObject& d, const TextClip& clip, RECT area, Pixel pixel) {
  // The area was passed by value, so it can be narrowed in place; nothing is drawn when no part
  // lies inside the box.
  if (clip.box && !IntersectRect(&area, area, *clip.box)) return;
  FillDeviceRect(d, area, pixel);
}

// Blends the colour into the target by coverage. The caller must hold the target's mutex. Pixels
// outside the bitmap or the clip are skipped one by one, so a glyph may lie partly or wholly off
// the edge.
void BlendGlyph(DcObject& d, const TextClip& clip, const Glyph& g, int32_t penX, int32_t baseline, Pixel colour) {
  auto& t = *d.target;
  // Top counts upwards from the baseline while rows count downwards: baseline 12 and top 9 start
  // at row 3.
  const int32_t x0 = penX + g.left, y0 = baseline - g.top;
  const uint32_t cr = (colour >> 16) & 0xFF, cg = (colour >> 8) & 0xFF, cb = colour & 0xFF;
  for (int32_t y = 0; y < g.height; ++y) {
    const int32_t ty = y0 + y;
    if (ty < 0 || ty >= t.height) continue;
    for (int32_t x = 0; x < g.width; ++x) {
      const uint32_t a = g.coverage[static_cast<size_t>(y) * g.width + x];
      if (a == 0) continue;
      const int32_t tx = x0 + x;
      if (tx < 0 || tx >= t.width || !clip.Visible(tx, ty)) continue;
      Pixel& p = t.pixels[static_cast<size_t>(ty) * t.width + tx];
      if (a == 255) {
        p = colour | 0xFF000000u;
        continue;
      }
      // Adding 127 rounds to nearest. Black at coverage 128 over 255 gives (255 * 127 + 127) / 255
      // = 127.
      const uint32_t r = (cr * a + ((p >> 16) & 0xFF) * (255 - a) + 127) / 255;
      const uint32_t gg = (cg * a + ((p >> 8) & 0xFF) * (255 - a) + 127) / 255;
      const uint32_t b = (cb * a + (p & 0xFF) * (255 - a) + 127) / 255;
      p = 0xFF000000u | (r << 16) | (gg << 8) | b;
    }
  }
}

// One line of text with its cell's top-left corner at (x, top), device
// pixels; prefixOnly draws just the prefix underlines.
void DrawRun(DcObject& d, const TextClip& clip, const Measurer& m, const Chars& chars, int32_t x, int32_t top,
             bool prefixOnly) {
  const FontFace& face = m.Face();
  const Pixel colour = PixelFromColor(d.textColour);
  const int32_t baseline = top + face.ascent;
  // The underline is centred on the face's position, then kept as one height for the whole run.
  const int32_t underlineTop = baseline + face.underlinePosition - face.underlineThickness / 2;
  int32_t pen = x;
  for (const Char& c : chars) {
    // The position is passed relative to the run's start, not the device, so tabs land where Width
    // put them.
    const int32_t advance = m.Advance(c.cp, pen - x);
    if (!prefixOnly && c.cp != U'\t' && !IsLineEnd(c.cp))
      BlendGlyph(d, clip, *face.GlyphFor(c.cp), pen, baseline, colour);
    // In an underlined font the full-width line below covers the same rows, so single marks are
    // left out.
    if (c.underline && !face.underline) {
      FillClipped(d, clip, {pen, underlineTop, pen + advance, underlineTop + face.underlineThickness}, colour);
    }
    pen += advance;
  }
  if (!prefixOnly && face.underline && pen > x) {
    FillClipped(d, clip, {x, underlineTop, pen, underlineTop + face.underlineThickness}, colour);
  }
  if (!prefixOnly && face.strikeOut && pen > x) {
    // A third of the ascent above the baseline: with an ascent of 12, four pixels up.
    const int32_t y = baseline - face.ascent / 3;
    FillClipped(d, clip, {x, y, pen, y + face.underlineThickness}, colour);
  }
}

// Returns a shared_ptr so that the face outlives the draw even if the font is deleted meanwhile.
std::shared_ptr<const FontFace> FaceOf(const DcObject& d) {
  if (d.font && d.font->face) return d.font->face;
  return StockFont(SYSTEM_FONT)->face;
}

// For centred or bottom text the result reaches from the rectangle's top to the text's bottom: a
// 15-pixel line placed 2 down returns 17.
int Result(const Layout& l, const RECT& rect, uint32_t format) {
  const int32_t height = static_cast<int32_t>(l.lines.size()) * l.lineHeight;
  if ((format & DT_SINGLELINE) && (format & (DT_VCENTER | DT_BOTTOM))) return l.top - rect.top + height;
  return height;
}

}  // namespace

HFONT CreateFontIndirectW(const LOGFONTW& logfont) {
  return HFONT{ObjectTable::Instance().Add(MakeFontObject(logfont))};
}

HFONT CreateFontW(int32_t height, int32_t width, int32_t escapement, int32_t orientation, int32_t weight,
                  uint32_t italic, uint32_t underline, uint32_t strikeOut, uint32_t charSet, uint32_t outPrecision,
                  uint32_t clipPrecision, uint32_t quality, uint32_t pitchAndFamily, const char16_t* face) {
  LOGFONTW lf;
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = static_cast<uint8_t>(italic);
  lf.lfUnderline = static_cast<uint8_t>(underline);
  lf.lfStrikeOut = static_cast<uint8_t>(strikeOut);
  lf.lfCharSet = static_cast<uint8_t>(charSet);
  lf.lfOutPrecision = static_cast<uint8_t>(outPrecision);
  lf.lfClipPrecision = static_cast<uint8_t>(clipPrecision);
  lf.lfQuality = static_cast<uint8_t>(quality);
  lf.lfPitchAndFamily = static_cast<uint8_t>(pitchAndFamily);
  // Stops one short of the array, cutting longer names and leaving the last element for the
  // terminator MakeFontObject writes.
  for (size_t i = 0; face != nullptr && face[i] != 0 && i + 1 < std::size(lf.lfFaceName); ++i)
    lf.lfFaceName[i] = face[i];
  return CreateFontIndirectW(lf);
}

// Gives back the record as requested, not the metrics of the file chosen for it.
bool GetObject(HFONT font, LOGFONTW* out) {
  auto f = GetFont(font);
  if (!f || out == nullptr) return false;
  *out = f->logfont;
  return true;
}

namespace {

void FillMetrics(const FontFace& f, TEXTMETRICW* out) {
  *out = TEXTMETRICW{};
  out->tmHeight = f.Height();
  out->tmAscent = f.ascent;
  out->tmDescent = f.descent;
  out->tmInternalLeading = f.internalLeading;
  out->tmAveCharWidth = f.averageWidth;
  out->tmMaxCharWidth = f.maxWidth;
  out->tmWeight = f.weight;
  out->tmUnderlined = f.underline ? 1 : 0;
}

// A null handle and one that no longer names a font both fall back to the system font.
std::shared_ptr<FontObject> FontOrSystem(HFONT font) {
  auto f = font ? GetFont(font) : nullptr;
  return f ? f : StockFont(SYSTEM_FONT);
}

}  // namespace

bool GetFontMetrics(HFONT font, TEXTMETRICW* out) {
  // A null handle means the system font, but a handle that names no font is an error.
  if (out == nullptr || (font && !GetFont(font))) return false;
  // Looks the handle up a second time; if another thread deletes the font in between, the system
  // font's metrics are given instead of a null being followed.
  FillMetrics(*FontOrSystem(font)->face, out);
  return true;
}

TEXTMETRICW FontMetricsOf(const LOGFONTW& logfont) {
  TEXTMETRICW tm;
  FillMetrics(*ResolveFace(logfont), &tm);
  return tm;
}

// DT_NOPREFIX makes "&" count as an ordinary character, and the zero format gives tabs no width.
int32_t TextWidthOf(const LOGFONTW& logfont, std::u16string_view text) {
  const auto face = ResolveFace(logfont);
  return Measurer(*face, 0).Width(Decode(text.data(), static_cast<int>(text.size()), DT_NOPREFIX));
}

bool GetTextMetricsW(HDC dc, TEXTMETRICW* out) {
  auto d = GetDc(dc);
  if (!d || out == nullptr) return false;
  FillMetrics(*FaceOf(*d), out);
  return true;
}

bool GetTextExtentPoint32W(HDC dc, const char16_t* text, int count, SIZE* out) {
  auto d = GetDc(dc);
  // Null text is accepted with a count of zero, giving zero width but still one cell of height.
  if (!d || out == nullptr || (text == nullptr && count != 0)) return false;
  const auto face = FaceOf(*d);
  const Measurer m(*face, 0);
  *out = SIZE{m.Width(Decode(text, count, DT_NOPREFIX)), face->Height()};
  return true;
}

bool TextOutW(HDC dc, int32_t x, int32_t y, const char16_t* text, int count) {
  auto d = GetDc(dc);
  if (!d || !d->target || (text == nullptr && count != 0)) return false;
  const auto face = FaceOf(*d);
  const Measurer m(*face, 0);
  const Chars chars = Decode(text, count, DT_NOPREFIX);
  const POINT o = d->Origin();
  // Held for the background and all glyphs, so others who take this mutex see the text whole. The
  // glyph cache's mutex is taken inside it, and the glyph engine never takes a bitmap's, so the
  // order cannot reverse.
  std::lock_guard lock(d->target->mutex);
  const TextClip clip{&d->ClipRects(), std::nullopt};
  if (d->backMode == OPAQUE) {
    // The whole cell is filled before any glyph, as filling per character would cut off parts that
    // overhang their neighbours.
    FillClipped(*d, clip, {x + o.x, y + o.y, x + o.x + m.Width(chars), y + o.y + face->Height()},
                PixelFromColor(d->backColour));
  }
  DrawRun(*d, clip, m, chars, x + o.x, y + o.y, false);
  return true;
}

int DrawTextW(HDC dc, const char16_t* text, int count, RECT* rect, uint32_t format) {
  auto d = GetDc(dc);
  if (!d || rect == nullptr || (text == nullptr && count != 0)) return 0;
  const auto face = FaceOf(*d);
  const Measurer m(*face, format);
  const Chars chars = Decode(text, count, format);
  const Layout l = Arrange(m, chars, *rect, format);
  // Handled before the target check, so measuring works on a context without a bitmap. Left and
  // top stay as they were.
  if (format & DT_CALCRECT) {
    rect->right = rect->left + l.maxWidth;
    rect->bottom = rect->top + static_cast<int32_t>(l.lines.size()) * l.lineHeight;
    return static_cast<int32_t>(l.lines.size()) * l.lineHeight;
  }
  if (!d->target) return 0;
  const POINT o = d->Origin();
  std::lock_guard lock(d->target->mutex);
  TextClip clip{&d->ClipRects(), std::nullopt};
  if (!(format & DT_NOCLIP)) {
    RECT box = *rect;
    // Layout is in logical coordinates but the clip box is tested against device pixels, hence the
    // shift by the origin.
    OffsetRect(&box, o.x, o.y);
    clip.box = box;
  }
  const bool prefixOnly = (format & DT_PREFIXONLY) != 0;
  int32_t y = l.top;
  for (const Line& line : l.lines) {
    const int32_t x = LineLeft(line, *rect, format);
    // With DT_PREFIXONLY the text is not redrawn, so filling the background would erase what is
    // already there.
    if (d->backMode == OPAQUE && !prefixOnly && line.width > 0) {
      FillClipped(*d, clip, {x + o.x, y + o.y, x + o.x + line.width, y + o.y + l.lineHeight},
                  PixelFromColor(d->backColour));
    }
    DrawRun(*d, clip, m, line.chars, x + o.x, y + o.y, prefixOnly);
    y += l.lineHeight;
  }
  return Result(l, *rect, format);
}

// Same layout as DrawTextW with DT_CALCRECT, but for a font without a context. The rectangle's
// width on entry is the limit for wrapping and ellipses; its right and bottom are then overwritten
// with the measured size.
int MeasureText(HFONT font, std::u16string_view text, RECT* rect, uint32_t format) {
  if (rect == nullptr) return 0;
  auto f = font ? GetFont(font) : StockFont(SYSTEM_FONT);
  if (!f) f = StockFont(SYSTEM_FONT);
  const Measurer m(*f->face, format);
  const Chars chars = Decode(text.data(), static_cast<int>(text.size()), format);
  const Layout l = Arrange(m, chars, *rect, format);
  rect->right = rect->left + l.maxWidth;
  rect->bottom = rect->top + static_cast<int32_t>(l.lines.size()) * l.lineHeight;
  return static_cast<int32_t>(l.lines.size()) * l.lineHeight;
}

SIZE MeasureTextExtent(HFONT font, std::u16string_view text) {
  auto f = font ? GetFont(font) : StockFont(SYSTEM_FONT);
  if (!f) f = StockFont(SYSTEM_FONT);
  const Measurer m(*f->face, 0);
  return SIZE{m.Width(Decode(text.data(), static_cast<int>(text.size()), DT_NOPREFIX)), f->face->Height()};
}

}  // namespace Platform::Graphics
