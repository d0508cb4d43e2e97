/*
 * Checks events, mutexes, counters and the run-once guard, first on one thread and then with eight
 * threads competing. The threaded tests use totals that come out exactly when no step is lost or
 * doubled, and read them after joining the threads or after an event that orders the steps. Long
 * time limits are there to end a hang and do not measure speed, whereas the short sleeps give a
 * wrong wakeup or an early return time to show itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Corvane/Sys/Atomic.h"
#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Mutex.h"

using namespace Corvane;

namespace {
constexpr int kThreads = 8;

// A static mutex is usable before any constructor of this file has run.
Mutex g_staticMutex;
}  // namespace

TEST(Event, WaitTimeoutZeroAndAutoReset) {
  Event e;
  ASSERT_TRUE(Event::Create(e));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Event::WaitTimeout(0, e), nullptr);
  // Returns at once rather than blocking: the bound only catches a wait that
  // never ends, so a busy machine cannot fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(Event::Signal(e));
  EXPECT_EQ(Event::WaitTimeout(0, e), &e);
  EXPECT_EQ(Event::WaitTimeout(0, e), nullptr);  // the wait reset it
  EXPECT_EQ(Event::WaitTimeout(20, e), nullptr);
  // Two signals before anyone waits release one wait only.
  Event::Signal(e);
  Event::Signal(e);
  // The event holds a flag and not a count, so the second signal finds it already set and adds
  // nothing.
  EXPECT_EQ(Event::Wait(e), kWaitObject0);
  EXPECT_EQ(Event::WaitTimeout(0, e), nullptr);
  EXPECT_TRUE(Event::Close(e));
  EXPECT_FALSE(e.IsValid());
}

TEST(Event, WithoutAnEventEverythingFails) {
  Event e;
  EXPECT_EQ(Event::Wait(e), kWaitFailed);
  EXPECT_EQ(Event::WaitTimeout(0, e), nullptr);
  EXPECT_FALSE(Event::Signal(e));
  EXPECT_FALSE(Event::Close(e));
}

TEST(Atomic, IncrementAndDecrementReturnTheNewValue) {
  AtomicCounter c{0};
  EXPECT_EQ(Atomic::Increment(c), 1);
  EXPECT_EQ(Atomic::Decrement(c), 0);
  EXPECT_EQ(Atomic::Decrement(c), -1);
}

TEST(Mutex, ReentrantTryEnterAndDestroy) {
  Mutex m;
  EXPECT_TRUE(m.IsCreated());
  Mutex::Enter(m);
  Mutex::Enter(m);
  // The owner gets in a third time, so three calls of Leave are needed before the mutex is free.
  EXPECT_TRUE(Mutex::TryEnter(m));
  Mutex::Leave(m);
  Mutex::Leave(m);
  Mutex::Leave(m);
  Mutex::Destroy(m);
  EXPECT_FALSE(m.IsCreated());
  int firstWord;
  static_assert(sizeof(firstWord) <= sizeof(Mutex));
  // Reads the object's first bytes directly, so the check depends on the layout of Mutex: that
  // word must be 0 after Destroy.
  std::memcpy(&firstWord, &m, sizeof firstWord);
  EXPECT_EQ(firstWord, 0);
  Mutex::Destroy(m);  // twice is harmless
  Mutex::Create(m);
  EXPECT_TRUE(Mutex::TryEnter(m));
  Mutex::Leave(m);
}

TEST(Mutex, ScopedLockLeavesOnlyWhenHeld) {
  Mutex m;
  {
    ScopedLock lock(m);
    lock.Release();
    lock.Release();  // a second release must not leave again
    EXPECT_TRUE(Mutex::TryEnter(m));
    Mutex::Leave(m);
  }
  try {
    ScopedLock lock(m);
    throw 1;
  } catch (int) {
  }
  // A second thread is needed here. The mutex is re-entrant, so on this thread TryEnter would
  // succeed even if the lock were still held.
  std::thread other([&] {
    EXPECT_TRUE(Mutex::TryEnter(m));  // left by the exception
    Mutex::Leave(m);
  });
  other.join();
}

TEST(Mutex, HandleHolderClosesItsHandle) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    HandleHolder h(fd);
    EXPECT_EQ(h.Get(), fd);
  }
  // fcntl fails on a closed descriptor, which shows that leaving the scope closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  HandleHolder none;
  EXPECT_EQ(none.Get(), -1);
}

TEST(MutexThreads, EightThreadsCountUnderTheLock) {
  Mutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Each thread takes the two mutexes in the same order, so they cannot block each other in
        // a circle. The counter is a plain long, and a gap in the locking could show as a total
        // below 160000.
        ScopedLock outer(m);
        ScopedLock inner(g_staticMutex);
        ScopedLock again(m);  // re-entrant
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 20000L * kThreads);
}

TEST(EventThreads, EachSignalWakesExactlyOneOfEightWaiters) {
  Event e;
  ASSERT_TRUE(Event::Create(e));
  std::atomic<int> woken{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Counted before the wait, so a thread may not be waiting yet when the signals begin. That
      // is harmless, because the event keeps a signal until a wait takes it.
      ++ready;
      EXPECT_EQ(Event::Wait(e), kWaitObject0);
      ++woken;
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  for (int i = 1; i <= kThreads; ++i) {
    Event::Signal(e);
    // The count rises by one per signal and stays there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (woken.load() < i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The next signal is sent only after this one was taken. Otherwise two could merge into one
    // and leave a thread waiting for good.
    ASSERT_EQ(woken.load(), i);
    // The pause and second look would catch a signal that released more than one thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(woken.load(), i);
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Event::WaitTimeout(0, e), nullptr);
}

TEST(EventThreads, ProducersAndTimedConsumersLoseNoSignal) {
  // Ping-pong: every signal is consumed by exactly one of the waiting threads.
  Event work;
  Event done;
  ASSERT_TRUE(Event::Create(work));
  ASSERT_TRUE(Event::Create(done));
  std::atomic<int> handled{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // The short timeout lets idle threads see stop without a signal of their own.
        if (Event::WaitTimeout(5, work) == &work) {
          ++handled;
          // Signalled after the count went up, so when the main thread wakes the round is already
          // counted.
          Event::Signal(done);
        }
      }
    });
  }
  constexpr int kRounds = 500;
  for (int i = 0; i < kRounds; ++i) {
    Event::Signal(work);
    // Waiting for the answer keeps at most one signal in work at a time; two in a row could merge
    // and the total would fall short of 500.
    ASSERT_EQ(Event::WaitTimeout(60000, done), &done);
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(handled.load(), kRounds);
}

namespace {
struct OnceState {
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
};
void SlowOnce(void* arg) {
  auto* s = static_cast<OnceState*>(arg);
  ++s->calls;
  // Keeps the function running long enough for the other threads to arrive in the middle of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  s->finished = true;
}
}  // namespace

TEST(CallOnceThreads, EightThreadsRunTheFunctionOnceAndWaitForIt) {
  for (int round = 0; round < 5; ++round) {
    CallOnceGuard guard;
    OnceState state;
    std::atomic<int> sawUnfinished{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        CallOnce(guard, &SlowOnce, &state);
        // The flag is set last in SlowOnce, so a caller let through too early would find it false.
        if (!state.finished.load()) ++sawUnfinished;
      });
    }
    // Releases the threads together, so that they meet in CallOnce and do not pass through one by
    // one.
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(state.calls.load(), 1);
    EXPECT_EQ(sawUnfinished.load(), 0);
    CallOnce(guard, &SlowOnce, &state);  // done: returns at once
    EXPECT_EQ(state.calls.load(), 1);
  }
}

TEST(AtomicThreads, EightThreadsCountWithoutLoss) {
  AtomicCounter c{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        Atomic::Increment(c);
        // Each thread raises the counter before lowering it, so its own decrement cannot bring the
        // value below 0.
        EXPECT_GE(Atomic::Decrement(c), 0);
      }
      // One extra increment per thread remains, so the final value must be 8.
      Atomic::Increment(c);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.load(), kThreads);
}
