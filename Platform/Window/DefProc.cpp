// The default window procedure: non-client layout and hit testing, texts,
// icons, activation, the size limits, system commands, the move and size
// loop, caption buttons, the window scroll bars and the system menu.

#include <algorithm>
#include <cstring>

#include "Platform/Window/Input.h"
#include "Platform/Window/Menu.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace Internal {
// Defined with the menus.
void PrepareSystemMenu(HWND window, HMENU menu);
}  // namespace Internal

namespace {

// Runs a nested loop until `step` answers false; messages it does not take go
// through translation and dispatch. A WM_QUIT ends the loop and is posted
// again for the loop outside.
template <class Step>
void NestedLoop(Step step) {
  MSG m;
  for (;;) {
    int32_t r = GetMessage(&m, HWND{}, 0, 0);
    if (r == 0) {
      // wParam of WM_QUIT holds the exit code, which is kept for the outer loop.
      PostQuitMessage(static_cast<int32_t>(m.wParam));
      return;
    }
    // A negative result is an error and `m` holds no message, so the loop ends instead of
    // dispatching stale data.
    if (r < 0) return;
    if (!step(m)) return;
  }
}

// Covers the client range and the non-client range. The tracking loops use it to swallow mouse
// input that would otherwise reach windows while a drag is under way.
bool IsMouseMessage(uint32_t m) {
  return (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) || (m >= WM_NCMOUSEMOVE && m <= WM_NCMBUTTONDBLCLK);
}

// Moves or sizes the window in a nested loop until release, Return, Escape or loss of the capture.
// The low four bits of `command` pick the mode: 0 means keyboard, anything else means mouse, and
// for sizing that value is the WMSZ_ edge. SC_MOVE + HTCAPTION therefore gives edge 2, a mouse
// move.
void MoveSizeLoop(HWND window, uint32_t command) {
  const bool sizing = (command & 0xFFF0) == SC_SIZE;
  const uint32_t edge = command & 0x0F;
  RECT original;
  MINMAXINFO mmi;
  uint32_t style;
  {
    // Copies what the loop needs and lets go of the lock before any message is sent, since
    // handlers run arbitrary code that may change or destroy the record.
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return;
    style = w->style;
    original = w->window;
    FillMinMaxInfo(*w, &mmi);
  }
  // A maximized window is neither moved nor sized here, and sizing also needs a thick frame.
  if (style & WS_MAXIMIZE) return;
  if (sizing && !(style & WS_THICKFRAME)) return;
  SendMessage(window, WM_GETMINMAXINFO, 0, PtrToLParam(&mmi));
  // The maximum is raised to at least the minimum because the handler may have changed either one,
  // and std::clamp requires low <= high.
  const int32_t minW = mmi.ptMinTrackSize.x, maxW = std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x);
  const int32_t minH = mmi.ptMinTrackSize.y, maxH = std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y);
  POINT start;
  GetCursorPos(&start);
  const bool keyboard = edge == 0;
  POINT offset{0, 0};
  SetCapture(window);
  SendMessage(window, WM_ENTERSIZEMOVE, 0, 0);

  auto apply = [&](int32_t dx, int32_t dy) {
    // Each step starts from the original rectangle with the total distance, not from the last
    // position, so limits hit on the way leave no lasting error.
    RECT r = original;
    if (!sizing) {
      Graphics::OffsetRect(&r, dx, dy);
      // The handler gets a pointer to `r` and may alter it; the altered rectangle is the one
      // applied.
      SendMessage(window, WM_MOVING, 0, PtrToLParam(&r));
      SetWindowPosition(window, HWND{}, r.left, r.top, 0, 0, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
      return;
    }
    // Keyboard sizing has no grabbed edge, so it moves the bottom right corner.
    const uint32_t e = keyboard ? WMSZ_BOTTOMRIGHT : edge;
    const bool left = e == WMSZ_LEFT || e == WMSZ_TOPLEFT || e == WMSZ_BOTTOMLEFT;
    const bool right = e == WMSZ_RIGHT || e == WMSZ_TOPRIGHT || e == WMSZ_BOTTOMRIGHT;
    const bool top = e == WMSZ_TOP || e == WMSZ_TOPLEFT || e == WMSZ_TOPRIGHT;
    const bool bottom = e == WMSZ_BOTTOM || e == WMSZ_BOTTOMLEFT || e == WMSZ_BOTTOMRIGHT;
    // The opposite edge stays fixed and the size is what gets clamped. With left 100, right 400,
    // minW 120 and dx 250, the wanted width of 50 becomes 120 and left ends at 280; the window
    // stops shrinking instead of being pushed along.
    if (left) r.left = r.right - std::clamp(original.Width() - dx, minW, maxW);
    if (right) r.right = r.left + std::clamp(original.Width() + dx, minW, maxW);
    if (top) r.top = r.bottom - std::clamp(original.Height() - dy, minH, maxH);
    if (bottom) r.bottom = r.top + std::clamp(original.Height() + dy, minH, maxH);
    SendMessage(window, WM_SIZING, e, PtrToLParam(&r));
    SetWindowPosition(window, HWND{}, r.left, r.top, r.Width(), r.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
  };

  NestedLoop([&](const MSG& m) {
    // Checked for each message: another window taking the capture, or the destruction of this one,
    // ends the loop.
    if (GetCapture() != window || !IsWindow(window)) return false;
    if (m.message == WM_MOUSEMOVE || m.message == WM_NCMOUSEMOVE) {
      if (!keyboard) apply(m.pt.x - start.x, m.pt.y - start.y);
      return true;
    }
    if (m.message == WM_LBUTTONUP || m.message == WM_NCLBUTTONUP) return false;
    if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) {
      switch (m.wParam) {
        case VK_ESCAPE:
          // Escape puts back the position and size from before the loop.
          SetWindowPosition(window, HWND{}, original.left, original.top, original.Width(), original.Height(),
                            SWP_NOZORDER | SWP_NOACTIVATE);
          return false;
        case VK_RETURN:
          return false;
        case VK_LEFT:
          // Arrow keys add up in `offset`, because apply expects the total distance from the
          // start: two presses to the left give -16.
          offset.x -= 8;
          break;
        case VK_RIGHT:
          offset.x += 8;
          break;
        case VK_UP:
          offset.y -= 8;
          break;
        case VK_DOWN:
          offset.y += 8;
          break;
        default:
          return true;
      }
      apply(offset.x, offset.y);
      return true;
    }
    // Remaining mouse and key input is dropped for the duration, while paints, timers and other
    // messages are still dispatched below.
    if (IsMouseMessage(m.message) || m.message == WM_KEYUP || m.message == WM_SYSKEYUP || m.message == WM_CHAR ||
        m.message == WM_SYSCHAR)
      return true;
    TranslateMessage(m);
    DispatchMessage(m);
    return true;
  });
  // Released only if still held here, so a capture taken by another window is left alone.
  if (GetCapture() == window) ReleaseCapture();
  SendMessage(window, WM_EXITSIZEMOVE, 0, 0);
}

