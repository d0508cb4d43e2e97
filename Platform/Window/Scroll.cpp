// The scroll bars of a window (WS_VSCROLL, WS_HSCROLL): their values and
// the layout of their parts; the frame view the drawing layer paints from.

#include <algorithm>

#include "Platform/Window/Painting.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace {

// Keeps scroll values within their range and works out where the parts of a bar lie. The setters
// pass through SetScrollInfo, which writes the chosen fields into the window's record and then
// lets Clamp settle page and position; the getters read the same record through GetScrollInfo.
// ScrollBarParts turns those values into rectangles, and the two view functions copy rectangles
// and button state out for painting. The record is read and changed under the lock from Acquire.
void Clamp(ScrollBarState& s) {
  if (s.max < s.min) s.max = s.min;
  // Both ends count, so 0..99 is 100 positions; 64 bits are needed because the widest range has
  // 2^32.
  const int64_t range = static_cast<int64_t>(s.max) - s.min + 1;
  if (static_cast<int64_t>(s.page) > range) s.page = static_cast<uint32_t>(range);
  // The last position still shows a full page: max 99 with page 10 gives 90. A page of 0 leaves
  // 99.
  const int64_t top = static_cast<int64_t>(s.max) - std::max<int64_t>(static_cast<int64_t>(s.page) - 1, 0);
  s.pos = static_cast<int32_t>(std::clamp<int64_t>(s.pos, s.min, std::max<int64_t>(s.min, top)));
}

// Callers use bar as an index into scroll, so other values such as SB_BOTH must be turned away.
bool ValidBar(int32_t bar) { return bar == SB_HORZ || bar == SB_VERT; }

}  // namespace

namespace Internal {

ScrollParts ScrollBarParts(const WindowRecord& w, int32_t bar) {
  ScrollParts p{};
  p.bar = ScrollBarRect(w, bar);
  if (Graphics::IsRectEmpty(p.bar)) return p;
  const bool vertical = bar == SB_VERT;
  const int32_t length = vertical ? p.bar.Height() : p.bar.Width();
  // Each arrow gets at most half of the bar, so on a short bar they shrink instead of overlapping:
  // length 20 with a metric of 17 gives 10 each and no track.
  const int32_t arrow = std::min(length / 2, Sys().metrics[vertical ? SM_CYVSCROLL : SM_CXHSCROLL]);
  const ScrollBarState& s = w.scroll[vertical ? 1 : 0];
  p.track = std::max(0, length - 2 * arrow);
  const int32_t minThumb = Sys().metrics[vertical ? SM_CYVTHUMB : SM_CXHTHUMB];
  const int64_t range = static_cast<int64_t>(s.max) - s.min + 1;
  int32_t thumb = minThumb;
  // The thumb takes the page's share of the track: page 10 of range 100 on a track of 200 gives
  // 20.
  if (s.page > 0 && range > 0) thumb = static_cast<int32_t>(p.track * static_cast<int64_t>(s.page) / range);
  // The lower bound is cut to the track too, since clamp needs its bounds in order when the track
  // is shorter than the smallest thumb.
  thumb = std::clamp(thumb, std::min(minThumb, p.track), p.track);
  p.thumbLength = thumb;
  // The number of steps the position can move. With range 100, page 10, track 200 and thumb 20, a
  // position 45 above min gives an offset of 180 * 45 / 90 = 90.
  const int64_t span = range - std::max<int64_t>(static_cast<int64_t>(s.page), 1);
  int32_t offset = 0;
  if (span > 0) offset = static_cast<int32_t>((p.track - thumb) * static_cast<int64_t>(s.pos - s.min) / span);
  offset = std::clamp(offset, 0, p.track - thumb);
  const RECT& b = p.bar;
  if (vertical) {
    p.arrowBefore = RECT{b.left, b.top, b.right, b.top + arrow};
    p.arrowAfter = RECT{b.left, b.bottom - arrow, b.right, b.bottom};
    const int32_t t0 = b.top + arrow + offset;
    p.thumb = RECT{b.left, t0, b.right, t0 + thumb};
    p.pageBefore = RECT{b.left, b.top + arrow, b.right, t0};
    p.pageAfter = RECT{b.left, t0 + thumb, b.right, b.bottom - arrow};
  } else {
    p.arrowBefore = RECT{b.left, b.top, b.left + arrow, b.bottom};
    p.arrowAfter = RECT{b.right - arrow, b.top, b.right, b.bottom};
    const int32_t t0 = b.left + arrow + offset;
    p.thumb = RECT{t0, b.top, t0 + thumb, b.bottom};
    p.pageBefore = RECT{b.left + arrow, b.top, t0, b.bottom};
    p.pageAfter = RECT{t0 + thumb, b.top, b.right - arrow, b.bottom};
  }
  return p;
}

}  // namespace Internal

