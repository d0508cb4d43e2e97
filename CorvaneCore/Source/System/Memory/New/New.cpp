// The global allocation operators: every form routes through the core
// allocator, so every block carries its size header and is 16-byte aligned
// (or more, for the aligned forms). Failure is fatal, so the nothrow forms
// never return null either.

#include <cstddef>
#include <new>

#include "Corvane/Sys/Memory.h"

namespace {
using Corvane::Memory::kFromOperatorNew;

// A size of zero needs no special case: the 16-byte header is added before the heap is asked, so
// the caller still gets a distinct non-null pointer just past it.
inline void* New(std::size_t size) { return Corvane::Memory::Allocate(size, kFromOperatorNew, "New", 140, "new"); }
inline void* NewArray(std::size_t size) {
  return Corvane::Memory::Allocate(size, kFromOperatorNew, "New", 148, "new[]");
}
// Alignments up to 16 take the ordinary path. A larger one pads the heap request by the alignment:
// 100 bytes at 64 asks for 164, and if that heap block starts at 0x1010, the caller gets 0x1040
// and the header records an offset of 48.
inline void* NewAligned(std::size_t size, std::align_val_t a) {
  return Corvane::Memory::AllocateAligned(size, static_cast<std::size_t>(a), kFromOperatorNew, "New", 140, "new");
}
inline void* NewArrayAligned(std::size_t size, std::align_val_t a) {
  return Corvane::Memory::AllocateAligned(size, static_cast<std::size_t>(a), kFromOperatorNew, "New", 148, "new[]");
}
// Null returns at once. Any other pointer must be exactly the one the allocation returned, because
// the header is read from the 16 bytes before it.
inline void Delete(void* p) noexcept { Corvane::Memory::Free(p, kFromOperatorNew, "New", 144, "delete"); }
inline void DeleteArray(void* p) noexcept { Corvane::Memory::Free(p, kFromOperatorNew, "New", 152, "delete[]"); }
}  // namespace

// These forms must stay replaced together with the deletes below: a block without the header would
// make Free read whatever lies in front of it.
void* operator new(std::size_t size) { return New(size); }
void* operator new[](std::size_t size) { return NewArray(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return New(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NewArray(size); }
void* operator new(std::size_t size, std::align_val_t a) { return NewAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return NewArrayAligned(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return NewAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return NewArrayAligned(size, a);
}

void operator delete(void* p) noexcept { Delete(p); }
void operator delete[](void* p) noexcept { DeleteArray(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { DeleteArray(p); }
// The size argument can be ignored, since the heap block is found through the header alone.
void operator delete(void* p, std::size_t) noexcept { Delete(p); }
void operator delete[](void* p, std::size_t) noexcept { DeleteArray(p); }
// The alignment is not needed either: the header's offset leads back to the heap block's start.
void operator delete(void* p, std::align_val_t) noexcept { Delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { DeleteArray(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Delete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { DeleteArray(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { DeleteArray(p); }
