// Injected input: routing to threads, hit testing, activation on a press,
// double-clicks, key states, leaving and hovering.

#include "Platform/Window/Input.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace Internal {

namespace {

// Scan codes run along the rows of a US keyboard, so a letter's code is the row's base plus its
// place: 'E' is at index 2 of the first row and gives 0x10 + 2 = 0x12. A key without an entry
// gives 0, which leaves the scan code bits of lParam empty.
uint32_t ScanCode(uint32_t vk) {
  static const char kRow1[] = "QWERTYUIOP";
  static const char kRow2[] = "ASDFGHJKL";
  static const char kRow3[] = "ZXCVBNM";
  for (int i = 0; kRow1[i]; ++i)
    if (static_cast<uint32_t>(kRow1[i]) == vk) return 0x10 + static_cast<uint32_t>(i);
  for (int i = 0; kRow2[i]; ++i)
    if (static_cast<uint32_t>(kRow2[i]) == vk) return 0x1E + static_cast<uint32_t>(i);
  for (int i = 0; kRow3[i]; ++i)
    if (static_cast<uint32_t>(kRow3[i]) == vk) return 0x2C + static_cast<uint32_t>(i);
  // '1' to '9' take 0x02 to 0x0A. '0' needs its own case because it follows '9' on the keyboard
  // (0x0B) but precedes '1' in character order.
  if (vk >= '1' && vk <= '9') return 0x02 + (vk - '1');
  if (vk >= VK_F1 && vk <= VK_F1 + 9) return 0x3B + (vk - VK_F1);
  switch (vk) {
    case '0':
      return 0x0B;
    case VK_ESCAPE:
      return 0x01;
    case VK_BACK:
      return 0x0E;
    case VK_TAB:
      return 0x0F;
    case VK_RETURN:
      return 0x1C;
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL:
      return 0x1D;
    case VK_SHIFT:
    case VK_LSHIFT:
      return 0x2A;
    case VK_RSHIFT:
      return 0x36;
    case VK_MENU:
    case VK_LMENU:
    case VK_RMENU:
      return 0x38;
    case VK_SPACE:
      return 0x39;
    case VK_HOME:
      return 0x47;
    case VK_UP:
      return 0x48;
    case VK_PRIOR:
      return 0x49;
    case VK_LEFT:
      return 0x4B;
    case VK_RIGHT:
      return 0x4D;
    case VK_END:
      return 0x4F;
    case VK_DOWN:
      return 0x50;
    case VK_NEXT:
      return 0x51;
    case VK_INSERT:
      return 0x52;
    case VK_DELETE:
      return 0x53;
    default:
      return 0;
  }
}

// The range test relies on Page Up, Page Down, End, Home and the four arrows having consecutive
// virtual key codes. The answer becomes bit 24 of a key message's lParam.
bool IsExtendedKey(uint32_t vk) {
  return (vk >= VK_PRIOR && vk <= VK_DOWN) || vk == VK_INSERT || vk == VK_DELETE || vk == VK_RCONTROL || vk == VK_RMENU;
}

// The generic key a left or right one also counts as.
uint32_t GenericKey(uint32_t vk) {
  switch (vk) {
    case VK_LSHIFT:
    case VK_RSHIFT:
      return VK_SHIFT;
    case VK_LCONTROL:
    case VK_RCONTROL:
      return VK_CONTROL;
    case VK_LMENU:
    case VK_RMENU:
      return VK_MENU;
    default:
      return 0;
  }
}

uint32_t ButtonKey(MouseButton b) {
  switch (b) {
    case MouseButton::Right:
      return VK_RBUTTON;
    case MouseButton::Middle:
      return VK_MBUTTON;
    default:
      return VK_LBUTTON;
  }
}

uint32_t ButtonMessage(MouseButton b, bool down) {
  switch (b) {
    case MouseButton::Right:
      return down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    case MouseButton::Middle:
      return down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    default:
      return down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
  }
}

// Builds the MK_* mask from the state at injection time, not from a thread's own key table.
// Testing only the generic Shift and Control is enough because InjectInput also sets these for a
// left or right key.
uint32_t MouseKeys(const System& s) {
  uint32_t k = 0;
  if (s.asyncKeys[VK_LBUTTON] & 0x80) k |= MK_LBUTTON;
  if (s.asyncKeys[VK_RBUTTON] & 0x80) k |= MK_RBUTTON;
  if (s.asyncKeys[VK_MBUTTON] & 0x80) k |= MK_MBUTTON;
  if (s.asyncKeys[VK_SHIFT] & 0x80) k |= MK_SHIFT;
  if (s.asyncKeys[VK_CONTROL] & 0x80) k |= MK_CONTROL;
  return k;
}

bool IsButtonDown(uint32_t message) {
  return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN;
}

// The lock must be held. A window whose thread has ended is skipped silently; otherwise the
// message carries the present time and cursor position, not those of the input that caused it.
void PostToWindowLocked(WindowRecord& w, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (!w.queue || !w.queue->alive) return;
  MSG m;
  m.hwnd = w.handle;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = NowTime();
  m.pt = Sys().cursor;
  Internal::PostLocked(*w.queue, m);
}

// The tracked window learns that the mouse left it (lock held).
void Leave() {
  System& s = Sys();
  TrackState t = s.tracking;
  // Tracking is cleared before the message is posted, so a request yields at most one leave
  // message. An armed hover goes with it, even if no leave was asked for.
  s.tracking = TrackState{};
  if (!t.window || !(t.flags & TME_LEAVE)) return;
  if (WindowRecord* w = FindAny(t.window)) {
    PostToWindowLocked(*w, (t.flags & TME_NONCLIENT) ? WM_NCMOUSELEAVE : WM_MOUSELEAVE, 0, 0);
  }
}

// A move over `target` (lock held): leaving another window, restarting the
// hover time when the mouse left the hover rectangle.
void TrackMove(HWND target) {
  System& s = Sys();
  TrackState& t = s.tracking;
  if (!t.window) return;
  if (t.window != target) {
    Leave();
    return;
  }
  // The hover rectangle is centred on hoverOrigin and reaches half the metric each way. With a
  // metric of 4, a move of 2 pixels keeps the timer running, while 3 pixels moves the origin to
  // the cursor and restarts the full hover time.
  if (t.hoverArmed) {
    const int32_t hx = s.metrics[SM_CXMOUSEHOVER] / 2, hy = s.metrics[SM_CYMOUSEHOVER] / 2;
    if (std::abs(s.cursor.x - t.hoverOrigin.x) > hx || std::abs(s.cursor.y - t.hoverOrigin.y) > hy) {
      t.hoverOrigin = s.cursor;
      t.hoverDue = NowMs() + t.hoverTime;
    }
  }
}

}  // namespace

