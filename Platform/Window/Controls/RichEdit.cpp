// Rich text ("RichEdit20A", "RichEdit20W"): formatted runs, inline picture
// objects through its object interface, pixel scrolling with the window's
// scroll information, and EN_UPDATE / EN_VSCROLL to the parent (sent with
// or without an event mask, since dialogs rely on them). Text is taken as
// written: nothing is parsed as markup.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ControlCommon.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/String.h"
#include "GraphicsBridge.h"
#include "ObjectBase.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Objects.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/TextMeasurer.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Stands in the text for one inline object. The code below pairs the n-th mark with objects[n], so
// marks and objects must be added and removed together.
constexpr char16_t kObjectMark = 0xFFFC;
// A paragraph end is one unit inside the control, so character positions count it once even where
// the text is handed out with a line feed added.
constexpr char16_t kParagraph = u'\r';
// Only typing through WM_CHAR is measured against the limit; texts set or replaced by message may
// be longer.
constexpr int32_t kTypingLimit = 32767;

// Holds one counted reference to each non-null interface. Copying the struct adds no reference, so
// an entry taken out of the vector must reach ReleaseObjects exactly once. `pixels` is worked out
// from `extent` at 96 dots per inch when the object is inserted.
struct RichObject {
  IOleObject* object = nullptr;
  IStorage* storage = nullptr;
  IOleClientSite* site = nullptr;
  CLSID clsid;
  uint32_t aspect = DVASPECT_CONTENT;
  uint32_t flags = 0;
  uint32_t user = 0;
  SIZE extent;  // HIMETRIC
  SIZE pixels;
};

class RichSite;
class RichOle;

struct RichEditState : Attachment {
  // Guards the fields below. EM_SETREADONLY takes the window lock while holding this one, so this
  // lock must never be taken under the window lock; StateOf lets the window lock go before its
  // callers come here.
  Corvane::Mutex lock;
  HWND window;
  std::u16string text;
  // Always as long as `text`: Replace is the one function that changes the length of either, and
  // it changes both.
  std::vector<uint16_t> formatOf;  // per unit, into formats
  // Entries are added and never removed, so an index stored in formatOf stays valid.
  std::vector<CHARFORMAT2W> formats;
  CHARFORMAT2W defaultFormat;
  CHARFORMAT2W insertFormat;
  // insertFormat counts only while this is set. SetSelection and Replace clear it.
  bool insertFormatSet = false;
  std::vector<RichObject> objects;  // in text order
  // selMin is never above selMax. The anchor is the end that stays put while Shift or a drag
  // stretches the selection.
  int32_t selMin = 0;
  int32_t selMax = 0;
  int32_t anchor = 0;
  COLORREF background = 0;
  bool systemBackground = true;
  uint32_t eventMask = 0;
  int32_t limit = kTypingLimit;
  int32_t scrollY = 0;
  // Derived from the text, the formats and the client width. Use `lines` and documentHeight only
  // after EnsureLayout, since edits merely clear layoutValid.
  std::vector<RichTextLine> lines;
  int32_t documentHeight = 0;
  bool layoutValid = false;
  HFONT font;
  // The state owns one reference to each of these two. WM_NCDESTROY takes them out and sets null,
  // so the destructor does not release them again.
  RichOle* ole = nullptr;
  RichSite* site = nullptr;
  bool selecting = false;

  // A window dropped without WM_NCDESTROY (its thread ended) still lets go
  // of what it held.
  ~RichEditState() override;
};

// Null means that the window carries no rich edit state; callers turn that into an error code,
// zero or default handling.
RichEditState* StateOf(HWND window) {
  Lock lock = Acquire();
  return StateLocked<RichEditState>(window);
}

CHARFORMAT2W StartingFormat() {
  CHARFORMAT2W f;
  // EM_GETCHARFORMAT also uses this mask as its starting set of fields, then clears those that
  // differ within the selection.
  f.dwMask = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_PROTECTED | CFM_LINK | CFM_SIZE | CFM_COLOR |
             CFM_FACE | CFM_OFFSET | CFM_CHARSET | CFM_BACKCOLOR | CFM_WEIGHT;
  f.dwEffects = CFE_AUTOCOLOR | CFE_AUTOBACKCOLOR;
  f.yHeight = 160;  // 8 points
  f.wWeight = 400;
  f.bCharSet = 1;
  static const char16_t kFace[] = u"MS Shell Dlg";
  // std::end takes the terminating null along, which the string views built on szFaceName need to
  // find the end of the name.
  std::copy(std::begin(kFace), std::end(kFace), f.szFaceName);
  return f;
}

// Leaves out dwMask and cbSize, so records that differ only in those share one table entry. The
// string views stop at the first null, so leftovers behind a shorter face name do not count as a
// difference.
bool SameFormat(const CHARFORMAT2W& a, const CHARFORMAT2W& b) {
  return a.dwEffects == b.dwEffects && a.yHeight == b.yHeight && a.yOffset == b.yOffset &&
         a.crTextColor == b.crTextColor && a.bCharSet == b.bCharSet && a.wWeight == b.wWeight &&
         a.crBackColor == b.crBackColor && std::u16string_view(a.szFaceName) == std::u16string_view(b.szFaceName);
}

// Finds an equal format or appends it, so that units with the same look share one index. Appending
// can move the vector's storage, which ends references into it.
uint16_t IndexOf(RichEditState& s, const CHARFORMAT2W& f) {
  for (size_t i = 0; i < s.formats.size(); ++i)
    if (SameFormat(s.formats[i], f)) return static_cast<uint16_t>(i);
  // A full table answers entry 0 instead of growing, so an index always fits the uint16_t in
  // formatOf.
  if (s.formats.size() >= 0xFFFF) return 0;
  s.formats.push_back(f);
  s.formats.back().cbSize = sizeof(CHARFORMAT2W);
  return static_cast<uint16_t>(s.formats.size() - 1);
}

// Copies the fields the mask names; bold follows the weight and back.
void ApplyMask(CHARFORMAT2W& to, const CHARFORMAT2W& from, uint32_t mask, bool large) {
  // For the two colours the paired effect is the automatic flag, so a record that names a colour
  // without that flag switches the automatic colour off.
  static constexpr std::pair<uint32_t, uint32_t> kEffects[] = {
      {CFM_BOLD, CFE_BOLD},           {CFM_ITALIC, CFE_ITALIC},          {CFM_UNDERLINE, CFE_UNDERLINE},
      {CFM_STRIKEOUT, CFE_STRIKEOUT}, {CFM_PROTECTED, CFE_PROTECTED},    {CFM_LINK, CFE_LINK},
      {CFM_COLOR, CFE_AUTOCOLOR},     {CFM_BACKCOLOR, CFE_AUTOBACKCOLOR}};
  for (auto [m, e] : kEffects) {
    // The shorter record ends before the background colour, so neither that flag nor the fields
    // under `large` below are taken from it.
    if (m == CFM_BACKCOLOR && !large) continue;
    if (mask & m) to.dwEffects = (to.dwEffects & ~e) | (from.dwEffects & e);
  }
  if (mask & CFM_SIZE) to.yHeight = from.yHeight;
  if (mask & CFM_OFFSET) to.yOffset = from.yOffset;
  if (mask & CFM_COLOR) to.crTextColor = from.crTextColor;
  if (mask & CFM_CHARSET) to.bCharSet = from.bCharSet;
  if (mask & CFM_FACE) std::copy(std::begin(from.szFaceName), std::end(from.szFaceName), to.szFaceName);
  if (mask & CFM_BOLD) to.wWeight = (from.dwEffects & CFE_BOLD) ? 700 : 400;
  if (large) {
    if (mask & CFM_BACKCOLOR) to.crBackColor = from.crBackColor;
    // Runs after the bold step and so wins over it: a record naming both, with bold on and weight
    // 600, ends at weight 600 with the bold flag cleared.
    if (mask & CFM_WEIGHT) {
      to.wWeight = from.wWeight;
      to.dwEffects = from.wWeight >= 700 ? (to.dwEffects | CFE_BOLD) : (to.dwEffects & ~CFE_BOLD);
    }
  }
}