// Records which caption button is drawn pressed, 0 for none. The early return avoids a frame
// repaint for each mouse move that changes nothing.
void SetPressedButton(HWND window, intptr_t hit) {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(window);
  if (!w || w->pressedCaptionButton == hit) return;
  w->pressedCaptionButton = hit;
  w->frameUpdate = true;
  MarkPaint(*w);
}

// Follows a press on a caption button until release; true when released
// over it.
bool TrackCaptionButton(HWND window, LRESULT hit) {
  SetCapture(window);
  SetPressedButton(window, hit);
  bool inside = true;
  NestedLoop([&](const MSG& m) {
    if (GetCapture() != window || !IsWindow(window)) {
      // Losing the capture or the window counts as a cancelled press, even if the pointer was last
      // over the button.
      inside = false;
      return false;
    }
    if (m.message == WM_MOUSEMOVE || m.message == WM_LBUTTONUP || m.message == WM_NCMOUSEMOVE ||
        m.message == WM_NCLBUTTONUP) {
      LRESULT now;
      {
        Lock lock = Acquire();
        WindowRecord* w = FindAny(window);
        // The hit test is computed directly under the lock from the message's screen point, rather
        // than by sending WM_NCHITTEST.
        now = w ? DefaultHitTest(*w, m.pt) : HTNOWHERE;
      }
      inside = now == hit;
      SetPressedButton(window, inside ? hit : 0);
      // A release also passes through the update above, so `inside` reflects the point of release
      // when the loop ends.
      return m.message != WM_LBUTTONUP && m.message != WM_NCLBUTTONUP;
    }
    if (IsMouseMessage(m.message)) return true;
    TranslateMessage(m);
    DispatchMessage(m);
    return true;
  });
  SetPressedButton(window, 0);
  if (GetCapture() == window) ReleaseCapture();
  return inside;
}