// Posts the hover message once its time has come, but only when `q` belongs to the tracked
// window's thread. The Lock parameter is unused and shows that the caller holds the lock.
void CheckHover(ThreadQueue& q, Lock&) {
  System& s = Sys();
  TrackState& t = s.tracking;
  if (!t.window || !t.hoverArmed || t.hoverDue > NowMs()) return;
  WindowRecord* w = FindAny(t.window);
  if (!w || w->queue.get() != &q) return;
  // Hover fires once per request. It is disarmed before the position check, so it is also used up
  // when the mouse turns out to be over another window without capture.
  t.hoverArmed = false;
  if (WindowFromPointLocked(s.cursor, HWND{}) != t.window && s.capture != t.window) return;
  if (t.flags & TME_NONCLIENT) {
    PostToWindowLocked(*w, WM_NCMOUSEHOVER, static_cast<WPARAM>(DefaultHitTest(*w, s.cursor)), PointToLParam(s.cursor));
  } else {
    POINT o = ClientOrigin(*w);
    PostToWindowLocked(*w, WM_MOUSEHOVER, MouseKeys(s), MakeLParam(s.cursor.x - o.x, s.cursor.y - o.y));
  }
}

// The largest value stands for "no hover for this thread", so it never wins when the earliest of
// several due times is picked.
int64_t HoverDue(const ThreadQueue& q) {
  const TrackState& t = Sys().tracking;
  if (!t.window || !t.hoverArmed) return std::numeric_limits<int64_t>::max();
  WindowRecord* w = FindAny(t.window);
  if (!w || w->queue.get() != &q) return std::numeric_limits<int64_t>::max();
  return t.hoverDue;
}

