#pragma once
// Bounds-checked reading of little-endian fields and the one place where
// decoders allocate pixel storage.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"

namespace Platform::Graphics::Detail {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
  uint16_t U16(size_t at) const { return Has(at, 2) ? static_cast<uint16_t>(data_[at] | (data_[at + 1] << 8)) : 0; }
  uint32_t U32(size_t at) const {
    return Has(at, 4) ? uint32_t{data_[at]} | (uint32_t{data_[at + 1]} << 8) | (uint32_t{data_[at + 2]} << 16) |
                            (uint32_t{data_[at + 3]} << 24)
                      : 0;
  }
  int32_t I32(size_t at) const { return static_cast<int32_t>(U32(at)); }

 private:
  const uint8_t* data_;
  size_t size_;
};

inline void NoteAllocation(DecodeReport* report, uint64_t bytes) {
  if (report && bytes > report->largestAllocation) report->largestAllocation = bytes;
}

// Sizes pixel storage for `count` pixels; refuses more than the bitmap limit.
inline bool Reserve(std::vector<Pixel>* pixels, uint64_t count, DecodeReport* report) {
  if (count > kMaxBitmapBytes / sizeof(Pixel)) return false;
  NoteAllocation(report, count * sizeof(Pixel));
  pixels->assign(static_cast<size_t>(count), 0);
  return true;
}

}  // namespace Platform::Graphics::Detail
