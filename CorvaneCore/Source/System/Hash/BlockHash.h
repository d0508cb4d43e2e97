#pragma once
// The 64-byte block buffering and length padding that MD5 and SHA-1 share;
// they differ only in their block transform and the byte order of the length.
// A transform takes (state, blocks, count) and runs `count` whole blocks.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Corvane::Hash {

// Context: {uint64_t bitLength; uint32_t state[]; uint8_t buffer[64]}.
template <class Context, class Transform>
inline void UpdateBlocks(Context* ctx, const void* bytes, size_t length, Transform transform) {
  if (length == 0) return;
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t have = static_cast<size_t>((ctx->bitLength >> 3) & 63);
  ctx->bitLength += static_cast<uint64_t>(length) << 3;
  if (have) {
    const size_t take = length < 64 - have ? length : 64 - have;
    std::memcpy(ctx->buffer + have, p, take);
    p += take;
    length -= take;
    if (have + take < 64) return;
    transform(ctx->state, ctx->buffer, 1);
  }
  if (length >= 64) {
    transform(ctx->state, p, length / 64);
    p += length & ~size_t{63};
    length &= 63;
  }
  if (length) std::memcpy(ctx->buffer, p, length);
}

// Appends 0x80, zeros and the 64-bit bit length, and runs the last blocks.
template <class Context, class Transform>
inline void PadBlocks(Context* ctx, bool bigEndianLength, Transform transform) {
  const uint64_t bits = ctx->bitLength;
  size_t have = static_cast<size_t>((bits >> 3) & 63);
  ctx->buffer[have++] = 0x80;
  if (have > 56) {
    std::memset(ctx->buffer + have, 0, 64 - have);
    transform(ctx->state, ctx->buffer, 1);
    have = 0;
  }
  std::memset(ctx->buffer + have, 0, 56 - have);
  for (int i = 0; i < 8; ++i) {
    const int shift = bigEndianLength ? 56 - 8 * i : 8 * i;
    ctx->buffer[56 + i] = static_cast<uint8_t>(bits >> shift);
  }
  transform(ctx->state, ctx->buffer, 1);
}

}  // namespace Corvane::Hash
