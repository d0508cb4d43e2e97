/*
 * Drives the writable codecs end to end: data is compressed with a list of candidate methods, the
 * stored form is inspected, and the result is decoded and compared with the input. Two local
 * helpers carry most of the tests, padding their output with 16 guard bytes of 0xCD and then
 * cutting it to the reported length, or to nothing on failure. A stored result shorter than its
 * input starts with the mask byte of the method that won; one of equal length is the raw input.
 * The remaining tests cover parameter selection, malformed payloads, error records, the per-thread
 * scratch arena and the reference-counted memory streams.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Compression/Codecs.h"
#include "Compression/MemoryStreams.h"
#include "Compression/Scratch.h"
#include "Compression/Tests/TestData.h"
#include "Corvane/Sys/ErrorContext.h"
#include "Tessel/Compression/Compression.h"

using namespace Corvane;
using namespace CompressionTest;

namespace {

// Outcome of one compression. data is empty both after a failure and for an empty input, so ok has
// to be looked at to tell the two apart.
struct Stored {
  bool ok;
  std::vector<uint8_t> data;
  bool needsChecksum;
};

Stored CompressList(const std::vector<uint8_t>& in, const std::vector<CompressionMethod>& list, size_t capacity) {
  // Value-initialised, so needsChecksum reads false if the call returns without setting it.
  Stored s{};
  s.data.assign(capacity + 16, 0xCD);
  // Only capacity bytes are offered although the buffer is 16 longer. The call replaces this
  // number with the stored length.
  size_t length = capacity;
  s.ok =
      System_GrComp::Compress(s.data.data(), length, s.needsChecksum, in.data(), in.size(), list.size(), list.data());
  // EXPECT and not ASSERT: gtest's fatal assertions contain a plain return and cannot be used in a
  // function that returns a value.
  for (size_t i = capacity; i < capacity + 16; ++i) EXPECT_EQ(s.data[i], 0xCD) << "wrote past the capacity";
  s.data.resize(s.ok ? length : 0);
  return s;
}

// With the capacity equal to the input size, the raw copy still fits when no method shrinks the
// data.
Stored CompressList(const std::vector<uint8_t>& in, const std::vector<CompressionMethod>& list) {
  return CompressList(in, list, in.size());
}

// expected is both the room offered and the length against which the decoder judges the stored
// data: equal means raw, shorter means a mask byte comes first, longer is refused.
bool DecompressTo(const std::vector<uint8_t>& stored, size_t expected, std::vector<uint8_t>& out) {
  out.assign(expected + 16, 0xCD);
  size_t length = expected;
  bool ok = System_GrComp::Decompress(out.data(), length, stored.data(), stored.size());
  for (size_t i = expected; i < expected + 16; ++i) EXPECT_EQ(out[i], 0xCD) << "wrote past the expected size";
  out.resize(ok ? length : 0);
  return ok;
}

struct ListCase {
  const char* name;
  std::vector<CompressionMethod> list;
};

// Each pair is a mask and a level hint. Masks combine by bits: 0x22 is 0x20 with 0x02, and 0x30 is
// 0x20 with 0x10, which runs the sparse coder and then a second one. The mixed list also holds
// 0x08, which is accepted but not used for writing.
const std::vector<ListCase>& Lists() {
  static const std::vector<ListCase> lists = {
      {"none", {}},
      {"zlib level 0", {{0x02, 0}}},
      {"zlib level 1", {{0x02, 1}}},
      {"zlib level 2", {{0x02, 2}}},
      {"zlib level 7", {{0x02, 7}}},
      {"bzip2", {{0x10, 0}}},
      {"lzma", {{0x12, 0}}},
      {"sparse", {{0x20, 0}}},
      {"sparse+zlib", {{0x22, 0}}},
      {"sparse+bzip2", {{0x30, 0}}},
      {"mixed", {{0x08, 0}, {0x20, 0}, {0x02, 1}, {0x22, 2}, {0x10, 0}, {0x12, 0}, {0x30, 0}}},
  };
  return lists;
}

TEST(Compression, RoundTripTable) {
  // The small sizes straddle the sparse coder's run limits. A literal piece holds at most 128
  // bytes and a zero run at most 130; 129 literals split into 1 and 128, 133 zeros into 3 and 130,
  // and 134 zeros into 130 and 4.
  std::vector<size_t> sizes = {0,   1,   2,   3,    4,    5,    128,   129,   130,    131,
                               132, 133, 134, 4095, 4096, 4097, 16384, 65536, 1 << 20};
  for (const ListCase& lc : Lists()) {
    for (Kind kind : {Kind::Zeros, Kind::Random, Kind::Text, Kind::ZeroRuns}) {
      for (size_t size : sizes) {
        SCOPED_TRACE(std::string(lc.name) + " / " + KindName(kind) + " / " + std::to_string(size));
        std::vector<uint8_t> in = MakeData(kind, size);
        Stored s = CompressList(in, lc.list);
        ASSERT_TRUE(s.ok);
        ASSERT_LE(s.data.size(), size);
        // A masked result has to be strictly shorter than the input, so the length alone tells the
        // two stored forms apart.
        bool masked = s.data.size() < size;
        if (masked) {
          bool listed = false;
          for (auto m : lc.list) listed |= m.mask == s.data[0];
          EXPECT_TRUE(listed) << "mask byte " << int(s.data[0]);
          // Only plain zlib and plain bzip2 results do without an outside checksum. The chains
          // 0x22 and 0x30 still ask for one although their second coder is zlib or bzip2.
          EXPECT_EQ(s.needsChecksum, !(s.data[0] == 0x02 || s.data[0] == 0x10));
        } else {
          EXPECT_EQ(s.data, in);
          EXPECT_TRUE(s.needsChecksum);
        }
        // Shrinkable inputs do shrink (stored raw exactly when nothing won).
        // (a chain's second coder must shrink the first one's output as well)
        if (kind == Kind::Zeros && size >= 134 && !lc.list.empty() && lc.list.back().mask != 0x22 &&
            lc.list.back().mask != 0x30) {
          // The mixed list ends with 0x30, so the condition on the last entry passes over it as
          // well as over the two chains.
          EXPECT_TRUE(masked);
        }
        if (kind == Kind::Random && size >= 16) {
          EXPECT_FALSE(masked);
        }
        std::vector<uint8_t> back;
        if (size == 0) {
          EXPECT_FALSE(DecompressTo(s.data, size, back));  // nothing to decode
          continue;
        }
        ASSERT_TRUE(DecompressTo(s.data, size, back));
        EXPECT_TRUE(back == in);
      }
    }
  }
}

// The expected bytes follow from the run format: mask 0x20, then the length 4096 as 00 00 10 00,
// then 31 runs of 130 zeros (0x7F), which cover 4030. The 66 zeros left become 66 - 3 = 0x3F. That
// is 1 + 4 + 31 + 1 = 37 bytes.
TEST(Compression, SparseOf4096ZerosIs37Bytes) {
  std::vector<uint8_t> zeros(4096, 0);
  Stored s = CompressList(zeros, {{0x20, 0}});
  ASSERT_TRUE(s.ok);
  std::vector<uint8_t> expect = {0x20, 0x00, 0x00, 0x10, 0x00};
  expect.insert(expect.end(), 31, 0x7F);
  expect.push_back(0x3F);
  EXPECT_EQ(s.data, expect);
  EXPECT_TRUE(s.needsChecksum);
}

TEST(Compression, ShortestEntryWinsAndLaterWinsTies) {
  std::vector<uint8_t> zeros(4096, 0);
  Stored z = CompressList(zeros, {{0x02, 0}});
  Stored sp = CompressList(zeros, {{0x20, 0}});
  ASSERT_LT(z.data.size(), sp.data.size());  // zlib beats sparse on pure zeros
  // Both orders must give the zlib result, which shows that length decides before position in the
  // list does.
  EXPECT_EQ(CompressList(zeros, {{0x02, 0}, {0x20, 0}}).data, z.data);
  EXPECT_EQ(CompressList(zeros, {{0x20, 0}, {0x02, 0}}).data, z.data);

  // Sparse beats zlib on short literal stretches between zero runs.
  std::vector<uint8_t> mixed(4096, 0);
  std::mt19937 rng(5);
  // The low bit is forced on so that the byte cannot be zero. Each 512-byte stretch is then one
  // literal (2 bytes) and 511 zeros (runs of 130, 130, 130 and 121, 4 bytes). Eight stretches take
  // 48 bytes, and with the length and the mask the sparse form has 53.
  for (size_t i = 0; i < mixed.size(); i += 512) mixed[i] = static_cast<uint8_t>(rng() | 1);
  Stored z2 = CompressList(mixed, {{0x02, 0}});
  Stored sp2 = CompressList(mixed, {{0x20, 0}});
  // The shorter form is measured here, not assumed, so the check does not depend on how well zlib
  // does.
  const auto& shorter = sp2.data.size() < z2.data.size() ? sp2.data : z2.data;
  EXPECT_EQ(CompressList(mixed, {{0x02, 0}, {0x20, 0}}).data, shorter);

  // Find an input where both give the same length: the later entry wins.
  bool found = false;
  // mt19937 yields the same sequence on every platform, so the search is repeatable. It ends at
  // the first tie and fails below if 20000 seeds bring none.
  for (uint32_t seed = 0; seed < 20000 && !found; ++seed) {
    std::mt19937 r(seed);
    // Between 40 and 79 bytes, with about one in three replaced by a random value: short enough
    // for the two coders to land on the same length now and then.
    std::vector<uint8_t> in(40 + r() % 40, 0);
    for (auto& b : in)
      if (r() % 3 == 0) b = static_cast<uint8_t>(r());
    Stored a = CompressList(in, {{0x02, 2}});
    Stored b = CompressList(in, {{0x20, 0}});
    // Ties at the full input size are skipped too: there both results are the raw data and would
    // say nothing about which entry won.
    if (a.data.size() != b.data.size() || a.data.size() >= in.size()) continue;
    found = true;
    // The lengths are equal but the first byte differs (0x02 or 0x20), so comparing the data shows
    // which entry was kept.
    EXPECT_EQ(CompressList(in, {{0x02, 2}, {0x20, 0}}).data, b.data);
    EXPECT_EQ(CompressList(in, {{0x20, 0}, {0x02, 2}}).data, a.data);
  }
  EXPECT_TRUE(found);
}

// The mask byte counts towards the stored length, which must stay below the input's. For 300 bytes
// a payload of 298 gives 299 and would be kept, while one of 299 gives 300 and the raw form is
// stored.
TEST(Compression, RawWhenNothingShrinksByTwoBytes) {
  std::vector<uint8_t> in = MakeData(Kind::Random, 300);
  Stored s = CompressList(in, {{0x20, 0}, {0x02, 1}, {0x10, 0}, {0x12, 0}});
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.data, in);
  EXPECT_TRUE(s.needsChecksum);
  // Implode is never offered for writing.
  std::vector<uint8_t> zeros(4096, 0);
  Stored i = CompressList(zeros, {{0x08, 0}});
  // Equality also proves that the call succeeded, because the helper returns empty data after a
  // failure.
  EXPECT_EQ(i.data, zeros);
}

TEST(Compression, NeedsChecksumPerMethod) {
  std::vector<uint8_t> text = MakeData(Kind::Text, 4096);
  struct Case {
    uint8_t mask;
    bool checksum;
  } cases[] = {{0x02, false}, {0x10, false}, {0x12, true}, {0x20, true}, {0x22, true}, {0x30, true}};
  for (auto c : cases) {
    std::vector<uint8_t> in = text;
    // Masks with the 0x20 bit need zero runs to shrink anything. Half of each 512-byte stretch is
    // cleared, 2048 of the 4096 bytes in all.
    if (c.mask & 0x20)
      for (size_t i = 0; i < in.size(); i += 512) std::memset(&in[i], 0, 256);
    Stored s = CompressList(in, {{c.mask, 0}});
    // Has to hold before the checks below mean anything: a raw result has no mask byte and asks
    // for a checksum whatever the method.
    ASSERT_LT(s.data.size(), in.size()) << int(c.mask);
    EXPECT_EQ(s.data[0], c.mask);
    EXPECT_EQ(s.needsChecksum, c.checksum) << int(c.mask);
  }
}

TEST(Compression, UnknownMasksReportCategory4) {
  std::vector<uint8_t> in(100, 0);
  // Starts from an empty chain, so the first record found must come from the call below. Later
  // ones are told apart by their code, since neighbouring masks differ.
  ErrorContext::SetChain(nullptr);
  for (uint8_t mask : {0x00, 0x04, 0x21, 0x40, 0x01}) {
    // The valid zlib entry comes first and could shrink the zeros, yet one unknown mask in the
    // list fails the whole call.
    std::vector<CompressionMethod> list = {{0x02, 0}, {mask, 0}};
    size_t length = in.size();
    bool checksum;
    std::vector<uint8_t> out(100);
    EXPECT_FALSE(System_GrComp::Compress(out.data(), length, checksum, in.data(), in.size(), 2, list.data()));
    ErrorRecord* head = ErrorContext::GetChain();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->code, mask);
    EXPECT_EQ(head->category, 4);
    EXPECT_STREQ(head->message, "System_GrComp::Compress - Unrecognized Compression Type");
  }
  for (uint8_t mask : {0x00, 0x04, 0x21, 0x42, 0xFF}) {
    // Four stored bytes against an expected ten, so the first byte is read as a mask. At equal
    // lengths the same bytes would be copied as raw data.
    std::vector<uint8_t> stored = {mask, 1, 2, 3};
    std::vector<uint8_t> out;
    EXPECT_FALSE(DecompressTo(stored, 10, out));
    ErrorRecord* head = ErrorContext::GetChain();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->code, mask);
    EXPECT_EQ(head->category, 4);
    EXPECT_STREQ(head->message, "System_GrComp::Decompress - Unrecognized Compression Type");
  }
  // Leaves no records behind for later tests on this thread.
  ErrorContext::SetChain(nullptr);
}

TEST(Compression, DecompressLengthRules) {
  std::vector<uint8_t> raw = {1, 2, 3, 4};
  std::vector<uint8_t> out;
  // The first byte is 1, which is an unknown mask. It is not looked at here, because equal lengths
  // settle the matter first.
  ASSERT_TRUE(DecompressTo(raw, 4, out));  // equal length: raw copy
  EXPECT_EQ(out, raw);
  EXPECT_FALSE(DecompressTo(raw, 3, out));  // longer than expected
  EXPECT_FALSE(DecompressTo({}, 4, out));   // empty
  // In place: raw data decodes into its own buffer.
  size_t length = raw.size();
  EXPECT_TRUE(System_GrComp::Decompress(raw.data(), length, raw.data(), raw.size()));
  EXPECT_EQ(raw, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(Compression, NeverWritesPastCapacity) {
  std::vector<size_t> sizes = {0, 1, 2, 3, 5, 6, 40, 200, 4096};
  std::vector<std::vector<CompressionMethod>> lists = {
      {}, {{0x20, 0}}, {{0x02, 0}}, {{0x10, 0}}, {{0x12, 0}}, {{0x22, 0}, {0x30, 0}, {0x02, 1}, {0x12, 0}}};
  for (size_t size : sizes) {
    for (Kind kind : {Kind::Zeros, Kind::Random, Kind::ZeroRuns}) {
      std::vector<uint8_t> in = MakeData(kind, size);
      for (const auto& list : lists) {
        // Steps by one below 8 and close to the size, and by size / 7 + 1 between. For size 40 the
        // capacities are 0 to 8, then 14, 20, 26, 32 and 38, then singly up to 42.
        for (size_t cap = 0; cap <= size + 2; cap += (cap < 8 || cap + 8 > size ? 1 : size / 7 + 1)) {
          SCOPED_TRACE(std::to_string(size) + "/" + KindName(kind) + "/cap " + std::to_string(cap));
          Stored s = CompressList(in, list, cap);
          if (!s.ok) {
            // Only a result that cannot fit fails.
            Stored full = CompressList(in, list);
            EXPECT_GT(full.data.size(), cap);
            continue;
          }
          ASSERT_LE(s.data.size(), cap);
          std::vector<uint8_t> back;
          // An empty input has an empty stored form, which the decoder refuses, so there is
          // nothing to decode.
          if (size == 0) continue;
          ASSERT_TRUE(DecompressTo(s.data, size, back));
          EXPECT_EQ(back, in);
        }
      }
    }
  }
}

TEST(Compression, OverlappingBuffers) {
  for (Kind kind : {Kind::Zeros, Kind::Text, Kind::Random, Kind::ZeroRuns}) {
    std::vector<uint8_t> in = MakeData(kind, 5000);
    std::vector<CompressionMethod> list = {{0x20, 0}, {0x02, 1}, {0x30, 0}, {0x12, 0}};
    // Made with separate buffers. The overlapping calls below must give exactly these bytes.
    Stored expect = CompressList(in, list);
    // Compress in place.
    std::vector<uint8_t> buf = in;
    size_t length = buf.size();
    bool checksum;
    ASSERT_TRUE(
        System_GrComp::Compress(buf.data(), length, checksum, buf.data(), buf.size(), list.size(), list.data()));
    buf.resize(length);
    EXPECT_EQ(buf, expect.data);
    // Output shifted into the input's range.
    std::vector<uint8_t> wide(in.size() + 100);
    // The input lies at 50 and the output starts at 20, so the two share all but 30 bytes. Output
    // written straight from the coder could overwrite input that a later method in the list still
    // has to read.
    std::memcpy(wide.data() + 50, in.data(), in.size());
    length = in.size();
    ASSERT_TRUE(System_GrComp::Compress(wide.data() + 20, length, checksum, wide.data() + 50, in.size(), list.size(),
                                        list.data()));
    EXPECT_EQ(std::vector<uint8_t>(wide.begin() + 20, wide.begin() + 20 + length), expect.data);
    // Decompress in place: the stored data at the start of the output buffer.
    std::vector<uint8_t> place(in.size());
    // Random data is stored raw, so for that kind this is a plain copy onto itself; the other
    // kinds decode over their own stored bytes.
    std::memcpy(place.data(), expect.data.data(), expect.data.size());
    length = in.size();
    ASSERT_TRUE(System_GrComp::Decompress(place.data(), length, place.data(), expect.data.size()));
    EXPECT_EQ(place, in);
  }
}

// The window is the smallest power of two that holds the input, kept between 2^8 and 2^15: 256
// gives 8 and 257 gives 9, while 16385 and 1 MiB both give 15.
TEST(Compression, ZlibWindowFollowsInputSize) {
  struct Case {
    size_t size;
    int bits;
  } cases[] = {{0, 8},     {256, 8},   {257, 9},   {512, 9},    {513, 10},   {2048, 11},
               {4096, 12}, {4097, 13}, {8192, 13}, {16384, 14}, {16385, 15}, {1 << 20, 15}};
  for (auto c : cases) EXPECT_EQ(System_GrComp::ZlibWindowBits(c.size), c.bits) << c.size;
  // The stream header names the window (zlib raises 8 to 9).
  for (auto c : cases) {
    // Leaves out the sizes too small to count on a zlib result. Size 0 would have no stored byte
    // to read at all.
    if (c.size < 64) continue;
    std::vector<uint8_t> in = MakeData(Kind::Text, c.size);
    Stored s = CompressList(in, {{0x02, 0}});
    ASSERT_EQ(s.data[0], 0x02);
    // The high four bits of a zlib stream's first byte hold the window bits minus 8. A 4096-byte
    // input uses 12 bits, so they hold 4.
    EXPECT_EQ((s.data[1] >> 4) + 8, c.bits < 9 ? 9 : c.bits) << c.size;
  }
  // The level in a method entry is a hint, not a zlib level: 1 asks for the best compression, 2
  // for the fastest, and the other values tried here fall back to the default.
  EXPECT_EQ(System_GrComp::ZlibLevel(1), 9);
  EXPECT_EQ(System_GrComp::ZlibLevel(2), 1);
  EXPECT_EQ(System_GrComp::ZlibLevel(0), Z_DEFAULT_COMPRESSION);
  EXPECT_EQ(System_GrComp::ZlibLevel(9), Z_DEFAULT_COMPRESSION);
}

TEST(Compression, LzmaStoredForm) {
  struct Case {
    size_t size;
    uint32_t dict;
  } cases[] = {{100, 4096}, {4095, 4096}, {4096, 8192}, {5000, 8192}, {65536, 131072}, {1 << 20, 1 << 21}};
  for (auto c : cases) {
    // The dictionary is the smallest power of two above the size, not equal to it, and at least
    // 4096: 4095 gives 4096 but 4096 gives 8192. The 1 GiB case further down shows the upper limit
    // of 64 MiB.
    EXPECT_EQ(System_GrComp::LzmaDictionarySize(c.size), c.dict) << c.size;
    std::vector<uint8_t> in = MakeData(Kind::Text, c.size);
    Stored s = CompressList(in, {{0x12, 0}});
    ASSERT_EQ(s.data[0], 0x12);
    EXPECT_EQ(s.data[1], 0x00);
    // LZMA packs the three properties as (pb * 5 + lp) * 9 + lc, here (2 * 5 + 0) * 9 + 3 = 93 =
    // 0x5D.
    EXPECT_EQ(s.data[2], 0x5D);  // lc 3, lp 0, pb 2
    uint32_t dict = 0;
    // The dictionary size (4 bytes) and the uncompressed length (8 bytes) are stored lowest byte
    // first, unlike the sparse coder's big-endian length.
    for (int i = 0; i < 4; ++i) dict |= uint32_t{s.data[3 + i]} << (8 * i);
    EXPECT_EQ(dict, c.dict);
    uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len |= uint64_t{s.data[7 + i]} << (8 * i);
    EXPECT_EQ(len, c.size);
  }
  EXPECT_EQ(System_GrComp::LzmaDictionarySize(size_t{1} << 30), 0x4000000u);
  // Malformed payloads.
  std::vector<uint8_t> in = MakeData(Kind::Text, 4096);
  Stored s = CompressList(in, {{0x12, 0}});
  std::vector<uint8_t> out;
  // The payload header takes 1 + 1 + 4 + 8 = 14 bytes. Fourteen stored bytes include the mask, so
  // the header is one byte short.
  std::vector<uint8_t> bad(s.data.begin(), s.data.begin() + 14);  // 13-byte payload
  EXPECT_FALSE(DecompressTo(bad, 4096, out));
  bad = s.data;
  bad[1] = 1;
  EXPECT_FALSE(DecompressTo(bad, 4096, out));
  bad = s.data;
  // The largest valid value is (4 * 5 + 4) * 9 + 8 = 224.
  bad[2] = 225;  // properties out of range
  EXPECT_FALSE(DecompressTo(bad, 4096, out));
  bad = s.data;
  bad.resize(bad.size() - 5);  // truncated stream
  EXPECT_FALSE(DecompressTo(bad, 4096, out));
  // A hostile dictionary size is not allocated.
  bad = s.data;
  bad[3] = bad[4] = bad[5] = bad[6] = 0xFF;
  ASSERT_TRUE(DecompressTo(bad, 4096, out));
  EXPECT_EQ(out, in);
}

TEST(Compression, SparseDecoderEdges) {
  // Payloads are given without a mask byte. In the first, 0x00 makes 3 zeros and 0xFF asks for 128
  // literals but is cut to the 2 still owed. In the second, 0x7F asks for 130 zeros and is cut to
  // 5. The third stores length 256 against a room of 200. In the fourth, 0x85 wants 6 literals and
  // finds 2. In the fifth, 0x01 makes 4 zeros of 20 and the input ends.
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    size_t capacity;
    bool ok;
    std::vector<uint8_t> expect;
  } cases[] = {
      {"last run 0xFF with two bytes left", {0, 0, 0, 5, 0x00, 0xFF, 7, 8}, 9, true, {0, 0, 0, 7, 8}},
      {"zero run cut to the rest", {0, 0, 0, 7, 0x81, 1, 2, 0x7F}, 9, true, {1, 2, 0, 0, 0, 0, 0}},
      {"stored length above the capacity", {0, 0, 1, 0, 0x7F, 0x7F}, 200, false, {}},
      {"literal run past the payload", {0, 0, 0, 20, 0x85, 1, 2}, 30, false, {}},
      {"runs end before the stored length", {0, 0, 0, 20, 0x01}, 30, false, {}},
      {"payload below 5 bytes", {0, 0, 0, 0}, 30, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.capacity + 8, 0xCD);
    size_t length = c.capacity;
    bool ok = System_GrComp::DecompressSparse(out.data(), length, c.payload.data(), c.payload.size());
    EXPECT_EQ(ok, c.ok) << c.name;
    for (size_t i = c.capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCD) << c.name;
    if (ok) {
      // length must come back as the stored length, not as the larger capacity offered.
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), c.expect) << c.name;
    }
  }
}

TEST(CompressionThreads, ParallelCodersKeepTheirScratch) {
  std::vector<std::thread> threads;
  // Each thread touches only its own element, so no lock is needed, and the main thread reads them
  // after the joins.
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      // Odd threads try zlib and even ones LZMA, each with the sparse and zlib chain as rival.
      // Both coders are therefore at work at once, and a block shared between threads would spoil
      // the results.
      std::vector<CompressionMethod> list = {{static_cast<uint8_t>(t % 2 ? 0x02 : 0x12), 0}, {0x22, 1}};
      for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> in = MakeData(i % 2 ? Kind::Text : Kind::ZeroRuns, 4096 + i * 100, t);
        std::vector<uint8_t> out(in.size());
        size_t length = in.size();
        bool checksum;
        if (!System_GrComp::Compress(out.data(), length, checksum, in.data(), in.size(), list.size(), list.data())) {
          ++failures[t];
          continue;
        }
        std::vector<uint8_t> back(in.size());
        size_t backLength = in.size();
        if (!System_GrComp::Decompress(back.data(), backLength, out.data(), length) || back != in) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace

namespace {

TEST(CompressionScratch, ArenaThenAllocator) {
  uint8_t* block = CompressionScratch::Get();
  // Get may return null when the thread-local slot is missing, and the pointer checks below need a
  // real block.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(CompressionScratch::Get(), block);  // one block per thread
  CompressionScratch::Reset(block);
  auto* a = static_cast<uint8_t*>(CompressionScratch::Allocate(block, 5));
  auto* b = static_cast<uint8_t*>(CompressionScratch::Allocate(block, 8));
  EXPECT_EQ(a, block);
  EXPECT_EQ(b, block + 8);                                                          // rounded up to 4
  // The two requests above took 8 + 8 = 16 bytes, so a request for the full arena size no longer
  // fits and goes to the allocator.
  void* big = CompressionScratch::Allocate(block, CompressionScratch::kArenaSize);  // no longer fits
  auto* p = static_cast<uint8_t*>(big);
  EXPECT_TRUE(p < block || p >= block + CompressionScratch::kBlockSize);
  ScratchAwareFree(block, a);  // inside the arena: ignored
  ScratchAwareFree(block, big);
  CompressionScratch::Reset(block);
  // After Reset the next request starts at the block's first byte again, whether or not the
  // earlier pieces were freed.
  EXPECT_EQ(CompressionScratch::Allocate(block, 16), block);
  uint8_t* other = nullptr;
  // Joined before the comparison, so other is set. This thread still holds its own block, so the
  // two addresses cannot coincide.
  std::thread([&] { other = CompressionScratch::Get(); }).join();
  EXPECT_NE(other, block);
}

}  // namespace

namespace {

TEST(CompressionStreams, ReadWriteOverflowAndReferences) {
  const uint8_t source[5] = {1, 2, 3, 4, 5};
  CInStreamMemory* in = CInStreamMemory::Create(source, sizeof source);
  uint8_t buf[8] = {};
  uint32_t got = 0;
  EXPECT_EQ(in->Read(buf, 3, &got), kStreamOk);
  EXPECT_EQ(got, 3u);
  // Asks for 8 bytes with only 5 left in buf. That does no harm because the stream has just 2 more
  // to give.
  EXPECT_EQ(in->Read(buf + 3, 8, &got), kStreamOk);
  EXPECT_EQ(got, 2u);  // what was left
  // The end of the data is reported as success with a count of 0, not as an error.
  EXPECT_EQ(in->Read(buf, 8, &got), kStreamOk);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(std::memcmp(buf, source, 5), 0);

  void* object = nullptr;
  EXPECT_EQ(in->QueryInterface(kIidUnknown, &object), kStreamOk);
  EXPECT_EQ(object, in);
  InterfaceId other{1, 2, 3, {}};
  // A refused query clears the pointer and takes no reference, as the count returned below
  // confirms.
  EXPECT_EQ(in->QueryInterface(other, &object), kStreamNoInterface);
  EXPECT_EQ(object, nullptr);
  // Release returns the references that remain: Create gave one and the successful query a second,
  // so one is left.
  EXPECT_EQ(in->Release(), 1u);  // the QueryInterface reference
  EXPECT_EQ(in->AddRef(), 2u);
  EXPECT_EQ(in->Release(), 1u);
  EXPECT_EQ(in->Release(), 0u);  // freed

  uint8_t target[6] = {};
  COutStreamMemory* out = COutStreamMemory::Create(target, sizeof target);
  EXPECT_EQ(out->Write(source, 4, &got), kStreamOk);
  // A write that does not fit is refused whole. The position stays at 4, so the write of 2 bytes
  // below still succeeds and fills the target.
  EXPECT_EQ(out->WriteRepeated(9, 3), kStreamFail);  // 4 + 3 > 6
  EXPECT_TRUE(out->Overflowed());
  EXPECT_EQ(out->WriteRepeated(9, 2), kStreamOk);
  EXPECT_EQ(out->Write(source, 1, &got), kStreamFail);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(out->Position(), 6u);
  const uint8_t expect[6] = {1, 2, 3, 4, 9, 9};
  EXPECT_EQ(std::memcmp(target, expect, 6), 0);
  EXPECT_EQ(out->Release(), 0u);
}

}  // namespace

namespace {

// Sector work of zlib (both ways) and LZMA decoding fits the arena.
TEST(CompressionScratch, SectorsMakeNoAllocatorTraffic) {
  for (size_t size : {4096, 16384, 65536}) {
    std::vector<uint8_t> in = MakeData(Kind::Text, size);
    // Made before the counter is read, so whatever the LZMA encoder asks of the allocator is not
    // counted.
    Stored lzma = CompressList(in, {{0x12, 0}});
    // The counter is per thread and keeps its value across calls, so only the difference matters.
    uint64_t before = CompressionScratch::AllocatorFallbacks();
    for (uint8_t level : {0, 1, 2}) {
      Stored z = CompressList(in, {{0x02, level}});
      std::vector<uint8_t> back;
      ASSERT_TRUE(DecompressTo(z.data, size, back));
    }
    std::vector<uint8_t> back;
    ASSERT_TRUE(DecompressTo(lzma.data, size, back));
    EXPECT_EQ(CompressionScratch::AllocatorFallbacks(), before) << size;
  }
}

}  // namespace
