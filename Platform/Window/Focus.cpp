// Focus, activation, the foreground window, capture and enabling.

#include <algorithm>

#include "Platform/Window/Input.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Makes a top-level window the active one of its thread and the foreground
// one, deactivating the window that was.
bool Activate(HWND window, bool byMouse) {
  HWND top, old;
  bool minimized;
  {
    Lock lock = Acquire();
    System& s = Sys();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    top = TopLevelOf(window);
    WindowRecord* t = FindAny(top);
    // A disabled top-level window cannot become active; this keeps the owner of a modal dialog
    // behind it.
    if (!t || (t->style & WS_DISABLED)) return false;
    old = s.foreground;
    // Already both foreground and active in its thread, so no messages are sent and nothing is
    // raised.
    if (old == top && t->queue && t->queue->active == top) return true;
    // The new state is written before any message goes out, so handlers that ask for the active or
    // foreground window get the new one. The lock ends with this block, since the handlers called
    // below take it themselves.
    s.foreground = top;
    minimized = (t->style & WS_MINIMIZE) != 0;
    if (WindowRecord* o = FindAny(old)) {
      // Each thread has its own active window. When the foreground moves to another thread, the
      // old thread's entry is cleared as well.
      if (o->queue && o->queue != t->queue && o->queue->active == old) o->queue->active = HWND{};
    }
    if (t->queue) t->queue->active = top;
  }
  // The old window is told first, while the focus has not yet moved, so a dialog can still save
  // its focused control.
  if (old && old != top && IsWindow(old)) {
    SendMessage(old, WM_NCACTIVATE, 0, 0);
    SendMessage(old, WM_ACTIVATE, MakeWParam(WA_INACTIVE, IsIconic(old) ? 1 : 0), ToParam(top));
    NotifyObservers([&](WindowObserver& o) { o.WindowActivated(old, false); });
  }
  SetWindowPosition(top, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // Handlers run by the messages above may have destroyed the window.
  if (!IsWindow(top)) return false;
  SendMessage(top, WM_NCACTIVATE, 1, 0);
  SendMessage(top, WM_ACTIVATE, MakeWParam(byMouse ? WA_CLICKACTIVE : WA_ACTIVE, minimized ? 1 : 0), ToParam(old));
  NotifyObservers([&](WindowObserver& o) { o.WindowActivated(top, true); });
  return true;
}

}  // namespace

namespace Internal {

void ActivateForInput(HWND topLevel, bool byMouse) { Activate(topLevel, byMouse); }

// Leaves no window in the foreground. The focus is cleared only if it lies in the window being
// deactivated; otherwise the local copy is reset so that no WM_KILLFOCUS is sent.
void DeactivateForeground() {
  HWND old, focus;
  {
    Lock lock = Acquire();
    System& s = Sys();
    old = s.foreground;
    s.foreground = HWND{};
    WindowRecord* o = FindAny(old);
    if (!o) return;
    if (o->queue) {
      if (o->queue->active == old) o->queue->active = HWND{};
      focus = o->queue->focus;
      if (focus && (focus == old || IsAncestor(old, focus))) {
        o->queue->focus = HWND{};
      } else {
        focus = HWND{};
      }
    }
  }
  if (focus) SendMessage(focus, WM_KILLFOCUS, 0, 0);
  SendMessage(old, WM_NCACTIVATE, 0, 0);
  SendMessage(old, WM_ACTIVATE, MakeWParam(WA_INACTIVE, IsIconic(old) ? 1 : 0), 0);
  NotifyObservers([&](WindowObserver& o) { o.WindowActivated(old, false); });
}

}  // namespace Internal

// Returns the window that had the focus before. Null can mean that there was none, or that the
// window was invalid, disabled, owned by another thread or destroyed during activation.
HWND SetFocus(HWND window) {
  HWND old;
  if (!window) {
    {
      Lock lock = Acquire();
      ThreadQueue* q = CurrentQueue();
      old = q->focus;
      q->focus = HWND{};
    }
    if (old && IsWindow(old)) SendMessage(old, WM_KILLFOCUS, 0, 0);
    return old;
  }
  HWND top;
  bool topActive;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return HWND{};
    if (!IsOwnerThread(*w)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return HWND{};
    }
    if (w->style & WS_DISABLED) return HWND{};
    top = TopLevelOf(window);
    // Both must hold: a window can be active in its own thread while another thread has the
    // foreground.
    topActive = CurrentQueue()->active == top && Sys().foreground == top;
  }
  // The activation sends WM_ACTIVATE, whose default dialog handling sets
  // the focus again; when another thread takes the foreground meanwhile,
  // that nested SetFocus would activate once more, and again, without end.
  // The thread activates the same top-level window once.
  thread_local HWND activating;
  if (!topActive && activating != top) {
    // Saved and restored because handlers may focus a window in a different top-level window,
    // which nests a second activation inside this one.
    const HWND outer = activating;
    activating = top;
    Activate(top, false);
    activating = outer;
    if (!IsWindow(window)) return HWND{};
  }
  {
    Lock lock = Acquire();
    ThreadQueue* q = CurrentQueue();
    old = q->focus;
    // Activation can already have put the focus here, for instance through a dialog's WM_ACTIVATE
    // handling. WM_SETFOCUS has then been sent and must not be repeated.
    if (old == window) return old;
    q->focus = window;
  }
  if (old && IsWindow(old)) SendMessage(old, WM_KILLFOCUS, ToParam(window), 0);
  {
    Lock lock = Acquire();
    // The WM_KILLFOCUS handler may have moved the focus on. Sending WM_SETFOCUS now would tell a
    // window that it has a focus it no longer holds.
    if (CurrentQueue()->focus != window) return old;
  }
  SendMessage(window, WM_SETFOCUS, ToParam(old), 0);
  return old;
}

