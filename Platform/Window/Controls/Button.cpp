// Buttons: push, default, check, radio, group box and owner-drawn buttons.
// A click counts only when the press is released inside the button.

#include "ControlCommon.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Painting.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Attached to the window at WM_NCCREATE and reached through WithState. The mouse and the space bar
// each have their own flag, so a release counts only if its press was seen here.
struct ButtonState : Attachment {
  uint32_t check = BST_UNCHECKED;
  bool pushed = false;
  bool focused = false;
  bool mouseTracking = false;  // a press of the mouse is being followed
  bool spaceDown = false;
  HFONT font;
  uintptr_t image = 0;
  uint32_t imageType = 0;
};

uint32_t TypeOf(HWND button) { return GetWindowStyle(button) & BS_TYPEMASK; }

// Runs f on the button's state under the window lock and returns its result. A window without a
// state gets a scratch object, so f needs no null check. The lock ends with the call: take out the
// values you need, and send messages or repaint afterwards.
template <class F>
auto WithState(HWND button, F f) {
  Lock lock = Acquire();
  ButtonState* st = StateLocked<ButtonState>(button);
  thread_local ButtonState none;
  return f(st ? *st : none);
}

// Repaints only on a real change, so mouse moves during a press do not redraw the button each
// time.
void SetPushed(HWND button, bool pushed) {
  bool changed = WithState(button, [&](ButtonState& s) {
    bool c = s.pushed != pushed;
    s.pushed = pushed;
    return c;
  });
  if (changed) Repaint(button, false);
}

