// Message passing of the window layer against bare references, both
// measured in the same run:
//  - a send to a window of another thread and its answer (the other thread
//    waiting in GetMessage) against a bare condition-variable ping-pong
//    between two threads (counter "x_condvar");
//  - a post to a window of the calling thread and taking it back with
//    PeekMessage against a push and pop on the core ThreadSafeQueue
//    (counter "x_queue").

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Corvane/Sys/ThreadSafeQueue.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Queue.h"
#include "Platform/Window/Window.h"
#include "TestSupport/Bench/Bench.h"

using namespace Platform::Window;

namespace {

const TestSupport::Bench::Description kAbout(
    "Window-layer sends and posts against a condition-variable ping-pong and a ThreadSafeQueue push and pop");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_SendRoundTripToAnotherThread", "BM_ConditionVariablePingPong"},
                                             {"BM_PostAndGet", "BM_ThreadSafeQueuePushPop"}};

// Answers WM_USER with wParam + 1, so 41 comes back as 42, and the result depends on the value
// that was sent.
LRESULT Answer(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) return static_cast<LRESULT>(wParam) + 1;
  return DefaultWindowProcedure(window, message, wParam, lParam);
}

// Can be called repeatedly, since it registers the class only when the lookup fails. Its calls
// here do not overlap: the UiThread constructor waits while its thread runs this.
void EnsureClass() {
  WNDCLASSEXW existing;
  if (GetClassInfo(HINSTANCE{}, u"BenchAnswer", &existing)) return;
  WNDCLASSEXW c;
  c.lpfnWndProc = Answer;
  c.lpszClassName = u"BenchAnswer";
  RegisterClass(c);
}

// A thread with one window that answers sends until it is told to quit.
class UiThread {
 public:
  // The window is created on the new thread because messages go to the thread that created the
  // window. threadId_ is stored before window_, so once the constructor sees a nonzero window_,
  // the thread id the destructor needs is set as well.
  UiThread() {
    thread_ = std::thread([this] {
      EnsureClass();
      HWND h = CreateWindow(0, u"BenchAnswer", u"", WS_POPUP, 0, 0, 10, 10, HWND{}, 0, HINSTANCE{}, nullptr);
      threadId_ = GetCurrentThreadId();
      window_ = h.Value();
      // Sends are handed to the window procedure inside GetMessage and do not come out of it. The
      // loop ends on WM_QUIT (0) and on an error (-1).
      MSG m;
      while (GetMessage(&m, HWND{}, 0, 0) > 0) DispatchMessage(m);
      DestroyWindow(h);
    });
    while (!window_) std::this_thread::yield();
  }
  // The quit message goes to the thread, not the window. The thread then destroys its own window,
  // and the join makes sure it is gone before the members are.
  ~UiThread() {
    PostThreadMessage(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND Window() const { return HWND{window_.load()}; }

 private:
  std::thread thread_;
  std::atomic<uint32_t> window_{0};
  std::atomic<uint32_t> threadId_{0};
};

// Measures one round trip between two threads: the caller sets turn to 1 and sleeps, the echo sets
// it back to 0 and wakes the caller. Both changes happen under the mutex, and each wait tests its
// condition first, so a wake-up sent before the other side sleeps is not lost.
double PingPongNanoseconds(int rounds) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: the caller's, 1: the echo's
  bool stop = false;
  std::thread echo([&] {
    std::unique_lock<std::mutex> hold(m);
    for (;;) {
      cv.wait(hold, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 0;
      cv.notify_all();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope releases the mutex before the join. The echo needs it to return from its
    // wait and see stop, so joining with the lock held would hang.
    std::unique_lock<std::mutex> hold(m);
    for (int i = 0; i < rounds; ++i) {
      turn = 1;
      cv.notify_all();
      cv.wait(hold, [&] { return turn == 0; });
    }
    stop = true;
    cv.notify_all();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
  echo.join();
  return ns;
}

void BM_SendRoundTripToAnotherThread(benchmark::State& state) {
  UiThread ui;
  HWND target = ui.Window();
  // The reference is measured before the timed loop, while the window's thread has nothing to
  // answer.
  const double reference = PingPongNanoseconds(20000);
  WPARAM i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(SendMessage(target, WM_USER, i++, 0));
  const double send =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  // A send of 12,000 ns against a round trip of 8,000 ns gives 1.5.
  state.counters["x_condvar"] = send / reference;
  state.counters["condvar_ns"] = reference;
}
// The calling thread sleeps while the other one answers, so its CPU time alone would miss most of
// the trip.
BENCHMARK(BM_SendRoundTripToAnotherThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ConditionVariablePingPong(benchmark::State& state) {
  // One iteration is 1000 round trips plus starting and joining the echo thread.
  for (auto _ : state) benchmark::DoNotOptimize(PingPongNanoseconds(1000));
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

// Push and pop alternate on one thread, so the queue holds at most one message and its lock is
// never contended.
double QueueNanoseconds(int rounds) {
  Corvane::Util::ThreadSafeQueue<MSG> queue;
  MSG out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    MSG m;
    m.message = WM_USER;
    m.wParam = static_cast<WPARAM>(i);
    queue.Push(m);
    queue.TryPop(out);
    benchmark::DoNotOptimize(out.wParam);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_PostAndGet(benchmark::State& state) {
  EnsureClass();
  HWND h = CreateWindow(0, u"BenchAnswer", u"", WS_POPUP, 0, 0, 10, 10, HWND{}, 0, HINSTANCE{}, nullptr);
  const double reference = QueueNanoseconds(200000);
  MSG m;
  WPARAM i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PostMessage(h, WM_USER, i++, 0);
    // Removing the message keeps the queue from growing and lets the next turn see its own post.
    // It is not dispatched, so the window procedure's cost stays out of the figure.
    PeekMessage(&m, HWND{}, 0, 0, PM_REMOVE);
    benchmark::DoNotOptimize(m.wParam);
  }
  const double post =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["x_queue"] = post / reference;
  state.counters["queue_ns"] = reference;
  DestroyWindow(h);
}
BENCHMARK(BM_PostAndGet)->Unit(benchmark::kNanosecond);

void BM_ThreadSafeQueuePushPop(benchmark::State& state) {
  Corvane::Util::ThreadSafeQueue<MSG> queue;
  MSG out;
  WPARAM i = 0;
  for (auto _ : state) {
    MSG m;
    m.wParam = i++;
    queue.Push(m);
    queue.TryPop(out);
    benchmark::DoNotOptimize(out.wParam);
  }
}
BENCHMARK(BM_ThreadSafeQueuePushPop)->Unit(benchmark::kNanosecond);

}  // namespace