// Callers pass either the full record or the shorter one. cbSize tells how many bytes they own, so
// it has to be checked before other fields are read or written.
bool ValidFormatRecord(const CHARFORMAT2W* f) {
  return f && (f->cbSize == sizeof(CHARFORMAT2W) || f->cbSize == kCharFormatSize);
}

Graphics::LOGFONTW FontOf(const CHARFORMAT2W& f) {
  Graphics::LOGFONTW l;
  // Converts twips to pixels at 96 per inch, rounded: 160 gives (15360 + 720) / 1440 = 11. The
  // minus sign asks for character height instead of cell height, and the floor of 1 avoids 0,
  // which would mean a default size.
  l.lfHeight = -std::max(1, (f.yHeight * 96 + 720) / 1440);
  // Bold text gets at least 700 whatever weight is stored, and a weight of zero counts as 400.
  l.lfWeight = (f.dwEffects & CFE_BOLD) ? std::max<int32_t>(700, f.wWeight) : (f.wWeight ? f.wWeight : 400);
  l.lfItalic = (f.dwEffects & CFE_ITALIC) ? 1 : 0;
  l.lfUnderline = (f.dwEffects & CFE_UNDERLINE) ? 1 : 0;
  l.lfStrikeOut = (f.dwEffects & CFE_STRIKEOUT) ? 1 : 0;
  l.lfCharSet = f.bCharSet;
  std::copy(std::begin(f.szFaceName), std::end(f.szFaceName), l.lfFaceName);
  return l;
}

// Positions outside the text answer the default format. The reference may point into s.formats, so
// copy the record before calling IndexOf.
const CHARFORMAT2W& FormatAt(const RichEditState& s, int32_t i) {
  if (i >= 0 && static_cast<size_t>(i) < s.formatOf.size()) return s.formats[s.formatOf[static_cast<size_t>(i)]];
  return s.defaultFormat;
}

// The format new text takes: the insertion point's when one was set, else
// the format of the character before the insertion point, else the default.
CHARFORMAT2W TypingFormat(const RichEditState& s) {
  if (s.insertFormatSet) return s.insertFormat;
  if (s.selMin > 0) return FormatAt(s, s.selMin - 1);
  return s.defaultFormat;
}

// Counts the marks before `cp`. That is the index of an object standing at `cp`, and also the
// index a new object there must take. With marks at positions 1 and 3, cp 1 gives 0, cp 3 gives 1
// and cp 4 gives 2.
int32_t ObjectIndexAt(const RichEditState& s, int32_t cp) {
  int32_t k = 0;
  for (int32_t i = 0; i < cp && static_cast<size_t>(i) < s.text.size(); ++i)
    if (s.text[static_cast<size_t>(i)] == kObjectMark) ++k;
  return k;
}

// The reverse of ObjectIndexAt: the position of the mark with this index, or -1 when there are
// fewer marks.
int32_t ObjectCp(const RichEditState& s, int32_t index) {
  int32_t k = 0;
  for (size_t i = 0; i < s.text.size(); ++i) {
    if (s.text[i] != kObjectMark) continue;
    if (k++ == index) return static_cast<int32_t>(i);
  }
  return -1;
}

