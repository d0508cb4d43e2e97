/*
 * Hands out memory from one block per thread by advancing an offset, and turns to the heap when a
 * request does not fit. The offset lives in the four bytes right behind the arena, so the block
 * pointer alone carries all state. Single frees do nothing for arena memory; Reset releases it all
 * at once.
 */
#include "Compression/Scratch.h"

#include <cstring>
#include <new>

#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/ThreadLocal.h"

namespace Corvane {
namespace {

ThreadLocalSlot g_scratchSlot;
thread_local uint64_t t_allocatorFallbacks = 0;

void* MakeBlock(void*) {
  auto* block = static_cast<uint8_t*>(::operator new(CompressionScratch::kBlockSize));
  std::memset(block + CompressionScratch::kArenaSize, 0, 4);
  return block;
}

void FreeBlock(void* block) { ::operator delete(block); }

uint32_t LoadOffset(const uint8_t* block) {
  uint32_t v;
  std::memcpy(&v, block + CompressionScratch::kArenaSize, 4);
  return v;
}

void StoreOffset(uint8_t* block, uint32_t v) { std::memcpy(block + CompressionScratch::kArenaSize, &v, 4); }

}  // namespace

namespace CompressionScratch {

uint8_t* Get() { return static_cast<uint8_t*>(ThreadLocal::GetOrCreate(g_scratchSlot, MakeBlock, nullptr, FreeBlock)); }

void Reset(uint8_t* block) {
  if (block) StoreOffset(block, 0);
}

void* Allocate(uint8_t* block, size_t size) {
  if (block) {
    size_t offset = LoadOffset(block);
    // Checked first so that adding 3 cannot wrap.
    if (size <= kArenaSize) {
      // Rounds up to a multiple of 4, so 5 bytes take 8.
      size_t rounded = (size + 3) & ~size_t{3};
      if (rounded <= kArenaSize - offset) {
        StoreOffset(block, static_cast<uint32_t>(offset + rounded));
        return block + offset;
      }
    }
  }
  ++t_allocatorFallbacks;
  return Memory::AllocateUntagged(size == 0 ? 1 : size);
}

uint64_t AllocatorFallbacks() { return t_allocatorFallbacks; }

}  // namespace CompressionScratch

void ScratchAwareFree(uint8_t* block, void* address) {
  if (!address) return;
  auto p = reinterpret_cast<uintptr_t>(address);
  auto start = reinterpret_cast<uintptr_t>(block);
  // Must be given the block used for the allocation, or an arena address would reach the heap's
  // free.
  if (block && p >= start && p - start < CompressionScratch::kArenaSize) return;
  Memory::FreeUntagged(address);
}

}  // namespace Corvane
