#pragma once
// The set of pieces a peer has or this side holds, with the packed form of
// the peer wire's bitfield message: 8 pieces a byte, most significant bit
// first. Callers keep indexes below the length and check counts taken from
// the wire before building one.

#include <cstddef>
#include <cstdint>
#include <vector>

class Bitfield {
 public:
  // Every piece missing.
  explicit Bitfield(int32_t count = 0);
  // Unpacks byteCount bytes; bits beyond the count are kept as spare entries
  // and come back in ToBytes.
  Bitfield(int32_t count, const uint8_t* bytes, int32_t byteCount);

  bool Get(int32_t index) const { return entries_[static_cast<size_t>(index)] != 0; }
  void Set(int32_t index, bool value);
  int32_t Length() const { return length_; }
  int32_t MissingCount() const { return missing_; }
  std::vector<uint8_t> ToBytes() const;

 private:
  std::vector<uint8_t> entries_;  // one byte per piece, then spare entries
  int32_t length_ = 0;
  int32_t missing_ = 0;
};
