// Non-client layout, positions, sizes, z-order, showing, minimising and
// maximising, points and windows under them, window regions.

#include <algorithm>

#include "GraphicsBridge.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace Internal {

namespace {

// Reads one system metric straight from the shared table, with no range check, so callers pass SM_
// constants below kSystemMetricCount. The lock must be held, as for the helpers here that call it.
int32_t Metric(int32_t index) { return Sys().metrics[index]; }

// Both bits of WS_CAPTION must be set. A plain nonzero test would take a window with only
// WS_BORDER or only WS_DLGFRAME for one with a title bar.
bool HasCaption(uint32_t style) { return (style & WS_CAPTION) == WS_CAPTION; }

// Thickness of the outer frame of a style (lock held).
int32_t FrameX(uint32_t style, uint32_t exStyle) {
  // The tests run from the thickest claim to the thinnest and the first match wins. A captioned
  // window without WS_THICKFRAME ends at the dialog frame, because WS_CAPTION contains
  // WS_DLGFRAME; the single-pixel style of border counts only when nothing stronger is set.
  if (style & WS_THICKFRAME) return Metric(SM_CXFRAME);
  if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) return Metric(SM_CXDLGFRAME);
  if (style & WS_BORDER) return Metric(SM_CXBORDER);
  return 0;
}

// Vertical twin of FrameX. The order of the tests has to match it, or the sides and the top of one
// window would be measured as different kinds of frame.
int32_t FrameY(uint32_t style, uint32_t exStyle) {
  if (style & WS_THICKFRAME) return Metric(SM_CYFRAME);
  if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) return Metric(SM_CYDLGFRAME);
  if (style & WS_BORDER) return Metric(SM_CYBORDER);
  return 0;
}

// The title bar alone, without the frame above it. Callers check HasCaption themselves, since a
// height comes back for windows without a caption too.
int32_t CaptionHeight(uint32_t exStyle) {
  return (exStyle & WS_EX_TOOLWINDOW) ? Metric(SM_CYSMCAPTION) : Metric(SM_CYCAPTION);
}

}  // namespace

