// BigNum against OpenSSL's BIGNUM on random operands.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "Signature/BigNum.h"

namespace System_Tessel {
namespace {

// Compares BigNum with OpenSSL by giving both the same little-endian bytes and comparing the bytes
// they return. ToBig and ToBn load an operand, and BigBytes and BnBytes write results without high
// zero bytes, so differences in digit size or spare digits do not count. The generators have fixed
// seeds, which makes a reported iteration repeatable. A context is usually shared by all cases of
// a test, and its nextFree must be back at 0 after an operation, or temporaries were taken and not
// given back. Which multiplication path runs is global state, so the test that switches it
// restores it.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// The high bytes may be zero, so the number can be shorter than `n` bytes. RandomBits is the one
// to use where the exact length matters.
std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A random number of exactly `bits` bits (top bit set), little-endian bytes.
std::vector<uint8_t> RandomBits(std::mt19937_64& rng, uint32_t bits) {
  std::vector<uint8_t> out = RandomBytes(rng, (bits + 7) / 8);
  // An empty vector has no last byte to mask below.
  if (bits == 0) return out;
  // Bits used in the last byte, 1 to 8. For 999 bits there are 125 bytes and 999 - 992 = 7 bits,
  // so the byte is masked with 0x7F and gets 0x40 set.
  const uint32_t topBits = bits - 8 * (static_cast<uint32_t>(out.size()) - 1);
  out.back() &= static_cast<uint8_t>((1u << topBits) - 1);
  out.back() |= static_cast<uint8_t>(1u << (topBits - 1));
  return out;
}

// With a null target BN_lebin2bn allocates the number, and the returned pointer owns it.
Bn ToBn(const std::vector<uint8_t>& le) { return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr)); }

BigNum ToBig(const std::vector<uint8_t>& le) {
  BigNum n;
  BigNum::FromBytesLE(n, le.data(), le.size());
  return n;
}

std::vector<uint8_t> BigBytes(const BigNum& n) {
  // Four bytes per digit always suffice; the extra four keep the buffer non-empty for a number
  // without digits. Cut to the significant length, zero becomes an empty vector, just as BnBytes
  // gives it.
  std::vector<uint8_t> out(BigNum::Size(n) * 4 + 4);
  size_t len = 0;
  EXPECT_TRUE(BigNum::ToBytesLE(n, out.data(), out.size(), &len));
  out.resize(len);
  return out;
}

std::vector<uint8_t> BnBytes(const BIGNUM* b) {
  std::vector<uint8_t> out(BN_num_bytes(b));
  BN_bn2lebinpad(b, out.data(), static_cast<int>(out.size()));
  return out;
}

TEST(BigNum, FromBytesLittleEndian) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  BigNum n;
  BigNum::FromBytesLE(n, bytes, sizeof bytes);
  ASSERT_EQ(BigNum::Size(n), 2u);
  EXPECT_EQ(BigNum::Digit(n, 0), 0x04030201u);
  EXPECT_EQ(BigNum::Digit(n, 1), 0x00000005u);
  EXPECT_EQ(BigNum::Digit(n, 7), 0u);
  // Bit positions count from 0: the top digit is 5, binary 101, so its highest bit is 2 and the
  // result is 32 + 2.
  EXPECT_EQ(BigNum::HighestBit(n), 34u);
}

