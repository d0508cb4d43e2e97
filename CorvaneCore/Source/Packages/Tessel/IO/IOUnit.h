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
#include "Tessel/IO/IOStack.h"

namespace Corvane {
struct FileHandle;
}
namespace Corvane::Tessel {
class TqxErrorHandler;
}

namespace System_Tessel {

struct ArchiveRecord;
class IOHandler;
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

// What the IO units need of the archive records, installed by the archive
// library at its start (each may be null: the unit then does without).
struct IOArchiveHooks {
  void (*releaseArchive)(ArchiveRecord*) = nullptr;            // drop one reference
  IOUnitHandle* (*archiveFileUnit)(ArchiveRecord*) = nullptr;  // the archive's own unit
  uint32_t (*checksumFlags)(ArchiveRecord*) = nullptr;         // 0x1 CRC-32, 0x4 MD5
  void (*storeEntry)(ArchiveRecord*, IOUnit*) = nullptr;       // ArchiveStoreEntry
  // Archived units: bytes the archived-file layer needs behind the unit.
  uint64_t (*archivedUnitSpace)(const char* name, const TesselFileEntry* entry, uint32_t openFlags) = nullptr;
  // GrFileSetFileIOUnit: replace the handler's source unit and base position.
  bool (*setHandlerSource)(IOHandler*, IOUnit* source, int64_t basePosition) = nullptr;
  // GrFileResetArchiveIO: run fn(unit) under the archive's lock for the
  // archive's own unit; false for an unknown handle.
  bool (*withArchiveUnit)(uint32_t archiveHandle, bool (*fn)(IOUnit*)) = nullptr;
};
void SetIOArchiveHooks(const IOArchiveHooks& hooks);
const IOArchiveHooks& GetIOArchiveHooks();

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
bool OpenArchivedFileIOUnit(const char* name, const TesselFileEntry* entry, ArchiveRecord* archive, uint32_t openFlags,
                            uint32_t blockIndex, IOUnitHandle** outHandle);
bool OpenCompressorIOUnit(const TesselFileEntry* entry, ArchiveRecord* archive, uint32_t openFlags,
                          IOUnitHandle** outHandle);

// The general opener behind all of the above: a unit with `extraBytes` of
// zeroed space behind it (ExtraSpace), opened on `top` (a shared stack from
// GetStack or a private one). With handOutOnFailure the box holds the unit
// even when Open fails; otherwise the unit is freed without Close.
struct IOOpenParams {
  IOLayer* top = nullptr;
  const char* name = nullptr;
  const char* openPath = nullptr;
  uint32_t openFlags = 0;
  const TesselFileEntry* fileEntry = nullptr;
  uint32_t blockIndex = 0;
  void* buffer = nullptr;
  ArchiveRecord* owner = nullptr;  // set before Open; the reference is the Open's business
  uint64_t extraBytes = 0;
  bool handOutOnFailure = false;
};
bool OpenUnit(const IOOpenParams& params, IOUnitHandle** outHandle);
void* ExtraSpace(IOUnit* unit);  // the space behind the unit (aligned to 16)

}  // namespace System_Tessel

// --- handle functions of the archive API (file handle = IOUnitHandle*) ---
int64_t GrFileGetFileSize(System_Tessel::IOUnitHandle* file);
int64_t GrFileGetFileSize64(System_Tessel::IOUnitHandle* file);
bool GrFileSetFileSize(System_Tessel::IOUnitHandle* file, uint32_t sizeLow, uint32_t sizeHigh);
// Like the Win32 call: with distanceHigh the distance is 64-bit (high half
// there, low half in distance) and the new position's high half comes back
// in it. Returns the new position, -1 when there is no unit.
int64_t GrFileSetFilePointer(System_Tessel::IOUnitHandle* file, int32_t distance, int32_t* distanceHigh,
                             uint32_t origin);
// Sends Finish (only when this box holds the last reference), releases the
// unit and frees the box. The result is the Close result (true when the unit
// stays open elsewhere, or for null).
bool GrFileCloseFile(System_Tessel::IOUnitHandle* file);
// Releases the unit; clears the box when that was the last reference.
bool GrFileReleaseFile(System_Tessel::IOUnitHandle* file);
System_Tessel::ArchiveRecord* GrFileArchiveOfFile(System_Tessel::IOUnitHandle* file);
bool GrFileGetFileArchive(System_Tessel::IOUnitHandle* file, System_Tessel::ArchiveRecord** archive);
void GrFileDetachArchive(System_Tessel::IOUnit* unit);
bool GrFileSetFileIOUnit(System_Tessel::IOUnitHandle* file, System_Tessel::IOUnitHandle* source,
                         uint32_t basePositionLow, uint32_t basePositionHigh);
void GrFileResetArchiveIO(uint32_t archiveHandle);
void SetProcessPathSlot(char* path);
