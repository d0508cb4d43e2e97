/*
 * Implements a re-entrant mutex, an event that resets itself and a run-once guard on top of
 * pthreads and the standard library. The functions take an object that may not be created:
 * entering such a mutex aborts the process, while the event functions report failure. An event
 * keeps its state on the heap from Create to Close, so no other thread may still be using it when
 * it is closed.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Corvane/Sys/Atomic.h"
#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Mutex.h"

namespace Corvane {

void Mutex::Create(Mutex& m) {
  if (m.created_) return;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive lets the owning thread enter again; each successful enter then needs its own Leave.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(&m.cs_, &attr) != 0) {
    std::fputs("mutex creation failed\n", stderr);
    std::abort();
  }
  pthread_mutexattr_destroy(&attr);
  m.created_ = 1;
}

void Mutex::Enter(Mutex& m) {
  if (!m.created_ || pthread_mutex_lock(&m.cs_) != 0) {
    std::fputs("Mutex::Enter on a mutex that is not created\n", stderr);
    std::abort();
  }
}

bool Mutex::TryEnter(Mutex& m) { return m.created_ && pthread_mutex_trylock(&m.cs_) == 0; }

void Mutex::Leave(Mutex& m) {
  if (m.created_) pthread_mutex_unlock(&m.cs_);
}

void Mutex::Destroy(Mutex& m) {
  if (!m.created_) return;
  pthread_mutex_destroy(&m.cs_);
  m.created_ = 0;
}

void HandleHolder::Reset(int handle) {
  if (handle_ != -1) ::close(handle_);
  handle_ = handle;
}

struct Event::State {
  std::mutex lock;
  std::condition_variable cv;
  bool signalled = false;
};

bool Event::Create(Event& e) {
  // Drops an earlier state first, so creating twice leaks nothing and starts unsignalled.
  Close(e);
  e.state_ = new (std::nothrow) State();
  return e.state_ != nullptr;
}

uint32_t Event::Wait(Event& e) {
  if (!e.state_) return kWaitFailed;
  std::unique_lock lock(e.state_->lock);
  // Testing the flag covers a signal sent before the wait and wakeups without one.
  e.state_->cv.wait(lock, [&] { return e.state_->signalled; });
  // Cleared under the lock, so one signal releases one waiter.
  e.state_->signalled = false;
  return kWaitObject0;
}

Event* Event::WaitTimeout(uint32_t milliseconds, Event& e) {
  if (!e.state_) return nullptr;
  if (milliseconds == kInfinite) return Wait(e) == kWaitObject0 ? &e : nullptr;
  std::unique_lock lock(e.state_->lock);
  if (!e.state_->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return e.state_->signalled; })) {
    return nullptr;
  }
  e.state_->signalled = false;
  return &e;
}

bool Event::Signal(Event& e) {
  if (!e.state_) return false;
  // Notify under the lock: a woken waiter may close the event as soon as the
  // lock is free, so nothing of it may be touched after that.
  std::lock_guard lock(e.state_->lock);
  e.state_->signalled = true;
  e.state_->cv.notify_one();
  return true;
}

bool Event::Close(Event& e) {
  if (!e.state_) return false;
  delete e.state_;
  e.state_ = nullptr;
  return true;
}

void CallOnce(CallOnceGuard& guard, void (*fn)(void*), void* arg) {
  if (guard.done.load(std::memory_order_acquire)) return;
  // Only the caller that reads 0 runs fn; the others wait for done. Its release store makes what
  // fn wrote visible to them. fn must not use the same guard, or it would wait for itself.
  if (guard.entries.fetch_add(1, std::memory_order_acq_rel) == 0) {
    fn(arg);
    guard.done.store(1, std::memory_order_release);
    return;
  }
  while (!guard.done.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace Corvane