// Takes the answer from the system menu, so a greyed or missing entry also disables the caption
// button. The menu is prepared first to bring its item states up to date.
bool SystemCommandEnabled(HWND window, uint32_t command) {
  HMENU menu = GetSystemMenu(window, false);
  PrepareSystemMenu(window, menu);
  const uint32_t state = GetMenuState(menu, command, MF_BYCOMMAND);
  return state != kMenuError && !(state & (MF_GRAYED | MF_DISABLED));
}

// Returns 1 and 2 for the arrows, 3 for the thumb, 4 and 5 for the page areas, and 0 for none. The
// same numbers index kCodes and are stored as the pressed part. The point must be in window
// coordinates, not screen or client ones.
int32_t ScrollPartAt(const ScrollParts& p, POINT windowPoint) {
  if (Graphics::PtInRect(p.arrowBefore, windowPoint)) return 1;
  if (Graphics::PtInRect(p.arrowAfter, windowPoint)) return 2;
  if (Graphics::PtInRect(p.thumb, windowPoint)) return 3;
  if (Graphics::PtInRect(p.pageBefore, windowPoint)) return 4;
  if (Graphics::PtInRect(p.pageAfter, windowPoint)) return 5;
  return 0;
}

void SetPressedScrollPart(HWND window, int32_t bar, int32_t part) {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(window);
  if (!w || w->pressedScrollPart[bar] == part) return;
  w->pressedScrollPart[bar] = part;
  w->frameUpdate = true;
  MarkPaint(*w);
}

