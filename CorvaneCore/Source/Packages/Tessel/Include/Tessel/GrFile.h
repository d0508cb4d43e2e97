#pragma once
// The archive library's API, all of it: the open-archive list, lookups across
// all open archives, reading, creating and writing archived files, committing
// and discarding changes, copies between archives, signature checks and
// enumerators. Archive handles are 32-bit identifiers, never reused within a
// process; file handles are IOUnitHandle boxes (Tessel/IO/IOUnit.h).
//
// Every call reports failure through its result and leaves a code for
// GrFileGetLastError (process-wide) and a record in the calling thread's
// error chain.

#include <cstddef>
#include <cstdint>

#include "Corvane/Sys/Md5.h"
#include "Tessel/Compression/Compression.h"
#include "Tessel/IO/IOUnit.h"

// Last-error codes.
inline constexpr uint32_t GRFILE_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t GRFILE_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t GRFILE_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t GRFILE_ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t GRFILE_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t GRFILE_ERROR_CANNOT_OPEN = 104;
inline constexpr uint32_t GRFILE_ERROR_NOT_ARCHIVE = 108;
inline constexpr uint32_t GRFILE_ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t GRFILE_ERROR_BAD_FILE = 1006;
inline constexpr uint32_t GRFILE_ERROR_CREATE_FAILED = 110;
inline constexpr uint32_t GRFILE_ERROR_NOT_AUTHENTICATED = 1244;
inline constexpr uint32_t GRFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001;
inline constexpr uint32_t GRFILE_ERROR_COPY_READ_FAILED = 2002;
inline constexpr uint32_t GRFILE_ERROR_COPY_WRITE_FAILED = 2003;
inline constexpr uint32_t GRFILE_ERROR_COPY_CLOSE_FAILED = 2004;

// Archive open flags.
inline constexpr uint32_t GRFILE_OPEN_NO_SEARCH = 0x8;
inline constexpr uint32_t GRFILE_OPEN_READ_WRITE = 0x10;
inline constexpr uint32_t GRFILE_OPEN_LAST_HEADER = 0x20;
inline constexpr uint32_t GRFILE_OPEN_COMPACT = 0x400;
inline constexpr uint32_t GRFILE_OPEN_READ_TABLES = 0x800;
inline constexpr uint32_t GRFILE_OPEN_PATCH_ALONE = 0x2000;

// Lookup flags.
inline constexpr uint32_t GRFILE_LOOKUP_DISK = 0x1;
inline constexpr uint32_t GRFILE_LOOKUP_DISK_NAME = 0x2;
inline constexpr uint32_t GRFILE_LOOKUP_DISK_ONLY = 0x8;
inline constexpr uint32_t GRFILE_LOOKUP_CLOSED_TOO = 0x10;
inline constexpr uint32_t GRFILE_LOOKUP_AFTER = 0x1000;
// Archived-file open flags (pass with the lookup flags).
inline constexpr uint32_t GRFILE_FILE_LOCK = 0x20;
inline constexpr uint32_t GRFILE_FILE_RAW = 0x400;
inline constexpr uint32_t GRFILE_FILE_REPAIR = 0x800;

// Locate results.
inline constexpr uint32_t GRFILE_LOCATE_NONE = 0;
inline constexpr uint32_t GRFILE_LOCATE_ARCHIVE = 1;
inline constexpr uint32_t GRFILE_LOCATE_FOLDER = 2;
inline constexpr uint32_t GRFILE_LOCATE_DISK = 3;
inline constexpr uint32_t GRFILE_LOCATE_DELETED = 4;

// Enumeration flags and results.
inline constexpr uint32_t GRFILE_ENUM_RECURSIVE = 0x1;
inline constexpr uint32_t GRFILE_ENUM_FILES = 0x2;
inline constexpr uint32_t GRFILE_ENUM_FOLDERS = 0x4;
inline constexpr uint32_t GRFILE_ENUM_DELETED = 0x8;
inline constexpr uint32_t GRFILE_ENUM_BLOCK_ORDER = 0x10;
inline constexpr uint32_t GRFILE_ENUM_END = 0;
inline constexpr uint32_t GRFILE_ENUM_END_INCOMPLETE = 1;
inline constexpr uint32_t GRFILE_ENUM_FILE = 2;
inline constexpr uint32_t GRFILE_ENUM_FOLDER = 3;
inline constexpr uint32_t GRFILE_ENUM_DELETED_FILE = 4;
inline constexpr uint32_t GRFILE_ENUM_NAME_TOO_LONG = 6;