// Peels the non-client parts off a window rectangle from the outside in: frame, caption, edges,
// scroll bars. The result stays in the coordinates `window` came in. With a frame of 4 and a
// caption of 20, a 200 by 100 window at 0,0 gives left 4, top 24, right 196, bottom 96. A
// minimised window gets an empty rectangle at its top left corner.
RECT ClientRectFor(uint32_t style, uint32_t exStyle, const RECT& window) {
  RECT r = window;
  if (style & WS_MINIMIZE) return RECT{r.left, r.top, r.left, r.top};
  const int32_t fx = FrameX(style, exStyle), fy = FrameY(style, exStyle);
  r.left += fx;
  r.right -= fx;
  r.top += fy;
  r.bottom -= fy;
  if (HasCaption(style)) r.top += CaptionHeight(exStyle);
  if (exStyle & WS_EX_CLIENTEDGE) {
    // A negative amount shrinks the rectangle on all four sides. Both edge styles may be set, and
    // then both are taken off.
    Graphics::InflateRect(&r, -Metric(SM_CXEDGE), -Metric(SM_CYEDGE));
  }
  if (exStyle & WS_EX_STATICEDGE) {
    Graphics::InflateRect(&r, -Metric(SM_CXBORDER), -Metric(SM_CYBORDER));
  }
  // Scroll bars come off last, so they lie inside the frame and the edges. ScrollBarRect relies on
  // this when it places them right beside the client area.
  if (style & WS_VSCROLL) {
    if (exStyle & WS_EX_LEFTSCROLLBAR) {
      r.left += Metric(SM_CXVSCROLL);
    } else {
      r.right -= Metric(SM_CXVSCROLL);
    }
  }
  if (style & WS_HSCROLL) r.bottom -= Metric(SM_CYHSCROLL);
  // A window smaller than its own frame would come out inverted. With a width of 6 and a frame of
  // 4 the sides are 4 and 2, and right is pulled back to 4, which leaves width 0 and not -2.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

int32_t FrameThicknessX(const WindowRecord& w) { return FrameX(w.style, w.exStyle); }
int32_t FrameThicknessY(const WindowRecord& w) { return FrameY(w.style, w.exStyle); }

// In window coordinates, with 0,0 at the window's top left corner. An empty rectangle means there
// is no title bar, and the button functions below pass that emptiness on.
RECT CaptionRect(const WindowRecord& w) {
  if (!HasCaption(w.style) || (w.style & WS_MINIMIZE)) return RECT{};
  const int32_t fx = FrameX(w.style, w.exStyle), fy = FrameY(w.style, w.exStyle);
  return RECT{fx, fy, w.window.Width() - fx, fy + CaptionHeight(w.exStyle)};
}

namespace {
// Two less than the caption's height, which leaves one pixel free above and below a button. The
// floor of 0 keeps a tiny caption metric from giving a negative side.
int32_t ButtonSide(const WindowRecord& w) { return std::max(0, CaptionHeight(w.exStyle) - 2); }
bool HasSizeBoxes(const WindowRecord& w) { return (w.style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) != 0; }
}  // namespace

// The buttons are chained from the right: this one hangs on the caption, the maximise button on
// this one, the minimise button on that. In a caption 20 high whose right end is at 196, the side
// is 18 and the three span 176 to 194, 156 to 174 and 138 to 156. Without WS_SYSMENU this one is
// empty, and so are the other two.
RECT CloseButtonRect(const WindowRecord& w) {
  RECT c = CaptionRect(w);
  if (Graphics::IsRectEmpty(c) || !(w.style & WS_SYSMENU)) return RECT{};
  const int32_t b = ButtonSide(w);
  return RECT{c.right - 2 - b, c.top + 1, c.right - 2, c.top + 1 + b};
}

// Either box style is enough to reserve both places, so a window with only WS_MINIMIZEBOX still
// has a maximise rectangle.
RECT MaximizeButtonRect(const WindowRecord& w) {
  RECT close = CloseButtonRect(w);
  if (Graphics::IsRectEmpty(close) || !HasSizeBoxes(w)) return RECT{};
  const int32_t b = ButtonSide(w);
  return RECT{close.left - 2 - b, close.top, close.left - 2, close.bottom};
}

// Touches the maximise button without a gap, unlike the two pixels between maximise and close.
RECT MinimizeButtonRect(const WindowRecord& w) {
  RECT max = MaximizeButtonRect(w);
  if (Graphics::IsRectEmpty(max)) return RECT{};
  const int32_t b = ButtonSide(w);
  return RECT{max.left - b, max.top, max.left, max.bottom};
}

// A square at the caption's left end, centred vertically and cut to the caption's height when the
// small icon is taller. A 16 pixel icon in a 20 pixel caption starts 2 pixels down.
RECT SystemMenuButtonRect(const WindowRecord& w) {
  RECT c = CaptionRect(w);
  if (Graphics::IsRectEmpty(c) || !(w.style & WS_SYSMENU) || (w.exStyle & WS_EX_DLGMODALFRAME)) return RECT{};
  const int32_t side = std::min(Metric(SM_CXSMICON), c.Height());
  const int32_t top = c.top + (c.Height() - side) / 2;
  return RECT{c.left + 2, top, c.left + 2 + side, top + side};
}

// Works outward from the stored client rectangle, undoing what ClientRectFor took off. In window
// coordinates; a bar the style lacks, or any other `bar` value, gives an empty rectangle. Each bar
// is as long as the client side it touches, so the corner where two bars meet belongs to neither.
RECT ScrollBarRect(const WindowRecord& w, int32_t bar) {
  const RECT& c = w.client;
  if (bar == SB_VERT && (w.style & WS_VSCROLL)) {
    const int32_t cx = Metric(SM_CXVSCROLL);
    if (w.exStyle & WS_EX_LEFTSCROLLBAR) return RECT{c.left - cx, c.top, c.left, c.bottom};
    return RECT{c.right, c.top, c.right + cx, c.bottom};
  }
  if (bar == SB_HORZ && (w.style & WS_HSCROLL)) return RECT{c.left, c.bottom, c.right, c.bottom + Metric(SM_CYHSCROLL)};
  return RECT{};
}

// Names the part of a window under a screen point. The order of the tests matters: client first,
// then frame, caption, buttons inside the caption, and scroll bars. What is left over, such as the
// edges or the corner between two bars, counts as border. The caller holds the lock.
LRESULT DefaultHitTest(const WindowRecord& w, POINT screenPoint) {
  RECT r = ScreenRect(w);
  if (!Graphics::PtInRect(r, screenPoint)) return HTNOWHERE;
  POINT p{screenPoint.x - r.left, screenPoint.y - r.top};
  // Regions are kept relative to the window's corner, so the shifted point is tested. Points cut
  // away by the region are not part of the window at all.
  if (w.region && !RegionContainsPoint(w.region, p)) return HTNOWHERE;
  if (Graphics::PtInRect(w.client, p)) return HTCLIENT;
  // A minimised window has an empty client area, and the rest of it acts as one title bar without
  // sizing edges or buttons.
  if (w.style & WS_MINIMIZE) return HTCAPTION;
  const int32_t width = r.Width(), height = r.Height();
  const int32_t fx = FrameX(w.style, w.exStyle), fy = FrameY(w.style, w.exStyle);
  // Right and bottom are exclusive: with width 200 and frame 4, x from 196 is frame and 195 is
  // not.
  const bool inFrame = p.x < fx || p.y < fy || p.x >= width - fx || p.y >= height - fy;
  if (inFrame) {
    // A maximised window keeps its thick frame, but its edges must not offer sizing, so it falls
    // through to HTBORDER.
    if ((w.style & WS_THICKFRAME) && !(w.style & WS_MAXIMIZE)) {
      // A corner reaches along the edge by the caption's height plus the frame. With 20 and 4, the
      // first 24 pixels of the top edge answer HTTOPLEFT, which makes corners easier to grab than
      // the frame's thickness would.
      const int32_t corner = Metric(SM_CYCAPTION) + fy;
      const bool left = p.x < fx, right = p.x >= width - fx, top = p.y < fy, bottom = p.y >= height - fy;
      if (top) return p.x < corner ? HTTOPLEFT : (p.x >= width - corner ? HTTOPRIGHT : HTTOP);
      if (bottom) return p.x < corner ? HTBOTTOMLEFT : (p.x >= width - corner ? HTBOTTOMRIGHT : HTBOTTOM);
      if (left) return p.y < corner ? HTTOPLEFT : (p.y >= height - corner ? HTBOTTOMLEFT : HTLEFT);
      if (right) return p.y < corner ? HTTOPRIGHT : (p.y >= height - corner ? HTBOTTOMRIGHT : HTRIGHT);
    }
    return HTBORDER;
  }
  RECT caption = CaptionRect(w);
  if (Graphics::PtInRect(caption, p)) {
    // The button rectangles lie within the caption, so they must be asked before HTCAPTION is
    // answered. Empty ones contain no point and drop out by themselves.
    if (Graphics::PtInRect(CloseButtonRect(w), p)) return HTCLOSE;
    if (Graphics::PtInRect(MaximizeButtonRect(w), p)) return HTMAXBUTTON;
    if (Graphics::PtInRect(MinimizeButtonRect(w), p)) return HTMINBUTTON;
    if (Graphics::PtInRect(SystemMenuButtonRect(w), p)) return HTSYSMENU;
    return HTCAPTION;
  }
  if (Graphics::PtInRect(ScrollBarRect(w, SB_VERT), p)) return HTVSCROLL;
  if (Graphics::PtInRect(ScrollBarRect(w, SB_HORZ), p)) return HTHSCROLL;
  return HTBORDER;
}

// Default answers that Maximize hands to the window for changes. The maximised size is the work
// area plus a frame on each side, and the position is moved out by the same frame, so the frame
// lies outside the work area. With a work area of 1024 by 740 at 0,0 and a frame of 4 this gives
// 1032 by 748 at -4,-4.
void FillMinMaxInfo(const WindowRecord& w, MINMAXINFO* info) {
  const RECT work = Sys().workArea;
  const int32_t fx = FrameX(w.style, w.exStyle), fy = FrameY(w.style, w.exStyle);
  *info = MINMAXINFO{};
  info->ptMaxSize = POINT{work.Width() + 2 * fx, work.Height() + 2 * fy};
  info->ptMaxPosition = POINT{work.left - fx, work.top - fy};
  info->ptMinTrackSize = POINT{Metric(SM_CXMINTRACK), Metric(SM_CYMINTRACK)};
  info->ptMaxTrackSize = POINT{Metric(SM_CXMAXTRACK), Metric(SM_CYMAXTRACK)};
}

namespace {

// A window without a region is hit anywhere in its rectangle; otherwise the point is moved into
// window coordinates first.
bool RegionAllows(const WindowRecord& w, POINT screenPoint) {
  if (!w.region) return true;
  RECT r = ScreenRect(w);
  return RegionContainsPoint(w.region, POINT{screenPoint.x - r.left, screenPoint.y - r.top});
}

// Finds the deepest window under the point, starting from a window already known to contain it.
// Children are tried front to back and the first fit is followed down, without coming back to
// siblings behind it. `skip` is left out together with its children.
HWND Descend(WindowRecord& w, POINT pt, HWND skip) {
  if (w.style & WS_MINIMIZE) return w.handle;
  RECT client = w.client;
  POINT origin = ClientOrigin(w);
  // The stored client rectangle is relative to the window, while ClientOrigin gives the screen
  // place of its corner. The difference moves the rectangle onto the screen.
  Graphics::OffsetRect(&client, origin.x - w.client.left, origin.y - w.client.top);
  // On the frame or caption the window itself is the answer, because children live only in the
  // client area.
  if (!Graphics::PtInRect(client, pt)) return w.handle;
  for (HWND c : w.children) {
    if (c == skip) continue;
    WindowRecord* cw = FindAny(c);
    if (!cw || !(cw->style & WS_VISIBLE) || cw->state == WindowState::Creating) continue;
    if (!Graphics::PtInRect(ScreenRect(*cw), pt) || !RegionAllows(*cw, pt)) continue;
    // A disabled child is passed over, so the point goes to a sibling behind it or to the parent.
    if (cw->style & WS_DISABLED) continue;
    return Descend(*cw, pt, skip);
  }
  return w.handle;
}

}  // namespace

// Walks the top-level list, whose first entry is the frontmost window, and descends into the first
// visible one under the point. Disabled top-level windows are returned as well; WindowFromPoint
// filters those for its callers. The lock must be held.
HWND WindowFromPointLocked(POINT screenPoint, HWND skip) {
  for (HWND t : Sys().topLevel) {
    if (t == skip) continue;
    WindowRecord* w = FindAny(t);
    if (!w || !(w->style & WS_VISIBLE) || w->state == WindowState::Creating) continue;
    if (!Graphics::PtInRect(ScreenRect(*w), screenPoint) || !RegionAllows(*w, screenPoint)) continue;
    return Descend(*w, screenPoint, skip);
  }
  return HWND{};
}

}  // namespace Internal

