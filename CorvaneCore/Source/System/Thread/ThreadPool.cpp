// Reusable pooled threads. A pool hands one task at a time to an idle worker
// through the worker's two auto-reset events; a task's completion is told by
// its own record, so joining a task never consumes a worker's events.

#include <vector>

#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Thread.h"

namespace Corvane {

ThreadRecord* AllocateThreadRecordInternal(const char* name);
void RegisterThreadRecordInternal(ThreadRecord* r);

struct PoolWorker {
  ThreadRecord* own = nullptr;
  ThreadPool* pool = nullptr;
  Event wake;
  Event ready;
  ThreadRecord* currentTask = nullptr;
  ThreadProc taskProc = nullptr;  // null after a wake: stop
  void* taskArg = nullptr;
  int32_t savedPriority = Thread::kPriorityNormal;
  bool hasSavedPriority = false;
  ThreadAffinity savedAffinity;
  bool hasSavedAffinity = false;
};

struct ThreadPool::Impl {
  int32_t openCount = 0;
  int32_t maximum = 0;
  Mutex lock;
  std::vector<PoolWorker*> idle;  // used as a stack
  std::vector<PoolWorker*> all;
  ThreadAffinity affinity{1, 0};
};

ThreadRecord* PoolWorkerCurrentTask(PoolWorker* worker) { return worker->currentTask; }

namespace {

Mutex* g_defaultLock = new Mutex;  // never freed, see the registry
ThreadPool* g_defaultPool = nullptr;

void RestoreWorker(PoolWorker* w) {
  if (w->hasSavedPriority) {
    int32_t now = -1;
    if (Thread::GetPriority(w->own, &now) && now != w->savedPriority) Thread::SetPriority(w->own, w->savedPriority);
  }
  if (w->hasSavedAffinity) {
    ThreadAffinity now;
    if (!Thread::GetAffinity(w->own, &now) || now.kind != w->savedAffinity.kind || now.index != w->savedAffinity.index)
      Thread::SetAffinity(w->own, w->savedAffinity);
  }
}

uint32_t WorkerMain(void* p) {
  PoolWorker* w = static_cast<PoolWorker*>(p);
  ThreadRecord* own = Thread::GetOwnRecord();
  own->poolWorker = w;
  Thread::SetAffinity(own, w->pool->impl_->affinity);
  w->hasSavedPriority = Thread::GetPriority(own, &w->savedPriority);
  w->hasSavedAffinity = Thread::GetAffinity(own, &w->savedAffinity);
  for (;;) {
    Event::Signal(w->ready);
    Event::Wait(w->wake);
    ThreadProc proc = w->taskProc;
    if (!proc) break;
    ThreadRecord* task = w->currentTask;
    task->runState.store(1);
    uint32_t result = proc(w->taskArg);
    task->result.store(result);
    RestoreWorker(w);
    w->currentTask = nullptr;
    w->taskProc = nullptr;
    w->taskArg = nullptr;
    // Idle before the task is seen finished: whoever joined the task may
    // start the next one on a full pool at once. A new owner waits for ready,
    // so it cannot hand over a task before this loop comes round.
    {
      ScopedLock hold(w->pool->impl_->lock);
      w->pool->impl_->idle.push_back(w);
    }
    task->runState.store(-1);
    task->runState.notify_all();
    Thread::Release(task);
  }
  return 0;
}

// Under the pool lock. Null when the launch failed.
PoolWorker* LaunchWorker(ThreadPool* pool) {
  PoolWorker* w = new PoolWorker;
  w->pool = pool;
  if (!Event::Create(w->wake) || !Event::Create(w->ready)) {
    delete w;
    return nullptr;
  }
  if (!Thread::Create(WorkerMain, w, &w->own, "Corvane Thread Pool Worker", 0, 0)) {
    Thread::Release(w->own);
    delete w;
    return nullptr;
  }
  pool->impl_->all.push_back(w);
  return w;
}

PoolWorker* AcquireWorker(ThreadPool* pool) {
  ThreadPool::Impl* impl = pool->impl_;
  ScopedLock hold(impl->lock);
  if (impl->openCount == 0) return nullptr;
  if (!impl->idle.empty()) {
    PoolWorker* w = impl->idle.back();
    impl->idle.pop_back();
    return w;
  }
  if (impl->maximum > 0 && static_cast<int32_t>(impl->all.size()) >= impl->maximum) return nullptr;
  return LaunchWorker(pool);
}

}  // namespace

bool ThreadPool::Create(ThreadPool** outPool, int32_t initialCount, int32_t maximum, const ThreadAffinity* affinity) {
  if (!outPool) return false;
  Thread::Initialize();
  ThreadPool* pool = new ThreadPool;
  pool->impl_ = new Impl;
  if (affinity) pool->impl_->affinity = *affinity;
  {
    ScopedLock hold(pool->impl_->lock);
    pool->impl_->openCount = initialCount < 0 ? 0 : initialCount;
    pool->impl_->maximum = maximum < 0 ? 0 : maximum;
    for (int32_t i = 0; i < initialCount; ++i) {
      if (PoolWorker* w = LaunchWorker(pool)) pool->impl_->idle.push_back(w);
    }
  }
  *outPool = pool;
  return true;
}

void ThreadPool::Destroy(ThreadPool* pool) {
  if (!pool) return;
  Impl* impl = pool->impl_;
  std::vector<PoolWorker*> workers;
  {
    ScopedLock hold(impl->lock);
    impl->idle.clear();
    impl->openCount = 0;
    workers = impl->all;
  }
  for (PoolWorker* w : workers) {
    // Ready comes once the worker is idle: a running task finishes first.
    Event::Wait(w->ready);
    w->taskProc = nullptr;
    Event::Signal(w->wake);
    Thread::Join(w->own);
    Thread::Release(w->own);
    Event::Close(w->wake);
    Event::Close(w->ready);
    delete w;
  }
  delete impl;
  delete pool;
}

bool ThreadPool::Start(ThreadPool* pool, ThreadProc procedure, void* argument, ThreadRecord** outTask) {
  if (outTask) *outTask = nullptr;
  if (!procedure) return false;
  if (!pool) {
    Thread::Initialize();
    ScopedLock hold(*g_defaultLock);
    if (!g_defaultPool) {
      ThreadAffinity first{0, 0};
      if (!Create(&g_defaultPool, 1, 0, &first)) return false;
    }
    pool = g_defaultPool;
  }
  PoolWorker* w = AcquireWorker(pool);
  if (!w) return false;
  Event::Wait(w->ready);
  ThreadRecord* task = AllocateThreadRecordInternal(nullptr);
  task->procedure = procedure;
  task->argument = argument;
  task->isPooledTask = true;
  task->poolWorker = w;
  task->runState.store(1);
  task->refCount.store(outTask ? 2 : 1);
  RegisterThreadRecordInternal(task);
  w->currentTask = task;
  w->taskProc = procedure;
  w->taskArg = argument;
  if (outTask) *outTask = task;
  Event::Signal(w->wake);
  return true;
}

bool ThreadPool::Run(ThreadPool* pool, ThreadProc procedure, void* argument) {
  return Start(pool, procedure, argument, nullptr);
}

bool ThreadPool::CreateDefault() {
  Thread::Initialize();
  ScopedLock hold(*g_defaultLock);
  if (g_defaultPool) return true;
  ThreadAffinity first{0, 0};
  return Create(&g_defaultPool, 1, 0, &first);
}

bool ThreadPool::DestroyDefault() {
  ThreadPool* pool;
  {
    ScopedLock hold(*g_defaultLock);
    pool = g_defaultPool;
    g_defaultPool = nullptr;
  }
  if (!pool) return false;
  Destroy(pool);
  return true;
}

int32_t ThreadPool::GetWorkerCount() {
  ScopedLock hold(impl_->lock);
  return static_cast<int32_t>(impl_->all.size());
}

}  // namespace Corvane
