// Static controls: texts, icons and pictures; transparent to the mouse
// unless SS_NOTIFY.

#include "ControlCommon.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Painting.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Per-control data, created at WM_NCCREATE and read or changed under the lock from Acquire. Icons
// have their own slot; any other image type shares `image`, with `imageType` telling which kind
// was stored last.
struct StaticState : Attachment {
  HICON icon;
  uintptr_t image = 0;
  uint32_t imageType = 0;
  HFONT font;
};

// Owner-drawn controls hand the whole job to the parent through WM_DRAWITEM, which is sent, not
// posted, because the DC is valid only until EndPaint. A control without a parent then draws
// nothing.
void Paint(HWND control) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(control, &ps);
  HWND parent = GetAncestor(control, GA_PARENT);
  if ((GetWindowStyle(control) & SS_TYPEMASK) == SS_OWNERDRAW) {
    DRAWITEMSTRUCT d;
    d.CtlType = ODT_STATIC;
    d.CtlID = static_cast<uint32_t>(GetControlId(control));
    d.itemAction = ODA_DRAWENTIRE;
    if (!IsWindowEnabled(control)) d.itemState |= ODS_DISABLED;
    d.hwndItem = control;
    d.hDC = dc;
    d.rcItem = ClientOf(control);
    if (parent) SendMessage(parent, WM_DRAWITEM, d.CtlID, PtrToLParam(&d));
  } else {
    // The painter asks the parent for the colours (WM_CTLCOLORSTATIC).
    PaintControl(control, dc);
  }
  EndPaint(control, &ps);
}

}  // namespace

LRESULT Internal::StaticProcedure(HWND control, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      // The state must exist before later messages look it up; the default procedure then stores
      // the initial text.
      Attach<StaticState>(control);
      return DefaultWindowProcedure(control, message, wParam, lParam);
    case WM_NCHITTEST:
      // HTTRANSPARENT passes the mouse on to the window underneath, so without SS_NOTIFY clicks
      // reach what lies behind the control.
      return (GetWindowStyle(control) & SS_NOTIFY) ? DefaultWindowProcedure(control, message, wParam, lParam)
                                                   : HTTRANSPARENT;
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    case WM_LBUTTONDOWN:
      if (GetWindowStyle(control) & SS_NOTIFY) NotifyParent(control, STN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (GetWindowStyle(control) & SS_NOTIFY) NotifyParent(control, STN_DBLCLK);
      return 0;
    case STM_SETICON: {
      LRESULT old;
      {
        Lock lock = Acquire();
        StaticState* s = StateLocked<StaticState>(control);
        // Without attached state the request answers 0 and nothing is repainted.
        if (!s) return 0;
        old = s->icon.Value();
        s->icon = FromParam<HICON>(wParam);
      }
      // Runs after the inner block has released the lock. The previous handle goes back to the
      // caller; nothing here destroys it.
      Repaint(control);
      return old;
    }
    case STM_GETICON: {
      Lock lock = Acquire();
      StaticState* s = StateLocked<StaticState>(control);
      return s ? s->icon.Value() : 0;
    }
    case STM_SETIMAGE: {
      LRESULT old;
      {
        Lock lock = Acquire();
        StaticState* s = StateLocked<StaticState>(control);
        if (!s) return 0;
        // IMAGE_ICON uses the same slot as STM_SETICON, so an icon set by either message can be
        // read by STM_GETICON or STM_GETIMAGE.
        if (wParam == IMAGE_ICON) {
          old = s->icon.Value();
          s->icon = FromParam<HICON>(lParam);
        } else {
          old = static_cast<LRESULT>(s->image);
          s->image = static_cast<uintptr_t>(lParam);
          s->imageType = static_cast<uint32_t>(wParam);
        }
      }
      Repaint(control);
      return old;
    }
    case STM_GETIMAGE: {
      Lock lock = Acquire();
      StaticState* s = StateLocked<StaticState>(control);
      if (!s) return 0;
      return wParam == IMAGE_ICON ? s->icon.Value() : static_cast<LRESULT>(s->image);
    }
    case WM_SETFONT: {
      {
        Lock lock = Acquire();
        if (StaticState* s = StateLocked<StaticState>(control)) s->font = FromParam<HFONT>(wParam);
      }
      // lParam is the sender's redraw flag; with 0 the new font shows at the next paint.
      if (lParam) Repaint(control);
      return 0;
    }
    case WM_GETFONT: {
      Lock lock = Acquire();
      StaticState* s = StateLocked<StaticState>(control);
      return s ? s->font.Value() : 0;
    }
    case WM_SETTEXT: {
      // The default procedure stores the text first, so the repaint already sees the new one.
      LRESULT r = DefaultWindowProcedure(control, message, wParam, lParam);
      Repaint(control);
      return r;
    }
    case WM_ENABLE:
      Repaint(control);
      return 0;
    case WM_ERASEBKGND:
      // Reports the background as erased, so no separate erase takes place before WM_PAINT.
      return 1;
    case WM_PAINT:
      Paint(control);
      return 0;
    default:
      return DefaultWindowProcedure(control, message, wParam, lParam);
  }
}

}  // namespace Platform::Window