namespace {

// Owned windows stay above their owner: after a window moves to the top,
// the windows it owns (at any depth) follow above it in their order.
void RaiseOwned(std::vector<HWND>& list, HWND owner) {
  // The handles are gathered before the list is changed, since moving entries while walking it
  // would skip or repeat some.
  std::vector<HWND> owned;
  for (HWND h : list) {
    WindowRecord* w = FindAny(h);
    if (w && w->owner == owner) owned.push_back(h);
  }
  if (owned.empty()) return;
  auto ownerAt = std::find(list.begin(), list.end(), owner);
  if (ownerAt == list.end()) return;
  for (HWND o : owned) {
    auto at = std::find(list.begin(), list.end(), o);
    // Already above the owner, so it keeps its place.
    if (at < ownerAt) continue;
    list.erase(at);
    // Erasing and inserting make earlier iterators useless, so the owner is looked up again each
    // time. Inserting right before the owner keeps the owned windows in order: owner, X, Y becomes
    // X, owner, Y and then X, Y, owner.
    ownerAt = std::find(list.begin(), list.end(), owner);
    list.insert(ownerAt, o);
    ownerAt = std::find(list.begin(), list.end(), owner);
  }
  // Each owned window may have moved away from the windows it owns itself, so they follow in turn.
  // The recursion stops at windows that own nothing.
  for (HWND o : owned) RaiseOwned(list, o);
}

// Moves a window within the list it belongs to, its parent's children or the top-level windows,
// where the front entry is on top. It returns whether the order really changed, so that observers
// hear only of real changes. The lock must be held.
bool Reorder(WindowRecord& w, HWND after) {
  System& s = Sys();
  std::vector<HWND>* list = &s.topLevel;
  if (w.parent) {
    WindowRecord* p = FindAny(w.parent);
    if (!p) return false;
    list = &p->children;
  }
  std::vector<HWND> before = *list;
  // Taken out first, so that the positions computed below are those of the other windows. It also
  // means that `after` naming the window itself is not found and leads to the front.
  list->erase(std::remove(list->begin(), list->end(), w.handle), list->end());
  // Gives the place right behind the leading run of topmost windows, the highest one an ordinary
  // window may take.
  auto topmostEnd = [&]() {
    auto it = list->begin();
    while (it != list->end()) {
      WindowRecord* o = FindAny(*it);
      if (!o || !(o->exStyle & WS_EX_TOPMOST)) break;
      ++it;
    }
    return it;
  };
  // The topmost mark belongs to top-level windows only, and it must be settled before the insert
  // below reads it.
  if (!w.parent && after == HWND_TOPMOST) w.exStyle |= WS_EX_TOPMOST;
  if (!w.parent && after == HWND_NOTOPMOST) w.exStyle &= ~WS_EX_TOPMOST;
  if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
    // Children have no topmost band, so they go straight to the front, as topmost windows do.
    if (w.parent || (w.exStyle & WS_EX_TOPMOST)) {
      list->insert(list->begin(), w.handle);
    } else {
      list->insert(topmostEnd(), w.handle);
    }
  } else if (after == HWND_BOTTOM) {
    list->push_back(w.handle);
  } else {
    auto it = std::find(list->begin(), list->end(), after);
    if (it == list->end()) {
      list->insert(list->begin(), w.handle);
    } else {
      list->insert(it + 1, w.handle);
    }
  }
  // The move may have put the window above the ones it owns. The comparison that follows takes in
  // their moves as well.
  if (!w.parent) RaiseOwned(*list, w.handle);
  return before != *list;
}

