/*
 * Draws a scroll bar, an edit box and a list with its header in the skin's colours by handling the
 * messages of the windows they are attached to. The scroll bar turns mouse and timer input into
 * WM_VSCROLL posts to its parent, which has to answer with SetPos because a drag stores no
 * position. Layout derives the rectangles that HitTest, PosFromThumb and Paint read, so it runs
 * after changes to range, page, position or size. The list attaches its header along with itself
 * and draws rows on WM_DRAWITEM, letting the parent choose colours.
 */
#include "UI/Skin/OwnerDrawn.h"

#include <algorithm>
#include <string>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Text.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"

namespace G = Platform::Graphics;
namespace W = Platform::Window;

namespace {

// The pen and brush of a drawing step, put back when it ends.
class Tools {
 public:
  Tools(G::HDC dc, G::HPEN pen, G::HBRUSH brush) : dc_(dc) {
    if (pen) oldPen_ = G::SelectObject(dc, pen);
    if (brush) oldBrush_ = G::SelectObject(dc, brush);
  }
  // GDI won't delete a pen or brush that is still selected into a DC. A Tools object is therefore
  // declared after the Owned objects it selects, so that it is destroyed first and they can then
  // be deleted.
  ~Tools() {
    if (oldPen_) G::SelectObject(dc_, oldPen_);
    if (oldBrush_) G::SelectObject(dc_, oldBrush_);
  }
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

 private:
  G::HDC dc_;
  G::HGDIOBJ oldPen_, oldBrush_;
};

// Owned drawing objects of one paint.
template <typename H>
class Owned {
 public:
  explicit Owned(H handle) : handle_(handle) {}
  ~Owned() {
    if (handle_) G::DeleteObject(handle_);
  }
  // A copy would delete the same handle twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  operator H() const { return handle_; }

 private:
  H handle_;
};

void HorizontalLine(G::HDC dc, int32_t left, int32_t y, int32_t length) {
  G::MoveToEx(dc, left, y, nullptr);
  // LineTo leaves out the end point, so exactly length pixels are drawn, from left to left +
  // length - 1.
  G::LineTo(dc, left + length, y);
}

G::RECT ClientOf(W::HWND window) {
  G::RECT client{};
  W::GetClientRect(window, &client);
  return client;
}

// The client rectangle of a frameless control: what the default procedure
// gives, widened to the window's whole size from its top-left corner.
W::LRESULT WidenedClient(W::HWND window, W::WPARAM wParam, W::LPARAM lParam) {
  // With wParam set, lParam points to NCCALCSIZE_PARAMS and its first rectangle is the proposed
  // window; otherwise lParam is a plain rectangle. Either one is changed in place.
  G::RECT* client = wParam ? &W::LParamToPtr<W::NCCALCSIZE_PARAMS>(lParam)->rgrc[0] : W::LParamToPtr<G::RECT>(lParam);
  if (client == nullptr) return 0;
  // The size is taken before the default procedure cuts borders and scroll bars off. If a width of
  // 200 comes back as 183, the lines after the call make it 200 again, counted from the new left
  // edge.
  const int32_t width = client->right - client->left;
  const int32_t height = client->bottom - client->top;
  const W::LRESULT result = W::DefaultWindowProcedure(window, W::WM_NCCALCSIZE, wParam, lParam);
  client->right = client->left + width;
  client->bottom = client->top + height;
  return result;
}

// Tells the parent that a child is painting. The message is posted, so the parent gets it from its
// queue after the child's current handler has returned, not in the middle of the paint.
void PostChildPaint(W::HWND window) {
  const W::HWND parent = W::GetParent(window);
  if (parent) W::PostMessage(parent, WM_SKIN_CHILDPAINT, G::ToParam(window), 0);
}

// Shrinks a window by a pixel and restores it, so that its non-client area
// is worked out again.
void RecomputeFrame(W::HWND window) {
  G::RECT outer{};
  if (!W::GetWindowRect(window, &outer)) return;
  const uint32_t flags = W::SWP_NOMOVE | W::SWP_NOZORDER;
  // Two calls are needed because setting the size a window already has doesn't make Windows send
  // WM_NCCALCSIZE.
  W::SetWindowPosition(window, W::HWND{}, 0, 0, outer.Width() - 1, outer.Height() - 1, flags);
  W::SetWindowPosition(window, W::HWND{}, 0, 0, outer.Width(), outer.Height(), flags);
}

}  // namespace

// ---- CQVScrollBar --------------------------------------------------------------------------

