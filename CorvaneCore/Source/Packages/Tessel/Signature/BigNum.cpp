#include "Signature/BigNum.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace System_Tessel {
namespace {

// Digits without the high zero digits, without changing the number.
uint32_t SignificantSize(const BigNum& n) {
  uint32_t size = BigNum::Size(n);
  const uint32_t* p = n.digits.data() + n.offset;
  while (size > 0 && p[size - 1] == 0) --size;
  return size;
}

uint32_t* DigitsOf(BigNum& n) { return n.digits.data() + n.offset; }
const uint32_t* DigitsOf(const BigNum& n) { return n.digits.data() + n.offset; }

// r = a * b into r's digits; r must not be a or b.
void MultiplyInto(BigNum& r, const BigNum& a, const BigNum& b) {
  const uint32_t na = SignificantSize(a);
  const uint32_t nb = SignificantSize(b);
  BigNum::Resize(r, 0);
  if (na == 0 || nb == 0) return;
  BigNum::Resize(r, na + nb);
  uint32_t* out = DigitsOf(r);
  const uint32_t* pa = DigitsOf(a);
  const uint32_t* pb = DigitsOf(b);
  for (uint32_t i = 0; i < na; ++i) {
    const uint64_t ai = pa[i];
    if (ai == 0) continue;
    uint64_t carry = 0;
    uint32_t* row = out + i;
    for (uint32_t j = 0; j < nb; ++j) {
      const uint64_t t = ai * pb[j] + row[j] + carry;
      row[j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    row[nb] = static_cast<uint32_t>(carry);
  }
}

// r = a * a into r's digits; r must not be a. The cross products are summed
// once and doubled, which halves the digit multiplications.
void SquareInto(BigNum& r, const BigNum& a) {
  const uint32_t n = SignificantSize(a);
  BigNum::Resize(r, 0);
  if (n == 0) return;
  BigNum::Resize(r, 2 * n);
  uint32_t* out = DigitsOf(r);
  const uint32_t* pa = DigitsOf(a);
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const uint64_t ai = pa[i];
    if (ai == 0) continue;
    uint64_t carry = 0;
    uint32_t* row = out + 2 * i + 1;
    for (uint32_t j = i + 1; j < n; ++j) {
      const uint64_t t = ai * pa[j] + row[j - i - 1] + carry;
      row[j - i - 1] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    row[n - i - 1] = static_cast<uint32_t>(carry);
  }
  // Double the cross products, then add the squares on the diagonal.
  uint32_t topBit = 0;
  for (uint32_t k = 0; k < 2 * n; ++k) {
    const uint32_t d = out[k];
    out[k] = (d << 1) | topBit;
    topBit = d >> 31;
  }
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t sq = static_cast<uint64_t>(pa[i]) * pa[i];
    uint64_t t = static_cast<uint64_t>(out[2 * i]) + static_cast<uint32_t>(sq) + carry;
    out[2 * i] = static_cast<uint32_t>(t);
    t = static_cast<uint64_t>(out[2 * i + 1]) + (sq >> 32) + (t >> 32);
    out[2 * i + 1] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
}

// window -= digit * m over the window's n + 1 digits (the product never
// exceeds the window: the estimate is never too large).
void SubtractMultiple(BigNum& window, const BigNum& m, uint32_t n, uint32_t digit) {
  uint32_t* w = DigitsOf(window);
  const uint32_t* pm = DigitsOf(m);
  uint64_t carry = 0;   // of the product
  uint64_t borrow = 0;  // of the subtraction
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t p = static_cast<uint64_t>(pm[i]) * digit + carry;
    carry = p >> 32;
    const uint64_t t = static_cast<uint64_t>(w[i]) - static_cast<uint32_t>(p) - borrow;
    w[i] = static_cast<uint32_t>(t);
    borrow = t >> 63;
  }
  w[n] = static_cast<uint32_t>(static_cast<uint64_t>(w[n]) - carry - borrow);
}

// Whether the window (digits 0..n, nothing above) is not below the n-digit m.
bool WindowNotBelow(const BigNum& window, const BigNum& m, uint32_t n) {
  const uint32_t* w = DigitsOf(window);
  const uint32_t* pm = DigitsOf(m);
  if (w[n] != 0) return true;
  for (uint32_t i = n; i-- > 0;) {
    if (w[i] != pm[i]) return w[i] > pm[i];
  }
  return true;
}

}  // namespace

uint32_t BigNum::Digit(const BigNum& n, uint32_t index) {
  const size_t i = static_cast<size_t>(n.offset) + index;
  return i < n.digits.size() ? n.digits[i] : 0;
}

uint32_t& BigNum::DigitRef(BigNum& n, uint32_t index) {
  const size_t i = static_cast<size_t>(n.offset) + index;
  if (i >= n.digits.size()) n.digits.resize(i + 1, 0);
  return n.digits[i];
}

uint32_t BigNum::Size(const BigNum& n) {
  return n.digits.size() > n.offset ? static_cast<uint32_t>(n.digits.size() - n.offset) : 0;
}

void BigNum::Resize(BigNum& n, uint32_t size) { n.digits.resize(static_cast<size_t>(n.offset) + size, 0); }

uint32_t BigNum::Trim(BigNum& n) {
  while (n.digits.size() > n.offset && n.digits.back() == 0) n.digits.pop_back();
  return Size(n);
}

void BigNum::SetZero(BigNum& n) {
  n.digits.clear();
  n.offset = 0;
}

void BigNum::SetOne(BigNum& n) {
  n.digits.assign(1, 1);
  n.offset = 0;
}

void BigNum::Copy(BigNum& r, const BigNum& a) {
  if (&r == &a) return;
  const uint32_t size = SignificantSize(a);
  r.offset = 0;
  r.digits.assign(DigitsOf(a), DigitsOf(a) + size);
}

bool BigNum::IsZero(const BigNum& n) { return SignificantSize(n) == 0; }

void BigNum::FromBytesLE(BigNum& n, const uint8_t* bytes, size_t length) {
  SetZero(n);
  n.digits.assign((length + 3) / 4, 0);
  for (size_t i = 0; i < length; ++i) n.digits[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
}

bool BigNum::ToBytesLE(const BigNum& n, uint8_t* out, size_t capacity, size_t* outLength) {
  const uint32_t size = SignificantSize(n);
  size_t length = 0;
  if (size > 0) {
    const uint32_t top = Digit(n, size - 1);
    length = static_cast<size_t>(size - 1) * 4 + (32 - std::countl_zero(top) + 7) / 8;
  }
  if (outLength) *outLength = 0;
  if (length > capacity) return false;
  for (size_t i = 0; i < length; ++i)
    out[i] = static_cast<uint8_t>(Digit(n, static_cast<uint32_t>(i / 4)) >> (8 * (i % 4)));
  if (outLength) *outLength = length;
  return true;
}

int BigNum::Compare(const BigNum& a, const BigNum& b) {
  const uint32_t sa = SignificantSize(a);
  const uint32_t sb = SignificantSize(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  const uint32_t* pa = DigitsOf(a);
  const uint32_t* pb = DigitsOf(b);
  for (uint32_t i = sa; i-- > 0;) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

uint32_t BigNum::HighestBit(const BigNum& n) {
  const uint32_t size = SignificantSize(n);
  if (size == 0) return 0;
  return (size - 1) * 32 + 31 - std::countl_zero(Digit(n, size - 1));
}

void BigNum::Subtract(BigNum& r, const BigNum& a, const BigNum& b) {
  const uint32_t n = Size(a);
  const uint32_t nb = SignificantSize(b);
  Resize(r, n);
  uint32_t* out = DigitsOf(r);
  const uint32_t* pa = DigitsOf(a);
  const uint32_t* pb = DigitsOf(b);
  uint32_t borrow = 0;
  uint32_t i = 0;
  for (; i < nb && i < n; ++i) {
    const uint64_t t = static_cast<uint64_t>(pa[i]) - pb[i] - borrow;
    out[i] = static_cast<uint32_t>(t);
    borrow = static_cast<uint32_t>(t >> 63);
  }
  for (; i < n && (borrow || out != pa); ++i) {
    const uint64_t t = static_cast<uint64_t>(pa[i]) - borrow;
    out[i] = static_cast<uint32_t>(t);
    borrow = static_cast<uint32_t>(t >> 63);
  }
}

void BigNum::Multiply(BigNum& r, const BigNum& a, const BigNum& b, BigNumContext& ctx) {
  if (&r == &a || &r == &b) {
    BigNum& t = ctx.Take();
    if (&a == &b)
      SquareInto(t, a);
    else
      MultiplyInto(t, a, b);
    std::swap(r.digits, t.digits);
    r.offset = 0;
    ctx.Give();
    return;
  }
  if (&a == &b)
    SquareInto(r, a);
  else
    MultiplyInto(r, a, b);
}

void BigNum::Square(BigNum& r, const BigNum& a, BigNumContext& ctx) { Multiply(r, a, a, ctx); }

void BigNum::MultiplyDigit(BigNum& r, const BigNum& a, uint32_t digit) {
  const uint32_t n = SignificantSize(a);
  if (&r != &a) Resize(r, 0);
  Resize(r, n + 1);
  uint32_t* out = DigitsOf(r);
  const uint32_t* pa = DigitsOf(a);
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t t = static_cast<uint64_t>(pa[i]) * digit + carry;
    out[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  out[n] = static_cast<uint32_t>(carry);
}

uint32_t BigNum::DivideDigit(BigNum& q, const BigNum& a, uint32_t divisor) {
  const uint32_t n = SignificantSize(a);
  if (&q != &a) Resize(q, 0);
  Resize(q, n);
  uint32_t* out = DigitsOf(q);
  const uint32_t* pa = DigitsOf(a);
  uint64_t rem = 0;
  for (uint32_t i = n; i-- > 0;) {
    const uint64_t t = (rem << 32) | pa[i];
    out[i] = static_cast<uint32_t>(t / divisor);
    rem = t % divisor;
  }
  return static_cast<uint32_t>(rem);
}

void BigNum::ShiftLeft(BigNum& r, const BigNum& a, uint32_t bits) {
  const uint32_t whole = bits / 32;
  const uint32_t part = bits % 32;
  const uint32_t n = SignificantSize(a);
  if (n == 0) {
    SetZero(r);
    return;
  }
  if (&r != &a) Resize(r, 0);
  Resize(r, n + whole + 1);
  uint32_t* out = DigitsOf(r);
  const uint32_t* pa = DigitsOf(a);  // same storage as out when r is a (no reallocation below)
  for (uint32_t i = n + 1; i-- > 0;) {
    const uint32_t hi = i < n ? pa[i] : 0;
    const uint32_t lo = i > 0 ? pa[i - 1] : 0;
    out[i + whole] = part ? (hi << part) | (lo >> (32 - part)) : hi;
  }
  for (uint32_t i = 0; i < whole; ++i) out[i] = 0;
}

void BigNum::ShiftRight(BigNum& r, const BigNum& a, uint32_t bits) {
  const uint32_t whole = bits / 32;
  const uint32_t part = bits % 32;
  const uint32_t n = SignificantSize(a);
  if (whole >= n) {
    SetZero(r);
    return;
  }
  const uint32_t m = n - whole;
  if (&r != &a) {
    Resize(r, 0);
    Resize(r, m);
  }
  uint32_t* out = DigitsOf(r);
  const uint32_t* pa = DigitsOf(a);
  for (uint32_t i = 0; i < m; ++i) {
    const uint32_t lo = pa[i + whole];
    const uint32_t hi = i + whole + 1 < n ? pa[i + whole + 1] : 0;
    out[i] = part ? (lo >> part) | (hi << (32 - part)) : lo;
  }
  Resize(r, m);
}

void BigNum::DivMod(BigNum* quotient, BigNum& remainder, const BigNum& a, const BigNum& m, BigNumContext& ctx) {
  const uint32_t sm = SignificantSize(m);
  if (sm == 0) {  // callers never divide by zero; give a defined result anyway
    if (quotient) SetZero(*quotient);
    SetZero(remainder);
    return;
  }
  if (Compare(a, m) < 0) {
    Copy(remainder, a);
    if (quotient && quotient != &remainder) SetZero(*quotient);
    return;
  }
  if (sm == 1) {
    const uint32_t divisor = Digit(m, 0);
    BigNum& q = ctx.Take();
    const uint32_t rem = DivideDigit(q, a, divisor);
    if (quotient) Copy(*quotient, q);
    SetZero(remainder);
    if (rem) DigitRef(remainder, 0) = rem;
    ctx.Give();
    return;
  }

  const uint32_t shift = static_cast<uint32_t>(std::countl_zero(Digit(m, sm - 1)));
  BigNum& rem = ctx.Take();
  BigNum& mod = ctx.Take();
  ShiftLeft(rem, a, shift);
  ShiftLeft(mod, m, shift);
  const uint32_t n = Trim(mod);
  const uint32_t rs = Trim(rem);
  const uint32_t top = Digit(mod, n - 1);
  const uint32_t positions = rs - n + 1;
  Resize(rem, rs + 1);  // the top window reads one digit above the remainder
  BigNum* q = nullptr;
  if (quotient) {
    q = &ctx.Take();
    Resize(*q, positions);
  }

  for (uint32_t j = positions; j-- > 0;) {
    rem.offset = j;  // the window of the remainder at this quotient position
    const uint32_t hi = Digit(rem, n);
    const uint32_t lo = Digit(rem, n - 1);
    const uint32_t divisor = top + 1;
    // Dividing by top + 1 never overestimates; the loop below adds the rest.
    uint32_t estimate = divisor == 0 ? hi : static_cast<uint32_t>((static_cast<uint64_t>(hi) << 32 | lo) / divisor);
    if (estimate != 0) SubtractMultiple(rem, mod, n, estimate);
    while (WindowNotBelow(rem, mod, n)) {
      Subtract(rem, rem, mod);
      ++estimate;
    }
    if (q) DigitRef(*q, j) = estimate;
  }
  rem.offset = 0;

  if (q) {
    Trim(*q);
    std::swap(quotient->digits, q->digits);
    quotient->offset = 0;
    ctx.Give();
  }
  ShiftRight(remainder, rem, shift);
  Trim(remainder);
  ctx.Give(2);
}

void BigNum::MulMod(BigNum& r, const BigNum& a, const BigNum& b, const BigNum& m, BigNumContext& ctx) {
  BigNum& product = ctx.Take();
  Multiply(product, a, b, ctx);
  DivMod(nullptr, r, product, m, ctx);
  ctx.Give();
}

namespace {

using Limb = uint64_t;
using Wide = unsigned __int128;

bool Bit(const BigNum& n, uint32_t index) { return (BigNum::Digit(n, index / 32) >> (index % 32)) & 1; }

// The window width that costs the fewest multiplications for an exponent of
// this many bits (precomputed odd powers against the multiplications saved).
uint32_t WindowBits(uint32_t bits) {
  if (bits > 671) return 6;
  if (bits > 239) return 5;
  if (bits > 79) return 4;
  if (bits > 23) return 3;
  return 1;
}

// Left to right over the exponent's bits, a window of up to w bits ending in
// a 1 at a time: the squarings for its bits, then one multiplication by the
// odd power it spells. `power(k)` is base^(2k + 1); the first window copies
// its power instead of multiplying 1.
template <class Square, class MultiplyByPower, class SetToPower>
void SlidingWindow(const BigNum& exponent, uint32_t windowBits, Square square, MultiplyByPower multiply,
                   SetToPower set) {
  const uint32_t bits = BigNum::HighestBit(exponent) + 1;
  bool started = false;
  for (int64_t i = static_cast<int64_t>(bits) - 1; i >= 0;) {
    if (!Bit(exponent, static_cast<uint32_t>(i))) {
      if (started) square();
      --i;
      continue;
    }
    int64_t low = std::max<int64_t>(i - static_cast<int64_t>(windowBits) + 1, 0);
    while (!Bit(exponent, static_cast<uint32_t>(low))) ++low;
    uint32_t value = 0;
    for (int64_t k = i; k >= low; --k) value = (value << 1) | (Bit(exponent, static_cast<uint32_t>(k)) ? 1 : 0);
    if (started) {
      for (int64_t k = i; k >= low; --k) square();
      multiply(value >> 1);
    } else {
      set(value >> 1);
      started = true;
    }
    i = low - 1;
  }
}

void ToLimbs(const BigNum& n, Limb* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<Limb>(BigNum::Digit(n, static_cast<uint32_t>(2 * i))) |
             static_cast<Limb>(BigNum::Digit(n, static_cast<uint32_t>(2 * i + 1))) << 32;
  }
}

void FromLimbs(BigNum& n, const Limb* in, size_t count) {
  n.offset = 0;
  n.digits.resize(2 * count);
  for (size_t i = 0; i < count; ++i) {
    n.digits[2 * i] = static_cast<uint32_t>(in[i]);
    n.digits[2 * i + 1] = static_cast<uint32_t>(in[i] >> 32);
  }
  BigNum::Trim(n);
}

// t[0..s) += a[0..s) x b; returns the limb carried out.
inline Limb MultiplyAddRow(Limb* t, const Limb* a, Limb b, size_t s) {
  Limb carry = 0;
  for (size_t j = 0; j < s; ++j) {
    const Wide v = static_cast<Wide>(a[j]) * b + t[j] + carry;
    t[j] = static_cast<Limb>(v);
    carry = static_cast<Limb>(v >> 64);
  }
  return carry;
}

#if defined(__x86_64__)
bool CpuHasMultiplyInstructionsHere() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 8)) && (b & (1u << 19));  // BMI2 (mulx), ADX (adcx, adox)
}

// MultiplyAddRow for s a multiple of 4, on mulx, adcx and adox: t[j] takes
// its own carry chain (CF) and the high halves theirs (OF), so the two run
// side by side instead of one after the other.
inline Limb MultiplyAddRowAdx(Limb* t, const Limb* a, Limb b, size_t s) {
  size_t blocks = s / 4;
  Limb lo, high0, high1;
  asm volatile(
      "xor %k[h0], %k[h0]\n\t"  // high0 = 0, CF = OF = 0
      "1:\n\t"
      "mulx 0(%[a]), %[lo], %[h1]\n\t"
      "adcx 0(%[t]), %[lo]\n\t"
      "adox %[h0], %[lo]\n\t"
      "mov %[lo], 0(%[t])\n\t"
      "mulx 8(%[a]), %[lo], %[h0]\n\t"
      "adcx 8(%[t]), %[lo]\n\t"
      "adox %[h1], %[lo]\n\t"
      "mov %[lo], 8(%[t])\n\t"
      "mulx 16(%[a]), %[lo], %[h1]\n\t"
      "adcx 16(%[t]), %[lo]\n\t"
      "adox %[h0], %[lo]\n\t"
      "mov %[lo], 16(%[t])\n\t"
      "mulx 24(%[a]), %[lo], %[h0]\n\t"
      "adcx 24(%[t]), %[lo]\n\t"
      "adox %[h1], %[lo]\n\t"
      "mov %[lo], 24(%[t])\n\t"
      // lea and jrcxz leave both chains' flags alone.
      "lea 32(%[a]), %[a]\n\t"
      "lea 32(%[t]), %[t]\n\t"
      "lea -1(%[n]), %[n]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "mov $0, %k[lo]\n\t"
      "adcx %[lo], %[h0]\n\t"
      "adox %[lo], %[h0]\n\t"
      : [t] "+r"(t), [a] "+r"(a), [n] "+c"(blocks), [lo] "=&r"(lo), [h0] "=&r"(high0), [h1] "=&r"(high1)
      : "d"(b)
      : "cc", "memory");
  return high0;
}
#else
bool CpuHasMultiplyInstructionsHere() { return false; }
inline Limb MultiplyAddRowAdx(Limb* t, const Limb* a, Limb b, size_t s) { return MultiplyAddRow(t, a, b, s); }
#endif

std::atomic<bool> g_useInstructions{CpuHasMultiplyInstructionsHere()};

// out = a x b / 2^(64 s) mod n for a, b < n (n odd, s limbs): the whole
// product first (a x a by its cross products once, doubled, plus the
// squares), then passes that each add the multiple of n clearing the lowest
// remaining limb. t holds 2s + 1 limbs; out may be a or b.
void MontMultiply(Limb* out, const Limb* a, const Limb* b, const Limb* n, Limb inverse, size_t s, Limb* t) {
  std::memset(t, 0, (2 * s + 1) * sizeof(Limb));
  const bool instructions = s % 4 == 0 && g_useInstructions.load(std::memory_order_relaxed);
  // With the two carry chains a full row is cheaper than the squaring's
  // half rows and doubling.
  if (a == b && !instructions) {
    for (size_t i = 0; i + 1 < s; ++i) t[i + s] = MultiplyAddRow(t + 2 * i + 1, a + i + 1, a[i], s - i - 1);
    Limb top = 0;
    for (size_t k = 1; k < 2 * s; ++k) {
      const Limb d = t[k];
      t[k] = (d << 1) | top;
      top = d >> 63;
    }
    Limb carry = 0;
    for (size_t i = 0; i < s; ++i) {
      const Wide sq = static_cast<Wide>(a[i]) * a[i];
      Wide v = static_cast<Wide>(t[2 * i]) + static_cast<Limb>(sq) + carry;
      t[2 * i] = static_cast<Limb>(v);
      v = static_cast<Wide>(t[2 * i + 1]) + static_cast<Limb>(sq >> 64) + static_cast<Limb>(v >> 64);
      t[2 * i + 1] = static_cast<Limb>(v);
      carry = static_cast<Limb>(v >> 64);
    }
  } else if (instructions) {
    for (size_t i = 0; i < s; ++i) t[i + s] = MultiplyAddRowAdx(t + i, a, b[i], s);
  } else {
    for (size_t i = 0; i < s; ++i) t[i + s] = MultiplyAddRow(t + i, a, b[i], s);
  }
  Limb extra = 0;  // the carry into limb i + s
  for (size_t i = 0; i < s; ++i) {
    const Limb q = t[i] * inverse;
    const Limb carry = instructions ? MultiplyAddRowAdx(t + i, n, q, s) : MultiplyAddRow(t + i, n, q, s);
    const Wide v = static_cast<Wide>(t[i + s]) + carry + extra;
    t[i + s] = static_cast<Limb>(v);
    extra = static_cast<Limb>(v >> 64);
  }
  t[2 * s] += extra;
  // The result t[s..2s] is below 2n: subtract n once when it is not below n.
  const Limb* r = t + s;
  Limb borrow = 0;
  for (size_t j = 0; j < s; ++j) {
    const Wide d = static_cast<Wide>(r[j]) - n[j] - borrow;
    out[j] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> 64) & 1;
  }
  if (r[s] == 0 && borrow) std::memcpy(out, r, s * sizeof(Limb));
}

// The constants of an odd modulus above 1, computed when the cache holds
// another one.
void PrepareMontgomery(MontgomeryCache& cache, const BigNum& m, BigNumContext& ctx) {
  const size_t s = (SignificantSize(m) + 1) / 2;
  std::vector<Limb> limbs(s);
  ToLimbs(m, limbs.data(), s);
  if (cache.modulus == limbs) return;
  // Newton's step doubles the correct low bits of the inverse; an odd n is
  // its own inverse modulo 8.
  Limb inverse = limbs[0];
  for (int k = 0; k < 5; ++k) inverse *= 2 - limbs[0] * inverse;
  BigNum& r2 = ctx.Take();
  BigNum::DigitRef(r2, static_cast<uint32_t>(4 * s)) = 1;  // 2^(128 s)
  BigNum::DivMod(nullptr, r2, r2, m, ctx);
  cache.rSquared.assign(s, 0);
  ToLimbs(r2, cache.rSquared.data(), s);
  ctx.Give();
  cache.inverse = 0 - inverse;
  cache.modulus = std::move(limbs);
}

void MontgomeryModExp(BigNum& r, const BigNum& base, const BigNum& exponent, const BigNum& m, BigNumContext& ctx) {
  MontgomeryCache& c = ctx.montgomery;
  PrepareMontgomery(c, m, ctx);
  const size_t s = c.modulus.size();
  const uint32_t windowBits = WindowBits(BigNum::HighestBit(exponent) + 1);
  const size_t powers = size_t{1} << (windowBits - 1);
  // acc, base squared, scratch, then the odd powers.
  c.work.assign((4 + powers) * s + 1, 0);
  Limb* acc = c.work.data();
  Limb* square = acc + s;
  Limb* table = square + s;
  Limb* scratch = table + powers * s;
  const Limb* n = c.modulus.data();

  BigNum& reduced = ctx.Take();
  BigNum::DivMod(nullptr, reduced, base, m, ctx);
  ToLimbs(reduced, acc, s);
  ctx.Give();
  MontMultiply(table, acc, c.rSquared.data(), n, c.inverse, s, scratch);  // base in Montgomery form
  if (powers > 1) {
    MontMultiply(square, table, table, n, c.inverse, s, scratch);
    for (size_t k = 1; k < powers; ++k)
      MontMultiply(table + k * s, table + (k - 1) * s, square, n, c.inverse, s, scratch);
  }
  SlidingWindow(
      exponent, windowBits, [&] { MontMultiply(acc, acc, acc, n, c.inverse, s, scratch); },
      [&](uint32_t k) { MontMultiply(acc, acc, table + k * s, n, c.inverse, s, scratch); },
      [&](uint32_t k) { std::memcpy(acc, table + k * s, s * sizeof(Limb)); });
  // Out of Montgomery form: multiply by 1.
  std::memset(square, 0, s * sizeof(Limb));
  square[0] = 1;
  MontMultiply(acc, acc, square, n, c.inverse, s, scratch);
  FromLimbs(r, acc, s);
}

// Even moduli: the same window, each product reduced by division.
void DivisionModExp(BigNum& r, const BigNum& base, const BigNum& exponent, const BigNum& m, BigNumContext& ctx) {
  const uint32_t windowBits = WindowBits(BigNum::HighestBit(exponent) + 1);
  std::vector<BigNum> table(size_t{1} << (windowBits - 1));
  BigNum::DivMod(nullptr, table[0], base, m, ctx);
  if (table.size() > 1) {
    BigNum square;
    BigNum::MulMod(square, table[0], table[0], m, ctx);
    for (size_t k = 1; k < table.size(); ++k) BigNum::MulMod(table[k], table[k - 1], square, m, ctx);
  }
  BigNum& acc = ctx.Take();
  SlidingWindow(
      exponent, windowBits, [&] { BigNum::MulMod(acc, acc, acc, m, ctx); },
      [&](uint32_t k) { BigNum::MulMod(acc, acc, table[k], m, ctx); },
      [&](uint32_t k) { BigNum::Copy(acc, table[k]); });
  std::swap(r.digits, acc.digits);
  r.offset = 0;
  ctx.Give();
}

}  // namespace

