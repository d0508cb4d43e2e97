// FNV-1a, lookup3 (hashlittle2) and zlib's CRC-32 and Adler-32.

#include <zlib.h>

#include <cstring>

#include "Corvane/Sys/Hash.h"

namespace Corvane {
namespace {

// Only ASCII letters change: 'a' (97) becomes 'A' (65). Bytes from 0x80 up stay as they are, and
// the locale plays no part.
inline uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

// k must be 1 to 31; a shift by 32 would be undefined.
inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Stirs one full 12-byte block into the state. The rotation counts and the order of the steps are
// lookup3's own; changing either changes the hash of every key longer than 12 bytes.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;
  a ^= Rot(c, 4);
  c += b;
  b -= a;
  b ^= Rot(a, 6);
  a += c;
  c -= b;
  c ^= Rot(b, 8);
  b += a;
  a -= c;
  a ^= Rot(c, 16);
  c += b;
  b -= a;
  b ^= Rot(a, 19);
  a += c;
  c -= b;
  c ^= Rot(b, 4);
  b += a;
}

// Runs once, after the last bytes are added. The caller then reports c as the primary and b as the
// secondary hash.
inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b;
  c -= Rot(b, 14);
  a ^= c;
  a -= Rot(c, 11);
  b ^= a;
  b -= Rot(a, 25);
  c ^= b;
  c -= Rot(b, 16);
  a ^= c;
  a -= Rot(c, 4);
  b ^= a;
  b -= Rot(a, 14);
  c ^= b;
  c -= Rot(b, 24);
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // one aligned load; the key is little-endian data
  return v;
}
// For keys aligned to two bytes: two 16-bit loads, low half first.
inline uint32_t Load16x2(const uint8_t* p) {
  uint16_t lo, hi;
  std::memcpy(&lo, p, 2);
  std::memcpy(&hi, p + 2, 2);
  return lo | (static_cast<uint32_t>(hi) << 16);
}
// Works at any address. Bytes 01 02 03 04 give 0x04030201, the same value as the other two loaders
// on a little-endian host.
inline uint32_t LoadBytes(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The last 0-11 bytes, read byte by byte so nothing past the key is touched.
inline uint32_t Tail(const uint8_t* k, size_t n) {
  uint32_t v = 0;
  // Callers pass at most 4 bytes, so the shift stays within 24.
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(k[i]) << (8 * i);
  return v;
}

// The loader is a template argument, so there is one loop for each alignment. As the loaders agree
// on the value, the hash does not depend on where the key lies.
template <uint32_t (*Load)(const uint8_t*)>
void HashLittle2(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
  // Strictly greater, so the last block is left for Final: 24 bytes take one Mix and leave 12, and
  // 25 take two and leave 1.
  while (length > 12) {
    a += Load(k);
    b += Load(k + 4);
    c += Load(k + 8);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // length is 1..12 here.
  if (length >= 8) {
    a += Load(k);
    b += Load(k + 4);
    // With length 12 this reads a full word; with length 8 it adds 0.
    c += Tail(k + 8, length - 8);
  } else if (length >= 4) {
    a += Load(k);
    b += Tail(k + 4, length - 4);
  } else {
    a += Tail(k, length);
  }
  Final(a, b, c);
}

}  // namespace

// Null hashes like the empty string, to the offset basis.
uint32_t Fnv1aHash(const char* text) {
  uint32_t h = kFnv1aOffsetBasis;
  if (!text) return h;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) h = (h ^ *p) * kFnv1aPrime;
  return h;
}

uint32_t Fnv1aHashN(size_t length, const void* bytes) {
  uint32_t h = kFnv1aOffsetBasis;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // A null pointer skips the loop whatever the length. Zero bytes are hashed like others, unlike
  // in the text form.
  for (size_t i = 0; p && i < length; ++i) h = (h ^ p[i]) * kFnv1aPrime;
  return h;
}

// "Abc" and "ABC" get the same hash, equal to Fnv1aHash("ABC").
uint32_t Fnv1aHashUpper(const char* text) {
  uint32_t h = kFnv1aOffsetBasis;
  if (!text) return h;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) h = (h ^ Upper(*p)) * kFnv1aPrime;
  return h;
}

uint32_t Fnv1aHashUpperN(size_t length, const void* bytes) {
  uint32_t h = kFnv1aOffsetBasis;
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; p && i < length; ++i) h = (h ^ Upper(p[i])) * kFnv1aPrime;
  return h;
}

uint32_t Fnv1aHashStringKey(const StringKey* key) { return Fnv1aHash(key ? key->text : nullptr); }
// Goes through c_str, so hashing stops at the first zero byte in the string.
uint32_t Fnv1aHashStdString(const std::string& text) { return Fnv1aHash(text.c_str()); }

// Both outputs are also inputs: they are read as seeds first, so the caller must set them.
void Lookup3Hash(const void* key, size_t length, uint32_t* primary, uint32_t* secondary) {
  uint32_t a, b, c;
  a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + *primary;
  c += *secondary;
  // An empty key skips Final, and key is not read.
  if (length == 0) {
    *primary = c;
    *secondary = b;
    return;
  }
  const auto* k = static_cast<const uint8_t*>(key);
  const auto addr = reinterpret_cast<uintptr_t>(k);
  if ((addr & 3) == 0)
    HashLittle2<Load32>(k, length, a, b, c);
  else if ((addr & 1) == 0)
    HashLittle2<Load16x2>(k, length, a, b, c);
  else
    HashLittle2<LoadBytes>(k, length, a, b, c);
  *primary = c;
  *secondary = b;
}

uint32_t Lookup3HashLittle(const void* key, size_t length, uint32_t seed) {
  uint32_t primary = seed, secondary = 0;
  Lookup3Hash(key, length, &primary, &secondary);
  return primary;
}

uint32_t Crc32(const void* bytes, size_t length, uint32_t initial) {
  // Null gives 0, whatever the initial value.
  if (!bytes) return 0;
  return static_cast<uint32_t>(crc32_z(initial, static_cast<const Bytef*>(bytes), length));
}

// Adler-32 starts from 1, not 0. To hash data in pieces, pass the previous result as initial.
uint32_t Adler32(const void* bytes, size_t length, uint32_t initial) {
  return static_cast<uint32_t>(adler32_z(initial, static_cast<const Bytef*>(bytes), length));
}

}  // namespace Corvane