CQVScrollBar::CQVScrollBar()
    : arrowHeight_(W::GetSystemMetric(W::SM_CYVSCROLL)), thumbHeight_(W::GetSystemMetric(W::SM_CYVTHUMB)) {}

// Runs the cleanup by its qualified name while this class still exists; the base destructor would
// restore the window but leave the timers and the mouse capture in place.
CQVScrollBar::~CQVScrollBar() {
  if (IsAttached()) {
    CQVScrollBar::OnDetach();
    RestoreWindow();
  }
}

// A layout made before attaching works from an empty client rectangle, so the parts are placed
// again now that the window has a size.
void CQVScrollBar::OnAttach() { Layout(); }

void CQVScrollBar::OnDetach() {
  StopTimers();
  if (tracking_ && W::GetCapture() == GetHwnd()) W::ReleaseCapture();
  tracking_ = false;
  pressed_ = kNone;
}

void CQVScrollBar::StopTimers() {
  if (!IsAttached()) return;
  W::KillTimer(GetHwnd(), kFirstRepeatTimer);
  W::KillTimer(GetHwnd(), kRepeatTimer);
}

// Refuses a reversed range, because the clamp in Layout needs minimum <= maximum. During a drag
// the range is put aside, so the thumb doesn't jump under the mouse; a later call replaces it and
// the button release applies it.
bool CQVScrollBar::SetRange(int32_t minimum, int32_t maximum, bool repaint) {
  if (maximum < minimum) return false;
  if (IsDragging()) {
    pendingRange_ = true;
    pendingMinimum_ = minimum;
    pendingMaximum_ = maximum;
    return true;
  }
  minimum_ = minimum;
  maximum_ = maximum;
  Layout();
  if (repaint && IsAttached()) W::InvalidateRect(GetHwnd(), nullptr, false);
  return true;
}

// Returns the previous position, or 0 when the call is refused because the position is out of
// range or the thumb is being dragged. A result of 0 can therefore also mean success from position
// 0. The parent is not notified.
int32_t CQVScrollBar::SetPos(int32_t position, bool repaint) {
  if (position < minimum_ || position > maximum_ || IsDragging()) return 0;
  const int32_t previous = position_;
  position_ = position;
  Layout();
  if (repaint && IsAttached()) W::InvalidateRect(GetHwnd(), nullptr, false);
  return previous;
}

// A page of zero or less, or one at least as large as the range, makes the thumb fill the whole
// track.
void CQVScrollBar::SetPage(int32_t page, bool repaint) {
  page_ = page;
  Layout();
  if (repaint && IsAttached()) W::InvalidateRect(GetHwnd(), nullptr, false);
}

// Places all parts from range, page and position. With range 0 to 100, page 20 and a track of 200,
// the thumb is 20 * 200 / 100 = 40 high. At position 40 it starts (200 - 40) * 40 / 80 = 80 below
// the up arrow.
void CQVScrollBar::Layout() {
  position_ = std::clamp(position_, minimum_, maximum_);
  const G::RECT client = IsAttached() ? ClientOf(GetHwnd()) : G::RECT{};
  up_ = G::RECT{client.left + 1, client.top + 1, client.right - 1, client.top + arrowHeight_};
  down_ = G::RECT{client.left + 1, client.bottom - arrowHeight_, client.right - 1, client.bottom - 1};
  const int32_t track = down_.top - up_.bottom;
  int32_t top = up_.bottom;
  thumbHeight_ = track;
  if (page_ > 0 && maximum_ != minimum_) {
    // Products in 64 bits: ranges of the scrolled documents can be large.
    const int64_t range = int64_t{maximum_} - minimum_;
    if (page_ < range) {
      thumbHeight_ = static_cast<int32_t>(int64_t{page_} * track / range);
      // Positions within the last page share the lowest thumb place: with maximum 100 and page 20,
      // position 95 counts as 80, and the thumb ends right at the down arrow.
      const int64_t p = std::min<int64_t>(position_, int64_t{maximum_} - page_);
      const int64_t span = int64_t{maximum_} - page_ - minimum_;
      top = up_.bottom + static_cast<int32_t>((int64_t{track} - thumbHeight_) * p / span);
    }
  }
  PlaceThumb(top);
}