// Has the parent repaint the area a child uncovered or moved into. The rectangle is in the
// parent's client coordinates, the same ones a child's window rectangle uses, and is cut to the
// visible client size.
void InvalidateParentArea(WindowRecord& w, const RECT& rectInParent) {
  if (!w.parent) return;
  WindowRecord* p = FindAny(w.parent);
  if (!p || Graphics::IsRectEmpty(rectInParent)) return;
  RECT r = rectInParent;
  RECT bounds{0, 0, p->client.Width(), p->client.Height()};
  if (!Graphics::IntersectRect(&r, r, bounds)) return;
  p->update.push_back(r);
  // The background must be erased too, or the old picture of the child would stay where the parent
  // draws nothing.
  p->erasePending = true;
  MarkPaint(*p);
}

void InvalidateAll(WindowRecord& w) {
  // One rectangle for the whole client area replaces the pending ones. With an empty client area
  // none is added, but the frame is still painted.
  w.update.clear();
  if (w.client.Width() > 0 && w.client.Height() > 0)
    w.update.push_back(RECT{0, 0, w.client.Width(), w.client.Height()});
  w.erasePending = true;
  w.frameUpdate = true;
  MarkPaint(w);
  // A window shown, sized or reframed is painted whole, and its parent's
  // background goes over its children: they are painted again after it.
  for (HWND c : w.children) {
    WindowRecord* cw = FindAny(c);
    // A hidden child is passed over with everything below it; showing it later invalidates it
    // then.
    if (cw && (cw->style & WS_VISIBLE)) InvalidateAll(*cw);
  }
}

