#pragma once
// What a writable archive keeps beside its record while it is being changed.

#include <cstdint>
#include <map>
#include <string>

#include "Archive/ArchiveRecord.h"

namespace System_Tessel {

inline constexpr uint64_t kDataEndUnset = ~uint64_t{0};

// A file created to replace one of the same name: it has no hash entry of
// its own until its data is complete, so a failed write leaves the old file.
struct PendingReplacement {
  std::string name;
  uint32_t supersededBlock = 0xFFFFFFFFu;  // the old block once the new one took its place
  bool done = false;
};

struct ArchiveWriteState {
  std::map<uint32_t, PendingReplacement> replacements;  // by the new file's block index
  uint64_t dataEnd = kDataEndUnset;                     // under the archive's data lock
  uint64_t reserved = 0;                                // under the archive's data lock
  uint64_t backupFloor = 0;                             // writes below this position are not covered by the backup
  bool compressTables = false;
  bool backupWritten = false;
  // The header as the backup saved it: what a failed commit puts back (with
  // its magic zero) so that the next open restores the backup.
  uint8_t savedHeader[kHeaderSizeV1] = {};
  uint32_t savedHeaderSize = 0;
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
