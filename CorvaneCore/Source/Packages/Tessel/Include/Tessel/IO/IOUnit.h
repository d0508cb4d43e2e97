#pragma once
// IO units: every file the archive library opens (an archived file, an
// archive's own file, a plain disk file, a memory buffer), the handle box that
// holds one reference to a unit, and the unit and handle functions.
//
// Contract for the rest of the library (kept stable):
//   - IOUnit::GetDataPosition / GetStoredSize (= GetFileSize): the data
//     position and stored size of the unit's entry (IOUnit::entry).
//   - IOUnit::GetArchiveFileHandle: the core file of the owner archive's own
//     unit; GetBackingFileHandle: the unit's own core file, else that one.
//   - OpenMemoryIOUnit / IOUnit::GetMemoryBuffer: units over memory buffers.
//   - IOUnit::CopyRef / AddRef / Release / IOUnitHandle::Free: reference rules.
//   - Close runs exactly once, at the last release; its result comes back
//     through Release's closeResult and through IOUnitHandle::Free.
//   - Finish (which drops unwritten cache blocks) only acts for the holder of
//     the last reference, so a shared unit never loses data.

#include <cstdint>

#include "Corvane/Sys/Atomic.h"
#include "Tessel/IO/FileEntry.h"
#include "Tessel/IO/MemoryBuffer.h"

namespace Corvane {
struct FileHandle;
}
namespace Corvane::Tessel {
class TqxErrorHandler;
}

namespace System_Tessel {

struct ArchiveRecord;
class IOHandler;
struct IOLayer;
class MemoryBuffer;
struct IOUnitHandle;

using IoFileHandle = Corvane::FileHandle*;

struct IOUnit {
  TesselFileEntry entry;              // archived: copy of the block entry; disk: sizes at open
  uint32_t blockIndex = 0;            // kNoWriteBackBlock: never written back
  int64_t position = 0;               // 0 after Open
  IoFileHandle fileHandle = nullptr;  // disk units
  char* name = nullptr;               // owned by the bottom layer
  void* checksumState = nullptr;
  void* lock = nullptr;
  IOHandler* handler = nullptr;                              // archived units
  Corvane::Tessel::TqxErrorHandler* errorHandler = nullptr;  // archived units
  bool (*readFunction)(IOHandler*, void*, int64_t, uint32_t*) = nullptr;
  bool (*writeFunction)(IOHandler*, const void*, int64_t, uint32_t) = nullptr;
  IOLayer* top = nullptr;
  ArchiveRecord* ownerArchive = nullptr;  // holds a reference
  uint32_t subArchive = 0;                // archive handle the lookup went through
  Corvane::AtomicCounter referenceCount{0};
  void* memoryHolder = nullptr;
  void* unbufferedState = nullptr;
  void* cacheState = nullptr;
  void* verificationState = nullptr;
  void* patchState = nullptr;

  // --- unit operations (a null handle or an empty box gives the second result) ---
  static bool ReadAt(IOUnitHandle* h, void* buffer, int64_t position, uint32_t count,
                     uint32_t* outCount);                                                      // false
  static bool WriteAt(IOUnitHandle* h, const void* buffer, int64_t position, uint32_t count);  // false
  static bool Flush(IOUnitHandle* h);                                                          // true
  static int64_t QuerySize(IOUnitHandle* h);                                                   // -1 on failure; -1
  static bool SetSize(IOUnitHandle* h, int64_t size);                                          // true
  static void Finish(IOUnitHandle* h);  // only for the last reference
  static bool Reopen(IOUnit* unit);
  static const char* GetName(IOUnitHandle* h);         // null
  static const char* GetNameOrEmpty(IOUnitHandle* h);  // ""
  static int64_t GetFileSize(IOUnitHandle* h);         // stored size; -1
  static uint64_t GetFileTime(IOUnitHandle* h);        // 0
  static uint32_t GetFlags(IOUnitHandle* h);           // 0
  static uint32_t GetCrc32(IOUnitHandle* h);           // 0
  static int64_t GetPosition(IOUnitHandle* h);         // -1
  static void SetPosition(IOUnitHandle* h, int64_t position);
  static IoFileHandle GetFileHandle(IOUnitHandle* h);         // null
  static IoFileHandle GetArchiveFileHandle(IOUnitHandle* h);  // null when a link is missing
  static IoFileHandle GetBackingFileHandle(IOUnitHandle* h);  // own file, else the archive's; null
  static int64_t GetDataPosition(IOUnitHandle* h);            // entry's data position; -1
  static int64_t GetStoredSize(IOUnitHandle* h) { return GetFileSize(h); }
  static MemoryBuffer* GetMemoryBuffer(IOUnitHandle* h);  // null unless a memory unit
  static void SetSubArchive(IOUnitHandle* h, uint32_t archive);
  static void AddRef(IOUnitHandle* h);
  static void CopyRef(IOUnitHandle* target, IOUnitHandle* source);
  // A new box on the same unit with one more reference; null without a unit.
  static IOUnitHandle* CopyRef(IOUnitHandle* source);
  // Drops one reference; the last one sends Close (its result into
  // closeResult, else true) and frees the unit. Returns the remaining count.
  static int32_t Release(IOUnit* unit, bool* closeResult = nullptr);
};

// The archive library's file handle: a box holding one reference to a unit.
struct IOUnitHandle {
  IOUnit* unit = nullptr;
  // Null does nothing (true). Else releases the unit and frees the box; the
  // result is the Close result when that was the last reference.
  static bool Free(IOUnitHandle* h);
};

// --- opening units (each hands out a new box through its last argument) ---

// Disk file with a core open mode; mask 0x01, 0x41 with the unbuffered bit
// 0x40. The box is handed out even when Open fails; the caller releases it.
bool OpenIOUnit(const char* path, uint32_t openMode, IOUnitHandle** outHandle);
// Disk file for writing: 0x407 with createFlags 0x1, else 0xC07; +0x10 with 0x20.
bool CreateIOUnit(const char* path, uint32_t createFlags, uint32_t reserved1, uint32_t reserved2,
                  IOUnitHandle** outHandle);
// An archive's own file (archive flags 0x4 write, 0x20 lock, 0x40 unbuffered
// cache stack, 0x80 verification).
bool OpenArchiveIOUnit(const char* path, uint32_t archiveFlags, const char* openPath, uint32_t reserved,
                       IOUnitHandle** outHandle);
// Over a caller's buffer (which must outlive the unit), or a new 32 KiB
// zeroed buffer the unit owns when buffer is null.
bool OpenMemoryIOUnit(IOUnitHandle** outHandle, MemoryBuffer* buffer);
}  // namespace System_Tessel