// Also called during a drag, where it moves the thumb and the page areas without touching
// position_. A page area with no height becomes an empty rectangle, which HitTest can't hit.
void CQVScrollBar::PlaceThumb(int32_t top) {
  const G::RECT client = IsAttached() ? ClientOf(GetHwnd()) : G::RECT{};
  thumb_ = G::RECT{client.left + 1, top, client.right - 1, top + thumbHeight_};
  pageUp_ = top > up_.bottom ? G::RECT{client.left + 1, up_.bottom, client.right - 1, top} : G::RECT{};
  pageDown_ =
      thumb_.bottom < down_.top ? G::RECT{client.left + 1, thumb_.bottom, client.right - 1, down_.top} : G::RECT{};
}

// Reverses the calculation in Layout for a dragged thumb. With range 0 to 100, page 20, track 200
// and thumb 40, a top 80 below the up arrow gives 80 * 80 / 160 = 40.
int32_t CQVScrollBar::PosFromThumb(int32_t top) const {
  const int32_t track = down_.top - up_.bottom;
  // The thumb fills the track, so there is nowhere to move, and room would be a zero divisor
  // below.
  if (track == thumbHeight_) return 0;
  const int64_t range = int64_t{maximum_} - minimum_;
  const int64_t moved = int64_t{top} - up_.bottom;
  const int64_t room = int64_t{track} - thumbHeight_;
  if (page_ > 0 && page_ < range) return static_cast<int32_t>((range - page_) * moved / room);
  return static_cast<int32_t>(range * moved / room);
}

// PtInRect leaves out the right and bottom edges, so a point on the border between two touching
// parts belongs to the lower one. The arrows are tested first and win where a short window makes
// parts overlap.
int CQVScrollBar::HitTest(POINT point) const {
  if (G::PtInRect(up_, point)) return kUpArrow;
  if (G::PtInRect(down_, point)) return kDownArrow;
  if (G::PtInRect(thumb_, point)) return kThumb;
  if (G::PtInRect(pageUp_, point)) return kPageUp;
  if (G::PtInRect(pageDown_, point)) return kPageDown;
  return kNone;
}

void CQVScrollBar::Notify(uint32_t code, int32_t position) {
  if (!IsAttached()) return;
  const W::HWND parent = W::GetParent(GetHwnd());
  if (!parent) return;
  // The code sits in the low 16 bits and the position above it: position 3 with SB_THUMBTRACK,
  // which is 5, gives 0x30005. The position is shifted as a 64-bit value, so a 64-bit WPARAM
  // carries more than the usual 16 bits of it.
  const W::WPARAM wParam = static_cast<W::WPARAM>(static_cast<uint64_t>(static_cast<uint32_t>(position)) << 16 | code);
  W::PostMessage(parent, W::WM_VSCROLL, wParam, static_cast<W::LPARAM>(G::ToParam(GetHwnd())));
}

// The thumb and empty space send nothing here; a drag reports its own codes from the mouse
// messages.
void CQVScrollBar::NotifyPart(int part) {
  switch (part) {
    case kUpArrow:
      Notify(W::SB_LINEUP);
      break;
    case kDownArrow:
      Notify(W::SB_LINEDOWN);
      break;
    case kPageUp:
      Notify(W::SB_PAGEUP);
      break;
    case kPageDown:
      Notify(W::SB_PAGEDOWN);
      break;
    default:
      break;
  }
}

