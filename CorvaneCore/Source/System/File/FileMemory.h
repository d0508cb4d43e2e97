#pragma once
// Allocation of the file layers' records and buffers (handle records, copy
// buffers, ReadAll buffers).
//
// Stand-in until the core allocator is available: plain runtime heap calls,
// with allocation failure fatal as everywhere in the core. Only this header
// changes when the switch is made.

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace Corvane::FileMemory {

inline void* AllocateZeroed(size_t size) {
  void* p = std::calloc(1, size ? size : 1);
  if (!p) {
    std::fputs("allocation failed\n", stderr);
    std::abort();
  }
  return p;
}

inline void* Allocate(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) {
    std::fputs("allocation failed\n", stderr);
    std::abort();
  }
  return p;
}

inline void Free(void* p) { std::free(p); }

}  // namespace Corvane::FileMemory
