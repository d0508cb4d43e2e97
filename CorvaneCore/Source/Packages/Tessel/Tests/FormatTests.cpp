// Golden values of the format constants, the name hashes and the cipher, and
// the header checks and search.

#include <gtest/gtest.h>

#include <cstring>

#include "Format/TqxConstants.h"
#include "Format/TqxFormat.h"
#include "Tests/TqxTestUtil.h"

using namespace System_Tessel;
using namespace TqxTest;
namespace B = TestSupport::Tqx;

// The table is checked as a whole by folding its words into one number, and at three indexes so
// that a failure shows whether single words or just the order or length went wrong.
TEST(TqxFormat, CipherTableGoldenValues) {
  const auto& t = kCipherTable;
  uint32_t sum = 0;
  // Unsigned arithmetic wraps modulo 2^32 by definition. Multiplying before each addition makes
  // the result depend on position, so two swapped words change the sum where a plain total would
  // not.
  for (uint32_t w : t) sum = sum * 31 + w;
  EXPECT_EQ(t[0], 0x50CFBF42u);
  EXPECT_EQ(t[255], 0x351F9A76u);
  EXPECT_EQ(t[1279], 0xBC9FD6B6u);
  EXPECT_EQ(sum, 0x5A38B5A6u);
}

TEST(TqxFormat, NameHashGoldenValues) {
  EXPECT_EQ(TesselHashName(0, ""), kHashSeedH);
  EXPECT_EQ(TesselHashName(0, "(listfile)"), 0x4601F24Eu);
  EXPECT_EQ(TesselHashName(1, "(listfile)"), 0x313004CBu);
  EXPECT_EQ(TesselHashName(2, "(listfile)"), 0xC6361D7Fu);
  EXPECT_EQ(TesselHashName(3, "(listfile)"), 0x03E2D149u);
  EXPECT_EQ(TesselHashName(1, "data\\file.txt"), 0x3E3EFBC0u);
  // The name mixes upper case and a forward slash, so this value also pins the folding, not just
  // the mixing of characters.
  EXPECT_EQ(ArchiveNameHash64("Data/File.TXT"), 0xBF8BF2417428BC7Eull);
  EXPECT_EQ(ArchiveNameHash64(nullptr), ArchiveNameHash64(""));
}

TEST(TqxFormat, CipherGoldenValues) {
  uint8_t block[12];
  for (int i = 0; i < 12; ++i) block[i] = static_cast<uint8_t>(i);
  // Twelve bytes are three whole 32-bit words, read back below as little-endian. The first plain
  // word, from bytes 0, 1, 2, 3, is 0x03020100.
  TesselEncipherBlock(kHashTableKey, block, sizeof block);
  EXPECT_EQ(LoadLE32(block), 0x1D9BF2B9u);
  EXPECT_EQ(LoadLE32(block + 4), 0x08E8EA9Cu);
  EXPECT_EQ(LoadLE32(block + 8), 0xB5D91006u);
  // Deciphering works in place with the same key and must give back 0 to 11.
  TesselDecipher(kHashTableKey, block, sizeof block);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(block[i], i);
}

// Pins the constants apart from the code that uses them. If a golden test above fails while this
// one passes, look at the algorithm or the table rather than at a constant.
TEST(TqxFormat, FixedValues) {
  EXPECT_EQ(kHeaderMagic, 0x1A585154u);
  EXPECT_EQ(kUserDataMagic, 0x1B585154u);
  EXPECT_EQ(kCipherTableSeed, 0x7D3A91C45E28B06Full);
  EXPECT_EQ(kHashSeedH, 0x4C1F0B37u);
  EXPECT_EQ(kHashSeedS, 0xA3E96D21u);
  EXPECT_EQ(kMixMultiplier, 0x2Du);
  EXPECT_EQ(kMixAddend, 0x2B7E1516u);
  EXPECT_EQ(kKeyShiftRight, 13u);
  EXPECT_EQ(kKeyShiftLeft, 19u);
  EXPECT_EQ(kKeyConstant, 0x6D2B79F5u);
  EXPECT_EQ(kHashTableKey, 0x8F1BBCDCu);
  EXPECT_EQ(kBlockTableKey, 0x5A827999u);
}

