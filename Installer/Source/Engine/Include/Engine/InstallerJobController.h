#pragma once
// The installer's worker pools on the core job system: one thread for reads,
// one for writes, the rest of the machine (max(physical cores - 2, 1)
// threads) for decompressing, compressing, patching, converting and copying
// blocks. Jobs push their results into the status queue through the
// controller's job data; the install thread drains the queue while it waits
// for the jobs (WaitForJobs).
//
//   controller.CreateWorkerPools();
//   controller.SetBacklogLimits(50, 200);
//   controller.AssignWorkOrder(order);
//   InstallerStatus status = controller.WaitForJobs(false, stopRequested);

#include <cstdint>
#include <functional>

#include "Corvane/Sys/JobController.h"
#include "Corvane/Sys/Jobs.h"
#include "Engine/InstallerStatus.h"

// The job data every installer job is given: the way back to the status
// queue.
class InstallerJobData : public Corvane::Jobs::JobData {
 public:
  explicit InstallerJobData(InstallerStatusQueue* queue) : queue_(queue) {}
  InstallerStatusQueue* GetStatusQueue() const { return queue_; }
  void ReportStatus(InstallerStatus status) const { queue_->Push(std::move(status)); }

 private:
  InstallerStatusQueue* queue_;
};

class InstallerJobController : public Corvane::Jobs::JobController {
 public:
  static constexpr uint32_t kRead = Corvane::Jobs::MakeJobType("read");
  static constexpr uint32_t kDecompress = Corvane::Jobs::MakeJobType("dcmp");
  static constexpr uint32_t kCompress = Corvane::Jobs::MakeJobType("cmpr");
  static constexpr uint32_t kPatch = Corvane::Jobs::MakeJobType("ptch");
  static constexpr uint32_t kOggToWave = Corvane::Jobs::MakeJobType("ogwa");
  static constexpr uint32_t kBlockCopy = Corvane::Jobs::MakeJobType("blke");
  static constexpr uint32_t kWrite = Corvane::Jobs::MakeJobType("writ");
  // Patch set-up jobs are mapped to no pool: they run on the read pool,
  // which is pool 0.
  static constexpr uint32_t kPatchSetup = Corvane::Jobs::MakeJobType("psup");

  // The marks of an install.
  static constexpr int32_t kInstallLowMark = 50;
  static constexpr int32_t kInstallHighMark = 200;

  using CoreCountFunction = std::function<uint32_t()>;
  using PollSleepFunction = std::function<void(uint32_t milliseconds)>;
  using StopQuery = std::function<bool()>;

  InstallerJobController();
  ~InstallerJobController() override;

  // False, changing nothing, for a negative mark or low > high.
  bool SetBacklogLimits(int32_t low, int32_t high);
  int32_t GetLowMark() const { return lowMark_; }
  int32_t GetHighMark() const { return highMark_; }

  // Once per controller; a later call (the next install) only clears the
  // pools' cancelled flags.
  void CreateWorkerPools();
  bool ArePoolsCreated() const { return poolsCreated_; }
  int32_t GetReadPool() const { return readPool_; }
  int32_t GetSharedPool() const { return sharedPool_; }
  int32_t GetWritePool() const { return writePool_; }

  using JobController::GetPendingCount;
  // The largest count of ready jobs of the three pools.
  virtual int32_t GetPendingCount();
  bool IsBacklogLow() { return GetPendingCount() <= lowMark_; }
  bool IsBacklogFull() { return GetPendingCount() > highMark_; }

  // Borrowed: a job takes its own reference.
  InstallerJobData* GetJobData() const { return jobData_.Get(); }
  InstallerStatusQueue& GetStatusQueue() { return statusQueue_; }

  // Pumps the pools and drains the status queue until no work is left (or,
  // with untilBacklogLow, until the backlog is low), merging every status.
  // A stop merges CANCEL with an empty message. At ERROR or CANCEL the pools
  // are cancelled and waited for. The queue is drained before every return,
  // so the last jobs' results are never lost.
  InstallerStatus WaitForJobs(bool untilBacklogLow, const StopQuery& stopRequested);
  // Cancels the pools, waits for them, and empties the status queue.
  void CancelJobs();
  // True once after WaitForJobs returned a job's ERROR. It belongs to a
  // file of an earlier operation (and the drain cancelled the other files'
  // chains), so no nonfatal block around the waiting operation may excuse it.
  bool TakeJobError() {
    const bool was = jobErrorReturned_;
    jobErrorReturned_ = false;
    return was;
  }

  // 3 ms with one physical core, 2 with two, 1 with more; computed once.
  uint32_t GetPollSleep();

  // For tests and benchmarks: the core count (the hardware's by default;
  // resets the computed sleep) and the sleep between polls.
  void SetCoreCountFunction(CoreCountFunction coreCount);
  void SetPollSleepFunction(PollSleepFunction sleep);

 private:
  uint32_t GetCoreCount() const;
  // Moves every queued status into the result.
  void DrainStatuses(InstallerStatus& result);

  int32_t highMark_ = 0;
  int32_t lowMark_ = 0;
  int32_t readPool_ = 0;
  int32_t writePool_ = 0;
  int32_t sharedPool_ = 0;
  bool poolsCreated_ = false;
  // The queue comes before the job data that points to it and goes after it.
  InstallerStatusQueue statusQueue_;
  Corvane::Jobs::RefPtr<InstallerJobData> jobData_;
  CoreCountFunction coreCount_;
  PollSleepFunction pollSleep_;
  uint32_t pollSleepMs_ = 0;  // 0 until computed
  bool jobErrorReturned_ = false;
};
