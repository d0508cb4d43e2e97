/*
 * Checks the thread, thread-local and pool functions by running small tasks and looking at the
 * records they leave behind. A record handed out by Thread::Create or ThreadPool::Start carries a
 * reference: the tests join it, read its result and then release it. Thread bodies are lambdas
 * without captures, since they are passed as plain function pointers, so their data travels
 * through the void pointer or through static variables. The number of registered threads is
 * compared with a base taken at the start of a test, because other records may exist already.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Thread.h"
#include "Corvane/Sys/ThreadLocal.h"

using namespace Corvane;

namespace {

// A finished thread drops its own reference just after Join saw it finish,
// and threads of earlier tests may still be doing so: wait, and accept fewer.
void WaitForRegistryCount(uint32_t expected) {
  // Polls for at most 2000 rounds of about 1 ms, so a record that is never dropped fails the check
  // below and does not hang the test.
  for (int i = 0; i < 2000 && Thread::GetRegisteredCount() > expected; ++i) Thread::Sleep(1);
  EXPECT_LE(Thread::GetRegisteredCount(), expected);
}

// Filled by the new thread and read after Join, so it needs no lock.
struct NameProbe {
  char kernelName[32] = {};
  std::string recordName;
};

TEST(ThreadThreads, CreateJoinReleaseKeepsResultAndNames) {
  Thread::Initialize();
  uint32_t base = Thread::GetRegisteredCount();
  NameProbe probe;
  ThreadRecord* r = nullptr;
  ASSERT_TRUE(Thread::Create(
      [](void* p) -> uint32_t {
        auto* probe = static_cast<NameProbe*>(p);
        pthread_getname_np(pthread_self(), probe->kernelName, sizeof probe->kernelName);
        probe->recordName = Thread::GetCurrentRecord()->name;
        return 42;
      },
      &probe, &r, "Streaming Storage Thread"));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(Thread::Join(r));
  EXPECT_TRUE(Thread::Join(r));  // finished: at once
  EXPECT_EQ(r->result.load(), 42u);
  // The tests here see three values: 0 while a thread is held back, 1 while it runs and -1 once it
  // has finished.
  EXPECT_EQ(r->runState.load(), -1);
  // Linux keeps 15 bytes of a thread name plus the terminator, and "Streaming Stora" is exactly
  // 15. The record keeps the full name.
  EXPECT_STREQ(probe.kernelName, "Streaming Stora");
  EXPECT_EQ(probe.recordName, "Streaming Storage Thread");
  // The record outlives its thread for as long as this reference is held, so the name may still be
  // read here.
  EXPECT_STREQ(r->name, "Streaming Storage Thread");
  EXPECT_TRUE(Thread::Release(r));
  WaitForRegistryCount(base);
}

// The character after the 14 letters takes bytes 15 and 16. A cut at 15 bytes would keep half of
// it, which is not valid UTF-8.
TEST(ThreadThreads, KernelNameIsNotCutInsideAUtf8Sequence) {
  NameProbe probe;
  ThreadRecord* r = nullptr;
  // 14 ASCII bytes then a 2-byte character: the cut drops the whole character.
  ASSERT_TRUE(Thread::Create(
      [](void* p) -> uint32_t {
        pthread_getname_np(pthread_self(), static_cast<NameProbe*>(p)->kernelName, 32);
        return 0;
      },
      &probe, &r, "abcdefghijklmn\xC3\xA9z"));
  Thread::Join(r);
  Thread::Release(r);
  EXPECT_STREQ(probe.kernelName, "abcdefghijklmn");
}

TEST(ThreadThreads, DetachedThreadFreesItsRecord) {
  Thread::Initialize();
  uint32_t base = Thread::GetRegisteredCount();
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    // No record comes back, so the end of these threads can be seen only in the registry count.
    // The counter lives on this stack, which is why the wait has to come before the test returns.
    ASSERT_TRUE(Thread::CreateDetached(
        [](void* p) -> uint32_t {
          static_cast<std::atomic<int>*>(p)->fetch_add(1);
          return 0;
        },
        &ran, "detached"));
  }
  WaitForRegistryCount(base);
  EXPECT_EQ(ran.load(), 8);
}

TEST(ThreadThreads, RefusedThreadIsReportedAndNeverWaitedFor) {
  Thread::Initialize();
  uint32_t base = Thread::GetRegisteredCount();
  ThreadRecord* r = nullptr;
  // Static so that the lambda can reach it without a capture.
  static std::atomic<int> ran{0};
  // No system grants a stack of an exbibyte.
  EXPECT_FALSE(Thread::Create(
      [](void*) -> uint32_t {
        ran.fetch_add(1);
        return 0;
      },
      nullptr, &r, "refused", 0, 1ull << 60));
  // A refused start still hands out a record, with no thread behind it. Join must say so at once,
  // and the record needs its Release all the same.
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->hasHandle);
  EXPECT_FALSE(Thread::Join(r));  // returns at once
  EXPECT_TRUE(Thread::Release(r));
  WaitForRegistryCount(base);
  EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadThreads, SuspendedThreadWaitsForResume) {
  std::atomic<int> ran{0};
  ThreadRecord* r = nullptr;
  ASSERT_TRUE(Thread::Create(
      [](void* p) -> uint32_t {
        static_cast<std::atomic<int>*>(p)->store(1);
        return 7;
      },
      &ran, &r, "held", Thread::kStartSuspended));
  // Gives a thread that had started by mistake the time to set the flag.
  Thread::Sleep(20);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(r->runState.load(), 0);
  EXPECT_TRUE(Thread::Resume(r));
  EXPECT_TRUE(Thread::Join(r));
  EXPECT_EQ(ran.load(), 1);
  Thread::Release(r);
}

TEST(ThreadThreads, JoinOwnRecordDoesNotHang) {
  Thread::Initialize();
  // A thread that waited for itself would never return, so Join has to recognise its own record.
  EXPECT_FALSE(Thread::Join(Thread::GetOwnRecord()));
  EXPECT_FALSE(Thread::Join(nullptr));
}

TEST(ThreadThreads, AffinityAndPriority) {
  ThreadRecord* self = Thread::GetOwnRecord();
  ASSERT_NE(self, nullptr);
  int32_t n = Thread::GetProcessorCount();
  ThreadAffinity saved;
  // With kind 0 the second value must lie between 0 and n - 1, so n and -1 are refused. Kind 2 is
  // refused whatever the value.
  EXPECT_FALSE(Thread::SetAffinity(self, ThreadAffinity{0, n}));
  EXPECT_FALSE(Thread::SetAffinity(self, ThreadAffinity{0, -1}));
  EXPECT_FALSE(Thread::SetAffinity(self, ThreadAffinity{2, 0}));
  EXPECT_TRUE(Thread::SetAffinity(self, ThreadAffinity{1, 0}));
  ASSERT_TRUE(Thread::GetAffinity(self, &saved));
  EXPECT_EQ(saved.kind, 1);

  // Lowering a priority needs no privilege; do it on a thread of its own.
  ThreadRecord* r = nullptr;
  ASSERT_TRUE(Thread::Create(
      [](void*) -> uint32_t {
        ThreadRecord* me = Thread::GetCurrentRecord();
        int32_t level = -1;
        // Each step returns its own number, so a failed result check tells which step went wrong;
        // 0 means that they passed.
        if (!Thread::GetPriority(me, &level) || level != Thread::kPriorityNormal) return 1;
        // A level outside the range is refused, and the thread goes on with the level it had.
        if (Thread::SetPriority(me, 7)) return 2;
        if (!Thread::SetPriority(me, 1)) return 3;
        if (!Thread::GetPriority(me, &level) || level != 1) return 4;
        return 0;
      },
      nullptr, &r, "priority"));
  Thread::Join(r);
  EXPECT_EQ(r->result.load(), 0u);
  Thread::Release(r);
}

TEST(ThreadThreads, WorkerEntryFinishStopsTheWorker) {
  static ThreadRecord::WorkerEntry entry;
  // The event and the run flag must be set up before the thread starts. With run at 0 the loop
  // would end at once, and without an event the wait would fail instead of blocking.
  ASSERT_TRUE(Event::Create(entry.wakeEvent));
  entry.run.store(1);
  ASSERT_TRUE(Thread::Create(
      [](void*) -> uint32_t {
        uint32_t wakes = 0;
        // The flag is read again after each wakeup. To stop the worker, run must be cleared first
        // and the event signalled after that; the other way round the worker could go back to
        // waiting.
        while (entry.run.load()) {
          Event::Wait(entry.wakeEvent);
          ++wakes;
        }
        return wakes;
      },
      nullptr, &entry.record, "kept worker"));
  // Finish has to end the loop, give up the record and close the event, which the next two lines
  // check.
  ThreadRecord::Finish(entry);
  EXPECT_EQ(entry.record, nullptr);
  EXPECT_FALSE(entry.wakeEvent.IsValid());
}

// The handler is a plain function pointer without an argument for the test, so it reports through
// these two globals.
std::atomic<ThreadRecord*> g_hung{nullptr};
std::atomic<int> g_hangCalls{0};

TEST(ThreadThreads, HangCheckReportsOnlyOverdueRecords) {
  Thread::SetHangHandler([](ThreadRecord* r) {
    g_hung.store(r);
    g_hangCalls.fetch_add(1);
  });
  std::atomic<int> stop{0};
  ThreadRecord* r = nullptr;
  ASSERT_TRUE(Thread::Create(
      [](void* p) -> uint32_t {
        while (!static_cast<std::atomic<int>*>(p)->load()) Thread::Sleep(1);
        return 0;
      },
      &stop, &r, "hangs"));
  r->hangTimeout = 1000000000;  // 1 s
  g_hangCalls = 0;
  // The time is passed in, so the test need not wait for it to pass. One nanosecond below the
  // limit is not reported, while exactly the limit is.
  Thread::CheckHangs(r->startTime + 999999999);
  EXPECT_EQ(g_hangCalls.load(), 0);
  Thread::CheckHangs(r->startTime + 1000000000);
  EXPECT_EQ(g_hangCalls.load(), 1);
  EXPECT_EQ(g_hung.load(), r);
  // Cleared while the thread still runs, so a later check cannot report this record.
  r->hangTimeout = 0;
  stop = 1;
  Thread::Join(r);
  Thread::Release(r);
  // Takes the handler out again so that it does not stay in place for later tests.
  Thread::SetHangHandler(nullptr);
}

// ---- thread-local storage ----

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

void* MakeValue(void* arg) {
  g_made.fetch_add(1);
  // The pointer itself carries the number: the test passes 5 cast to void* and gets an int of
  // value 5.
  return new int(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}
void DestroyValue(void* p) {
  g_destroyed.fetch_add(1);
  delete static_cast<int*>(p);
}

TEST(ThreadLocalThreads, GetOrCreateOncePerThreadDestroyedOncePerThread) {
  // Static because the body below has no captures and is also called from other threads.
  static ThreadLocalSlot slot;  // zero-filled: not yet allocated
  g_made = 0;
  g_destroyed = 0;
  static bool firstRun = true;  // --gtest_repeat finds it allocated
  if (firstRun) {
    EXPECT_FALSE(ThreadLocal::IsAllocated(slot));
  }
  firstRun = false;
  static void (*body)() = []() {
    void* a = ThreadLocal::GetOrCreate(slot, MakeValue, reinterpret_cast<void*>(5), DestroyValue);
    // The second call passes 6, but this thread already has a value. MakeValue must not run again,
    // so the same pointer comes back and still holds 5.
    void* b = ThreadLocal::GetOrCreate(slot, MakeValue, reinterpret_cast<void*>(6), DestroyValue);
    EXPECT_EQ(a, b);
    EXPECT_EQ(*static_cast<int*>(a), 5);
  };
  // Foreign threads (not started by the system) and own threads alike.
  std::vector<std::thread> foreign;
  // Twenty threads here and twenty below make one value each, which gives the 40 expected at the
  // end.
  for (int i = 0; i < 20; ++i) foreign.emplace_back(body);
  for (auto& t : foreign) t.join();
  std::vector<ThreadRecord*> own(20);
  for (auto& r : own)
    ASSERT_TRUE(Thread::Create(
        [](void*) -> uint32_t {
          body();
          return 0;
        },
        nullptr, &r, "tls"));
  for (auto* r : own) {
    Thread::Join(r);
    Thread::Release(r);
  }
  EXPECT_TRUE(ThreadLocal::IsAllocated(slot));
  EXPECT_EQ(g_made.load(), 40);
  // Read straight after the joins, so a thread's values must be destroyed before Join reports it
  // as finished.
  EXPECT_EQ(g_destroyed.load(), 40);
}

TEST(ThreadLocalThreads, ExplicitRunDestructorsDoesNotDestroyTwice) {
  static ThreadLocalSlot slot;
  ASSERT_TRUE(ThreadLocal::AllocateSlot(slot, DestroyValue));
  g_destroyed = 0;
  std::thread t([] {
    ThreadLocal::SetValue(slot, new int(1));
    // Destroys the first value and clears the slot. If the pointer stayed in place, the thread's
    // exit would destroy it a second time.
    ThreadLocal::RunDestructors();
    EXPECT_EQ(ThreadLocal::GetValue(slot), nullptr);
    ThreadLocal::SetValue(slot, new int(2));  // a second value, destroyed at exit
  });
  t.join();
  // One destruction from the explicit call and one at thread exit, for the two values.
  EXPECT_EQ(g_destroyed.load(), 2);
}

ThreadLocalSlot g_slotA;
ThreadLocalSlot g_slotB;
std::atomic<int> g_chainDestroyed{0};
void DestroyB(void* p) {
  g_chainDestroyed.fetch_add(1);
  delete static_cast<int*>(p);
}
// Runs while the thread's values are being destroyed and fills slot B at that point. The cleanup
// must therefore look at the slots again after a destructor has run, or the value in B would be
// left behind.
void DestroyA(void* p) {
  // A destructor that needs another per-thread record.
  ThreadLocal::GetOrCreate(
      g_slotB, [](void*) -> void* { return new int(0); }, nullptr, DestroyB);
  g_chainDestroyed.fetch_add(1);
  delete static_cast<int*>(p);
}

TEST(ThreadLocalThreads, DestructorMayCreateAnotherValue) {
  ASSERT_TRUE(ThreadLocal::AllocateSlot(g_slotA, DestroyA));
  ASSERT_TRUE(ThreadLocal::AllocateSlot(g_slotB, DestroyB));
  g_chainDestroyed = 0;
  // The thread sets slot A only. The total of 2 is reached just when the value made by DestroyA is
  // destroyed as well.
  std::thread([] { ThreadLocal::SetValue(g_slotA, new int(1)); }).join();
  EXPECT_EQ(g_chainDestroyed.load(), 2);
}

// ---- thread pools ----

struct Gate {
  // Set by the test to let the task go on; until then the task keeps its worker busy.
  std::atomic<int> open{0};
  // Shows that the task is really running and was not merely handed over.
  std::atomic<int> entered{0};
  // Raised behind the gate, as the task's last step before it returns.
  std::atomic<int> done{0};
};

uint32_t WaitAtGate(void* p) {
  Gate* g = static_cast<Gate*>(p);
  g->entered.fetch_add(1);
  while (!g->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g->done.fetch_add(1);
  // A fixed value that the tests look for in the task's record.
  return 9;
}

TEST(ThreadPoolThreads, MaximumReachedThenWorkerReused) {
  ThreadPool* pool = nullptr;
  ASSERT_TRUE(ThreadPool::Create(&pool, 0, 2, nullptr));
  // Initial count 0: the pool gives out no worker.
  Gate g;
  EXPECT_FALSE(ThreadPool::Run(pool, WaitAtGate, &g));
  ThreadPool::Destroy(pool);

  ASSERT_TRUE(ThreadPool::Create(&pool, 2, 2, nullptr));
  Gate a, b;
  ThreadRecord* ta = nullptr;
  ThreadRecord* tb = nullptr;
  ASSERT_TRUE(ThreadPool::Start(pool, WaitAtGate, &a, &ta));
  ASSERT_TRUE(ThreadPool::Start(pool, WaitAtGate, &b, &tb));
  // Both workers are held at their gates and the maximum is 2. The task is refused and not queued,
  // which is why gate g is never entered.
  EXPECT_FALSE(ThreadPool::Run(pool, WaitAtGate, &g));  // both busy
  b.open = 1;
  EXPECT_TRUE(Thread::Join(tb));
  EXPECT_EQ(b.done.load(), 1);
  EXPECT_EQ(tb->result.load(), 9u);
  // Task a is untouched by b's join: it is still waiting.
  EXPECT_EQ(a.done.load(), 0);
  EXPECT_EQ(ta->runState.load(), 1);
  ThreadRecord* tc = nullptr;
  Gate c;
  c.open = 1;
  // The worker is back on the idle stack before its task is seen finished.
  ASSERT_TRUE(ThreadPool::Start(pool, WaitAtGate, &c, &tc));
  EXPECT_TRUE(Thread::Join(tc));
  // The third task ran while a still held its worker, so it must have used the one that b gave
  // back.
  EXPECT_EQ(pool->GetWorkerCount(), 2);  // reused, none made
  a.open = 1;
  EXPECT_TRUE(Thread::Join(ta));
  EXPECT_TRUE(Thread::Join(ta));
  // Joining does not give up the reference, so each of the three records still needs its Release.
  for (auto* t : {ta, tb, tc}) Thread::Release(t);
  ThreadPool::Destroy(pool);
}

TEST(ThreadPoolThreads, JoinWaitsForEachTaskOfManyConcurrentJoiners) {
  ThreadPool* pool = nullptr;
  ASSERT_TRUE(ThreadPool::Create(&pool, 4, 0, nullptr));
  constexpr int kTasks = 64;
  // A Gate holds atomics and can be neither copied nor moved, so the vector is made at its full
  // size and must not grow.
  std::vector<Gate> gates(kTasks);
  std::vector<ThreadRecord*> tasks(kTasks, nullptr);
  // Four tasks per round match the four workers of the pool, so a task should find a free one.
  for (int round = 0; round < kTasks; round += 4) {
    for (int i = round; i < round + 4; ++i) {
      gates[i].open = 1;
      ASSERT_TRUE(ThreadPool::Start(pool, WaitAtGate, &gates[i], &tasks[i]));
    }
    std::vector<std::thread> joiners;
    for (int i = round; i < round + 4; ++i)
      joiners.emplace_back([&, i] {
        EXPECT_TRUE(Thread::Join(tasks[i]));
        // Checked right after the join of the same index, so a Join that returned because of
        // another task could be caught here.
        EXPECT_EQ(gates[i].done.load(), 1);
      });
    // The round ends when its four tasks have been joined, which leaves the workers free for the
    // next one.
    for (auto& j : joiners) j.join();
  }
  for (auto* t : tasks) Thread::Release(t);
  ThreadPool::Destroy(pool);
}

TEST(ThreadPoolThreads, CurrentRecordOnWorkerIsTheTask) {
  ThreadPool* pool = nullptr;
  ASSERT_TRUE(ThreadPool::Create(&pool, 1, 1, nullptr));
  struct Seen {
    ThreadRecord* current = nullptr;
    std::string ownName;
  } seen;
  ThreadRecord* task = nullptr;
  ASSERT_TRUE(ThreadPool::Start(
      pool,
      [](void* p) -> uint32_t {
        auto* s = static_cast<Seen*>(p);
        // The two calls differ on a pool worker: the current record is that of the task being run,
        // while the own record belongs to the worker thread itself.
        s->current = Thread::GetCurrentRecord();
        s->ownName = Thread::GetOwnRecord()->name;
        return 0;
      },
      &seen, &task));
  Thread::Join(task);
  EXPECT_EQ(seen.current, task);
  EXPECT_EQ(seen.ownName, "Corvane Thread Pool Worker");
  Thread::Release(task);
  ThreadPool::Destroy(pool);
}

TEST(ThreadPoolThreads, DestroyWaitsForRunningTask) {
  ThreadPool* pool = nullptr;
  ASSERT_TRUE(ThreadPool::Create(&pool, 1, 0, nullptr));
  Gate g;
  ASSERT_TRUE(ThreadPool::Run(pool, WaitAtGate, &g));
  while (!g.entered.load()) Thread::Sleep(1);
  // Destroy blocks this thread, so another one has to open the gate. The 30 ms delay makes it
  // likely that Destroy is already waiting by then.
  std::thread opener([&] {
    Thread::Sleep(30);
    g.open = 1;
  });
  ThreadPool::Destroy(pool);
  // Read before the opener is joined: the task must be finished as soon as Destroy returns.
  EXPECT_EQ(g.done.load(), 1);
  opener.join();
}

TEST(ThreadPoolThreads, DefaultPoolRunsTasks) {
  ASSERT_TRUE(ThreadPool::CreateDefault());
  Gate g;
  g.open = 1;
  ThreadRecord* task = nullptr;
  // A null pool stands for the default pool.
  ASSERT_TRUE(ThreadPool::Start(nullptr, WaitAtGate, &g, &task));
  EXPECT_TRUE(Thread::Join(task));
  Thread::Release(task);
  EXPECT_TRUE(ThreadPool::DestroyDefault());
  // There is no default pool left at this point, so a second call has nothing to destroy and
  // returns false.
  EXPECT_FALSE(ThreadPool::DestroyDefault());
  ASSERT_TRUE(ThreadPool::Run(nullptr, WaitAtGate, &g));  // made again on first use
  // This task was started without a record to join. Destroying the pool waits for it, so the count
  // of 2 below can be relied on.
  EXPECT_TRUE(ThreadPool::DestroyDefault());
  EXPECT_EQ(g.done.load(), 2);
}

}  // namespace
