// Sending, posting, retrieving and dispatching messages; timers; waiting.

#include "Platform/Window/Queue.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "Platform/Window/Input.h"
#include "Platform/Window/Window.h"
#include "WindowSystem.h"

namespace Platform::Window {

using namespace Internal;

namespace Internal {

// Defined with the input: turns a raw input record taken from the calling
// thread's queue into messages on its cooked list (no lock held).
void CookInput(const InputRecord& record);
// Applies a taken input message to the thread's key state (lock held).
void TakeInputState(ThreadQueue& q, const MSG& message);

namespace {

// Runs one sent message, or the function carried in `call`, on the receiving thread. The caller
// has already popped the record and released the lock, because a window procedure may itself send,
// post or retrieve messages, and those calls take the lock.
void Serve(ThreadQueue* q, SendRecord* record) {
  LRESULT result = 0;
  {
    Lock lock = Acquire();
    // Counts nested sends, since a procedure running here can wait or retrieve and so serve
    // another send. InSendMessage reads this depth.
    q->sendDepth++;
  }
  if (record->call) {
    result = (*record->call)();
  } else {
    result = CallProcedure(record->window, record->message, record->wParam, record->lParam);
  }
  Lock lock = Acquire();
  q->sendDepth--;
  record->result = result;
  // Once `done` is seen, SendAndWait returns and the record, which lives on the sender's stack, is
  // gone. The lock is held through the notify, so the sender cannot wake and destroy the record
  // while it is still being read here.
  record->done = true;
  if (record->sender) record->sender->wake.notify_all();
}

// Queues the record to the target thread and waits for its answer, serving
// what other threads send to this one meanwhile (lock held on entry and exit).
LRESULT SendAndWait(Lock& lock, ThreadQueue* target, SendRecord& record) {
  ThreadQueue* self = CurrentQueue();
  record.sender = self;
  // Sends and posts draw from the same counter, which lets Retrieve tell whether a post from this
  // thread came before this send.
  record.order = Sys().nextOrder++;
  target->sends.push_back(&record);
  target->wake.notify_all();
  // Serving incoming sends inside this loop keeps two threads that send to each other from
  // blocking forever: each answers the other while it waits. Testing `done` again after each wake
  // also covers wakes meant for posts or other sends.
  while (!record.done) {
    if (!self->sends.empty()) {
      SendRecord* incoming = self->sends.front();
      // Popped before the lock is released, so a nested wait or retrieval inside Serve cannot run
      // the same record twice.
      self->sends.pop_front();
      lock.unlock();
      Serve(self, incoming);
      lock.lock();
      continue;
    }
    self->wake.wait(lock);
  }
  return record.result;
}

// A range of 0 to 0 means no filter at all, not message 0 alone. Otherwise both ends are included.
bool InRange(uint32_t message, uint32_t first, uint32_t last) {
  if (first == 0 && last == 0) return true;
  return message >= first && message <= last;
}

// A null filter accepts everything. Otherwise the message must belong to the filter window or to
// one of its descendants.
bool Matches(HWND messageWindow, HWND filter) {
  return !filter || messageWindow == filter || IsAncestor(filter, messageWindow);
}

bool NeedsPaint(const WindowRecord& w) { return !w.update.empty() || w.frameUpdate; }

// The first window of the thread needing paint whose ancestors do not (so
// parents paint before their children). Stale entries are dropped.
HWND PickPaint(ThreadQueue& q, HWND filter) {
  auto& list = q.paint;
  for (size_t i = 0; i < list.size();) {
    WindowRecord* w = FindAny(list[i]);
    if (!w || w->queue.get() != &q || !NeedsPaint(*w)) {
      // Clearing the flag together with the removal keeps it in step with the list, so the window
      // can be listed again later. The index stays put after an erase, because the next entry has
      // moved into this slot.
      if (w) w->inPaintList = false;
      list.erase(list.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
  for (HWND h : list) {
    // Needs no null check: the pass above dropped windows that no longer exist, and the lock has
    // been held since.
    WindowRecord* w = FindAny(h);
    if (!IsVisibleChain(*w) || !Matches(h, filter)) continue;
    bool ancestorPending = false;
    for (WindowRecord* a = w->parent ? FindAny(w->parent) : nullptr; a; a = a->parent ? FindAny(a->parent) : nullptr) {
      // Only a visible ancestor holds a child back. A hidden one is not painted, so waiting for it
      // would block the child for as long as it stays hidden.
      if (NeedsPaint(*a) && IsVisibleChain(*a)) {
        ancestorPending = true;
        break;
      }
    }
    if (!ancestorPending) return h;
  }
  return HWND{};
}

// Unlike PickPaint, this applies no filter or parent order and leaves the list unchanged, so
// another thread can ask it through WaitForThreadIdle.
bool PaintPending(ThreadQueue& q) {
  for (HWND h : q.paint) {
    WindowRecord* w = FindAny(h);
    if (w && NeedsPaint(*w) && IsVisibleChain(*w)) return true;
  }
  return false;
}

// Earliest time at which a timer or the hover check needs attention. The maximum int64_t value
// means that nothing is scheduled and the wait needs no timeout.
int64_t EarliestDue(const ThreadQueue& q) {
  int64_t due = std::numeric_limits<int64_t>::max();
  for (const TimerRecord& t : q.timers) due = std::min(due, t.due);
  return std::min(due, HoverDue(q));
}

void Remember(ThreadQueue& q, const MSG& m) {
  q.lastTime = m.time;
  q.lastPoint = m.pt;
}

// The heart of GetMessage and PeekMessage.
bool Retrieve(MSG* out, HWND filter, uint32_t first, uint32_t last, bool remove, bool wait) {
  Lock lock = Acquire();
  ThreadQueue* q = CurrentQueue();
  // Sources are tried in a fixed order: sends, posts, cooked input, raw input, quit, painting,
  // timers, hover. Whenever the lock is released for a call, the loop starts again from the top,
  // because that call or another thread may have changed the queues and invalidated iterators and
  // pointers.
  for (;;) {
    if (!q->sends.empty()) {
      SendRecord* incoming = q->sends.front();
      // What the sender posted before this send is taken first.
      const uint32_t senderThread = incoming->sender ? incoming->sender->threadId : 0;
      // If a thread posts with order 7 and then sends with order 8, the post is returned first and
      // the send stays queued for the next retrieval. Posts from other threads, or posts the
      // filter rejects, do not hold the send back.
      auto earlier = std::find_if(q->posted.begin(), q->posted.end(), [&](const PostedMessage& p) {
        return p.senderThread == senderThread && p.order < incoming->order && Matches(p.message.hwnd, filter) &&
               InRange(p.message.message, first, last);
      });
      if (earlier != q->posted.end()) {
        *out = earlier->message;
        if (remove) {
          q->posted.erase(earlier);
          Remember(*q, *out);
        }
        return true;
      }
      q->sends.pop_front();
      lock.unlock();
      Serve(q, incoming);
      lock.lock();
      continue;
    }
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (!Matches(it->message.hwnd, filter) || !InRange(it->message.message, first, last)) continue;
      *out = it->message;
      if (remove) {
        q->posted.erase(it);
        Remember(*q, *out);
      }
      return true;
    }
    bool cookedFound = false;
    for (auto it = q->cooked.begin(); it != q->cooked.end(); ++it) {
      if (!Matches(it->hwnd, filter) || !InRange(it->message, first, last)) continue;
      *out = *it;
      // Key state follows removal, not arrival. Peeking without removal leaves it as it was, so
      // the state matches the messages the thread has actually taken.
      if (remove) {
        q->cooked.erase(it);
        TakeInputState(*q, *out);
        Remember(*q, *out);
      }
      cookedFound = true;
      break;
    }
    if (cookedFound) return true;
    if (!q->input.empty()) {
      // One record is converted per pass, and only when no cooked message passes the filter. The
      // record is copied and popped first because the lock is released for CookInput. Its messages
      // are then looked for on the next pass, and those that do not match stay in the cooked list.
      InputRecord record = q->input.front();
      q->input.pop_front();
      lock.unlock();
      CookInput(record);
      lock.lock();
      continue;
    }
    // Quit is a flag rather than a queued message, so matching posts and input are delivered
    // before it. The window filter does not apply to it, only the message range.
    if (q->quit && InRange(WM_QUIT, first, last)) {
      *out = MSG{};
      out->message = WM_QUIT;
      // Going through intptr_t extends the sign, so an exit code of -1 is still -1 when the
      // receiver casts wParam back.
      out->wParam = static_cast<WPARAM>(static_cast<intptr_t>(q->quitCode));
      out->time = NowTime();
      out->pt = Sys().cursor;
      if (remove) q->quit = false;
      return true;
    }
    if (HWND p = PickPaint(*q, filter)) {
      WindowRecord* w = FindAny(p);
      if (w->frameUpdate) {
        // Cleared before sending. Otherwise the next pass would pick the same window again and
        // send WM_NCPAINT without end.
        w->frameUpdate = false;
        lock.unlock();
        SendMessage(p, WM_NCPAINT, 1, 0);
        lock.lock();
        continue;
      }
      // The update region is not touched here, even on removal. WM_PAINT keeps being returned
      // until the region has been emptied elsewhere.
      if (InRange(WM_PAINT, first, last)) {
        *out = MSG{};
        out->hwnd = p;
        out->message = WM_PAINT;
        out->time = NowTime();
        out->pt = Sys().cursor;
        if (remove) Remember(*q, *out);
        return true;
      }
    }
    const int64_t now = NowMs();
    TimerRecord* due = nullptr;
    // Picks the timer that has been due longest: with due times 950 and 900 at time 1000, the one
    // at 900 wins. System timers ignore the filter because they run an action here instead of
    // yielding a message.
    for (TimerRecord& t : q->timers) {
      if (t.due > now) continue;
      if (!t.system && (!Matches(t.window, filter) || !InRange(WM_TIMER, first, last))) continue;
      if (!due || t.due < due->due) due = &t;
    }
    if (due) {
      if (due->system) {
        // The next due time counts from now, not from the old due time, so missed periods do not
        // pile up. A timer due at 100 with a period of 50, handled at 400, is next due at 450.
        due->due = now + due->elapse;
        // Copied because the action may stop or restart its own timer, or add others, which can
        // destroy the stored function or move the timer list. `due` must not be used after the
        // unlock.
        std::function<void()> action = due->systemAction;
        lock.unlock();
        if (action) action();
        lock.lock();
        continue;
      }
      *out = MSG{};
      out->hwnd = due->window;
      out->message = WM_TIMER;
      out->wParam = due->id;
      // DispatchMessage reads the routine back from lParam and calls it in place of the window
      // procedure.
      out->lParam = reinterpret_cast<LPARAM>(due->routine);
      out->time = static_cast<uint32_t>(now);
      out->pt = Sys().cursor;
      if (remove) {
        due->due = now + due->elapse;
        Remember(*q, *out);
      }
      return true;
    }
    // A grown post list shows that the hover check has posted something, so the loop goes round to
    // deliver it instead of waiting.
    const size_t postedBefore = q->posted.size();
    CheckHover(*q, lock);
    if (q->posted.size() != postedBefore) continue;
    if (!wait) return false;

    const int64_t deadline = EarliestDue(*q);
    // Set only around the wait, and announced so that WaitForThreadIdle can test the thread again.
    q->waiting = true;
    Sys().idle.notify_all();
    // With a manual clock, real time says nothing about when a timer is due, so the thread sleeps
    // until it is notified. Otherwise a deadline of 1250 at time 1000 gives a wait of at most 250
    // ms.
    if (GetClock().IsManual() || deadline == std::numeric_limits<int64_t>::max()) {
      q->wake.wait(lock);
    } else if (deadline > now) {
      q->wake.wait_for(lock, std::chrono::milliseconds(deadline - now));
    }
    q->waiting = false;
  }
}

}  // namespace

// The caller must hold the lock, which guards both the list and the shared order counter. The
// sender recorded is the posting thread, not the owner of the target queue.
void PostLocked(ThreadQueue& q, const MSG& message) {
  PostedMessage p;
  p.message = message;
  p.senderThread = GetCurrentThreadId();
  p.order = Sys().nextOrder++;
  q.posted.push_back(p);
  q.wake.notify_all();
}

// The procedure pointer is copied under the lock and called after its release, so the procedure is
// free to use functions that take the lock. A window that no longer exists gives 0.
LRESULT CallProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  WNDPROC procedure;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindAny(window);
    if (!w) return 0;
    procedure = w->procedure;
  }
  return procedure ? procedure(window, message, wParam, lParam) : 0;
}

// Runs the call directly when this thread owns the window, otherwise as a send to the owner. The
// result is 0, with the call not run, if the window is gone or its thread's queue is no longer
// alive.
LRESULT RunOnOwner(HWND window, const std::function<LRESULT()>& call) {
  Lock lock = Acquire();
  WindowRecord* w = FindAny(window);
  if (!w) return 0;
  ThreadQueue* target = w->queue.get();
  if (target == CurrentQueue()) {
    lock.unlock();
    return call();
  }
  if (!target || !target->alive) return 0;
  SendRecord record;
  record.window = window;
  // Storing a pointer to the caller's function works because SendAndWait does not return until the
  // owner has finished with it.
  record.call = &call;
  return SendAndWait(lock, target, record);
}

uintptr_t StartSystemTimer(HWND window, uintptr_t id, uint32_t elapse, std::function<void()> action) {
  Lock lock = Acquire();
  ThreadQueue* q = CurrentQueue();
  // Window and id together identify a system timer, and starting it again replaces period and
  // action. An ordinary timer with the same pair is a separate entry and is left alone.
  for (TimerRecord& t : q->timers) {
    if (t.system && t.window == window && t.id == id) {
      t.elapse = elapse;
      t.due = NowMs() + elapse;
      t.systemAction = std::move(action);
      return id;
    }
  }
  TimerRecord t;
  t.window = window;
  t.id = id;
  t.elapse = elapse;
  t.due = NowMs() + elapse;
  t.system = true;
  t.systemAction = std::move(action);
  q->timers.push_back(std::move(t));
  return id;
}

void StopSystemTimer(HWND window, uintptr_t id) {
  // Takes over the action so that it is destroyed after the lock is released. Whatever it captured
  // may run destructors that need the lock.
  std::function<void()> gone;
  Lock lock = Acquire();
  ThreadQueue* q = CurrentQueue();
  for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
    if (it->system && it->window == window && it->id == id) {
      gone = std::move(it->systemAction);
      q->timers.erase(it);
      break;
    }
  }
  lock.unlock();
}

}  // namespace Internal

