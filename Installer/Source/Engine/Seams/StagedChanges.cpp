/*
 * Gives callers one StagedChanges object to work with: the registered one if there is one,
 * otherwise a built-in on which every step does nothing and the ones with a result report success.
 */
#include "Engine/StagedChanges.h"

#include <atomic>

namespace {

std::atomic<StagedChanges*> g_registered{nullptr};

StagedChanges& BuiltIn() {
  static StagedChanges* changes = new StagedChanges();
  return *changes;
}

}  // namespace

bool StagedChanges::CreateAllObjects(std::vector<InstallerStatus>&) { return true; }
bool StagedChanges::ResolveConflicts(std::vector<InstallerStatus>&) { return true; }
void StagedChanges::WriteInstallLog() {}
void StagedChanges::UncreateAllObjects(std::vector<InstallerStatus>&) {}
void StagedChanges::Reset() {}

// Null goes back to the built-in. Only the pointer is stored, so the object must outlive its
// registration.
void RegisterStagedChanges(StagedChanges* changes) { g_registered.store(changes); }

StagedChanges& GetStagedChanges() {
  StagedChanges* changes = g_registered.load();
  return changes ? *changes : BuiltIn();
}