// The window to activate when `leaving` hides or goes: its owner, else the
// top visible enabled window of the same thread.
HWND NextActivation(HWND leaving) {
  // The caller holds the lock. A null result means no window qualifies, and callers then clear the
  // foreground.
  WindowRecord* w = FindAny(leaving);
  if (!w) return HWND{};
  if (w->owner) {
    WindowRecord* o = FindAny(w->owner);
    if (o && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED)) return o->handle;
  }
  for (HWND t : Sys().topLevel) {
    if (t == leaving) continue;
    WindowRecord* o = FindAny(t);
    // The same queue stands for the same thread. Minimised windows and those marked
    // WS_EX_NOACTIVATE are not picked here, though an owner is taken without these two tests.
    if (o && o->queue == w->queue && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED) &&
        !(o->style & WS_MINIMIZE) && !(o->exStyle & WS_EX_NOACTIVATE))
      return t;
  }
  return HWND{};
}

}  // namespace

// The one path for moving, sizing, reordering, showing and hiding. It reads the old state under
// the lock, asks the window through messages, stores the result under the lock again, then reports
// it by message and observer calls, and last changes the activation. The messages run without the
// lock, since a window procedure may call back into these functions or destroy the window.
bool SetWindowPosition(HWND window, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags) {
  WINDOWPOS wp;
  RECT oldWindow, oldClient;
  bool child = false;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    const bool visible = (w->style & WS_VISIBLE) != 0;
    // Requests for a state the window is already in are dropped here, so `shown` and `hidden`
    // below stand for real changes.
    if ((flags & SWP_SHOWWINDOW) && visible) flags &= ~SWP_SHOWWINDOW;
    if ((flags & SWP_HIDEWINDOW) && !visible) flags &= ~SWP_HIDEWINDOW;
    if ((flags & SWP_SHOWWINDOW) && (flags & SWP_HIDEWINDOW)) flags &= ~SWP_HIDEWINDOW;
    child = w->parent.Value() != 0;
    // Showing a child does not make it the foreground window.
    if (child) flags |= SWP_NOACTIVATE;
    oldWindow = w->window;
    oldClient = w->client;
    // Filled in before the message goes out, so the window sees its real position and not the
    // ignored arguments.
    if (flags & SWP_NOMOVE) {
      x = oldWindow.left;
      y = oldWindow.top;
    }
    if (flags & SWP_NOSIZE) {
      cx = oldWindow.Width();
      cy = oldWindow.Height();
    }
  }
  wp.hwnd = window;
  wp.hwndInsertAfter = insertAfter;
  wp.x = x;
  wp.y = y;
  wp.cx = cx;
  wp.cy = cy;
  wp.flags = flags;
  if (!(flags & SWP_NOSENDCHANGING)) {
    // The window may edit wp here, which is how it limits its size or refuses a move. What it
    // leaves there is read back afterwards.
    SendMessage(window, WM_WINDOWPOSCHANGING, 0, PtrToLParam(&wp));
    if (!IsWindow(window)) return false;
  }
  flags = wp.flags;
  // Applied a second time, because the window may have set these flags or changed the numbers
  // beside them.
  if (flags & SWP_NOMOVE) {
    wp.x = oldWindow.left;
    wp.y = oldWindow.top;
  }
  if (flags & SWP_NOSIZE) {
    wp.cx = oldWindow.Width();
    wp.cy = oldWindow.Height();
  }
  // The window may answer with a negative size; from here on the rectangle has no inverted sides.
  wp.cx = std::max(0, wp.cx);
  wp.cy = std::max(0, wp.cy);
  const RECT newWindow{wp.x, wp.y, wp.x + wp.cx, wp.y + wp.cy};
  const bool moved = newWindow.left != oldWindow.left || newWindow.top != oldWindow.top;
  const bool sized = newWindow.Width() != oldWindow.Width() || newWindow.Height() != oldWindow.Height();
  const bool frame = (flags & SWP_FRAMECHANGED) != 0;

  // The stored client rectangle is relative to the window, and the messages use parent
  // coordinates. After a plain move the client area just travels along, so no calculation is asked
  // for.
  RECT newClientParent = oldClient;
  Graphics::OffsetRect(&newClientParent, newWindow.left, newWindow.top);
  if (sized || frame) {
    NCCALCSIZE_PARAMS p;
    // On the way in: the proposed window, the old window and the old client area, in parent
    // coordinates. On the way out the first one holds the new client area.
    p.rgrc[0] = newWindow;
    p.rgrc[1] = oldWindow;
    p.rgrc[2] = oldClient;
    Graphics::OffsetRect(&p.rgrc[2], oldWindow.left, oldWindow.top);
    p.lppos = &wp;
    SendMessage(window, WM_NCCALCSIZE, 1, PtrToLParam(&p));
    if (!IsWindow(window)) return false;
    newClientParent = p.rgrc[0];
  }

  bool zChanged = false, shown = false, hidden = false;
  bool wasActive = false;
  HWND nextActive;
  RECT screenWindow, screenClient;
  {
    Lock lock = Acquire();
    // Looked up again, since the earlier record may have gone while messages ran without the lock.
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    RECT client = newClientParent;
    // Back to window coordinates and held inside the window, whatever the procedure answered. Left
    // and top are settled first, because right and bottom are bounded by them: in a window 100
    // wide, 120 to 90 becomes 100 to 100, an empty width.
    Graphics::OffsetRect(&client, -newWindow.left, -newWindow.top);
    client.left = std::clamp(client.left, 0, newWindow.Width());
    client.top = std::clamp(client.top, 0, newWindow.Height());
    client.right = std::clamp(client.right, client.left, newWindow.Width());
    client.bottom = std::clamp(client.bottom, client.top, newWindow.Height());
    w->window = newWindow;
    w->client = client;
    // Only an ordinary position is remembered as the one to restore to. Storing a minimised or
    // maximised rectangle would leave Restore nothing to go back to.
    if (!(w->style & (WS_MINIMIZE | WS_MAXIMIZE))) w->normal = newWindow;
    if (!(flags & SWP_NOZORDER)) zChanged = Reorder(*w, wp.hwndInsertAfter);
    if (flags & SWP_SHOWWINDOW) {
      w->style |= WS_VISIBLE;
      shown = true;
    }
    if (flags & SWP_HIDEWINDOW) {
      w->style &= ~WS_VISIBLE;
      hidden = true;
      ThreadQueue* q = w->queue.get();
      wasActive = Sys().foreground == window || (q && q->active == window);
      // Chosen after WS_VISIBLE is cleared and while the lock is held; the switch itself waits
      // until the lock is released.
      if (wasActive && !child) nextActive = NextActivation(window);
    }
    if (!(flags & SWP_NOREDRAW)) {
      if (shown || ((sized || frame) && (w->style & WS_VISIBLE))) InvalidateAll(*w);
      // A child uncovers part of its parent at the old place and covers a part at the new one, so
      // both areas are repainted. A top-level window that only moves is not invalidated.
      if (child && (hidden || ((moved || sized) && (w->style & WS_VISIBLE)))) {
        InvalidateParentArea(*w, oldWindow);
        if (!hidden) {
          InvalidateParentArea(*w, newWindow);
          InvalidateAll(*w);
        }
      }
    } else if (frame) {
      // Even without redrawing, a changed frame is marked for painting; the client area is left
      // alone.
      w->frameUpdate = true;
      MarkPaint(*w);
    }
    if (client.Width() == oldClient.Width() && client.Height() == oldClient.Height()) wp.flags |= SWP_NOCLIENTSIZE;
    // Compared in parent coordinates, so moving the window counts as moving its client area even
    // if the frame is unchanged.
    if (newClientParent.left == oldClient.left + oldWindow.left && newClientParent.top == oldClient.top + oldWindow.top)
      wp.flags |= SWP_NOCLIENTMOVE;
    // Computed while the lock is held and kept in locals, for the observers that are told after it
    // is released.
    screenWindow = ScreenRect(*w);
    screenClient = w->client;
    Graphics::OffsetRect(&screenClient, screenWindow.left, screenWindow.top);
  }
  // The procedure could reach wp through lppos during WM_NCCALCSIZE. Refilling it makes the next
  // message report what was really stored.
  wp.x = newWindow.left;
  wp.y = newWindow.top;
  wp.cx = newWindow.Width();
  wp.cy = newWindow.Height();
  SendMessage(window, WM_WINDOWPOSCHANGED, 0, PtrToLParam(&wp));

  if (shown) NotifyObservers([&](WindowObserver& o) { o.WindowShown(window); });
  if (hidden) NotifyObservers([&](WindowObserver& o) { o.WindowHidden(window); });
  if (moved || sized || frame) {
    NotifyObservers([&](WindowObserver& o) { o.WindowMoved(window, screenWindow, screenClient); });
  }
  if (zChanged) NotifyObservers([&](WindowObserver& o) { o.WindowZOrderChanged(window); });

  // Activation comes last, when the window's own message and the observers have already seen it at
  // its new place.
  if (shown && !(flags & SWP_NOACTIVATE) && !child) {
    SetForegroundWindow(window);
  }
  if (hidden && wasActive && !child) {
    if (nextActive && IsWindow(nextActive)) {
      SetForegroundWindow(nextActive);
    } else {
      DeactivateForeground();
    }
  }
  return true;
}

