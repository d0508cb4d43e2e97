#pragma once
// The IO units' side of the archive library: the hooks through which units
// reach their owner archive, the openers of archived and compressor units,
// and the general opener behind every unit.

#include <cstdint>

#include "IO/IOStack.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {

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

// The calls behind the open-file functions of Tessel/GrFile.h.
int64_t MoveFilePointer(IOUnitHandle* file, int32_t distance, int32_t* distanceHigh, uint32_t origin);
bool CloseUnit(IOUnitHandle* file);
bool ReleaseUnit(IOUnitHandle* file);
ArchiveRecord* ArchiveOfUnit(IOUnitHandle* file);
void DetachUnitArchive(IOUnit* unit);
bool SetUnitSource(IOUnitHandle* file, IOUnitHandle* source, uint32_t basePositionLow, uint32_t basePositionHigh);
void ResetArchiveIO(uint32_t archiveHandle);
void StoreProcessPathSlot(char* path);

}  // namespace System_Tessel
