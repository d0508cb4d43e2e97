#pragma once
// Per-thread scratch arena for the zlib and LZMA coders: their allocations
// for one call come from a 300000-byte bump arena, so typical sector work
// makes no allocator traffic. Larger requests fall back to the heap.

#include <cstddef>
#include <cstdint>

namespace Corvane {

namespace CompressionScratch {

constexpr size_t kArenaSize = 300000;
constexpr size_t kBlockSize = kArenaSize + 4;  // arena, then the u32 bump offset

// The calling thread's block (made on first use); null when the thread-local
// slot cannot be had.
uint8_t* Get();
// Rewinds the bump pointer; every zlib or LZMA call starts with this.
void Reset(uint8_t* block);
// size rounded up to 4 from the arena while it fits, else from the core
// allocator. block may be null (allocator only).
void* Allocate(uint8_t* block, size_t size);
// How many requests of the calling thread went to the allocator.
uint64_t AllocatorFallbacks();

}  // namespace CompressionScratch

// Frees allocator blocks; addresses inside the arena are left alone.
void ScratchAwareFree(uint8_t* block, void* address);

}  // namespace Corvane
