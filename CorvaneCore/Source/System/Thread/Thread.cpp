// Thread records, the thread registry, thread start and join, priorities,
// affinity and the hang check.

#include "Corvane/Sys/Thread.h"

#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/ThreadLocal.h"

namespace Corvane {

// ThreadPool.cpp
ThreadRecord* PoolWorkerCurrentTask(PoolWorker* worker);
ThreadRecord* AllocateThreadRecordInternal(const char* name);

namespace {

// The registry lock guards records, both the pointer and the set. The pointer is null whenever no
// record is registered, so code that uses the set checks it under the lock first.
struct Registry {
  Mutex lock;
  std::set<ThreadRecord*>* records = nullptr;  // made with the first record
};

Registry* g_registry = nullptr;  // never freed: threads may end after static destruction
ThreadLocalSlot g_currentSlot;
ThreadRecord* g_mainRecord = nullptr;
pthread_once_t g_threadOnce = PTHREAD_ONCE_INIT;
std::atomic<Thread::HangHandler> g_hangHandler{nullptr};
std::atomic<bool> g_watchdogRun{false};

// Indexed by priority level, rising from lowest to highest: level 3 maps to nice 0, level 6 to
// nice -20.
constexpr int kNiceForLevel[7] = {19, 10, 5, 0, -5, -10, -20};
constexpr size_t kKernelNameMax = 15;

int64_t WallNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Register(ThreadRecord* r) {
  ScopedLock hold(g_registry->lock);
  if (!g_registry->records) g_registry->records = new std::set<ThreadRecord*>;
  g_registry->records->insert(r);
}

// The emptied set is deleted here and made anew by the next Register; the Registry and its lock
// stay.
void Unregister(ThreadRecord* r) {
  ScopedLock hold(g_registry->lock);
  if (!g_registry->records) return;
  g_registry->records->erase(r);
  if (g_registry->records->empty()) {
    delete g_registry->records;
    g_registry->records = nullptr;
  }
}

// Counterpart of the placement new in AllocateThreadRecordInternal. The name lies in the same
// block and goes with it.
void FreeRecord(ThreadRecord* r) {
  r->~ThreadRecord();
  ::operator delete(static_cast<void*>(r));
}

// Runs under pthread_once, so nothing called from here may call Thread::Initialize again. The
// calling thread gets a record that is already running, with one reference since no Entry holds a
// second, and without handle ownership, so Release does not detach it.
void InitThreads() {
  g_registry = new Registry;
  ThreadLocal::AllocateSlot(g_currentSlot, nullptr);
  ThreadRecord* r = AllocateThreadRecordInternal(nullptr);
  r->handle = pthread_self();
  r->hasHandle = true;
  r->ownsHandle = false;
  r->threadId.store(static_cast<uint32_t>(syscall(SYS_gettid)));
  r->runState.store(1);
  r->refCount.store(1);
  g_mainRecord = r;
  ThreadLocal::SetValue(g_currentSlot, r);
  Register(r);
}

// Cuts at 15 bytes without splitting a UTF-8 sequence.
void SetKernelName(const char* name) {
  if (!name || !*name) return;
  char cut[kKernelNameMax + 1];
  size_t n = strnlen(name, kKernelNameMax + 1);
  // The kernel takes 15 bytes plus the terminator. With 14 ASCII bytes and a two-byte character, n
  // starts at 15, name[15] is a continuation byte, so n drops to 14 and the whole character is
  // left out.
  if (n > kKernelNameMax) {
    n = kKernelNameMax;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(cut, name, n);
  cut[n] = 0;
  pthread_setname_np(pthread_self(), cut);
}

void* Entry(void* p) {
  ThreadRecord* r = static_cast<ThreadRecord*>(p);
  // The id is published before the wait on runState, so priority calls also work on a thread that
  // is still suspended.
  r->threadId.store(static_cast<uint32_t>(syscall(SYS_gettid)));
  r->threadId.notify_all();
  SetKernelName(r->name);
  ThreadLocal::SetValue(g_currentSlot, r);
  // The creator releases the thread once the record is complete.
  while (r->runState.load() == 0) r->runState.wait(0);
  uint32_t result = r->procedure(r->argument);
  r->result.store(result);
  // Slot destructors run while the current slot is still set, so they can call GetOwnRecord, and
  // before runState turns -1, so a joiner finds them done.
  ThreadLocal::RunDestructors();
  ThreadLocal::SetValue(g_currentSlot, nullptr);
  r->runState.store(-1);
  r->runState.notify_all();
  // This may free the record, hence the return value comes from the local result.
  Thread::Release(r);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

// The kernel id is published by the thread as its first step.
uint32_t WaitForThreadId(ThreadRecord* r) {
  uint32_t tid = r->threadId.load();
  // Zero means not yet published. A record without a handle, such as a pooled task, gives 0 at
  // once instead of blocking.
  while (tid == 0 && r->hasHandle && r->runState.load() >= 0) {
    r->threadId.wait(0);
    tid = r->threadId.load();
  }
  return tid;
}

}  // namespace

// Shared with ThreadPool.cpp: a record with the name stored behind it.
ThreadRecord* AllocateThreadRecordInternal(const char* name) {
  size_t len = name ? strlen(name) : 0;
  // One block holds record, name and terminator: a six-letter name takes sizeof(ThreadRecord) + 7
  // bytes. A null name is stored as an empty string.
  void* mem = ::operator new(sizeof(ThreadRecord) + len + 1);
  ThreadRecord* r = new (mem) ThreadRecord;
  r->name = reinterpret_cast<char*>(r + 1);
  if (len) memcpy(r->name, name, len);
  r->name[len] = 0;
  return r;
}

void RegisterThreadRecordInternal(ThreadRecord* r) { Register(r); }

// Clears run before signalling, so a thread woken by the event can see the stop. The event is
// closed after the join, when that thread no longer uses it.
void ThreadRecord::Finish(WorkerEntry& entry) {
  entry.run.store(0);
  Event::Signal(entry.wakeEvent);
  if (entry.record) {
    Thread::Join(entry.record);
    Thread::Release(entry.record);
    entry.record = nullptr;
  }
  Event::Close(entry.wakeEvent);
}

namespace Thread {

void Initialize() { pthread_once(&g_threadOnce, InitThreads); }

bool Create(ThreadProc procedure, void* argument, ThreadRecord** outRecord, const char* name, uint32_t flags,
            uint64_t stackSize) {
  Initialize();
  ThreadRecord* r = AllocateThreadRecordInternal(name);
  r->procedure = procedure;
  r->argument = argument;
  r->startTime = WallNanoseconds();
  // Registered before the thread exists, because the thread's own Release may be the last one and
  // unregisters the record.
  Register(r);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  bool ok = true;
  // Zero keeps the default stack size. Smaller requests are raised: with a minimum of 16384,
  // asking for 4096 gives 16384.
  if (stackSize > 0) {
    uint64_t minimum = static_cast<uint64_t>(PTHREAD_STACK_MIN);
    uint64_t size = stackSize < minimum ? minimum : stackSize;
    ok = size <= SIZE_MAX && pthread_attr_setstacksize(&attr, static_cast<size_t>(size)) == 0;
  }
  pthread_t handle{};
  if (ok) ok = pthread_create(&handle, &attr, Entry, r) == 0;
  pthread_attr_destroy(&attr);

  if (!ok) {
    // Nothing will ever run: the record is finished and loses the thread's
    // own reference, so neither Join nor the last Release waits for it.
    r->runState.store(-1);
    r->refCount.store(1);
    if (outRecord)
      *outRecord = r;
    else
      Release(r);
    return false;
  }
  // The new thread is held at runState 0 until these fields and outRecord are set, so the
  // procedure sees them filled in.
  r->handle = handle;
  r->hasHandle = true;
  r->ownsHandle = true;
  if (outRecord) *outRecord = r;
  if (!(flags & kStartSuspended)) {
    r->runState.store(1);
    r->runState.notify_all();
  }
  // The creator's reference kept r valid up to here, even if the thread has already finished.
  if (!outRecord) Release(r);
  return true;
}

bool CreateDetached(ThreadProc procedure, void* argument, const char* name) {
  ThreadRecord* r = nullptr;
  // Create hands back a record on failure too, so the Release below fits both outcomes.
  bool ok = Create(procedure, argument, &r, name, 0, 0);
  Release(r);
  return ok;
}

bool Resume(ThreadRecord* r) {
  if (!r || !r->hasHandle) return false;
  int32_t expected = 0;
  // Exchanging only from 0 keeps a finished record at -1; resuming a running or finished thread
  // changes nothing and still returns true.
  if (r->runState.compare_exchange_strong(expected, 1)) r->runState.notify_all();
  return true;
}

bool Release(ThreadRecord* r) {
  if (!r) return false;
  if (Atomic::Decrement(r->refCount) != 0) return true;
  // Join waits on runState and not with pthread_join, so the last Release detaches the handle to
  // let the system reclaim the thread.
  if (r->ownsHandle) pthread_detach(r->handle);
  Unregister(r);
  FreeRecord(r);
  return true;
}

bool Join(ThreadRecord* r) {
  if (!r) return false;
  // A finished record joins at once, but one whose thread creation failed has no handle and
  // returns false.
  if (r->runState.load() < 0) return r->hasHandle || r->isPooledTask;
  if (!r->hasHandle && !r->isPooledTask) return false;
  // Waiting for oneself would not end. Both checks are needed: inside a pooled task, the own
  // record is the worker's and the current one is the task's.
  if (r == GetOwnRecord() || r == GetCurrentRecord()) return false;
  int32_t s;
  while ((s = r->runState.load()) >= 0) r->runState.wait(s);
  return true;
}

ThreadRecord* GetOwnRecord() {
  Initialize();
  return static_cast<ThreadRecord*>(ThreadLocal::GetValue(g_currentSlot));
}

// On a pool worker this gives the task in progress, and between tasks the worker's own record.
ThreadRecord* GetCurrentRecord() {
  ThreadRecord* own = GetOwnRecord();
  if (own && own->poolWorker) {
    if (ThreadRecord* task = PoolWorkerCurrentTask(own->poolWorker)) return task;
  }
  return own;
}

bool Sleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return true;
  }
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so an interrupted sleep continues instead of
  // starting over. 1500 ms begins as 1 s and 500000000 ns.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return true;
}

bool GetPriority(ThreadRecord* r, int32_t* level) {
  if (!r || !level || !r->hasHandle) return false;
  uint32_t tid = WaitForThreadId(r);
  if (!tid) return false;
  // -1 is also a valid nice value, so errno must be cleared first to tell it from an error.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return false;
  for (int32_t i = 0; i < 7; ++i) {
    if (kNiceForLevel[i] == nice) {
      *level = i;
      return true;
    }
  }
  return true;  // a nice value between the levels leaves level unchanged
}

bool SetPriority(ThreadRecord* r, int32_t level) {
  if (!r || level < 0 || level > 6 || !r->hasHandle) return false;
  uint32_t tid = WaitForThreadId(r);
  if (!tid) return false;
  return setpriority(PRIO_PROCESS, tid, kNiceForLevel[level]) == 0;
}

int32_t GetProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

// Kind 1 means all processors and ignores index; kind 0 names one, from 0 up to the online count
// less one.
bool IsValidAffinity(const ThreadAffinity& a) {
  if (a.kind == 1) return true;
  return a.kind == 0 && a.index >= 0 && a.index < GetProcessorCount();
}

bool SetAffinity(ThreadRecord* r, const ThreadAffinity& a) {
  if (!r || !r->hasHandle || !IsValidAffinity(a)) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (a.kind == 0) {
    CPU_SET(a.index, &set);
  } else {
    // Counts configured processors, so those offline at the moment are in the mask too.
    long conf = sysconf(_SC_NPROCESSORS_CONF);
    for (long i = 0; i < conf && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  }
  if (pthread_setaffinity_np(r->handle, sizeof(set), &set) != 0) return false;
  r->affinity = a;
  return true;
}

// Returns the affinity stored by the last successful SetAffinity, without asking the kernel.
bool GetAffinity(ThreadRecord* r, ThreadAffinity* a) {
  if (!r || !a || !IsValidAffinity(r->affinity)) return false;
  *a = r->affinity;
  return true;
}

uint32_t GetRegisteredCount() {
  Initialize();
  ScopedLock hold(g_registry->lock);
  return g_registry->records ? static_cast<uint32_t>(g_registry->records->size()) : 0;
}

void SetHangHandler(HangHandler handler) { g_hangHandler.store(handler); }

void CheckHangs(int64_t now) {
  Initialize();
  std::vector<ThreadRecord*> snapshot;
  {
    ScopedLock hold(g_registry->lock);
    if (!g_registry->records) return;
    // Hold a reference for the handler's duration.
    for (ThreadRecord* r : *g_registry->records) {
      // Times are in nanoseconds and a timeout of 0 turns the check off. With 5000000000, a record
      // is reported from 5 s after startTime, and again on each later check.
      if (r->hangTimeout != 0 && now - r->startTime >= r->hangTimeout) {
        Atomic::Increment(r->refCount);
        snapshot.push_back(r);
      }
    }
  }
  HangHandler h = g_hangHandler.load();
  // Done outside the lock, as Release may erase from the set that the loop above walks.
  for (ThreadRecord* r : snapshot) {
    if (h) h(r);
    Release(r);
  }
}

void SetWatchdogRunning(bool run) { g_watchdogRun.store(run); }

// SetWatchdogRunning(true) must come before this starts, or the loop ends at once. A stop is
// noticed after the current 250 ms sleep.
uint32_t WatchdogMain(void*) {
  while (g_watchdogRun.load()) {
    CheckHangs(WallNanoseconds());
    Sleep(250);
  }
  return 0;
}

void Shutdown() {
  Initialize();
  if (g_mainRecord) {
    ThreadLocal::RunDestructors();
    ThreadRecord* r = g_mainRecord;
    // Cleared so that a second Shutdown does not release the main record again.
    g_mainRecord = nullptr;
    // Shutdown may run on another thread, whose slot must keep its own record.
    if (GetOwnRecord() == r) ThreadLocal::SetValue(g_currentSlot, nullptr);
    Release(r);
  }
  ThreadPool::DestroyDefault();
}

}  // namespace Thread

namespace {

// The two modules of this file; the first call also makes the main-thread
// record before any second thread exists.
struct ThreadModules {
  ThreadModules() {
    Thread::Initialize();
    Using::Acquire("Corvane::Thread");
    Using::SetShutdownRoutine("Corvane::Thread", &Thread::Shutdown);
    Using::AddDependency("Corvane::Thread", "Corvane::Memory");
    Using::Acquire("Corvane::ThreadLocalStorage");
    Using::SetShutdownRoutine("Corvane::ThreadLocalStorage", &ThreadLocal::Shutdown);
    Using::AddDependency("Corvane::ThreadLocalStorage", "Corvane::Thread");
  }
  // Releases in reverse order of acquiring, the dependent thread-local module first.
  ~ThreadModules() {
    Using::Release("Corvane::ThreadLocalStorage");
    Using::Release("Corvane::Thread");
  }
};

ThreadModules g_threadModules;

}  // namespace
}  // namespace Corvane