// A broadcast sends to the top-level windows one after another and discards their results. For a
// window of the calling thread the procedure is called directly, ahead of anything queued. For
// another thread's window the caller blocks until that thread answers.
LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (window == HWND_BROADCAST) {
    EnumerateTopLevelWindows([&](HWND h) {
      SendMessage(h, message, wParam, lParam);
      return true;
    });
    return 0;
  }
  Lock lock = Acquire();
  WindowRecord* w = FindOrFail(window);
  if (!w) return 0;
  ThreadQueue* target = w->queue.get();
  if (target == CurrentQueue()) {
    WNDPROC procedure = w->procedure;
    lock.unlock();
    return procedure ? procedure(window, message, wParam, lParam) : 0;
  }
  // A queue that is no longer alive would never answer, so the send gives up here instead of
  // waiting.
  if (!target || !target->alive) return 0;
  SendRecord record;
  record.window = window;
  record.message = message;
  record.wParam = wParam;
  record.lParam = lParam;
  return SendAndWait(lock, target, record);
}

bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (window == HWND_BROADCAST) {
    EnumerateTopLevelWindows([&](HWND h) {
      PostMessage(h, message, wParam, lParam);
      return true;
    });
    return true;
  }
  Lock lock = Acquire();
  ThreadQueue* q;
  // Without a window the message goes to the calling thread's own queue with a null hwnd.
  // DispatchMessage passes such a message to no procedure, so the message loop has to handle it.
  if (!window) {
    q = CurrentQueue();
  } else {
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    q = w->queue.get();
  }
  if (!q || !q->alive) return false;
  MSG m;
  m.hwnd = window;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = NowTime();
  m.pt = Sys().cursor;
  PostLocked(*q, m);
  return true;
}