// A shorthand that keeps the order and the activation. With `repaint` false the new position is
// stored without invalidating anything.
bool MoveWindow(HWND window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint) {
  return SetWindowPosition(window, HWND{}, x, y, width, height,
                           SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0u : SWP_NOREDRAW));
}

namespace {

// Returns a minimised or maximised window to its remembered rectangle. The state bits are cleared
// before the move, so the frame is computed for the ordinary state. A window minimised while
// maximised comes back at its ordinary size.
void Restore(HWND window) {
  RECT normal;
  uint32_t style;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w) return;
    style = w->style;
    if (!(style & (WS_MINIMIZE | WS_MAXIMIZE))) return;
    w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
    normal = w->normal;
  }
  SetWindowPosition(window, HWND{}, normal.left, normal.top, normal.Width(), normal.Height(),
                    SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void Minimize(HWND window) {
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w || (w->style & WS_MINIMIZE)) return;
    // While maximised, `normal` already holds the ordinary rectangle and must not be overwritten
    // by the large one.
    if (!(w->style & WS_MAXIMIZE)) w->normal = w->window;
    w->style = (w->style | WS_MINIMIZE) & ~WS_MAXIMIZE;
  }
  // Parked far off the screen. SWP_FRAMECHANGED asks for a new client area, which depends on the
  // style bit just set.
  SetWindowPosition(window, HWND{}, -32000, -32000, GetSystemMetric(SM_CXMINIMIZED), GetSystemMetric(SM_CYMINIMIZED),
                    SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

// Runs in three steps: defaults under the lock, the window's own wishes by message, then the new
// state and position.
void Maximize(HWND window) {
  MINMAXINFO mmi;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w || (w->style & WS_MAXIMIZE)) return;
    if (!(w->style & WS_MINIMIZE)) w->normal = w->window;
    FillMinMaxInfo(*w, &mmi);
  }
  SendMessage(window, WM_GETMINMAXINFO, 0, PtrToLParam(&mmi));
  {
    Lock lock = Acquire();
    // Looked up again because the message may have destroyed the window. The style changes only
    // now, so during the message the window still reads as not maximised.
    WindowRecord* w = FindAny(window);
    if (!w) return;
    w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
  }
  SetWindowPosition(window, HWND{}, mmi.ptMaxPosition.x, mmi.ptMaxPosition.y, mmi.ptMaxSize.x, mmi.ptMaxSize.y,
                    SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

}  // namespace

