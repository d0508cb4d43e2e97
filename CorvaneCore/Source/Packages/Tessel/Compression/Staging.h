#pragma once
// Staging memory for intermediate results: inline up to 16384 bytes (a
// 4 KiB sector's buffers need no heap), a heap block beyond.

#include <cstddef>
#include <cstdint>
#include <new>

namespace Corvane {

class StagingBuffer {
 public:
  static constexpr size_t kInline = 16384;
  StagingBuffer() = default;
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;
  ~StagingBuffer() { delete[] heap_; }

  uint8_t* Reserve(size_t size) {
    if (size <= kInline) return inline_;
    if (size > heapSize_) {
      delete[] heap_;
      heap_ = new uint8_t[size];
      heapSize_ = size;
    }
    return heap_;
  }

 private:
  uint8_t inline_[kInline];
  uint8_t* heap_ = nullptr;
  size_t heapSize_ = 0;
};

}  // namespace Corvane
