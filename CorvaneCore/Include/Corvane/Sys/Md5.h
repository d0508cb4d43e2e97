#pragma once
// MD5 (RFC 1321). The context is a plain value: copy it to take an
// intermediate digest.

#include <cstddef>
#include <cstdint>

namespace Corvane {

struct Md5Digest {
  uint8_t bytes[16] = {};

  static bool Equals(const Md5Digest& a, const Md5Digest& b);
  static bool NotEquals(const Md5Digest& a, const Md5Digest& b) { return !Equals(a, b); }
  // Exactly 32 hexadecimal characters (either case), first character the high
  // four bits; a null text or any other length leaves the digest unchanged.
  // Returns whether the digest was set. Characters that are not hexadecimal
  // digits count as 0 (the core's value table).
  static bool FromHex(Md5Digest& digest, const char* text);
  // 32 lower-case hexadecimal digits and a terminator into out[33].
  void ToHex(char out[33]) const;
  bool IsZero() const;

  bool operator==(const Md5Digest& o) const { return Equals(*this, o); }
  bool operator!=(const Md5Digest& o) const { return !Equals(*this, o); }
};

struct Md5Context {
  uint64_t bitLength = 0;
  uint32_t state[4] = {};
  uint8_t buffer[64] = {};
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* bytes, size_t length);
void Md5Final(Md5Context* ctx, Md5Digest* digest);
void Md5Final(Md5Context* ctx, uint8_t digest[16]);
// One buffer in a single call.
void Md5Compute(Md5Digest* digest, const void* bytes, size_t length);

}  // namespace Corvane
