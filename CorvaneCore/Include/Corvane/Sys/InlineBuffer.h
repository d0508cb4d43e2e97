#pragma once
// A byte buffer that keeps up to 4096 bytes inline and moves to the heap only
// beyond that.

#include <cstdint>
#include <cstring>

namespace Corvane {

class InlineBuffer {
 public:
  static constexpr uint32_t kInlineSize = 4096;

  InlineBuffer() = default;
  explicit InlineBuffer(uint32_t size) { Resize(size); }
  ~InlineBuffer() {
    if (!IsInline()) delete[] data_;
  }
  InlineBuffer(const InlineBuffer&) = delete;
  InlineBuffer& operator=(const InlineBuffer&) = delete;

  // Keeps the first min(old size, n) bytes.
  void Resize(uint32_t n) {
    if (n <= kInlineSize) {
      if (!IsInline()) {
        std::memcpy(inline_, data_, n < size_ ? n : size_);
        delete[] data_;
        data_ = inline_;
      }
    } else if (n != size_) {
      uint8_t* grown = new uint8_t[n];
      std::memcpy(grown, data_, n < size_ ? n : size_);
      if (!IsInline()) delete[] data_;
      data_ = grown;
    }
    size_ = n;
  }

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint32_t Size() const { return size_; }
  bool IsInline() const { return data_ == inline_; }

 private:
  uint32_t size_ = 0;
  uint8_t* data_ = inline_;
  uint8_t inline_[kInlineSize];
};

}  // namespace Corvane