// Returns whether the window was visible before the call, not whether the command worked. The
// state is read once at the start, and the commands decide by it.
bool ShowWindow(HWND window, int32_t command) {
  bool wasVisible, child, minimized, maximized;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    wasVisible = (w->style & WS_VISIBLE) != 0;
    child = w->parent.Value() != 0;
    minimized = (w->style & WS_MINIMIZE) != 0;
    maximized = (w->style & WS_MAXIMIZE) != 0;
  }
  // Makes the window visible if it is not yet, telling it with WM_SHOWWINDOW first. A top-level
  // window already visible is at most brought to the foreground. The handle and style are read
  // afresh, as the steps before may have changed them.
  auto show = [&](bool activate) {
    if (!IsWindow(window)) return;
    if (!(GetWindowStyle(window) & WS_VISIBLE)) {
      SendMessage(window, WM_SHOWWINDOW, 1, 0);
      SetWindowPosition(window, HWND{}, 0, 0, 0, 0,
                        SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | (activate ? 0u : SWP_NOACTIVATE));
    } else if (activate && !child) {
      SetForegroundWindow(window);
    }
  };
  switch (command) {
    case SW_HIDE:
      // Hiding a hidden window sends nothing.
      if (!wasVisible) return false;
      SendMessage(window, WM_SHOWWINDOW, 0, 0);
      SetWindowPosition(window, HWND{}, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
      return true;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
    case SW_SHOWDEFAULT:
      // Restored before it is shown, so it does not appear first in its old state.
      if (minimized || maximized) Restore(window);
      show(true);
      break;
    case SW_SHOW:
      show(true);
      break;
    case SW_SHOWNA:
    case SW_SHOWNOACTIVATE:
      show(false);
      break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE: {
      Minimize(window);
      // A hidden window becomes visible in its minimised state without taking the foreground.
      show(false);
      // Of the three minimising commands only SW_MINIMIZE passes the foreground on. The successor
      // is chosen under the lock and activated after it is released.
      if (command == SW_MINIMIZE && !child) {
        HWND next;
        bool wasForeground;
        {
          Lock lock = Acquire();
          wasForeground = Sys().foreground == window;
          next = wasForeground ? NextActivation(window) : HWND{};
        }
        if (wasForeground) {
          if (next) {
            SetForegroundWindow(next);
          } else {
            DeactivateForeground();
          }
        }
      }
      break;
    }
    case SW_MAXIMIZE:
      Maximize(window);
      show(true);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      // An unknown command leaves the window as it is.
      return wasVisible;
  }
  return wasVisible;
}

bool IsWindowVisible(HWND window) {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(window);
  return w && IsVisibleChain(*w);
}

bool IsIconic(HWND window) { return (GetWindowStyle(window) & WS_MINIMIZE) != 0; }
bool IsZoomed(HWND window) { return (GetWindowStyle(window) & WS_MAXIMIZE) != 0; }

bool GetWindowRect(HWND window, RECT* out) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !out) return false;
  *out = ScreenRect(*w);
  return true;
}

// Left and top come out as 0, so right and bottom are the client area's width and height.
bool GetClientRect(HWND window, RECT* out) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !out) return false;
  *out = RECT{0, 0, w->client.Width(), w->client.Height()};
  return true;
}

// Adds the screen place of the client area's corner, so the point counts from inside the frame and
// not from the window's edge.
bool ClientToScreen(HWND window, POINT* point) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !point) return false;
  POINT o = ClientOrigin(*w);
  point->x += o.x;
  point->y += o.y;
  return true;
}