// Create flags of GrFileCreateFile.
inline constexpr uint32_t GRFILE_CREATE_REPLACE = 0x1;
inline constexpr uint32_t GRFILE_CREATE_DISK = 0x2;
inline constexpr uint32_t GRFILE_CREATE_LOCK = 0x20;
inline constexpr uint32_t GRFILE_CREATE_NO_CHECKSUM = 0x400;
inline constexpr uint32_t GRFILE_CREATE_IO_OPTIONS = 0x424;

struct TesselCreateInfo {
  uint32_t sectorSize = 4096;  // 512 times a power of two
  uint32_t reserved = 0;
  uint8_t compressTables = 0;  // non-zero: hash and block tables are compressed at the commit
};

using GrFileHandle = System_Tessel::IOUnitHandle*;

namespace Corvane::Tessel {
class Enumerator;
}

// --- archives ---
bool GrFileOpenArchive(const char* path, int32_t priority, uint32_t flags, uint32_t* outHandle);
bool GrFileOpenArchiveFromFile(System_Tessel::IOUnitHandle* unit, const char* name, int32_t priority, uint32_t flags,
                               uint32_t* outHandle);
bool GrFileOpenSubArchive(uint32_t archive, const char* folder, int32_t priority, uint32_t* outHandle);
bool GrFileCloseArchive(uint32_t archive);
bool GrFileSetBasePath(const char* path);
bool GrFileGetBasePath(char* buffer, size_t size);
bool GrFileGetArchiveIOUnit(uint32_t archive, System_Tessel::IOUnitHandle** outUnit);
bool GrFileGetArchivePriority(uint32_t archive, int32_t* outPriority);
void GrFileSetArchiveContext(uint32_t archive, uint32_t value);
uint32_t GrFileGetArchiveContext(uint32_t archive);
bool GrFileGetArchiveName(uint32_t archive, char* buffer, size_t size);
uint32_t FindOpenArchive(uint32_t archive);
uint32_t FindOpenArchiveByName(const char* path);
uint32_t GrFileGetLastError();
void GrFileSetLastError(uint32_t code);
// Streaming start-up turns off the one retry of a failed GrFileReadFile.
void GrFileSetStreamingActive(bool active);

// --- files ---
uint32_t GrFileOpenFileEx(uint32_t archive, const char* name, const Corvane::Md5Digest* digest, uint32_t flags,
                          GrFileHandle* outHandle);
uint32_t GrFileOpenFile(uint32_t archive, const char* name, uint32_t flags, GrFileHandle* outHandle);
uint32_t GrFileLocateFileEx(uint32_t archive, const char* name, const Corvane::Md5Digest* digest, uint32_t flags,
                            uint32_t* outArchive);
uint32_t GrFileLocateFile(uint32_t archive, const char* name, uint32_t flags, uint32_t* outArchive);
bool GrFileReadFile(GrFileHandle file, void* buffer, uint32_t count, uint32_t* outRead);
bool GrFileWriteFile(GrFileHandle file, const void* buffer, uint32_t count);
// The buffer holds size + extra bytes, the last extra ones zero.
bool GrFileLoadFile(uint32_t archive, const char* name, void** outBuffer, uint64_t* outSize, uint64_t extra,
                    uint32_t flags);
bool GrFileFreeBuffer(void* buffer);
bool GrFileIsCompressed(GrFileHandle file);
uint64_t GrFileGetArchiveOffset(GrFileHandle file);
bool GrFileGetFileName(GrFileHandle file, char* buffer, size_t size);
uint32_t GrFileGetFileCrc(GrFileHandle file);
uint64_t GrFileGetCompressedSize(GrFileHandle file);
// The file's MD5 from the archive's attributes (all zero when unknown).
bool GrFileGetFileMd5(GrFileHandle file, Corvane::Md5Digest* out);
// Failed sectors a file opened with GRFILE_FILE_REPAIR skipped over.
uint32_t GrFileGetRepairedSectors(GrFileHandle file, uint32_t* out, uint32_t capacity);

// --- open files (file handle = IOUnitHandle*) ---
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
// The handle of the archive the file was found through (the sub-archive the
// lookup went through, else the owner); 0 for a disk file or no file.
uint32_t GrFileGetFileArchiveHandle(System_Tessel::IOUnitHandle* file);
void GrFileDetachArchive(System_Tessel::IOUnit* unit);
bool GrFileSetFileIOUnit(System_Tessel::IOUnitHandle* file, System_Tessel::IOUnitHandle* source,
                         uint32_t basePositionLow, uint32_t basePositionHigh);
