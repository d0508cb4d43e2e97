#pragma once
// Unsigned multi-precision arithmetic, just enough to raise a signature to a
// public exponent. Numbers are little-endian vectors of 32-bit digits; scratch
// numbers come from a small stack of temporaries inside a working context, so
// a verification allocates only when a digit vector grows. Exponentiation
// works on 64-bit limbs in Montgomery form inside.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace System_Tessel {

class BigNumContext;

class BigNum {
 public:
  // Digit N of the number is digits[offset + N]; 0 beyond the vector's end.
  // Raising the offset makes the number a view of its own upper digits.
  std::vector<uint32_t> digits;
  uint32_t offset = 0;

  static uint32_t Digit(const BigNum& n, uint32_t index);
  // Grows the number to index + 1 digits when needed.
  static uint32_t& DigitRef(BigNum& n, uint32_t index);
  static uint32_t Size(const BigNum& n);
  static void Resize(BigNum& n, uint32_t size);  // new digits 0
  static uint32_t Trim(BigNum& n);               // drops high zero digits; the new size
  static void SetZero(BigNum& n);
  static void SetOne(BigNum& n);
  static void Copy(BigNum& r, const BigNum& a);
  static bool IsZero(const BigNum& n);

  // Byte i becomes bits 8 * (i mod 4) of digit i / 4.
  static void FromBytesLE(BigNum& n, const uint8_t* bytes, size_t length);
  // The significant bytes, least significant first, at most `capacity`;
  // false (nothing beyond capacity written) when the number needs more.
  static bool ToBytesLE(const BigNum& n, uint8_t* out, size_t capacity, size_t* outLength);

  static int Compare(const BigNum& a, const BigNum& b);  // -1, 0, 1 by value
  static uint32_t HighestBit(const BigNum& n);           // 0 for zero

  // r = a - b; requires a >= b. r may be a or b.
  static void Subtract(BigNum& r, const BigNum& a, const BigNum& b);
  static void Multiply(BigNum& r, const BigNum& a, const BigNum& b, BigNumContext& ctx);
  static void Square(BigNum& r, const BigNum& a, BigNumContext& ctx);
  static void MultiplyDigit(BigNum& r, const BigNum& a, uint32_t digit);  // r may be a
  // q = a / divisor (divisor non-zero); q may be a. Returns the remainder.
  static uint32_t DivideDigit(BigNum& q, const BigNum& a, uint32_t divisor);
  static void ShiftLeft(BigNum& r, const BigNum& a, uint32_t bits);   // r may be a
  static void ShiftRight(BigNum& r, const BigNum& a, uint32_t bits);  // r may be a
  // Long division; m non-zero. quotient may be null. Any argument may alias.
  static void DivMod(BigNum* quotient, BigNum& remainder, const BigNum& a, const BigNum& m, BigNumContext& ctx);
  static void MulMod(BigNum& r, const BigNum& a, const BigNum& b, const BigNum& m, BigNumContext& ctx);
  // r = base ^ exponent mod m; m non-zero. A sliding window over the
  // exponent's bits; odd moduli (every RSA modulus) multiply in Montgomery
  // form, others reduce each product by division.
  static void ModExp(BigNum& r, const BigNum& base, const BigNum& exponent, const BigNum& m, BigNumContext& ctx);
};

// The Montgomery constants of the last odd modulus a context raised to a
// power, kept while the context is used with the same modulus (a key's
// verifications compute them once), and the working limbs.
struct MontgomeryCache {
  std::vector<uint64_t> modulus;   // 64-bit limbs, least significant first
  uint64_t inverse = 0;            // -modulus^-1 mod 2^64
  std::vector<uint64_t> rSquared;  // 2^(128 x limbs) mod modulus
  std::vector<uint64_t> work;
};

// A number with its working temporaries. Temporaries are taken and given
// back in reverse order; at most kTemporaries at once.
class BigNumContext {
 public:
  static constexpr uint32_t kTemporaries = 16;

  BigNum number;
  BigNum temporaries[kTemporaries];
  uint32_t nextFree = 0;
  std::vector<uint8_t> bytes;  // the number written out as bytes
  MontgomeryCache montgomery;

  static BigNumContext* Create();
  static void Destroy(BigNumContext* ctx);

  BigNum& Take();  // a cleared temporary
  void Give(uint32_t count = 1);
};

// Montgomery products of numbers of a multiple of 256 bits run on the CPU's
// mulx/adcx/adox instructions when it has them (decided at start-up); the
// portable code gives the same results. Tests compare the two.
bool CpuHasMultiplyInstructions();
bool UsesMultiplyInstructions();
void AllowMultiplyInstructions(bool allowed);

struct RsaKeyPair {
  BigNumContext modulus;
  BigNumContext exponent;
};

// Reads `length` bytes as a little-endian number M and writes
// M ^ exponent mod modulus back over them, little-endian, padded with zero
// bytes. The key's modulus must be non-zero and fit in `length` bytes.
void RsaPublicOp(RsaKeyPair& key, uint8_t* bytes, size_t length);

}  // namespace System_Tessel
