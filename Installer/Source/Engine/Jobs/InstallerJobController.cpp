/*
 * Runs install jobs on three worker pools (read, shared, write) and gathers what they report
 * through one status queue. CreateWorkerPools comes first; the calling thread then submits jobs
 * and pumps them in WaitForJobs, which merges queued statuses and cancels the pools on an error or
 * a stop. After a cancel, CreateWorkerPools must run again to clear the cancel flags before new
 * jobs are accepted.
 */
#include "Engine/InstallerJobController.h"

#include <algorithm>

#include "Corvane/Sys/SystemInfo.h"
#include "Corvane/Sys/Thread.h"

InstallerJobController::InstallerJobController()
    : jobData_(new InstallerJobData(&statusQueue_)),
      coreCount_([] { return Corvane::Hardware::GetPhysicalCoreCount(); }),
      pollSleep_([](uint32_t ms) { Corvane::Thread::Sleep(ms); }) {}

InstallerJobController::~InstallerJobController() {
  // No job may still run when the queue and the job data go: the base
  // destroys the pools only after these members.
  if (GetPoolCount() > 0) CancelAndWait();
}

bool InstallerJobController::SetBacklogLimits(int32_t low, int32_t high) {
  if (low < 0 || high < 0 || low > high) return false;
  lowMark_ = low;
  highMark_ = high;
  return true;
}

uint32_t InstallerJobController::GetCoreCount() const {
  const uint32_t cores = coreCount_ ? coreCount_() : 1;
  return cores == 0 ? 1 : cores;
}

void InstallerJobController::CreateWorkerPools() {
  if (poolsCreated_) {
    ClearCancelFlags();
    return;
  }
  const uint32_t cores = GetCoreCount();
  // Two cores are left for the read and write pools: 8 cores give 6 shared threads, while 1 to 3
  // cores give one.
  const int32_t shared = cores > 3 ? static_cast<int32_t>(cores - 2) : 1;
  readPool_ = AddWorkerPool(1);
  sharedPool_ = AddWorkerPool(shared);
  writePool_ = AddWorkerPool(1);
  MapJobType(kRead, readPool_);
  for (uint32_t type : {kDecompress, kCompress, kPatch, kOggToWave, kBlockCopy}) MapJobType(type, sharedPool_);
  MapJobType(kWrite, writePool_);
  poolsCreated_ = true;
}

int32_t InstallerJobController::GetPendingCount() {
  // The fullest pool counts, not the sum: 5, 60 and 10 pending give 60.
  return std::max({GetPendingCount(readPool_), GetPendingCount(sharedPool_), GetPendingCount(writePool_)});
}

uint32_t InstallerJobController::GetPollSleep() {
  // Zero means not worked out yet; SetCoreCountFunction puts it back to zero so that a new count
  // takes effect.
  if (pollSleepMs_ == 0) {
    const uint32_t cores = GetCoreCount();
    pollSleepMs_ = cores == 1 ? 3 : cores == 2 ? 2 : 1;
  }
  return pollSleepMs_;
}

void InstallerJobController::SetCoreCountFunction(CoreCountFunction coreCount) {
  coreCount_ = std::move(coreCount);
  pollSleepMs_ = 0;
}

void InstallerJobController::SetPollSleepFunction(PollSleepFunction sleep) { pollSleep_ = std::move(sleep); }

void InstallerJobController::DrainStatuses(InstallerStatus& result) {
  InstallerStatus status;
  while (statusQueue_.TryPop(status)) result.Merge(std::move(status));
}

InstallerStatus InstallerJobController::WaitForJobs(bool untilBacklogLow, const StopQuery& stopRequested) {
  InstallerStatus result;
  const uint32_t sleepMs = GetPollSleep();
  bool working = Update();
  while (working) {
    if (untilBacklogLow && IsBacklogLow()) break;
    DrainStatuses(result);
    if (stopRequested && stopRequested()) result.Merge(InstallerStatus::Cancel(""));
    if (result.IsError()) {
      CancelAndWait();
      break;
    }
    if (pollSleep_) pollSleep_(sleepMs);
    working = Update();
  }
  // Also on the way out: the last jobs may have pushed their results just
  // before they finished.
  if (!result.IsError()) DrainStatuses(result);
  // Only a plain error is marked: a stop also ends the loop, but leaves a cancel here.
  if (result.GetSeverity() == InstallerStatus::kError) jobErrorReturned_ = true;
  return result;
}

void InstallerJobController::CancelJobs() {
  // The order matters: a job still running could push a status after the queue was emptied.
  CancelAndWait();
  statusQueue_.Clear();
}
