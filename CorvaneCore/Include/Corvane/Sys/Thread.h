#pragma once
// Threads started and tracked by the system, pooled threads, priorities and
// processor affinity (on pthreads).
//
// Linux mapping:
// - Names are cut to the kernel's 15 bytes (never inside a UTF-8 sequence);
//   the full name stays in the record.
// - Priority levels 0-6 map onto per-thread nice values 19, 10, 5, 0, -5,
//   -10, -20. Raising a thread above its current nice value needs
//   CAP_SYS_NICE (or RLIMIT_NICE); without it SetPriority reports false.
// - Affinity kind 1 allows every processor the kernel knows (not limited to
//   32); the kernel intersects masks with the process's cpuset.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "Corvane/Sys/Atomic.h"
#include "Corvane/Sys/Event.h"

namespace Corvane {

struct PoolWorker;
class ThreadPool;

using ThreadProc = uint32_t (*)(void*);

struct ThreadAffinity {
  int32_t kind = 0;  // 0 = one processor (index), 1 = every processor
  int32_t index = 0;
};

struct ThreadRecord {
  pthread_t handle{};       // valid when hasHandle
  bool hasHandle = false;   // false when the OS refused the thread (and for tasks)
  bool ownsHandle = false;  // detach on the last release
  bool isPooledTask = false;
  std::atomic<uint32_t> threadId{0};  // kernel thread id, published by the thread
  ThreadAffinity affinity;            // {0, 0} until SetAffinity
  void* argument = nullptr;
  ThreadProc procedure = nullptr;
  std::atomic<int32_t> runState{0};  // 0 held, 1 running, -1 finished
  AtomicCounter refCount{2};
  std::atomic<uint32_t> result{0};
  PoolWorker* poolWorker = nullptr;
  int64_t startTime = 0;    // wall-clock ns, for the hang check
  int64_t hangTimeout = 0;  // ns; 0 = none
  char* name = nullptr;     // full name, stored behind the record

  // Stops a worker kept elsewhere as {record, wake event, run flag}: clears
  // the flag, wakes it, joins it, drops one reference, closes the event.
  struct WorkerEntry {
    ThreadRecord* record = nullptr;
    Event wakeEvent;
    std::atomic<int32_t> run{0};
  };
  static void Finish(WorkerEntry& entry);
};

namespace Thread {

constexpr uint32_t kStartSuspended = 1;
constexpr int32_t kPriorityIdle = 0;
constexpr int32_t kPriorityNormal = 3;
constexpr int32_t kPriorityTimeCritical = 6;

void Initialize();

// Starts a thread on procedure(argument). The caller owns one reference of
// *outRecord. False when the OS refused the thread; the record is still
// handed out (finished, no handle) so that Join (false at once) and Release
// work on it. stackSize 0 = default.
bool Create(ThreadProc procedure, void* argument, ThreadRecord** outRecord, const char* name, uint32_t flags = 0,
            uint64_t stackSize = 0);
bool CreateDetached(ThreadProc procedure, void* argument, const char* name = nullptr);
bool Release(ThreadRecord* record);
// Waits until the thread or pooled task finished. False for a refused
// thread, for null, and for the caller's own record (it would never return).
bool Join(ThreadRecord* record);
// Lets a thread started with kStartSuspended run.
bool Resume(ThreadRecord* record);

ThreadRecord* GetCurrentRecord();  // the task's record on a pool worker
ThreadRecord* GetOwnRecord();
bool Sleep(uint32_t milliseconds);

bool GetPriority(ThreadRecord* record, int32_t* level);
bool SetPriority(ThreadRecord* record, int32_t level);
bool IsValidAffinity(const ThreadAffinity& affinity);
bool SetAffinity(ThreadRecord* record, const ThreadAffinity& affinity);
bool GetAffinity(ThreadRecord* record, ThreadAffinity* affinity);
int32_t GetProcessorCount();

// Number of records in the registry (the main-thread record included).
uint32_t GetRegisteredCount();

using HangHandler = void (*)(ThreadRecord*);
void SetHangHandler(HangHandler handler);
void CheckHangs(int64_t nowNanoseconds);
// Runs CheckHangs every 250 ms while the run flag is set.
void SetWatchdogRunning(bool run);
uint32_t WatchdogMain(void*);

void Shutdown();

}  // namespace Thread

class ThreadPool {
 public:
  // maximum 0 = no maximum; affinity null = {kind 1}.
  static bool Create(ThreadPool** outPool, int32_t initialCount, int32_t maximum, const ThreadAffinity* affinity);
  static void Destroy(ThreadPool* pool);  // waits for running tasks
  // pool null = the default pool. False when no worker is free.
  static bool Start(ThreadPool* pool, ThreadProc procedure, void* argument, ThreadRecord** outTask);
  static bool Run(ThreadPool* pool, ThreadProc procedure, void* argument);
  static bool CreateDefault();
  static bool DestroyDefault();

  int32_t GetWorkerCount();

  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace Corvane
