#pragma once
// Private pieces of the native layer shared by its source files.

#include <sys/types.h>

#include <cstdint>

#include "Corvane/Sys/File.h"

namespace Corvane::NativeLayer {

// Slots served by the directory and path part of the layer.
bool SetWorkingDirectory(FileStackLayer*, FileRequest*);
bool GetWorkingDirectory(FileStackLayer*, FileRequest*);
bool EnumerateDirectory(FileStackLayer*, FileRequest*);
bool GetPathType(FileStackLayer*, FileRequest*);
bool GetFreeSpace(FileStackLayer*, FileRequest*);
bool GetRootLength(FileStackLayer*, FileRequest*);
bool IsAbsolutePath(FileStackLayer*, FileRequest*);
bool IsReadOnly(FileStackLayer*, FileRequest*);
bool MakeAbsolutePath(FileStackLayer*, FileRequest*);
bool CreateDirectory(FileStackLayer*, FileRequest*);
bool RemoveDirectory(FileStackLayer*, FileRequest*);

// Host helpers below the layer (no layer above sees these).
bool IsSymbolicLink(const char* path);

// Core time (nanoseconds since 2000-01-01 00:00:00 UTC) of a host time.
inline int64_t CoreTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  return (seconds - 946684800) * 1000000000 + nanoseconds;
}

// Share modes between the process's own handles, as on Windows.
// Registers an open with access (read 1, write 2) and share (read 4, write
// 8) bits; null when an open handle of the same file conflicts.
void* AcquireShare(dev_t dev, ino_t ino, uint32_t access, uint32_t share);
void ReleaseShare(void* entry);
bool IsShareOpen(dev_t dev, ino_t ino);

}  // namespace Corvane::NativeLayer
