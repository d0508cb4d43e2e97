/*
 * Runs one phase over the operations in order and decides after each whether to go on. Run calls
 * CallPhase for an operation, then passes the status to HandlePhaseResult, which applies stop
 * requests and nonfatal blocks, records and logs. Jobs started by operations may still be running
 * after the last one, so a final drain is judged by the same rule. The sizing phase has its own
 * entry, which also totals the disk bytes and turns weights into fractions.
 */
#include "Engine/OperationList.h"

#include <cmath>

#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/ProgressStack.h"

const char* OperationList::PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kValidate:
      return "validating";
    case Phase::kCalculateDiskSpaceAndInstallDuration:
      return "calculating disk space and install durations on";
    case Phase::kConflictCheck:
      return "checking for conflicts on";
    case Phase::kPreflight:
      return "preflighting";
    case Phase::kPreload:
      return "preloading";
    case Phase::kExecute:
      return "executing";
    case Phase::kPostflight:
      return "postflighting";
  }
  return "";
}

OperationList::OperationList() = default;
OperationList::~OperationList() = default;

void OperationList::Append(FileOperation* operation) {
  // Null is dropped here because the loops below dereference entries unchecked.
  if (operation) operations_.emplace_back(operation);
}

void OperationList::Clear() {
  operations_.clear();
  totalDiskBytes_ = 0;
}

// Returns whether the phase may continue. A pending stop replaces the status, even a warning or an
// error, with a cancel, so the replaced status is neither recorded nor logged. An operation's own
// cancel keeps its text.
bool OperationList::HandlePhaseResult(bool& stopSeen, InstallerStatus& status, std::vector<InstallerStatus>& recorded,
                                      bool jobError) {
  InstallerEngine& engine = InstallerEngine::Instance();
  bool goOn = !stopSeen;
  if (!stopSeen && engine.IsStopRequested() && status.GetSeverity() != InstallerStatus::kCancel) {
    stopSeen = true;
    status =
        engine.IsStreamingActive() ? LocalizedCancel("{InstallationHalted}") : LocalizedCancel("{InstallCanceled}");
  }
  if (status.GetSeverity() == InstallerStatus::kError) {
    // Inside a nonfatal block an error is reduced to a message: it is logged, but not recorded,
    // and the loop goes on. An error that came from a job is excluded from this.
    if (InstallerState::Instance().IsNonfatal() && !jobError)
      status = InstallerStatus::Message(status.GetMessage());
    else
      goOn = false;
  } else if (status.GetSeverity() == InstallerStatus::kCancel) {
    goOn = false;
  }
  if (status.GetSeverity() == InstallerStatus::kWarning || status.GetSeverity() == InstallerStatus::kError)
    recorded.push_back(status);
  InstallLog::Instance().AddStatus(status);
  return goOn;
}

InstallerStatus OperationList::CallPhase(Phase phase, FileOperation& operation) {
  InstallerEngine& engine = InstallerEngine::Instance();
  switch (phase) {
    case Phase::kValidate:
      return operation.Validate();
    case Phase::kCalculateDiskSpaceAndInstallDuration:
      return operation.CalculateDiskSpaceAndInstallDuration();
    case Phase::kConflictCheck:
      return operation.ConflictCheck();
    case Phase::kPreflight:
    case Phase::kPreload:
    case Phase::kPostflight: {
      bool pushed = false;
      // The segment is popped before returning, so each operation starts at the same progress
      // depth.
      operation.BeginProgressSegment(pushed);
      InstallerStatus status = phase == Phase::kPreflight ? operation.Preflight()
                               : phase == Phase::kPreload ? operation.Preload()
                                                          : operation.Postflight();
      if (pushed) ProgressStack::Instance().Pop();
      return status;
    }
    case Phase::kExecute: {
      const uint32_t flags = operation.GetFlags();
      InstallerStatus status;
      // Draining comes before the segment is pushed. If it fails, Execute is not run, the
      // operation is not counted, and there is nothing to pop.
      if (flags & FileOperation::kWaitBeforeExecute) status = engine.WaitForJobs(false);
      if (status.IsError()) return status;
      bool pushed = false;
      operation.BeginProgressSegment(pushed);
      status.Merge(operation.Execute());
      // Counted even when Execute failed.
      operation.CountExecutedOperation();
      if (!status.IsError() && (flags & FileOperation::kWaitAfterExecute)) status.Merge(engine.WaitForJobs(false));
      if (pushed) ProgressStack::Instance().Pop();
      return status;
    }
  }
  return InstallerStatus::Success();
}

bool OperationList::Run(Phase phase, std::vector<InstallerStatus>& recorded) {
  InstallerEngine& engine = InstallerEngine::Instance();
  InstallerState& state = InstallerState::Instance();
  InstallerJobController& jobs = state.GetJobController();
  ProgressStack::Instance().SetCursor(0.0f);
  // Read once, so operations appended during the run are not called.
  const size_t n = operations_.size();
  if (phase == Phase::kExecute) state.StartExecuteCount(static_cast<uint32_t>(n));
  // The result is dropped: a job error left from before this run must not count against the first
  // operation.
  jobs.TakeJobError();
  bool stopSeen = false;
  for (size_t i = 0; i < n; ++i) {
    InstallerStatus status = CallPhase(phase, *operations_[i]);
    const bool jobError = jobs.TakeJobError();
    if (!HandlePhaseResult(stopSeen, status, recorded, jobError)) {
      // The early exit skips the final drain, so the jobs are cancelled instead.
      engine.RequestStop();
      engine.CancelJobs();
      state.ResetArchives();
      return false;
    }
  }
  // An error from a job that outlived the last operation shows up only here. An empty list comes
  // straight to this point.
  InstallerStatus status = engine.WaitForJobs(false);
  const bool result = HandlePhaseResult(stopSeen, status, recorded, jobs.TakeJobError());
  state.ResetArchives();
  return result;
}

void OperationList::NormalizeWeights() {
  // Weights 1, 3, 0 and 4 total 8 and become 0.125, 0.375, 0 and 0.5. An infinite or NaN total
  // takes the even split below.
  double total = 0;
  for (const auto& op : operations_) total += op->GetWeight();
  if (total > 0 && std::isfinite(total)) {
    for (auto& op : operations_) op->SetWeight(static_cast<float>(op->GetWeight() / total));
  } else if (!operations_.empty()) {
    // No operation claimed any time: spread the install evenly rather than
    // dividing 0 by 0 into weights that never report.
    const float each = static_cast<float>(1.0 / static_cast<double>(operations_.size()));
    for (auto& op : operations_) op->SetWeight(each);
  }
}

// When the phase fails, the earlier total and the raw weights are left as they are.
bool OperationList::CalculateDiskSpaceAndInstallDuration(std::vector<InstallerStatus>& recorded) {
  if (!Run(Phase::kCalculateDiskSpaceAndInstallDuration, recorded)) return false;
  // Summed in 64 bits because a few operations near 4 GiB each would overflow 32.
  uint64_t bytes = 0;
  for (const auto& op : operations_) bytes += op->GetDiskBytes();
  totalDiskBytes_ = bytes;
  NormalizeWeights();
  return true;
}
