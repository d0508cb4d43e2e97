#pragma once
// Base of every operation of the install script. The engine walks the list
// of operations once per phase, in script order, and calls one of the
// virtual operations below on each; every call answers with a status.
//
// Each operation class X has a factory
//
//   static InstallerStatus X::Create(FileOperation*& out, const XML_Char** attributes);
//
// that allocates the operation with its defaults, stores it in `out` and
// applies the attributes through an AttributeParser table of its own; an
// attribute error still hands the operation back (the parser appends it, the
// load's ERROR keeps the phases from running). Classes register the factory
// under their class name at start (OperationFactories, below).
//
// Validate, CalculateDiskSpaceAndInstallDuration and ConflictCheck run on the
// UI thread; Preflight, Preload, Execute and Postflight on the install
// thread. An operation is called by one thread at a time and takes no locks.

#include <expat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Corvane/Sys/Mutex.h"
#include "Engine/FnvHashMap.h"
#include "Engine/InstallerStatus.h"

class FileOperation {
 public:
  // GetFlags bits, read by the Execute phase.
  static constexpr uint32_t kWaitBeforeExecute = 2;  // every installer job finished first
  static constexpr uint32_t kWaitAfterExecute = 4;   // and again after a successful Execute

  FileOperation() = default;
  virtual ~FileOperation();
  FileOperation(const FileOperation&) = delete;
  FileOperation& operator=(const FileOperation&) = delete;

  virtual InstallerStatus Validate() = 0;
  // Sets the weight (in a unit of the operation's choice) and disk bytes.
  virtual InstallerStatus CalculateDiskSpaceAndInstallDuration();
  virtual InstallerStatus ConflictCheck();
  virtual InstallerStatus Preflight();
  virtual InstallerStatus Preload();
  // Before Preflight, Preload, Execute and Postflight: pushes the range
  // {cursor, weight} on the progress stack, moves the cursor past it and sets
  // `pushed` (the engine pops the range after the call). An operation whose
  // jobs report their own progress leaves the stack alone and `pushed` false.
  virtual void BeginProgressSegment(bool& pushed);
  // Adds 1 to the executed operation count of the installer state.
  virtual void CountExecutedOperation();
  virtual InstallerStatus Execute() = 0;
  virtual InstallerStatus Postflight();
  // kWaitBeforeExecute by default.
  virtual uint32_t GetFlags();

  float GetWeight() const { return weight_; }
  void SetWeight(float weight) { weight_ = weight; }
  uint32_t GetDiskBytes() const { return diskBytes_; }
  void SetDiskBytes(uint32_t bytes) { diskBytes_ = bytes; }

 private:
  float weight_ = 0;
  uint32_t diskBytes_ = 0;
};

// For the classes that take no attributes: ERROR naming the class when the
// list is not empty.
InstallerStatus RefuseAttributes(const XML_Char** attributes, std::string_view className);

using OperationFactory = InstallerStatus (*)(FileOperation*& out, const XML_Char** attributes);

// The factories of the operation classes, by class name ("Repack",
// "OpenRepackTarget", "Installer::Log", ...), as the script parser asks for
// them. The operations library registers its classes at start; tests
// register recording ones.
class OperationFactories {
 public:
  static OperationFactories& Instance();

  // A later registration replaces the earlier one; null removes it.
  void Register(std::string_view className, OperationFactory factory);
  // Null when the class is not registered.
  OperationFactory Find(std::string_view className) const;
  void Clear();

 private:
  mutable Corvane::Mutex lock_;
  FnvHashMap<OperationFactory> factories_;
};
