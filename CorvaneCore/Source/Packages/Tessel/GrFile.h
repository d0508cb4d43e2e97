/*
 * Declares free functions and constants for working with archives by handle. Opening an archive
 * yields a number, which the lookup, load and open functions take together with a file name; an
 * opened file is then read, moved through and queried by its own pointer. Enumerators are a third
 * kind of object, opened on an archive and stepped until a result says they have ended. Files and
 * enumerators are closed before the archive they came from, the order the fuzz target follows.
 * Outputs come back through pointers, and the return value mostly tells success or a result code.
 */
#pragma once
// The archive library's API: open-archive list, lookups across all open
// archives, reading archived files, enumerators. Archive handles are 32-bit
// identifiers, never reused within a process; file handles are IOUnitHandle boxes.

#include <cstddef>
#include <cstdint>

#include "Corvane/Sys/Md5.h"
#include "Tessel/IO/IOUnit.h"

// Last-error codes.
inline constexpr uint32_t GRFILE_ERROR_FILE_NOT_FOUND = 2;
// 5, 6, 38, 87 and 161 are also the Windows system error codes for the same conditions.
inline constexpr uint32_t GRFILE_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t GRFILE_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t GRFILE_ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t GRFILE_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t GRFILE_ERROR_CANNOT_OPEN = 104;
inline constexpr uint32_t GRFILE_ERROR_NOT_ARCHIVE = 108;
inline constexpr uint32_t GRFILE_ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t GRFILE_ERROR_BAD_FILE = 1006;

// Archive open flags.
inline constexpr uint32_t GRFILE_OPEN_NO_SEARCH = 0x8;
inline constexpr uint32_t GRFILE_OPEN_READ_WRITE = 0x10;
// Equal to kOpenLastHeader in TqxFormat.h, as GRFILE_OPEN_NO_SEARCH is to kOpenNoSearch. Changing
// one side alone would part the public flag from the one the header search is declared with.
inline constexpr uint32_t GRFILE_OPEN_LAST_HEADER = 0x20;
inline constexpr uint32_t GRFILE_OPEN_COMPACT = 0x400;
inline constexpr uint32_t GRFILE_OPEN_READ_TABLES = 0x800;
inline constexpr uint32_t GRFILE_OPEN_PATCH_ALONE = 0x2000;

// Lookup flags.
inline constexpr uint32_t GRFILE_LOOKUP_DISK = 0x1;
// The lookup flags are single bits that combine with |, and none of them overlaps the file open
// flags below, so one 32-bit argument can carry both sets.
inline constexpr uint32_t GRFILE_LOOKUP_DISK_NAME = 0x2;
inline constexpr uint32_t GRFILE_LOOKUP_DISK_ONLY = 0x8;
inline constexpr uint32_t GRFILE_LOOKUP_CLOSED_TOO = 0x10;
inline constexpr uint32_t GRFILE_LOOKUP_AFTER = 0x1000;
// Archived-file open flags (pass with the lookup flags).
inline constexpr uint32_t GRFILE_FILE_LOCK = 0x20;
// Same bit as GRFILE_OPEN_COMPACT, just as 0x20 and 0x800 also have a second meaning among the
// archive open flags. The two sets must not be mixed in one argument.
inline constexpr uint32_t GRFILE_FILE_RAW = 0x400;
inline constexpr uint32_t GRFILE_FILE_REPAIR = 0x800;

// Locate results.
inline constexpr uint32_t GRFILE_LOCATE_NONE = 0;
// Locate results are plain values, not bits: 3 is a disk file, not an archive and a folder
// together. GRFILE_LOCATE_DELETED is non-zero as well, so a bare non-zero test lets deleted files
// through.
inline constexpr uint32_t GRFILE_LOCATE_ARCHIVE = 1;
inline constexpr uint32_t GRFILE_LOCATE_FOLDER = 2;
inline constexpr uint32_t GRFILE_LOCATE_DISK = 3;
inline constexpr uint32_t GRFILE_LOCATE_DELETED = 4;

// Enumeration flags and results.
inline constexpr uint32_t GRFILE_ENUM_RECURSIVE = 0x1;
// These flags combine: the fuzz target passes 0xB, which is 0x1 + 0x2 + 0x8, for recursive, files
// and deleted entries.
inline constexpr uint32_t GRFILE_ENUM_FILES = 0x2;
inline constexpr uint32_t GRFILE_ENUM_FOLDERS = 0x4;
inline constexpr uint32_t GRFILE_ENUM_DELETED = 0x8;
inline constexpr uint32_t GRFILE_ENUM_BLOCK_ORDER = 0x10;
inline constexpr uint32_t GRFILE_ENUM_END = 0;
// Non-zero, yet still an end: a loop that tests only for GRFILE_ENUM_END would go on past it.
inline constexpr uint32_t GRFILE_ENUM_END_INCOMPLETE = 1;
inline constexpr uint32_t GRFILE_ENUM_FILE = 2;
inline constexpr uint32_t GRFILE_ENUM_FOLDER = 3;
inline constexpr uint32_t GRFILE_ENUM_DELETED_FILE = 4;
inline constexpr uint32_t GRFILE_ENUM_NAME_TOO_LONG = 6;

using GrFileHandle = System_Tessel::IOUnitHandle*;

namespace Corvane::Tessel {
// Declared without its body, so callers can hold a pointer but must leave deletion to
// GrFileCloseEnumerator.
class Enumerator;
}

// --- archives ---
bool GrFileOpenArchive(const char* path, int32_t priority, uint32_t flags, uint32_t* outHandle);
// Closing the archive does not replace freeing `unit`: the fuzz target closes the archive first
// and then frees the unit itself, and frees it after a failed open too.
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
// Returns a number, not a bool; the fuzz target takes exactly 1 as an opened file.
uint32_t GrFileOpenFile(uint32_t archive, const char* name, uint32_t flags, GrFileHandle* outHandle);
uint32_t GrFileLocateFileEx(uint32_t archive, const char* name, const Corvane::Md5Digest* digest, uint32_t flags,
                            uint32_t* outArchive);
uint32_t GrFileLocateFile(uint32_t archive, const char* name, uint32_t flags, uint32_t* outArchive);
bool GrFileReadFile(GrFileHandle file, void* buffer, uint32_t count, uint32_t* outRead);
bool GrFileWriteFile(GrFileHandle file, const void* buffer, uint32_t count);
// The buffer holds size + extra bytes, the last extra ones zero.
bool GrFileLoadFile(uint32_t archive, const char* name, void** outBuffer, uint64_t* outSize, uint64_t extra,
                    uint32_t flags);
// Takes back a buffer that GrFileLoadFile handed out; the fuzz target calls it only after a load
// that returned true.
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

// --- enumerators ---
bool GrFileOpenArchiveEnumerator(uint32_t archive, const char* folder, uint32_t flags,
                                 Corvane::Tessel::Enumerator** outEnumerator);
// `buffer` receives the name and `size` is its capacity in bytes, 1100 in the fuzz target.
uint32_t GrFileEnumeratorNext(Corvane::Tessel::Enumerator* enumerator, char* buffer, size_t size);
bool GrFileCloseEnumerator(Corvane::Tessel::Enumerator* enumerator);