// Updates the thread's own key table from a message, which is what GetKeyState reads. It is
// separate from asyncKeys, which InjectInput changes at once; the two differ while input is still
// queued.
void TakeInputState(ThreadQueue& q, const MSG& m) {
  auto press = [&](uint32_t vk) {
    if (vk > 255) return;
    // The toggle bit flips only when the key goes from up to down, so auto-repeat leaves it alone.
    // From 0x00, a press gives 0x81, a repeat keeps 0x81, the release gives 0x01 and the next
    // press gives 0x80.
    if (!(q.keys[vk] & 0x80)) q.keys[vk] ^= 0x01;
    q.keys[vk] |= 0x80;
  };
  auto release = [&](uint32_t vk) {
    if (vk > 255) return;
    q.keys[vk] &= static_cast<uint8_t>(~0x80);
  };
  switch (m.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      const uint32_t vk = static_cast<uint32_t>(m.wParam);
      press(vk);
      if (uint32_t g = GenericKey(vk)) press(g);
      return;
    }
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      const uint32_t vk = static_cast<uint32_t>(m.wParam);
      release(vk);
      if (uint32_t g = GenericKey(vk)) release(g);
      return;
    }
    default:
      break;
  }
  // A double-click message replaces the second button-down message, so it has to count as a press
  // too. Frame (WM_NC*) messages change the same button state as client ones.
  switch (m.message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
      press(VK_LBUTTON);
      break;
    case WM_LBUTTONUP:
    case WM_NCLBUTTONUP:
      release(VK_LBUTTON);
      break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONDBLCLK:
      press(VK_RBUTTON);
      break;
    case WM_RBUTTONUP:
    case WM_NCRBUTTONUP:
      release(VK_RBUTTON);
      break;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
    case WM_NCMBUTTONDOWN:
    case WM_NCMBUTTONDBLCLK:
      press(VK_MBUTTON);
      break;
    case WM_MBUTTONUP:
    case WM_NCMBUTTONUP:
      release(VK_MBUTTON);
      break;
    default:
      break;
  }
}

