// The edit control: one line or many (wrapped at the client width unless it
// scrolls sideways), read-only or not, with a selection, a text limit and
// line scrolling.

#include <algorithm>
#include <cstring>

#include "ControlCommon.h"
#include "Corvane/Sys/Mutex.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Input.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/TextMeasurer.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// One displayed line as a range of EditState::text. Layout produces these in text order; a wrapped
// line keeps the space it broke after, while "\r\n" belongs to no line, so the next line's first
// can be greater than first + length.
struct Line {
  int32_t first = 0;
  int32_t length = 0;  // without the line break
};

// All data of one edit control, guarded by its own lock. Offsets count UTF-16 units in text, and
// selMin <= selMax. Any change to the text, font or width must be followed by Layout, or lines
// will describe ranges that no longer match the text.
struct EditState : Attachment {
  Corvane::Mutex lock;
  std::u16string text;  // line breaks as "\r\n"
  int32_t selMin = 0;
  int32_t selMax = 0;
  // The fixed end of the selection; the caret is the other end. With the anchor at 5 and the
  // selection 2 to 5, the caret is at 2.
  int32_t anchor = 0;
  bool modified = false;
  // Tested only when a character is typed; WM_NCCREATE raises it for multiline controls.
  int32_t limit = 30000;
  // Index into lines of the topmost line shown, not a text offset.
  int32_t firstLine = 0;
  HFONT font;
  std::vector<Line> lines;
  // True between button down and button up, so that mouse moves extend the selection only during a
  // drag.
  bool selecting = false;
};

// Returns null when the window is gone or carries another kind of state. The layer lock is
// released on return, so the fields must be reached under the state's own lock, and the window
// record still owns the object.
EditState* StateOf(HWND window) {
  Lock lock = Acquire();
  return StateLocked<EditState>(window);
}

// Rebuilds lines from the text, one hard line at a time, and wraps each when the style asks for
// it. At least one line results, even for empty text, and callers that index lines rely on that.
// Text ending in a line break gets an empty last line.
void Layout(HWND window, EditState& s) {
  s.lines.clear();
  const uint32_t style = GetWindowStyle(window);
  const bool multi = (style & ES_MULTILINE) != 0;
  // A control that scrolls sideways keeps its long lines whole, so only a multiline one without
  // either horizontal scroll style wraps.
  const bool wrap = multi && !(style & ES_AUTOHSCROLL) && !(style & WS_HSCROLL);
  const int32_t width = ClientOf(window).Width();
  TextMeasurer& m = GetTextMeasurer();
  const int32_t n = static_cast<int32_t>(s.text.size());
  int32_t i = 0;
  for (;;) {
    int32_t end = i;
    if (multi) {
      while (end < n && s.text[static_cast<size_t>(end)] != u'\r' && s.text[static_cast<size_t>(end)] != u'\n') ++end;
    } else {
      end = n;
    }
    int32_t start = i, x = 0, lastBreak = -1;
    for (int32_t j = i; j < end; ++j) {
      const int32_t w = m.Width(s.font, std::u16string_view(&s.text[static_cast<size_t>(j)], 1));
      // j > start keeps at least one character on each line, so a client narrower than one glyph
      // still makes progress.
      if (wrap && width > 0 && x + w > width && j > start) {
        // Breaks after the last space, or in mid-word when the line has none. With width 50 and 10
        // per character, "ab cdefg" overflows at j = 5; lastBreak is 3, so the lines are {0,3} and
        // {3,5}.
        const int32_t at = lastBreak > start ? lastBreak : j;
        s.lines.push_back(Line{start, at - start});
        start = at;
        // The characters between the break and j move to the new line, so their width must be
        // counted again before j is added.
        x = m.Width(s.font, std::u16string_view(&s.text[static_cast<size_t>(at)], static_cast<size_t>(j - at)));
        lastBreak = -1;
      }
      x += w;
      if (s.text[static_cast<size_t>(j)] == u' ') lastBreak = j + 1;
    }
    s.lines.push_back(Line{start, end - start});
    if (end >= n) break;
    i = end + 1;
    // Treats "\r\n" as one break; without this step the '\n' would produce an extra empty line.
    if (s.text[static_cast<size_t>(end)] == u'\r' && i < n && s.text[static_cast<size_t>(i)] == u'\n') ++i;
  }
}