TEST(TqxFormat, HashesFoldCaseAndSlashesAndMatchTheTestBuilder) {
  for (uint32_t type = 0; type < 4; ++type) {
    EXPECT_EQ(TesselHashName(type, "DATA/File.txt"), TesselHashName(type, "data\\file.TXT"));
    // Other tests look up names in archives made by the test builder, which has its own hash
    // function. If the two disagreed, those lookups would fail for a reason unrelated to what they
    // test.
    EXPECT_EQ(TesselHashName(type, "Some\\Name.bin"), B::HashName(type, "Some\\Name.bin"));
  }
  // The type picks a different hash of the same name, so the results for one name can serve as
  // independent checks.
  EXPECT_NE(TesselHashName(1, "a"), TesselHashName(2, "a"));
  EXPECT_EQ(ArchiveNameHash64("DATA/File.txt"), ArchiveNameHash64("data\\file.TXT"));
  // The names have 300 and 262 characters and share just their first 259. Equal hashes mean that
  // nothing from the 260th character on is counted, since there one has 'a' and the other 'z'.
  std::string longA(300, 'a'), longB = std::string(259, 'a') + "zzz";
  EXPECT_EQ(ArchiveNameHash64(longA.c_str()), ArchiveNameHash64(longB.c_str()));
}

TEST(TqxFormat, CipherRoundTripsAndKeepsTheTail) {
  std::mt19937 rng(5);
  // 103 bytes are 25 whole words, 100 bytes, plus a tail of 3 that the cipher must leave as it is.
  std::string plain = RandomBytes(rng, 103, false);
  std::string work = plain;
  B::EncipherWords(0x12345678, reinterpret_cast<uint8_t*>(work.data()), work.size());
  EXPECT_EQ(work.substr(100), plain.substr(100));
  EXPECT_NE(work.substr(0, 100), plain.substr(0, 100));
  std::string mine = plain;
  // The library and the builder must encipher to the same bytes. A round trip within one of them
  // would not notice an error made alike in both directions.
  TesselEncipherBlock(0x12345678, mine.data(), mine.size());
  EXPECT_EQ(mine, work);
  TesselDecipher(0x12345678, work.data(), work.size());
  EXPECT_EQ(work, plain);
}

namespace {
// Makes a version 1 header with the matching size of 44 and leaves the other fields at their
// defaults. Positions count from the start of the header, not of the file. Inside this function
// the parameter B hides the namespace alias B.
TqxHeader V1(uint32_t H, uint32_t B, uint32_t nH, uint32_t nB, uint64_t X = 0) {
  TqxHeader h;
  h.magic = kHeaderMagic;
  h.headerSize = 44;
  h.formatVersion = 1;
  h.hashTablePos = H;
  h.blockTablePos = B;
  h.hashTableCount = nH;
  h.blockTableCount = nB;
  h.extBlockTablePos = X;
  return h;
}
}  // namespace

// The extent is the archive's length from its header, or -1 for a header to reject. Both tables
// have 16-byte entries: a block table at 300 with 2 entries ends at 300 + 2 * 16 = 332. An
// extended table adds 2 bytes per block entry, so one at 332 ends at 336, and one at 398 would end
// at 402, past the 400 bytes of the file.
TEST(TqxFormat, ExtentCases) {
  struct Case {
    TqxHeader h;
    // P is the header's position in the file and F the file's size. With P = 1024 and F = 1424,
    // 400 bytes remain, so the result is the same 332 as for a header at 0.
    uint64_t P, F;
    int64_t extent;
  } cases[] = {
      {V1(44, 300, 16, 2), 0, 400, 332},
      {V1(44, 300, 16, 2), 0, 310, 310},              // block table cut by the file end: extent clamps
      {V1(0, 300, 16, 2), 0, 400, -1},                // no hash table position
      {V1(500, 600, 16, 2), 0, 400, -1},              // hash table beyond the file
      {V1(300, 200, 16, 2), 0, 400, -1},              // block table before the hash table
      {V1(44, 44 + 16 * 16 + 1, 16, 2), 0, 400, -1},  // block table behind the end of the hash table
      {V1(44, 100, 16, 2), 0, 400, 132},              // compressed hash table
      {V1(44, 300, 16, 2, 332), 0, 400, 336},         // extended table
      {V1(44, 300, 16, 2, 290), 0, 400, -1},          // extended table before the block table
      {V1(44, 300, 16, 2, 398), 0, 400, -1},          // extended table runs past the file
      {V1(44, 300, 16, 2), 1024, 1424, 332},
      {V1(44, 300, 16, 2), 2000, 1424, -1},
  };
  // A hash table of 16 slots at 44 fills 256 bytes and ends at 300. A block table at 301 leaves a
  // gap and is refused, while one at 100 leaves just 56 bytes, which is accepted as a compressed
  // hash table.
  for (const auto& c : cases) EXPECT_EQ(ArchiveComputeExtent(c.h, c.P, c.F), c.extent) << c.h.hashTablePos;
}

