// Queues: retrieval order, WM_QUIT, timers on the injected clock, and sends
// and posts between threads.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "Platform/Window/Dialog.h"
#include "WindowSystem.h"
#include "WindowTestSupport.h"

namespace Platform::Window {
namespace {

using namespace Testing;

// Checks what a thread's queue hands out and in which order, first on a single thread and then
// with further threads sending and posting to windows they don't own. Timer tests install a
// ManualClock with SetClock, so a timer falls due when the test advances that clock, not when real
// time passes. Window procedures and timer routines take no context argument, so they report
// through file-level variables that a test sets or clears before it retrieves messages. The
// threaded tests publish window values and thread ids through atomics and poll for the state they
// need before taking the next step.
class Queues : public WindowTest {};
// Tests with a second thread.
class QueueThreads : public WindowTest {};

TEST_F(Queues, PostedThenInputThenQuitThenPaintThenTimer) {
  ManualClock clock;
  SetClock(&clock);
  HWND h = MakeTopLevel(WS_POPUP | WS_VISIBLE, RECT{0, 0, 50, 50});
  // Clears out what creating and showing the window queued, so the five messages taken below are
  // the ones this test raises.
  Pump();
  // The five events are raised in exactly the reverse of the expected order: timer, paint, quit,
  // key, post. A queue that simply answered in order of arrival would fail the comparison.
  SetTimer(h, 1, 100, nullptr);
  clock.Advance(100);
  InvalidateRect(h, nullptr, false);
  PostQuitMessage(3);
  InjectKey('A', true);
  PostMessage(h, WM_USER, 0, 0);
  std::vector<uint32_t> order;
  MSG m;
  // PeekMessage returns at once on an empty queue, so a missing message shortens the list instead
  // of blocking. The limit of five stops a message that keeps coming back from looping for ever.
  for (int i = 0; i < 5 && PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE); ++i) {
    order.push_back(m.message);
    // The paint has to reach the window procedure, which validates the area; left undispatched,
    // WM_PAINT would be found again and WM_TIMER would never get its turn. WM_QUIT belongs to no
    // window, so it isn't dispatched.
    if (m.message != WM_QUIT) DispatchMessage(m);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{WM_USER, WM_KEYDOWN, WM_QUIT, WM_PAINT, WM_TIMER}));
  // The loop's count ends it before another peek, so m still holds the fifth message, the
  // WM_TIMER, whose wParam is the timer id 1.
  EXPECT_EQ(m.wParam, 1u);
}

TEST_F(Queues, GetMessageAnswersZeroForQuitWithItsCode) {
  // Asked for before the retrieval, so GetMessage finds the quit at once and doesn't wait.
  PostQuitMessage(7);
  MSG m;
  EXPECT_EQ(GetMessage(&m, HWND{}, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_FALSE(PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE));  // taken once
}

// Dialog procedure that asks for the quit while the dialog is still being initialised, so the
// request is pending when the modal loop starts to retrieve. It answers true for WM_INITDIALOG and
// false for other messages, which leaves those to the default handling.
intptr_t QuitAtInit(HWND, uint32_t message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) PostQuitMessage(9);
  return message == WM_INITDIALOG;
}

