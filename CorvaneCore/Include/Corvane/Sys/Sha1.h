#pragma once
// SHA-1 (FIPS 180-1). The context is a plain value: copy it to take an
// intermediate digest.

#include <cstddef>
#include <cstdint>

namespace Corvane {

constexpr size_t kSha1DigestSize = 20;

struct Sha1Context {
  uint64_t bitLength = 0;
  uint32_t state[5] = {};
  uint8_t buffer[64] = {};
};

void Sha1Init(Sha1Context* ctx);
void Sha1Update(Sha1Context* ctx, const void* bytes, size_t length);
// Writes the 20-byte digest, state words most significant byte first.
void Sha1Final(Sha1Context* ctx, uint8_t digest[20]);
void Sha1Compute(uint8_t digest[20], const void* bytes, size_t length);

// The rounds run on the CPU's SHA instructions when it has them, decided at
// start-up; CORVANE_HASH_PORTABLE=1 in the environment, or
// Sha1AllowInstructions(false), keeps them on the portable code. Digests are
// the same either way; a context may change paths between calls.
bool Sha1CpuHasInstructions();
bool Sha1UsesInstructions();
void Sha1AllowInstructions(bool allowed);  // true: use them when the CPU has them

}  // namespace Corvane