// A press on the window's own scroll bar: steps with repeats for arrows and
// page areas (first after 250 ms, then every 50 ms while the press stays on
// the part), the thumb dragged with SB_THUMBTRACK and SB_THUMBPOSITION.
void TrackWindowScrollBar(HWND window, int32_t bar, POINT screenPoint) {
  // Geometry and scroll state are copied once under the lock. A thumb drag is measured against
  // this snapshot, so position changes made by the window's handler do not disturb it.
  const uint32_t message = bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
  ScrollParts parts;
  POINT origin;
  ScrollBarState state;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w) return;
    parts = ScrollBarParts(*w, bar);
    RECT r = ScreenRect(*w);
    origin = POINT{r.left, r.top};
    state = w->scroll[bar];
  }
  // The parts are relative to the window's corner, while the press arrives in screen coordinates.
  const POINT p{screenPoint.x - origin.x, screenPoint.y - origin.y};
  const int32_t part = ScrollPartAt(parts, p);
  if (part == 0) return;
  // Indexed by the part number. Entry 3 is a filler, since the thumb sends its own codes.
  static constexpr uint32_t kCodes[] = {0, SB_LINEUP, SB_LINEDOWN, 0, SB_PAGEUP, SB_PAGEDOWN};
  SetCapture(window);
  SetPressedScrollPart(window, bar, part);
  POINT last = screenPoint;
  // Recomputes the parts on each call, because the thumb moves as the window scrolls. Paging thus
  // pauses once the thumb arrives under the pointer.
  auto over = [&]() {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w) return false;
    ScrollParts now = ScrollBarParts(*w, bar);
    RECT r = ScreenRect(*w);
    return ScrollPartAt(now, POINT{last.x - r.left, last.y - r.top}) == part;
  };
  constexpr uintptr_t kRepeatTimer = 0xFFF0;
  // Lives until the timer is stopped below: the timer's copies refer to it.
  std::function<void()> repeat = [&, window]() {
    if (over()) SendMessage(window, message, kCodes[part], 0);
    StartSystemTimer(window, kRepeatTimer, 50, repeat);
  };
  if (part != 3) {
    // The first step is sent at once; only the repeats wait for the timer.
    SendMessage(window, message, kCodes[part], 0);
    StartSystemTimer(window, kRepeatTimer, 250, repeat);
  }
  const bool vertical = bar == SB_VERT;
  const int32_t pressAt = vertical ? screenPoint.y : screenPoint.x;
  const int32_t thumbAt = vertical ? parts.thumb.top : parts.thumb.left;
  const int32_t trackStart = vertical ? parts.arrowBefore.bottom : parts.arrowBefore.right;
  int32_t trackPos = state.pos;
  // Maps a pointer coordinate to a scroll position. With trackStart 16, thumbAt 16, a press at 20,
  // track 100 and thumbLength 20, room is 80. For min 0, max 199 and page 40 the range is 160. A
  // pointer at 60 puts the thumb at 56, which is 40 into the track, so the position is 40 * 160 /
  // 80 = 80.
  auto positionFor = [&](int32_t coordinate) {
    const int32_t room = parts.track - parts.thumbLength;
    const int32_t thumbTop = std::clamp(thumbAt + coordinate - pressAt, trackStart, trackStart + std::max(room, 0));
    // A thumb that fills the track has nowhere to go; this also keeps the division below away from
    // zero.
    if (room <= 0) return state.min;
    // Computed in 64 bits because max - min can exceed 32. A page of 0 counts as 1, so 0 to 100
    // without a page reaches 100, and a page larger than the range is cut to 0 below.
    const int64_t range =
        static_cast<int64_t>(state.max) - state.min + 1 - std::max<int64_t>(static_cast<int64_t>(state.page), 1);
    return static_cast<int32_t>(state.min + (thumbTop - trackStart) * std::max<int64_t>(range, 0) / room);
  };
  NestedLoop([&](const MSG& m) {
    if (GetCapture() != window || !IsWindow(window)) return false;
    if (m.message == WM_MOUSEMOVE || m.message == WM_NCMOUSEMOVE) {
      last = m.pt;
      if (part == 3) {
        const int32_t pos = positionFor(vertical ? m.pt.y : m.pt.x);
        // Pointer moves that map to the same position send nothing.
        if (pos != trackPos) {
          trackPos = pos;
          {
            Lock lock = Acquire();
            // Stored before the message goes out, so the handler can query the full position; the
            // message itself carries it only in its high word.
            if (WindowRecord* w = FindAny(window)) w->scroll[bar].trackPos = pos;
          }
          SendMessage(window, message, MakeWParam(SB_THUMBTRACK, static_cast<uint32_t>(pos)), 0);
        }
      }
      return true;
    }
    if (m.message == WM_LBUTTONUP || m.message == WM_NCLBUTTONUP) return false;
    if (IsMouseMessage(m.message)) return true;
    TranslateMessage(m);
    DispatchMessage(m);
    return true;
  });
  StopSystemTimer(window, kRepeatTimer);
  if (GetCapture() == window) ReleaseCapture();
  SetPressedScrollPart(window, bar, 0);
  // Handlers run during the loop may have destroyed the window; the closing messages are for a
  // living one.
  if (!IsWindow(window)) return;
  // The final position follows only a thumb drag, whereas SB_ENDSCROLL closes a press on any part.
  if (part == 3) SendMessage(window, message, MakeWParam(SB_THUMBPOSITION, static_cast<uint32_t>(trackPos)), 0);
  SendMessage(window, message, SB_ENDSCROLL, 0);
}

