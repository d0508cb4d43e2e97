#pragma once
// Allocation of the file layers' records and buffers (handle records, copy
// buffers, ReadAll buffers) through the core allocator.

#include <cstddef>
#include <cstdint>

#include "Corvane/Sys/Memory.h"

namespace Corvane::FileMemory {

// The largest buffer the file layers ask for.
constexpr uint64_t kMaxBuffer = Memory::kMaxRequest - 1;

inline void* AllocateZeroed(size_t size) {
  return Memory::Allocate(size ? size : 1, Memory::kZeroFill, __FILE__, __LINE__, "FileHandle");
}

inline void* Allocate(size_t size) { return Memory::Allocate(size ? size : 1, 0, __FILE__, __LINE__, "FileBuffer"); }

inline void Free(void* p) {
  if (p) Memory::Free(p, 0, __FILE__, __LINE__, "File");
}

}  // namespace Corvane::FileMemory