TEST_F(Queues, AModalLoopThatMeetsQuitEndsAndPostsItAgain) {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION;
  t.cx = 100;
  t.cy = 50;
  HWND owner = MakeTopLevel(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  // Nothing ends the dialog with a result of its own; the quit ends the loop, and the answer is
  // then 0.
  EXPECT_EQ(RunModalDialog(t, owner, QuitAtInit, 0), 0);
  EXPECT_TRUE(IsWindowEnabled(owner));  // the owner is enabled again
  MSG m;
  // The modal loop has to take the quit to notice it, so it must put it back with the same code,
  // 9, or the caller's own message loop would never learn of it.
  ASSERT_TRUE(PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 9u);
}

// Timer id and clock reading for each WM_TIMER that Ticks receives, in order of arrival.
std::vector<std::pair<uintptr_t, int64_t>> g_ticks;
// Points at a clock local to the running test, so it is usable only while that test runs.
ManualClock* g_clock = nullptr;

// The time is read when the message is dispatched, not when the timer fell due. The two agree only
// if the test pumps right after the advance that makes the timer due.
LRESULT Ticks(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER) g_ticks.emplace_back(wParam, g_clock->Milliseconds());
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

TEST_F(Queues, TimersFireAtTheirDueTimesOnTheInjectedClock) {
  // Starting at 10000 makes the expected times absolute: the first timer, set for 250, is due at
  // 10250.
  ManualClock clock(10000);
  g_clock = &clock;
  SetClock(&clock);
  EnsureClass(u"TestTicks", Ticks);
  HWND h = MakeTopLevel(WS_POPUP, RECT{0, 0, 10, 10}, u"TestTicks");
  g_ticks.clear();
  SetTimer(h, 1115, 250, nullptr);
  // One short of the 250 elapse, so nothing may fire yet; the further step of 1 brings it exactly
  // due.
  clock.Advance(249);
  Pump();
  EXPECT_TRUE(g_ticks.empty());
  clock.Advance(1);
  Pump();
  // The first repeat hands over to the 50 ms one, as a held scroll arrow does.
  KillTimer(h, 1115);
  // Set at 10250, so its ticks are due at 10300, 10350 and 10400.
  SetTimer(h, 1116, 50, nullptr);
  // Each round pumps one step early and again on time. A tick that came early would be recorded as
  // 10299, for instance, and break the comparison below.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(49);
    Pump();
    clock.Advance(1);
    Pump();
  }
  EXPECT_EQ(g_ticks,
            (std::vector<std::pair<uintptr_t, int64_t>>{{1115, 10250}, {1116, 10300}, {1116, 10350}, {1116, 10400}}));
  EXPECT_TRUE(KillTimer(h, 1116));
  // The first call removed the timer, so the second finds none and says so.
  EXPECT_FALSE(KillTimer(h, 1116));
  // Twenty periods of the killed 50 ms timer; if it had survived, g_ticks would grow beyond the
  // four entries.
  clock.Advance(1000);
  Pump();
  EXPECT_EQ(g_ticks.size(), 4u);
}

std::atomic<int> g_routineCalls{0};
// Timer routine that counts its calls. It has no way to receive the test's locals, hence the
// global counter, which the test zeroes first.
void Routine(HWND, uint32_t message, uintptr_t, uint32_t) {
  if (message == WM_TIMER) g_routineCalls++;
}

TEST_F(Queues, ThreadTimersRunTheirRoutineAndShortElapsesCountAsTen) {
  ManualClock clock;
  SetClock(&clock);
  g_routineCalls = 0;
  // With no window the timer belongs to the thread, and the id to kill it by is the one returned,
  // not the 0 passed in. The elapse of 1 is raised to 10: nothing runs after 9, and the routine
  // runs once after 10.
  uintptr_t id = SetTimer(HWND{}, 0, 1, Routine);
  EXPECT_NE(id, 0u);
  clock.Advance(9);
  Pump();
  EXPECT_EQ(g_routineCalls, 0);
  clock.Advance(1);
  Pump();
  EXPECT_EQ(g_routineCalls, 1);
  KillTimer(HWND{}, id);
}

TEST_F(QueueThreads, AThreadWaitingForMessagesWakesWhenTheClockIsAdvanced) {
  ManualClock clock;
  SetClock(&clock);
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> ticked{false};
  std::thread ui([&] {
    // Created on this thread so that the window's timer messages arrive in the queue that this
    // thread waits on.
    HWND h = MakeTopLevel(WS_POPUP);
    SetTimer(h, 5, 250, nullptr);
    // Stored after SetTimer, so whoever sees a nonzero id knows the timer exists and can be made
    // due by the clock.
    tid = GetCurrentThreadId();
    MSG m;
    while (GetMessage(&m, HWND{}, 0, 0) > 0) {
      if (m.message == WM_TIMER) {
        ticked = true;
        break;
      }
    }
    DestroyWindow(h);
  });
  while (!tid) std::this_thread::yield();
  // The advance must come while the other thread is already waiting in GetMessage. Advancing
  // earlier would let it find a due timer on entry and prove nothing about waking.
  ASSERT_TRUE(WaitForThreadIdle(tid, 60000));
  EXPECT_FALSE(ticked);
  clock.Advance(250);
  ui.join();
  EXPECT_TRUE(ticked);
}

// ---- Between threads ------------------------------------------------------

