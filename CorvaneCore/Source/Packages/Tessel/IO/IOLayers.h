#pragma once
// The IO layers of this folder (templates for the stack manager) and the
// memory buffer a memory unit works on.

#include <cstddef>
#include <cstdint>

#include "Tessel/IO/IOStack.h"

namespace System_Tessel {

const IOLayer& DiskLayerTemplate();        // 0x001: the core File:: functions
const IOLayer& MemoryLayerTemplate();      // 0x004: a growable byte buffer
const IOLayer& ChecksumLayerTemplate();    // 0x008: CRC-32 / MD5 of sequential transfers
const IOLayer& LockLayerTemplate();        // 0x010: one lock per unit around every operation
const IOLayer& UnbufferedLayerTemplate();  // 0x040: sector-aligned transfers
const IOLayer& CacheLayerTemplate();       // 0x080: 4 x 1 MiB write-back cache
const IOLayer& VerifyLayerTemplate();      // 0x100: read back and compare every written chunk

// A file held in memory. Growing keeps the old bytes and zero-fills the new
// ones; capacity grows geometrically so that appending is linear overall.
class MemoryBuffer {
 public:
  MemoryBuffer() = default;
  explicit MemoryBuffer(uint64_t size) { Resize(size); }
  ~MemoryBuffer();
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;

  uint64_t Size() const { return size_; }
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint64_t Capacity() const { return capacity_; }
  void Resize(uint64_t size);
  // Hands the bytes to the caller (to be freed with std::free); the buffer is empty after.
  uint8_t* Detach();

 private:
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
  uint8_t* data_ = nullptr;
};

// Checksum layer set-ups (the owner archive's checksum flags).
inline constexpr uint32_t kChecksumCrc32 = 0x1;
inline constexpr uint32_t kChecksumMd5 = 0x4;
// For units without an owner archive (tests, tools): the set-up their checksum
// layer uses; the results stay in the unit's entry. Default: both.
void SetOwnerlessChecksumFlags(uint32_t flags);

// Unbuffered layer: the sector size it found for a unit (0 when none).
uint32_t UnbufferedSectorSize(const struct IOUnit* unit);

}  // namespace System_Tessel