TEST(BigNum, ToBytesHonoursCapacityAndTrims) {
  BigNum n;
  // Writing digit 3 grows the number to four digits, and setting digit 0 afterwards does not
  // shrink it. The value needs three bytes although sixteen are held.
  BigNum::DigitRef(n, 3) = 0;  // high zero digits
  BigNum::DigitRef(n, 0) = 0x00ABCDEF;
  uint8_t out[4] = {9, 9, 9, 9};
  size_t len = 7;
  ASSERT_TRUE(BigNum::ToBytesLE(n, out, sizeof out, &len));
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(out[0], 0xEF);
  EXPECT_EQ(out[2], 0xAB);
  EXPECT_EQ(out[3], 9);  // nothing written past the length
  // Three significant bytes do not fit in two, so the call fails and does not cut the number
  // short.
  EXPECT_FALSE(BigNum::ToBytesLE(n, out, 2, &len));
  EXPECT_EQ(BigNum::Trim(n), 1u);
  BigNum zero;
  // Zero has no significant bytes and therefore fits even a capacity of 0.
  ASSERT_TRUE(BigNum::ToBytesLE(zero, out, 0, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(BigNum::HighestBit(zero), 0u);
}

TEST(BigNum, CompareIgnoresHighZeroDigits) {
  BigNum a, b;
  BigNum::DigitRef(a, 0) = 5;
  // Gives `b` five digits against one in `a`, so a comparison by digit count would call equal
  // values different.
  BigNum::DigitRef(b, 4) = 0;
  BigNum::DigitRef(b, 0) = 5;
  EXPECT_EQ(BigNum::Compare(a, b), 0);
  BigNum::DigitRef(b, 1) = 1;
  EXPECT_EQ(BigNum::Compare(a, b), -1);
  EXPECT_EQ(BigNum::Compare(b, a), 1);
}

TEST(BigNum, DivModOfItselfAndOfASmallerNumber) {
  std::mt19937_64 rng(7);
  std::unique_ptr<BigNumContext, void (*)(BigNumContext*)> ctx(BigNumContext::Create(), BigNumContext::Destroy);
  const BigNum m = ToBig(RandomBits(rng, 1000));
  BigNum q, r;
  BigNum::DivMod(&q, r, m, m, *ctx);
  EXPECT_EQ(BigNum::Size(q), 1u);
  EXPECT_EQ(BigNum::Digit(q, 0), 1u);
  EXPECT_TRUE(BigNum::IsZero(r));
  // Bit 999 of `m` is set, and a 999-bit number ends at bit 998, so this one is smaller whatever
  // the random bits are. The quotient is 0 and the remainder the number itself.
  const BigNum small = ToBig(RandomBits(rng, 999));
  BigNum::DivMod(&q, r, small, m, *ctx);
  EXPECT_TRUE(BigNum::IsZero(q));
  EXPECT_EQ(BigNum::Compare(r, small), 0);
  EXPECT_EQ(ctx->nextFree, 0u);
}

TEST(BigNum, ArithmeticMatchesOpenSsl) {
  std::mt19937_64 rng(11);
  std::unique_ptr<BN_CTX, CtxFree> bnctx(BN_CTX_new());
  std::unique_ptr<BigNumContext, void (*)(BigNumContext*)> ctx(BigNumContext::Create(), BigNumContext::Destroy);
  for (int iter = 0; iter < 2000; ++iter) {
    const uint32_t abits = 1 + rng() % 2100;
    // In every third round the second operand has at most 64 bits, one or two digits, which gives
    // long quotients; otherwise both lengths range up to 2100 bits.
    const uint32_t bbits = 1 + rng() % (iter % 3 == 0 ? 64 : 2100);
    auto ab = RandomBits(rng, abits);
    auto bb = RandomBits(rng, bbits);
    if (iter % 7 == 0) {  // divisors whose top digit is all ones, the estimate's overflow path
      for (size_t i = bb.size() >= 4 ? bb.size() - 4 : 0; i < bb.size(); ++i) bb[i] = 0xFF;
    }
    const Bn A = ToBn(ab), B = ToBn(bb);
    const BigNum a = ToBig(ab), b = ToBig(bb);
    Bn want(BN_new()), rem(BN_new());
    BigNum got, q, r;

    ASSERT_TRUE(BN_mul(want.get(), A.get(), B.get(), bnctx.get()));
    BigNum::Multiply(got, a, b, *ctx);
    ASSERT_EQ(BigBytes(got), BnBytes(want.get())) << "mul " << iter;

    ASSERT_TRUE(BN_sqr(want.get(), A.get(), bnctx.get()));
    // Squares a copy in place, so the result must not overwrite digits that are still to be read.
    BigNum::Copy(got, a);
    BigNum::Square(got, got, *ctx);
    ASSERT_EQ(BigBytes(got), BnBytes(want.get())) << "sqr " << iter;

    ASSERT_TRUE(BN_div(want.get(), rem.get(), A.get(), B.get(), bnctx.get()));
    BigNum::DivMod(&q, r, a, b, *ctx);
    ASSERT_EQ(BigBytes(q), BnBytes(want.get())) << "div " << iter;
    ASSERT_EQ(BigBytes(r), BnBytes(rem.get())) << "mod " << iter;

    // Up to 99 bits, so shifts of zero, of part of a digit and of up to three whole digits all
    // occur. A short number shifted right this way may become 0.
    const uint32_t shift = rng() % 100;
    ASSERT_TRUE(BN_lshift(want.get(), A.get(), static_cast<int>(shift)));
    BigNum::ShiftLeft(got, a, shift);
    ASSERT_EQ(BigBytes(got), BnBytes(want.get())) << "shl " << iter;
    ASSERT_TRUE(BN_rshift(want.get(), A.get(), static_cast<int>(shift)));
    BigNum::Copy(got, a);
    BigNum::ShiftRight(got, got, shift);
    ASSERT_EQ(BigBytes(got), BnBytes(want.get())) << "shr " << iter;

    // The low bit keeps the digit from being 0, which DivideDigit does not accept.
    const uint32_t digit = static_cast<uint32_t>(rng()) | 1;
    BigNum::MultiplyDigit(got, a, digit);
    ASSERT_TRUE(BN_copy(want.get(), A.get()));
    ASSERT_TRUE(BN_mul_word(want.get(), digit));
    ASSERT_EQ(BigBytes(got), BnBytes(want.get())) << "mulw " << iter;
    const BN_ULONG wantRem = BN_mod_word(A.get(), digit);
    ASSERT_EQ(BigNum::DivideDigit(got, a, digit), wantRem) << "divw " << iter;

    // Subtract has no negative result to give and requires the first operand to be at least as
    // large.
    if (BN_cmp(A.get(), B.get()) >= 0) {
      ASSERT_TRUE(BN_sub(want.get(), A.get(), B.get()));
      BigNum::Subtract(got, a, b);
      ASSERT_EQ(BigBytes(got), BnBytes(want.get())) << "sub " << iter;
    }
    ASSERT_EQ(BigNum::Compare(a, b), BN_cmp(A.get(), B.get())) << "cmp " << iter;
    ASSERT_EQ(ctx->nextFree, 0u);
  }
}

// 1,000 modular exponentiations with 2048-bit moduli: exponents 0, 1, 3 and
// 65537, random exponents of random length and some of full length.
TEST(BigNum, ModExpMatchesOpenSsl) {
  std::mt19937_64 rng(2048);
  std::unique_ptr<BN_CTX, CtxFree> bnctx(BN_CTX_new());
  std::unique_ptr<BigNumContext, void (*)(BigNumContext*)> ctx(BigNumContext::Create(), BigNumContext::Destroy);
  for (int iter = 0; iter < 1000; ++iter) {
    auto mb = RandomBits(rng, 2048);
    // Even rounds are forced odd. The others keep a random low bit, so about half of those moduli
    // are even and take the path that reduces by division.
    if (iter % 2 == 0) mb[0] |= 1;  // odd moduli as RSA has, even ones too
    // Bases below the modulus mostly, some above it and some tiny ones.
    auto bb = RandomBits(rng, iter % 10 == 0 ? 2100 : iter % 10 == 1 ? 1 + rng() % 40 : 1 + rng() % 2047);
    std::vector<uint8_t> eb;
    switch (iter % 5) {
      case 0:
        break;  // exponent 0 (no digits)
      case 1:
        eb = {1};
        break;
      case 2:
        eb = {3};
        break;
      case 3:
        eb = {1, 0, 1};
        break;  // 65537
      default:
        // Rounds 4, 54, 104 and so on, 20 in all, use an exponent as long as the modulus; the rest
        // stay within 1024 bits to keep the run short.
        eb = RandomBits(rng, iter % 50 == 4 ? 2048 : 1 + rng() % 1024);
        break;
    }
    // Five zero bytes load as two zero digits, while the other zero exponents have no digits at
    // all. Both must give 1 modulo m.
    if (iter % 5 == 0 && iter % 10 == 5) eb = {0, 0, 0, 0, 0};  // zero with digits
    const Bn M = ToBn(mb), B = ToBn(bb), E = ToBn(eb);
    Bn want(BN_new());
    ASSERT_TRUE(BN_mod_exp(want.get(), B.get(), E.get(), M.get(), bnctx.get()));
    const BigNum m = ToBig(mb), base = ToBig(bb), e = ToBig(eb);
    BigNum got;
    BigNum::ModExp(got, base, e, m, *ctx);
    ASSERT_EQ(BigBytes(got), BnBytes(want.get())) << "case " << iter;
    ASSERT_EQ(ctx->nextFree, 0u);
  }
}

// Restores the start-up choice of the multiplication path at the end.
class MultiplyPaths {
 public:
  // Reads the current choice before a test changes it.
  MultiplyPaths() : saved_(UsesMultiplyInstructions()) {}
  ~MultiplyPaths() { AllowMultiplyInstructions(saved_); }
  // The instruction path is offered only where the CPU has it; elsewhere the tests cover the
  // portable code alone.
  std::vector<bool> Each() const {
    if (CpuHasMultiplyInstructions()) return {true, false};
    return {false};
  }

 private:
  bool saved_;
};

// 1,000 random cases over 512-, 1024- and 2048-bit moduli (and, every tenth,
// a size that is not a whole number of 256-bit blocks), each on the CPU's
// multiply instructions and on the portable rows, against BN_mod_exp. One
// context serves every case, so the kept Montgomery constants must follow
// each new modulus.
TEST(BigNum, ModExpMatchesOpenSslAtEverySizeOnEveryPath) {
  MultiplyPaths paths;
  std::mt19937_64 rng(512);
  std::unique_ptr<BN_CTX, CtxFree> bnctx(BN_CTX_new());
  std::unique_ptr<BigNumContext, void (*)(BigNumContext*)> ctx(BigNumContext::Create(), BigNumContext::Destroy);
  const uint32_t sizes[] = {512, 1024, 2048};
  // Sizes at awkward limb counts: 65 bits spill a single bit into a second 64-bit limb, 1088 bits
  // are 17 limbs, one more than four blocks of four, and 1000 bits leave the top limb partly
  // empty.
  const uint32_t oddSizes[] = {65, 520, 1000, 1088, 1536 + 64, 4096 + 32};
  for (int iter = 0; iter < 1000; ++iter) {
    // `iter / 10` moves to the next odd size each time: round 9 takes 65 bits, round 19 takes 520,
    // and after six the list starts again.
    const uint32_t bits = iter % 10 == 9 ? oddSizes[(iter / 10) % 6] : sizes[iter % 3];
    auto mb = RandomBits(rng, bits);
    if (iter % 7 != 3) mb[0] |= 1;  // mostly odd, as RSA moduli are
    // The base may be up to 40 bits longer than the modulus, so it has to be reduced before the
    // powers are formed.
    auto bb = RandomBits(rng, 1 + rng() % (bits + 40));
    std::vector<uint8_t> eb;
    switch (iter % 4) {
      case 0:
        eb = {1, 0, 1};  // 65537
        break;
      case 1:
        eb = RandomBits(rng, 1 + rng() % 64);
        break;
      default:
        eb = RandomBits(rng, iter % 40 == 2 ? bits : 1 + rng() % (bits / 2));
        break;
    }
    const Bn M = ToBn(mb), B = ToBn(bb), E = ToBn(eb);
    Bn want(BN_new());
    ASSERT_TRUE(BN_mod_exp(want.get(), B.get(), E.get(), M.get(), bnctx.get()));
    const BigNum m = ToBig(mb), base = ToBig(bb), e = ToBig(eb);
    for (bool instructions : paths.Each()) {
      // Both paths get the same operands and the same context, so the second run may use the
      // constants that the first one left there.
      AllowMultiplyInstructions(instructions);
      BigNum got;
      BigNum::ModExp(got, base, e, m, *ctx);
      ASSERT_EQ(BigBytes(got), BnBytes(want.get()))
          << "case " << iter << ", " << bits << " bits, " << (instructions ? "instructions" : "portable");
      ASSERT_EQ(ctx->nextFree, 0u);
    }
  }
}

// The public operation of a key keeps its constants between calls and
// follows a change of modulus in the same key record.
TEST(BigNum, RsaPublicOpFollowsItsKey) {
  std::mt19937_64 rng(9);
  std::unique_ptr<BN_CTX, CtxFree> bnctx(BN_CTX_new());
  // Declared outside the loop so that all rounds share the constants kept in its context. A new
  // modulus must replace them, or the results would belong to the previous one.
  RsaKeyPair key;
  for (int round = 0; round < 6; ++round) {
    // Three moduli of 2048 bits, then three of 1024. The step down also shows that no digits or
    // limbs of the longer modulus remain in use.
    auto mb = RandomBits(rng, round < 3 ? 2048 : 1024);
    mb[0] |= 1;
    BigNum::FromBytesLE(key.modulus.number, mb.data(), mb.size());
    const std::vector<uint8_t> eb = {1, 0, 1};
    BigNum::FromBytesLE(key.exponent.number, eb.data(), eb.size());
    // The first message meets a new modulus; the next two run with the constants already kept for
    // it.
    for (int message = 0; message < 3; ++message) {
      std::vector<uint8_t> value = RandomBytes(rng, mb.size());
      // The modulus has its top bit set, so a value of the same length with a zero top byte is
      // always smaller.
      value.back() = 0;  // below the modulus
      Bn want(BN_new());
      ASSERT_TRUE(BN_mod_exp(want.get(), ToBn(value).get(), ToBn(eb).get(), ToBn(mb).get(), bnctx.get()));
      std::vector<uint8_t> expected(mb.size());
      // Padded to the full length, because RsaPublicOp fills the whole buffer and the vectors are
      // compared byte by byte.
      BN_bn2lebinpad(want.get(), expected.data(), static_cast<int>(expected.size()));
      RsaPublicOp(key, value.data(), value.size());
      EXPECT_EQ(value, expected) << round << "/" << message;
    }
  }
}

TEST(BigNum, ModExpIntoItsOwnArguments) {
  std::mt19937_64 rng(5);
  std::unique_ptr<BN_CTX, CtxFree> bnctx(BN_CTX_new());
  std::unique_ptr<BigNumContext, void (*)(BigNumContext*)> ctx(BigNumContext::Create(), BigNumContext::Destroy);
  auto mb = RandomBits(rng, 512), bb = RandomBits(rng, 500), eb = RandomBits(rng, 64);
  Bn want(BN_new());
  ASSERT_TRUE(BN_mod_exp(want.get(), ToBn(bb).get(), ToBn(eb).get(), ToBn(mb).get(), bnctx.get()));
  BigNum m = ToBig(mb), base = ToBig(bb), e = ToBig(eb);
  // The result replaces the base while the exponentiation still needs it, so the operand has to be
  // read or copied before the first write.
  BigNum::ModExp(base, base, e, m, *ctx);
  EXPECT_EQ(BigBytes(base), BnBytes(want.get()));
  // Each call destroys one operand, which is loaded again before the next. The modulus comes last
  // and needs no reload.
  base = ToBig(bb);
  BigNum::ModExp(e, base, e, m, *ctx);
  EXPECT_EQ(BigBytes(e), BnBytes(want.get()));
  e = ToBig(eb);
  BigNum::ModExp(m, base, e, m, *ctx);
  EXPECT_EQ(BigBytes(m), BnBytes(want.get()));
}

TEST(BigNum, ModExpOfModulusOneIsZero) {
  BigNum m, base, e, r;
  BigNum::SetOne(m);
  BigNum::DigitRef(base, 0) = 7;
  std::unique_ptr<BigNumContext, void (*)(BigNumContext*)> ctx(BigNumContext::Create(), BigNumContext::Destroy);
  // `e` has no digits yet, so this is 7^0. Modulo 1 the answer is 0, which an early return of 1
  // for a zero exponent would get wrong.
  BigNum::ModExp(r, base, e, m, *ctx);
  EXPECT_TRUE(BigNum::IsZero(r));
  BigNum::DigitRef(e, 0) = 3;
  BigNum::ModExp(r, base, e, m, *ctx);
  EXPECT_TRUE(BigNum::IsZero(r));
}

TEST(BigNum, RsaPublicOpPadsTheResultToTheLength) {
  // 3^3 mod (2^64 - 59) = 27: one significant byte, written as 16 bytes.
  RsaKeyPair key;
  // Least significant byte first: 0xC5 is 256 - 59, and the other bytes are all ones, which gives
  // 2^64 - 59.
  const uint8_t modulus[8] = {0xC5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t exponent[1] = {3};
  BigNum::FromBytesLE(key.modulus.number, modulus, sizeof modulus);
  BigNum::FromBytesLE(key.exponent.number, exponent, sizeof exponent);
  // Twice as long as the modulus, since the length has to hold the modulus but need not equal it.
  uint8_t bytes[16];
  std::memset(bytes, 0xAA, sizeof bytes);
  std::memset(bytes, 0, sizeof bytes);
  bytes[0] = 3;
  RsaPublicOp(key, bytes, sizeof bytes);
  EXPECT_EQ(bytes[0], 27);
  // Bytes 1 to 15 must be written as zeros, including those beyond the modulus's own eight.
  for (size_t i = 1; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

}  // namespace
}  // namespace System_Tessel