int32_t LineOf(const EditState& s, int32_t cp) {
  for (size_t i = 0; i < s.lines.size(); ++i) {
    const Line& l = s.lines[i];
    const int32_t next = i + 1 < s.lines.size() ? s.lines[i + 1].first : INT32_MAX;
    if (cp < next) return static_cast<int32_t>(i);
    (void)l;
  }
  return static_cast<int32_t>(s.lines.size()) - 1;
}

// Counts whole lines only, but never fewer than one, so a page scroll always has a step; the inner
// max prevents a division by zero.
int32_t VisibleLines(HWND window, EditState& s) {
  const int32_t h = GetTextMeasurer().Metrics(s.font).tmHeight;
  return std::max(1, ClientOf(window).Height() / std::max(1, h));
}

// Collects what happened while the state lock is held, so that Handle can notify the parent after
// releasing it.
struct Changes {
  bool text = false;
  bool scrolled = false;
  bool full = false;
};

// Passes the line range to the vertical scroll bar. nMax is the last line index, not the count: 10
// lines give 0 to 9. Single-line controls have no vertical range to report.
void PushScroll(HWND window, EditState& s) {
  if (!(GetWindowStyle(window) & ES_MULTILINE)) return;
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = std::max(0, static_cast<int32_t>(s.lines.size()) - 1);
  si.nPage = static_cast<uint32_t>(VisibleLines(window, s));
  si.nPos = s.firstLine;
  SetScrollInfo(window, SB_VERT, si, true);
}

// Clamps the target so that the last page stays full: with 10 lines and 4 visible the greatest
// first line is 6. It records a scroll only if the position really changed, so EN_VSCROLL is not
// sent for a request at either end.
bool ScrollToLine(HWND window, EditState& s, int32_t line, Changes& c) {
  const int32_t top = std::max(0, static_cast<int32_t>(s.lines.size()) - VisibleLines(window, s));
  line = std::clamp(line, 0, top);
  if (line == s.firstLine) return false;
  s.firstLine = line;
  c.scrolled = true;
  PushScroll(window, s);
  return true;
}

