// Update areas and the paint protocol: invalidating, validating, WM_PAINT
// now, and paint begin/end around the drawing layer's contexts.

#include <algorithm>

#include "PaintContext.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Painting.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Rectangle lists stay short: past this many the bounds stand for them.
constexpr size_t kMaxUpdateRects = 32;

// Starts from an empty rectangle, so an empty list gives an empty result, which GetUpdateRect
// reports as nothing to paint.
RECT Bounds(const std::vector<RECT>& rects) {
  RECT b{};
  for (const RECT& r : rects) Graphics::UnionRect(&b, b, r);
  return b;
}

void AddRect(std::vector<RECT>& list, const RECT& r) {
  if (Graphics::IsRectEmpty(r)) return;
  for (const RECT& e : list) {
    // A rectangle already covered by one entry adds nothing. In the other direction, entries the
    // new one covers are dropped before it is added. Partly overlapping entries are both kept, so
    // the list may overlap itself.
    if (r.left >= e.left && r.top >= e.top && r.right <= e.right && r.bottom <= e.bottom) return;
  }
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const RECT& e) {
                              return e.left >= r.left && e.top >= r.top && e.right <= r.right && e.bottom <= r.bottom;
                            }),
             list.end());
  list.push_back(r);
  // The 33rd rectangle collapses the list into one bounding rectangle. The area can grow this way
  // but loses no part that needs painting.
  if (list.size() > kMaxUpdateRects) {
    RECT b = Bounds(list);
    list.assign(1, b);
  }
}

// Removes `v` from every rectangle, splitting the overlapped ones.
void SubtractRect(std::vector<RECT>& list, const RECT& v) {
  std::vector<RECT> out;
  for (const RECT& r : list) {
    RECT i;
    if (!Graphics::IntersectRect(&i, r, v)) {
      out.push_back(r);
      continue;
    }
    // The top and bottom strips take the full width and the side strips just the height of the
    // overlap, so the pieces do not overlap. Taking (20, 30, 60, 70) from (0, 0, 100, 100) leaves
    // (0, 0, 100, 30), (0, 70, 100, 100), (0, 30, 20, 70) and (60, 30, 100, 70).
    if (r.top < i.top) out.push_back(RECT{r.left, r.top, r.right, i.top});
    if (i.bottom < r.bottom) out.push_back(RECT{r.left, i.bottom, r.right, r.bottom});
    if (r.left < i.left) out.push_back(RECT{r.left, i.top, i.left, i.bottom});
    if (i.right < r.right) out.push_back(RECT{i.right, i.top, r.right, i.bottom});
  }
  list.swap(out);
}

// Adds a client-coordinate rectangle to the window's update area and to its
// children's when the window does not clip them (lock held). Collects the
// windows and areas for the observers.
void InvalidateLocked(WindowRecord& w, const RECT* rect, bool erase, bool children,
                      std::vector<std::pair<HWND, RECT>>& notices) {
  RECT client{0, 0, w.client.Width(), w.client.Height()};
  RECT r = client;
  // A null rectangle means the whole client area. Anything else is clipped to it, and when nothing
  // is left neither the erase flag nor the children are touched.
  if (rect && !Graphics::IntersectRect(&r, *rect, client)) return;
  if (Graphics::IsRectEmpty(r)) return;
  AddRect(w.update, r);
  if (erase) w.erasePending = true;
  MarkPaint(w);
  notices.emplace_back(w.handle, r);
  if (!children) return;
  for (HWND c : w.children) {
    WindowRecord* cw = FindAny(c);
    if (!cw || !(cw->style & WS_VISIBLE)) continue;
    RECT inChild;
    if (!Graphics::IntersectRect(&inChild, r, cw->window)) continue;
    // Moves from the parent's client coordinates to the child's. For a child at (10, 20) whose
    // client area starts at (2, 2) inside it, the point (12, 22) becomes (0, 0). Parts over the
    // child's frame turn negative and are clipped by the recursive call.
    Graphics::OffsetRect(&inChild, -cw->window.left - cw->client.left, -cw->window.top - cw->client.top);
    const bool clip = (cw->style & WS_CLIPCHILDREN) != 0;
    InvalidateLocked(*cw, &inChild, erase, !clip, notices);
  }
}

void Notify(const std::vector<std::pair<HWND, RECT>>& notices, bool frame) {
  if (notices.empty() && !frame) return;
  NotifyObservers([&](WindowObserver& o) {
    for (auto& [h, r] : notices) o.WindowInvalidated(h, r, false);
  });
}

}  // namespace

