// Thread-local slots. pthread keys hold the values; one extra key, set in
// every thread that holds a destructor-bearing value, makes the exiting
// thread run the slot destructors itself. That covers threads the system did
// not start without a watcher thread per foreign thread.

#include "Corvane/Sys/ThreadLocal.h"

#include <pthread.h>

#include "Corvane/Sys/Mutex.h"

namespace Corvane {
namespace {

struct TlsState {
  Mutex lock;
  ThreadLocalSlot* slots[ThreadLocal::kMaxSlots] = {};
  int count = 0;
  pthread_key_t exitKey{};
  bool exitKeyValid = false;
};

TlsState* g_tls = nullptr;  // never freed: threads may end after static destruction
pthread_once_t g_tlsOnce = PTHREAD_ONCE_INIT;

void OnThreadExit(void*) { ThreadLocal::RunDestructors(); }

void InitTls() {
  g_tls = new TlsState;
  g_tls->exitKeyValid = pthread_key_create(&g_tls->exitKey, OnThreadExit) == 0;
}

TlsState& Tls() {
  pthread_once(&g_tlsOnce, InitTls);
  return *g_tls;
}

}  // namespace

namespace ThreadLocal {

bool AllocateSlot(ThreadLocalSlot& slot, TlsDestructor destructor) {
  TlsState& tls = Tls();
  ScopedLock hold(tls.lock);
  if (slot.invertedIndex.load(std::memory_order_acquire) == 0) {
    if (tls.count >= kMaxSlots) return false;
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) return false;
    slot.destructor.store(destructor, std::memory_order_relaxed);
    tls.slots[tls.count++] = &slot;
    slot.invertedIndex.store(~static_cast<uint32_t>(key), std::memory_order_release);
  } else if (destructor) {
    slot.destructor.store(destructor, std::memory_order_relaxed);
  }
  return true;
}

bool IsAllocated(const ThreadLocalSlot& slot) { return slot.invertedIndex.load(std::memory_order_acquire) != 0; }

void* GetValue(const ThreadLocalSlot& slot) {
  uint32_t inv = slot.invertedIndex.load(std::memory_order_acquire);
  if (inv == 0) return nullptr;
  return pthread_getspecific(static_cast<pthread_key_t>(~inv));
}

void SetValue(ThreadLocalSlot& slot, void* value) {
  uint32_t inv = slot.invertedIndex.load(std::memory_order_acquire);
  if (inv == 0) return;
  pthread_setspecific(static_cast<pthread_key_t>(~inv), value);
  if (value && slot.destructor.load(std::memory_order_relaxed)) {
    TlsState& tls = Tls();
    if (tls.exitKeyValid && !pthread_getspecific(tls.exitKey))
      pthread_setspecific(tls.exitKey, reinterpret_cast<void*>(1));
  }
}

void* GetOrCreate(ThreadLocalSlot& slot, TlsFactory factory, void* argument, TlsDestructor destructor) {
  if (IsAllocated(slot)) {
    if (void* v = GetValue(slot)) return v;
  } else if (!AllocateSlot(slot, destructor)) {
    return nullptr;
  }
  void* v = factory ? factory(argument) : nullptr;
  SetValue(slot, v);
  return v;
}

void RunDestructors() {
  TlsState& tls = Tls();
  ScopedLock hold(tls.lock);
  // A destructor may store a new value (it uses another per-thread record);
  // a few passes catch those, as the pthread key machinery itself does.
  for (int pass = 0; pass < 4; ++pass) {
    bool ran = false;
    for (int i = 0; i < tls.count; ++i) {
      ThreadLocalSlot* slot = tls.slots[i];
      TlsDestructor d = slot->destructor.load(std::memory_order_relaxed);
      if (!d) continue;
      pthread_key_t key = static_cast<pthread_key_t>(~slot->invertedIndex.load(std::memory_order_acquire));
      void* v = pthread_getspecific(key);
      if (!v) continue;
      pthread_setspecific(key, nullptr);  // cleared first: destroyed exactly once
      d(v);
      ran = true;
    }
    if (!ran) break;
  }
  if (tls.exitKeyValid) pthread_setspecific(tls.exitKey, nullptr);
}

void Shutdown() {}

}  // namespace ThreadLocal
}  // namespace Corvane
