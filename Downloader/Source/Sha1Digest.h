#pragma once
// The SHA-1 value of a piece, of received data or of the info hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct Sha1Digest {
  std::array<uint8_t, 20> bytes{};

  static Sha1Digest FromBytes(const void* twentyBytes) {
    Sha1Digest d;
    std::memcpy(d.bytes.data(), twentyBytes, d.bytes.size());
    return d;
  }
  static Sha1Digest Of(const void* data, size_t length);

  bool Equals(const Sha1Digest& other) const { return bytes == other.bytes; }
  bool NotEquals(const Sha1Digest& other) const { return bytes != other.bytes; }
  // Byte by byte as unsigned bytes; the first differing byte decides.
  bool Less(const Sha1Digest& other) const { return bytes < other.bytes; }

  bool operator==(const Sha1Digest& other) const { return Equals(other); }
  bool operator!=(const Sha1Digest& other) const { return NotEquals(other); }
  bool operator<(const Sha1Digest& other) const { return Less(other); }
};
