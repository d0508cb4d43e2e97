#pragma once
// Creating archives, writing files into them, committing the changes behind a
// write-cache backup, and copying files between archives.

#include <cstdint>
#include <string>

#include "Tessel/Compression/Compression.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
struct ArchiveRecord;
class IOHandler;
}  // namespace System_Tessel

struct TesselCreateInfo {
  uint32_t sectorSize = 4096;  // 512 times a power of two
  uint32_t reserved = 0;
  uint8_t compressTables = 0;  // non-zero: hash and block tables are compressed at the commit
};

// Create flags of GrFileCreateFile.
inline constexpr uint32_t GRFILE_CREATE_REPLACE = 0x1;
inline constexpr uint32_t GRFILE_CREATE_DISK = 0x2;
inline constexpr uint32_t GRFILE_CREATE_LOCK = 0x20;
inline constexpr uint32_t GRFILE_CREATE_NO_CHECKSUM = 0x400;
inline constexpr uint32_t GRFILE_CREATE_IO_OPTIONS = 0x424;

inline constexpr uint32_t GRFILE_ERROR_CREATE_FAILED = 110;
inline constexpr uint32_t GRFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001;
inline constexpr uint32_t GRFILE_ERROR_COPY_READ_FAILED = 2002;
inline constexpr uint32_t GRFILE_ERROR_COPY_WRITE_FAILED = 2003;
inline constexpr uint32_t GRFILE_ERROR_COPY_CLOSE_FAILED = 2004;

bool GrFileCreateArchive(const char* path, int32_t priority, uint32_t userDataSize, uint32_t* outHandle,
                         const TesselCreateInfo* createInfo);
bool InitializeNewArchive(System_Tessel::IOUnitHandle* archiveFileUnit, const char* path, int32_t priority,
                          uint32_t userDataSize, uint32_t* outHandle, const TesselCreateInfo* createInfo);
bool GrFileCreateFile(uint32_t archive, const char* name, uint32_t size, uint32_t flags,
                      System_Tessel::IOUnitHandle** outHandle);
// A detached unit that compresses like a new file of the archive but adds
// nothing to it; point it at its output with GrFileSetFileIOUnit.
bool GrFileOpenTesselCompressor(uint32_t archive, uint32_t size, uint32_t flags,
                                System_Tessel::IOUnitHandle** outHandle);
bool GrFileCreateDeleteMarker(uint32_t archive, const char* name);
uint32_t GrFileDeleteFile(uint32_t archive, const char* name, uint32_t flags);
bool GrFileSetArchiveInitialData(uint32_t archive, uint32_t entryCount, const Corvane::CompressionMethod* entries);
bool GrFileSetChecksumFlags(uint32_t archive, uint32_t flags);
bool GrFileGetChecksumFlags(uint32_t archive, uint32_t* outFlags);
bool GrFileSetFileTime(System_Tessel::IOUnitHandle* file, uint64_t time);
bool ArchiveHasOwnFile(uint32_t archive, bool* outHasOwnFile);
bool GrFileFlushArchive(uint32_t archive);
bool GrFileDiscardArchive(uint32_t archive);

// Copies between archives.
bool GrFileCopyFile(System_Tessel::IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags,
                    uint64_t startOffset);
bool GrFileCopyFileFastOnly(System_Tessel::IOUnitHandle* source, uint32_t targetArchive, const char* targetName,
                            uint32_t flags);
void GrFileCopyEntryInfo(System_Tessel::IOUnitHandle* target, System_Tessel::IOUnitHandle* source);

namespace System_Tessel {

bool CanCopyFileFast(IOUnitHandle* source, uint32_t targetArchive, uint32_t flags, uint64_t startOffset);
bool CopyFileFast(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags);
bool InternalCopyFileSlow(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags,
                          uint64_t startOffset);

// Internal operations (the caller holds the archive's lock).
bool ArchiveMakeWritable(ArchiveRecord* archive);
bool ArchiveInsertHashEntry(ArchiveRecord* archive, const char* name, const TesselFileEntry& entry,
                            uint32_t* outBlockIndex);
bool ArchiveRebuildHashTable(ArchiveRecord* archive, uint32_t newSize);
bool ArchiveRemoveFileEntry(ArchiveRecord* archive, const char* name);
int64_t ArchiveAvailableSpace(ArchiveRecord* archive);
bool ArchiveReserveSpace(ArchiveRecord* archive, uint64_t size);
void ArchiveComputeDataEnd(ArchiveRecord* archive);
uint64_t ArchiveClaimSpace(ArchiveRecord* archive, uint64_t size);
void ArchiveAdjustDataEnd(ArchiveRecord* archive, uint64_t position, uint64_t oldLength, uint64_t newLength);
void ArchiveStoreEntry(ArchiveRecord* archive, uint32_t blockIndex, IOUnit* unit);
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