LRESULT PlusOne(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  // Adding one ties each answer to its question and keeps the answer to wParam 0, which is 1,
  // apart from the 0 that a failed send gives.
  if (message == WM_USER) return static_cast<LRESULT>(wParam) + 1;
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

TEST_F(QueueThreads, TwoThreadsSendingToEachOtherBothComplete) {
  EnsureClass(u"TestPlusOne", PlusOne);
  constexpr int kRounds = 10000;
  // Zero means that side has not made its window yet; both sides spin until the other's value
  // appears.
  std::atomic<uint32_t> windows[2] = {0, 0};
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  auto side = [&](int self) {
    HWND mine = MakeTopLevel(WS_POPUP, RECT{0, 0, 10, 10}, u"TestPlusOne");
    windows[self] = mine.Value();
    while (!windows[1 - self]) std::this_thread::yield();
    HWND other{windows[1 - self].load()};
    for (int i = 0; i < kRounds; ++i) {
      // Both threads may be inside SendMessage at once, each waiting for the other. This completes
      // only because a thread that waits for its answer still handles sends coming in to its own
      // windows.
      if (SendMessage(other, WM_USER, static_cast<WPARAM>(i), 0) != i + 1) wrong++;
    }
    // Keep answering until the other side is through too; the last one
    // through wakes the other.
    if (++done == 2) PostMessage(other, WM_APP, 0, 0);
    // Sends from the other side are handled inside GetMessage without making it return, so the
    // posted WM_APP is what brings the first finisher back to test done. The increment is atomic,
    // so exactly one side sees 2 and posts it.
    MSG m;
    while (done < 2 && GetMessage(&m, HWND{}, 0, 0) > 0) DispatchMessage(m);
  };
  std::thread a(side, 0), b(side, 1);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(done, 2);
}

struct Arrival {
  // Held by Ordered while it updates the counts and by the test's loop while it reads them.
  std::mutex lock;
  // Starts at -1 for each sender, so that the first number expected is 0.
  std::vector<int64_t> last;  // per sender
  int64_t received = 0;
  int64_t outOfOrder = 0;
};
Arrival* g_arrival = nullptr;

// wParam names the sender and lParam is that sender's running number, which must be one more than
// its last. If 6 follows 4 it counts as out of order and becomes the new last, so a following 7 is
// fine. Answering lParam lets the sending side check its reply.
LRESULT Ordered(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER || message == WM_USER + 1) {
    std::lock_guard<std::mutex> hold(g_arrival->lock);
    const size_t sender = static_cast<size_t>(wParam);
    if (lParam != g_arrival->last[sender] + 1) g_arrival->outOfOrder++;
    g_arrival->last[sender] = lParam;
    g_arrival->received++;
    return lParam;
  }
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

TEST_F(QueueThreads, EightThreadsPostingAndSendingToOneUiThreadKeepEachOnesOrder) {
  EnsureClass(u"TestOrdered", Ordered);
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  Arrival arrival;
  arrival.last.assign(kThreads, -1);
  g_arrival = &arrival;
  HWND ui = MakeTopLevel(WS_POPUP, RECT{0, 0, 10, 10}, u"TestOrdered");
  std::atomic<int> finished{0};
  std::atomic<int> badAnswers{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every third message is sent, the others posted.
        if (i % 3 == 2) {
          // The send must not overtake the posts made before it by the same thread: 0 and 1 are
          // posted, 2 is sent, and Ordered has to see 0, 1, 2. As the send waits for its answer, 3
          // can't be posted before 2 has been handled.
          if (SendMessage(ui, WM_USER + 1, static_cast<WPARAM>(t), i) != i) badAnswers++;
        } else {
          PostMessage(ui, WM_USER, static_cast<WPARAM>(t), i);
        }
      }
      finished++;
      // The UI thread may have handled the last numbered message before finished was raised, and
      // would then wait in GetMessage with nothing left to come. This post makes it test the
      // condition once more.
      PostMessage(ui, WM_APP, 0, 0);
    });
  }
  MSG m;
  while (true) {
    {
      // The lock covers the test only and is released before GetMessage, because Ordered takes the
      // same mutex on this thread and it is not recursive. Both conditions are needed: threads can
      // be finished while their posts still lie in the queue.
      std::lock_guard<std::mutex> hold(arrival.lock);
      if (finished == kThreads && arrival.received == int64_t{kThreads} * kEach) break;
    }
    ASSERT_GT(GetMessage(&m, HWND{}, 0, 0), 0);
    DispatchMessage(m);
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(arrival.outOfOrder, 0);
  EXPECT_EQ(badAnswers, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(arrival.last[static_cast<size_t>(t)], kEach - 1);
  // arrival is a local, so the pointer must not outlive this test.
  g_arrival = nullptr;
}

// The calling thread has a send from another thread waiting for it.
bool SendWaiting() {
  // Other threads add to the list of sends, so it is read under the lock. Looking at it this way
  // doesn't handle the send, which stays pending for the caller.
  auto lock = Internal::Acquire();
  return !Internal::CurrentQueue()->sends.empty();
}

TEST_F(QueueThreads, ASendToAWindowDestroyedMeanwhileAnswersZero) {
  EnsureClass(u"TestPlusOne", PlusOne);
  HWND h = MakeTopLevel(WS_POPUP, RECT{0, 0, 10, 10}, u"TestPlusOne");
  // Neither possible outcome: a handled send would give 42 and a dropped one gives 0.
  std::atomic<LRESULT> answer{-1};
  std::thread sender([&] { answer = SendMessage(h, WM_USER, 41, 0); });
  while (!SendWaiting()) std::this_thread::yield();
  // This thread has retrieved no messages since the send arrived, so PlusOne hasn't run for it.
  // Destroying the window has to release the sender, which would otherwise wait for ever.
  DestroyWindow(h);
  sender.join();
  EXPECT_EQ(answer, 0);
}

TEST_F(QueueThreads, ASendToAThreadThatEndsMeanwhileAnswersZero) {
  EnsureClass(u"TestPlusOne", PlusOne);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<uint32_t> window{0};
  std::atomic<uint32_t> ownerThread{0};
  std::thread owner([&] {
    HWND h = MakeTopLevel(WS_POPUP, RECT{0, 0, 10, 10}, u"TestPlusOne");
    // Stored before the window value, because the main thread waits for the window alone and then
    // relies on this id.
    ownerThread = GetCurrentThreadId();
    window = h.Value();
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return release; });  // never takes its messages
  });
  while (!window) std::this_thread::yield();
  std::atomic<LRESULT> answer{-1};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    answer = SendMessage(HWND{window.load()}, WM_USER, 41, 0);
    returned = true;
  });
  // Waits until the send is really lying in the owner's queue, so that the thread ends with a send
  // pending. The lock is given up before each yield, since the sender needs it to add its entry;
  // leaving the loop releases it too.
  for (;;) {
    auto lock = Internal::Acquire();
    Internal::ThreadQueue* q = Internal::QueueOf(ownerThread);
    if (q && !q->sends.empty()) break;
    lock.unlock();
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned);
  {
    // Set under the mutex the owner waits with, so the change can't slip in between its test of
    // release and its sleep and leave it asleep.
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  // The end of the thread is what answers the pending send with 0. It takes the thread's window
  // along, so the old value is no longer a window and can't be posted to.
  owner.join();
  sender.join();
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(IsWindow(HWND{window.load()}));
  EXPECT_FALSE(PostMessage(HWND{window.load()}, WM_USER, 0, 0));
}

