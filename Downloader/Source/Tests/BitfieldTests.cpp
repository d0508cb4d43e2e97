/*
 * Checks a Bitfield against the bytes it was built from: single bits, the count of missing pieces
 * and the bytes it gives back. The tests cover lengths that do not fill the last byte, input
 * longer or shorter than needed, repeated sets and copies.
 */
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "Bitfield.h"

namespace {

// Nine pieces use only the top bit of the second byte. The other seven bits do not affect the
// missing count, but ToBytes() must return them as they came in.
TEST(Bitfield, SpareBitsComeBack) {
  const uint8_t full[] = {0xFF, 0x80};
  const Bitfield a(9, full, 2);
  EXPECT_EQ(a.MissingCount(), 0);
  EXPECT_EQ(a.ToBytes(), std::vector<uint8_t>({0xFF, 0x80}));
  const uint8_t spare[] = {0xFF, 0xFF};
  const Bitfield b(9, spare, 2);
  EXPECT_EQ(b.MissingCount(), 0);
  EXPECT_EQ(b.ToBytes(), std::vector<uint8_t>({0xFF, 0xFF}));
}

TEST(Bitfield, RandomBytesRoundTripForEveryCountUpTo70) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(167);
  for (int32_t n = 1; n <= 70; ++n) {
    std::vector<uint8_t> bytes(static_cast<size_t>((n + 7) / 8));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const Bitfield set(n, bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(set.Length(), n);
    EXPECT_EQ(set.ToBytes(), bytes) << n;
    int32_t had = 0;
    for (int32_t i = 0; i < n; ++i) {
      // Piece 0 is the highest bit of byte 0. Piece 9 is in byte 1, shifted down by 7 - 1 = 6.
      const bool bit = (bytes[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
      EXPECT_EQ(set.Get(i), bit) << n << "/" << i;
      had += bit;
    }
    EXPECT_EQ(set.MissingCount(), n - had) << n;
  }
}

TEST(Bitfield, SetKeepsTheMissingCount) {
  Bitfield set(12);
  EXPECT_EQ(set.MissingCount(), 12);
  EXPECT_EQ(set.ToBytes(), std::vector<uint8_t>({0, 0}));
  set.Set(0, true);
  set.Set(11, true);
  set.Set(11, true);  // already had: no change
  EXPECT_EQ(set.MissingCount(), 10);
  // Piece 11 is bit 3 from the top of the second byte, hence 0x10.
  EXPECT_EQ(set.ToBytes(), std::vector<uint8_t>({0x80, 0x10}));
  set.Set(0, false);
  set.Set(5, false);  // already missing: no change
  EXPECT_EQ(set.MissingCount(), 11);
  const Bitfield copy = set;
  set.Set(3, true);
  EXPECT_FALSE(copy.Get(3));
  EXPECT_EQ(copy.MissingCount(), 11);
  Bitfield assigned;
  assigned = set;
  EXPECT_TRUE(assigned.Get(3));
  EXPECT_EQ(assigned.MissingCount(), 10);
}

TEST(Bitfield, MoreBytesThanPiecesAndEmptySets) {
  const uint8_t bytes[] = {0xF0, 0xFF, 0xFF};
  const Bitfield set(4, bytes, 3);
  EXPECT_EQ(set.MissingCount(), 0);
  // Four pieces need one byte, so the two extra ones are dropped.
  EXPECT_EQ(set.ToBytes(), std::vector<uint8_t>({0xF0}));
  const Bitfield none(0, bytes, 3);
  EXPECT_EQ(none.Length(), 0);
  EXPECT_EQ(none.MissingCount(), 0);
  EXPECT_TRUE(none.ToBytes().empty());
  // One byte covers pieces 0 to 7, and 0xF0 holds four of them: 20 - 4 = 16 are missing.
  const Bitfield fewer(20, bytes, 1);  // the rest of the pieces missing
  EXPECT_EQ(fewer.MissingCount(), 16);
  EXPECT_EQ(fewer.ToBytes(), std::vector<uint8_t>({0xF0, 0, 0}));
}

}  // namespace