bool CpuHasMultiplyInstructions() { return CpuHasMultiplyInstructionsHere(); }
bool UsesMultiplyInstructions() { return g_useInstructions.load(std::memory_order_relaxed); }
void AllowMultiplyInstructions(bool allowed) {
  g_useInstructions.store(allowed && CpuHasMultiplyInstructionsHere(), std::memory_order_relaxed);
}

void BigNum::ModExp(BigNum& r, const BigNum& base, const BigNum& exponent, const BigNum& m, BigNumContext& ctx) {
  BigNum one;
  SetOne(one);
  if (IsZero(exponent) || Compare(m, one) <= 0) {
    // x^0 = 1, and every number is 0 modulo 1 (and, by the division's
    // rule, modulo 0).
    SetOne(r);
    DivMod(nullptr, r, r, m, ctx);
    return;
  }
  // The arguments may be r itself: work on copies where they alias.
  BigNum& e = ctx.Take();
  BigNum& mod = ctx.Take();
  Copy(e, exponent);
  Copy(mod, m);
  if (Digit(mod, 0) & 1) {
    MontgomeryModExp(r, base, e, mod, ctx);
  } else {
    DivisionModExp(r, base, e, mod, ctx);
  }
  ctx.Give(2);
}

BigNumContext* BigNumContext::Create() { return new BigNumContext(); }

void BigNumContext::Destroy(BigNumContext* ctx) { delete ctx; }

BigNum& BigNumContext::Take() {
  if (nextFree >= kTemporaries) {
    std::fputs("big-number context: out of temporaries\n", stderr);
    std::abort();
  }
  BigNum& t = temporaries[nextFree++];
  BigNum::SetZero(t);
  return t;
}

void BigNumContext::Give(uint32_t count) { nextFree = count > nextFree ? 0 : nextFree - count; }

void RsaPublicOp(RsaKeyPair& key, uint8_t* bytes, size_t length) {
  BigNumContext& ctx = key.modulus;
  BigNum& m = ctx.Take();
  BigNum::FromBytesLE(m, bytes, length);
  BigNum::ModExp(m, m, key.exponent.number, key.modulus.number, ctx);
  size_t written = 0;
  ctx.bytes.assign(length, 0);
  if (!BigNum::ToBytesLE(m, ctx.bytes.data(), length, &written)) written = 0;  // cannot happen for a fitting modulus
  std::memcpy(bytes, ctx.bytes.data(), length);
  ctx.Give();
}

}  // namespace System_Tessel
