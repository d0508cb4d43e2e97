#pragma once
// The core file API. Every file and folder access of the system goes through
// these functions: each fills a FileRequest on the caller's stack and hands it
// to the top layer of the process-wide file stack (Corvane/Sys/FileStack.h);
// a layer serves the request or passes the very same request down. The
// bottom real layer is the native layer, which maps the system's
// Windows-form paths ("C:\Foo\bar.txt") onto host files (docs/platform.md).
//
// Calls return booleans (or a number, 0 on failure) and leave a code in the
// calling thread's error record: 2 source cannot be opened (copy), 4 open or
// create failed, 5 read failed, 6 write failed, 8 bad argument / query
// failed, 9 unsupported or positioning failed. Texts are UTF-8 with a
// terminating NUL; '/' and '\' are equal in every path; sizes and positions
// are 64-bit.

#include <cstddef>
#include <cstdint>

#include "Corvane/Sys/ErrorContext.h"

namespace Corvane {

// Open-mode bits of File::Open.
enum FileMode : uint32_t {
  kFileRead = 0x1,
  kFileWrite = 0x2,
  kFileShareRead = 0x4,
  kFileShareWrite = 0x8,
  kFileUnbuffered = 0x40,  // no page cache (O_DIRECT where the file system allows it) and write-through
  kFileTemporary = 0x80,
  kFileCreateAlways = 0x100,  // create, replacing an existing file
  kFileAppend = 0x200,        // position at the end of the file after opening
  kFileCreate = 0x400,        // same as kFileCreateAlways
  kFileCreateNew = 0x800,     // create, failing when the file exists
  kFileMustExist = 0x1000,
};

// FileInfo attribute bits.
enum FileAttribute : uint32_t {
  kFileAttrReadOnly = 0x1,
  kFileAttrHidden = 0x2,
  kFileAttrSystem = 0x4,
  kFileAttrArchive = 0x8,
  kFileAttrTemporary = 0x10,
  kFileAttrPlain = 0x20,  // set for everything that is not a directory
  kFileAttrDirectory = 0x40,
};

// Path types of File::GetPathType.
enum FilePathType : uint32_t { kPathMissing = 0, kPathFile = 1, kPathDirectory = 2 };

// SetInfo set-mask bits.
constexpr uint32_t kFileSetAttributes = 0x4;
constexpr uint32_t kFileSetLastWriteTime = 0x10;

// Error codes the file layers leave in the thread's error record
// (Corvane/Sys/ErrorContext.h).
constexpr uint32_t kFileErrorSourceOpen = kErrorCopySourceOpen;  // 2
constexpr uint32_t kFileErrorOpen = kErrorOpenFailed;            // 4
constexpr uint32_t kFileErrorRead = kErrorReadFailed;            // 5
constexpr uint32_t kFileErrorWrite = kErrorWriteFailed;          // 6
constexpr uint32_t kFileErrorInvalid = kErrorBadArgument;        // 8
constexpr uint32_t kFileErrorUnsupported = kErrorNotSupported;   // 9

// Size of the path buffers of the file layers; a longer path fails.
constexpr uint32_t kFilePathBufferSize = 1024;
// Size of the buffer File::MakeAbsolutePath writes by default.
constexpr uint32_t kFileMaxPath = 260;

// Information of a file. Times are core time: nanoseconds since
// 2000-01-01 00:00:00 UTC.
struct FileInfo {
  const char* name;  // the open file's path for information by handle; null by path
  int64_t size;
  uint32_t attributes;  // FileAttribute bits
  int64_t creationTime;
  int64_t lastWriteTime;
  int64_t lastAccessTime;
  uint32_t pathType;  // FilePathType
  uint8_t plainFile;  // 1 when attributes hold kFileAttrPlain
};

// An open core file: opaque to callers (its native layout, for layers, is in
// Corvane/Sys/FileStack.h).
struct FileHandle;
struct FileRequest;
struct FileStackLayer;

// One entry handed to an EnumerateDirectory callback; valid during the call.
struct DirectoryEntry {
  const char* folder;  // the path given to EnumerateDirectory, unchanged
  const char* name;    // the entry's name
  void* context;       // the context given to EnumerateDirectory
  uint8_t isDirectory;
};
// Returns true to go on, false to stop the walk.
using DirectoryCallback = bool (*)(const DirectoryEntry* entry);

// A layer's operation: the layer it is called on and the request.
using FileSlot = bool (*)(FileStackLayer* layer, FileRequest* request);

constexpr uint32_t kFileSlotCount = 29;

// One layer of the file stack: a copy of a static template. identity points
// at that template and tells the kind of a layer.
struct FileStackLayer {
  const FileStackLayer* identity;
  FileStackLayer* below;  // null for the bottom layer
  FileSlot slots[kFileSlotCount];
};

// Operation codes: 8 + 4 x slot index.
enum FileOperation : uint32_t {
  kFileOpSetWorkingDirectory = 8,
  kFileOpClose = 12,
  kFileOpUnsupported = 16,
  kFileOpGetWorkingDirectory = 20,
  kFileOpEnumerateDirectory = 24,
  kFileOpGetPathType = 28,
  kFileOpFlush = 32,
  kFileOpGetInfo = 36,
  kFileOpGetFreeSpace = 40,
  kFileOpGetPosition = 44,
  kFileOpGetRootLength = 48,
  kFileOpIsAbsolutePath = 52,
  kFileOpIsReadOnly = 56,
  kFileOpMakeAbsolutePath = 60,
  kFileOpCreateDirectory = 64,
  kFileOpMove = 68,
  kFileOpCopy = 72,
  kFileOpOpen = 76,
  kFileOpRead = 80,
  kFileOpReadAt = 84,
  kFileOpRemoveDirectory = 88,
  kFileOpSetUnbuffered = 92,
  kFileOpSetEndOfFile = 96,
  kFileOpSetInfo = 100,
  kFileOpSetPosition = 104,
  kFileOpDelete = 108,
  kFileOpWrite = 112,
  kFileOpWriteAt = 116,
  kFileOpShutdown = 120,
};
constexpr uint32_t FileOpForSlot(uint32_t slot) { return 8 + 4 * slot; }
constexpr uint32_t FileSlotForOp(uint32_t op) { return (op - 8) / 4; }

// The block every operation passes down the stack. An operation fills only
// the fields it uses; the File:: functions zero the rest.
struct FileRequest {
  uint32_t operation;      // FileOperation
  const char* path;        // the path worked on; source of Move and Copy
  const char* secondPath;  // destination of Move and Copy
  FileHandle* handle;      // the open file; Open: null (or a record to fill) in, the new handle out
  FileInfo* info;          // GetInfo puts or points the information here; SetInfo reads it; GetPathType result
  FileInfo inlineInfo;     // storage the info pointer designates when the caller wants a copy
  uint32_t setMask;        // SetInfo: kFileSetAttributes | kFileSetLastWriteTime
  uint32_t reservedMask;   // GetInfo passes all ones; no layer reads it
  uint32_t mode;           // Open: FileMode; SetUnbuffered: 0x40 or 0; EnumerateDirectory: option 0/1
  void* buffer;            // Read, ReadAt, Write, WriteAt
  uint32_t count;          // bytes to transfer in, bytes transferred out
  int64_t position;        // offset; result of GetPosition, GetRootLength, GetFreeSpace
  uint32_t origin;         // 0 start, 1 current, 2 end
  char* textBuffer;        // GetWorkingDirectory, MakeAbsolutePath output
  uint32_t textBufferSize;
  uint8_t recursive;     // CreateDirectory: create parents; RemoveDirectory: contents first
  uint8_t reservedFlag;  // MakeAbsolutePath clears it; no layer reads it
  void* enumContext;
  DirectoryCallback enumCallback;
  uint8_t reservedByte;  // EnumerateDirectory clears it
  uint8_t overwrite;     // Copy: 1 replaces an existing destination
  uint8_t sharedAccess;  // CreateDirectory: folder open to every local user
  uint32_t flags;        // ReadAt, WriteAt: caller flags for the layers above the native one
};

namespace File {

// --- Paths and folders -----------------------------------------------------
bool SetWorkingDirectory(const char* path);
bool GetWorkingDirectory(char* buffer, uint32_t size);  // buffer[0] = 0 before the call
// Calls callback once per entry ("." and ".." never); false when the walk
// cannot start or the callback stopped it.
bool EnumerateDirectory(const char* path, void* context, DirectoryCallback callback, bool option);
uint32_t GetPathType(const char* path);  // FilePathType; 0 for null or a failed call
bool IsFile(const char* path);
bool IsDirectory(const char* path);
uint64_t GetFreeSpace(const char* path);   // free bytes for the caller; 0 on failure
uint32_t GetRootLength(const char* path);  // "D:" 2, "D:\x" 3, "//srv/share/x" 14
bool IsAbsolutePath(const char* path);
// true when the path itself is a symbolic link (whatever it points at, if
// anything). Asks the native layer directly: links are a host matter that no
// layer above it changes.
bool IsSymbolicLink(const char* path);
// true when the path exists and is read-only (no write bits); false when it
// is writable or missing (code 8 when missing).
bool IsReadOnly(const char* path);
// The absolute form of path ('/' separators) into buffer; a result that does
// not fit fails, it is never cut.
bool MakeAbsolutePath(const char* path, char* buffer, uint32_t size = kFileMaxPath);
// true when the folder was created or exists; a file in the way or a denied
// creation fails.
bool CreateDirectory(const char* path, bool recursive, bool sharedAccess);
bool CreateDirectoryPlain(const char* path, bool recursive);
bool RemoveDirectory(const char* path);  // one empty folder
// Removes a folder with everything in it; symbolic links inside are removed,
// never followed. resetAttributes makes read-only files go too.
bool RemoveDirectoryTree(const char* path, bool resetAttributes = false);
// The enumeration callback of RemoveDirectoryTree (context: RemoveTreeContext).
struct RemoveTreeContext {
  uint8_t success;
  uint8_t resetAttributes;
};
bool RemoveTreeEntry(const DirectoryEntry* entry);

// --- Files by path ---------------------------------------------------------
// Never replaces an existing destination; across file systems the file is
// copied, then the source deleted.
bool Move(const char* from, const char* to);
bool Delete(const char* path);           // refuses a read-only file and a file open in this process
bool ResetAttributes(const char* path);  // read-only, hidden, system, archive cleared
bool GetInfo(const char* path, FileInfo* out);
// Copies a file (no times or attributes). With overwrite a failed copy leaves
// the old destination intact. Copying a file onto itself fails.
bool Copy(const char* from, const char* to, bool overwrite);
bool CanOpen(const char* path, uint32_t mode);

// --- Open files --------------------------------------------------------------
bool Open(const char* path, uint32_t mode, FileHandle** out);
bool Close(FileHandle* handle);  // frees the handle
bool Flush(FileHandle* handle);
bool GetInfoByHandle(FileHandle* handle, FileInfo* out);
// The information the layer keeps for the handle, valid while it is open; a
// shared record (all zero, size -1) when it cannot be had.
const FileInfo* GetInfoPointer(FileHandle* handle);
bool GetPosition(FileHandle* handle, int64_t* out);
bool SetPosition(FileHandle* handle, int64_t offset, uint32_t origin);
bool SetEndOfFile(FileHandle* handle, int64_t offset, uint32_t origin);  // keeps the position
// Reopen with the unbuffered bit set or cleared.
bool SetUnbuffered(FileHandle* handle, bool unbuffered);
// Reads at the current position. *count: in the bytes wanted; set to 0
// before the call and to the bytes read on success.
bool Read(FileHandle* handle, void* buffer, uint32_t* count);
bool ReadExact(FileHandle* handle, void* buffer, uint32_t count);
bool ReadAt(FileHandle* handle, void* buffer, int64_t position, uint32_t* count, uint32_t flags = 0);
bool ReadAtExact(FileHandle* handle, void* buffer, int64_t position, uint32_t count);
// Writes at the current position; *count becomes the bytes written on
// success and stays unchanged on failure.
bool Write(FileHandle* handle, const void* buffer, uint32_t* count);
bool WriteCount(FileHandle* handle, const void* buffer, uint32_t count);
bool WriteAt(FileHandle* handle, const void* buffer, int64_t position, uint32_t* count, uint32_t flags = 0);
bool WriteAtCount(FileHandle* handle, const void* buffer, int64_t position, uint32_t count, uint32_t flags = 0);

// Reads a whole file (below 4 GiB, not empty) into a new buffer of size + 1
// bytes (core allocator), terminated after the data. Free it with
// File::FreeBuffer or Memory::Free.
bool ReadAll(FileHandle* handle, char** outBuffer, uint32_t* outSize);
bool LoadAll(const char* path, char** outBuffer, uint32_t* outSize);  // open mode 0x1005
void FreeBuffer(void* buffer);

// --- For layers that reach the layer below ---------------------------------
bool ReadAtVia(FileStackLayer* layer, FileHandle* handle, void* buffer, int64_t position, uint32_t* count);
bool ReadAtViaCount(FileStackLayer* layer, FileHandle* handle, void* buffer, int64_t position, uint32_t count);
bool WriteAtVia(FileStackLayer* layer, FileHandle* handle, const void* buffer, int64_t position, uint32_t* count);
bool WriteAtViaCount(FileStackLayer* layer, FileHandle* handle, const void* buffer, int64_t position, uint32_t count);
bool GetInfoVia(FileStackLayer* layer, const char* path, FileInfo* out);
// Opens into record (a handle the layer above allocated with
// FileStack::AllocateHandle) or, for null, a new handle; null on failure.
FileHandle* OpenVia(FileStackLayer* layer, FileHandle* record, const char* path, uint32_t mode);
bool CloseVia(FileStackLayer* layer, FileHandle* handle);
uint32_t GetPathTypeVia(FileStackLayer* layer, const char* path);

}  // namespace File

namespace Process {
// true when the program file at path (".exe" or ".com") is the executable
// of a running process (looked up in /proc).
bool IsExecutableInUse(const char* path);
}  // namespace Process

}  // namespace Corvane
