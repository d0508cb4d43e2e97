// SHA-1 (FIPS 180-1).

#include "Corvane/Sys/Sha1.h"

#include <cstring>

#include "Hash/BlockHash.h"

namespace Corvane {
namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t LoadBE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Rounds over a 16-word circular schedule.
#define SHA1_W(i) (w[(i)&15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
#define SHA1_R0(v, W, x, y, z, i)                            \
  z += ((W & (x ^ y)) ^ y) + w[i] + 0x5A827999 + Rotl(v, 5); \
  W = Rotl(W, 30);
#define SHA1_R1(v, W, x, y, z, i)                                 \
  z += ((W & (x ^ y)) ^ y) + SHA1_W(i) + 0x5A827999 + Rotl(v, 5); \
  W = Rotl(W, 30);
#define SHA1_R2(v, W, x, y, z, i)                         \
  z += (W ^ x ^ y) + SHA1_W(i) + 0x6ED9EBA1 + Rotl(v, 5); \
  W = Rotl(W, 30);
#define SHA1_R3(v, W, x, y, z, i)                                       \
  z += (((W | x) & y) | (W & x)) + SHA1_W(i) + 0x8F1BBCDC + Rotl(v, 5); \
  W = Rotl(W, 30);
#define SHA1_R4(v, W, x, y, z, i)                         \
  z += (W ^ x ^ y) + SHA1_W(i) + 0xCA62C1D6 + Rotl(v, 5); \
  W = Rotl(W, 30);

void Transform(uint32_t state[5], const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  SHA1_R0(a, b, c, d, e, 0);
  SHA1_R0(e, a, b, c, d, 1);
  SHA1_R0(d, e, a, b, c, 2);
  SHA1_R0(c, d, e, a, b, 3);
  SHA1_R0(b, c, d, e, a, 4);
  SHA1_R0(a, b, c, d, e, 5);
  SHA1_R0(e, a, b, c, d, 6);
  SHA1_R0(d, e, a, b, c, 7);
  SHA1_R0(c, d, e, a, b, 8);
  SHA1_R0(b, c, d, e, a, 9);
  SHA1_R0(a, b, c, d, e, 10);
  SHA1_R0(e, a, b, c, d, 11);
  SHA1_R0(d, e, a, b, c, 12);
  SHA1_R0(c, d, e, a, b, 13);
  SHA1_R0(b, c, d, e, a, 14);
  SHA1_R0(a, b, c, d, e, 15);
  SHA1_R1(e, a, b, c, d, 16);
  SHA1_R1(d, e, a, b, c, 17);
  SHA1_R1(c, d, e, a, b, 18);
  SHA1_R1(b, c, d, e, a, 19);
  SHA1_R2(a, b, c, d, e, 20);
  SHA1_R2(e, a, b, c, d, 21);
  SHA1_R2(d, e, a, b, c, 22);
  SHA1_R2(c, d, e, a, b, 23);
  SHA1_R2(b, c, d, e, a, 24);
  SHA1_R2(a, b, c, d, e, 25);
  SHA1_R2(e, a, b, c, d, 26);
  SHA1_R2(d, e, a, b, c, 27);
  SHA1_R2(c, d, e, a, b, 28);
  SHA1_R2(b, c, d, e, a, 29);
  SHA1_R2(a, b, c, d, e, 30);
  SHA1_R2(e, a, b, c, d, 31);
  SHA1_R2(d, e, a, b, c, 32);
  SHA1_R2(c, d, e, a, b, 33);
  SHA1_R2(b, c, d, e, a, 34);
  SHA1_R2(a, b, c, d, e, 35);
  SHA1_R2(e, a, b, c, d, 36);
  SHA1_R2(d, e, a, b, c, 37);
  SHA1_R2(c, d, e, a, b, 38);
  SHA1_R2(b, c, d, e, a, 39);
  SHA1_R3(a, b, c, d, e, 40);
  SHA1_R3(e, a, b, c, d, 41);
  SHA1_R3(d, e, a, b, c, 42);
  SHA1_R3(c, d, e, a, b, 43);
  SHA1_R3(b, c, d, e, a, 44);
  SHA1_R3(a, b, c, d, e, 45);
  SHA1_R3(e, a, b, c, d, 46);
  SHA1_R3(d, e, a, b, c, 47);
  SHA1_R3(c, d, e, a, b, 48);
  SHA1_R3(b, c, d, e, a, 49);
  SHA1_R3(a, b, c, d, e, 50);
  SHA1_R3(e, a, b, c, d, 51);
  SHA1_R3(d, e, a, b, c, 52);
  SHA1_R3(c, d, e, a, b, 53);
  SHA1_R3(b, c, d, e, a, 54);
  SHA1_R3(a, b, c, d, e, 55);
  SHA1_R3(e, a, b, c, d, 56);
  SHA1_R3(d, e, a, b, c, 57);
  SHA1_R3(c, d, e, a, b, 58);
  SHA1_R3(b, c, d, e, a, 59);
  SHA1_R4(a, b, c, d, e, 60);
  SHA1_R4(e, a, b, c, d, 61);
  SHA1_R4(d, e, a, b, c, 62);
  SHA1_R4(c, d, e, a, b, 63);
  SHA1_R4(b, c, d, e, a, 64);
  SHA1_R4(a, b, c, d, e, 65);
  SHA1_R4(e, a, b, c, d, 66);
  SHA1_R4(d, e, a, b, c, 67);
  SHA1_R4(c, d, e, a, b, 68);
  SHA1_R4(b, c, d, e, a, 69);
  SHA1_R4(a, b, c, d, e, 70);
  SHA1_R4(e, a, b, c, d, 71);
  SHA1_R4(d, e, a, b, c, 72);
  SHA1_R4(c, d, e, a, b, 73);
  SHA1_R4(b, c, d, e, a, 74);
  SHA1_R4(a, b, c, d, e, 75);
  SHA1_R4(e, a, b, c, d, 76);
  SHA1_R4(d, e, a, b, c, 77);
  SHA1_R4(c, d, e, a, b, 78);
  SHA1_R4(b, c, d, e, a, 79);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void Sha1Init(Sha1Context* ctx) {
  ctx->bitLength = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
}

void Sha1Update(Sha1Context* ctx, const void* bytes, size_t length) {
  Hash::UpdateBlocks(ctx, bytes, length, Transform);
}

void Sha1Final(Sha1Context* ctx, uint8_t digest[20]) {
  Hash::PadBlocks(ctx, true, Transform);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * j));
  }
}

void Sha1Compute(uint8_t digest[20], const void* bytes, size_t length) {
  Sha1Context ctx;
  Sha1Init(&ctx);
  Sha1Update(&ctx, bytes, length);
  Sha1Final(&ctx, digest);
}

}  // namespace Corvane