int CQVScrollBar::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  const W::HWND window = GetHwnd();
  switch (message) {
    case W::WM_LBUTTONDOWN: {
      const POINT point = W::PointFromLParam(lParam);
      // Capture keeps moves and the button release coming to this window when the pointer leaves
      // it.
      W::SetCapture(window);
      pressed_ = HitTest(point);
      hover_ = pressed_;
      NotifyPart(pressed_);
      if (pressed_ == kThumb) {
        pressY_ = point.y;
        pressTop_ = thumb_.top;
        lastDrawnTop_ = thumb_.top;
        // No thumb position has been reported yet; -1 differs from the positions a range starting
        // at 0 can give, so the first move sends SB_THUMBTRACK.
        lastReported_ = -1;
      } else if (pressed_ != kNone) {
        // The part has already been notified once for the press. This longer first delay comes
        // before the steady repeat, as with a held key.
        W::SetTimer(window, kFirstRepeatTimer, kFirstRepeatDelay, nullptr);
      }
      lastMouse_ = point;
      tracking_ = true;
      pendingRange_ = false;
      if (pressed_ == kUpArrow || pressed_ == kDownArrow) W::InvalidateRect(window, nullptr, false);
      return 1;
    }
    case W::WM_TIMER:
      if (wParam == kFirstRepeatTimer) {
        // The hit test runs against the present layout, so paging pauses once the thumb has moved
        // under the pointer. Moving the pointer off the pressed part pauses it as well.
        if (tracking_ && HitTest(lastMouse_) == pressed_ && hover_ == pressed_) NotifyPart(pressed_);
        W::KillTimer(window, kFirstRepeatTimer);
        if (tracking_) {
          W::SetTimer(window, kRepeatTimer, kRepeatDelay, nullptr);
        } else {
          // The button went up before the first delay was over. For arrows and page areas the end
          // of scrolling is reported from the timer handlers, as the release itself reports it for
          // a drag alone.
          Notify(W::SB_ENDSCROLL);
        }
        return 1;
      }
      if (wParam == kRepeatTimer) {
        if (tracking_) {
          if (HitTest(lastMouse_) == pressed_) NotifyPart(pressed_);
        } else {
          // The release leaves the repeat timer running; the first tick after it stops the timer
          // and reports the end once.
          W::KillTimer(window, kRepeatTimer);
          Notify(W::SB_ENDSCROLL);
        }
        return 1;
      }
      return 1;
    case W::WM_MOUSEMOVE: {
      const POINT point = W::PointFromLParam(lParam);
      hover_ = HitTest(point);
      lastMouse_ = point;
      if (IsDragging()) {
        // In a window too short for both arrows the lower limit could fall above the upper one,
        // and std::clamp needs them in order.
        const int32_t lowest = std::max(up_.bottom, down_.top - thumbHeight_);
        // The thumb follows the distance from the press, not the pointer itself: pressed at y 50
        // with the thumb at 20, a move to y 75 puts the top at 45.
        const int32_t top = std::clamp(pressTop_ + (point.y - pressY_), up_.bottom, lowest);
        const int32_t position = PosFromThumb(top);
        // Several pixels can map to one position, so the parent hears of changes in position while
        // the redraw below follows changes in pixels.
        if (position != lastReported_) {
          Notify(W::SB_THUMBTRACK, position);
          lastReported_ = position;
        }
        if (top != lastDrawnTop_) {
          PlaceThumb(top);
          lastDrawnTop_ = top;
          W::InvalidateRect(window, nullptr, false);
        }
      }
      return 1;
    }
    case W::WM_LBUTTONUP: {
      const POINT point = W::PointFromLParam(lParam);
      // Read before tracking_ is cleared, since the end of a drag needs its own notifications.
      const bool wasDragging = IsDragging();
      if (W::GetCapture() == window) W::ReleaseCapture();
      tracking_ = false;
      if (wasDragging) {
        Notify(W::SB_THUMBPOSITION, PosFromThumb(lastDrawnTop_));
        // The range set during the drag takes effect after the final position has been worked out,
        // so that position still refers to the old range.
        if (pendingRange_ && pendingMaximum_ >= pendingMinimum_) {
          minimum_ = pendingMinimum_;
          maximum_ = pendingMaximum_;
        }
        pendingRange_ = false;
        Notify(W::SB_ENDSCROLL);
      }
      // Puts the thumb back where position_ says. The posted SB_THUMBPOSITION reaches the parent
      // later, and the thumb stays at the dragged place if the parent then calls SetPos with it.
      Layout();
      W::InvalidateRect(window, nullptr, false);
      lastMouse_ = point;
      return 1;
    }
    case W::WM_SIZE:
      Layout();
      W::InvalidateRect(window, nullptr, false);
      return 1;
    case W::WM_PAINT: {
      W::PAINTSTRUCT paint;
      const HDC dc = W::BeginPaint(window, &paint);
      if (dc) Paint(dc);
      W::EndPaint(window, &paint);
      *result = 0;
      return 0;
    }
    case W::WM_ERASEBKGND:
      *result = 1;
      return 0;
    case W::WM_NCHITTEST:
      // The placeholder is a static, which lets the mouse through.
      *result = W::HTCLIENT;
      return 0;
    default:
      return 1;
  }
}