// Replaces the selection with the filtered text and leaves an empty selection behind it. Typing,
// Backspace, Delete and EM_REPLACESEL all edit through here, which keeps layout, the modified flag
// and notifications in step.
void Replace(HWND window, EditState& s, std::u16string_view with, Changes& c) {
  const uint32_t style = GetWindowStyle(window);
  std::u16string t;
  for (size_t i = 0; i < with.size(); ++i) {
    char16_t ch = with[i];
    if (!(style & ES_MULTILINE) && (ch == u'\r' || ch == u'\n')) continue;
    // Only ASCII letters are converted, by the fixed distance of 32 between the two cases.
    if (style & ES_UPPERCASE && ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
    if (style & ES_LOWERCASE && ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
    t.push_back(ch);
  }
  s.text.replace(static_cast<size_t>(s.selMin), static_cast<size_t>(s.selMax - s.selMin), t);
  // Uses the filtered length, not that of the input: pasting "a\r\nb" at 3 into a single-line
  // control inserts two characters and puts the caret at 5.
  s.selMin = s.selMax = s.anchor = s.selMin + static_cast<int32_t>(t.size());
  s.modified = true;
  Layout(window, s);
  c.text = true;
  PushScroll(window, s);
}

// Maps a client point to the nearest gap between characters. A click in the left half of a glyph
// lands before it, otherwise after it: with glyphs 10 wide, x = 14 gives offset 1 and x = 16 gives
// offset 2. Points right of the text give the line's end.
int32_t CharAt(HWND window, EditState& s, POINT p) {
  TextMeasurer& m = GetTextMeasurer();
  const int32_t h = std::max(1, m.Metrics(s.font).tmHeight);
  const int32_t line = std::clamp(s.firstLine + p.y / h, 0, static_cast<int32_t>(s.lines.size()) - 1);
  const Line& l = s.lines[static_cast<size_t>(line)];
  int32_t x = 0;
  for (int32_t k = 0; k < l.length; ++k) {
    const int32_t w = m.Width(s.font, std::u16string_view(&s.text[static_cast<size_t>(l.first + k)], 1));
    if (p.x < x + w / 2) return l.first + k;
    x += w;
  }
  (void)window;
  return l.first + l.length;
}

// Applies EM_SETSEL arguments. A start of -1 collapses the selection to its end; a negative or too
// large end means the end of the text, so 0 and -1 select everything. The ends may come in either
// order, and a stays the anchor.
void SetSel(EditState& s, int32_t a, int32_t b) {
  const int32_t n = static_cast<int32_t>(s.text.size());
  if (a == -1) {
    s.selMin = s.anchor = s.selMax;
    return;
  }
  if (b < 0 || b > n) b = n;
  a = std::clamp(a, 0, n);
  s.anchor = a;
  s.selMin = std::min(a, b);
  s.selMax = std::max(a, b);
}

// Runs one message against the state in two stages: changes are made under the state lock, then
// the parent is notified and a repaint requested with the lock released. A parent that handles
// EN_CHANGE often sends WM_GETTEXT straight back, which needs the same lock.
LRESULT Handle(HWND window, EditState& s, uint32_t message, WPARAM wParam, LPARAM lParam) {
  Changes c;
  LRESULT result = 0;
  const uint32_t style = GetWindowStyle(window);
  {
    Corvane::ScopedLock hold(s.lock);
    switch (message) {
      case WM_SETTEXT: {
        const char16_t* t = LParamToPtr<const char16_t>(lParam);
        s.text = t ? t : u"";
        s.selMin = s.selMax = s.anchor = 0;
        s.firstLine = 0;
        Layout(window, s);
        PushScroll(window, s);
        s.modified = false;
        c.text = true;
        result = 1;
        break;
      }
      case WM_GETTEXT: {
        auto* buffer = LParamToPtr<char16_t>(lParam);
        if (!buffer || wParam == 0) break;
        // One unit of the caller's room is kept for the terminator; the zero-size case left above,
        // so the subtraction cannot wrap.
        const size_t n = std::min(s.text.size(), static_cast<size_t>(wParam) - 1);
        std::memcpy(buffer, s.text.data(), n * sizeof(char16_t));
        buffer[n] = 0;
        result = static_cast<LRESULT>(n);
        break;
      }
      case WM_GETTEXTLENGTH:
        result = static_cast<LRESULT>(s.text.size());
        break;
      case EM_GETSEL:
        if (auto* a = reinterpret_cast<uint32_t*>(wParam)) *a = static_cast<uint32_t>(s.selMin);
        if (auto* b = LParamToPtr<uint32_t>(lParam)) *b = static_cast<uint32_t>(s.selMax);
        // The packed result holds 16 bits per offset, so larger values are capped at 0xFFFF; the
        // pointers above receive the full ones.
        result = MakeLong(static_cast<uint16_t>(std::min(s.selMin, 0xFFFF)),
                          static_cast<uint16_t>(std::min(s.selMax, 0xFFFF)));
        break;
      case EM_SETSEL:
        SetSel(s, static_cast<int32_t>(static_cast<intptr_t>(wParam)), static_cast<int32_t>(lParam));
        break;
      case EM_REPLACESEL: {
        const char16_t* t = LParamToPtr<const char16_t>(lParam);
        Replace(window, s, t ? t : u"", c);
        break;
      }
      case EM_SETREADONLY: {
        // The layer lock is taken here inside the state lock. Code that holds the layer lock must
        // therefore not wait for this state lock, or the two could deadlock.
        Lock lock = Acquire();
        if (WindowRecord* w = FindAny(window)) {
          w->style = wParam ? (w->style | ES_READONLY) : (w->style & ~ES_READONLY);
        }
        result = 1;
        break;
      }
      case EM_LIMITTEXT:
        // Zero stands for the largest limit, and bigger requests are capped so that the value fits
        // a signed 32-bit integer.
        s.limit = wParam ? static_cast<int32_t>(std::min<WPARAM>(wParam, 0x7FFFFFFE)) : 0x7FFFFFFE;
        break;
      case EM_GETMODIFY:
        result = s.modified ? 1 : 0;
        break;
      case EM_SETMODIFY:
        s.modified = wParam != 0;
        break;
      case EM_GETLINECOUNT:
        result = static_cast<LRESULT>(s.lines.size());
        break;
      case EM_LINEINDEX: {
        int32_t line = static_cast<int32_t>(static_cast<intptr_t>(wParam));
        // A negative index asks for the line that holds the start of the selection.
        if (line < 0) line = LineOf(s, s.selMin);
        result = static_cast<size_t>(line) < s.lines.size() ? s.lines[static_cast<size_t>(line)].first : -1;
        break;
      }
      case EM_LINEFROMCHAR:
        result = LineOf(s, static_cast<intptr_t>(wParam) < 0 ? s.selMin : static_cast<int32_t>(wParam));
        break;
      case EM_LINELENGTH:
        result = s.lines[static_cast<size_t>(LineOf(s, static_cast<int32_t>(wParam)))].length;
        break;
      case EM_GETLINE: {
        auto* buffer = LParamToPtr<char16_t>(lParam);
        if (!buffer || wParam >= s.lines.size()) break;
        // By the EM_GETLINE convention the buffer's first word holds its capacity, so it must be
        // read before the text overwrites it. The copied line gets no terminator; the result is
        // its length.
        uint16_t room;
        std::memcpy(&room, buffer, sizeof room);
        const Line& l = s.lines[wParam];
        const size_t n = std::min<size_t>(room, static_cast<size_t>(l.length));
        std::memcpy(buffer, s.text.data() + l.first, n * sizeof(char16_t));
        result = static_cast<LRESULT>(n);
        break;
      }
      case EM_GETFIRSTVISIBLELINE:
        result = s.firstLine;
        break;
      case EM_LINESCROLL:
        ScrollToLine(window, s, s.firstLine + static_cast<int32_t>(lParam), c);
        result = 1;
        break;
      case EM_SCROLL:
      case WM_VSCROLL: {
        const int32_t before = s.firstLine;
        const int32_t page = VisibleLines(window, s);
        switch (LoWord(wParam)) {
          case SB_LINEUP:
            ScrollToLine(window, s, s.firstLine - 1, c);
            break;
          case SB_LINEDOWN:
            ScrollToLine(window, s, s.firstLine + 1, c);
            break;
          case SB_PAGEUP:
            ScrollToLine(window, s, s.firstLine - page, c);
            break;
          case SB_PAGEDOWN:
            ScrollToLine(window, s, s.firstLine + page, c);
            break;
          case SB_THUMBTRACK:
          case SB_THUMBPOSITION:
            // Only WM_VSCROLL carries a thumb position in the high word, so EM_SCROLL ignores
            // these codes.
            if (message == WM_VSCROLL) ScrollToLine(window, s, HiWord(wParam), c);
            break;
          case SB_TOP:
            ScrollToLine(window, s, 0, c);
            break;
          case SB_BOTTOM:
            ScrollToLine(window, s, static_cast<int32_t>(s.lines.size()), c);
            break;
          default:
            break;
        }
        if (message == EM_SCROLL)
          result = MakeLong(static_cast<uint16_t>(static_cast<int16_t>(s.firstLine - before)), 1);
        break;
      }
      case WM_MOUSEWHEEL:
        // Three lines per wheel notch, with a turn away from the user scrolling up. Multiplying
        // first keeps part of a notch: half of one gives 180 / 120 = 1 line.
        ScrollToLine(window, s, s.firstLine - 3 * SignedHiWord(wParam) / WHEEL_DELTA, c);
        break;
      case WM_SIZE:
        // A new width can change the wrapping and a new height the page. The old first line is
        // then clamped to the new range, and the scroll bar is updated even if that line did not
        // move.
        Layout(window, s);
        ScrollToLine(window, s, s.firstLine, c);
        PushScroll(window, s);
        break;
      case WM_SETFONT:
        s.font = FromParam<HFONT>(wParam);
        Layout(window, s);
        break;
      case WM_GETFONT:
        result = s.font.Value();
        break;
      case WM_CHAR: {
        const char16_t ch = static_cast<char16_t>(wParam);
        // Select all comes before the read-only test, since it changes no text.
        if (ch == 1) {
          SetSel(s, 0, -1);
          break;
        }
        if (style & ES_READONLY) break;
        if (ch == 8) {
          // With no selection, Backspace selects the character before the caret and lets Replace
          // delete it. A "\r\n" goes as a pair: in "ab\r\ncd" with the caret at 4, selMin falls to
          // 3, then 2, leaving "abcd".
          if (s.selMin == s.selMax && s.selMin > 0) {
            s.selMin--;
            if (s.selMin > 0 && s.text[static_cast<size_t>(s.selMin)] == u'\n' &&
                s.text[static_cast<size_t>(s.selMin - 1)] == u'\r')
              s.selMin--;
          }
          Replace(window, s, u"", c);
          break;
        }
        if (ch == u'\r') {
          if (style & ES_MULTILINE) Replace(window, s, u"\r\n", c);
          break;
        }
        if (ch < 0x20 && ch != u'\t') break;
        if ((style & ES_NUMBER) && (ch < u'0' || ch > u'9')) break;
        // Selected characters are subtracted because the typed one replaces them: a full field
        // with two selected still accepts input. Otherwise the parent gets EN_MAXTEXT.
        if (static_cast<int32_t>(s.text.size()) - (s.selMax - s.selMin) >= s.limit) {
          c.full = true;
          break;
        }
        Replace(window, s, std::u16string_view(&ch, 1), c);
        break;
      }
      case WM_KEYDOWN: {
        const bool shift = GetKeyState(VK_SHIFT) < 0;
        const int32_t n = static_cast<int32_t>(s.text.size());
        // The caret is whichever end of the selection is not the anchor.
        int32_t caret = s.selMin == s.anchor ? s.selMax : s.selMin;
        switch (wParam) {
          case VK_LEFT:
            caret = std::max(0, caret - 1);
            break;
          case VK_RIGHT:
            caret = std::min(n, caret + 1);
            break;
          case VK_HOME:
            caret = s.lines[static_cast<size_t>(LineOf(s, caret))].first;
            break;
          case VK_END: {
            const Line& l = s.lines[static_cast<size_t>(LineOf(s, caret))];
            caret = l.first + l.length;
            break;
          }
          case VK_UP:
          case VK_DOWN: {
            const int32_t line = LineOf(s, caret) + (wParam == VK_UP ? -1 : 1);
            if (line >= 0 && static_cast<size_t>(line) < s.lines.size())
              caret = s.lines[static_cast<size_t>(line)].first;
            break;
          }
          case VK_DELETE:
            if (!(style & ES_READONLY)) {
              if (s.selMin == s.selMax && s.selMax < n) s.selMax++;
              Replace(window, s, u"", c);
            }
            caret = s.selMin;
            break;
          default:
            break;
        }
        const bool moves = wParam == VK_LEFT || wParam == VK_RIGHT || wParam == VK_HOME || wParam == VK_END ||
                           wParam == VK_UP || wParam == VK_DOWN;
        if (moves) {
          // Shift keeps the anchor and stretches the selection to the caret; the minimum and
          // maximum let the caret cross the anchor.
          if (shift) {
            s.selMin = std::min(s.anchor, caret);
            s.selMax = std::max(s.anchor, caret);
          } else {
            s.selMin = s.selMax = s.anchor = caret;
          }
        }
        break;
      }
      case WM_LBUTTONDOWN:
        s.selMin = s.selMax = s.anchor = CharAt(window, s, PointFromLParam(lParam));
        s.selecting = true;
        break;
      case WM_MOUSEMOVE:
        if (s.selecting) {
          const int32_t at = CharAt(window, s, PointFromLParam(lParam));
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
  }
  if (c.text) {
    NotifyParent(window, EN_UPDATE);
    NotifyParent(window, EN_CHANGE);
  }
  if (c.scrolled) NotifyParent(window, EN_VSCROLL);
  if (c.full) NotifyParent(window, EN_MAXTEXT);
  // Questions change nothing to show; painting asks them, and a repaint
  // for each would paint for ever.
  const bool question = message == WM_GETTEXT || message == WM_GETTEXTLENGTH || message == EM_GETSEL ||
                        message == EM_GETLINECOUNT || message == EM_LINEINDEX || message == EM_LINEFROMCHAR ||
                        message == EM_LINELENGTH || message == EM_GETLINE || message == EM_GETFIRSTVISIBLELINE ||
                        message == EM_GETMODIFY || message == WM_GETFONT;
  // No erase is requested, as WM_ERASEBKGND is answered without drawing anything.
  if (!question) Repaint(window, false);
  return result;
}

}  // namespace

// Copies the state for the painter under the lock, so drawing can work from the copy. It returns
// false for a null out or a window that is not an edit control, and then leaves out untouched.
bool GetEditView(HWND edit, EditView* out) {
  if (!out) return false;
  EditState* s = StateOf(edit);
  if (!s) return false;
  Corvane::ScopedLock hold(s->lock);
  *out = EditView{};
  out->text = s->text;
  for (const Line& l : s->lines) out->lines.push_back(EditLineView{l.first, l.length});
  out->firstVisibleLine = s->firstLine;
  out->selectionStart = s->selMin;
  out->selectionEnd = s->selMax;
  out->lineHeight = GetTextMeasurer().Metrics(s->font).tmHeight;
  return true;
}

// The window procedure. The first switch deals with creation, focus, dialog keys and painting; the
// second sends messages that need the edit state to Handle. Mouse buttons pass through both, and
// what remains goes to the default procedure.
LRESULT Internal::EditProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      // The state must exist and be laid out before any other message arrives, because later
      // handlers index lines without testing for an empty list.
      Attach<EditState>(window);
      if (EditState* s = StateOf(window)) {
        Corvane::ScopedLock hold(s->lock);
        if (GetWindowStyle(window) & ES_MULTILINE) s->limit = 0x7FFFFFFE;
        if (auto* cs = LParamToPtr<CREATESTRUCTW>(lParam); cs && cs->lpszName) s->text = cs->lpszName;
        Layout(window, *s);
      }
      return DefaultWindowProcedure(window, message, wParam, lParam);
    }
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      const uint32_t style = GetWindowStyle(window);
      if (style & ES_MULTILINE) {
        code |= DLGC_WANTALLKEYS;
        if (const MSG* m = LParamToPtr<const MSG>(lParam); m && m->message == WM_KEYDOWN) {
          // Gives Tab and Escape back to the dialog, and Enter too unless ES_WANTRETURN is set, so
          // keyboard navigation and the default button still work from a multiline field.
          if (m->wParam == VK_TAB || m->wParam == VK_ESCAPE) code &= ~DLGC_WANTALLKEYS;
          if (m->wParam == VK_RETURN && !(style & ES_WANTRETURN)) code &= ~DLGC_WANTALLKEYS;
        }
      }
      return code;
    }
    case WM_SETFOCUS:
      NotifyParent(window, EN_SETFOCUS);
      Repaint(window, false);
      return 0;
    case WM_KILLFOCUS:
      NotifyParent(window, EN_KILLFOCUS);
      Repaint(window, false);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      // The painter asks the parent for the colours (WM_CTLCOLOREDIT, or
      // WM_CTLCOLORSTATIC when read-only or disabled).
      PaintControl(window, dc);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      // Focus and capture are set before Handle takes the state lock, since SetFocus can bring
      // WM_SETFOCUS back into this procedure. Capture keeps a drag selection going outside the
      // window.
      if (GetFocus() != window) SetFocus(window);
      SetCapture(window);
      break;
    case WM_LBUTTONUP:
      if (GetCapture() == window) ReleaseCapture();
      break;
    default:
      break;
  }
  switch (message) {
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
    case EM_GETSEL:
    case EM_SETSEL:
    case EM_REPLACESEL:
    case EM_SETREADONLY:
    case EM_LIMITTEXT:
    case EM_GETMODIFY:
    case EM_SETMODIFY:
    case EM_GETLINECOUNT:
    case EM_LINEINDEX:
    case EM_LINEFROMCHAR:
    case EM_LINELENGTH:
    case EM_GETLINE:
    case EM_GETFIRSTVISIBLELINE:
    case EM_LINESCROLL:
    case EM_SCROLL:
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
      EditState* s = StateOf(window);
      if (!s) return DefaultWindowProcedure(window, message, wParam, lParam);
      LRESULT r = Handle(window, *s, message, wParam, lParam);
      // The default procedure also sees the new text, but the caller gets the edit control's own
      // result.
      if (message == WM_SETTEXT) DefaultWindowProcedure(window, message, wParam, lParam);
      return r;
    }
    default:
      return DefaultWindowProcedure(window, message, wParam, lParam);
  }
}

}  // namespace Platform::Window