// Turns one raw record into at most one message in the calling thread's cooked list, or passes it
// to another thread, or drops it. The lock is taken in short scopes and released around each
// SendMessage, because window procedures run there and may destroy the target; hence the repeated
// IsWindow checks.
void CookInput(const InputRecord& record) {
  if (record.kind == InputClass::Activate) {
    HWND top;
    {
      Lock lock = Acquire();
      top = TopLevelOf(record.target);
    }
    if (top) ActivateForInput(top, false);
    return;
  }
  if (record.kind == InputClass::Deactivate) {
    DeactivateForeground();
    return;
  }
  if (record.kind == InputClass::Key || record.kind == InputClass::Character) {
    Lock lock = Acquire();
    ThreadQueue* q = CurrentQueue();
    // The receiver is chosen when the event is taken, not when it was injected, so a focus change
    // made while handling one key already applies to the next. Without a focus window the active
    // window gets it.
    HWND target = q->focus ? q->focus : q->active;
    if (!target || !FindAny(target)) return;
    MSG m;
    m.hwnd = target;
    m.message = record.message;
    // Keys that reach the active window for lack of a focus become system keys. Character records
    // keep their message.
    if (record.kind == InputClass::Key && !q->focus) {
      if (m.message == WM_KEYDOWN) m.message = WM_SYSKEYDOWN;
      if (m.message == WM_KEYUP) m.message = WM_SYSKEYUP;
    }
    m.wParam = record.wParam;
    m.lParam = record.lParam;
    m.time = record.time;
    m.pt = record.point;
    q->cooked.push_back(m);
    return;
  }

  // The wheel follows the focus, not the window under the cursor, and its lParam holds screen
  // coordinates.
  if (record.message == WM_MOUSEWHEEL) {
    Lock lock = Acquire();
    ThreadQueue* q = CurrentQueue();
    HWND target = q->focus ? q->focus : q->active;
    if (!target || !FindAny(target)) return;
    MSG m;
    m.hwnd = target;
    m.message = WM_MOUSEWHEEL;
    m.wParam = record.wParam;
    m.lParam = PointToLParam(record.point);
    m.time = record.time;
    m.pt = record.point;
    q->cooked.push_back(m);
    return;
  }

  HWND target = record.target;
  bool captured = record.captured;
  {
    // A capture taken since the event was queued takes the event: the
    // target is decided when the event is taken, as live input would be.
    Lock lock = Acquire();
    WindowRecord* c = FindAny(Sys().capture);
    if (c && !captured) {
      // The capture window belongs to another thread, so the record moves to that thread's queue.
      // Marking it as captured keeps that thread from routing or hit testing it again.
      if (c->queue.get() != CurrentQueue()) {
        InputRecord moved = record;
        moved.target = c->handle;
        moved.captured = true;
        if (c->queue->alive) {
          c->queue->input.push_back(moved);
          c->queue->wake.notify_all();
        }
        return;
      }
      target = c->handle;
      captured = true;
    }
  }
  // A captured event skips WM_NCHITTEST and keeps HTCLIENT, so the capture window gets client
  // messages even when the point lies outside it; the coordinates may then be negative.
  LRESULT hit = HTCLIENT;
  // Each HTTRANSPARENT answer passes the event on to another window at the point. The limit of 16
  // ends the search if windows keep answering that way, and the event is then dropped below.
  for (int hop = 0; hop < 16; ++hop) {
    if (!IsWindow(target)) return;
    if (captured) break;
    hit = SendMessage(target, WM_NCHITTEST, 0, PointToLParam(record.point));
    if (hit != HTTRANSPARENT) break;
    Lock lock = Acquire();
    HWND next = WindowFromPointLocked(record.point, target);
    WindowRecord* n = FindAny(next);
    if (!n) return;
    // A window of another thread must be asked on its own thread, so the record moves there
    // uncaptured and the hit test starts afresh.
    if (n->queue.get() != CurrentQueue()) {
      InputRecord moved = record;
      moved.target = next;
      n->queue->input.push_back(moved);
      n->queue->wake.notify_all();
      return;
    }
    target = next;
  }
  if (hit == HTNOWHERE || hit == HTERROR || hit == HTTRANSPARENT) return;

  uint32_t message = record.message;
  const bool down = IsButtonDown(message);
  {
    Lock lock = Acquire();
    System& s = Sys();
    // Moving from the client area to the frame (or back) is leaving for
    // tracking of the other kind.
    if (message == WM_MOUSEMOVE && s.tracking.window == target) {
      const bool nonClientTracking = (s.tracking.flags & TME_NONCLIENT) != 0;
      // True when the two kinds differ: a hit on HTCLIENT with frame tracking (true == true), or a
      // hit on the caption with client tracking (false == false).
      if ((hit == HTCLIENT) == nonClientTracking) Leave();
    }
  }

  if (down && !captured) {
    HWND top;
    bool active;
    {
      Lock lock = Acquire();
      top = TopLevelOf(target);
      // Both conditions are needed: the top-level window may be active in its thread while another
      // thread's window is in the foreground, and the press must still activate it.
      active = Sys().foreground == top && CurrentQueue()->active == top;
    }
    if (!active && top) {
      LRESULT ma = SendMessage(target, WM_MOUSEACTIVATE, ToParam(top),
                               MakeLParam(static_cast<int32_t>(hit), static_cast<int32_t>(message)));
      // The answer decides two things separately: whether to activate, and whether the press is
      // swallowed. MA_NOACTIVATE does neither, so the press still reaches the target.
      if (ma == MA_ACTIVATE || ma == MA_ACTIVATEANDEAT) ActivateForInput(top, true);
      if (ma == MA_ACTIVATEANDEAT || ma == MA_NOACTIVATEANDEAT) return;
      if (!IsWindow(target)) return;
    }
  }
  // The window may choose its cursor before it sees the mouse message. Under capture this is
  // skipped, so the shape stays as it was.
  if (!captured) {
    SendMessage(target, WM_SETCURSOR, ToParam(target),
                MakeLParam(static_cast<int32_t>(hit), static_cast<int32_t>(message)));
    if (!IsWindow(target)) return;
  }

  Lock lock = Acquire();
  ThreadQueue* q = CurrentQueue();
  // The record is looked up anew because the lock was released since the last check and the window
  // may be gone.
  WindowRecord* w = FindAny(target);
  if (!w) return;
  System& s = Sys();
  if (down) {
    ClickRecord& last = q->lastClick;
    // On the frame double-clicks are always recognised; in the client area the class must ask for
    // them with CS_DBLCLKS.
    const bool wantsDouble = hit != HTCLIENT || (w->windowClass && (w->windowClass->style & CS_DBLCLKS));
    const uint32_t interval = static_cast<uint32_t>(s.metrics[SM_DOUBLECLICKTIME]);
    // Both presses must hit the same window with the same button, agree on client or frame, and
    // lie close in time and place. With a width metric of 4, the second press may be at most 2
    // pixels to either side.
    const bool isDouble = wantsDouble && last.window == target && last.message == message &&
                          (hit == HTCLIENT) == (last.hit == HTCLIENT) && record.time - last.time <= interval &&
                          std::abs(record.point.x - last.point.x) <= s.metrics[SM_CXDOUBLECLK] / 2 &&
                          std::abs(record.point.y - last.point.y) <= s.metrics[SM_CYDOUBLECLK] / 2;
    if (isDouble) {
      message += 2;  // WM_xBUTTONDBLCLK
      // Forgetting the click makes a third quick press a plain one instead of a second
      // double-click.
      last = ClickRecord{};
    } else {
      last = ClickRecord{target, message, record.time, record.point, hit};
    }
  }
  MSG m;
  m.hwnd = target;
  m.time = record.time;
  m.pt = record.point;
  if (hit == HTCLIENT) {
    POINT o = ClientOrigin(*w);
    m.message = message;
    m.wParam = record.wParam;
    m.lParam = MakeLParam(record.point.x - o.x, record.point.y - o.y);
  } else {
    // Client and frame mouse messages are laid out in the same order, so one offset converts them:
    // WM_LBUTTONDOWN 0x0201 - (0x0200 - 0x00A0) = 0x00A1, WM_NCLBUTTONDOWN. Here wParam carries
    // the hit code and lParam screen coordinates.
    m.message = message - (WM_MOUSEMOVE - WM_NCMOUSEMOVE);
    m.wParam = static_cast<WPARAM>(hit);
    m.lParam = PointToLParam(record.point);
  }
  q->cooked.push_back(m);
}

