/*
 * Unpacks a packed bitfield into one byte per piece, keeps the count of missing pieces in step
 * with changes, and packs the entries again.
 */
#include "Bitfield.h"

#include <algorithm>

Bitfield::Bitfield(int32_t count) : Bitfield(count, nullptr, 0) {}

Bitfield::Bitfield(int32_t count, const uint8_t* bytes, int32_t byteCount) {
  const int64_t n = count > 0 ? count : 0;
  const int64_t k = bytes && byteCount > 0 ? byteCount : 0;
  // At least one spare entry after the last piece, and room for every
  // unpacked bit; in 64 bits, so no count wraps.
  const int64_t allocated = n + (8 - n % 8) + std::max<int64_t>(0, 8 * k - n);
  entries_.assign(static_cast<size_t>(allocated), 0);
  length_ = static_cast<int32_t>(n);
  for (int64_t i = 0; i < k; ++i) {
    for (int j = 0; j < 8; ++j) entries_[static_cast<size_t>(8 * i + j)] = (bytes[i] >> (7 - j)) & 1;
  }
  int64_t had = 0;
  // Spare bits are not counted as pieces.
  for (int64_t i = 0; i < n; ++i) had += entries_[static_cast<size_t>(i)];
  missing_ = static_cast<int32_t>(n - had);
}

void Bitfield::Set(int32_t index, bool value) {
  uint8_t& entry = entries_[static_cast<size_t>(index)];
  // Takes the old value out of the count before the new one goes in, so setting a piece twice
  // changes nothing.
  if (entry) ++missing_;
  if (value) --missing_;
  entry = value ? 1 : 0;
}

std::vector<uint8_t> Bitfield::ToBytes() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(length_) / 8 + 1);
  for (int64_t i = 0; i < length_; i += 8) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j)
      byte = static_cast<uint8_t>(byte | ((entries_[static_cast<size_t>(i + j)] != 0) << (7 - j)));
    bytes.push_back(byte);
  }
  return bytes;
}
