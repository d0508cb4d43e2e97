#pragma once
// The buffer a memory IO unit (OpenMemoryIOUnit) reads and writes.

#include <cstdint>

namespace System_Tessel {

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

}  // namespace System_Tessel
