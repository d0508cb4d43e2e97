#pragma once
// Checksums and hashes of the core: FNV-1a for text-keyed tables, Bob
// Jenkins' lookup3 (hashlittle2) behind the archive name hash, and zlib's
// CRC-32 and Adler-32. MD5 and SHA-1 are in Md5.h and Sha1.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Corvane/Sys/Md5.h"
#include "Corvane/Sys/Sha1.h"

namespace Corvane {

constexpr uint32_t kFnv1aOffsetBasis = 0x811C9DC5u;
constexpr uint32_t kFnv1aPrime = 16777619u;

// Over the bytes up to the terminator; the offset basis for null or "".
uint32_t Fnv1aHash(const char* text);
// Over exactly `length` bytes.
uint32_t Fnv1aHashN(size_t length, const void* bytes);
// Over the ASCII upper-cased bytes, for case-blind keys.
uint32_t Fnv1aHashUpper(const char* text);
uint32_t Fnv1aHashUpperN(size_t length, const void* bytes);
// Hash functor forms of the text-keyed tables.
struct StringKey {
  const char* text;
};
uint32_t Fnv1aHashStringKey(const StringKey* key);
uint32_t Fnv1aHashStdString(const std::string& text);
struct Fnv1aHasher {
  size_t operator()(const char* text) const { return Fnv1aHash(text); }
  size_t operator()(const std::string& text) const { return Fnv1aHashStdString(text); }
};

// lookup3's hashlittle2: *primary and *secondary are the seeds on entry and
// the two results on return (c and b of the published algorithm). Reads no
// byte outside the key; aligned and unaligned keys hash alike.
void Lookup3Hash(const void* key, size_t length, uint32_t* primary, uint32_t* secondary);
// hashlittle: the primary result with the secondary seed 0.
uint32_t Lookup3HashLittle(const void* key, size_t length, uint32_t seed);

// zlib's CRC-32 continued from `initial` (0 to start); 0 for a null buffer.
uint32_t Crc32(const void* bytes, size_t length, uint32_t initial);
// zlib's Adler-32 continued from `initial` (1 to start).
uint32_t Adler32(const void* bytes, size_t length, uint32_t initial);

}  // namespace Corvane