int32_t SetScrollInfo(HWND window, int32_t bar, const SCROLLINFO& info, bool redraw) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !ValidBar(bar)) return 0;
  ScrollBarState& s = w->scroll[bar];
  if (info.fMask & SIF_RANGE) {
    s.min = info.nMin;
    s.max = info.nMax;
  }
  if (info.fMask & SIF_PAGE) s.page = info.nPage;
  if (info.fMask & SIF_POS) s.pos = info.nPos;
  // Runs after all fields are in, so a position is judged against the range and page sent with it.
  Clamp(s);
  if (redraw) {
    w->frameUpdate = true;
    MarkPaint(*w);
  }
  // The settled position, which may differ from the one sent.
  return s.pos;
}

bool GetScrollInfo(HWND window, int32_t bar, SCROLLINFO* info) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !info || !ValidBar(bar)) return false;
  const ScrollBarState& s = w->scroll[bar];
  if (info->fMask & SIF_RANGE) {
    info->nMin = s.min;
    info->nMax = s.max;
  }
  if (info->fMask & SIF_PAGE) info->nPage = s.page;
  if (info->fMask & SIF_POS) info->nPos = s.pos;
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = s.trackPos;
  return true;
}

int32_t SetScrollPos(HWND window, int32_t bar, int32_t position, bool redraw) {
  int32_t old = GetScrollPos(window, bar);
  SCROLLINFO si;
  si.fMask = SIF_POS;
  si.nPos = position;
  SetScrollInfo(window, bar, si, redraw);
  return old;
}

int32_t GetScrollPos(HWND window, int32_t bar) {
  SCROLLINFO si;
  si.fMask = SIF_POS;
  return GetScrollInfo(window, bar, &si) ? si.nPos : 0;
}

bool SetScrollRange(HWND window, int32_t bar, int32_t minimum, int32_t maximum, bool redraw) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE;
  si.nMin = minimum;
  si.nMax = maximum;
  SetScrollInfo(window, bar, si, redraw);
  // SetScrollInfo returns a position, and 0 can be a valid one, so the result is judged by the
  // window instead.
  return IsWindow(window);
}

bool GetScrollRange(HWND window, int32_t bar, int32_t* minimum, int32_t* maximum) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE;
  if (!GetScrollInfo(window, bar, &si)) return false;
  if (minimum) *minimum = si.nMin;
  if (maximum) *maximum = si.nMax;
  return true;
}

bool ShowScrollBar(HWND window, int32_t bar, bool show) {
  uint32_t bits = 0;
  if (bar == SB_VERT || bar == SB_BOTH) bits |= WS_VSCROLL;
  if (bar == SB_HORZ || bar == SB_BOTH) bits |= WS_HSCROLL;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(window);
    if (!w || !bits) return false;
    const uint32_t style = show ? (w->style | bits) : (w->style & ~bits);
    if (style == w->style) return true;
    w->style = style;
  }
  // Place, size, order and activation are left alone; SWP_FRAMECHANGED has the frame worked out
  // again for the new style.
  return SetWindowPosition(window, HWND{}, 0, 0, 0, 0,
                           SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

bool GetFrameView(HWND window, FrameView* out) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !out) return false;
  FrameView v;
  v.window = RECT{0, 0, w->window.Width(), w->window.Height()};
  v.client = w->client;
  v.caption = CaptionRect(*w);
  v.closeButton = CloseButtonRect(*w);
  v.maximizeButton = MaximizeButtonRect(*w);
  v.minimizeButton = MinimizeButtonRect(*w);
  v.systemMenuButton = SystemMenuButtonRect(*w);
  v.verticalScroll = ScrollBarRect(*w, SB_VERT);
  v.horizontalScroll = ScrollBarRect(*w, SB_HORZ);
  v.frameX = FrameThicknessX(*w);
  v.frameY = FrameThicknessY(*w);
  v.active = w->activeFrame;
  v.pressedButton = w->pressedCaptionButton;
  *out = v;
  return true;
}

bool GetScrollBarView(HWND window, int32_t bar, ScrollBarView* out) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w || !out || !ValidBar(bar)) return false;
  ScrollParts p = ScrollBarParts(*w, bar);
  out->bar = p.bar;
  out->arrowBefore = p.arrowBefore;
  out->arrowAfter = p.arrowAfter;
  out->pageBefore = p.pageBefore;
  out->pageAfter = p.pageAfter;
  out->thumb = p.thumb;
  out->pressedPart = w->pressedScrollPart[bar];
  // The parts are copied out even for a bar without area; the result tells whether there is one to
  // draw.
  return !Graphics::IsRectEmpty(p.bar);
}

}  // namespace Platform::Window
