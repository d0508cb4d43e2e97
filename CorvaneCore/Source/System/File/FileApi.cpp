// The File:: functions: each builds one request on its own stack and hands it
// to the top layer (or to a given layer for the Via functions).

#include <cstring>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "File/FileMemory.h"

namespace Corvane::File {
namespace {

// Fallback that GetInfoPointer returns on failure, so its caller gets a readable record instead of
// null. It has static storage, so the address stays valid after the call.
constinit const FileInfo kEmptyInfo{nullptr, -1, 0, 0, 0, 0, 0, 0};

inline bool Send(FileRequest& request) { return FileStack::Dispatch(&request); }
// Enters the stack at the given layer, so the layers above it never see the request.
inline bool SendVia(FileStackLayer* layer, FileRequest& request) { return FileStack::CallSlot(layer, &request); }

// The braces value-initialise the request, so a field that a function below does not set holds its
// default and not leftover stack bytes. Each function therefore sets only the fields its operation
// uses.
inline FileRequest Make(uint32_t operation) {
  FileRequest request{};
  request.operation = operation;
  return request;
}

}  // namespace

bool SetWorkingDirectory(const char* path) {
  FileRequest r = Make(kFileOpSetWorkingDirectory);
  r.path = path;
  return Send(r);
}

bool Close(FileHandle* handle) {
  FileRequest r = Make(kFileOpClose);
  r.handle = handle;
  return Send(r);
}

bool GetWorkingDirectory(char* buffer, uint32_t size) {
  // Terminated before the request goes out, so a call that fails without touching the buffer
  // leaves an empty string in it.
  if (buffer && size) buffer[0] = 0;
  FileRequest r = Make(kFileOpGetWorkingDirectory);
  r.textBuffer = buffer;
  r.textBufferSize = size;
  return Send(r);
}

bool EnumerateDirectory(const char* path, void* context, DirectoryCallback callback, bool option) {
  FileRequest r = Make(kFileOpEnumerateDirectory);
  r.path = path;
  r.enumContext = context;
  r.enumCallback = callback;
  r.mode = option ? 1 : 0;
  r.reservedByte = 0;
  return Send(r);
}

// A missing path, a null path and a failed request all come back as kPathMissing, so callers
// cannot tell them apart.
uint32_t GetPathType(const char* path) {
  if (!path) return kPathMissing;
  FileRequest r = Make(kFileOpGetPathType);
  r.path = path;
  // Points the request at storage inside itself. The layer may fill that storage or change the
  // pointer, which is why info is tested again after the call and read before the request goes out
  // of scope.
  r.info = &r.inlineInfo;
  if (!Send(r) || !r.info) return kPathMissing;
  return r.info->pathType;
}

bool IsFile(const char* path) { return GetPathType(path) == kPathFile; }
bool IsDirectory(const char* path) { return GetPathType(path) == kPathDirectory; }

bool Flush(FileHandle* handle) {
  FileRequest r = Make(kFileOpFlush);
  r.handle = handle;
  return Send(r);
}

// A null out is allowed and turns the call into a plain success test. The record is copied out
// because info normally points into this stack frame.
bool GetInfo(const char* path, FileInfo* out) {
  FileRequest r = Make(kFileOpGetInfo);
  r.path = path;
  r.info = &r.inlineInfo;
  r.reservedMask = 0xFFFFFFFFu;
  if (!Send(r) || !r.info) return false;
  if (out) *out = *r.info;
  return true;
}

bool GetInfoByHandle(FileHandle* handle, FileInfo* out) {
  FileRequest r = Make(kFileOpGetInfo);
  r.handle = handle;
  r.info = &r.inlineInfo;  // a copy, consistent even while other threads write
  r.reservedMask = 0xFFFFFFFFu;
  if (!Send(r) || !r.info) return false;
  if (out) *out = *r.info;
  return true;
}

// Unlike GetInfoByHandle, this does not aim info at inlineInfo: returning that address would leave
// the caller with a pointer into a dead stack frame. The pointer handed back is the one the
// answering layer stored, so how long it stays valid is up to that layer.
const FileInfo* GetInfoPointer(FileHandle* handle) {
  FileRequest r = Make(kFileOpGetInfo);
  r.handle = handle;
  r.reservedMask = 0xFFFFFFFFu;
  if (!Send(r) || !r.info) return &kEmptyInfo;
  return r.info;
}

// The layer returns the byte count in the position field. A failure gives 0, which a caller cannot
// tell from a full volume.
uint64_t GetFreeSpace(const char* path) {
  FileRequest r = Make(kFileOpGetFreeSpace);
  r.path = path;
  if (!Send(r)) return 0;
  return static_cast<uint64_t>(r.position);
}

bool GetPosition(FileHandle* handle, int64_t* out) {
  FileRequest r = Make(kFileOpGetPosition);
  r.handle = handle;
  r.origin = 1;
  if (!Send(r)) return false;
  if (out) *out = r.position;
  return true;
}

// The length comes back through the position field, narrowed to 32 bits; 0 also stands for
// failure.
uint32_t GetRootLength(const char* path) {
  FileRequest r = Make(kFileOpGetRootLength);
  r.path = path;
  if (!Send(r)) return 0;
  return static_cast<uint32_t>(r.position);
}

// The request's result is itself the answer, so a request that fails for another reason also reads
// as "not absolute". IsReadOnly works the same way.
bool IsAbsolutePath(const char* path) {
  FileRequest r = Make(kFileOpIsAbsolutePath);
  r.path = path;
  return Send(r);
}

bool IsReadOnly(const char* path) {
  FileRequest r = Make(kFileOpIsReadOnly);
  r.path = path;
  return Send(r);
}

bool MakeAbsolutePath(const char* path, char* buffer, uint32_t size) {
  FileRequest r = Make(kFileOpMakeAbsolutePath);
  r.path = path;
  r.textBuffer = buffer;
  r.textBufferSize = size;
  r.reservedFlag = 0;
  return Send(r);
}

bool CreateDirectory(const char* path, bool recursive, bool sharedAccess) {
  FileRequest r = Make(kFileOpCreateDirectory);
  r.path = path;
  r.recursive = recursive ? 1 : 0;
  r.sharedAccess = sharedAccess ? 1 : 0;
  return Send(r);
}

bool CreateDirectoryPlain(const char* path, bool recursive) { return CreateDirectory(path, recursive, false); }

bool Move(const char* from, const char* to) {
  FileRequest r = Make(kFileOpMove);
  r.path = from;
  r.secondPath = to;
  return Send(r);
}

bool Copy(const char* from, const char* to, bool overwrite) {
  FileRequest r = Make(kFileOpCopy);
  r.path = from;
  r.secondPath = to;
  r.overwrite = overwrite ? 1 : 0;
  return Send(r);
}

// On failure *out is not written, so callers should initialise their handle before the call, as
// CanOpen and LoadAll do.
bool Open(const char* path, uint32_t mode, FileHandle** out) {
  FileRequest r = Make(kFileOpOpen);
  r.path = path;
  r.mode = mode;
  r.handle = nullptr;
  if (!Send(r)) return false;
  if (out) *out = r.handle;
  return true;
}

// count must not be null: it carries the wanted size in and the size read out. It is cleared
// between the two, so a failed read reports 0 bytes.
bool Read(FileHandle* handle, void* buffer, uint32_t* count) {
  FileRequest r = Make(kFileOpRead);
  r.handle = handle;
  r.buffer = buffer;
  r.count = *count;
  *count = 0;
  if (!Send(r)) return false;
  *count = r.count;
  return true;
}

// Turns a short read into a failure: asking for 100 bytes and getting 40 returns false, although
// the buffer may already hold those 40.
bool ReadExact(FileHandle* handle, void* buffer, uint32_t count) {
  uint32_t got = count;
  return Read(handle, buffer, &got) && got == count;
}

// Same count contract as Read, but the offset travels in the request instead of coming from the
// handle's current position.
bool ReadAt(FileHandle* handle, void* buffer, int64_t position, uint32_t* count, uint32_t flags) {
  FileRequest r = Make(kFileOpReadAt);
  r.handle = handle;
  r.buffer = buffer;
  r.position = position;
  r.count = *count;
  r.flags = flags;
  *count = 0;
  if (!Send(r)) return false;
  *count = r.count;
  return true;
}

bool ReadAtExact(FileHandle* handle, void* buffer, int64_t position, uint32_t count) {
  uint32_t got = count;
  return ReadAt(handle, buffer, position, &got, 0) && got == count;
}

bool RemoveDirectory(const char* path) {
  FileRequest r = Make(kFileOpRemoveDirectory);
  r.path = path;
  r.recursive = 0;
  return Send(r);
}

bool SetEndOfFile(FileHandle* handle, int64_t offset, uint32_t origin) {
  FileRequest r = Make(kFileOpSetEndOfFile);
  r.handle = handle;
  r.position = offset;
  r.origin = origin;
  return Send(r);
}

bool SetUnbuffered(FileHandle* handle, bool unbuffered) {
  FileRequest r = Make(kFileOpSetUnbuffered);
  r.handle = handle;
  r.mode = unbuffered ? static_cast<uint32_t>(kFileUnbuffered) : 0u;
  return Send(r);
}

// Only the attributes field is filled in, and setMask names only that field, which tells the layer
// that the other fields of inlineInfo carry no values to apply.
bool ResetAttributes(const char* path) {
  FileRequest r = Make(kFileOpSetInfo);
  r.path = path;
  r.inlineInfo.attributes = kFileAttrPlain;
  r.info = &r.inlineInfo;
  r.setMask = kFileSetAttributes;
  return Send(r);
}

bool SetPosition(FileHandle* handle, int64_t offset, uint32_t origin) {
  FileRequest r = Make(kFileOpSetPosition);
  r.handle = handle;
  r.position = offset;
  r.origin = origin;
  return Send(r);
}

bool Delete(const char* path) {
  FileRequest r = Make(kFileOpDelete);
  r.path = path;
  return Send(r);
}

// count is updated only after success. After a failure it still holds the size asked for and says
// nothing about how much was written.
bool Write(FileHandle* handle, const void* buffer, uint32_t* count) {
  FileRequest r = Make(kFileOpWrite);
  r.handle = handle;
  // The request has one buffer field for both directions, so the const must be cast away here; a
  // write is expected only to read from it.
  r.buffer = const_cast<void*>(buffer);
  r.count = *count;
  r.position = -1;
  if (!Send(r)) return false;
  *count = r.count;
  return true;
}

// Works on a local copy of the count, so the amount written is not handed back; callers that need
// it use Write.
bool WriteCount(FileHandle* handle, const void* buffer, uint32_t count) {
  uint32_t n = count;
  return Write(handle, buffer, &n);
}

bool WriteAt(FileHandle* handle, const void* buffer, int64_t position, uint32_t* count, uint32_t flags) {
  FileRequest r = Make(kFileOpWriteAt);
  r.handle = handle;
  r.buffer = const_cast<void*>(buffer);
  r.position = position;
  r.count = *count;
  r.flags = flags;
  if (!Send(r)) return false;
  *count = r.count;
  return true;
}

bool WriteAtCount(FileHandle* handle, const void* buffer, int64_t position, uint32_t count, uint32_t flags) {
  uint32_t n = count;
  return WriteAt(handle, buffer, position, &n, flags);
}

// The test is a real open that is closed at once, so whatever the given mode does on opening
// happens here too. The answer holds only for that moment.
bool CanOpen(const char* path, uint32_t mode) {
  FileHandle* handle = nullptr;
  if (!Open(path, mode, &handle)) return false;
  Close(handle);
  return true;
}

// On success the caller owns *outBuffer and releases it with FreeBuffer. An empty file counts as a
// failure, and neither output is written unless the whole file was read.
bool ReadAll(FileHandle* handle, char** outBuffer, uint32_t* outSize) {
  FileInfo info;
  if (!GetInfoByHandle(handle, &info)) return false;
  // The size and the terminator must fit one block and the 32-bit count
  // handed out.
  if (info.size <= 0 || static_cast<uint64_t>(info.size) >= FileMemory::kMaxBuffer) return false;
  const uint32_t size = static_cast<uint32_t>(info.size);
  // Widened before the addition so the extra byte for the terminator is added in size_t
  // arithmetic, not in 32 bits.
  char* buffer = static_cast<char*>(FileMemory::Allocate(static_cast<size_t>(size) + 1));
  // Chunks of at most 1 GiB: one positional read each.
  constexpr uint32_t kChunk = 1u << 30;
  uint32_t done = 0;
  // Each pass asks for the smaller of the remainder and kChunk. A file of 1.5 GiB takes two reads:
  // 1 GiB at offset 0, then 512 MiB at offset 1 GiB.
  while (done < size) {
    const uint32_t want = size - done < kChunk ? size - done : kChunk;
    uint32_t got = want;
    // A short read, for instance because the file shrank after its size was taken, fails the whole
    // call. The buffer is freed here since the caller never learns its address.
    if (!ReadAt(handle, buffer + done, done, &got, 0) || got != want) {
      FileMemory::Free(buffer);
      return false;
    }
    done += got;
  }
  // Lets text files be used as C strings. The terminator is not counted in *outSize.
  buffer[size] = 0;
  *outBuffer = buffer;
  if (outSize) *outSize = size;
  return true;
}

// The handle is closed whether or not the read worked; the buffer does not depend on it and stays
// with the caller until FreeBuffer.
bool LoadAll(const char* path, char** outBuffer, uint32_t* outSize) {
  FileHandle* handle = nullptr;
  if (!Open(path, kFileRead | kFileShareRead | kFileMustExist, &handle)) return false;
  const bool ok = ReadAll(handle, outBuffer, outSize);
  Close(handle);
  return ok;
}

// Releases what ReadAll and LoadAll hand out. Null is accepted, because FileMemory::Free tests for
// it.
void FreeBuffer(void* buffer) { FileMemory::Free(buffer); }

// Unlike ReadAt, this leaves *count as passed in when the call fails, so test the result before
// using the count.
bool ReadAtVia(FileStackLayer* layer, FileHandle* handle, void* buffer, int64_t position, uint32_t* count) {
  if (!layer) return false;
  FileRequest r = Make(kFileOpReadAt);
  r.handle = handle;
  r.buffer = buffer;
  r.position = position;
  r.count = *count;
  if (!SendVia(layer, r)) return false;
  *count = r.count;
  return true;
}

bool ReadAtViaCount(FileStackLayer* layer, FileHandle* handle, void* buffer, int64_t position, uint32_t count) {
  uint32_t n = count;
  return ReadAtVia(layer, handle, buffer, position, &n);
}

bool WriteAtVia(FileStackLayer* layer, FileHandle* handle, const void* buffer, int64_t position, uint32_t* count) {
  if (!layer) return false;
  FileRequest r = Make(kFileOpWriteAt);
  r.handle = handle;
  r.buffer = const_cast<void*>(buffer);
  r.position = position;
  r.count = *count;
  if (!SendVia(layer, r)) return false;
  *count = r.count;
  return true;
}

bool WriteAtViaCount(FileStackLayer* layer, FileHandle* handle, const void* buffer, int64_t position, uint32_t count) {
  uint32_t n = count;
  return WriteAtVia(layer, handle, buffer, position, &n);
}

// Asks from the given layer downwards, so the answer can differ from GetInfo when a layer above it
// changes the record.
bool GetInfoVia(FileStackLayer* layer, const char* path, FileInfo* out) {
  if (!layer) return false;
  FileRequest r = Make(kFileOpGetInfo);
  r.path = path;
  r.info = &r.inlineInfo;
  r.reservedMask = 0xFFFFFFFFu;
  if (!SendVia(layer, r) || !r.info) return false;
  if (out) *out = *r.info;
  return true;
}

// Sends the caller's record in the handle field, where Open sends null, and returns whatever
// handle the layer left there. A null result means failure.
FileHandle* OpenVia(FileStackLayer* layer, FileHandle* record, const char* path, uint32_t mode) {
  if (!layer) return nullptr;
  FileRequest r = Make(kFileOpOpen);
  r.path = path;
  r.mode = mode;
  r.handle = record;
  if (!SendVia(layer, r)) return nullptr;
  return r.handle;
}

bool CloseVia(FileStackLayer* layer, FileHandle* handle) {
  if (!layer) return false;
  FileRequest r = Make(kFileOpClose);
  r.handle = handle;
  return SendVia(layer, r);
}

uint32_t GetPathTypeVia(FileStackLayer* layer, const char* path) {
  if (!layer || !path) return kPathMissing;
  FileRequest r = Make(kFileOpGetPathType);
  r.path = path;
  r.info = &r.inlineInfo;
  if (!SendVia(layer, r) || !r.info) return kPathMissing;
  return r.info->pathType;
}

}  // namespace Corvane::File
