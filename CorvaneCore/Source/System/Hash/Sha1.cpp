// SHA-1 (FIPS 180-1): the portable rounds, and the CPU's SHA instructions
// where it has them (chosen once at start-up; both give the same digests).

#include "Corvane/Sys/Sha1.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "Hash/BlockHash.h"

namespace Corvane {
namespace {

// Here n is 1, 5 or 30. An n of 0 would shift right by 32, which is undefined for a 32-bit value.
// Rotl(0x80000000, 1) gives 1.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Reads a big-endian word from an address of any alignment, which is why it goes through memcpy
// and not a pointer cast. The unconditional swap assumes a little-endian host: bytes 61 62 63 80
// load as 0x80636261 and come out as 0x61626380.
inline uint32_t LoadBE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Rounds over a 16-word circular schedule.
#define SHA1_W(i) (w[(i)&15] = Rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Instead of moving five variables along each round, z takes the round's new value and W is
// rotated in place; the caller shifts the argument names. (W & (x ^ y)) ^ y takes the bit of x
// where W has a 1 and the bit of y where it has a 0. The macros expand to two statements and use
// the caller's w, so they can't stand under an if without braces.
#define SHA1_R0(v, W, x, y, z, i)                            \
  z += ((W & (x ^ y)) ^ y) + w[i] + 0x5A827999 + Rotl(v, 5); \
  W = Rotl(W, 30);
// Same mixing as R0, but the word comes from SHA1_W, which also stores it. Each index from 16 up
// must therefore be expanded exactly once and in rising order, or later words are built from wrong
// slots.
#define SHA1_R1(v, W, x, y, z, i)                                 \
  z += ((W & (x ^ y)) ^ y) + SHA1_W(i) + 0x5A827999 + Rotl(v, 5); \
  W = Rotl(W, 30);
// Rounds 20 to 39 mix by plain XOR of the three words.
#define SHA1_R2(v, W, x, y, z, i)                         \
  z += (W ^ x ^ y) + SHA1_W(i) + 0x6ED9EBA1 + Rotl(v, 5); \
  W = Rotl(W, 30);
// Majority vote per bit: W=1, x=0, y=1 gives ((1|0)&1)|(1&0) = 1.
#define SHA1_R3(v, W, x, y, z, i)                                       \
  z += (((W | x) & y) | (W & x)) + SHA1_W(i) + 0x8F1BBCDC + Rotl(v, 5); \
  W = Rotl(W, 30);
// Mixes as R2 does; just the added constant differs.
#define SHA1_R4(v, W, x, y, z, i)                         \
  z += (W ^ x ^ y) + SHA1_W(i) + 0xCA62C1D6 + Rotl(v, 5); \
  W = Rotl(W, 30);

// Folds one 64-byte block into the state. The rounds work on local copies, and the old state is
// added back at the end, so state must already hold either the initial values or the result of the
// block before.
void Transform(uint32_t state[5], const uint8_t* block) {
  // Sixteen words are enough because word i needs nothing older than word i-16, the one it
  // overwrites. For i = 16, SHA1_W reads slots 13, 8, 2 and 0 and stores into slot 0.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // The names move one place to the right each round: e receives the new value in round 0, so it
  // comes first in round 1. After five rounds the order is back at a, b, c, d, e, and as 80 is a
  // multiple of 5, the variables match state[0] to state[4] again at the end.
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
  // The block's own sixteen words are used up; from here each round makes its word from earlier
  // ones.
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
  // The sums wrap modulo 2^32, as the algorithm requires.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

// Needs 64 * blocks readable bytes at p; with zero blocks the state stays as it is. The signature
// matches InstructionBlocks, so Blocks can call either.
void PortableBlocks(uint32_t state[5], const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) Transform(state, p);
}

#if defined(__x86_64__)
// All three features are needed, since InstructionBlocks also uses an SSSE3 byte shuffle and an
// SSE4.1 lane extract. A CPU that lacks one of the CPUID leaves counts as having no SHA
// instructions.
bool CpuHasShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Taken out of c now, because the next query overwrites all four registers.
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

// The state stays in two registers across all blocks: A..D in one (A in the
// highest lane), E in the highest lane of the other.
__attribute__((target("sha,sse4.1,ssse3"))) void InstructionBlocks(uint32_t state[5], const uint8_t* p, size_t blocks) {
  // Reverses all 16 bytes of a load. That turns each big-endian word into host order and also puts
  // the first word in the highest lane, where the SHA instructions expect it.
  const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
  // 0x1B reverses the four lanes, so state[0] moves from the lowest lane to the highest.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, p += 64) {
    // Both are added back after round 79, as Transform does with its state.
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    __m128i e1, m0, m1, m2, m3;
    // Rounds 0-3
    m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0)), kByteSwap);
    // E is added directly just in this first group. Later groups get it from sha1nexte, which
    // rotates the A of four rounds earlier by 30 and adds it to the message words.
    e0 = _mm_add_epi32(e0, m0);
    // Kept before the rounds change abcd: its A becomes the E of the next group. e0 and e1 swap
    // these roles from group to group.
    e1 = abcd;
    // The last argument selects the mixing function and constant: 0 for rounds 0-19, 1 for 20-39,
    // 2 for 40-59 and 3 for 60-79.
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // Rounds 4-7
    m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), kByteSwap);
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    // Starts words 16-19 in m0. They take three steps spread over the next groups: msg1 here, the
    // XOR with words 8-11, then msg2 with words 12-15. The three must stay in this order, and msg2
    // must come before the group that uses the words.
    m0 = _mm_sha1msg1_epu32(m0, m1);
    // Rounds 8-11
    m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), kByteSwap);
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // Rounds 12-15
    m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), kByteSwap);
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // Rounds 16-19
    e0 = _mm_sha1nexte_epu32(e0, m0);
    e1 = abcd;
    m1 = _mm_sha1msg2_epu32(m1, m0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // Rounds 20-23
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    // Round 20 begins the second function, hence the change from 0 to 1.
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // Rounds 24-27
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // Rounds 28-31
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // Rounds 32-35
    e0 = _mm_sha1nexte_epu32(e0, m0);
    e1 = abcd;
    m1 = _mm_sha1msg2_epu32(m1, m0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // Rounds 36-39
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // Rounds 40-43
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // Rounds 44-47
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // Rounds 48-51
    e0 = _mm_sha1nexte_epu32(e0, m0);
    e1 = abcd;
    m1 = _mm_sha1msg2_epu32(m1, m0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // Rounds 52-55
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // Rounds 56-59
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // Rounds 60-63
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    m0 = _mm_sha1msg2_epu32(m0, m3);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // Rounds 64-67
    e0 = _mm_sha1nexte_epu32(e0, m0);
    e1 = abcd;
    m1 = _mm_sha1msg2_epu32(m1, m0);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // Rounds 68-71
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    m2 = _mm_sha1msg2_epu32(m2, m1);
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    // No msg1 in this group: m3 is being prepared for words 76-79, the last ones, and a further
    // start in m0 would make words past 79.
    m3 = _mm_xor_si128(m3, m1);
    // Rounds 72-75
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    m3 = _mm_sha1msg2_epu32(m3, m2);
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
    // Rounds 76-79
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
    // Turns the A from before rounds 76-79 into the final E and adds the block's starting E in one
    // step. The lower lanes stay zero, ready for the next block's first add.
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  // The same reversal as on loading, so state[0] is A again and either path can carry on from it.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#else
bool CpuHasShaInstructions() { return false; }
// Keeps Blocks the same on other CPUs. The flag can't become true there, so Blocks takes the
// portable branch itself.
void InstructionBlocks(uint32_t state[5], const uint8_t* p, size_t blocks) { PortableBlocks(state, p, blocks); }
#endif

// CORVANE_HASH_PORTABLE=1 in the environment keeps a whole process on the
// portable rounds (to compare the two, or on a machine suspected of a fault).
bool InstructionsAtStart() {
  const char* portable = std::getenv("CORVANE_HASH_PORTABLE");
  // Unset, empty and "0" leave the instructions on; other text, even "no", turns them off.
  return CpuHasShaInstructions() && !(portable && *portable && std::strcmp(portable, "0") != 0);
}

// The environment is read once, during static initialisation; later changes to the variable have
// no effect. Sha1AllowInstructions can still change the flag.
std::atomic<bool> g_useInstructions{InstructionsAtStart()};

// Passed to the Hash helpers as the block function. The flag is read on each call, so a context
// can change paths midway, which works because both paths leave the same five words in state.
// Relaxed order is enough, as the flag guards no other data.
void Blocks(uint32_t state[5], const uint8_t* p, size_t blocks) {
  if (g_useInstructions.load(std::memory_order_relaxed)) {
    InstructionBlocks(state, p, blocks);
  } else {
    PortableBlocks(state, p, blocks);
  }
}

}  // namespace

bool Sha1CpuHasInstructions() { return CpuHasShaInstructions(); }

bool Sha1UsesInstructions() { return g_useInstructions.load(std::memory_order_relaxed); }

// Acts on the whole process, not on one context. Passing true on a CPU without the instructions
// leaves the portable rounds in use; on one with them it overrides the environment's choice.
void Sha1AllowInstructions(bool allowed) {
  g_useInstructions.store(allowed && CpuHasShaInstructions(), std::memory_order_relaxed);
}

// Must run before the first Sha1Update, and again before a context is used for another message.
void Sha1Init(Sha1Context* ctx) {
  ctx->bitLength = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
}

void Sha1Update(Sha1Context* ctx, const void* bytes, size_t length) { Hash::UpdateBlocks(ctx, bytes, length, Blocks); }

// Padding goes through Blocks and changes ctx->state, so to read a digest midway, finish a copy of
// the context. Each word is written highest byte first with shifts of 24, 16, 8 and 0: 0x67452301
// becomes 67 45 23 01.
void Sha1Final(Sha1Context* ctx, uint8_t digest[20]) {
  Hash::PadBlocks(ctx, true, Blocks);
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
