/*
 * Checks the digests, checksums and string hashes against published values, fixed results and the
 * md5sum and sha1sum tools. SHA-1 has two code paths behind one process-wide switch, so its tests
 * loop over the paths this CPU offers, set the switch and run the same checks on each, while a
 * guard object puts the switch back at the end. The same input is fed whole, in two parts, in
 * uneven pieces and at odd addresses, and has to give one digest. Random input comes from fixed
 * seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Corvane/Sys/Hash.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;

namespace {

// Writes two lowercase digits per byte, high half first, so 0x0F gives "0f". The expected strings
// in this file must be lowercase to match.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string Md5Hex(const void* data, size_t n) {
  Md5Digest dg;
  Md5Compute(&dg, data, n);
  return Hex(dg.bytes, 16);
}

std::string Sha1Hex(const void* data, size_t n) {
  uint8_t dg[20];
  Sha1Compute(dg, data, n);
  return Hex(dg, 20);
}

// The SHA-1 paths to run a test on: the CPU's instructions when it has them,
// then the portable rounds. Restores the start-up choice at the end.
class Sha1Paths {
 public:
  Sha1Paths() : saved_(Sha1UsesInstructions()) {}
  // Runs on an early return from a failed ASSERT too, so later tests don't inherit a forced path.
  ~Sha1Paths() { Sha1AllowInstructions(saved_); }
  // Leaves out true when the CPU lacks the instructions, because Use(true) would then fail its own
  // check.
  std::vector<bool> Each() const {
    if (Sha1CpuHasInstructions()) return {true, false};
    return {false};
  }
  // Switches the whole process and checks that the switch took effect, so a test can't run the
  // same path twice unnoticed. The returned name goes into failure messages.
  static const char* Use(bool instructions) {
    Sha1AllowInstructions(instructions);
    EXPECT_EQ(Sha1UsesInstructions(), instructions);
    return instructions ? "SHA instructions" : "portable rounds";
  }

 private:
  bool saved_;
};

// A fixed 200-byte input whose digests were taken with an independent tool.
std::vector<uint8_t> Pattern200() {
  // The cast wraps modulo 256: index 36 gives 255 and index 37 gives 262 - 256 = 6. As 7 is odd,
  // all 200 bytes differ, so a dropped or swapped byte changes the input.
  std::vector<uint8_t> v(200);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

}  // namespace

// The last two texts are 62 and 80 bytes long. The first fits in a 64-byte block but its padding
// does not, and the second is itself longer than a block.
TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text, std::strlen(c.text)), c.digest) << c.text;
}

namespace {
// Runs on whichever path the caller has selected. It returns void because ASSERT macros need that.
void Fips180VectorsOnThisPath() {
  EXPECT_EQ(Sha1Hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // At 56 bytes, one padding byte and the 8-byte length make 65, one too many for a block, so the
  // padding spills into a second one.
  const char* t56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  ASSERT_EQ(std::strlen(t56), 56u);
  EXPECT_EQ(Sha1Hex(t56, 56), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Exactly 15625 blocks of 64 bytes, so the padding fills a block of its own.
  std::string million(1000000, 'a');
  EXPECT_EQ(Sha1Hex(million.data(), million.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // The same fed in uneven pieces.
  Sha1Context ctx;
  Sha1Init(&ctx);
  size_t done = 0;
  // The pieces are 1, 4, 13, 40 and so on up to 9841, then 29524 % 9973 = 9578. They rarely end on
  // a block boundary, which exercises the carried-over partial block. The min cuts the last piece
  // to what is left.
  for (size_t piece = 1; done < million.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece % 9973, million.size() - done);
    Sha1Update(&ctx, million.data() + done, n);
    done += n;
  }
  uint8_t dg[20];
  Sha1Final(&ctx, dg);
  EXPECT_EQ(Hex(dg, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Sha1Hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
}  // namespace

TEST(Sha1, Fips180Vectors) {
  Sha1Paths paths;
  for (bool instructions : paths.Each()) {
    // Adds the path's name to failures inside the shared body, which would otherwise look alike
    // for both paths.
    SCOPED_TRACE(Sha1Paths::Use(instructions));
    Fips180VectorsOnThisPath();
  }
}

TEST(Checksums, PublishedValues) {
  // The last argument is the running value to continue from: a fresh CRC-32 starts at 0 and a
  // fresh Adler-32 at 1.
  EXPECT_EQ(Crc32("123456789", 9, 0), 0xCBF43926u);
  EXPECT_EQ(Adler32("Wikipedia", 9, 1), 0x11E60398u);
  // A null pointer has to give 0 even with a length of 5, without being read.
  EXPECT_EQ(Crc32(nullptr, 5, 0), 0u);
  EXPECT_EQ(Crc32("", 0, 0), 0u);
  EXPECT_EQ(Adler32("", 0, 1), 1u);
}

namespace {
void EverySplitPointOf200BytesOnThisPath() {
  const auto data = Pattern200();
  const std::string md5 = "4c79b81ac94bad7a875519ce6b964c66";
  const std::string sha1 = "892b673ca3c696ab13ab8aab3cf3abfbc3aaeb3b";
  // Asserted on the whole input first, so a wrong digest stops here instead of failing again at
  // each of the 201 splits.
  ASSERT_EQ(Md5Hex(data.data(), data.size()), md5);
  ASSERT_EQ(Sha1Hex(data.data(), data.size()), sha1);
  ASSERT_EQ(Crc32(data.data(), 200, 0), 0x0FF16903u);
  ASSERT_EQ(Adler32(data.data(), 200, 1), 0xFCDC5F7Du);
  // Both ends are included, so the first or the second part is empty once.
  for (size_t split = 0; split <= data.size(); ++split) {
    Md5Context m;
    Md5Init(&m);
    Md5Update(&m, data.data(), split);
    // A copy of the running state finishes the same way as the original.
    Md5Context m2 = m;
    Md5Update(&m, data.data() + split, data.size() - split);
    Md5Update(&m2, data.data() + split, data.size() - split);
    Md5Digest d, d2;
    Md5Final(&m, &d);
    Md5Final(&m2, &d2);
    EXPECT_EQ(Hex(d.bytes, 16), md5) << split;
    EXPECT_TRUE(Md5Digest::Equals(d, d2));

    Sha1Context s;
    Sha1Init(&s);
    Sha1Update(&s, data.data(), split);
    // Taken between the two updates: if the copy shared a buffer with the original, feeding both
    // would spoil one of the digests.
    Sha1Context s2 = s;
    Sha1Update(&s, data.data() + split, data.size() - split);
    Sha1Update(&s2, data.data() + split, data.size() - split);
    uint8_t h[20], h2[20];
    Sha1Final(&s, h);
    Sha1Final(&s2, h2);
    EXPECT_EQ(Hex(h, 20), sha1) << split;
    EXPECT_EQ(0, std::memcmp(h, h2, 20));

    // The checksum of the first part is the starting value for the second, and the result must
    // equal that of the whole input.
    EXPECT_EQ(Crc32(data.data() + split, 200 - split, Crc32(data.data(), split, 0)), 0x0FF16903u);
    EXPECT_EQ(Adler32(data.data() + split, 200 - split, Adler32(data.data(), split, 1)), 0xFCDC5F7Du);
  }
}
}  // namespace

TEST(Digests, EverySplitPointOf200Bytes) {
  Sha1Paths paths;
  for (bool instructions : paths.Each()) {
    SCOPED_TRACE(Sha1Paths::Use(instructions));
    EverySplitPointOf200BytesOnThisPath();
  }
}

// Needs md5sum and sha1sum on the machine. Without one of them no line can be read from the pipe,
// and the test fails at the fgets check.
TEST(Digests, RandomFilesMatchCommandLineTools) {
  TestSupport::TempDir dir;
  std::mt19937 rng(12345);
  // Chosen around the padding limits: 55 bytes plus 1 and 8 fill one block exactly, while 56 need
  // a second; 119 and 120 do the same one block later. The large sizes give long runs of whole
  // blocks.
  const size_t sizes[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 4097, 65536 + 13, 1 << 20, 10 * 1024 * 1024};
  Sha1Paths paths;
  for (size_t size : sizes) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string path = dir.WriteFile("f" + std::to_string(size), data);
    for (const char* tool : {"md5sum", "sha1sum"}) {
      const std::string cmd = std::string(tool) + " '" + path + "'";
      FILE* p = popen(cmd.c_str(), "r");
      ASSERT_NE(p, nullptr);
      char line[128] = {};
      ASSERT_NE(fgets(line, sizeof line, p), nullptr);
      pclose(p);
      // The tools print the digest, then spaces and the file name, so the text up to the first
      // space is the digest.
      const std::string expected(line, std::strcspn(line, " "));
      for (bool instructions : paths.Each()) {
        const char* path = Sha1Paths::Use(instructions);
        // The path makes no difference to MD5; it is simply computed again for each one.
        const std::string got = tool[0] == 'm' ? Md5Hex(data.data(), size) : Sha1Hex(data.data(), size);
        EXPECT_EQ(got, expected) << tool << " " << size << " " << path;
      }
    }
  }
}

// A context may change paths between calls, and input at any alignment and
// in any run of whole and partial blocks gives the same digest.
TEST(Sha1, PathsMixWithinOneContextAtAnyAlignment) {
  Sha1Paths paths;
  std::mt19937 rng(99);
  // The first 16 bytes are not hashed; the message is the 70000 after them.
  std::vector<uint8_t> data(70000 + 16);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // The reference comes from the portable rounds alone, so the mixed runs below are compared with
  // a single path.
  Sha1Paths::Use(false);
  uint8_t reference[20];
  Sha1Compute(reference, data.data() + 16, 70000);
  for (size_t offset = 0; offset < 16; offset += 3) {
    std::vector<uint8_t> shifted(data.begin() + 16, data.end());
    // Puts offset filler bytes in front, so the message starts that far into the vector's storage;
    // offsets run 0, 3, 6, 9, 12, 15.
    shifted.insert(shifted.begin(), offset, 0);
    Sha1Context ctx;
    Sha1Init(&ctx);
    size_t done = 0;
    for (int piece = 0; done < 70000; ++piece) {
      // Changes path with each piece: with two paths, even pieces use the instructions and odd
      // ones the portable rounds.
      Sha1Paths::Use(paths.Each()[piece % paths.Each().size()]);
      // Every third piece is 1 to 40 whole blocks, the others 0 to 199 bytes. The generator isn't
      // reseeded, so each offset gets different cuts.
      const size_t n = std::min<size_t>(70000 - done, piece % 3 == 0 ? 64 * (1 + rng() % 40) : rng() % 200);
      Sha1Update(&ctx, shifted.data() + offset + done, n);
      done += n;
    }
    uint8_t digest[20];
    Sha1Final(&ctx, digest);
    EXPECT_EQ(Hex(digest, 20), Hex(reference, 20)) << offset;
  }
}

TEST(Md5Digest, HexHelpers) {
  Md5Digest d;
  Md5Compute(&d, "abc", 3);
  Md5Digest a, b;
  EXPECT_TRUE(Md5Digest::FromHex(a, "900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_TRUE(Md5Digest::FromHex(b, "900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_TRUE(Md5Digest::Equals(a, d));
  EXPECT_TRUE(Md5Digest::Equals(a, b));
  EXPECT_FALSE(Md5Digest::NotEquals(a, b));
  // A rejected string must leave the target as it was; keep is compared with a after the three
  // failures.
  Md5Digest keep = a;
  EXPECT_FALSE(Md5Digest::FromHex(keep, "900150983cd24fb0d6963f7d28e17f7"));    // 31
  EXPECT_FALSE(Md5Digest::FromHex(keep, "900150983cd24fb0d6963f7d28e17f722"));  // 33
  EXPECT_FALSE(Md5Digest::FromHex(keep, nullptr));
  EXPECT_TRUE(Md5Digest::Equals(keep, a));
  // 32 digits and the terminating zero.
  char hex[33];
  a.ToHex(hex);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(Md5Digest().IsZero());
}

TEST(Fnv1a, Values) {
  // Empty and null input both return the starting value, as no byte is mixed in.
  EXPECT_EQ(Fnv1aHash(""), 0x811C9DC5u);
  EXPECT_EQ(Fnv1aHash(nullptr), 0x811C9DC5u);
  EXPECT_EQ(Fnv1aHash("a"), 0xE40C292Cu);
  EXPECT_EQ(Fnv1aHash("foobar"), 0xBF9CF968u);  // published FNV-1a test value
  EXPECT_EQ(Fnv1aHashN(6, "foobar"), 0xBF9CF968u);
  EXPECT_EQ(Fnv1aHashN(0, nullptr), 0x811C9DC5u);
  EXPECT_EQ(Fnv1aHashUpper("FooBar"), Fnv1aHash("FOOBAR"));
  EXPECT_EQ(Fnv1aHashUpperN(3, "abc"), Fnv1aHash("ABC"));
  StringKey key{"a"};
  EXPECT_EQ(Fnv1aHashStringKey(&key), 0xE40C292Cu);
  EXPECT_EQ(Fnv1aHashStdString(std::string("a")), 0xE40C292Cu);
  // Bytes above 0x7F are unsigned.
  EXPECT_EQ(Fnv1aHash("\xff"), (0x811C9DC5u ^ 0xFFu) * 16777619u);
}

TEST(Lookup3, PublishedDriverVectors) {
  struct Case {
    const char* key;
    uint32_t c, b;  // seeds: primary, secondary
    uint32_t outC, outB;
  } cases[] = {
      {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
      {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
      {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
      {"", 1, 2, 0xDEADBEF2, 0xDEADBEF0},
      {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
      {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
      {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
  };
  for (const auto& t : cases) {
    // Both arguments are read as seeds and overwritten with the two results, so they are set anew
    // for each case. For an empty key the seeds are just added: with 1 and 2, c is 0xdeadbeef + 1
    // + 2 = 0xDEADBEF2 and b is 0xdeadbeef + 1 = 0xDEADBEF0.
    uint32_t c = t.c, b = t.b;
    Lookup3Hash(t.key, std::strlen(t.key), &c, &b);
    EXPECT_EQ(c, t.outC) << t.key << " " << t.c << " " << t.b;
    EXPECT_EQ(b, t.outB) << t.key << " " << t.c << " " << t.b;
  }
  // Must equal the primary result above for the same seed with a secondary seed of 0.
  EXPECT_EQ(Lookup3HashLittle("Four score and seven years ago", 30, 0), 0x17770551u);
  EXPECT_EQ(Lookup3HashLittle("Four score and seven years ago", 30, 1), 0xcd628161u);
}

TEST(Lookup3, SameResultAtEveryAlignmentAndNoReadPastKey) {
  std::mt19937 rng(7);
  std::vector<uint8_t> source(64);
  for (auto& b : source) b = static_cast<uint8_t>(rng());
  // The hash takes 12 bytes at a time, so lengths up to 40 meet each possible tail size several
  // times.
  for (size_t len = 0; len <= 40; ++len) {
    uint32_t refC = 1, refB = 2;
    {
      // Exact-size heap copy: ASan flags any byte read past the key.
      std::vector<uint8_t> exact(source.begin(), source.begin() + static_cast<long>(len));
      Lookup3Hash(exact.data(), len, &refC, &refB);
    }
    for (size_t offset = 0; offset < 4; ++offset) {
      // The block ends where the key ends, whatever the offset, so a read past the key also leaves
      // the allocation.
      auto* block = new uint8_t[len + offset];
      std::memcpy(block + offset, source.data(), len);
      uint32_t c = 1, b = 2;
      Lookup3Hash(block + offset, len, &c, &b);
      delete[] block;
      EXPECT_EQ(c, refC) << len << "/" << offset;
      EXPECT_EQ(b, refB) << len << "/" << offset;
    }
  }
}