void ActivateForInput(HWND topLevel, bool byMouse);

}  // namespace Internal

// Updates the shared key, cursor and tracking state at once, then queues a record for the thread
// that CookInput will run on. False means that no thread took the event; the state changes made
// before that point remain.
bool InjectInput(const InputEvent& event) {
  Lock lock = Acquire();
  System& s = Sys();
  InputRecord r;
  r.time = NowTime();
  r.point = s.cursor;
  auto foregroundQueue = [&]() -> ThreadQueue* {
    WindowRecord* f = FindAny(s.foreground);
    return f && f->queue && f->queue->alive ? f->queue.get() : nullptr;
  };
  switch (event.kind) {
    case InputKind::KeyDown:
    case InputKind::KeyUp: {
      const uint32_t vk = event.key & 0xFF;
      const bool down = event.kind == InputKind::KeyDown;
      // Read before the state changes, since it becomes bit 30 of lParam: set for an auto-repeat
      // and for a normal release.
      const bool wasDown = (s.asyncKeys[vk] & 0x80) != 0;
      auto set = [&](uint32_t k) {
        if (down) {
          // Bit 0x01 means "pressed since last asked" and is cleared by GetAsyncKeyState. Only a
          // fresh press sets it, not a repeat.
          if (!(s.asyncKeys[k] & 0x80)) s.asyncKeys[k] |= 0x01;
          s.asyncKeys[k] |= 0x80;
        } else {
          s.asyncKeys[k] &= static_cast<uint8_t>(~0x80);
        }
      };
      set(vk);
      if (uint32_t g = GenericKey(vk)) set(g);
      const bool alt = (s.asyncKeys[VK_MENU] & 0x80) != 0;
      const bool control = (s.asyncKeys[VK_CONTROL] & 0x80) != 0;
      // Alt together with Control is not a system key, which keeps AltGr combinations ordinary.
      // The Alt keys are listed by themselves because on their release `alt` is already false.
      const bool system = (alt && !control) || vk == VK_F10 || vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU;
      r.kind = InputClass::Key;
      r.message = down ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
      r.wParam = vk;
      // Bit 0 is a repeat count of 1 and bits 16 to 23 hold the scan code. Pressing the left arrow
      // gives 0x014B0001 (scan code 0x4B, extended bit 24); releasing it adds bits 30 and 31,
      // giving 0xC14B0001.
      uint32_t l = 1u | (ScanCode(vk) << 16);
      if (IsExtendedKey(vk)) l |= 1u << 24;
      if (alt) l |= 1u << 29;
      if (wasDown) l |= 1u << 30;
      if (!down) l |= 1u << 31;
      r.lParam = static_cast<LPARAM>(l);
      ThreadQueue* q = foregroundQueue();
      if (!q) return false;
      q->input.push_back(r);
      q->wake.notify_all();
      return true;
    }
    case InputKind::Character: {
      r.kind = InputClass::Character;
      r.message = WM_CHAR;
      r.wParam = event.character;
      r.lParam = 1;
      ThreadQueue* q = foregroundQueue();
      if (!q) return false;
      q->input.push_back(r);
      q->wake.notify_all();
      return true;
    }
    case InputKind::PointerLeave:
      Leave();
      s.lastMouseWindow = HWND{};
      return true;
    case InputKind::Activate:
    case InputKind::OtherProgramActivated: {
      // Activation is queued, not done here, so that it runs on the window's own thread. When
      // another program comes to the front, our foreground window's thread is the one to tell;
      // without such a window the call fails.
      WindowRecord* w = FindAny(event.kind == InputKind::Activate ? event.window : s.foreground);
      if (!w || !w->queue || !w->queue->alive) return false;
      r.kind = event.kind == InputKind::Activate ? InputClass::Activate : InputClass::Deactivate;
      r.target = w->handle;
      w->queue->input.push_back(r);
      w->queue->wake.notify_all();
      return true;
    }
    case InputKind::MouseMove:
    case InputKind::ButtonDown:
    case InputKind::ButtonUp:
    case InputKind::Wheel:
      break;
  }

  s.cursor = event.point;
  r.point = event.point;
  r.kind = InputClass::Mouse;
  // The button state changes before MouseKeys reads it, so wParam includes a button just pressed
  // and lacks one just released.
  if (event.kind == InputKind::ButtonDown || event.kind == InputKind::ButtonUp) {
    const uint32_t k = ButtonKey(event.button);
    if (event.kind == InputKind::ButtonDown) {
      if (!(s.asyncKeys[k] & 0x80)) s.asyncKeys[k] |= 0x01;
      s.asyncKeys[k] |= 0x80;
    } else {
      s.asyncKeys[k] &= static_cast<uint8_t>(~0x80);
    }
  }
  if (event.kind == InputKind::Wheel) {
    r.message = WM_MOUSEWHEEL;
    // The cast to 16 bits keeps the sign pattern of a backward turn: -120 becomes 0xFF88 in the
    // high word, which SignedHiWord reads back as -120.
    r.wParam = MakeWParam(MouseKeys(s), static_cast<uint32_t>(static_cast<uint16_t>(event.wheelDelta)));
    ThreadQueue* q = foregroundQueue();
    if (!q) return false;
    q->input.push_back(r);
    q->wake.notify_all();
    return true;
  }
  r.message = event.kind == InputKind::MouseMove ? WM_MOUSEMOVE
                                                 : ButtonMessage(event.button, event.kind == InputKind::ButtonDown);
  r.wParam = MouseKeys(s);
  HWND target;
  // A capture whose window no longer exists is ignored, and the event goes to the window under the
  // point.
  if (s.capture && FindAny(s.capture)) {
    target = s.capture;
    r.captured = true;
  } else {
    target = WindowFromPointLocked(event.point, HWND{});
  }
  // Tracking follows the window really under the cursor, even when the capture sends the event
  // elsewhere, and it runs before the early returns below so that leaving is noticed over empty
  // screen too.
  TrackMove(WindowFromPointLocked(event.point, HWND{}));
  s.lastMouseWindow = target;
  WindowRecord* w = FindAny(target);
  if (!w) return false;
  // Input for a disabled top-level window is dropped here, children included; a capture bypasses
  // this check.
  if (!r.captured) {
    WindowRecord* top = FindAny(TopLevelOf(target));
    if (!top || (top->style & WS_DISABLED)) return false;
  }
  if (!w->queue || !w->queue->alive) return false;
  r.target = target;
  w->queue->input.push_back(r);
  w->queue->wake.notify_all();
  return true;
}