// Reaches a thread through its id alone. The target must already have a live queue, otherwise the
// call fails with ERROR_INVALID_PARAMETER.
bool PostThreadMessage(uint32_t threadId, uint32_t message, WPARAM wParam, LPARAM lParam) {
  Lock lock = Acquire();
  ThreadQueue* q = QueueOf(threadId);
  if (!q || !q->alive) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  MSG m;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = NowTime();
  m.pt = Sys().cursor;
  PostLocked(*q, m);
  return true;
}

void PostQuitMessage(int32_t exitCode) {
  Lock lock = Acquire();
  ThreadQueue* q = CurrentQueue();
  // Calling this again before the quit is retrieved replaces the exit code and still yields a
  // single WM_QUIT.
  q->quit = true;
  q->quitCode = exitCode;
  q->wake.notify_all();
}

int32_t GetMessage(MSG* out, HWND window, uint32_t first, uint32_t last) {
  if (!out) return -1;
  if (window && !IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  // The result can be ignored: when told to wait, Retrieve returns only once it has filled in a
  // message. Errors were reported as -1 above, so callers must tell -1 from the 0 that means
  // WM_QUIT.
  Retrieve(out, window, first, last, true, true);
  return out->message == WM_QUIT ? 0 : 1;
}

bool PeekMessage(MSG* out, HWND window, uint32_t first, uint32_t last, uint32_t flags) {
  if (!out) return false;
  if (window && !IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return Retrieve(out, window, first, last, (flags & PM_REMOVE) != 0, false);
}

// Returns once a message is available and leaves it in place for the next retrieval. Sends, raw
// input, system timers and frame painting are still handled while it waits.
bool WaitMessage() {
  MSG m;
  return Retrieve(&m, HWND{}, 0, 0, false, true);
}

namespace {

char16_t CharacterOf(uint32_t vk, bool shift, bool control, bool caps) {
  if (vk >= 'A' && vk <= 'Z') {
    // Control with a letter gives codes 1 to 26: 'C' is 67, so 67 - 65 + 1 = 3.
    if (control) return static_cast<char16_t>(vk - 'A' + 1);
    // Shift and caps lock cancel each other, so only one of them alone gives a capital. Adding 32
    // turns 'A' (65) into 'a' (97).
    return (shift != caps) ? static_cast<char16_t>(vk) : static_cast<char16_t>(vk + 32);
  }
  if (control) return 0;
  if (vk >= '0' && vk <= '9') {
    static const char16_t kShifted[] = u")!@#$%^&*(";
    // The table is indexed by digit, starting at 0: shift with '2' reads entry 2, '@'. Caps lock
    // has no effect on digits.
    return shift ? kShifted[vk - '0'] : static_cast<char16_t>(vk);
  }
  switch (vk) {
    case VK_SPACE:
      return u' ';
    case VK_RETURN:
      return u'\r';
    case VK_ESCAPE:
      return 0x1B;
    case VK_TAB:
      return u'\t';
    case VK_BACK:
      return 0x08;
    case VK_OEM_1:
      return shift ? u':' : u';';
    case VK_OEM_PLUS:
      return shift ? u'+' : u'=';
    case VK_OEM_COMMA:
      return shift ? u'<' : u',';
    case VK_OEM_MINUS:
      return shift ? u'_' : u'-';
    case VK_OEM_PERIOD:
      return shift ? u'>' : u'.';
    case VK_OEM_2:
      return shift ? u'?' : u'/';
    default:
      return 0;
  }
}

}  // namespace

bool TranslateMessage(const MSG& message) {
  if (message.message != WM_KEYDOWN && message.message != WM_SYSKEYDOWN) return false;
  const uint32_t vk = static_cast<uint32_t>(message.wParam);
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  const bool control = GetKeyState(VK_CONTROL) < 0;
  const bool caps = (GetKeyState(VK_CAPITAL) & 1) != 0;
  const bool alt = GetKeyState(VK_MENU) < 0;
  // Control counts only without Alt, so both held together still give the plain character instead
  // of a control code.
  const char16_t c = CharacterOf(vk, shift, control && !alt, caps);
  if (!c) return false;
  Lock lock = Acquire();
  ThreadQueue* q = CurrentQueue();
  MSG m = message;
  m.message = message.message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
  m.wParam = c;
  // Retrieve looks at posts before cooked input, so the character arrives ahead of the next key
  // message. It keeps the window, lParam, time and position of the key message it came from.
  PostLocked(*q, m);
  return true;
}

LRESULT DispatchMessage(const MSG& message) {
  // Tested before the window handle, because a timer set without a window still has a routine to
  // call. The routine receives the current tick count, not the time stored in the message.
  if (message.message == WM_TIMER && message.lParam) {
    auto routine = reinterpret_cast<TIMERPROC>(message.lParam);
    routine(message.hwnd, WM_TIMER, message.wParam, GetTickCount());
    return 0;
  }
  if (!message.hwnd) return 0;
  WNDPROC procedure;
  {
    Lock lock = Acquire();
    WindowRecord* w = FindOrFail(message.hwnd);
    if (!w) return 0;
    // A procedure runs only on the thread that owns its window. Other threads must use
    // SendMessage, which hands the call over.
    if (!IsOwnerThread(*w)) {
      SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
      return 0;
    }
    procedure = w->procedure;
  }
  return procedure ? procedure(message.hwnd, message.message, message.wParam, message.lParam) : 0;
}

// Describes the last message recorded on removal. A peek that leaves its message queued does not
// change it.
uint32_t GetMessageTime() {
  Lock lock = Acquire();
  return CurrentQueue()->lastTime;
}

POINT GetMessagePos() {
  Lock lock = Acquire();
  return CurrentQueue()->lastPoint;
}

// True only while serving a send from another thread. A send within one thread calls the procedure
// directly and does not raise the depth.
bool InSendMessage() {
  Lock lock = Acquire();
  return CurrentQueue()->sendDepth > 0;
}

bool WaitForThreadIdle(uint32_t threadId, uint32_t timeoutMilliseconds) {
  // The timeout runs on the steady clock, so it passes in real time even when the window clock is
  // manual.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  Lock lock = Acquire();
  for (;;) {
    // Looked up again on each pass, because the thread may have ended while the lock was released
    // in the wait.
    ThreadQueue* q = QueueOf(threadId);
    if (!q) return false;
    // `waiting` alone is not enough: it stays set after something has been queued until the thread
    // wakes and takes the lock again. The lists, the quit flag and pending painting are therefore
    // checked too.
    if (q->waiting && q->sends.empty() && q->posted.empty() && q->input.empty() && q->cooked.empty() && !q->quit &&
        !PaintPending(*q)) {
      const int64_t now = NowMs();
      bool timerDue = false;
      for (const TimerRecord& t : q->timers) timerDue = timerDue || t.due <= now;
      if (!timerDue) return true;
    }
    if (Sys().idle.wait_until(lock, deadline) == std::cv_status::timeout) {
      q = QueueOf(threadId);
      return q && q->waiting && q->sends.empty() && q->posted.empty() && q->input.empty() && q->cooked.empty();
    }
  }
}

uintptr_t SetTimer(HWND window, uintptr_t id, uint32_t elapseMilliseconds, TIMERPROC routine) {
  Lock lock = Acquire();
  ThreadQueue* q = CurrentQueue();
  if (window) {
    WindowRecord* w = FindOrFail(window);
    if (!w) return 0;
    if (!IsOwnerThread(*w)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  } else {
    // A timer without a window ignores the id passed in and gets a new one, which the caller needs
    // for KillTimer.
    id = q->nextTimerId++;
  }
  // Periods shorter than 10 ms are raised to 10, so a request for 0 does not create a timer that
  // is due again at once.
  const uint32_t elapse = std::clamp<uint32_t>(elapseMilliseconds, 10, 0x7FFFFFFF);
  for (TimerRecord& t : q->timers) {
    if (!t.system && t.window == window && t.id == id) {
      t.elapse = elapse;
      t.due = NowMs() + elapse;
      t.routine = routine;
      // Zero is kept for failure, so a window timer with id 0 reports 1. Its stored id is still 0,
      // and that is the value WM_TIMER carries and KillTimer must be given.
      return window ? (id ? id : 1) : id;
    }
  }
  TimerRecord t;
  t.window = window;
  t.id = id;
  t.elapse = elapse;
  t.due = NowMs() + elapse;
  t.routine = routine;
  q->timers.push_back(std::move(t));
  return window ? (id ? id : 1) : id;
}

bool KillTimer(HWND window, uintptr_t id) {
  Lock lock = Acquire();
  ThreadQueue* q = CurrentQueue();
  if (window) {
    WindowRecord* w = FindOrFail(window);
    if (!w) return false;
    // A window's timer is looked up in its owner's queue, so another thread can remove it. A timer
    // without a window can be removed only by the thread that set it.
    q = w->queue.get();
  }
  if (!q) return false;
  for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
    // System timers are skipped even when window and id match. Timer messages are built on
    // retrieval and never queued, so removing the entry leaves no WM_TIMER behind in the queue.
    if (!it->system && it->window == window && it->id == id) {
      q->timers.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace Platform::Window
