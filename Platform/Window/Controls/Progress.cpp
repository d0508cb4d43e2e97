// The progress bar: a range, a position and a step.

#include <algorithm>

#include "ControlCommon.h"
#include "Platform/Window/Controls.h"
#include "Platform/Window/Painting.h"

namespace Platform::Window {

using namespace Internal;

namespace {

struct ProgressState : Attachment {
  int32_t low = 0;
  int32_t high = 100;
  int32_t pos = 0;
  int32_t step = 10;
  // Both colours stay CLR_INVALID until a colour message replaces them, so the first such message
  // answers CLR_INVALID as the old colour.
  COLORREF bar = Graphics::CLR_INVALID;
  COLORREF background = Graphics::CLR_INVALID;
};

// Runs `f` on the state under the lock; repaints when it answers a change.
template <class F>
LRESULT Update(HWND bar, F f) {
  LRESULT result = 0;
  bool changed = false;
  {
    Lock lock = Acquire();
    ProgressState* s = StateLocked<ProgressState>(bar);
    if (!s) return 0;
    const int32_t before = s->pos, lowBefore = s->low, highBefore = s->high;
    result = f(*s);
    // `f` may store any position, since it is brought into range here. Taking min and max first
    // keeps the bounds ordered for std::clamp even when the range is reversed, such as 100 to 0.
    s->pos = std::clamp(s->pos, std::min(s->low, s->high), std::max(s->low, s->high));
    changed = s->pos != before || s->low != lowBefore || s->high != highBefore;
  }
  // The lock's scope has ended by now. A new step alone does not repaint, because only position
  // and range are compared.
  if (changed) Repaint(bar, false);
  return result;
}

}  // namespace

LRESULT Internal::ProgressProcedure(HWND bar, uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      Attach<ProgressState>(bar);
      return DefaultWindowProcedure(bar, message, wParam, lParam);
    case PBM_SETRANGE:
      return Update(bar, [&](ProgressState& s) {
        // The old limits are answered as two 16-bit halves, so a wide range set through
        // PBM_SETRANGE32 comes back cut: 70000 reads as 4464.
        LRESULT old = MakeLong(static_cast<uint16_t>(s.low), static_cast<uint16_t>(s.high));
        s.low = LoWord(static_cast<uintptr_t>(lParam));
        s.high = HiWord(static_cast<uintptr_t>(lParam));
        return old;
      });
    case PBM_SETRANGE32:
      return Update(bar, [&](ProgressState& s) {
        LRESULT old = MakeLong(static_cast<uint16_t>(s.low), static_cast<uint16_t>(s.high));
        s.low = static_cast<int32_t>(wParam);
        s.high = static_cast<int32_t>(lParam);
        return old;
      });
    case PBM_SETPOS:
      return Update(bar, [&](ProgressState& s) {
        LRESULT old = s.pos;
        s.pos = static_cast<int32_t>(wParam);
        return old;
      });
    case PBM_DELTAPOS:
      return Update(bar, [&](ProgressState& s) {
        LRESULT old = s.pos;
        // wParam is read as signed so that a negative delta moves back. From 30, a delta of -50
        // gives -20, which Update then clamps to a low of 0.
        s.pos = static_cast<int32_t>(static_cast<int64_t>(s.pos) + static_cast<int32_t>(wParam));
        return old;
      });
    case PBM_SETSTEP:
      return Update(bar, [&](ProgressState& s) {
        LRESULT old = s.step;
        s.step = static_cast<int32_t>(wParam);
        return old;
      });
    case PBM_STEPIT:
      return Update(bar, [&](ProgressState& s) {
        LRESULT old = s.pos;
        // With a range of 0 to 100 and a step of 10, position 95 gives 105 and wraps to 5; with a
        // step of -10, position 5 gives -5 and wraps to 95. A step longer than the range can still
        // land outside after one wrap, which is why the clamp follows.
        int64_t next = static_cast<int64_t>(s.pos) + s.step;
        // Past the end the bar starts over.
        if (next > s.high) next = s.low + (next - s.high);
        if (next < s.low) next = s.high - (s.low - next);
        s.pos = static_cast<int32_t>(std::clamp<int64_t>(next, s.low, s.high));
        return old;
      });
    case PBM_GETRANGE: {
      Lock lock = Acquire();
      ProgressState* s = StateLocked<ProgressState>(bar);
      if (!s) return 0;
      if (auto* r = LParamToPtr<PBRANGE>(lParam)) {
        r->iLow = s->low;
        r->iHigh = s->high;
      }
      return wParam ? s->low : s->high;
    }
    case PBM_GETPOS: {
      Lock lock = Acquire();
      ProgressState* s = StateLocked<ProgressState>(bar);
      return s ? s->pos : 0;
    }
    case PBM_SETBARCOLOR:
    case PBM_SETBKCOLOR: {
      LRESULT old;
      {
        Lock lock = Acquire();
        ProgressState* s = StateLocked<ProgressState>(bar);
        if (!s) return 0;
        // The reference picks the field, so one body reads the old colour and stores the new one
        // for both messages.
        COLORREF& c = message == PBM_SETBARCOLOR ? s->bar : s->background;
        old = static_cast<LRESULT>(c);
        c = static_cast<COLORREF>(lParam);
      }
      Repaint(bar, false);
      return old;
    }
    case WM_ERASEBKGND:
      // A nonzero answer tells the system that the background needs no separate erasing before
      // WM_PAINT.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(bar, &ps);
      PaintControl(bar, dc);
      EndPaint(bar, &ps);
      return 0;
    }
    default:
      return DefaultWindowProcedure(bar, message, wParam, lParam);
  }
}

}  // namespace Platform::Window