bool InjectKey(uint32_t virtualKey, bool down) {
  InputEvent e;
  e.kind = down ? InputKind::KeyDown : InputKind::KeyUp;
  e.key = virtualKey;
  return InjectInput(e);
}

// The release is injected even when the press found no receiver, so the key does not stay down in
// the shared state.
bool InjectKeyPress(uint32_t virtualKey) {
  bool a = InjectKey(virtualKey, true);
  bool b = InjectKey(virtualKey, false);
  return a && b;
}

bool InjectCharacter(char16_t character) {
  InputEvent e;
  e.kind = InputKind::Character;
  e.character = character;
  return InjectInput(e);
}

bool InjectMouseMove(POINT screenPoint) {
  InputEvent e;
  e.kind = InputKind::MouseMove;
  e.point = screenPoint;
  return InjectInput(e);
}

bool InjectMouseButton(MouseButton button, bool down, POINT screenPoint) {
  InputEvent e;
  e.kind = down ? InputKind::ButtonDown : InputKind::ButtonUp;
  e.button = button;
  e.point = screenPoint;
  return InjectInput(e);
}

bool InjectClick(POINT screenPoint, MouseButton button) {
  bool a = InjectMouseMove(screenPoint);
  bool b = InjectMouseButton(button, true, screenPoint);
  bool c = InjectMouseButton(button, false, screenPoint);
  return a && b && c;
}

