// The writing functions of the archive API: creating archives and files,
// deleting, archive settings, flushing and discarding changes, and copies
// between archives. Each calls the library's internals.

#include "Tessel/GrFile.h"
#include "Write/ArchiveWrite.h"
#include "Write/WriteFlag.h"

using namespace System_Tessel;

bool GrFileCreateArchive(const char* path, int32_t priority, uint32_t userDataSize, uint32_t* outHandle,
                         const TesselCreateInfo* createInfo) {
  return CreateArchive(path, priority, userDataSize, outHandle, createInfo);
}

bool InitializeNewArchive(IOUnitHandle* archiveFileUnit, const char* path, int32_t priority, uint32_t userDataSize,
                          uint32_t* outHandle, const TesselCreateInfo* createInfo) {
  // Takes the same settings as GrFileCreateArchive, but the caller supplies the unit to build in;
  // the path is still passed along.
  return InitializeArchiveInUnit(archiveFileUnit, path, priority, userDataSize, outHandle, createInfo);
}

// The size is 32 bits wide, so a caller can state at most 4294967295 bytes.
bool GrFileCreateFile(uint32_t archive, const char* name, uint32_t size, uint32_t flags, IOUnitHandle** outHandle) {
  return CreateFileInArchive(archive, name, size, flags, outHandle);
}

// Has no name parameter, unlike GrFileCreateFile, but yields the same kind of handle.
bool GrFileOpenTesselCompressor(uint32_t archive, uint32_t size, uint32_t flags, IOUnitHandle** outHandle) {
  return OpenCompressor(archive, size, flags, outHandle);
}

bool GrFileCreateDeleteMarker(uint32_t archive, const char* name) { return CreateDeleteMarker(archive, name); }

// Returns a number where its neighbours return a bool, so its values should not be read as plain
// success or failure without checking DeleteFileInArchive.
uint32_t GrFileDeleteFile(uint32_t archive, const char* name, uint32_t flags) {
  return DeleteFileInArchive(archive, name, flags);
}

bool GrFileSetArchiveInitialData(uint32_t archive, uint32_t entryCount, const Corvane::CompressionMethod* entries) {
  // The count goes before the array, and the array must hold at least that many entries.
  return SetInitialMethods(archive, entryCount, entries);
}

bool GrFileSetArchiveWriteFlag(uint32_t archive, uint32_t flags) { return SetArchiveWriteFlag(archive, flags); }
bool GrFileGetArchiveWriteFlag(uint32_t archive, uint32_t* outFlags) { return GetArchiveWriteFlag(archive, outFlags); }
// Checksum flags are kept apart from the write flags above, each with its own setter and getter,
// so a value from one pair must not be passed to the other.
bool GrFileSetChecksumFlags(uint32_t archive, uint32_t flags) { return SetChecksumFlags(archive, flags); }
bool GrFileGetChecksumFlags(uint32_t archive, uint32_t* outFlags) { return GetChecksumFlags(archive, outFlags); }
bool GrFileSetFileTime(IOUnitHandle* file, uint64_t time) { return SetFileTime(file, time); }
// The answer is in outHasOwnFile; the return value is separate and must not be taken for it.
bool ArchiveHasOwnFile(uint32_t archive, bool* outHasOwnFile) { return HasOwnFile(archive, outHasOwnFile); }
bool GrFileFlushArchive(uint32_t archive) { return FlushArchive(archive); }
bool GrFileDiscardArchive(uint32_t archive) { return DiscardArchive(archive); }

bool GrFileCopyFile(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags,
                    uint64_t startOffset) {
  return CopyArchivedFile(source, targetArchive, targetName, flags, startOffset);
}

// Has no start offset, so a copy that begins partway through the source has to go through
// GrFileCopyFile.
bool GrFileCopyFileFastOnly(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags) {
  return CopyFileFastOnly(source, targetArchive, targetName, flags);
}

// The target comes first here, the reverse of GrFileCopyFile. Both are the same type, so swapped
// arguments would compile without complaint.
void GrFileCopyEntryInfo(IOUnitHandle* target, IOUnitHandle* source) { CopyEntryInfo(target, source); }

// The qualified name is needed: a using directive does not place definitions in the namespace.
// Without the prefix this would define a new global function and leave the declared one without a
// body.
bool System_Tessel::CanCopyFileFast(IOUnitHandle* source, uint32_t targetArchive, uint32_t flags,
                                    uint64_t startOffset) {
  return CanCopyFast(source, targetArchive, flags, startOffset);
}