void CQVScrollBar::Paint(HDC dc) {
  const Owned<G::HPEN> border(G::CreatePen(G::PS_SOLID, 1, 0x2F2F2F));
  const Owned<G::HPEN> pressedPen(G::CreatePen(G::PS_SOLID, 1, 0x585858));
  const Owned<G::HBRUSH> trackBrush(G::CreateSolidBrush(0x161616));
  const Owned<G::HBRUSH> partBrush(G::CreateSolidBrush(0x585858));
  const G::RECT client = ClientOf(GetHwnd());
  {
    Tools tools(dc, border, trackBrush);
    G::Rectangle(dc, client.left, client.top, client.right, client.bottom);
  }
  struct Arrow {
    int part;
    G::RECT box;
    bool up;
  };
  for (const Arrow& arrow : {Arrow{kUpArrow, up_, true}, Arrow{kDownArrow, down_, false}}) {
    const bool pressed = tracking_ && pressed_ == arrow.part;
    {
      Tools tools(dc, pressed ? G::HPEN(pressedPen) : G::HPEN(border), partBrush);
      G::Rectangle(dc, arrow.box.left, arrow.box.top, arrow.box.right, arrow.box.bottom);
    }
    const int32_t shift = pressed ? 1 : 0;
    const int32_t x = (arrow.box.left + arrow.box.right) / 2 + shift;
    // y is the tip of the arrow. Rows of 3, 5 and 7 pixels follow below it for up and above it for
    // down, centred on x: with x at 10, row 1 covers 9 to 11. A pressed arrow shifts by one pixel
    // both ways.
    const int32_t y = arrow.box.top + (arrow.up ? 6 : 10) + shift;
    G::SetPixel(dc, x, y, 0x2F2F2F);
    Tools tools(dc, border, G::HBRUSH{});
    for (int32_t row = 1; row <= 3; ++row) {
      HorizontalLine(dc, x - row, arrow.up ? y + row : y - row, 2 * row + 1);
    }
  }
  if (!G::IsRectEmpty(thumb_)) {
    Tools tools(dc, border, partBrush);
    G::Rectangle(dc, thumb_.left, thumb_.top, thumb_.right, thumb_.bottom);
  }
}

// ---- CColorEdit ------------------------------------------------------------------------------

CColorEdit::~CColorEdit() {
  if (IsAttached()) RestoreWindow();
}

void CColorEdit::SetHideFrame(bool hide) {
  hideFrame_ = hide;
  // hideFrame_ takes effect in WM_NCCALCSIZE, so the window has to be made to send that message
  // again.
  if (IsAttached()) RecomputeFrame(GetHwnd());
}

int CColorEdit::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case W::WM_NCCALCSIZE:
      if (!hideFrame_) return 1;
      *result = WidenedClient(GetHwnd(), wParam, lParam);
      return 0;
    case W::WM_NCPAINT:
    case W::WM_NCMOUSEMOVE:
    case W::WM_NCLBUTTONDOWN:
    case W::WM_PRINTCLIENT:
      // Nothing is written to result, so the answer is the 0 that SubclassProc starts with, and
      // the edit control doesn't see these messages.
      return 0;
    case W::WM_STYLECHANGING:
      // The skinned bar stands on the right; the control's own must not move.
      if (static_cast<int32_t>(wParam) == W::GWL_EXSTYLE) {
        // The structure belongs to the sender, and Windows applies the style left in it. wParam is
        // narrowed to a signed value for the test because GWL_EXSTYLE is negative.
        if (auto* styles = W::LParamToPtr<W::STYLESTRUCT>(lParam)) styles->styleNew &= ~W::WS_EX_LEFTSCROLLBAR;
      }
      return 0;
    case W::WM_PAINT:
      PostChildPaint(GetHwnd());
      // The control still paints itself; the post is an extra notice to the parent.
      return 1;
    default:
      return 1;
  }
}

// ---- CColorListHeader ------------------------------------------------------------------------

CColorListHeader::~CColorListHeader() {
  if (IsAttached()) RestoreWindow();
}

void CColorListHeader::SetColors(COLORREF text, COLORREF textBackground, COLORREF fill, COLORREF line) {
  text_ = text;
  textBackground_ = textBackground;
  fill_ = fill;
  line_ = line;
  if (IsAttached()) W::InvalidateRect(GetHwnd(), nullptr, true);
}

