// The layer's state, lookups, thread queues and their end, metrics, colours,
// the screen, the clock and observers.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "Corvane/Sys/ErrorContext.h"
#include "GraphicsBridge.h"
#include "Platform/Window/Observer.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {
namespace Internal {
namespace {

class SteadyClock final : public Clock {
 public:
  // The steady clock does not jump when the system time is set, so intervals stay right. Its
  // starting point is arbitrary, so values are good for differences, not for dates.
  int64_t Milliseconds() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

SteadyClock& DefaultClock() {
  // Never deleted, so code that runs while statics are torn down can still ask for the time.
  static SteadyClock* clock = new SteadyClock;
  return *clock;
}

// Null stands for the default clock; GetClock makes the choice on each call.
std::atomic<Clock*> g_clock{nullptr};

void DefaultMetrics(System& s) {
  int32_t* m = s.metrics;
  // Metrics without a line below read as 0, as do those ScreenMetrics fills until it has run.
  std::fill(m, m + kSystemMetricCount, 0);
  m[SM_CXVSCROLL] = 17;
  m[SM_CYHSCROLL] = 17;
  m[SM_CYCAPTION] = 20;
  m[SM_CXBORDER] = 1;
  m[SM_CYBORDER] = 1;
  m[SM_CXDLGFRAME] = 3;
  m[SM_CYDLGFRAME] = 3;
  m[SM_CYVTHUMB] = 17;
  m[SM_CXHTHUMB] = 17;
  m[SM_CXICON] = 32;
  m[SM_CYICON] = 32;
  m[SM_CXCURSOR] = 32;
  m[SM_CYCURSOR] = 32;
  m[SM_CYMENU] = 20;
  m[SM_MOUSEPRESENT] = 1;
  m[SM_CYVSCROLL] = 17;
  m[SM_CXHSCROLL] = 17;
  m[SM_CXMIN] = 112;
  m[SM_CYMIN] = 27;
  m[SM_CXFRAME] = 4;
  m[SM_CYFRAME] = 4;
  // A sizable captioned window's non-client height is SM_CYFRAME + SM_CYSIZE,
  // so limits computed that way give exact client heights.
  m[SM_CXSIZE] = 24;
  m[SM_CYSIZE] = 24;
  m[SM_CXMINTRACK] = 112;
  m[SM_CYMINTRACK] = 28;
  m[SM_CXDOUBLECLK] = 4;
  m[SM_CYDOUBLECLK] = 4;
  m[SM_CMOUSEBUTTONS] = 3;
  m[SM_CXEDGE] = 2;
  m[SM_CYEDGE] = 2;
  m[SM_CXSMICON] = 16;
  m[SM_CYSMICON] = 16;
  m[SM_CYSMCAPTION] = 16;
  m[SM_CXMENUSIZE] = 19;
  m[SM_CYMENUSIZE] = 19;
  m[SM_CXMINIMIZED] = 160;
  m[SM_CYMINIMIZED] = 28;
  m[SM_CXDRAG] = 4;
  m[SM_CYDRAG] = 4;
  m[SM_CXMENUCHECK] = 13;
  m[SM_CYMENUCHECK] = 13;
  m[SM_MOUSEWHEELPRESENT] = 1;
  m[SM_CMONITORS] = 1;
  m[SM_CXMOUSEHOVER] = 4;
  m[SM_CYMOUSEHOVER] = 4;
  m[SM_MOUSEHOVERTIME] = 400;
  m[SM_DOUBLECLICKTIME] = 500;
}

// Derives the metrics that depend on the screen and work area. It reads the caption and frame
// sizes, so DefaultMetrics must run first, and it has to run again after a change of either
// rectangle. Values set by hand for these entries are overwritten then.
void ScreenMetrics(System& s) {
  int32_t* m = s.metrics;
  m[SM_CXSCREEN] = s.screen.Width();
  m[SM_CYSCREEN] = s.screen.Height();
  m[SM_XVIRTUALSCREEN] = s.screen.left;
  m[SM_YVIRTUALSCREEN] = s.screen.top;
  m[SM_CXVIRTUALSCREEN] = s.screen.Width();
  m[SM_CYVIRTUALSCREEN] = s.screen.Height();
  m[SM_CXFULLSCREEN] = s.workArea.Width();
  // With the default work area 728 high and a caption of 20, this gives 708.
  m[SM_CYFULLSCREEN] = s.workArea.Height() - m[SM_CYCAPTION];
  // A maximized window hangs its frame over the work area's edges on both sides: 1024 + 2 * 4 =
  // 1032 wide and 728 + 2 * 4 = 736 high by default.
  m[SM_CXMAXIMIZED] = s.workArea.Width() + 2 * m[SM_CXFRAME];
  m[SM_CYMAXIMIZED] = s.workArea.Height() + 2 * m[SM_CYFRAME];
  m[SM_CXMAXTRACK] = s.screen.Width() + 2 * m[SM_CXFRAME];
  m[SM_CYMAXTRACK] = s.screen.Height() + 2 * m[SM_CYFRAME];
}

// A plain flat look: light faces, white windows, a blue caption.
void DefaultColours(System& s) {
  // A COLORREF holds blue in the high byte and red in the low one, so 0xD77800 is red 0x00, green
  // 0x78 and blue 0xD7.
  COLORREF* c = s.colours;
  std::fill(c, c + kSystemColorCount, 0);
  c[COLOR_SCROLLBAR] = 0xE0E0E0;
  c[COLOR_BACKGROUND] = 0x6E4A2A;
  c[COLOR_ACTIVECAPTION] = 0x9C5A2B;
  c[COLOR_INACTIVECAPTION] = 0xB0A89F;
  c[COLOR_MENU] = 0xF0F0F0;
  c[COLOR_WINDOW] = 0xFFFFFF;
  c[COLOR_WINDOWFRAME] = 0x646464;
  c[COLOR_MENUTEXT] = 0x000000;
  c[COLOR_WINDOWTEXT] = 0x000000;
  c[COLOR_CAPTIONTEXT] = 0xFFFFFF;
  c[COLOR_ACTIVEBORDER] = 0xB4B4B4;
  c[COLOR_INACTIVEBORDER] = 0xC8C8C8;
  c[COLOR_APPWORKSPACE] = 0xABABAB;
  c[COLOR_HIGHLIGHT] = 0xD77800;
  c[COLOR_HIGHLIGHTTEXT] = 0xFFFFFF;
  c[COLOR_BTNFACE] = 0xF0F0F0;
  c[COLOR_BTNSHADOW] = 0xA0A0A0;
  c[COLOR_GRAYTEXT] = 0x6D6D6D;
  c[COLOR_BTNTEXT] = 0x000000;
  c[COLOR_INACTIVECAPTIONTEXT] = 0xF0F0F0;
  c[COLOR_BTNHIGHLIGHT] = 0xFFFFFF;
  c[COLOR_3DDKSHADOW] = 0x696969;
  c[COLOR_3DLIGHT] = 0xE3E3E3;
  c[COLOR_INFOTEXT] = 0x000000;
  c[COLOR_INFOBK] = 0xE1FFFF;
  c[COLOR_HOTLIGHT] = 0xCC6600;
  c[COLOR_MENUHILIGHT] = 0xD77800;
  c[COLOR_MENUBAR] = 0xF0F0F0;
}

void DefaultScreen(System& s) {
  s.screen = RECT{0, 0, 1024, 768};
  // The work area leaves out the bottom 40 rows of the screen.
  s.workArea = RECT{0, 0, 1024, 728};
}

// Runs inside the initialisation of the static in Sys(), so the steps here are handed the system
// as an argument; calling Sys() from them would enter that initialisation again. The order
// matters, since ScreenMetrics needs both the metrics and the screen.
System* MakeSystem() {
  auto* s = new System;
  DefaultMetrics(*s);
  DefaultScreen(*s);
  ScreenMetrics(*s);
  DefaultColours(*s);
  RegisterSystemClasses(*s);
  return s;
}

uint32_t KernelThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void EndThread(const std::shared_ptr<ThreadQueue>& q);

// Ends the thread's queue when the thread ends.
struct QueueHolder {
  // Shared with the system's queue table, so the queue outlives its removal from that table while
  // EndThread is still using it.
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (queue) EndThread(queue);
  }
};

// Its destructor runs at thread exit and so ends the queue without an explicit call. Threads that
// never asked for a queue have nothing to end.
thread_local QueueHolder t_queue;
thread_local uint32_t t_threadId = 0;

uint32_t ThisThreadId() {
  // The system call is made once per thread. 0 can mark "not asked yet" because it is not a
  // thread's id.
  if (t_threadId == 0) t_threadId = KernelThreadId();
  return t_threadId;
}

// Lists a window before its descendants and skips handles that no longer exist. The tree is
// gathered before anything is freed because DropLocked changes the children lists walked here.
void CollectTree(System& s, HWND window, std::vector<HWND>& out) {
  auto it = s.windows.find(window.Value());
  if (it == s.windows.end()) return;
  out.push_back(window);
  for (HWND c : it->second->children) CollectTree(s, c, out);
}

void RemoveFromList(std::vector<HWND>& list, HWND window) {
  list.erase(std::remove(list.begin(), list.end(), window), list.end());
}

// Frees windows (lock held) that get no messages any more. Their control and
// dialog state goes to `keep`, to be destroyed once the lock is left: it may
// hold objects whose release calls the layer.
void DropLocked(System& s, const std::vector<HWND>& gone, std::vector<std::unique_ptr<Attachment>>& keep) {
  for (HWND h : gone) {
    auto it = s.windows.find(h.Value());
    // A handle that is already gone is skipped.
    if (it == s.windows.end()) continue;
    WindowRecord& w = *it->second;
    if (w.parent) {
      // The parent may have been freed earlier in the same pass, in which case there is no list
      // left to take the window out of.
      if (WindowRecord* p = FindAny(w.parent)) RemoveFromList(p->children, h);
    } else {
      RemoveFromList(s.topLevel, h);
    }
    if (w.windowClass) w.windowClass->windowCount--;
    // All queues are searched, not just the window's own, because another thread's queue may still
    // refer to the window.
    for (auto& [id, q] : s.queues) {
      (void)id;
      if (q->focus == h) q->focus = HWND{};
      if (q->active == h) q->active = HWND{};
      q->timers.erase(
          std::remove_if(q->timers.begin(), q->timers.end(), [&](const TimerRecord& t) { return t.window == h; }),
          q->timers.end());
      for (SendRecord* r : q->sends) {
        // A thread waiting for an answer from this window would wait on for one that cannot come,
        // so the send is finished with result 0 and its sender woken.
        if (r->window == h && !r->done) {
          r->done = true;
          r->result = 0;
          if (r->sender) r->sender->wake.notify_all();
        }
      }
      // Finished records leave the list. The list holds plain pointers and does not free them.
      q->sends.erase(std::remove_if(q->sends.begin(), q->sends.end(), [&](SendRecord* r) { return r->done; }),
                     q->sends.end());
    }
    if (w.region) DeleteRegionObject(w.region);
    w.region = HRGN{};
    if (w.control) keep.push_back(std::move(w.control));
    if (w.dialog) keep.push_back(std::move(w.dialog));
    if (s.capture == h) s.capture = HWND{};
    if (s.foreground == h) s.foreground = HWND{};
    if (s.tracking.window == h) s.tracking = TrackState{};
    if (s.lastMouseWindow == h) s.lastMouseWindow = HWND{};
    DestroySystemMenu(w);
    // Owned windows lose their owner rather than pointing at a gone handle.
    for (auto& [id, other] : s.windows) {
      (void)id;
      // Owned windows are not destroyed here unless they are in the list themselves.
      if (other->owner == h) other->owner = HWND{};
    }
    // Comes last, because w refers to the record that this frees.
    s.windows.erase(it);
  }
}

void EndThread(const std::shared_ptr<ThreadQueue>& q) {
  // Both lists are declared outside the inner block, so the attachments in keep are destroyed
  // after the lock has been released.
  std::vector<HWND> gone;
  std::vector<std::unique_ptr<Attachment>> keep;
  {
    System& s = Sys();
    Lock lock(s.lock);
    q->alive = false;
    // Senders still waiting on this thread get 0 as their result and are woken, since no one is
    // left to handle their messages.
    for (SendRecord* r : q->sends) {
      r->done = true;
      r->result = 0;
      if (r->sender) r->sender->wake.notify_all();
    }
    q->sends.clear();
    // Windows of this thread are the starting points; their descendants go with them, even those
    // that belong to other threads.
    std::vector<HWND> roots;
    for (auto& [id, w] : s.windows) {
      (void)id;
      if (w->queue == q) roots.push_back(w->handle);
    }
    for (HWND r : roots) CollectTree(s, r, gone);
    // A child of the same thread is found twice, once by itself and once through its parent.
    // Sorting brings equal handles together for unique, and leaves the list in handle order, so a
    // parent need not come before its child.
    std::sort(gone.begin(), gone.end());
    gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
    DropLocked(s, gone, keep);
    s.queues.erase(q->threadId);
    s.idle.notify_all();
  }
}

}  // namespace

System& Sys() {
  // Built on the first call and never deleted, so threads that end during shutdown can still reach
  // it from EndThread.
  static System* s = MakeSystem();
  return *s;
}

// The lock lasts as long as the returned object, so the caller must keep it in a named variable.
Lock Acquire() { return Lock(Sys().lock); }

// Takes no lock itself. The caller holds it for the lookup and for as long as it uses the pointer,
// since DropLocked can free the record once the lock is free. Null and unknown handles give null.
WindowRecord* FindAny(HWND window) {
  if (!window) return nullptr;
  auto& m = Sys().windows;
  auto it = m.find(window.Value());
  return it == m.end() ? nullptr : it->second.get();
}

WindowRecord* Find(HWND window) { return FindAny(window); }

// As FindAny, but a miss also sets the thread's last error, for public calls that report a bad
// handle.
WindowRecord* FindOrFail(HWND window) {
  WindowRecord* w = FindAny(window);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Creates the calling thread's queue on first use and enters it in the system's table, so the
// caller must hold the lock. Later calls answer the thread's own copy without a lookup.
std::shared_ptr<ThreadQueue> CurrentQueueShared() {
  if (!t_queue.queue) {
    auto q = std::make_shared<ThreadQueue>();
    q->threadId = ThisThreadId();
    Sys().queues[q->threadId] = q;
    t_queue.queue = q;
  }
  return t_queue.queue;
}

ThreadQueue* CurrentQueue() { return CurrentQueueShared().get(); }

// Does not create a queue: a thread that has not yet asked for one gives null.
ThreadQueue* QueueOf(uint32_t threadId) {
  auto& m = Sys().queues;
  auto it = m.find(threadId);
  return it == m.end() ? nullptr : it->second.get();
}

bool IsOwnerThread(const WindowRecord& w) { return w.queue && w.queue->threadId == ThisThreadId(); }

ClassRecord* FindClass(const char16_t* name) { return FindClassIn(Sys(), name); }

ClassRecord* FindClassIn(System& s, const char16_t* name) {
  if (!name) return nullptr;
  // Only A to Z are folded; other letters must match exactly.
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  for (auto& c : s.classes) {
    const std::u16string& n = c->name;
    size_t i = 0;
    for (; i < n.size() && name[i]; ++i) {
      if (lower(n[i]) != lower(name[i])) break;
    }
    // Both names must end together. "EDIT" matches "Edit", but "EditBox" does not: after four
    // characters the class name is used up while the name asked for goes on.
    if (i == n.size() && name[i] == 0) return c.get();
  }
  return nullptr;
}

bool IsTopLevel(const WindowRecord& w) { return !w.parent; }

// Climbs by parent, not by owner, so an owned popup is its own top. An unknown window gives a null
// handle, and a missing parent ends the climb at the last window found.
HWND TopLevelOf(HWND window) {
  WindowRecord* w = FindAny(window);
  while (w && w->parent) {
    WindowRecord* p = FindAny(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->handle : HWND{};
}

// True when the window and its ancestors up to the top all have WS_VISIBLE. A parent that cannot
// be found counts as not visible.
bool IsVisibleChain(const WindowRecord& w) {
  const WindowRecord* c = &w;
  while (c) {
    if (!(c->style & WS_VISIBLE)) return false;
    if (!c->parent) return true;
    c = FindAny(c->parent);
  }
  return false;
}

// A window does not count as its own ancestor.
bool IsAncestor(HWND ancestor, HWND window) {
  WindowRecord* w = FindAny(window);
  while (w && w->parent) {
    if (w->parent == ancestor) return true;
    w = FindAny(w->parent);
  }
  return false;
}

POINT ClientOrigin(const WindowRecord& w) {
  RECT r = ScreenRect(w);
  return POINT{r.left + w.client.left, r.top + w.client.top};
}

// A child's rectangle is relative to its parent's client corner, so this and ClientOrigin call
// each other up to the top-level window. With the top at (100, 50), its client area at (4, 24)
// inside it and a child at (10, 10), the child lies at (114, 84) on screen.
RECT ScreenRect(const WindowRecord& w) {
  RECT r = w.window;
  if (w.parent) {
    if (WindowRecord* p = FindAny(w.parent)) {
      POINT o = ClientOrigin(*p);
      Graphics::OffsetRect(&r, o.x, o.y);
    }
  }
  return r;
}

void WakeQueue(ThreadQueue& q) { q.wake.notify_all(); }

void WakeAllQueues() {
  Lock lock = Acquire();
  for (auto& [id, q] : Sys().queues) {
    (void)id;
    q->wake.notify_all();
  }
}

void MarkPaint(WindowRecord& w) {
  if (!w.queue) return;
  // The flag keeps a window from entering the list twice. Whoever takes it off the list must clear
  // the flag, or later paint requests would not be queued.
  if (!w.inPaintList) {
    w.inPaintList = true;
    w.queue->paint.push_back(w.handle);
  }
  w.queue->wake.notify_all();
}

int64_t NowMs() { return GetClock().Milliseconds(); }
// The cut to 32 bits wraps after about 49.7 days. Unsigned subtraction still gives the right
// interval across the wrap: 5 - 0xFFFFFFFB is 10.
uint32_t NowTime() { return static_cast<uint32_t>(NowMs()); }

void SetLastError(uint32_t code) { Corvane::ErrorContext::SetLastError(code); }

// The caller holds the lock, and should let keep go out of scope only after leaving it.
void DropWindowTree(HWND window, std::vector<std::unique_ptr<Attachment>>& keep) {
  System& s = Sys();
  std::vector<HWND> gone;
  CollectTree(s, window, gone);
  DropLocked(s, gone, keep);
}

void NotifyObservers(const std::function<void(WindowObserver&)>& event) {
  // Observers are called from a copy without this function's lock, so they may call the layer or
  // change the list. One removed during the round can still be called and must stay alive until
  // the round is over.
  std::vector<WindowObserver*> list;
  {
    Lock lock = Acquire();
    list = Sys().observers;
  }
  for (WindowObserver* o : list) event(*o);
}

}  // namespace Internal

using namespace Internal;

uint32_t GetCurrentThreadId() { return ThisThreadId(); }
uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t GetWindowThreadProcessId(HWND window, uint32_t* processId) {
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  // An unknown window gives 0 for both ids and sets the last error; processId may be null.
  if (processId) *processId = w ? GetCurrentProcessId() : 0;
  return w && w->queue ? w->queue->threadId : 0;
}

int32_t GetSystemMetric(int32_t index) {
  // An index outside the table reads as 0, and SetSystemMetric ignores it.
  if (index < 0 || index >= kSystemMetricCount) return 0;
  Lock lock = Acquire();
  return Sys().metrics[index];
}

void SetSystemMetric(int32_t index, int32_t value) {
  if (index < 0 || index >= kSystemMetricCount) return;
  Lock lock = Acquire();
  Sys().metrics[index] = value;
}

COLORREF GetSystemColor(int32_t index) {
  if (index < 0 || index >= kSystemColorCount) return 0;
  Lock lock = Acquire();
  return Sys().colours[index];
}

void SetSystemColor(int32_t index, COLORREF colour) {
  if (index < 0 || index >= kSystemColorCount) return;
  Lock lock = Acquire();
  Sys().colours[index] = colour;
}

void SetScreen(const RECT& screen) {
  Lock lock = Acquire();
  System& s = Sys();
  s.screen = screen;
  RECT w;
  // The work area is cut to the new screen but does not grow with it: from the defaults, 800 x 600
  // gives 800 x 600, while 1920 x 1080 leaves 1024 x 728. If the two do not meet, the whole screen
  // becomes the work area.
  if (!Graphics::IntersectRect(&w, s.workArea, screen)) w = screen;
  s.workArea = w;
  ScreenMetrics(s);
}

RECT GetScreen() {
  Lock lock = Acquire();
  return Sys().screen;
}

void SetWorkArea(const RECT& area) {
  Lock lock = Acquire();
  System& s = Sys();
  RECT w;
  // An area entirely off the screen falls back to the full screen, so the work area stays inside
  // the screen.
  if (!Graphics::IntersectRect(&w, area, s.screen)) w = s.screen;
  s.workArea = w;
  ScreenMetrics(s);
}

RECT GetWorkArea() {
  Lock lock = Acquire();
  return Sys().workArea;
}

void ResetSystemSettings() {
  Lock lock = Acquire();
  System& s = Sys();
  // Uses the same order as MakeSystem, for the same reason. Windows, classes, queues and the clock
  // are left alone.
  DefaultMetrics(s);
  DefaultScreen(s);
  ScreenMetrics(s);
  DefaultColours(s);
}

void AddWindowObserver(WindowObserver* observer) {
  Lock lock = Acquire();
  auto& list = Sys().observers;
  // Adding an observer a second time has no effect, so it hears each event once and one removal is
  // enough.
  if (std::find(list.begin(), list.end(), observer) == list.end()) list.push_back(observer);
}

void RemoveWindowObserver(WindowObserver* observer) {
  Lock lock = Acquire();
  auto& list = Sys().observers;
  list.erase(std::remove(list.begin(), list.end(), observer), list.end());
}

// ---- Clock ----------------------------------------------------------------------

int64_t ManualClock::Milliseconds() { return std::atomic_ref<int64_t>(now_).load(); }

void ManualClock::Advance(int64_t milliseconds) {
  std::atomic_ref<int64_t>(now_).fetch_add(milliseconds);
  // Threads that wait with a time limit must look at the clock again, since a manual clock passes
  // no real time that would end their wait.
  WakeAllQueues();
}

void ManualClock::Set(int64_t milliseconds) {
  std::atomic_ref<int64_t>(now_).store(milliseconds);
  WakeAllQueues();
}

// The clock is not owned: it must live until another one is set and no thread uses it any more.
// Null brings back the default clock.
void SetClock(Clock* clock) {
  g_clock.store(clock);
  WakeAllQueues();
}

Clock& GetClock() {
  Clock* c = g_clock.load();
  return c ? *c : DefaultClock();
}

// Wraps in the same way as NowTime and follows the clock that is set, so a manual clock moves it
// too.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetClock().Milliseconds()); }

}  // namespace Platform::Window