bool InvalidateRect(HWND window, const RECT* rect, bool erase) {
  std::vector<std::pair<HWND, RECT>> notices;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    InvalidateLocked(*w, rect, erase, !(w->style & WS_CLIPCHILDREN), notices);
  }
  // Observers are told after the locked block has ended, from the list collected inside it.
  Notify(notices, false);
  return true;
}

bool ValidateRect(HWND window, const RECT* rect) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return false;
  if (!rect) {
    w->update.clear();
    w->erasePending = false;
  } else {
    SubtractRect(w->update, *rect);
    // A partial validation keeps the pending erase as long as some area is left to paint.
    if (w->update.empty()) w->erasePending = false;
  }
  return true;
}

bool UpdateWindow(HWND window) {
  bool frame, client;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    if (!IsVisibleChain(*w)) return true;
    frame = w->frameUpdate;
    client = !w->update.empty();
    // Cleared before the message goes out, so a frame invalidation made while WM_NCPAINT is
    // handled is kept for the next round. The update area is not cleared here; BeginPaint takes
    // it.
    w->frameUpdate = false;
  }
  if (frame) SendMessage(window, WM_NCPAINT, 1, 0);
  if (client) SendMessage(window, WM_PAINT, 0, 0);
  return true;
}

bool RedrawWindow(HWND window, const RECT* rect, HRGN, uint32_t flags) {
  std::vector<std::pair<HWND, RECT>> notices;
  std::vector<HWND> affected;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    // RDW_ALLCHILDREN wins over RDW_NOCHILDREN. With neither flag the window's own WS_CLIPCHILDREN
    // decides.
    bool children = (flags & RDW_ALLCHILDREN) || (!(flags & RDW_NOCHILDREN) && !(w->style & WS_CLIPCHILDREN));
    if (flags & RDW_INVALIDATE) {
      InvalidateLocked(*w, rect, (flags & RDW_ERASE) != 0, children, notices);
      if (flags & RDW_FRAME) {
        w->frameUpdate = true;
        MarkPaint(*w);
      }
    }
    if (flags & RDW_VALIDATE) {
      if (rect) {
        SubtractRect(w->update, *rect);
      } else {
        w->update.clear();
      }
      if (w->update.empty() || (flags & RDW_NOERASE)) w->erasePending = false;
      if (flags & RDW_NOFRAME) w->frameUpdate = false;
    }
    affected.push_back(window);
    // Gathers all descendants while the lock is held. The updates follow without it, since
    // UpdateWindow sends messages; it looks each handle up again, so a window destroyed by an
    // earlier handler just fails its lookup.
    if (children) {
      std::vector<HWND> stack(w->children.begin(), w->children.end());
      while (!stack.empty()) {
        HWND h = stack.back();
        stack.pop_back();
        affected.push_back(h);
        if (WindowRecord* c = FindAny(h)) stack.insert(stack.end(), c->children.begin(), c->children.end());
      }
    }
  }
  Notify(notices, false);
  if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) {
    for (HWND h : affected) UpdateWindow(h);
  }
  return true;
}

bool GetUpdateRect(HWND window, RECT* out, bool) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return false;
  RECT b = Bounds(w->update);
  if (out) *out = b;
  return !Graphics::IsRectEmpty(b);
}

std::vector<RECT> GetUpdateRects(HWND window) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  return w ? w->update : std::vector<RECT>{};
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  if (!paint) return HDC{};
  *paint = PAINTSTRUCT{};
  bool frame;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return HDC{};
    frame = w->frameUpdate;
    w->frameUpdate = false;
  }
  // The frame is painted without the lock, and its handler may destroy the window or change its
  // update area. That is why the record is looked up again below instead of being kept.
  if (frame) SendMessage(window, WM_NCPAINT, 1, 0);
  std::vector<RECT> area;
  bool erase;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w) return HDC{};
    // Swapping empties the window's area before any drawing, so whatever is invalidated during the
    // paint collects for the next WM_PAINT.
    area.swap(w->update);
    erase = w->erasePending;
    w->erasePending = false;
  }
  paint->rcPaint = Bounds(area);
  paint->hdc = Internal::OpenPaintContext(window, area);
  paint->fErase = erase;
  if (erase) {
    // A handler that erased the background returns nonzero, so fErase stays true just when the
    // erase is still left to the painter.
    paint->fErase = SendMessage(window, WM_ERASEBKGND, ToParam(paint->hdc), 0) == 0;
  }
  return paint->hdc;
}

bool EndPaint(HWND window, const PAINTSTRUCT* paint) {
  if (!paint) return false;
  Internal::ClosePaintContext(window, paint->hdc);
  return true;
}

}  // namespace Platform::Window
