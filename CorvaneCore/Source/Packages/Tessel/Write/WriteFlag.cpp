#include "Write/WriteFlag.h"

#include "Archive/ArchiveRecord.h"
#include "IO/IOLayers.h"

namespace System_Tessel {

bool SetArchiveWriteFlag(uint32_t archive, uint32_t flags) {
  ArchiveRecordRef ref(archive);
  if (!ref) return false;
  Corvane::ScopedLock lock(ref->lock);
  ref->writeFlag = flags;
  // The checksum layer of every file opened from now on reads these; a file
  // already open keeps the sums it started with.
  ref->checksumFlags = flags & (kChecksumCrc32 | kChecksumMd5);
  return true;
}

bool GetArchiveWriteFlag(uint32_t archive, uint32_t* outFlags) {
  ArchiveRecordRef ref(archive);
  if (!ref || !outFlags) return false;
  Corvane::ScopedLock lock(ref->lock);
  *outFlags = ref->writeFlag;
  return true;
}

}  // namespace System_Tessel