void CColorListHeader::Paint(HDC dc) {
  const W::HWND window = GetHwnd();
  const int32_t count = static_cast<int32_t>(W::SendMessage(window, W::HDM_GETITEMCOUNT, 0, 0));
  const Owned<G::HBRUSH> fill(G::CreateSolidBrush(fill_));
  const Owned<G::HPEN> line(G::CreatePen(G::PS_SOLID, 1, line_));
  // This font belongs to the control, or is a stock object as the fallback, so it isn't wrapped in
  // Owned for deletion.
  G::HFONT font = G::FromParam<G::HFONT>(W::SendMessage(window, W::WM_GETFONT, 0, 0));
  if (!font) font = G::HFONT(G::GetStockObject(G::SYSTEM_FONT));
  for (int32_t i = 0; i < count; ++i) {
    G::RECT item{};
    if (!W::SendMessage(window, W::HDM_GETITEMRECT, static_cast<W::WPARAM>(i), W::PtrToLParam(&item))) continue;
    G::FillRect(dc, item, fill);
    {
      Tools tools(dc, line, G::HBRUSH{});
      // Each item draws its right edge, and those after the first a left edge too, giving a two
      // pixel line between neighbours. The lines stop short of the top and bottom.
      if (i > 0) {
        G::MoveToEx(dc, item.left, item.top + 2, nullptr);
        G::LineTo(dc, item.left, item.bottom - 3);
      }
      G::MoveToEx(dc, item.right - 1, item.top + 2, nullptr);
      G::LineTo(dc, item.right - 1, item.bottom - 3);
      HorizontalLine(dc, item.left, item.bottom - 1, item.right - item.left);
    }
    char16_t text[256] = {};
    W::HDITEMW record;
    record.mask = W::HDI_TEXT | W::HDI_FORMAT;
    record.pszText = text;
    record.cchTextMax = 256;
    // An item whose text can't be read keeps the background and lines drawn so far.
    if (!W::SendMessage(window, W::HDM_GETITEMW, static_cast<W::WPARAM>(i), W::PtrToLParam(&record))) continue;
    // Ends the text even if the control filled the whole buffer, as the string_view below is
    // measured up to the terminator.
    text[255] = 0;
    uint32_t format = G::DT_END_ELLIPSIS | G::DT_NOPREFIX | G::DT_SINGLELINE | G::DT_VCENTER;
    if ((record.fmt & W::HDF_JUSTIFYMASK) == W::HDF_CENTER) format |= G::DT_CENTER;
    if ((record.fmt & W::HDF_JUSTIFYMASK) == W::HDF_RIGHT) format |= G::DT_RIGHT;
    G::RECT room = item;
    G::InflateRect(&room, -5, -2);
    DrawTextColored(dc, std::u16string_view(text), room, format, font, text_, textBackground_, G::OPAQUE);
  }
}

int CColorListHeader::WindowProc(uint32_t message, WPARAM, LPARAM, LRESULT* result) {
  switch (message) {
    case W::WM_PAINT: {
      W::PAINTSTRUCT paint;
      const HDC dc = W::BeginPaint(GetHwnd(), &paint);
      if (dc) Paint(dc);
      W::EndPaint(GetHwnd(), &paint);
      *result = 0;
      return 0;
    }
    case W::WM_ERASEBKGND: {
      const Owned<G::HBRUSH> fill(G::CreateSolidBrush(fill_));
      const HDC dc = W::GetDC(GetHwnd());
      if (dc) {
        G::FillRect(dc, ClientOf(GetHwnd()), fill);
        W::ReleaseDC(GetHwnd(), dc);
      }
      *result = 1;
      return 0;
    }
    default:
      return 1;
  }
}

// ---- CColorListCtrl --------------------------------------------------------------------------

CColorListCtrl::~CColorListCtrl() {
  // The header is let go before the list's own window is restored, in the same order as Detach.
  if (IsAttached()) {
    CColorListCtrl::OnDetach();
    RestoreWindow();
  }
}

void CColorListCtrl::SendColors() {
  const W::HWND window = GetHwnd();
  W::SendMessage(window, W::LVM_SETBKCOLOR, 0, static_cast<W::LPARAM>(background_));
  W::SendMessage(window, W::LVM_SETTEXTBKCOLOR, 0, static_cast<W::LPARAM>(textBackground_));
  W::SendMessage(window, W::LVM_SETTEXTCOLOR, 0, static_cast<W::LPARAM>(text_));
}

void CColorListCtrl::SetColors(COLORREF text, COLORREF textBackground, COLORREF background) {
  text_ = text;
  textBackground_ = textBackground;
  background_ = background;
  if (IsAttached()) SendColors();
}

void CColorListCtrl::SetHideFrame(bool hide) {
  hideFrame_ = hide;
  if (IsAttached()) RecomputeFrame(GetHwnd());
}

void CColorListCtrl::OnAttach() {
  // Colours set before attaching were just stored, so they are sent to the control now.
  SendColors();
  const W::HWND header = G::FromParam<W::HWND>(W::SendMessage(GetHwnd(), W::LVM_GETHEADER, 0, 0));
  if (header) header_.Attach(header);
}