void GrFileResetArchiveIO(uint32_t archiveHandle);
void SetProcessPathSlot(char* path);

// --- creating and writing ---
bool GrFileCreateArchive(const char* path, int32_t priority, uint32_t userDataSize, uint32_t* outHandle,
                         const TesselCreateInfo* createInfo);
// Writes the header and empty tables of a new archive into an open unit and
// opens it for writing.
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
// The write flag of an archive being filled: which sums every file written
// from now on carries (0x1 CRC-32, 0x4 MD5 as well), kept with the archive
// for its commit. False for an unknown handle.
bool GrFileSetArchiveWriteFlag(uint32_t archive, uint32_t flags);
bool GrFileGetArchiveWriteFlag(uint32_t archive, uint32_t* outFlags);
bool GrFileSetChecksumFlags(uint32_t archive, uint32_t flags);
bool GrFileGetChecksumFlags(uint32_t archive, uint32_t* outFlags);
bool GrFileSetFileTime(System_Tessel::IOUnitHandle* file, uint64_t time);
bool ArchiveHasOwnFile(uint32_t archive, bool* outHasOwnFile);
// Changes are held in memory and written behind a write-cache backup when the
// archive's last reference goes; an interrupted commit is undone at the next
// open.
bool GrFileFlushArchive(uint32_t archive);
// Closes the archive without writing its changes.
bool GrFileDiscardArchive(uint32_t archive);

// --- copies between archives ---
bool GrFileCopyFile(System_Tessel::IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags,
                    uint64_t startOffset);
bool GrFileCopyFileFastOnly(System_Tessel::IOUnitHandle* source, uint32_t targetArchive, const char* targetName,
                            uint32_t flags);
void GrFileCopyEntryInfo(System_Tessel::IOUnitHandle* target, System_Tessel::IOUnitHandle* source);
namespace System_Tessel {
// Whether the stored bytes may be copied as they are (no recompression).
bool CanCopyFileFast(IOUnitHandle* source, uint32_t targetArchive, uint32_t flags, uint64_t startOffset);
}  // namespace System_Tessel

// --- signatures ---
// Both report a result code through `outResult` (may be null): 0 no
// verification was made, 1 no checkable signature, 2 weak signature not
// valid, 3 weak signature of an unsupported version, 5 verified. A failed
// check leaves the last error at GRFILE_ERROR_NOT_AUTHENTICATED with an error
// record, except where a function says otherwise.
//
// The weak check: the archive's "(signature)" file against the weak key
// setting. An unknown handle or an archive without its own file: false,
// result 0, no error. Pending changes: false, result 1, no error.
bool GrFileAuthenticateArchiveCrypto(uint32_t archive, uint32_t* outResult);
// The strong check: the block behind the archive's end against the caller's
// key, or the strong key setting when the caller gives neither a modulus nor
// an exponent (pointer and non-zero length); `text` (may be null) is hashed
// after the archive. An unknown handle, an archive without its own file or
// with pending changes, or nothing readable behind the archive's end: false,
// result 0, no error.
bool GrFileAuthenticateArchiveEx(uint32_t archive, uint32_t* outResult, const uint8_t* modulus, uint32_t modulusLength,
                                 const uint8_t* exponent, uint32_t exponentLength, const char* text);
// The key setting both checks fall back on: the weak key as an 84-byte
// public-key blob, the strong key's modulus and exponent least significant
// byte first. A key given as null or with length 0 goes back to the
// library's built-in one. The installer's settings and tests set it.
void GrFileSetSignatureKeys(const uint8_t* weakKeyBlob, uint32_t weakKeyLength, const uint8_t* strongModulus,
                            uint32_t modulusLength, const uint8_t* strongExponent, uint32_t exponentLength);

// --- enumerators ---
bool GrFileOpenArchiveEnumerator(uint32_t archive, const char* folder, uint32_t flags,
                                 Corvane::Tessel::Enumerator** outEnumerator);
uint32_t GrFileEnumeratorNext(Corvane::Tessel::Enumerator* enumerator, char* buffer, size_t size);
bool GrFileCloseEnumerator(Corvane::Tessel::Enumerator* enumerator);