TEST(TqxFormat, HeaderSizeFitsTheVersion) {
  TqxHeader h = V1(44, 300, 16, 2);
  struct Case {
    uint16_t version;
    uint32_t size;
    bool valid;
  } cases[] = {{0, 32, true}, {0, 44, false}, {1, 44, true}, {1, 32, false}, {2, 64, true}, {2, 40, false}};
  // Version and size are judged as a pair: 44 bytes are right for version 1 and wrong for version
  // 0. The table positions stay the same throughout, so they can't cause a difference.
  for (const auto& c : cases) {
    h.formatVersion = c.version;
    h.headerSize = c.size;
    EXPECT_EQ(TqxHeaderSizeValid(h), c.valid) << c.version << "/" << c.size;
  }
}

namespace {
// Serves the search from memory and counts the calls, so a test can check how often the search
// reads as well as what it finds.
class StringSource : public TqxSearchSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  // Reading at or past the end is a success with fewer bytes, down to 0, and not an error. The
  // caller has to look at *got.
  bool Read(uint64_t position, void* buffer, uint32_t count, uint32_t* got, bool*) override {
    ++reads;
    *got = position >= s_.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, s_.size() - position));
    // The position is clamped to the size because a pointer beyond the end of the string may not
    // even be formed, although *got is 0 in that case.
    std::memcpy(buffer, s_.data() + std::min<uint64_t>(position, s_.size()), *got);
    return true;
  }
  int reads = 0;

 private:
  std::string s_;
};

// Uses a fresh source for each search, so the read count covers this one call. Pass null for reads
// when the count doesn't matter.
TqxSearchResult Search(const std::string& bytes, uint32_t flags, TqxSearchOutcome* out, int* reads = nullptr) {
  StringSource source(bytes);
  TqxSearchResult r = TqxSearchHeader(source, bytes.size(), flags, out);
  if (reads) *reads = source.reads;
  return r;
}
}  // namespace

