#include "Signature/BigNum.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void BigNum::ModExp(BigNum& r, const BigNum& base, const BigNum& exponent, const BigNum& m, BigNumContext& ctx) {
  const uint32_t es = SignificantSize(exponent);
  if (es == 0) {
    SetOne(r);
    DivMod(nullptr, r, r, m, ctx);  // 0 for a modulus of 1
    return;
  }
  BigNum& g1 = ctx.Take();
  BigNum& g2 = ctx.Take();
  BigNum& g3 = ctx.Take();
  BigNum& acc = ctx.Take();
  DivMod(nullptr, g1, base, m, ctx);
  MulMod(g2, g1, g1, m, ctx);
  MulMod(g3, g2, g1, m, ctx);
  const BigNum* powers[4] = {nullptr, &g1, &g2, &g3};
  SetOne(acc);
  bool leading = true;
  for (uint32_t i = es; i-- > 0;) {
    const uint32_t digit = Digit(exponent, i);
    for (int pair = 15; pair >= 0; --pair) {
      const uint32_t v = (digit >> (2 * pair)) & 3;
      if (leading && v == 0) continue;
      leading = false;
      MulMod(acc, acc, acc, m, ctx);
      MulMod(acc, acc, acc, m, ctx);
      if (v != 0) MulMod(acc, acc, *powers[v], m, ctx);
    }
  }
  DivMod(nullptr, acc, acc, m, ctx);  // the result for a modulus of 1
  std::swap(r.digits, acc.digits);
  r.offset = 0;
  ctx.Give(4);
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