// Brings all three line endings to a single kParagraph: "a\r\nb\nc" becomes "a\rb\rc". The result
// can be shorter than the input but never longer, so the reserve is enough.
std::u16string Normalize(std::u16string_view in) {
  std::u16string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    if (c == u'\r') {
      if (i + 1 < in.size() && in[i + 1] == u'\n') ++i;
      out.push_back(kParagraph);
    } else if (c == u'\n') {
      out.push_back(kParagraph);
    } else if (c == kObjectMark) {
      out.push_back(u' ');  // only objects take the object mark
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Replaces [from, to) with text of one format; removed objects are handed
// out for release after the lock (state lock held).
void Replace(RichEditState& s, int32_t from, int32_t to, std::u16string_view text, const CHARFORMAT2W& format,
             std::vector<RichObject>& removed) {
  const int32_t n = static_cast<int32_t>(s.text.size());
  // `from` is clamped first and then serves as the lower bound for `to`, so a reversed range turns
  // into a plain insertion at `from`.
  from = std::clamp(from, 0, n);
  to = std::clamp(to, from, n);
  // Both counts must be taken before the text is erased, because the marks are what tells which
  // objects lie in the range. Objects are in text order, so those to remove are neighbours.
  const int32_t firstObject = ObjectIndexAt(s, from);
  int32_t objectsGone = 0;
  for (int32_t i = from; i < to; ++i)
    if (s.text[static_cast<size_t>(i)] == kObjectMark) ++objectsGone;
  // The references move to `removed` with the copies; the erase below drops the entries without
  // releasing anything.
  for (int32_t k = 0; k < objectsGone; ++k) removed.push_back(s.objects[static_cast<size_t>(firstObject + k)]);
  s.objects.erase(s.objects.begin() + firstObject, s.objects.begin() + firstObject + objectsGone);
  s.text.erase(static_cast<size_t>(from), static_cast<size_t>(to - from));
  s.formatOf.erase(s.formatOf.begin() + from, s.formatOf.begin() + to);
  const uint16_t f = IndexOf(s, format);
  s.text.insert(static_cast<size_t>(from), text);
  s.formatOf.insert(s.formatOf.begin() + from, text.size(), f);
  // The insertion point ends behind the new text. InsertObject relies on this to find the mark it
  // has just put in.
  s.selMin = s.selMax = s.anchor = from + static_cast<int32_t>(text.size());
  s.insertFormatSet = false;
  s.layoutValid = false;
}

// Call this without the state lock: Close and Release run the object's own code, which may call
// back into the control. Clearing the vector leaves nothing to release on a second call.
void ReleaseObjects(std::vector<RichObject>& gone) {
  for (RichObject& o : gone) {
    if (o.object) {
      o.object->Close(OLECLOSE_NOSAVE);
      o.object->Release();
    }
    if (o.storage) o.storage->Release();
    if (o.site) o.site->Release();
  }
  gone.clear();
}

// ---- Layout ---------------------------------------------------------------------------

int32_t ClientWidth(HWND w) { return ClientOf(w).Width(); }
int32_t ClientHeight(HWND w) { return ClientOf(w).Height(); }

struct Glyph {
  int32_t width = 0;
  int32_t height = 0;
};

// Moves objectIndex on at each mark. Seed it with ObjectIndexAt for the first unit and then
// measure forward without gaps, or objects get each other's sizes.
Glyph Measure(RichEditState& s, int32_t i, int32_t& objectIndex) {
  TextMeasurer& m = GetTextMeasurer();
  const char16_t c = s.text[static_cast<size_t>(i)];
  const Graphics::LOGFONTW font = FontOf(FormatAt(s, i));
  if (c == kObjectMark) {
    const RichObject& o = s.objects[static_cast<size_t>(objectIndex++)];
    // An object is at least as tall as the font at its place, so a small picture does not shrink
    // its line.
    return Glyph{o.pixels.cx, std::max(o.pixels.cy, m.Metrics(font).tmHeight)};
  }
  const int32_t height = m.Metrics(font).tmHeight;
  if (c == kParagraph) return Glyph{0, height};
  // A tab has the fixed width of four spaces, wherever it stands in the line.
  if (c == u'\t') return Glyph{m.Width(font, u"    "), height};
  return Glyph{m.Width(font, std::u16string_view(&s.text[static_cast<size_t>(i)], 1)), height};
}

// Measures every unit once, then fills lines paragraph by paragraph. Each text unit ends up in
// exactly one line, lines follow each other without gaps, and even an empty text gets one line.
// LineOfChar and EM_LINELENGTH build on that.
void Layout(RichEditState& s, int32_t width) {
  s.lines.clear();
  const int32_t n = static_cast<int32_t>(s.text.size());
  std::vector<Glyph> glyphs(static_cast<size_t>(n));
  int32_t objectIndex = 0;
  for (int32_t i = 0; i < n; ++i) glyphs[static_cast<size_t>(i)] = Measure(s, i, objectIndex);
  // Without ES_MULTILINE lines are not wrapped at the width, but paragraph marks still start new
  // ones.
  const bool wrap = (GetWindowStyle(s.window) & ES_MULTILINE) && width > 0;
  const int32_t emptyHeight = GetTextMeasurer().Metrics(FontOf(s.defaultFormat)).tmHeight;
  int32_t y = 0;
  auto push = [&](int32_t first, int32_t length) {
    int32_t h = 0;
    for (int32_t k = first; k < first + length; ++k) h = std::max(h, glyphs[static_cast<size_t>(k)].height);
    // An empty line has no glyphs to take a height from, so the default format supplies it;
    // otherwise the line would be zero pixels high and y would not advance.
    if (h == 0) h = first < n ? glyphs[static_cast<size_t>(first)].height : emptyHeight;
    if (h == 0) h = emptyHeight;
    s.lines.push_back(RichTextLine{first, length, y, h});
    y += h;
  };
  int32_t i = 0;
  for (;;) {
    int32_t end = i;
    while (end < n && s.text[static_cast<size_t>(end)] != kParagraph) ++end;
    int32_t lineStart = i, x = 0, lastBreak = -1;
    for (int32_t j = i; j < end; ++j) {
      const int32_t w = glyphs[static_cast<size_t>(j)].width;
      // The test on lineStart makes each line take at least one unit, even one wider than the
      // window.
      if (wrap && x + w > width && j > lineStart) {
        // Breaks after the last space, or before this unit when the line has none. With units 10
        // wide and a width of 50, "ab cdefg" overflows at `e`: the first line is "ab ", and the
        // next starts at `c` with x at 20 for the two units already passed.
        const int32_t breakAt = lastBreak > lineStart ? lastBreak : j;
        push(lineStart, breakAt - lineStart);
        lineStart = breakAt;
        x = 0;
        for (int32_t k = breakAt; k < j; ++k) x += glyphs[static_cast<size_t>(k)].width;
        lastBreak = -1;
      }
      x += w;
      if (s.text[static_cast<size_t>(j)] == u' ') lastBreak = j + 1;
    }
    // The paragraph mark belongs to the line it ends, hence the extra unit in the length.
    push(lineStart, end - lineStart + (end < n ? 1 : 0));
    if (end >= n) break;
    i = end + 1;
    if (i == n) {
      push(n, 0);  // the empty line after a final paragraph mark
      break;
    }
  }
  s.documentHeight = y;
  s.layoutValid = true;
}

// Edits only mark the layout as stale, so several changes in a row cost one layout, made when a
// line or height is next needed.
void EnsureLayout(RichEditState& s) {
  if (!s.layoutValid) Layout(s, ClientWidth(s.window));
}

// Zero when the whole document fits the window.
int32_t MaxScroll(RichEditState& s) { return std::max(0, s.documentHeight - ClientHeight(s.window)); }

int32_t FirstVisibleLine(const RichEditState& s) {
  for (size_t i = 0; i < s.lines.size(); ++i)
    if (s.lines[i].top + s.lines[i].height > s.scrollY) return static_cast<int32_t>(i);
  return s.lines.empty() ? 0 : static_cast<int32_t>(s.lines.size()) - 1;
}

int32_t LineOfChar(const RichEditState& s, int32_t cp) {
  for (size_t i = 0; i < s.lines.size(); ++i) {
    const RichTextLine& l = s.lines[i];
    if (cp < l.firstChar + l.length || i + 1 == s.lines.size()) return static_cast<int32_t>(i);
  }
  return 0;
}

void PushScrollInfo(RichEditState& s) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  // The range includes its maximum, hence the minus one. A document of 300 pixels in a window of
  // 100 gives nMax 299 and a furthest position of 299 - 100 + 1 = 200, equal to MaxScroll.
  si.nMax = std::max(0, s.documentHeight - 1);
  si.nPage = static_cast<uint32_t>(std::max(0, ClientHeight(s.window)));
  si.nPos = s.scrollY;
  SetScrollInfo(s.window, SB_VERT, si, true);
}

// What changed, for the notifications sent after the state lock is left.
struct Changes {
  bool text = false;
  bool scrolled = false;
  bool full = false;  // typing met the text limit
  std::vector<RichObject> removed;
};

// Runs once the state lock is left, because a parent that is notified may send messages back that
// need the same lock.
void Announce(HWND window, Changes& c, uint32_t eventMask) {
  ReleaseObjects(c.removed);
  if (c.text) {
    NotifyParent(window, EN_UPDATE);
    // EN_CHANGE is the only notice here that waits for its bit in the event mask.
    if (eventMask & ENM_CHANGE) NotifyParent(window, EN_CHANGE);
  }
  if (c.scrolled) NotifyParent(window, EN_VSCROLL);
  if (c.full) NotifyParent(window, EN_MAXTEXT);
  if (c.text || c.scrolled) Repaint(window, false);
}

// After the text or the size changed: lay out again, keep the scroll
// position in range, give the window its scroll information (state lock held).
void Settle(RichEditState& s, Changes& c) {
  EnsureLayout(s);
  const int32_t clamped = std::clamp(s.scrollY, 0, MaxScroll(s));
  if (clamped != s.scrollY) {
    s.scrollY = clamped;
    c.scrolled = true;
  }
  // Pushed even when the position held, since the document height or the page may have changed.
  PushScrollInfo(s);
}

// Returns false and records nothing when the clamped position is the current one, so scrolling at
// either end sends no EN_VSCROLL.
bool ScrollTo(RichEditState& s, int32_t y, Changes& c) {
  EnsureLayout(s);
  y = std::clamp(y, 0, MaxScroll(s));
  if (y == s.scrollY) return false;
  s.scrollY = y;
  c.scrolled = true;
  PushScrollInfo(s);
  return true;
}

// One scroll step by code (SB_LINEUP ... SB_BOTTOM); answers the lines moved.
int32_t ScrollBy(RichEditState& s, uint32_t code, int32_t thumb, Changes& c) {
  EnsureLayout(s);
  const int32_t before = FirstVisibleLine(s);
  const int32_t page = std::max(1, ClientHeight(s.window));
  int32_t target = s.scrollY;
  const size_t first = static_cast<size_t>(before);
  switch (code) {
    case SB_LINEDOWN:
      if (first + 1 < s.lines.size()) target = s.lines[first + 1].top;
      break;
    case SB_LINEUP:
      if (!s.lines.empty()) {
        // A line cut by the top edge is first brought fully into view; only the next step goes to
        // the line before it. With 13-pixel lines, scrollY 20 goes to 13, and then to 0.
        target = s.scrollY > s.lines[first].top ? s.lines[first].top : (first > 0 ? s.lines[first - 1].top : 0);
      }
      break;
    case SB_PAGEDOWN:
      target = s.scrollY + page;
      break;
    case SB_PAGEUP:
      target = s.scrollY - page;
      break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
      target = thumb;
      break;
    case SB_TOP:
      target = 0;
      break;
    case SB_BOTTOM:
      target = MaxScroll(s);
      break;
    default:
      return 0;
  }
  ScrollTo(s, target, c);
  return FirstVisibleLine(s) - before;
}

int32_t CharAtPoint(RichEditState& s, POINT p) {
  EnsureLayout(s);
  if (s.lines.empty()) return 0;
  const int32_t y = p.y + s.scrollY;
  // A point below the last line falls back to that line.
  size_t li = s.lines.size() - 1;
  for (size_t i = 0; i < s.lines.size(); ++i) {
    if (y < s.lines[i].top + s.lines[i].height) {
      li = i;
      break;
    }
  }
  const RichTextLine& l = s.lines[li];
  int32_t objectIndex = ObjectIndexAt(s, l.firstChar);
  int32_t x = 0;
  for (int32_t k = l.firstChar; k < l.firstChar + l.length; ++k) {
    // A point to the right of a paragraph's text answers the position before its mark, so the
    // insertion point stays on the line that was clicked.
    if (s.text[static_cast<size_t>(k)] == kParagraph) return k;
    const Glyph g = Measure(s, k, objectIndex);
    // The nearer edge wins: on a unit 10 wide at the start of a line, x 4 answers the unit itself
    // and x 5 the position after it.
    if (p.x < x + g.width / 2) return k;
    x += g.width;
  }
  return l.firstChar + l.length;
}

// ---- Object interface ----------------------------------------------------------------

class RichSite final : public Object<IOleClientSite> {
 public:
  HRESULT QueryInterface(const IID& id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (id == IID_IUnknown || id == IID_IOleClientSite) return Answer(out, static_cast<IOleClientSite*>(this));
    return E_NOINTERFACE;
  }
  HRESULT SaveObject() override { return S_OK; }
  HRESULT GetMoniker(uint32_t, uint32_t, IMoniker** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetContainer(IOleContainer** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(bool) override { return S_OK; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
};

constexpr uint32_t kReobjectSize32 = 56;

// Holds the window handle, not the state, because callers may keep a reference longer than the
// window lives. Each call that needs the state looks it up again and gives an error or zero when
// there is none.
class RichOle final : public Object<IRichEditOle> {
 public:
  explicit RichOle(HWND window) : window_(window) {}

  HRESULT QueryInterface(const IID& id, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (id == IID_IUnknown || id == IID_IRichEditOle) return Answer(out, static_cast<IRichEditOle*>(this));
    return E_NOINTERFACE;
  }

  HRESULT GetClientSite(IOleClientSite** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // A failure from TakeObjectFault is passed on before any state is looked up or reference
    // added.
    if (HRESULT hr = TakeObjectFault(ObjectFault::RichEditClientSite); Failed(hr)) return hr;
    RichEditState* s = StateOf(window_);
    if (!s) return E_UNEXPECTED;
    Corvane::ScopedLock hold(s->lock);
    if (!s->site) return E_FAIL;
    // The caller's reference is added under the lock, before WM_NCDESTROY could take the site out
    // and release it.
    s->site->AddRef();
    *out = s->site;
    return S_OK;
  }

  int32_t GetObjectCount() override {
    RichEditState* s = StateOf(window_);
    if (!s) return 0;
    Corvane::ScopedLock hold(s->lock);
    return static_cast<int32_t>(s->objects.size());
  }
  int32_t GetLinkCount() override { return 0; }

  HRESULT GetObject(int32_t index, REOBJECT* out, uint32_t flags) override {
    if (!out || (out->cbStruct != sizeof(REOBJECT) && out->cbStruct != kReobjectSize32)) return E_INVALIDARG;
    RichEditState* s = StateOf(window_);
    if (!s) return E_UNEXPECTED;
    Corvane::ScopedLock hold(s->lock);
    // ObjectIndexAt counts the marks before the selection, so this finds the first object at or
    // after its start. With none there, the index equals the object count and the range check
    // refuses it.
    if (index == -1) index = ObjectIndexAt(*s, s->selMin);  // the object at the selection
    if (index < 0 || static_cast<size_t>(index) >= s->objects.size()) return E_INVALIDARG;
    const RichObject& o = s->objects[static_cast<size_t>(index)];
    out->cp = ObjectCp(*s, index);
    out->clsid = o.clsid;
    out->sizel = o.extent;
    out->dvaspect = o.aspect;
    out->dwFlags = o.flags;
    out->dwUser = o.user;
    // Interface pointers are handed out only for the flags that ask for them, and each non-null
    // one carries a reference that the caller must release.
    out->poleobj = (flags & REO_GETOBJ_POLEOBJ) ? o.object : nullptr;
    out->pstg = (flags & REO_GETOBJ_PSTG) ? o.storage : nullptr;
    out->polesite = (flags & REO_GETOBJ_POLESITE) ? o.site : nullptr;
    if (out->poleobj) out->poleobj->AddRef();
    if (out->pstg) out->pstg->AddRef();
    if (out->polesite) out->polesite->AddRef();
    return S_OK;
  }

  HRESULT InsertObject(REOBJECT* in) override {
    if (!in || (in->cbStruct != sizeof(REOBJECT) && in->cbStruct != kReobjectSize32) || !in->poleobj) {
      return E_INVALIDARG;
    }
    if (HRESULT hr = TakeObjectFault(ObjectFault::RichEditInsertObject); Failed(hr)) return hr;
    RichEditState* s = StateOf(window_);
    if (!s) return E_UNEXPECTED;
    RichObject o;
    o.object = in->poleobj;
    o.storage = in->pstg;
    o.site = in->polesite;
    o.clsid = in->clsid;
    o.aspect = in->dvaspect;
    o.flags = in->dwFlags;
    o.user = in->dwUser;
    o.extent = in->sizel;
    // A record without a size has the object supply it. This call into the object happens before
    // the state lock is taken.
    if (o.extent.cx == 0 && o.extent.cy == 0) o.object->GetExtent(o.aspect, &o.extent);
    // HIMETRIC has 2540 units to the inch, so at 96 pixels per inch an extent of 1270 becomes 48
    // pixels.
    o.pixels = SIZE{Graphics::MulDiv(o.extent.cx, 96, 2540), Graphics::MulDiv(o.extent.cy, 96, 2540)};
    // The control takes references of its own; those behind the caller's record stay with the
    // caller.
    o.object->AddRef();
    if (o.storage) o.storage->AddRef();
    if (o.site) o.site->AddRef();
    Changes c;
    uint32_t mask;
    {
      Corvane::ScopedLock hold(s->lock);
      const bool atSelection = in->cp == REO_CP_SELECTION;
      // REO_CP_SELECTION replaces the selection, while an explicit position makes an empty range,
      // so nothing is removed there.
      const int32_t from = atSelection ? s->selMin : in->cp;
      const int32_t to = atSelection ? s->selMax : in->cp;
      const CHARFORMAT2W format = TypingFormat(*s);
      Replace(*s, from, to, std::u16string_view(&kObjectMark, 1), format, c.removed);
      // Replace leaves selMin just behind the new mark, so the mark is at selMin - 1, and the
      // marks before it give the object's index. Until the insert below, the text has one mark
      // more than there are objects, so no layout may run in between.
      const int32_t at = s->selMin - 1;
      s->objects.insert(s->objects.begin() + ObjectIndexAt(*s, at), o);
      s->layoutValid = false;
      c.text = true;
      Settle(*s, c);
      mask = s->eventMask;
    }
    Announce(window_, c, mask);
    return S_OK;
  }

  HRESULT ConvertObject(int32_t, const CLSID&, const char*) override { return E_NOTIMPL; }
  HRESULT ActivateAs(const CLSID&, const CLSID&) override { return E_NOTIMPL; }
  HRESULT SetHostNames(const char*, const char*) override { return S_OK; }
  HRESULT SetLinkAvailable(int32_t, bool) override { return E_NOTIMPL; }
  HRESULT SetDvaspect(int32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT HandsOffStorage(int32_t) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(int32_t, IStorage*) override { return E_NOTIMPL; }
  HRESULT InPlaceDeactivate() override { return S_OK; }
  HRESULT ContextSensitiveHelp(bool) override { return E_NOTIMPL; }
  HRESULT GetClipboardData(CHARRANGE*, uint32_t, IDataObject** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT ImportDataObject(IDataObject*, uint16_t, uintptr_t) override { return E_NOTIMPL; }

 private:
  HWND window_;
};

RichEditState::~RichEditState() {
  ReleaseObjects(objects);
  if (ole) ole->Release();
  if (site) site->Release();
}

// ---- Texts in and out --------------------------------------------------------------------

std::u16string FromCodePage(const void* data, uint32_t codepage) {
  if (!data) return {};
  if (codepage == 1200) return std::u16string(static_cast<const char16_t*>(data));
  const char* bytes = static_cast<const char*>(data);
  const size_t n = std::strlen(bytes);
  if (codepage == 65001) {
    // UTF-8 never decodes to more UTF-16 units than it has bytes, so n units and a terminator are
    // room enough.
    std::u16string out(n + 1, u'\0');
    size_t written = 0;
    Corvane::String::ConvertUTF8ToUTF16(out.data(), out.size(), bytes, n, &written, nullptr);
    out.resize(std::min(written, n));
    return out;
  }
  std::u16string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(Corvane::String::AnsiToUnit(static_cast<uint8_t>(bytes[i])));
  return out;
}

// Copies a range, cut to the text's bounds. With `crlf` each paragraph mark gains a line feed, so
// the result can be longer than the range: "a\rb" comes out as four units.
std::u16string Slice(const RichEditState& s, int32_t from, int32_t to, bool crlf) {
  std::u16string out;
  for (int32_t i = std::max(0, from); i < to && static_cast<size_t>(i) < s.text.size(); ++i) {
    const char16_t c = s.text[static_cast<size_t>(i)];
    out.push_back(c);
    if (c == kParagraph && crlf) out.push_back(u'\n');
  }
  return out;
}

// A negative or too large `b` means the end of the text, so 0 and -1 select everything. The ends
// may come in either order: 5 and 2 select 2 to 5 with the anchor at 5. A format waiting for the
// old insertion point is dropped.
void SetSelection(RichEditState& s, int32_t a, int32_t b) {
  const int32_t n = static_cast<int32_t>(s.text.size());
  if (a == -1) {  // no selection: the insertion point stays where the selection ended
    s.selMin = s.selMax = s.anchor = std::clamp(s.selMax, 0, n);
  } else {
    if (b < 0 || b > n) b = n;
    a = std::clamp(a, 0, n);
    s.anchor = a;
    s.selMin = std::min(a, b);
    s.selMax = std::max(a, b);
  }
  s.insertFormatSet = false;
}

// Does the work of each message under the state lock and gathers its effects in `c`. A text change
// is settled once after the switch, and notices, releases and repainting follow when the lock is
// gone.
LRESULT Handle(HWND window, RichEditState& s, uint32_t message, WPARAM wParam, LPARAM lParam) {
  Changes c;
  LRESULT result = 0;
  uint32_t mask;
  const uint32_t style = GetWindowStyle(window);
  {
    Corvane::ScopedLock hold(s.lock);
    switch (message) {
      case WM_SETTEXT: {
        const char16_t* t = LParamToPtr<const char16_t>(lParam);
        Replace(s, 0, static_cast<int32_t>(s.text.size()), Normalize(t ? t : u""), s.defaultFormat, c.removed);
        // Replace has left the insertion point behind the new text; a whole new text starts with
        // it at the top.
        SetSelection(s, 0, 0);
        s.scrollY = 0;
        c.text = true;
        result = 1;
        break;
      }
      case WM_GETTEXT: {
        auto* buffer = LParamToPtr<char16_t>(lParam);
        if (!buffer || wParam == 0) break;
        std::u16string all = Slice(s, 0, static_cast<int32_t>(s.text.size()), true);
        // wParam counts the terminator too: for "ab" a buffer of 2 gets "a" and the null.
        const size_t n = std::min(all.size(), static_cast<size_t>(wParam) - 1);
        std::memcpy(buffer, all.data(), n * sizeof(char16_t));
        buffer[n] = 0;
        result = static_cast<LRESULT>(n);
        break;
      }
      case WM_GETTEXTLENGTH:
        // Counts the added line feeds, as WM_GETTEXT delivers them; a buffer sized from the bare
        // text would cut the end off.
        result = static_cast<LRESULT>(Slice(s, 0, static_cast<int32_t>(s.text.size()), true).size());
        break;
      case EM_SETTEXTEX: {
        auto* options = LParamToPtr<SETTEXTEX>(static_cast<LPARAM>(wParam));
        // Without options the data is read as UTF-16 and replaces the whole text.
        const uint32_t flags = options ? options->flags : ST_DEFAULT;
        const uint32_t codepage = options ? options->codepage : 1200;
        std::u16string t = Normalize(FromCodePage(reinterpret_cast<const void*>(lParam), codepage));
        if (flags & ST_SELECTION) {
          // Replacing the selection keeps the scroll position, apart from clamping, and takes the
          // format typing would use there.
          Replace(s, s.selMin, s.selMax, t, TypingFormat(s), c.removed);
        } else {
          Replace(s, 0, static_cast<int32_t>(s.text.size()), t, s.defaultFormat, c.removed);
          SetSelection(s, 0, 0);
          s.scrollY = 0;
        }
        c.text = true;
        result = 1;
        break;
      }
      case EM_REPLACESEL: {
        const char16_t* t = LParamToPtr<const char16_t>(lParam);
        Replace(s, s.selMin, s.selMax, Normalize(t ? t : u""), TypingFormat(s), c.removed);
        c.text = true;
        break;
      }
      case EM_GETTEXTEX: {
        auto* options = LParamToPtr<GETTEXTEX>(static_cast<LPARAM>(wParam));
        if (!options || !lParam || options->cb == 0) break;
        const bool selection = (options->flags & GT_SELECTION) != 0;
        std::u16string t =
            Slice(s, selection ? s.selMin : 0, selection ? s.selMax : static_cast<int32_t>(s.text.size()),
                  (options->flags & GT_USECRLF) != 0);
        if (options->codepage == 1200) {
          auto* out = reinterpret_cast<char16_t*>(lParam);
          // `cb` is in bytes: 10 bytes hold five units, so four of text and the terminator.
          const size_t room = options->cb / sizeof(char16_t);
          if (room == 0) break;
          const size_t n = std::min(t.size(), room - 1);
          std::memcpy(out, t.data(), n * sizeof(char16_t));
          out[n] = 0;
          result = static_cast<LRESULT>(n);
        } else {
          auto* out = reinterpret_cast<char*>(lParam);
          size_t written = 0;
          // The length includes the terminator, which the strlen below needs to find the end.
          Corvane::String::ConvertUTF16ToUTF8(out, options->cb, t.c_str(), t.size() + 1, &written, nullptr);
          result = static_cast<LRESULT>(std::strlen(out));
        }
        break;
      }
      case EM_GETTEXTLENGTHEX: {
        auto* options = LParamToPtr<GETTEXTLENGTHEX>(static_cast<LPARAM>(wParam));
        const bool crlf = options && (options->flags & GT_USECRLF);
        result = static_cast<LRESULT>(Slice(s, 0, static_cast<int32_t>(s.text.size()), crlf).size());
        break;
      }
      case EM_EXSETSEL: {
        auto* r = LParamToPtr<CHARRANGE>(lParam);
        if (r) SetSelection(s, r->cpMin, r->cpMax);
        result = s.selMax;
        break;
      }
      case EM_EXGETSEL:
        if (auto* r = LParamToPtr<CHARRANGE>(lParam)) {
          r->cpMin = s.selMin;
          r->cpMax = s.selMax;
        }
        break;
      case EM_SETSEL:
        SetSelection(s, static_cast<int32_t>(static_cast<intptr_t>(wParam)), static_cast<int32_t>(lParam));
        break;
      case EM_GETSEL:
        if (auto* a = reinterpret_cast<uint32_t*>(wParam)) *a = static_cast<uint32_t>(s.selMin);
        if (auto* b = LParamToPtr<uint32_t>(lParam)) *b = static_cast<uint32_t>(s.selMax);
        // The packed answer caps each position at 65535; the two pointers receive the full values.
        result = MakeLong(static_cast<uint16_t>(std::min(s.selMin, 0xFFFF)),
                          static_cast<uint16_t>(std::min(s.selMax, 0xFFFF)));
        break;
      case EM_SETCHARFORMAT: {
        auto* f = LParamToPtr<CHARFORMAT2W>(lParam);
        if (!ValidFormatRecord(f)) break;
        const bool large = f->cbSize == sizeof(CHARFORMAT2W);
        if (wParam & SCF_ALL) {
          ApplyMask(s.defaultFormat, *f, f->dwMask, large);
          for (size_t i = 0; i < s.formatOf.size(); ++i) {
            // Works on a copy because IndexOf may append to s.formats and move its entries. Fields
            // that the mask leaves out keep each unit's own values.
            CHARFORMAT2W g = s.formats[s.formatOf[i]];
            ApplyMask(g, *f, f->dwMask, large);
            s.formatOf[i] = IndexOf(s, g);
          }
          s.layoutValid = false;
          c.text = true;
        } else if (wParam & (SCF_SELECTION | SCF_WORD)) {
          if (s.selMin == s.selMax) {
            // With nothing selected no text changes, so the format is only kept for the next
            // insertion and no change is announced.
            CHARFORMAT2W g = TypingFormat(s);
            ApplyMask(g, *f, f->dwMask, large);
            s.insertFormat = g;
            s.insertFormatSet = true;
          } else {
            for (int32_t i = s.selMin; i < s.selMax; ++i) {
              CHARFORMAT2W g = s.formats[s.formatOf[static_cast<size_t>(i)]];
              ApplyMask(g, *f, f->dwMask, large);
              s.formatOf[static_cast<size_t>(i)] = IndexOf(s, g);
            }
            s.layoutValid = false;
            c.text = true;
          }
        } else {
          // Existing units keep their formats, but the height of an empty line comes from the
          // default format, so the layout is stale all the same.
          ApplyMask(s.defaultFormat, *f, f->dwMask, large);
          s.layoutValid = false;
        }
        result = 1;
        break;
      }
      case EM_GETCHARFORMAT: {
        auto* f = LParamToPtr<CHARFORMAT2W>(lParam);
        if (!ValidFormatRecord(f)) break;
        const uint32_t size = f->cbSize;
        CHARFORMAT2W out;
        uint32_t consistent = StartingFormat().dwMask;
        if (wParam == SCF_DEFAULT) {
          out = s.defaultFormat;
        } else if (s.selMin == s.selMax) {
          out = TypingFormat(s);
        } else {
          // The first selected unit is the reference. Each later unit that differs from it in a
          // checked field clears that field's mask bit, which tells the caller that the selection
          // is mixed there.
          out = FormatAt(s, s.selMin);
          for (int32_t i = s.selMin + 1; i < s.selMax; ++i) {
            const CHARFORMAT2W& g = FormatAt(s, i);
            if ((g.dwEffects ^ out.dwEffects) & CFE_BOLD) consistent &= ~CFM_BOLD;
            if ((g.dwEffects ^ out.dwEffects) & CFE_ITALIC) consistent &= ~CFM_ITALIC;
            if ((g.dwEffects ^ out.dwEffects) & CFE_UNDERLINE) consistent &= ~CFM_UNDERLINE;
            if (g.yHeight != out.yHeight) consistent &= ~CFM_SIZE;
            if (g.crTextColor != out.crTextColor || ((g.dwEffects ^ out.dwEffects) & CFE_AUTOCOLOR))
              consistent &= ~CFM_COLOR;
            if (std::u16string_view(g.szFaceName) != std::u16string_view(out.szFaceName)) consistent &= ~CFM_FACE;
          }
        }
        out.cbSize = size;
        out.dwMask = consistent;
        // Copies only as many bytes as the caller's record has. The size was saved earlier and put
        // into `out`, so cbSize comes back unchanged.
        std::memcpy(f, &out, size);
        result = consistent;
        break;
      }
      case EM_SETBKGNDCOLOR:
        result = static_cast<LRESULT>(s.systemBackground ? GetSystemColor(COLOR_WINDOW) : s.background);
        if (wParam) {
          s.systemBackground = true;
        } else {
          s.systemBackground = false;
          s.background = static_cast<COLORREF>(lParam);
        }
        c.text = false;
        break;
      case EM_SETEVENTMASK:
        result = s.eventMask;
        s.eventMask = static_cast<uint32_t>(lParam);
        break;
      case EM_GETEVENTMASK:
        result = s.eventMask;
        break;
      case EM_EXLIMITTEXT:
      case EM_LIMITTEXT:
        // Zero or less sets 65536. Larger values are capped to fit int32_t, and text already
        // longer than the new limit is not cut.
        s.limit = lParam > 0 ? static_cast<int32_t>(std::min<LPARAM>(lParam, 0x7FFFFFFF)) : 65536;
        break;
      case EM_GETOLEINTERFACE:
        if (auto** out = LParamToPtr<IRichEditOle*>(lParam)) {
          *out = s.ole;
          // The caller gets a reference of its own and must release it.
          if (s.ole) s.ole->AddRef();
          result = s.ole ? 1 : 0;
        }
        break;
      case EM_GETLINECOUNT:
        EnsureLayout(s);
        result = static_cast<LRESULT>(s.lines.size());
        break;
      case EM_LINEINDEX: {
        EnsureLayout(s);
        int32_t line = static_cast<int32_t>(static_cast<intptr_t>(wParam));
        // A negative line number means the line on which the selection starts; one past the last
        // line answers -1.
        if (line < 0) line = LineOfChar(s, s.selMin);
        result = static_cast<size_t>(line) < s.lines.size() ? s.lines[static_cast<size_t>(line)].firstChar : -1;
        break;
      }
      case EM_LINEFROMCHAR:
        EnsureLayout(s);
        result = LineOfChar(s, static_cast<intptr_t>(wParam) < 0 ? s.selMin : static_cast<int32_t>(wParam));
        break;
      case EM_LINELENGTH: {
        EnsureLayout(s);
        // wParam is a character position, not a line number. The index is in range because a
        // layout always has at least one line.
        const RichTextLine& l = s.lines[static_cast<size_t>(LineOfChar(s, static_cast<int32_t>(wParam)))];
        int32_t len = l.length;
        // The paragraph mark is part of the line but not of its reported length, so "ab\r" answers
        // 2.
        if (len > 0 && s.text[static_cast<size_t>(l.firstChar + len - 1)] == kParagraph) --len;
        result = len;
        break;
      }
      case EM_GETFIRSTVISIBLELINE:
        EnsureLayout(s);
        result = FirstVisibleLine(s);
        break;
      case EM_SCROLL: {
        const int32_t moved = ScrollBy(s, static_cast<uint32_t>(wParam), 0, c);
        // The low word holds the signed number of lines moved, 0xFFFF for one line up; the high
        // word is always 1.
        result = MakeLong(static_cast<uint16_t>(static_cast<int16_t>(moved)), 1);
        break;
      }
      case EM_LINESCROLL: {
        EnsureLayout(s);
        const int32_t first = FirstVisibleLine(s) + static_cast<int32_t>(lParam);
        const int32_t line = std::clamp(first, 0, std::max(0, static_cast<int32_t>(s.lines.size()) - 1));
        if (!s.lines.empty()) ScrollTo(s, s.lines[static_cast<size_t>(line)].top, c);
        result = 1;
        break;
      }
      case EM_GETSCROLLPOS:
        if (auto* p = LParamToPtr<POINT>(lParam)) *p = POINT{0, s.scrollY};
        result = 1;
        break;
      case EM_SETSCROLLPOS:
        if (auto* p = LParamToPtr<POINT>(lParam)) ScrollTo(s, p->y, c);
        result = 1;
        break;
      case EM_SETREADONLY: {
        // The style sits on the window record, so the window lock is needed as well. In this
        // procedure the flag stops only WM_CHAR and VK_DELETE; messages that set or replace text
        // still work.
        Lock lock = Acquire();
        if (WindowRecord* w = FindAny(window)) {
          w->style = wParam ? (w->style | ES_READONLY) : (w->style & ~ES_READONLY);
        }
        result = 1;
        break;
      }
      case WM_VSCROLL:
        ScrollBy(s, LoWord(wParam), HiWord(wParam), c);
        break;
      case WM_MOUSEWHEEL: {
        // Whole notches only, three line steps each: a delta of 240 makes six steps, and one
        // smaller than WHEEL_DELTA makes none.
        const int32_t notches = SignedHiWord(wParam) / WHEEL_DELTA;
        for (int32_t i = 0; i < 3 * std::abs(notches); ++i) ScrollBy(s, notches > 0 ? SB_LINEUP : SB_LINEDOWN, 0, c);
        break;
      }
      case WM_SIZE:
        // The width decides where lines wrap, so the old lines no longer hold.
        s.layoutValid = false;
        Settle(s, c);
        break;
      case WM_SETFONT: {
        s.font = FromParam<HFONT>(wParam);
        Graphics::LOGFONTW l;
        if (DescribeFont(s.font, &l)) {
          // Converts pixels to twips at 96 per inch, so 11 becomes 165. The sign only tells cell
          // from character height and is dropped; a height of zero keeps the current size. Only
          // the default format changes, not units already in the text.
          if (l.lfHeight) s.defaultFormat.yHeight = std::abs(l.lfHeight) * 1440 / 96;
          s.defaultFormat.dwEffects =
              l.lfWeight >= 700 ? (s.defaultFormat.dwEffects | CFE_BOLD) : (s.defaultFormat.dwEffects & ~CFE_BOLD);
          if (l.lfFaceName[0]) std::copy(std::begin(l.lfFaceName), std::end(l.lfFaceName), s.defaultFormat.szFaceName);
          s.layoutValid = false;
        }
        break;
      }
      case WM_GETFONT:
        result = s.font.Value();
        break;
      case WM_CHAR: {
        if (style & ES_READONLY) break;
        const char16_t ch = static_cast<char16_t>(wParam);
        // Control code 1 is what Ctrl+A sends, and it selects the whole text.
        if (ch == 1) {
          SetSelection(s, 0, -1);
          break;
        }
        if (ch == 8) {
          // Backspace removes the selection, or else the unit before the insertion point. At
          // position 0 the range is empty and nothing is removed.
          const int32_t from = s.selMin == s.selMax ? std::max(0, s.selMin - 1) : s.selMin;
          Replace(s, from, s.selMax, u"", TypingFormat(s), c.removed);
          c.text = true;
          break;
        }
        if (ch == u'\r' && !(style & ES_MULTILINE)) break;
        if (ch < 0x20 && ch != u'\r' && ch != u'\t') break;
        // Measures what would remain once the selection is gone, so typing over it works even at
        // the limit: with 10 units, a limit of 10 and 2 selected, 8 is below 10 and the unit is
        // taken.
        if (static_cast<int32_t>(s.text.size()) - (s.selMax - s.selMin) >= s.limit) {
          c.full = true;
          break;
        }
        const char16_t one = ch == u'\r' ? kParagraph : ch;
        Replace(s, s.selMin, s.selMax, std::u16string_view(&one, 1), TypingFormat(s), c.removed);
        c.text = true;
        break;
      }
      case WM_KEYDOWN: {
        const bool shift = GetKeyState(VK_SHIFT) < 0;
        const int32_t n = static_cast<int32_t>(s.text.size());
        // The moving end is whichever one is not the anchor; with an anchor of 2 and a selection
        // of 2 to 6 it is 6.
        int32_t caret = s.selMin == s.anchor ? s.selMax : s.selMin;
        EnsureLayout(s);
        switch (wParam) {
          case VK_LEFT:
            caret = std::max(0, caret - 1);
            break;
          case VK_RIGHT:
            caret = std::min(n, caret + 1);
            break;
          case VK_HOME:
            caret = s.lines.empty() ? 0 : s.lines[static_cast<size_t>(LineOfChar(s, caret))].firstChar;
            break;
          case VK_END: {
            if (s.lines.empty()) break;
            const RichTextLine& l = s.lines[static_cast<size_t>(LineOfChar(s, caret))];
            caret = l.firstChar + l.length;
            // Stops before the paragraph mark, since the position behind it already belongs to the
            // next line.
            if (caret > l.firstChar && caret <= n && s.text[static_cast<size_t>(caret - 1)] == kParagraph) --caret;
            break;
          }
          case VK_UP:
          case VK_DOWN: {
            const int32_t line = LineOfChar(s, caret) + (wParam == VK_UP ? -1 : 1);
            if (line >= 0 && static_cast<size_t>(line) < s.lines.size())
              caret = s.lines[static_cast<size_t>(line)].firstChar;
            break;
          }
          case VK_PRIOR:
          case VK_NEXT:
            ScrollBy(s, wParam == VK_PRIOR ? SB_PAGEUP : SB_PAGEDOWN, 0, c);
            break;
          case VK_DELETE:
            if (!(style & ES_READONLY)) {
              // Without a selection the range covers the one unit after the insertion point.
              // Replace sets the selection itself, so VK_DELETE is not among the moving keys
              // below.
              Replace(s, s.selMin, s.selMin == s.selMax ? std::min(n, s.selMax + 1) : s.selMax, u"", TypingFormat(s),
                      c.removed);
              c.text = true;
            }
            caret = s.selMin;
            break;
          default:
            break;
        }
        const bool moves = wParam == VK_LEFT || wParam == VK_RIGHT || wParam == VK_HOME || wParam == VK_END ||
                           wParam == VK_UP || wParam == VK_DOWN;
        if (moves) {
          // Shift keeps the anchor and stretches the selection to the new position; without it
          // both ends and the anchor move there together.
          if (shift) {
            s.selMin = std::min(s.anchor, caret);
            s.selMax = std::max(s.anchor, caret);
          } else {
            s.selMin = s.selMax = s.anchor = caret;
          }
        }
        break;
      }
      case WM_LBUTTONDOWN: {
        const int32_t at = CharAtPoint(s, PointFromLParam(lParam));
        s.selMin = s.selMax = s.anchor = at;
        s.selecting = true;
        break;
      }
      case WM_MOUSEMOVE:
        // Set by the button press and cleared by its release, so mouse moves outside a drag leave
        // the selection alone.
        if (s.selecting) {
          const int32_t at = CharAtPoint(s, PointFromLParam(lParam));
          s.selMin = std::min(s.anchor, at);
          s.selMax = std::max(s.anchor, at);
        }
        break;
      case WM_LBUTTONUP:
        s.selecting = false;
        break;
      default:
        break;
    }
    if (c.text) Settle(s, c);
    // Read under the lock because Announce runs after it.
    mask = s.eventMask;
  }
  Announce(window, c, mask);
  return result;
}

LRESULT DialogCode(HWND window, LPARAM lParam) {
  LRESULT code = DLGC_WANTCHARS | DLGC_WANTARROWS | DLGC_HASSETSEL;
  const uint32_t style = GetWindowStyle(window);
  // A single-line control asks for characters and arrows but leaves the other keys, Return among
  // them, to the dialog.
  if (!(style & ES_MULTILINE)) return code;
  code |= DLGC_WANTALLKEYS;
  if (const MSG* m = LParamToPtr<const MSG>(lParam); m && m->message == WM_KEYDOWN) {
    // For Tab and Escape the claim to all keys is withdrawn, so the dialog can move the focus or
    // cancel.
    if (m->wParam == VK_TAB || m->wParam == VK_ESCAPE) code &= ~DLGC_WANTALLKEYS;
    // Return stays with the control only when it is writable and has ES_WANTRETURN; otherwise the
    // dialog may use it for its default button.
    if (m->wParam == VK_RETURN && ((style & ES_READONLY) || !(style & ES_WANTRETURN))) code &= ~DLGC_WANTALLKEYS;
  }
  return code;
}

}  // namespace

// Fills `out` with a copy made under the state lock, so the caller can work on it without holding
// anything. Put together, the run texts give the control's text again.
bool GetRichTextView(HWND richEdit, RichTextView* out) {
  if (!out) return false;
  RichEditState* s = StateOf(richEdit);
  if (!s) return false;
  Corvane::ScopedLock hold(s->lock);
  EnsureLayout(*s);
  *out = RichTextView{};
  int32_t objectIndex = 0;
  for (size_t i = 0; i < s->text.size();) {
    RichTextRun run;
    run.format = s->formats[s->formatOf[i]];
    if (s->text[i] == kObjectMark) {
      run.text = std::u16string(1, kObjectMark);
      run.objectIndex = objectIndex++;
      ++i;
    } else {
      size_t j = i;
      while (j < s->text.size() && s->text[j] != kObjectMark && s->formatOf[j] == s->formatOf[i]) ++j;
      run.text = s->text.substr(i, j - i);
      i = j;
    }
    out->runs.push_back(std::move(run));
  }
  out->lines = s->lines;
  out->background = s->systemBackground ? GetSystemColor(COLOR_WINDOW) : s->background;
  out->scrollY = s->scrollY;
  out->documentHeight = s->documentHeight;
  out->selection = CHARRANGE{s->selMin, s->selMax};
  return true;
}

HBITMAP GetRichTextObjectPicture(HWND richEdit, int32_t objectIndex) {
  IOleObject* object = nullptr;
  {
    RichEditState* s = StateOf(richEdit);
    if (!s) return HBITMAP{};
    Corvane::ScopedLock hold(s->lock);
    if (objectIndex < 0 || static_cast<size_t>(objectIndex) >= s->objects.size()) return HBITMAP{};
    object = s->objects[static_cast<size_t>(objectIndex)].object;
    // The extra reference keeps the object alive after the lock is left. The calls below run the
    // object's own code and so must not happen under the lock.
    object->AddRef();
  }
  HBITMAP picture;
  IPictureSource* source = nullptr;
  if (Succeeded(object->QueryInterface(IID_IPictureSource, reinterpret_cast<void**>(&source))) && source) {
    picture = source->GetPicture();
    source->Release();
  }
  object->Release();
  // Still the empty handle when the object does not offer IPictureSource.
  return picture;
}

// The first switch does what must happen without the state lock: creation, teardown, focus,
// capture and painting. Cases that end in `break` go on to the second switch, which passes its
// listed messages to Handle, so a button press takes effect in both.
LRESULT Internal::RichEditProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      {
        Lock lock = Acquire();
        if (WindowRecord* w = FindAny(window)) {
          auto st = std::make_unique<RichEditState>();
          st->window = window;
          st->defaultFormat = StartingFormat();
          st->ole = new RichOle(window);
          st->site = new RichSite;
          // The window record owns the state from here on, and the state owns the first reference
          // to the object interface and the site.
          w->control = std::move(st);
        }
      }
      return DefaultWindowProcedure(window, message, wParam, lParam);
    }
    case WM_NCDESTROY: {
      RichEditState* s = StateOf(window);
      std::vector<RichObject> gone;
      RichOle* ole = nullptr;
      RichSite* site = nullptr;
      if (s) {
        Corvane::ScopedLock hold(s->lock);
        // Everything is moved out under the lock and released after it. The state itself stays
        // attached, now empty, so later lookups still find a valid record.
        gone.swap(s->objects);
        ole = s->ole;
        site = s->site;
        s->ole = nullptr;
        s->site = nullptr;
      }
      ReleaseObjects(gone);
      if (ole) ole->Release();
      if (site) site->Release();
      return DefaultWindowProcedure(window, message, wParam, lParam);
    }
    case WM_GETDLGCODE:
      return DialogCode(window, lParam);
    case WM_SETFOCUS:
      NotifyParent(window, EN_SETFOCUS);
      Repaint(window, false);
      return 0;
    case WM_KILLFOCUS:
      NotifyParent(window, EN_KILLFOCUS);
      Repaint(window, false);
      return 0;
    case WM_LBUTTONDOWN:
      // Done before Handle takes the state lock, because a focus change sends messages to this
      // window and its parent.
      if (GetFocus() != window) SetFocus(window);
      // With the capture set, mouse moves keep arriving while a drag leaves the window.
      SetCapture(window);
      break;
    case WM_LBUTTONUP:
      if (GetCapture() == window) ReleaseCapture();
      break;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      PaintControl(window, dc);
      EndPaint(window, &ps);
      return 0;
    }
    default:
      break;
  }
  // A message handled in Handle has to be listed here as well, or it goes to the default procedure
  // instead.
  switch (message) {
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
    case EM_SETTEXTEX:
    case EM_REPLACESEL:
    case EM_GETTEXTEX:
    case EM_GETTEXTLENGTHEX:
    case EM_EXSETSEL:
    case EM_EXGETSEL:
    case EM_SETSEL:
    case EM_GETSEL:
    case EM_SETCHARFORMAT:
    case EM_GETCHARFORMAT:
    case EM_SETBKGNDCOLOR:
    case EM_SETEVENTMASK:
    case EM_GETEVENTMASK:
    case EM_EXLIMITTEXT:
    case EM_LIMITTEXT:
    case EM_GETOLEINTERFACE:
    case EM_GETLINECOUNT:
    case EM_LINEINDEX:
    case EM_LINEFROMCHAR:
    case EM_LINELENGTH:
    case EM_GETFIRSTVISIBLELINE:
    case EM_SCROLL:
    case EM_LINESCROLL:
    case EM_GETSCROLLPOS:
    case EM_SETSCROLLPOS:
    case EM_SETREADONLY:
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
    case WM_SIZE:
    case WM_SETFONT:
    case WM_GETFONT:
    case WM_CHAR:
    case WM_KEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP: {
      RichEditState* s = StateOf(window);
      if (!s) return DefaultWindowProcedure(window, message, wParam, lParam);
      LRESULT r = Handle(window, *s, message, wParam, lParam);
      // The default procedure sees the new text too, but the answer returned is the one from
      // Handle.
      if (message == WM_SETTEXT) DefaultWindowProcedure(window, message, wParam, lParam);
      // A new background is no text change, so Handle announces nothing and the repaint has to
      // come from here.
      if (message == EM_SETBKGNDCOLOR) Repaint(window, false);
      return r;
    }
    default:
      return DefaultWindowProcedure(window, message, wParam, lParam);
  }
}

}  // namespace Platform::Window
