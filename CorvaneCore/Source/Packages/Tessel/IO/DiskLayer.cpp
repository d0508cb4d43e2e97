// Disk layer (0x001): the bottom of every disk-based stack. It maps the IO
// operations onto the core File:: functions, so whatever sits on the core
// file stack (streaming included) serves archive reads transparently.

#include <cstdlib>
#include <cstring>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "IO/IOLayers.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
namespace {

using Corvane::FileHandle;
namespace File = Corvane::File;

char* CopyText(const char* text) {
  size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (!copy) std::abort();
  std::memcpy(copy, text, n);
  return copy;
}

bool DiskOpen(IOLayer*, IORequest* r) {
  const char* path = r->openPath ? r->openPath : r->name;
  if (!path) return false;
  IOUnit* unit = r->unit;
  FileHandle* handle = nullptr;
  if (!File::Open(path, r->openFlags, &handle)) return false;
  unit->fileHandle = handle;
  Corvane::FileInfo info{};
  if (File::GetInfoByHandle(handle, &info))
    unit->entry.storedSize = unit->entry.fileSize = static_cast<uint64_t>(info.size);
  std::free(unit->name);
  unit->name = CopyText(path);
  unit->position = 0;
  return true;
}

bool DiskClose(IOLayer*, IORequest* r) {
  IOUnit* unit = r->unit;
  std::free(unit->name);
  unit->name = nullptr;
  if (!unit->fileHandle) return true;  // a failed Open left nothing to close
  bool ok = File::Close(unit->fileHandle);
  unit->fileHandle = nullptr;  // the core frees the handle either way
  return ok;
}

bool DiskRead(IOLayer*, IORequest* r) {
  if (!r->unit->fileHandle) return false;
  uint32_t count = r->count;
  if (!File::ReadAt(r->unit->fileHandle, r->buffer, r->position, &count, 0)) return false;
  r->count = count;
  return true;
}

bool DiskWrite(IOLayer*, IORequest* r) {
  if (!r->unit->fileHandle) return false;
  uint32_t count = r->count;
  if (!File::WriteAt(r->unit->fileHandle, r->buffer, r->position, &count, 0)) return false;
  return count == r->count;
}

bool DiskFlush(IOLayer*, IORequest* r) { return r->unit->fileHandle && File::Flush(r->unit->fileHandle); }

bool DiskGetSize(IOLayer*, IORequest* r) {
  r->position = r->unit->fileHandle ? File::GetInfoPointer(r->unit->fileHandle)->size : -1;
  return true;
}

bool DiskSetSize(IOLayer*, IORequest* r) {
  return r->unit->fileHandle && File::SetEndOfFile(r->unit->fileHandle, r->position, 0);
}

bool DiskSetPosition(IOLayer*, IORequest* r) {
  return r->unit->fileHandle && File::SetPosition(r->unit->fileHandle, r->position, 0);
}

bool DiskReopen(IOLayer*, IORequest* r) {
  IOUnit* unit = r->unit;
  if (!unit->fileHandle || !unit->name) return false;
  // The file exists now: reopening must never create or truncate it again.
  uint32_t mode =
      unit->fileHandle->mode & ~(Corvane::kFileCreateAlways | Corvane::kFileCreate | Corvane::kFileCreateNew);
  File::Close(unit->fileHandle);
  unit->fileHandle = nullptr;
  FileHandle* handle = nullptr;
  if (!File::Open(unit->name, mode, &handle)) return false;
  unit->fileHandle = handle;
  return true;
}

const IOLayer kDiskTemplate = {kLayerDisk,
                               nullptr,
                               {DiskOpen, DiskClose, DiskRead, DiskWrite, DiskFlush, DiskGetSize, DiskSetSize,
                                DiskSetPosition, DiskReopen, nullptr}};

}  // namespace

const IOLayer& DiskLayerTemplate() { return kDiskTemplate; }

}  // namespace System_Tessel
