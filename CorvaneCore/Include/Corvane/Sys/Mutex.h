#pragma once
// The core's one lock kind: a re-entrant lock embedded in its owner.

#include <pthread.h>

namespace Corvane {

class Mutex {
 public:
  // A default-constructed mutex is created and ready; Destroy ends it early.
  // Constant-initialised, so a static mutex is usable from any static
  // constructor, whatever the order in which they run.
  constexpr Mutex() noexcept : created_(1) {}
  ~Mutex() { Destroy(*this); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  static void Create(Mutex& m);  // no-op when already created
  static void Enter(Mutex& m);   // waits without limit; re-entrant
  static bool TryEnter(Mutex& m);
  static void Leave(Mutex& m);
  static void Destroy(Mutex& m);  // leaves the mutex not created; safe twice

  bool IsCreated() const { return created_ != 0; }

  // BasicLockable, so std::lock_guard and std::unique_lock work too.
  void lock() { Enter(*this); }
  void unlock() { Leave(*this); }
  bool try_lock() { return TryEnter(*this); }

  pthread_mutex_t* Native() { return &cs_; }

 private:
  int created_ = 0;  // first word: 0 once destroyed
  pthread_mutex_t cs_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// Leaves the mutex at the end of a scope when it was entered through it.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex& m) : mutex_(&m), held_(true) { Mutex::Enter(m); }
  ~ScopedLock() { Release(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  void Release() {
    if (held_) {
      held_ = false;
      Mutex::Leave(*mutex_);
    }
  }

 private:
  Mutex* mutex_;
  bool held_;
};

// Holds one native handle (a file descriptor); -1 means none. Closes it at the
// end of its scope.
class HandleHolder {
 public:
  HandleHolder() = default;
  explicit HandleHolder(int handle) : handle_(handle) {}
  ~HandleHolder() { Reset(); }
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  HandleHolder(HandleHolder&& other) noexcept : handle_(other.Detach()) {}
  HandleHolder& operator=(HandleHolder&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  int Get() const { return handle_; }
  int Detach() {
    int h = handle_;
    handle_ = -1;
    return h;
  }
  void Reset(int handle = -1);

 private:
  int handle_ = -1;
};

}  // namespace Corvane