void CColorListCtrl::OnDetach() { header_.Detach(); }

int CColorListCtrl::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case W::WM_PAINT:
      PostChildPaint(GetHwnd());
      return 1;
    case W::WM_ERASEBKGND: {
      const Owned<G::HBRUSH> brush(G::CreateSolidBrush(background_));
      const G::HDC dc = wParam ? G::FromParam<G::HDC>(wParam) : W::GetDC(GetHwnd());
      if (dc) {
        G::FillRect(dc, ClientOf(GetHwnd()), brush);
        // A DC passed in wParam belongs to the sender; one fetched here has to be released here.
        if (!wParam) W::ReleaseDC(GetHwnd(), dc);
      }
      *result = 1;
      return 0;
    }
    case W::WM_DRAWITEM:
      // Windows sends WM_DRAWITEM to a control's owner, so the list's rows get drawn here when the
      // owner passes the message on to the list.
      if (const auto* item = W::LParamToPtr<const W::DRAWITEMSTRUCT>(lParam)) DrawRow(*item);
      *result = 1;
      return 0;
    case W::WM_NCCALCSIZE:
      if (!hideFrame_) return 1;
      WidenedClient(GetHwnd(), wParam, lParam);
      *result = 0;
      return 0;
    default:
      return 1;
  }
}

