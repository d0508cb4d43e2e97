#pragma once
// The operations of the install script in script order, and the seven phase
// loops that walk them. After each operation one rule applies to its status
// (HandlePhaseResult): a pending stop becomes a CANCEL, an ERROR inside a
// nonfatal block becomes a MESSAGE (Execute only, where the nonfatal
// operations count the depth), WARNING and ERROR are recorded for the final
// report, the status goes to the install log, and ERROR or CANCEL ends the
// phase. Every loop drains the installer jobs after the last operation and
// resets the installer state's archives at its end.
//
//   std::vector<InstallerStatus> recorded;
//   if (!list.Validate(recorded)) ...show recorded...
//
// The loops use the process-wide engine, state, progress stack and log.

#include <cstdint>
#include <memory>
#include <vector>

#include "Engine/FileOperation.h"
#include "Engine/InstallerStatus.h"

class OperationList {
 public:
  enum class Phase {
    kValidate,
    kCalculateDiskSpaceAndInstallDuration,
    kConflictCheck,
    kPreflight,
    kPreload,
    kExecute,
    kPostflight,
  };
  // "validating", "executing", ...
  static const char* PhaseName(Phase phase);

  OperationList();
  ~OperationList();
  OperationList(const OperationList&) = delete;
  OperationList& operator=(const OperationList&) = delete;

  // Takes ownership.
  void Append(FileOperation* operation);
  size_t Size() const { return operations_.size(); }
  bool Empty() const { return operations_.empty(); }
  FileOperation* At(size_t index) const { return operations_[index].get(); }
  // Deletes every operation; the total disk bytes become 0.
  void Clear();
  // Set by the CalculateDiskSpaceAndInstallDuration loop.
  uint64_t GetTotalDiskBytes() const { return totalDiskBytes_; }

  // Each true when every operation and the final job drain were accepted.
  bool Validate(std::vector<InstallerStatus>& recorded) { return Run(Phase::kValidate, recorded); }
  // Also sums the disk bytes and makes the weights fractions of their sum
  // (all zero: 1/n each).
  bool CalculateDiskSpaceAndInstallDuration(std::vector<InstallerStatus>& recorded);
  bool ConflictCheck(std::vector<InstallerStatus>& recorded) { return Run(Phase::kConflictCheck, recorded); }
  bool Preflight(std::vector<InstallerStatus>& recorded) { return Run(Phase::kPreflight, recorded); }
  bool Preload(std::vector<InstallerStatus>& recorded) { return Run(Phase::kPreload, recorded); }
  bool Execute(std::vector<InstallerStatus>& recorded) { return Run(Phase::kExecute, recorded); }
  bool Postflight(std::vector<InstallerStatus>& recorded) { return Run(Phase::kPostflight, recorded); }
  bool Run(Phase phase, std::vector<InstallerStatus>& recorded);

  // The per-operation rule; true to go on. stopSeen makes the first stop of a
  // phase reported once. jobError: the status is a job's ERROR met by a
  // wait, which no nonfatal block around the waiting operation excuses.
  static bool HandlePhaseResult(bool& stopSeen, InstallerStatus& status, std::vector<InstallerStatus>& recorded,
                                bool jobError = false);

 private:
  InstallerStatus CallPhase(Phase phase, FileOperation& operation);
  void NormalizeWeights();

  std::vector<std::unique_ptr<FileOperation>> operations_;
  uint64_t totalDiskBytes_ = 0;
};