bool ScreenToClient(HWND window, POINT* point) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !point) return false;
  POINT o = ClientOrigin(*w);
  point->x -= o.x;
  point->y -= o.y;
  return true;
}

// Shifts points from one client area to another, where a null handle stands for the screen with
// its origin at 0,0. The shift is also returned, x in the low word and y in the high one: from
// origin 110,50 to 100,20 it is 10 and 30, packed as 1966090. Zero comes back both for a bad
// handle and for no shift.
int32_t MapWindowPoints(HWND from, HWND to, POINT* points, uint32_t count) {
  Lock lock = Acquire();
  POINT a{}, b{};
  if (from) {
    WindowRecord* w = FindOrFail(from);
    if (!w) return 0;
    a = ClientOrigin(*w);
  }
  if (to) {
    WindowRecord* w = FindOrFail(to);
    if (!w) return 0;
    b = ClientOrigin(*w);
  }
  const int32_t dx = a.x - b.x, dy = a.y - b.y;
  // With a null array the shift is still computed and returned.
  for (uint32_t i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  return static_cast<int32_t>(MakeLong(static_cast<uint16_t>(dx), static_cast<uint16_t>(dy)));
}

// Grows a wanted client rectangle to the window rectangle around it. It lays out a large sample
// window and takes the margins from it: with a frame of 4 and a caption of 20, 0,0,300,200 becomes
// -4,-24,304,204.
bool AdjustWindowRect(RECT* rect, uint32_t style, bool, uint32_t exStyle) {
  if (!rect) return false;
  Lock lock = Acquire();
  // Large enough that the borders do not use up the sample, which would trip the collapse at the
  // end of ClientRectFor.
  const RECT big{0, 0, 10000, 10000};
  // Scroll bars are left out, so a caller that wants them adds their room itself. WS_MINIMIZE
  // would turn the sample's client area into an empty one and spoil the margins.
  RECT c = ClientRectFor(style & ~(WS_VSCROLL | WS_HSCROLL | WS_MINIMIZE), exStyle, big);
  rect->left -= c.left;
  rect->top -= c.top;
  rect->right += big.right - c.right;
  rect->bottom += big.bottom - c.bottom;
  return true;
}

// The same layout for a window that need not exist, with its corner at 0,0.
RECT DefaultClientRect(uint32_t style, uint32_t exStyle, int32_t width, int32_t height) {
  Lock lock = Acquire();
  return ClientRectFor(style, exStyle, RECT{0, 0, width, height});
}

HWND WindowFromPoint(POINT screenPoint) {
  Lock lock = Acquire();
  HWND h = WindowFromPointLocked(screenPoint, HWND{});
  WindowRecord* w = FindAny(h);
  // A disabled top-level window still covers what lies behind it: the answer is no window, not the
  // next one down.
  if (w && !w->parent && (w->style & WS_DISABLED)) return HWND{};
  return h;
}

// Looks one level deep among direct children, front to back. Hidden and disabled ones count unless
// the flags leave them out. A point outside the client area gives null, and one that hits no child
// gives the parent.
HWND ChildWindowFromPoint(HWND parent, POINT clientPoint, uint32_t flags) {
  Lock lock = Acquire();
  WindowRecord* p = FindOrFail(parent);
  if (!p) return HWND{};
  if (clientPoint.x < 0 || clientPoint.y < 0 || clientPoint.x >= p->client.Width() ||
      clientPoint.y >= p->client.Height())
    return HWND{};
  for (HWND c : p->children) {
    WindowRecord* w = FindAny(c);
    if (!w) continue;
    if ((flags & CWP_SKIPINVISIBLE) && !(w->style & WS_VISIBLE)) continue;
    if ((flags & CWP_SKIPDISABLED) && (w->style & WS_DISABLED)) continue;
    if ((flags & CWP_SKIPTRANSPARENT) && (w->exStyle & WS_EX_TRANSPARENT)) continue;
    // A child's rectangle is already in the parent's client coordinates, so the point needs no
    // conversion.
    if (!Graphics::PtInRect(w->window, clientPoint)) continue;
    if (w->region &&
        !RegionContainsPoint(w->region, POINT{clientPoint.x - w->window.left, clientPoint.y - w->window.top}))
      continue;
    return c;
  }
  return parent;
}

// The window takes the region over: it is kept by handle and deleted when another replaces it, so
// the caller must not delete it afterwards. A null region makes the whole rectangle count again.
bool SetWindowRegion(HWND window, HRGN region, bool redraw) {
  HRGN old;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    old = w->region;
    w->region = region;
    if (redraw && (w->style & WS_VISIBLE)) InvalidateAll(*w);
  }
  // Setting the same handle again must not delete the region in use. The deletion waits until the
  // window no longer refers to the old one.
  if (old && old != region) DeleteRegionObject(old);
  NotifyObservers([&](WindowObserver& o) { o.WindowRegionChanged(window); });
  return true;
}

// Hands out the window's own region, not a copy, so the caller must not delete it.
HRGN GetWindowRegion(HWND window) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  return w ? w->region : HRGN{};
}

}  // namespace Platform::Window