// Shows the system menu at `at`, or, when `atPoint` is false, at the lower left of the caption.
// The record is looked up in its own block, so the lock is free while the menu is tracked.
void OpenSystemMenu(HWND window, POINT at, bool atPoint) {
  HMENU menu = GetSystemMenu(window, false);
  if (!menu) return;
  if (!atPoint) {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w) return;
    RECT r = ScreenRect(*w);
    RECT c = CaptionRect(*w);
    // An empty caption rectangle falls back to the window's top left corner.
    at = POINT{r.left + (Graphics::IsRectEmpty(c) ? 0 : c.left), r.top + (Graphics::IsRectEmpty(c) ? 0 : c.bottom)};
  }
  PrepareSystemMenu(window, menu);
  int32_t command = TrackPopupMenu(menu, TPM_RETURNCMD, at.x, at.y, window);
  // TPM_RETURNCMD makes the call return the chosen command, with 0 for no choice. The window may
  // have gone while the menu was open. The command is posted, so it runs from the message queue
  // and not inside this call.
  if (command > 0 && IsWindow(window))
    PostMessage(window, WM_SYSCOMMAND, static_cast<WPARAM>(command), PointToLParam(at));
}

HWND TopLevel(HWND window) {
  Lock lock = Acquire();
  return TopLevelOf(window);
}

}  // namespace

