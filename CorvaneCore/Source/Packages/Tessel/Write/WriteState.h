#pragma once
// What a writable archive keeps beside its record while it is being changed.

#include <cstdint>

#include "Archive/ArchiveRecord.h"

namespace System_Tessel {

inline constexpr uint64_t kDataEndUnset = ~uint64_t{0};

struct ArchiveWriteState {
  uint64_t dataEnd = kDataEndUnset;  // under the archive's data lock
  uint64_t reserved = 0;             // under the archive's data lock
  uint64_t backupFloor = 0;          // writes below this position are not covered by the backup
  bool compressTables = false;
  bool backupWritten = false;
  uint32_t reservedWord = 0;
};

// The state of a record, made on first use.
inline ArchiveWriteState* WriteStateOf(ArchiveRecord* a) {
  if (!a->pendingChanges) a->pendingChanges = new ArchiveWriteState;
  return static_cast<ArchiveWriteState*>(a->pendingChanges);
}
inline void FreeWriteState(ArchiveRecord* a) {
  delete static_cast<ArchiveWriteState*>(a->pendingChanges);
  a->pendingChanges = nullptr;
}

inline constexpr uint32_t kArchiveOpenWrite = 0x10;

}  // namespace System_Tessel
