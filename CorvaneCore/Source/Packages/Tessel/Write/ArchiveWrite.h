#pragma once
// The writers' side of the archive library: table changes under the
// archive's lock, space in the archive file, the commit, the write-cache
// backup, the copies and the writing handlers. The calls are in
// Tessel/GrFile.h.

#include <cstdint>
#include <string>
#include <vector>

#include "Tessel/GrFile.h"

namespace System_Tessel {

struct ArchiveRecord;
class IOHandler;

// The calls behind the writing and copying functions of Tessel/GrFile.h.
bool CreateArchive(const char* path, int32_t priority, uint32_t userDataSize, uint32_t* outHandle,
                   const TesselCreateInfo* createInfo);
bool InitializeArchiveInUnit(IOUnitHandle* archiveFileUnit, const char* path, int32_t priority, uint32_t userDataSize,
                             uint32_t* outHandle, const TesselCreateInfo* createInfo);
bool CreateFileInArchive(uint32_t archive, const char* name, uint32_t size, uint32_t flags, IOUnitHandle** outHandle);
bool OpenCompressor(uint32_t archive, uint32_t size, uint32_t flags, IOUnitHandle** outHandle);
bool CreateDeleteMarker(uint32_t archive, const char* name);
uint32_t DeleteFileInArchive(uint32_t archive, const char* name, uint32_t flags);
bool SetInitialMethods(uint32_t archive, uint32_t entryCount, const Corvane::CompressionMethod* entries);
bool SetChecksumFlags(uint32_t archive, uint32_t flags);
bool GetChecksumFlags(uint32_t archive, uint32_t* outFlags);
bool SetFileTime(IOUnitHandle* file, uint64_t time);
bool HasOwnFile(uint32_t archive, bool* outHasOwnFile);
bool FlushArchive(uint32_t archive);
bool DiscardArchive(uint32_t archive);
bool CopyArchivedFile(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags,
                      uint64_t startOffset);
bool CopyFileFastOnly(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags);
void CopyEntryInfo(IOUnitHandle* target, IOUnitHandle* source);
bool CanCopyFast(IOUnitHandle* source, uint32_t targetArchive, uint32_t flags, uint64_t startOffset);

bool CopyFileFast(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags);
bool InternalCopyFileSlow(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags,
                          uint64_t startOffset);

// Internal operations (the caller holds the archive's lock).
bool ArchiveMakeWritable(ArchiveRecord* archive);
bool ArchiveInsertHashEntry(ArchiveRecord* archive, const char* name, const TesselFileEntry& entry,
                            uint32_t* outBlockIndex);
bool ArchiveRebuildHashTable(ArchiveRecord* archive, uint32_t newSize);
// The checks and home hash of a name (TesselHashNames); the commit collects
// them in the same pass that writes the listfile.
struct NameChecks {
  uint32_t A, B, home;
};
bool ArchiveRebuildHashTableWith(ArchiveRecord* archive, uint32_t newSize, const std::vector<NameChecks>& names);
bool ArchiveRemoveFileEntry(ArchiveRecord* archive, const char* name);
int64_t ArchiveAvailableSpace(ArchiveRecord* archive);
bool ArchiveReserveSpace(ArchiveRecord* archive, uint64_t size);
void ArchiveComputeDataEnd(ArchiveRecord* archive);
uint64_t ArchiveClaimSpace(ArchiveRecord* archive, uint64_t size);
void ArchiveAdjustDataEnd(ArchiveRecord* archive, uint64_t position, uint64_t oldLength, uint64_t newLength);
void ArchiveStoreEntry(ArchiveRecord* archive, uint32_t blockIndex, IOUnit* unit);
// The writing handlers' last word on a file: a replacement whose data is
// complete takes the old file's place; one that failed is dropped and the old
// file stays. Nothing for other files.
void ArchiveFinishFile(ArchiveRecord* archive, uint32_t blockIndex, bool complete);
// Puts the old file back after a finished replacement turned out unusable
// (its patch header could not be written).
void ArchiveRevertReplacement(ArchiveRecord* archive, uint32_t blockIndex);
uint64_t ArchiveDataEnd(ArchiveRecord* archive);
// Lowest position a change may write at: everything from there on is in the backup.
uint64_t ArchiveBackupFloor(ArchiveRecord* archive);
// Adds a file to an archive record directly (no handle lookup); used by the commit.
bool ArchiveCreateFile(ArchiveRecord* archive, const char* name, uint32_t size, uint32_t flags,
                       IOUnitHandle** outHandle);
bool WriteArchiveChanges(ArchiveRecord* archive);

// Write-cache backup.
std::string MakeWriteCacheBackupPath(const char* archivePath);
bool ArchiveWriteBackup(ArchiveRecord* archive);
// Restores the archive file at `archivePath` from its backup when the backup
// belongs to it and the archive is in the middle of a change; removes a backup
// that is incomplete or that a finished commit left. False only when a backup
// that is needed could not be applied.
bool ArchiveRestoreBackupPath(const char* archivePath);
bool ArchiveRestoreBackup(IOUnitHandle* archiveFileUnit);
void ArchiveDeleteBackup(const char* archivePath);

// Writing handlers, chosen by the archived-file layer at Open; null when the
// open is a plain read.
IOHandler* CreateWriteHandler(IOUnit* unit, IOUnit* source, ArchiveRecord* owner, uint32_t openFlags, bool compressed);
void RegisterWriteHooks();

}  // namespace System_Tessel
