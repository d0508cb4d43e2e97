#pragma once
// Worker pools and the job controller that routes jobs to them by type. The
// owner pumps the controller (Update) from its own thread; jobs never call
// back into it. With SetThreadsTakeReadyJobs a pool thread that finished a
// job starts the next ready job of its pool itself, so a backlog does not
// wait for the owner's next pump; outputs still move on only in Update.
//
// A cancelled pool discards work: ready jobs are dropped and never run, so
// Update and GetPendingCount stop counting work once the running jobs are
// back; a work order that would land on a cancelled pool is refused until
// ClearCancelFlags.

#include <cstdint>
#include <map>
#include <vector>

#include "Corvane/Sys/Jobs.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Thread.h"
#include "Corvane/Sys/ThreadSafeQueue.h"
#include "Corvane/Sys/WorkOrder.h"

namespace Corvane::Jobs {

class WorkerPool {
 public:
  explicit WorkerPool(int32_t threadCount);  // at least one thread
  virtual ~WorkerPool();                     // waits for running jobs
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs procedure(argument) on a free thread of the pool; false when none is free.
  virtual bool Run(ThreadProc procedure, void* argument);

  int32_t GetThreadCount() const { return threadCount_; }

  // Read and changed only under the owning controller's lock (the queues
  // have their own locks as well).
  struct State {
    int32_t outstanding = 0;  // started or placed finished, not taken back yet
    bool cancelled = false;
    bool threadsTakeReady = false;
    ThreadPool* threads = nullptr;
    Util::ThreadSafeQueue<RefPtr<Job>> ready;
    Util::ThreadSafeQueue<Job*> finished;  // each element carries one reference
  };
  State& GetState() { return *state_; }

 private:
  State* state_;
  int32_t threadCount_;
};

class JobController {
 public:
  using SleepFunction = void (*)(uint32_t milliseconds);

  JobController();
  virtual ~JobController();
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  virtual WorkerPool* CreateWorkerPool(int32_t threadCount);

  int32_t AddWorkerPool(int32_t threadCount);  // the new pool's index
  // A later call replaces the mapping. Unmapped types, and types mapped to a
  // pool index that does not exist, go to pool 0.
  void MapJobType(uint32_t jobType, int32_t poolIndex);
  // Validates, links and submits. False (nothing submitted, jobs untouched)
  // for an invalid order, with no pools, or when a job would go to a
  // cancelled pool.
  bool AssignWorkOrder(WorkOrder* order);
  // Submits a job whose inputs are ready to its pool; false when they are
  // not, or when the pool is cancelled (the job is then dropped).
  bool SubmitIfReady(Job* job);
  // One pump: hands finished outputs on, submits what became ready, starts
  // ready jobs on free threads. True while any pool has work that will run.
  bool Update();
  // Drops ready work, cancels every pool and returns when no job runs.
  void CancelAndWait();
  void ClearCancelFlags();
  int32_t GetPendingCount(int32_t poolIndex);  // ready jobs of that pool
  int32_t GetPoolCount();
  int32_t GetPoolIndexForType(uint32_t jobType);

  // Off by default: jobs then start only in Update. Applies to the pools
  // there are and to those added later.
  void SetThreadsTakeReadyJobs(bool take);

  // The pause between checks in CancelAndWait (10 ms by default).
  void SetSleepFunction(SleepFunction sleep) { sleep_ = sleep; }

 protected:
  WorkerPool* PoolFor(const Job* job);
  void Dispatch(WorkerPool* pool, Job* job);
  bool Pump(WorkerPool* pool);
  bool StartJob(WorkerPool* pool, Job* job);
  // True when a finished job was taken off; *job is null when it was dropped.
  bool PopRef(WorkerPool* pool, Job** job);

  struct State {
    std::vector<WorkerPool*> pools;
    std::map<uint32_t, int32_t> typeToPool;
    bool threadsTakeReady = false;
    Mutex lock;
  };
  State* state_;
  SleepFunction sleep_;
};

}  // namespace Corvane::Jobs