TEST_F(QueueThreads, ASendFromAnotherThreadRunsOnTheOwnerThread) {
  HWND h = MakeTopLevel(WS_POPUP);
  const uint32_t me = GetCurrentThreadId();
  std::atomic<bool> inSend{false};
  std::atomic<uint32_t> ranOn{0};
  // The procedure must convert to a plain function pointer, so the lambda can't capture. Static
  // pointers give it access to the test's locals.
  static std::atomic<uint32_t>* s_ranOn;
  static std::atomic<bool>* s_inSend;
  s_ranOn = &ranOn;
  s_inSend = &inSend;
  auto proc = [](HWND w, uint32_t msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_USER) {
      *s_ranOn = GetCurrentThreadId();
      *s_inSend = InSendMessage();
      return 5;
    }
    return DefaultWindowProcedure(w, msg, wp, lp);
  };
  SetWindowValue(h, GWLP_WNDPROC, reinterpret_cast<intptr_t>(static_cast<WNDPROC>(proc)));
  std::atomic<LRESULT> answer{0};
  std::thread other([&] { answer = SendMessage(h, WM_USER, 0, 0); });
  // The send runs inside PeekMessage, even when that finds no posted message to return. Leaving
  // the loop relies on the procedure answering something other than 0, here 5.
  while (!answer) {
    MSG m;
    if (PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE)) DispatchMessage(m);
  }
  other.join();
  EXPECT_EQ(answer, 5);
  EXPECT_EQ(ranOn, me);
  // True while the procedure handled a send from another thread, false again once it is outside
  // one.
  EXPECT_TRUE(inSend);
  EXPECT_FALSE(InSendMessage());
}

}  // namespace
}  // namespace Platform::Window
