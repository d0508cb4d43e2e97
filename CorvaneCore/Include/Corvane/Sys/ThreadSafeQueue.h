/*
 * Wraps a std::deque so that access to it goes through one lock. Size, and Empty through it, give
 * only a snapshot that another thread may change before the caller acts on it.
 */
#pragma once
// A double-ended queue under its own lock. Nothing waits for elements.

#include <cstddef>
#include <deque>
#include <utility>

#include "Corvane/Sys/Mutex.h"

namespace Corvane::Util {

template <class T>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() = default;
  virtual ~ThreadSafeQueue() = default;
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  virtual void Push(T element) {
    ScopedLock hold(lock_);
    items_.push_back(std::move(element));
  }
  // Valid until the front element is removed.
  virtual T* Front() {
    ScopedLock hold(lock_);
    // push_back leaves references to the elements of a deque intact, so the pointer outlives later
    // pushes.
    return items_.empty() ? nullptr : &items_.front();
  }
  virtual bool Pop() {
    ScopedLock hold(lock_);
    if (items_.empty()) return false;
    items_.pop_front();
    return true;
  }
  virtual bool TryPop(T& out) {
    ScopedLock hold(lock_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  size_t Size() const {
    ScopedLock hold(lock_);
    return items_.size();
  }
  bool Empty() const { return Size() == 0; }
  void Clear() {
    std::deque<T> gone;
    {
      // Only the swap happens under the lock; the old elements are destroyed after it is released,
      // so their destructors may use the queue.
      ScopedLock hold(lock_);
      gone.swap(items_);
    }
  }

 private:
  mutable Mutex lock_;
  std::deque<T> items_;
};

}  // namespace Corvane::Util
