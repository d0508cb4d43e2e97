/*
 * Gives an operation its default answers, so that a derived class overrides only the phases it
 * needs, and moves the progress bar by the operation's weight. It also keeps the table in which a
 * class name finds the factory for its operations, with a lock around each access.
 */
#include "Engine/FileOperation.h"

#include "Engine/InstallerState.h"
#include "Engine/LocalizedText.h"
#include "Engine/ProgressStack.h"

FileOperation::~FileOperation() = default;

InstallerStatus FileOperation::CalculateDiskSpaceAndInstallDuration() { return InstallerStatus::Success(); }
InstallerStatus FileOperation::ConflictCheck() { return InstallerStatus::Success(); }
InstallerStatus FileOperation::Preflight() { return InstallerStatus::Success(); }
InstallerStatus FileOperation::Preload() { return InstallerStatus::Success(); }
InstallerStatus FileOperation::Postflight() { return InstallerStatus::Success(); }
uint32_t FileOperation::GetFlags() { return kWaitBeforeExecute; }

// At cursor 0.5 with weight 0.25, the segment starts at 0.5 and the cursor moves on to 0.75, where
// the next operation starts. The caller must pop the segment when pushed comes back true.
void FileOperation::BeginProgressSegment(bool& pushed) {
  ProgressStack& progress = ProgressStack::Instance();
  const float cursor = progress.GetCursor();
  progress.Push(cursor, weight_);
  pushed = true;
  progress.SetCursor(cursor + weight_);
}

void FileOperation::CountExecutedOperation() { InstallerState::Instance().CountExecutedOperation(); }

InstallerStatus RefuseAttributes(const XML_Char** attributes, std::string_view className) {
  if (!attributes || !attributes[0]) return InstallerStatus::Success();
  return LocalizedError("Unrecognized attribute. {ContactTechSupport} (%s::Create)", className);
}

OperationFactories& OperationFactories::Instance() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static OperationFactories* factories = new OperationFactories;
  return *factories;
}

void OperationFactories::Register(std::string_view className, OperationFactory factory) {
  Corvane::ScopedLock hold(lock_);
  factories_.Insert(className, factory, true);
}

OperationFactory OperationFactories::Find(std::string_view className) const {
  Corvane::ScopedLock hold(lock_);
  const OperationFactory* found = factories_.Find(className);
  // The factory is copied out while the lock is held; an unknown name gives null.
  return found ? *found : nullptr;
}

void OperationFactories::Clear() {
  Corvane::ScopedLock hold(lock_);
  factories_.Clear();
}
