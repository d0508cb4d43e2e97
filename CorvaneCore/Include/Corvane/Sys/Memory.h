#pragma once
// The core allocator. Every allocation of the process, the global operator
// new/delete included, passes through one stack of allocator layers (lock,
// debug fill, size header, run-time heap). Every block is 16-byte aligned and
// remembers the size it was asked for. Failures are fatal: the program prints
// a message and aborts; there is no out-of-memory return anywhere.

#include <cstddef>
#include <cstdint>

namespace Corvane::Memory {

constexpr uint32_t kZeroFill = 0x01;
constexpr uint32_t kDebugFill = 0x04;        // 0xDD on allocation, 0xBB on free
constexpr uint32_t kFromOperatorNew = 0x80;  // set by the global operators

// Largest size a caller may ask for: a request for this much or more stops the
// process with "malloc cannot allocate a block this big".
constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kMaxRequest = (uint64_t{1} << 32) - kHeaderSize;

void* Allocate(uint64_t size, uint32_t flags, const char* file, uint32_t line, const char* tag);
inline void Allocate(void** out, uint64_t size, uint32_t flags, const char* file, uint32_t line, const char* tag) {
  *out = Allocate(size, flags, file, line, tag);
}
// A block whose address is a multiple of `alignment` (a power of two; 16 and
// below give the ordinary 16-byte alignment). Freed, sized and resized like
// any other block.
void* AllocateAligned(uint64_t size, uint64_t alignment, uint32_t flags, const char* file, uint32_t line,
                      const char* tag);
void Free(void* block, uint32_t flags, const char* file, uint32_t line, const char* tag);
void* Reallocate(void* block, uint64_t newSize, uint32_t flags, const char* file, uint32_t line, const char* tag);
inline void Reallocate(void** out, void* block, uint64_t newSize, uint32_t flags, const char* file, uint32_t line,
                       const char* tag) {
  *out = Reallocate(block, newSize, flags, file, line, tag);
}
// The size asked for when the block was allocated or last resized.
uint64_t GetSize(const void* block);

// Shutdown routine of the module "Corvane::Memory": tears the stack down.
// Afterwards Free does nothing and every other operation is fatal.
void Shutdown();

void* AllocateUntagged(uint64_t size);
void* AllocateUntagged(uint64_t size, uint32_t flags);
void FreeUntagged(void* block);
void FreeUntagged(void* block, uint32_t flags);
bool FreeThunk(void* block);  // FreeUntagged, as a release callback

// In the shape of the run-time library's functions.
void* CMalloc(size_t size, const char* file, uint32_t line);
void* CCalloc(size_t count, size_t size, const char* file, uint32_t line);
void* CRealloc(void* block, size_t size, uint32_t line);
void CFree(void* block, const char* file, uint32_t line);

}  // namespace Corvane::Memory

namespace Corvane {

// Tagged allocation of objects: `CORVANE_TAGGED_NEW("DOWNLOAD_ITEM") T(args)`.
// TaggedDelete is what runs when the constructor throws.
void* TaggedNew(size_t size, uint32_t flags, const char* file, uint32_t line, const char* tag);
void TaggedDelete(void* block, uint32_t flags, const char* file, uint32_t line, const char* tag);

struct AllocationTag {
  uint32_t flags;
  const char* file;
  uint32_t line;
  const char* tag;
};

}  // namespace Corvane

void* operator new(size_t size, const Corvane::AllocationTag& t);
void* operator new[](size_t size, const Corvane::AllocationTag& t);
void operator delete(void* block, const Corvane::AllocationTag& t) noexcept;
void operator delete[](void* block, const Corvane::AllocationTag& t) noexcept;

#define CORVANE_TAGGED_NEW(tag) new (::Corvane::AllocationTag{0, __FILE__, __LINE__, (tag)})