TEST(TqxFormat, HeaderSearchCases) {
  const std::string archive = B::BuildArchive({{"a.txt", "hello"}});
  const std::string second = B::BuildArchive({{"b.txt", "world"}});
  std::string padded = std::string(1536, 'x') + archive;
  // The padding brings the second archive to the next multiple of 512. An archive of 700 bytes
  // gets 512 - 188 = 324, which puts the second at 1024. If the size is already a multiple, a full
  // 512 bytes are added, which still ends on a boundary.
  std::string two = archive + std::string(512 - archive.size() % 512, '\0') + second;
  const uint64_t secondAt = archive.size() + (512 - archive.size() % 512);
  // 700 is 512 + 188, so the header lies between two boundaries and the search must pass it by.
  std::string odd = std::string(700, 'x') + archive;
  // The user data block takes 12 bytes, and 12 + 688 = 700. The header is off the boundaries
  // again, but this time the block's offset of 700 leads to it.
  std::string viaUserData = B::UserDataBlock(100, 700) + std::string(688, 'u') + archive;
  // An offset of 0 leads back to the block itself, so following it without a check would loop for
  // ever. The real archive is at 12 + 600 = 612, off the boundaries, and so can't be found by
  // scanning either.
  std::string selfLoop = B::UserDataBlock(0, 0) + std::string(600, 'u') + archive;

  struct Case {
    const char* what;
    const std::string* bytes;
    // 0x8 looks at the start of the file alone but still follows user data there, and 0x20 takes
    // the last archive instead of the first. Together they are refused, even with an archive at 0.
    uint32_t flags;
    TqxSearchResult result;
    uint64_t position;
  } cases[] = {
      {"at 0", &archive, 0, TqxSearchResult::kFound, 0},
      {"at 1536", &padded, 0, TqxSearchResult::kFound, 1536},
      {"at 1536, no search", &padded, 0x8, TqxSearchResult::kNotArchive, 0},
      {"two archives: first", &two, 0, TqxSearchResult::kFound, 0},
      {"two archives: last", &two, 0x20, TqxSearchResult::kFound, secondAt},
      {"one archive: last", &archive, 0x20, TqxSearchResult::kFound, 0},
      {"0x8 and 0x20", &archive, 0x28, TqxSearchResult::kNotArchive, 0},
      {"not on a boundary", &odd, 0, TqxSearchResult::kNotArchive, 0},
      {"through user data", &viaUserData, 0, TqxSearchResult::kFound, 700},
      {"user data with no search", &viaUserData, 0x8, TqxSearchResult::kFound, 700},
      {"user data that does not advance", &selfLoop, 0, TqxSearchResult::kNotArchive, 0},
  };
  for (const auto& c : cases) {
    TqxSearchOutcome out;
    EXPECT_EQ(Search(*c.bytes, c.flags, &out), c.result) << c.what;
    // The position of a rejected case is just a filler in the table, so it is compared on success
    // alone.
    if (c.result == TqxSearchResult::kFound) {
      EXPECT_EQ(out.headerPosition, c.position) << c.what;
    }
  }
  TqxSearchOutcome out;
  ASSERT_EQ(Search(viaUserData, 0, &out), TqxSearchResult::kFound);
  EXPECT_TRUE(out.hasUserData);
  // The user data begins right behind the 12 bytes of the block's own fields.
  EXPECT_EQ(out.userDataPosition, 12u);
  EXPECT_EQ(out.userDataSize, 100u);
}

TEST(TqxFormat, HeaderSearchReadsWindowsOnce) {
  // 64 KiB of junk: 16 windows of 4096 bytes, each 512-byte boundary looked at in place.
  std::string junk(65536, 'j');
  TqxSearchOutcome out;
  int reads = 0;
  EXPECT_EQ(Search(junk + B::BuildArchive({{"a", "b"}}), 0, &out, &reads), TqxSearchResult::kFound);
  // The junk takes 16 reads and the archive begins in the 17th window, which leaves one read to
  // spare. A read for each boundary would need 128 for the junk alone.
  EXPECT_LE(reads, 18);
}

TEST(TqxFormat, InvalidHeadersAreRejected) {
  // Builds a small archive whose header is changed by the given function, so each case differs
  // from a good archive in the edited fields alone.
  auto build = [](std::function<void(B::RawHeader&)> edit) {
    B::BuildOptions o;
    o.editHeader = edit;
    return B::BuildArchive({{"a", "b"}}, o);
  };
  struct Case {
    const char* what;
    std::function<void(B::RawHeader&)> edit;
  } cases[] = {
      {"hash position 0", [](B::RawHeader& h) { h.hashPos = 0; }},
      {"block before hash", [](B::RawHeader& h) { h.blockPos = h.hashPos - 4; }},
      {"version 0 with 44 bytes", [](B::RawHeader& h) { h.formatVersion = 0; }},
      {"version 1 with 32 bytes", [](B::RawHeader& h) { h.headerSize = 32; }},
      {"tables beyond the file",
       [](B::RawHeader& h) {
         // Both positions move by the same amount. Their order and distance stay valid, so it is
         // the check against the file's end that has to refuse them.
         h.hashPos += 100000;
         h.blockPos += 100000;
       }},
  };
  for (const auto& c : cases) {
    TqxSearchOutcome out;
    EXPECT_EQ(Search(build(c.edit), 0, &out), TqxSearchResult::kNotArchive) << c.what;
  }
  TqxSearchOutcome out;
  // The counterpart to the cases above: version and size change together to a matching pair, and
  // the archive is accepted. This shows that editing a header is not in itself what gets an
  // archive rejected.
  EXPECT_EQ(Search(build([](B::RawHeader& h) {
                     h.formatVersion = 2;
                     h.headerSize = 64;
                   }),
                   0, &out),
            TqxSearchResult::kFound);
}
