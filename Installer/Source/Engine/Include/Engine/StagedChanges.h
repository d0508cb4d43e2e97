#pragma once
// What the engine asks of the install operations' conflict manager, which
// sits above it: create the staged files and folders before the install
// thread starts, put them into place after the execute phase, list the net
// changes in the install log, undo them when the install did not succeed,
// and forget them between runs of the main loop.
//
// The install operations register their implementation at start
// (RegisterStagedChanges); tests register recording ones. With none
// registered nothing is staged: creating and putting into place succeed and
// the rest does nothing.

#include <vector>

#include "Engine/InstallerStatus.h"

class StagedChanges {
 public:
  virtual ~StagedChanges() = default;

  // Each appends what it has to report to the list.
  virtual bool CreateAllObjects(std::vector<InstallerStatus>& list);
  // False when the move into place failed; its own rollback has then run.
  virtual bool ResolveConflicts(std::vector<InstallerStatus>& list);
  virtual void WriteInstallLog();
  virtual void UncreateAllObjects(std::vector<InstallerStatus>& list);
  virtual void Reset();
};

// Null restores the built-in answers. The object must outlive its use.
void RegisterStagedChanges(StagedChanges* changes);
StagedChanges& GetStagedChanges();