HWND GetFocus() {
  Lock lock = Acquire();
  return CurrentQueue()->focus;
}

// Returns the previously active window even if the activation is then refused, so the result does
// not prove success.
HWND SetActiveWindow(HWND window) {
  HWND old;
  {
    Lock lock = Acquire();
    old = CurrentQueue()->active;
    WindowRecord* w = FindOrFail(window);
    if (!w) return HWND{};
    if (!IsOwnerThread(*w)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return HWND{};
    }
  }
  Activate(window, false);
  return old;
}

HWND GetActiveWindow() {
  Lock lock = Acquire();
  return CurrentQueue()->active;
}

// Unlike SetActiveWindow, this accepts windows of other threads.
bool SetForegroundWindow(HWND window) { return Activate(window, false); }

HWND GetForegroundWindow() {
  Lock lock = Acquire();
  return Sys().foreground;
}

void ActivateOtherProgram() { DeactivateForeground(); }

// There is one capture for the whole system, not one per thread. The previous holder is told who
// took it, unless it is the same window again.
HWND SetCapture(HWND window) {
  HWND old;
  {
    Lock lock = Acquire();
    if (!FindOrFail(window)) return HWND{};
    old = Sys().capture;
    Sys().capture = window;
  }
  if (old && old != window && IsWindow(old)) SendMessage(old, WM_CAPTURECHANGED, 0, ToParam(window));
  return old;
}

bool ReleaseCapture() {
  HWND old;
  {
    Lock lock = Acquire();
    old = Sys().capture;
    Sys().capture = HWND{};
  }
  if (old && IsWindow(old)) SendMessage(old, WM_CAPTURECHANGED, 0, 0);
  return true;
}

HWND GetCapture() {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(Sys().capture);
  // A capture held by another thread's window is reported as none.
  return w && IsOwnerThread(*w) ? w->handle : HWND{};
}

// Returns whether the window was disabled before, not whether the call worked.
bool EnableWindow(HWND window, bool enable) {
  bool wasDisabled;
  HWND lostFocus, lostCapture;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    wasDisabled = (w->style & WS_DISABLED) != 0;
    // Nothing to change: enable = true with wasDisabled = false means that it is already enabled,
    // and false with true that it is already disabled. No WM_ENABLE is sent then.
    if (enable != wasDisabled) return wasDisabled;
    if (enable) {
      w->style &= ~WS_DISABLED;
    } else {
      w->style |= WS_DISABLED;
      ThreadQueue* q = w->queue.get();
      // A disabled window cannot keep input, and neither can its descendants, so focus and capture
      // are taken from the whole subtree. The messages about it wait until the lock is released.
      if (q && q->focus && (q->focus == window || IsAncestor(window, q->focus))) {
        lostFocus = q->focus;
        q->focus = HWND{};
      }
      HWND c = Sys().capture;
      if (c && (c == window || IsAncestor(window, c))) {
        lostCapture = c;
        Sys().capture = HWND{};
      }
    }
    if (!w->parent) {
      w->frameUpdate = true;
      MarkPaint(*w);
    }
  }
  if (lostCapture) {
    SendMessage(lostCapture, WM_CANCELMODE, 0, 0);
    SendMessage(lostCapture, WM_CAPTURECHANGED, 0, 0);
  }
  if (lostFocus && IsWindow(lostFocus)) SendMessage(lostFocus, WM_KILLFOCUS, 0, 0);
  SendMessage(window, WM_ENABLE, enable ? 1 : 0, 0);
  return wasDisabled;
}

bool IsWindowEnabled(HWND window) {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(window);
  // Checks this window's own style only; a control in a disabled dialog still counts as enabled.
  return w && !(w->style & WS_DISABLED);
}

}  // namespace Platform::Window