// Handles what a window procedure passes on. State is looked up by handle under the lock and
// copied out, and the lock is released before messages are sent or observers are told, as these
// can call back into this code. A window that no longer exists gets a neutral answer.
LRESULT DefaultWindowProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      auto* cs = LParamToPtr<CREATESTRUCTW>(lParam);
      Lock lock = Acquire();
      if (WindowRecord* w = FindAny(window)) {
        if (cs && cs->lpszName) w->text = cs->lpszName;
      }
      // A result of 0 would make the creation of the window fail.
      return 1;
    }
    case WM_NCCALCSIZE: {
      Lock lock = Acquire();
      WindowRecord* w = FindAny(window);
      if (!w || !lParam) return 0;
      if (wParam) {
        auto* p = LParamToPtr<NCCALCSIZE_PARAMS>(lParam);
        // The first rectangle comes in as the window's and goes out as the client's. Both forms of
        // the message use the same computation; the other two rectangles are left as they are.
        p->rgrc[0] = ClientRectFor(w->style, w->exStyle, p->rgrc[0]);
      } else {
        auto* r = LParamToPtr<RECT>(lParam);
        *r = ClientRectFor(w->style, w->exStyle, *r);
      }
      return 0;
    }
    case WM_NCHITTEST: {
      Lock lock = Acquire();
      WindowRecord* w = FindAny(window);
      return w ? DefaultHitTest(*w, PointFromLParam(lParam)) : HTNOWHERE;
    }
    case WM_NCPAINT:
      PaintNonClient(window);
      return 0;
    case WM_NCACTIVATE: {
      Lock lock = Acquire();
      if (WindowRecord* w = FindAny(window)) {
        w->activeFrame = wParam != 0;
        w->frameUpdate = true;
        MarkPaint(*w);
      }
      // A nonzero result lets the change of activation go ahead.
      return 1;
    }
    case WM_ERASEBKGND:
      return DefaultEraseBackground(window, FromParam<HDC>(wParam)) ? 1 : 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // The empty pair validates the update region; otherwise WM_PAINT would keep coming back.
      BeginPaint(window, &ps);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_SETTEXT: {
      const char16_t* text = LParamToPtr<const char16_t>(lParam);
      {
        Lock lock = Acquire();
        WindowRecord* w = FindAny(window);
        if (!w) return 0;
        // A null pointer clears the text.
        w->text = text ? text : u"";
        // WS_CAPTION consists of two bits, so both are compared; a window with only WS_BORDER has
        // no caption text to redraw.
        if ((w->style & WS_CAPTION) == WS_CAPTION) {
          w->frameUpdate = true;
          MarkPaint(*w);
        }
      }
      NotifyObservers([&](WindowObserver& o) { o.WindowTextChanged(window); });
      return 1;
    }
    case WM_GETTEXT: {
      auto* buffer = LParamToPtr<char16_t>(lParam);
      const size_t room = static_cast<size_t>(wParam);
      if (!buffer || room == 0) return 0;
      Lock lock = Acquire();
      WindowRecord* w = FindAny(window);
      if (!w) {
        buffer[0] = 0;
        return 0;
      }
      // One place is kept for the terminator. With room for 5, a text of 6 units is cut to 4, and
      // 4 is returned.
      const size_t n = std::min(w->text.size(), room - 1);
      std::memcpy(buffer, w->text.data(), n * sizeof(char16_t));
      buffer[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      Lock lock = Acquire();
      WindowRecord* w = FindAny(window);
      return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_GETICON: {
      Lock lock = Acquire();
      WindowRecord* w = FindAny(window);
      if (!w) return 0;
      if (wParam == ICON_BIG) return w->bigIcon.Value();
      if (wParam == ICON_SMALL) return w->smallIcon.Value();
      // ICON_SMALL2 asks for the icon in effect: the window's own small icon, then the small icon
      // of the class, then its normal icon. The two requests above report only what was set on the
      // window.
      if (wParam == ICON_SMALL2) {
        if (w->smallIcon) return w->smallIcon.Value();
        if (w->windowClass && w->windowClass->smallIcon) return w->windowClass->smallIcon.Value();
        return w->windowClass ? w->windowClass->icon.Value() : 0;
      }
      return 0;
    }
    case WM_SETICON: {
      LRESULT old = 0;
      {
        Lock lock = Acquire();
        WindowRecord* w = FindAny(window);
        if (!w) return 0;
        HICON icon = FromParam<HICON>(lParam);
        if (wParam == ICON_BIG) {
          old = w->bigIcon.Value();
          w->bigIcon = icon;
        } else if (wParam == ICON_SMALL) {
          old = w->smallIcon.Value();
          w->smallIcon = icon;
        } else {
          return 0;
        }
        w->frameUpdate = true;
        MarkPaint(*w);
      }
      NotifyObservers([&](WindowObserver& o) { o.WindowIconChanged(window); });
      return old;
    }
    case WM_WINDOWPOSCHANGING: {
      auto* wp = LParamToPtr<WINDOWPOS>(lParam);
      if (!wp || (wp->flags & SWP_NOSIZE)) return 0;
      MINMAXINFO mmi;
      {
        Lock lock = Acquire();
        WindowRecord* w = FindAny(window);
        // Track limits apply only to resizable windows without a parent in the restored state;
        // minimized and maximized sizes pass unchanged.
        if (!w || w->parent || !(w->style & WS_THICKFRAME) || (w->style & (WS_MINIMIZE | WS_MAXIMIZE))) return 0;
        FillMinMaxInfo(*w, &mmi);
      }
      SendMessage(window, WM_GETMINMAXINFO, 0, PtrToLParam(&mmi));
      // Writing to `wp` changes the size about to be applied. As in the sizing loop, the upper
      // bound is kept at or above the lower one.
      wp->cx = std::clamp(wp->cx, mmi.ptMinTrackSize.x, std::max(mmi.ptMinTrackSize.x, mmi.ptMaxTrackSize.x));
      wp->cy = std::clamp(wp->cy, mmi.ptMinTrackSize.y, std::max(mmi.ptMinTrackSize.y, mmi.ptMaxTrackSize.y));
      return 0;
    }
    case WM_WINDOWPOSCHANGED: {
      auto* wp = LParamToPtr<WINDOWPOS>(lParam);
      if (!wp) return 0;
      RECT client, win;
      uint32_t style;
      {
        Lock lock = Acquire();
        WindowRecord* w = FindAny(window);
        if (!w) return 0;
        client = w->client;
        win = w->window;
        style = w->style;
      }
      if (!(wp->flags & SWP_NOCLIENTMOVE)) {
        // `client` is relative to the window's corner, so the sum gives the client origin that
        // WM_MOVE reports.
        SendMessage(window, WM_MOVE, 0, MakeLParam(win.left + client.left, win.top + client.top));
      }
      if (!(wp->flags & SWP_NOCLIENTSIZE)) {
        // The minimized bit is tested first, so a window with both bits set reports
        // SIZE_MINIMIZED.
        const WPARAM kind =
            (style & WS_MINIMIZE) ? SIZE_MINIMIZED : ((style & WS_MAXIMIZE) ? SIZE_MAXIMIZED : SIZE_RESTORED);
        SendMessage(window, WM_SIZE, kind, MakeLParam(client.Width(), client.Height()));
      }
      return 0;
    }
    case WM_ACTIVATE:
      // The high word is nonzero for a minimized window, which does not take the focus. A focus
      // already on the window or one of its children is kept.
      if (LoWord(wParam) != WA_INACTIVE && !HiWord(wParam)) {
        HWND focus = GetFocus();
        if (focus != window && !IsChild(window, focus)) SetFocus(window);
      }
      return 0;
    case WM_MOUSEACTIVATE: {
      HWND parent;
      {
        Lock lock = Acquire();
        WindowRecord* w = FindAny(window);
        parent = w ? w->parent : HWND{};
      }
      if (parent) {
        // The parent is asked first, and any nonzero answer from it decides. Since parents may end
        // up here too, the question can climb the whole chain.
        LRESULT r = SendMessage(parent, WM_MOUSEACTIVATE, wParam, lParam);
        if (r) return r;
      }
      return MA_ACTIVATE;
    }
    case WM_SETCURSOR: {
      HWND parent;
      HCURSOR cursor;
      {
        Lock lock = Acquire();
        WindowRecord* w = FindAny(window);
        parent = w ? w->parent : HWND{};
        cursor = w && w->windowClass ? w->windowClass->cursor : HCURSOR{};
      }
      // The parent may set the cursor and stop the search by answering nonzero. Otherwise the
      // class cursor is used, and only over the client area.
      if (parent && SendMessage(parent, WM_SETCURSOR, wParam, lParam)) return 1;
      if (SignedLoWord(lParam) == HTCLIENT && cursor) {
        SetCursor(cursor);
        return 1;
      }
      return 0;
    }
    case WM_MOUSEWHEEL:
    case WM_CONTEXTMENU: {
      HWND parent;
      {
        Lock lock = Acquire();
        WindowRecord* w = FindAny(window);
        parent = w ? w->parent : HWND{};
      }
      // Unhandled wheel and context menu messages climb to the parent until a window takes them or
      // there is no parent left.
      return parent ? SendMessage(parent, message, wParam, lParam) : 0;
    }
    case WM_CANCELMODE:
      if (GetCapture() == window) ReleaseCapture();
      return 0;
    case WM_SYSCOMMAND: {
      // The low four bits carry extra detail, such as the sizing edge, and must be masked off to
      // compare commands. MoveSizeLoop below gets the unmasked value because it needs them.
      const uint32_t command = static_cast<uint32_t>(wParam) & 0xFFF0;
      switch (command) {
        case SC_CLOSE:
          SendMessage(window, WM_CLOSE, 0, 0);
          return 0;
        case SC_MINIMIZE:
          ShowWindow(window, SW_MINIMIZE);
          return 0;
        case SC_MAXIMIZE:
          ShowWindow(window, SW_MAXIMIZE);
          return 0;
        case SC_RESTORE:
          ShowWindow(window, SW_RESTORE);
          return 0;
        case SC_MOVE:
        case SC_SIZE:
          MoveSizeLoop(window, static_cast<uint32_t>(wParam));
          return 0;
        case SC_KEYMENU:
        case SC_MOUSEMENU:
          OpenSystemMenu(window, POINT{}, false);
          return 0;
        default:
          return 0;
      }
    }
    case WM_NCLBUTTONDOWN: {
      const LRESULT hit = static_cast<LRESULT>(wParam);
      if (hit == HTCAPTION) {
        // The added HTCAPTION makes the low bits nonzero, which selects mouse mode in
        // MoveSizeLoop.
        if (!IsZoomed(window)) SendMessage(window, WM_SYSCOMMAND, SC_MOVE + HTCAPTION, lParam);
      } else if (hit >= HTLEFT && hit <= HTBOTTOMRIGHT) {
        // Turns the hit code into the edge number: HTLEFT (10) gives WMSZ_LEFT (1) and
        // HTBOTTOMRIGHT (17) gives WMSZ_BOTTOMRIGHT (8). This relies on both sets of constants
        // having the same order.
        SendMessage(window, WM_SYSCOMMAND, SC_SIZE + static_cast<uint32_t>(hit - HTLEFT + WMSZ_LEFT), lParam);
      } else if (hit == HTCLOSE || hit == HTMINBUTTON || hit == HTMAXBUTTON) {
        const uint32_t style = GetWindowStyle(window);
        uint32_t command = SC_CLOSE;
        bool enabled;
        if (hit == HTCLOSE) {
          enabled = SystemCommandEnabled(window, SC_CLOSE);
        } else if (hit == HTMINBUTTON) {
          command = SC_MINIMIZE;
          enabled = (style & WS_MINIMIZEBOX) != 0;
        } else {
          // The same button restores a window that is already maximized.
          command = (style & WS_MAXIMIZE) ? SC_RESTORE : SC_MAXIMIZE;
          enabled = (style & WS_MAXIMIZEBOX) != 0;
        }
        // A disabled button is not tracked at all. The command is sent only for a release over the
        // button, and only if the window outlived the nested loop.
        if (enabled && TrackCaptionButton(window, hit) && IsWindow(window)) {
          SendMessage(window, WM_SYSCOMMAND, command, lParam);
        }
      } else if (hit == HTSYSMENU) {
        SendMessage(window, WM_SYSCOMMAND, SC_MOUSEMENU + HTSYSMENU, lParam);
      } else if (hit == HTVSCROLL || hit == HTHSCROLL) {
        TrackWindowScrollBar(window, hit == HTVSCROLL ? SB_VERT : SB_HORZ, PointFromLParam(lParam));
      }
      return 0;
    }
    case WM_NCLBUTTONDBLCLK: {
      const LRESULT hit = static_cast<LRESULT>(wParam);
      if (hit == HTCAPTION && (GetWindowStyle(window) & WS_MAXIMIZEBOX)) {
        // A double click on the caption toggles between maximized and restored, provided the
        // window has a maximize box.
        SendMessage(window, WM_SYSCOMMAND, IsZoomed(window) ? SC_RESTORE : SC_MAXIMIZE, lParam);
      } else if (hit == HTSYSMENU) {
        SendMessage(window, WM_SYSCOMMAND, SC_CLOSE, lParam);
      } else if (hit == HTVSCROLL || hit == HTHSCROLL || hit == HTCLOSE || hit == HTMINBUTTON || hit == HTMAXBUTTON ||
                 (hit >= HTLEFT && hit <= HTBOTTOMRIGHT)) {
        // A quick second press on a button, a scroll bar or the frame acts as a press.
        return DefaultWindowProcedure(window, WM_NCLBUTTONDOWN, wParam, lParam);
      }
      return 0;
    }
    case WM_NCRBUTTONUP: {
      const LRESULT hit = static_cast<LRESULT>(wParam);
      if (hit == HTCAPTION || hit == HTSYSMENU) OpenSystemMenu(window, PointFromLParam(lParam), true);
      return 0;
    }
    case WM_SYSKEYDOWN:
      // Bit 29 of lParam is set while Alt is held. The command goes to the top-level window, so
      // Alt+F4 works with the focus in a child.
      if (wParam == VK_F4 && (lParam & (1 << 29))) {
        SendMessage(TopLevel(window), WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_SYSCHAR:
      if (wParam == u' ' && (lParam & (1 << 29))) {
        // Alt+Space opens the system menu of the top-level window, placed below its caption by
        // OpenSystemMenu.
        SendMessage(TopLevel(window), WM_SYSCOMMAND, SC_KEYMENU, u' ');
      }
      return 0;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      // The result is the handle of the background brush, returned as a number.
      return DefaultControlColor(message, FromParam<HDC>(wParam)).Value();
    case WM_DEVICECHANGE:
      return 1;
    default:
      return 0;
  }
}

}  // namespace Platform::Window