void CColorListCtrl::DrawRow(const W::DRAWITEMSTRUCT& item) {
  const W::HWND window = GetHwnd();
  const G::HDC dc = item.hDC;
  if (!dc) return;
  const int32_t index = static_cast<int32_t>(item.itemID);

  W::LVITEMW state;
  state.mask = W::LVIF_STATE;
  state.iItem = index;
  state.stateMask = 0xFFFF;
  W::SendMessage(window, W::LVM_GETITEMW, 0, W::PtrToLParam(&state));
  // LVM_GETITEMRECT reads the wanted part from the left field and then overwrites the rectangle
  // with the result.
  G::RECT bounds{W::LVIR_BOUNDS, 0, 0, 0};
  W::SendMessage(window, W::LVM_GETITEMRECT, static_cast<W::WPARAM>(index), W::PtrToLParam(&bounds));
  G::RECT label{W::LVIR_LABEL, 0, 0, 0};
  W::SendMessage(window, W::LVM_GETITEMRECT, static_cast<W::WPARAM>(index), W::PtrToLParam(&label));
  char16_t text[1024] = {};
  W::LVITEMW textItem;
  textItem.mask = W::LVIF_TEXT;
  textItem.iItem = index;
  textItem.pszText = text;
  textItem.cchTextMax = 1024;
  W::SendMessage(window, W::LVM_GETITEMTEXTW, static_cast<W::WPARAM>(index), W::PtrToLParam(&textItem));
  text[1023] = 0;

  const bool focused = W::GetFocus() == window;
  const uint32_t style = W::GetWindowStyle(window);
  // A drop target is highlighted regardless of focus. A selected row needs the list to have the
  // focus, or the LVS_SHOWSELALWAYS style.
  const bool highlighted = (state.state & W::LVIS_DROPHILITED) ||
                           ((state.state & W::LVIS_SELECTED) && (focused || (style & W::LVS_SHOWSELALWAYS)));

  // The parent may choose the row's colours.
  COLORREF textColour = text_;
  COLORREF rowBackground = background_;
  W::NMLVCUSTOMDRAW draw;
  draw.nmcd.hdr.hwndFrom = window;
  draw.nmcd.hdr.idFrom = static_cast<uintptr_t>(W::GetControlId(window));
  draw.nmcd.hdr.code = W::NM_CUSTOMDRAW;
  draw.nmcd.dwDrawStage = W::CDDS_ITEMPREPAINT;
  draw.nmcd.hdc = dc;
  draw.nmcd.rc = bounds;
  draw.nmcd.dwItemSpec = static_cast<uintptr_t>(index);
  draw.clrText = text_;
  draw.clrTextBk = textBackground_;
  if (const W::HWND parent = W::GetParent(window)) {
    const W::LRESULT answer = W::SendMessage(parent, W::WM_NOTIFY, draw.nmcd.hdr.idFrom, W::PtrToLParam(&draw));
    // The colours are taken over on CDRF_NEWFONT alone. The parent is offered textBackground_ as
    // clrTextBk, so if it answers this way without changing that field, the row is filled with
    // textBackground_ instead of background_.
    if (answer == W::CDRF_NEWFONT) {
      textColour = draw.clrText;
      rowBackground = draw.clrTextBk;
    }
  }

  const G::RECT client = ClientOf(window);
  const Owned<G::HPEN> grid(G::CreatePen(G::PS_SOLID, 1, kGridColour));
  if (highlighted) {
    const Owned<G::HBRUSH> brush(G::CreateSolidBrush(kHighlightColour));
    G::FillRect(dc, label, brush);
  } else {
    const Owned<G::HBRUSH> brush(G::CreateSolidBrush(rowBackground));
    // The fill runs to the client's right edge, so the row's colour also covers the space beyond
    // the last column.
    G::FillRect(dc, G::RECT{bounds.left, bounds.top, client.right, bounds.bottom}, brush);
  }

  G::SIZE space{};
  G::GetTextExtentPoint32W(dc, u" ", 1, &space);
  // Two spaces of padding on both sides: with a space 3 pixels wide, a cell from 100 to 180 holds
  // text from 106 to 174.
  const int32_t inset = 2 * space.cx;
  const uint32_t baseFormat = G::DT_END_ELLIPSIS | G::DT_NOPREFIX | G::DT_SINGLELINE | G::DT_VCENTER;
  auto alignment = [](int32_t fmt) {
    const int32_t justify = fmt & W::LVCFMT_JUSTIFYMASK;
    return justify == W::LVCFMT_RIGHT ? G::DT_RIGHT : justify == W::LVCFMT_CENTER ? G::DT_CENTER : 0u;
  };
  auto columnOf = [&](int32_t column) {
    W::LVCOLUMNW record;
    record.mask = W::LVCF_FMT | W::LVCF_WIDTH;
    if (!W::SendMessage(window, W::LVM_GETCOLUMNW, static_cast<W::WPARAM>(column), W::PtrToLParam(&record))) {
      // A column that can't be read counts as zero wide, so the columns after it keep their
      // places.
      record.cx = 0;
    }
    return record;
  };
  auto drawCell = [&](std::u16string_view cellText, G::RECT cell, uint32_t align) {
    G::RECT room{cell.left + inset, cell.top, cell.right - inset, cell.bottom};
    // The ellipsis keeps the text inside its cell.
    DrawTextColored(dc, cellText, room, baseFormat | align, G::HFONT{}, textColour, 0, G::TRANSPARENT);
  };

  const W::LVCOLUMNW first = columnOf(0);
  drawCell(std::u16string_view(text), label, alignment(first.fmt));

  const W::HWND header = G::FromParam<W::HWND>(W::SendMessage(window, W::LVM_GETHEADER, 0, 0));
  // Without a header the list is treated as having one column, and the loop below doesn't run.
  const int32_t columns = header ? static_cast<int32_t>(W::SendMessage(header, W::HDM_GETITEMCOUNT, 0, 0)) : 1;
  // Cells are laid side by side from the column widths: with bounds.left 0 and widths 120, 80 and
  // 60, column 1 spans 120 to 200 and column 2 spans 200 to 260.
  int32_t x = bounds.left + first.cx;
  // The empty brush lets Rectangle outline a cell without covering the text just drawn in it. The
  // grid pen stays selected for the row line after the loop.
  Tools tools(dc, grid, G::HBRUSH(G::GetStockObject(G::NULL_BRUSH)));
  for (int32_t column = 1; column < columns; ++column) {
    const W::LVCOLUMNW record = columnOf(column);
    const G::RECT cell{x, bounds.top, x + record.cx, bounds.bottom};
    char16_t cellText[1024] = {};
    W::LVITEMW sub;
    sub.mask = W::LVIF_TEXT;
    sub.iItem = index;
    sub.iSubItem = column;
    sub.pszText = cellText;
    sub.cchTextMax = 1024;
    W::SendMessage(window, W::LVM_GETITEMTEXTW, static_cast<W::WPARAM>(index), W::PtrToLParam(&sub));
    cellText[1023] = 0;
    drawCell(std::u16string_view(cellText), cell, alignment(record.fmt));
    G::Rectangle(dc, cell.left, cell.top, cell.right, cell.bottom);
    x = cell.right;
  }
  // The row's grid line.
  HorizontalLine(dc, bounds.left, bounds.bottom - 1, client.right - bounds.left);

  // DrawFocusRect inverts pixels, so it comes last, on top of the finished row.
  if ((state.state & W::LVIS_FOCUSED) && focused) G::DrawFocusRect(dc, bounds);
}