// Radio buttons of one group as auto radio buttons take turns.
void UncheckGroupSiblings(HWND button) {
  HWND dialog = GetAncestor(button, GA_PARENT);
  if (!dialog) return;
  std::vector<HWND> all;
  for (HWND c = GetRelatedWindow(dialog, GW_CHILD); c; c = GetRelatedWindow(c, GW_HWNDNEXT)) all.push_back(c);
  size_t at = 0;
  for (; at < all.size() && all[at] != button; ++at) {
  }
  if (at == all.size()) return;
  // The group runs from the nearest WS_GROUP window at or before the button, or else the first
  // child, up to the next WS_GROUP window. With children A (group), B, C, D (group) and the button
  // C, at is 2, begin 0 and end 3.
  size_t begin = at;
  while (begin > 0 && !(GetWindowStyle(all[begin]) & WS_GROUP)) --begin;
  size_t end = at + 1;
  while (end < all.size() && !(GetWindowStyle(all[end]) & WS_GROUP)) ++end;
  for (size_t i = begin; i < end; ++i) {
    // The class is checked before the type, since the same style bits mean other things in other
    // classes.
    if (all[i] == button || GetClassName(all[i]) != kButtonClass) continue;
    if (TypeOf(all[i]) == BS_AUTORADIOBUTTON) SendMessage(all[i], BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// The check changes before the parent hears of the click, so its BN_CLICKED handler reads the new
// value. Types without "auto" keep their check as it is; the parent must set it.
void Click(HWND button) {
  switch (TypeOf(button)) {
    case BS_AUTOCHECKBOX: {
      const uint32_t c = static_cast<uint32_t>(SendMessage(button, BM_GETCHECK, 0, 0));
      // An indeterminate box also becomes checked.
      SendMessage(button, BM_SETCHECK, c == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
      break;
    }
    case BS_AUTO3STATE: {
      const uint32_t c = static_cast<uint32_t>(SendMessage(button, BM_GETCHECK, 0, 0));
      // Goes round: unchecked 0, checked 1, indeterminate 2, and back to 0.
      SendMessage(button, BM_SETCHECK, (c + 1) % 3, 0);
      break;
    }
    case BS_AUTORADIOBUTTON:
      SendMessage(button, BM_SETCHECK, BST_CHECKED, 0);
      UncheckGroupSiblings(button);
      break;
    default:
      break;
  }
  NotifyParent(button, BN_CLICKED);
}

bool Inside(HWND button, LPARAM lParam) { return Graphics::PtInRect(ClientOf(button), PointFromLParam(lParam)); }

void Paint(HWND button) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(button, &ps);
  HWND parent = GetAncestor(button, GA_PARENT);
  const uint32_t type = TypeOf(button);
  if (type == BS_OWNERDRAW) {
    DRAWITEMSTRUCT d;
    d.CtlType = ODT_BUTTON;
    d.CtlID = static_cast<uint32_t>(GetControlId(button));
    d.itemAction = ODA_DRAWENTIRE;
    // Only copies the flags; WM_DRAWITEM is sent after the lock is released, as the parent's
    // handler may call back into the button.
    WithState(button, [&](ButtonState& s) {
      if (s.pushed) d.itemState |= ODS_SELECTED;
      if (s.focused) d.itemState |= ODS_FOCUS;
      if (s.check == BST_CHECKED) d.itemState |= ODS_CHECKED;
      return 0;
    });
    if (!IsWindowEnabled(button)) d.itemState |= ODS_DISABLED;
    d.hwndItem = button;
    d.hDC = dc;
    d.rcItem = ClientOf(button);
    // SendMessage returns only after the parent has drawn, so the address of the local structure
    // stays valid. The parent must not keep it.
    if (parent) SendMessage(parent, WM_DRAWITEM, d.CtlID, PtrToLParam(&d));
  } else {
    // Check boxes, radio buttons and group boxes get their colours from the
    // painter's WM_CTLCOLORSTATIC; push buttons tell the parent here.
    const bool pushLike = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
    if (parent && pushLike) SendMessage(parent, WM_CTLCOLORBTN, ToParam(dc), ToParam(button));
    PaintControl(button, dc);
  }
  EndPaint(button, &ps);
}

}  // namespace

// Takes state and style under one lock, so they belong together. On false, out is left untouched.
bool GetButtonView(HWND button, ButtonView* out) {
  if (!out) return false;
  Lock lock = Acquire();
  ButtonState* st = StateLocked<ButtonState>(button);
  WindowRecord* w = FindAny(button);
  if (!st || !w) return false;
  out->type = w->style & BS_TYPEMASK;
  out->state = st->check | (st->pushed ? BST_PUSHED : 0) | (st->focused ? BST_FOCUS : 0);
  out->isDefault = out->type == BS_DEFPUSHBUTTON;
  out->hot = false;
  return true;
}

// A press sets a tracking flag and the pushed look; the matching release clears both and calls
// Click. Losing the capture or the focus ends the press without a click. The BM_ messages read or
// change the stored state directly.
LRESULT Internal::ButtonProcedure(HWND button, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Attach<ButtonState>(button);
      return DefaultWindowProcedure(button, message, wParam, lParam);
    case WM_GETDLGCODE:
      switch (TypeOf(button)) {
        case BS_PUSHBUTTON:
        case BS_OWNERDRAW:
          return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_DEFPUSHBUTTON:
          return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
          return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX:
          return DLGC_STATIC;
        default:
          return DLGC_BUTTON;
      }
    case WM_NCHITTEST:
      // Lets the mouse through to the controls that the group box surrounds.
      if (TypeOf(button) == BS_GROUPBOX) return HTTRANSPARENT;
      return DefaultWindowProcedure(button, message, wParam, lParam);
    case WM_LBUTTONDBLCLK:
      if ((GetWindowStyle(button) & BS_NOTIFY) ||
          (TypeOf(button) == BS_RADIOBUTTON || TypeOf(button) == BS_AUTORADIOBUTTON)) {
        NotifyParent(button, BN_DOUBLECLICKED);
      }
      // The second press of a double click arrives as this message instead of WM_LBUTTONDOWN, so
      // it must also start a press, or fast clicking would lose every other click.
      [[fallthrough]];
    case WM_LBUTTONDOWN:
      if (TypeOf(button) == BS_GROUPBOX) return 0;
      // With the capture held, the release reaches the button even when the pointer has left it.
      SetCapture(button);
      if (GetFocus() != button) SetFocus(button);
      WithState(button, [](ButtonState& s) {
        s.mouseTracking = true;
        return 0;
      });
      SetPushed(button, true);
      return 0;
    case WM_MOUSEMOVE:
      // The pushed look follows the pointer: it goes when the mouse leaves and returns when it
      // comes back, while the press goes on.
      if (WithState(button, [](ButtonState& s) { return s.mouseTracking; })) SetPushed(button, Inside(button, lParam));
      return 0;
    case WM_LBUTTONUP: {
      // The flag is cleared before ReleaseCapture, so the WM_CAPTURECHANGED that follows finds no
      // press to cancel.
      const bool tracking = WithState(button, [](ButtonState& s) {
        bool t = s.mouseTracking;
        s.mouseTracking = false;
        return t;
      });
      if (!tracking) return 0;
      SetPushed(button, false);
      if (GetCapture() == button) ReleaseCapture();
      // The messages sent above can run other code that destroys the window, hence IsWindow before
      // the click.
      if (Inside(button, lParam) && IsWindow(button)) Click(button);
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Another window took the capture, so the press is dropped. A change that names the button
      // itself is ignored.
      if (FromParam<HWND>(lParam) != button) {
        const bool tracking = WithState(button, [](ButtonState& s) {
          bool t = s.mouseTracking;
          s.mouseTracking = false;
          return t;
        });
        if (tracking) SetPushed(button, false);
      }
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_SPACE) {
        // A held key repeats WM_KEYDOWN; only the first one counts as the press.
        const bool first = WithState(button, [](ButtonState& s) {
          bool f = !s.spaceDown;
          s.spaceDown = true;
          return f;
        });
        if (first) SetPushed(button, true);
        return 0;
      }
      return DefaultWindowProcedure(button, message, wParam, lParam);
    case WM_KEYUP:
      if (wParam == VK_SPACE) {
        // A release without a press seen here, such as a space bar pressed in another control
        // before the focus moved, does not click.
        const bool was = WithState(button, [](ButtonState& s) {
          bool w = s.spaceDown;
          s.spaceDown = false;
          return w;
        });
        if (was) {
          SetPushed(button, false);
          Click(button);
        }
        return 0;
      }
      return DefaultWindowProcedure(button, message, wParam, lParam);
    case WM_SETFOCUS:
      WithState(button, [](ButtonState& s) {
        s.focused = true;
        return 0;
      });
      if (GetWindowStyle(button) & BS_NOTIFY) NotifyParent(button, BN_SETFOCUS);
      Repaint(button, false);
      return 0;
    // Clearing spaceDown here means that the later key release cannot click.
    case WM_KILLFOCUS: {
      const bool wasSpace = WithState(button, [](ButtonState& s) {
        s.focused = false;
        bool w = s.spaceDown;
        s.spaceDown = false;
        return w;
      });
      if (wasSpace) SetPushed(button, false);
      if (GetWindowStyle(button) & BS_NOTIFY) NotifyParent(button, BN_KILLFOCUS);
      Repaint(button, false);
      return 0;
    }
    case BM_CLICK:
      // A click sent by code changes the check and notifies the parent like a real one, but does
      // not show the pushed look.
      if (IsWindowEnabled(button)) Click(button);
      return 0;
    case BM_GETCHECK:
      return WithState(button, [](ButtonState& s) { return static_cast<LRESULT>(s.check); });
    case BM_SETCHECK:
      WithState(button, [&](ButtonState& s) {
        // Only the two low bits are kept, so the pushed and focus bits of a BM_GETSTATE value
        // cannot get into the check.
        s.check = static_cast<uint32_t>(wParam) & 3;
        return 0;
      });
      Repaint(button, false);
      return 0;
    case BM_GETSTATE:
      return WithState(button, [](ButtonState& s) {
        return static_cast<LRESULT>(s.check | (s.pushed ? BST_PUSHED : 0) | (s.focused ? BST_FOCUS : 0));
      });
    case BM_SETSTATE:
      SetPushed(button, wParam != 0);
      return 0;
    case BM_SETSTYLE: {
      {
        Lock lock = Acquire();
        if (WindowRecord* w = FindAny(button)) {
          // Replaces the low 16 bits, which hold the button styles, and keeps the window styles
          // above them: 0x50010000 with wParam 1 gives 0x50010001.
          w->style = (w->style & ~0xFFFFu) | (static_cast<uint32_t>(wParam) & 0xFFFF);
        }
      }
      if (lParam) Repaint(button, false);
      return 0;
    }
    case BM_GETIMAGE:
      return WithState(button, [](ButtonState& s) { return static_cast<LRESULT>(s.image); });
    case BM_SETIMAGE:
      // Returns the handle it replaces; nothing is freed here, so the old image remains the
      // caller's to deal with.
      return WithState(button, [&](ButtonState& s) {
        LRESULT old = static_cast<LRESULT>(s.image);
        s.image = static_cast<uintptr_t>(lParam);
        s.imageType = static_cast<uint32_t>(wParam);
        return old;
      });
    case WM_SETFONT:
      WithState(button, [&](ButtonState& s) {
        s.font = FromParam<HFONT>(wParam);
        return 0;
      });
      if (lParam) Repaint(button);
      return 0;
    case WM_GETFONT:
      return WithState(button, [](ButtonState& s) { return static_cast<LRESULT>(s.font.Value()); });
    case WM_SETTEXT: {
      // The default procedure goes first, so that the repaint shows the new text.
      LRESULT r = DefaultWindowProcedure(button, message, wParam, lParam);
      Repaint(button);
      return r;
    }
    case WM_ENABLE:
      Repaint(button);
      return 0;
    case WM_ERASEBKGND:
      // Reports the background as erased, so it is not cleared separately before WM_PAINT.
      return 1;
    case WM_PAINT:
      Paint(button);
      return 0;
    default:
      return DefaultWindowProcedure(button, message, wParam, lParam);
  }
}

}  // namespace Platform::Window