bool InjectPointerLeave() {
  InputEvent e;
  e.kind = InputKind::PointerLeave;
  return InjectInput(e);
}

int16_t GetKeyState(uint32_t virtualKey) {
  if (virtualKey > 255) return 0;
  Lock lock = Acquire();
  const uint8_t k = CurrentQueue()->keys[virtualKey];
  // The down flag moves from bit 7 to the sign bit, so a pressed key reads as negative: 0x81
  // becomes 0x8001, or -32767.
  return static_cast<int16_t>(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
}

int16_t GetAsyncKeyState(uint32_t virtualKey) {
  if (virtualKey > 255) return 0;
  Lock lock = Acquire();
  uint8_t& k = Sys().asyncKeys[virtualKey];
  const int16_t v = static_cast<int16_t>(((k & 0x80) ? 0x8000 : 0) | (k & 0x01));
  // Reading uses up the "pressed since" bit for all callers, so a second call reports only whether
  // the key is down.
  k &= static_cast<uint8_t>(~0x01);
  return v;
}

bool GetCursorPos(POINT* out) {
  if (!out) return false;
  Lock lock = Acquire();
  *out = Sys().cursor;
  return true;
}

// Goes through the input path, so windows receive WM_MOUSEMOVE and tracking is updated. The result
// is true even when no window lies under the point.
bool SetCursorPos(int32_t x, int32_t y) {
  InjectMouseMove(POINT{x, y});
  return true;
}

bool TrackMouseEvent(TRACKMOUSEEVENT* request) {
  if (!request || request->cbSize != sizeof(TRACKMOUSEEVENT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Lock lock = Acquire();
  System& s = Sys();
  TrackState& t = s.tracking;
  // A query needs no window and overwrites the request with the present tracking; no tracking
  // gives zero flags.
  if (request->dwFlags & TME_QUERY) {
    request->dwFlags = t.window ? (t.flags | (t.hoverArmed ? TME_HOVER : 0)) : 0;
    request->hwndTrack = t.window;
    request->dwHoverTime = t.hoverTime;
    return true;
  }
  WindowRecord* w = FindOrFail(request->hwndTrack);
  if (!w) return false;
  const uint32_t kinds = request->dwFlags & (TME_HOVER | TME_LEAVE);
  // Cancelling affects only the named window's tracking and still succeeds if another is tracked.
  // Once neither hover nor leave remains, the whole state is cleared.
  if (request->dwFlags & TME_CANCEL) {
    if (t.window == request->hwndTrack) {
      if (kinds & TME_HOVER) t.hoverArmed = false;
      if (kinds & TME_LEAVE) t.flags &= ~TME_LEAVE;
      if (!t.hoverArmed && !(t.flags & TME_LEAVE)) t = TrackState{};
    }
    return true;
  }
  const bool nonClient = (request->dwFlags & TME_NONCLIENT) != 0;
  bool over = WindowFromPointLocked(s.cursor, HWND{}) == request->hwndTrack;
  if (over) {
    const bool inClient = DefaultHitTest(*w, s.cursor) == HTCLIENT;
    // True when the mouse is in the part asked for: the client area for ordinary tracking, the
    // frame with TME_NONCLIENT.
    over = inClient != nonClient;
  }
  // The mouse is already outside, so a leave request is answered at once and a hover request has
  // no effect.
  if (!over) {
    if (kinds & TME_LEAVE) PostToWindowLocked(*w, nonClient ? WM_NCMOUSELEAVE : WM_MOUSELEAVE, 0, 0);
    return true;
  }
  if (t.window != request->hwndTrack) t = TrackState{};
  t.window = request->hwndTrack;
  // A leave request made earlier for the same window survives a later hover-only request, while
  // the client or frame kind is taken from the newest one.
  t.flags = (t.flags & TME_LEAVE) | (kinds & TME_LEAVE) | (nonClient ? TME_NONCLIENT : 0);
  if (kinds & TME_HOVER) {
    t.hoverTime = request->dwHoverTime == HOVER_DEFAULT ? static_cast<uint32_t>(s.metrics[SM_MOUSEHOVERTIME])
                                                        : request->dwHoverTime;
    t.hoverArmed = true;
    t.hoverOrigin = s.cursor;
    t.hoverDue = NowMs() + t.hoverTime;
    // Wakes the owner thread if it is waiting, so that it can take the new due time into account.
    if (w->queue) w->queue->wake.notify_all();
  }
  return true;
}

HCURSOR SetCursor(HCURSOR cursor) {
  Lock lock = Acquire();
  HCURSOR old = Sys().cursorShape;
  Sys().cursorShape = cursor;
  return old;
}

HCURSOR LoadSystemCursor(int32_t id) {
  if (id < IDC_ARROW || id > IDC_HAND) return HCURSOR{};
  return HCURSOR{static_cast<uint32_t>(id)};
}

// Queued input records, the focus and the cursor shape are left as they are; only key states,
// capture, tracking, cursor position and click memory are reset.
void ResetInputState() {
  Lock lock = Acquire();
  System& s = Sys();
  std::fill(std::begin(s.asyncKeys), std::end(s.asyncKeys), 0);
  s.capture = HWND{};
  s.tracking = TrackState{};
  s.lastMouseWindow = HWND{};
  s.cursor = POINT{};
  for (auto& [id, q] : s.queues) {
    (void)id;
    std::fill(std::begin(q->keys), std::end(q->keys), 0);
    q->lastClick = ClickRecord{};
  }
}

}  // namespace Platform::Window
