// Worker pools and the job controller. Scheduling runs under the controller
// lock on the owner's thread in Update; pool threads execute a job and push
// it onto their pool's finished queue, and when the controller lets them,
// start the next ready job of their pool under the same lock.

#include "Corvane/Sys/JobController.h"

namespace Corvane::Jobs {
namespace {

struct RunTask {
  Job* job;  // the reference moves into the finished queue
  WorkerPool::State* pool;
  Mutex* lock;  // the controller's
};

// Thread body that owns the RunTask. Execute runs outside the lock; only the queues and counters
// are touched under it. When the pool allows it, the loop goes on with the next ready job instead
// of returning.
uint32_t RunJob(void* p) {
  RunTask* task = static_cast<RunTask*>(p);
  WorkerPool::State& s = *task->pool;
  Job* job = task->job;
  while (job) {
    if (job->IsSkipped())
      job->SetSucceeded(false);
    else
      job->SetSucceeded(job->Execute());
    ScopedLock hold(*task->lock);
    // The job's reference goes with it. Once the lock is free, Update may release the job, so it
    // isn't used here again.
    s.finished.Push(job);
    job = nullptr;
    // The thread stays this pool's: a backlog keeps it busy between pumps.
    RefPtr<Job>* front = s.cancelled || !s.threadsTakeReady ? nullptr : s.ready.Front();
    if (front) {
      job = front->Get();
      // Must come before Pop, which drops the queue's own reference.
      job->AddRef();
      s.ready.Pop();
      // outstanding counts jobs started but not yet taken off the finished queue; PopRef counts
      // them down.
      ++s.outstanding;
    }
  }
  delete task;
  Thread::Sleep(0);
  return 0;
}

void DefaultSleep(uint32_t ms) { Thread::Sleep(ms); }

}  // namespace

WorkerPool::WorkerPool(int32_t threadCount) : state_(new State), threadCount_(threadCount < 1 ? 1 : threadCount) {
  ThreadAffinity all{1, 0};
  ThreadPool::Create(&state_->threads, threadCount_, threadCount_, &all);
}

WorkerPool::~WorkerPool() {
  // Threads go before the queues, since they push onto finished. References still waiting there
  // are then released.
  ThreadPool::Destroy(state_->threads);
  Job* job = nullptr;
  while (state_->finished.TryPop(job)) job->Release();
  delete state_;
}

bool WorkerPool::Run(ThreadProc procedure, void* argument) {
  return state_->threads && ThreadPool::Run(state_->threads, procedure, argument);
}

JobController::JobController() : state_(new State), sleep_(DefaultSleep) {}

JobController::~JobController() {
  std::vector<WorkerPool*> pools;
  {
    // Running jobs end their run without taking more work; their threads
    // need the lock for that, so the pools go after it is given back.
    ScopedLock hold(state_->lock);
    for (WorkerPool* p : state_->pools) p->GetState().cancelled = true;
    pools.swap(state_->pools);
  }
  for (WorkerPool* p : pools) delete p;
  // Deleted after the pools, because running tasks hold a pointer to the lock inside it.
  delete state_;
}

WorkerPool* JobController::CreateWorkerPool(int32_t threadCount) { return new WorkerPool(threadCount); }

int32_t JobController::AddWorkerPool(int32_t threadCount) {
  ScopedLock hold(state_->lock);
  state_->pools.push_back(CreateWorkerPool(threadCount));
  state_->pools.back()->GetState().threadsTakeReady = state_->threadsTakeReady;
  return static_cast<int32_t>(state_->pools.size()) - 1;
}

void JobController::SetThreadsTakeReadyJobs(bool take) {
  ScopedLock hold(state_->lock);
  state_->threadsTakeReady = take;
  for (WorkerPool* p : state_->pools) p->GetState().threadsTakeReady = take;
}

// The index isn't checked here, so a type can be mapped before its pool is added;
// GetPoolIndexForType sorts out bad ones.
void JobController::MapJobType(uint32_t jobType, int32_t poolIndex) {
  ScopedLock hold(state_->lock);
  state_->typeToPool[jobType] = poolIndex;
}

// Unmapped types and indexes out of range go to pool 0. With no pools it still returns 0, so
// callers check for that first. PoolFor calls this with the lock already held, so the mutex has to
// allow the same thread to lock it again.
int32_t JobController::GetPoolIndexForType(uint32_t jobType) {
  ScopedLock hold(state_->lock);
  auto it = state_->typeToPool.find(jobType);
  int32_t index = it == state_->typeToPool.end() ? 0 : it->second;
  if (index < 0 || index >= static_cast<int32_t>(state_->pools.size())) index = 0;
  return index;
}

WorkerPool* JobController::PoolFor(const Job* job) {
  if (state_->pools.empty()) return nullptr;
  return state_->pools[GetPoolIndexForType(job->GetType())];
}

bool JobController::AssignWorkOrder(WorkOrder* order) {
  ScopedLock hold(state_->lock);
  // All checks come before LinkJobs, so a refused order is left unlinked.
  if (state_->pools.empty() || !WorkOrder::Validate(order)) return false;
  for (int32_t i = 0; i < order->GetJobCount(); ++i)
    if (PoolFor(order->PeekJob(i))->GetState().cancelled) return false;
  WorkOrder::LinkJobs(order);
  std::vector<Job*> first;
  for (const JobLink& l : order->GetLinks()) {
    Job* producer = order->PeekJob(l.producer);
    // Only producers that already have their inputs start here; the others are submitted from
    // Update once their last slot is filled.
    if (producer->AreInputsReady()) first.push_back(producer);
  }
  for (Job* j : first) SubmitIfReady(j);
  return true;
}

void JobController::Dispatch(WorkerPool* pool, Job* job) {
  WorkerPool::State& s = pool->GetState();
  // A skipped job needs no thread and goes straight to finished, where Update hands the skip on.
  // It is counted as outstanding because PopRef will subtract it.
  if (job->IsSkipped()) {
    job->SetSucceeded(false);
    job->AddRef();
    s.finished.Push(job);
    ++s.outstanding;
  } else {
    s.ready.Push(RefPtr<Job>(job));
  }
}

bool JobController::SubmitIfReady(Job* job) {
  ScopedLock hold(state_->lock);
  if (!job || !job->AreInputsReady()) return false;
  WorkerPool* pool = PoolFor(job);
  if (!pool || pool->GetState().cancelled) {
    // Never to run: the caller's reference is all that keeps it.
    return false;
  }
  Dispatch(pool, job);
  return true;
}

// Called with the lock held. On failure the extra reference is given back and the job stays in the
// ready queue for a later Pump.
bool JobController::StartJob(WorkerPool* pool, Job* job) {
  WorkerPool::State& s = pool->GetState();
  if (s.cancelled) return false;
  job->AddRef();
  RunTask* task = new RunTask{job, &s, &state_->lock};
  if (!pool->Run(RunJob, task)) {
    delete task;
    job->Release();
    return false;
  }
  // Counting after Run is early enough: the new thread can't push its job until the caller gives
  // up the lock.
  ++s.outstanding;
  return true;
}

// True with a null *out means a job was taken off but dropped because the pool is cancelled, so
// callers must test both.
bool JobController::PopRef(WorkerPool* pool, Job** out) {
  WorkerPool::State& s = pool->GetState();
  Job* job = nullptr;
  *out = nullptr;
  if (!s.finished.TryPop(job)) return false;
  --s.outstanding;
  if (s.cancelled)
    job->Release();
  else
    *out = job;
  return true;
}

// Tells whether the pool still has work of any kind. A cancelled pool just drains its queues and
// reports jobs still running.
bool JobController::Pump(WorkerPool* pool) {
  WorkerPool::State& s = pool->GetState();
  Job* dropped;
  if (s.cancelled) {
    while (PopRef(pool, &dropped)) {
    }
    s.ready.Clear();
    return s.outstanding != 0;
  }
  // Starts at most one job per thread in each call: with 4 threads and 10 ready jobs, 4 are handed
  // over and 6 stay queued.
  for (int32_t i = 0; i < pool->GetThreadCount(); ++i) {
    RefPtr<Job>* front = s.ready.Front();
    if (!front) break;
    if (!StartJob(pool, front->Get())) break;
    s.ready.Pop();
  }
  return s.outstanding != 0 || !s.ready.Empty() || !s.finished.Empty();
}

bool JobController::Update() {
  ScopedLock hold(state_->lock);
  if (state_->pools.empty()) return false;
  // All finished jobs are handed on before any pool is pumped, so a consumer that becomes ready
  // can start in this same call, whichever pool it belongs to.
  for (WorkerPool* pool : state_->pools) {
    Job* job;
    while (PopRef(pool, &job)) {
      if (!job) continue;
      if (Job* consumer = Job::HandOn(job)) {
        if (consumer->AreInputsReady()) SubmitIfReady(consumer);
        // Gives back the reference from HandOn; the release below gives back the one from the
        // finished queue.
        consumer->Release();
      }
      job->Release();
    }
  }
  bool busy = false;
  // Pump stands first so that it runs for every pool; with busy first, the || would skip the rest
  // after one busy pool.
  for (WorkerPool* pool : state_->pools) busy = Pump(pool) || busy;
  return busy;
}

// Drops queued jobs and waits for running ones to return; it can't interrupt an Execute. The pools
// stay cancelled, and refuse work, until ClearCancelFlags.
void JobController::CancelAndWait() {
  {
    ScopedLock hold(state_->lock);
    for (WorkerPool* pool : state_->pools) {
      WorkerPool::State& s = pool->GetState();
      s.ready.Clear();
      s.cancelled = true;
      Job* dropped;
      while (PopRef(pool, &dropped)) {
      }
    }
  }
  for (;;) {
    bool running = false;
    {
      ScopedLock hold(state_->lock);
      for (WorkerPool* pool : state_->pools) {
        WorkerPool::State& s = pool->GetState();
        // The difference is the number of jobs still on a thread: 3 outstanding with 2 finished
        // means one is running. It is compared before Pump, which empties the finished queue.
        if (s.outstanding != static_cast<int32_t>(s.finished.Size())) running = true;
        Pump(pool);
      }
    }
    if (!running) return;
    // Sleeps without the lock, which the threads need to push their finished jobs.
    sleep_(10);
  }
}

void JobController::ClearCancelFlags() {
  ScopedLock hold(state_->lock);
  for (WorkerPool* pool : state_->pools) pool->GetState().cancelled = false;
}

// Counts only jobs waiting to start, not running or finished ones. A cancelled pool or a bad index
// gives 0.
int32_t JobController::GetPendingCount(int32_t poolIndex) {
  ScopedLock hold(state_->lock);
  if (poolIndex < 0 || poolIndex >= static_cast<int32_t>(state_->pools.size())) return 0;
  WorkerPool::State& s = state_->pools[poolIndex]->GetState();
  return s.cancelled ? 0 : static_cast<int32_t>(s.ready.Size());
}

int32_t JobController::GetPoolCount() {
  ScopedLock hold(state_->lock);
  return static_cast<int32_t>(state_->pools.size());
}

}  // namespace Corvane::Jobs
