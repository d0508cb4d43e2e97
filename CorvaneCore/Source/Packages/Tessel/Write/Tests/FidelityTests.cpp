// Archives this writer makes are the format's archives: a reader written from
// the format alone (TestSupport/Tqx) reads them byte-identical and finds
// nothing its strict checks object to, under every option set, after the
// first commit and after a later one that removes, replaces and adds files.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "TestSupport/Paths.h"
#include "TestSupport/Tqx/TqxReader.h"
#include "Write/Tests/PreviousWriter.h"
#include "Write/Tests/WriteTestUtil.h"

using namespace TqxTest;
using namespace TqxWriteTest;
namespace T = TestSupport::Tqx;

namespace {

using Methods = std::vector<Corvane::CompressionMethod>;

// Writes archives through the library's GrFile calls and examines the finished files with a
// separate test-side reader, in most tests with the library as well. OptionSets supplies the
// parameters for TqxWriteFidelity, which runs MakeFiles, CreateWith, Put and ExpectFaithful over a
// first commit and then a second. The tests after it each pin one property: list order and flags,
// ciphers, wrapping probe runs, older archives, split writes and a fixed digest. An archive has to
// be closed before the test-side reader loads it, because closing is what commits it to disk.
struct OptionSet {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores. It also seeds the random content.
  std::string label;
  uint32_t sector = 4096;
  Methods methods = {{0x02, 0}};
  uint32_t userData = 0;
  uint32_t checksumFlags = 0x1;
  bool times = false;
  bool compressTables = false;
  uint32_t chunk = 0;        // write in pieces of this size
  uint32_t cipherFlags = 0;  // 0x10000 or 0x30000 on every compressed file
};

// Ten method lists at three sector sizes give 30 sets, nine more vary the other options, and the
// two cipher forms over the same grid give 60: 99 in all.
std::vector<OptionSet> OptionSets() {
  std::vector<OptionSet> sets;
  // A value can join methods in one entry: 0x22 is 0x20 and 0x02 together. SparseOrZlib instead
  // names the same two as separate entries, so both forms are covered.
  const std::vector<std::pair<std::string, Methods>> lists = {
      {"Stored", {}},
      {"Zlib", {{0x02, 0}}},
      {"ZlibBest", {{0x02, 1}}},
      {"Sparse", {{0x20, 0}}},
      {"Bzip2", {{0x10, 0}}},
      {"Lzma", {{0x12, 0}}},
      {"SparseZlib", {{0x22, 0}}},
      {"SparseBzip2", {{0x30, 0}}},
      {"SparseOrZlib", {{0x20, 0}, {0x02, 0}}},
      {"ZlibBzip2Lzma", {{0x02, 2}, {0x10, 0}, {0x12, 0}}},
  };
  for (uint32_t sector : {512u, 4096u, 65536u})
    for (const auto& [name, methods] : lists) {
      OptionSet o;
      o.label = name + std::to_string(sector);
      o.sector = sector;
      o.methods = methods;
      sets.push_back(o);
    }
  for (uint32_t userData : {100u, 500u, 600u}) {
    OptionSet o;
    o.label = "UserData" + std::to_string(userData);
    o.userData = userData;
    sets.push_back(o);
  }
  // The sets above all keep the default of 1, so these add 0, 4 and 5, the last being 1 and 4
  // together.
  for (uint32_t sums : {0u, 4u, 5u}) {
    OptionSet o;
    o.label = "ChecksumFlags" + std::to_string(sums);
    o.checksumFlags = sums;
    sets.push_back(o);
  }
  {
    OptionSet o;
    o.label = "TimesAndCompressedTables";
    o.times = o.compressTables = true;
    sets.push_back(o);
  }
  // With the default 4096-byte sector, pieces of 1000 run across a boundary in the fifth write,
  // from 4000 to 5000, while pieces of 4096 end exactly on one each time.
  for (uint32_t chunk : {1000u, 4096u}) {
    OptionSet o;
    o.label = "Chunks" + std::to_string(chunk);
    o.chunk = chunk;
    o.methods = {{0x20, 0}, {0x02, 0}};
    sets.push_back(o);
  }
  for (uint32_t cipher : {0x10000u, 0x30000u})
    for (uint32_t sector : {512u, 4096u, 65536u})
      for (const auto& [name, methods] : lists) {
        OptionSet o;
        // The prefix keeps these labels apart from those of the first grid, which joins the same
        // names and sector sizes.
        o.label = std::string(cipher == 0x10000u ? "Enciphered" : "KeyAdjusted") + name + std::to_string(sector);
        o.sector = sector;
        o.methods = methods;
        o.cipherFlags = cipher;
        o.checksumFlags = 0x5;  // CRC-32 and MD5 in "(attributes)"
        // At 512-byte sectors each full piece of 700 covers one sector and 188 bytes more, so
        // writes stop inside a sector; the larger sectors get each file in one write.
        o.chunk = sector == 512 ? 700 : 0;
        sets.push_back(o);
      }
  return sets;
}

// The kinds differ in how well they pack: noise, text from a small alphabet, mostly zeros, and a
// regular pattern. The result depends on the state of rng, so adding or moving a call changes the
// data of the calls after it.
std::string Content(std::mt19937& rng, size_t n, int kind) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    switch (kind % 4) {
      case 0:
        s[i] = static_cast<char>(rng());
        break;
      case 1:
        // The string has 11 characters, eight letters, two spaces and a newline, so the remainder
        // never reaches its closing null.
        s[i] = "abcdefgh  \n"[rng() % 11];
        break;
      case 2:
        s[i] = rng() % 50 == 0 ? static_cast<char>(rng()) : '\0';
        break;
      default:
        // Runs of seven equal bytes: positions 0 to 6 hold 0, 7 to 13 hold 1, and the pattern
        // starts over after 1792 bytes. No random number is drawn.
        s[i] = static_cast<char>((i / 7) & 0xFF);
    }
  }
  return s;
}

// The bytes a file must read back as, with the flags it is created with.
struct Written {
  std::string data;
  uint32_t flags;
};

// Files of every size class, with names that a byte-wise and a case-blind
// order put in different orders.
std::map<std::string, Written> MakeFiles(const OptionSet& o, std::mt19937& rng) {
  const uint32_t s = o.sector;
  // Sizes follow the sector. At 4096, "Data\Y.txt" has 12305 bytes, three full sectors and 17
  // more; "data\z.txt" and "dataa" end exactly on a boundary; "big.txt" leaves a single byte for
  // its tenth sector.
  const std::vector<std::pair<std::string, size_t>> shapes = {
      {"Data\\Y.txt", 3 * s + 17}, {"data\\z.txt", s},      {"data_x", s / 2 + 3},   {"dataa", 2 * s},
      {"Sub\\Deep\\e.bin", 0},     {"sub\\plain.bin", 900}, {"sub\\Empty plain", 0}, {"big.txt", 9 * s + 1},
      {"Z\\one byte", 1},          {"z\\tiny", 7},
  };
  std::map<std::string, Written> files;
  int kind = 0;
  for (const auto& [name, size] : shapes) {
    // The word "plain" in a name is what turns off compression and cipher, so renaming such a file
    // changes what is tested. One of the two is empty, to set against the empty file created with
    // flags.
    const bool plain = name.find("plain") != std::string::npos;
    uint32_t flags = plain ? 0 : 0x200 | o.cipherFlags;
    // The kinds take turns in the order of the shapes, but the files are later written in the
    // map's byte order, where "Z\tiny" comes before "big.txt".
    files[name] = {Content(rng, size, kind++), flags};
  }
  return files;
}

uint32_t CreateWith(const std::string& path, const OptionSet& o) {
  uint32_t a = Create(path, o.sector, o.userData, o.compressTables);
  // EXPECT is used because ASSERT can stand only in a function that returns nothing.
  EXPECT_TRUE(GrFileSetArchiveInitialData(a, static_cast<uint32_t>(o.methods.size()), o.methods.data()));
  EXPECT_TRUE(GrFileSetChecksumFlags(a, o.checksumFlags));
  return a;
}

bool Put(uint32_t a, const std::string& name, const Written& w, const OptionSet& o, uint64_t time) {
  System_Tessel::IOUnitHandle* f = nullptr;
  if (!GrFileCreateFile(a, name.c_str(), static_cast<uint32_t>(w.data.size()), w.flags, &f)) return false;
  bool ok = true;
  // A chunk of 0 means one write for the whole file. The minimum of 1 keeps the step above zero
  // for an empty file, for which no write is made at all.
  const size_t chunk = o.chunk ? o.chunk : std::max<size_t>(w.data.size(), 1);
  for (size_t p = 0; p < w.data.size() && ok; p += chunk)
    ok = GrFileWriteFile(f, w.data.data() + p, static_cast<uint32_t>(std::min(chunk, w.data.size() - p)));
  if (o.times) ok = GrFileSetFileTime(f, time) && ok;
  // The close comes first in the expression so that it runs after a failed write too; the other
  // way round, a false ok would skip it.
  return GrFileCloseFile(f) && ok;
}

// The archive through both readers: the strict checks, every file by the
// test-side reader and by the library.
void ExpectFaithful(const std::string& path, const std::map<std::string, Written>& files) {
  T::ArchiveReader reader;
  // A failing ASSERT leaves only this function; the test that called it goes on.
  ASSERT_TRUE(reader.Load(TestSupport::ReadHostFile(HostOf(path)))) << reader.Error();
  // Each problem becomes a failure of its own, so one run shows them all.
  for (const std::string& problem : reader.StrictCheck()) ADD_FAILURE() << path << ": " << problem;
  uint32_t h = Open(path);
  for (const auto& [name, w] : files) {
    auto got = reader.Read(name);
    ASSERT_TRUE(got.has_value()) << name << ": " << reader.Error();
    // A mismatch prints the name and not the contents; EXPECT_EQ would print both strings, up to
    // 589825 bytes each at 65536-byte sectors.
    EXPECT_TRUE(*got == w.data) << "test-side reader: " << name;
    EXPECT_TRUE(Load(h, name) == w.data) << "library: " << name;
  }
  std::vector<std::string> listed = reader.ListedNames();
  // The loop looks only for expected names, so the count is what would show a left-over one, such
  // as "data_x" after its removal.
  EXPECT_EQ(listed.size(), files.size());
  GrFileCloseArchive(h);
}

class TqxWriteFidelity : public testing::TestWithParam<OptionSet> {};

TEST_P(TqxWriteFidelity, TwoCommitsReadBackThroughAnIndependentReader) {
  const OptionSet& o = GetParam();
  TestSupport::ScopedDataRoot root;
  // The same label gives the same content on every run with one standard library; std::hash may
  // give another seed with a different one.
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(o.label)));
  const std::string path = "C:\\fidelity.tqx";
  std::map<std::string, Written> files = MakeFiles(o, rng);
  uint32_t a = CreateWith(path, o);
  // Raised before each file, so that no two share a time; Put uses it only in sets with times on.
  uint64_t time = 0x01D0000000000000ull;
  for (const auto& [name, w] : files) ASSERT_TRUE(Put(a, name, w, o, ++time)) << name;
  ASSERT_TRUE(GrFileCloseArchive(a));
  ExpectFaithful(path, files);

  // A later commit: a removal leaves a deleted slot, a replacement and an
  // addition land in the same table; the commit rebuilds it all the same.
  ASSERT_TRUE(GrFileOpenArchive(path.c_str(), 0, GRFILE_OPEN_READ_WRITE, &a));
  // The methods and checksum flags are set again on the reopened archive, so that the second
  // commit is made under the same options as the first.
  ASSERT_TRUE(GrFileSetArchiveInitialData(a, static_cast<uint32_t>(o.methods.size()), o.methods.data()));
  ASSERT_TRUE(GrFileSetChecksumFlags(a, o.checksumFlags));
  ASSERT_EQ(GrFileDeleteFile(a, "data_x", 0), 1u);
  files.erase("data_x");
  files["Data\\Y.txt"] = {Content(rng, 2 * o.sector + 5, 1), 0x200 | o.cipherFlags};
  files["DATA\\late.txt"] = {Content(rng, o.sector + 1, 3), 0x200 | o.cipherFlags};
  // The 0x1 goes only with the name that is already in the archive; "DATA\late.txt" is new and
  // does without. The map keeps the flags without it.
  ASSERT_TRUE(Put(a, "Data\\Y.txt", {files["Data\\Y.txt"].data, files["Data\\Y.txt"].flags | 0x1}, o, ++time));
  ASSERT_TRUE(Put(a, "DATA\\late.txt", files["DATA\\late.txt"], o, ++time));
  ASSERT_TRUE(GrFileCloseArchive(a));
  ExpectFaithful(path, files);
}

INSTANTIATE_TEST_SUITE_P(OptionSets, TqxWriteFidelity, testing::ValuesIn(OptionSets()),
                         [](const testing::TestParamInfo<OptionSet>& info) { return info.param.label; });

T::ArchiveReader ReaderOf(const std::string& path) {
  T::ArchiveReader reader;
  EXPECT_TRUE(reader.Load(TestSupport::ReadHostFile(HostOf(path)))) << reader.Error();
  return reader;
}

TEST(TqxWriteFormat, ListfileIsCaseBlindOrderedAndEmptyFilesKeepTheirFlags) {
  TestSupport::ScopedDataRoot root;
  uint32_t a = Create("C:\\order.tqx");
  // The names go in exactly against the order expected of the list, so a list in order of writing
  // would fail.
  for (const char* name : {"dataa", "data_x", "data\\z", "Data\\Y"}) ASSERT_TRUE(WriteFile(a, name, name, 0x200));
  ASSERT_TRUE(WriteFile(a, "empty", "", 0x200));
  System_Tessel::IOUnitHandle* f = nullptr;
  // Announced with 9000 bytes but closed without a write: it must end up as an empty file, just
  // like "empty".
  ASSERT_TRUE(GrFileCreateFile(a, "never written", 9000, 0x200, &f));
  ASSERT_TRUE(GrFileCloseFile(f));
  ASSERT_TRUE(GrFileCloseArchive(a));
  T::ArchiveReader reader = ReaderOf("C:\\order.tqx");
  // The order also settles how case is folded. In lower case "_" (0x5F) sorts before "a" (0x61),
  // so "data_x" precedes "dataa"; folded to upper case, "A" (0x41) would put "dataa" first.
  EXPECT_EQ(reader.Read("(listfile)").value_or("?"),
            "Data\\Y\r\ndata\\z\r\ndata_x\r\ndataa\r\nempty\r\nnever written\r\n");
  for (const char* name : {"empty", "never written"}) {
    const int64_t slot = reader.FindSlot(name);
    ASSERT_GE(slot, 0);
    // The 0x200 asked for at creation must still be there, although neither file has a byte to
    // compress.
    EXPECT_EQ(reader.Blocks()[reader.Hash()[slot].blockIndex].flags, 0x84000200u) << name;
  }
  EXPECT_TRUE(reader.StrictCheck().empty());
}

TEST(TqxWriteFormat, EncipheredFilesStoppedEarlyRewrittenAndCopied) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(29);
  uint32_t a = Create("C:\\cipher.tqx", 512);
  const std::string full = Content(rng, 5000, 1);
  // Stopped after 2100 of 5000 bytes: an adjusted key follows the final size.
  for (uint32_t cipher : {0x10000u, 0x30000u}) {
    const std::string name = "Stopped\\" + std::to_string(cipher);
    System_Tessel::IOUnitHandle* f = nullptr;
    ASSERT_TRUE(GrFileCreateFile(a, name.c_str(), 5000, 0x200 | cipher, &f));
    // With 512-byte sectors, 2100 bytes are four full sectors and 52 bytes of a fifth, where the
    // announced 5000 would have needed ten.
    ASSERT_TRUE(GrFileWriteFile(f, full.data(), 2100));
    ASSERT_TRUE(GrFileCloseFile(f));
    // Stopped inside its first sector: it becomes a single unit.
    ASSERT_TRUE(GrFileCreateFile(a, (name + "short").c_str(), 5000, 0x200 | cipher, &f));
    ASSERT_TRUE(GrFileWriteFile(f, full.data(), 300));
    ASSERT_TRUE(GrFileCloseFile(f));
  }
  ASSERT_TRUE(WriteFile(a, "rewritten", Content(rng, 3000, 1), 0x30200));
  ASSERT_TRUE(GrFileCloseArchive(a));
  // An in-place rewrite of an enciphered file written in this change.
  ASSERT_TRUE(GrFileOpenArchive("C:\\cipher.tqx", 0, GRFILE_OPEN_READ_WRITE, &a));
  ASSERT_TRUE(WriteFile(a, "fresh", Content(rng, 3000, 0), 0x30200));
  // The first content is 3000 bytes of noise, which hardly shrinks; 2500 equal bytes pack far
  // smaller, so the new data needs less room than the old.
  const std::string better(2500, 'q');
  GrFileHandle h = nullptr;
  ASSERT_NE(GrFileOpenFile(a, "fresh", 0x204, &h), 0u);
  ASSERT_TRUE(GrFileWriteFile(h, better.data(), static_cast<uint32_t>(better.size())));
  ASSERT_TRUE(GrFileCloseFile(h));
  // A copy of an enciphered file decodes and enciphers again at its new place.
  ASSERT_NE(GrFileOpenFile(a, "rewritten", 0, &h), 0u);
  ASSERT_TRUE(GrFileCopyFile(h, a, "copied", 0x30200, 0));
  ASSERT_TRUE(GrFileCloseFile(h));
  ASSERT_TRUE(GrFileCloseArchive(a));

  T::ArchiveReader reader = ReaderOf("C:\\cipher.tqx");
  for (const std::string& problem : reader.StrictCheck()) ADD_FAILURE() << problem;
  uint32_t r = Open("C:\\cipher.tqx");
  for (uint32_t cipher : {0x10000u, 0x30000u}) {
    const std::string name = "Stopped\\" + std::to_string(cipher);
    EXPECT_EQ(reader.Read(name).value_or("?"), full.substr(0, 2100)) << name;
    EXPECT_EQ(Load(r, name), full.substr(0, 2100)) << name;
    EXPECT_EQ(Load(r, name + "short"), full.substr(0, 300)) << name;
    EXPECT_EQ(reader.Read(name + "short").value_or("?"), full.substr(0, 300)) << name;
  }
  EXPECT_EQ(Load(r, "fresh"), better);
  EXPECT_EQ(reader.Read("fresh").value_or("?"), better);
  // The content of "rewritten" was not kept when it was written, so the copy is compared with what
  // the original reads as.
  EXPECT_EQ(Load(r, "copied"), Load(r, "rewritten"));
  GrFileCloseArchive(r);
}

// Names whose home is the last slot of a 16-slot table: their probe run
// wraps to slot 0, where the order of insertion decides who sits where.
TEST(TqxWriteFormat, WrappingProbeRunsAreRebuiltInBlockOrderAtEveryCommit) {
  TestSupport::ScopedDataRoot root;
  std::vector<std::string> wrapping;
  for (int i = 0; wrapping.size() < 4; ++i) {
    const std::string name = "w" + std::to_string(i);
    // The low four bits of the hash give the home slot in a table of 16, so this keeps names that
    // start at slot 15. Four of them cannot all sit there, and the rest must go on from slot 0.
    if ((T::HashName(0, name) & 15) == 15) wrapping.push_back(name);
  }
  uint32_t a = Create("C:\\wrap.tqx");
  for (const auto& name : wrapping) ASSERT_TRUE(WriteFile(a, name, name, 0x200));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(WriteFile(a, "other" + std::to_string(i), "x", 0));
  ASSERT_TRUE(GrFileCloseArchive(a));
  // Each round checks the archive before changing it: round 0 sees the first commit, rounds 1 and
  // 2 the change made in the round before.
  for (int round = 0; round < 3; ++round) {
    T::ArchiveReader reader = ReaderOf("C:\\wrap.tqx");
    EXPECT_EQ(reader.Hash().size(), 16u);
    for (const std::string& problem : reader.StrictCheck()) ADD_FAILURE() << "round " << round << ": " << problem;
    // Remove the first and add one: same size, a deleted slot in the run.
    ASSERT_TRUE(GrFileOpenArchive("C:\\wrap.tqx", 0, GRFILE_OPEN_READ_WRITE, &a));
    ASSERT_EQ(GrFileDeleteFile(a, wrapping[static_cast<size_t>(round)].c_str(), 0), 1u);
    // One file out and one in keeps the number of files at eight, so the table should stay at the
    // 16 slots checked above.
    ASSERT_TRUE(WriteFile(a, "again" + std::to_string(round), "y", 0x200));
    ASSERT_TRUE(GrFileCloseArchive(a));
  }
}

std::string FixturePath(const std::string& name) {
  return TestSupport::SourcePath("CorvaneCore/Source/Packages/Tessel/Write/Tests/data/" + name);
}

void ExpectHolds(uint32_t h, const std::vector<PreviousWriter::File>& files) {
  for (const auto& f : files) EXPECT_TRUE(Load(h, f.name) == f.data) << f.name;
}

TEST(TqxWritePreviousWriter, ArchivesOfThePreviousWriterOpenReadAndTakeChanges) {
  TestSupport::ScopedDataRoot root;
  for (const char* fixture : {"previous-writer-a.tqx", "previous-writer-b.tqx"}) {
    const std::string path = std::string("C:\\") + fixture;
    // The fixture is copied below the test's own root because the test goes on to change the
    // archive; the file in the source tree stays as it is.
    TestSupport::WriteHostFile(HostOf(path), TestSupport::ReadHostFile(FixturePath(fixture)));
    // "previous-writer-" is 16 characters long, so index 16 is the letter that tells the two
    // fixtures apart.
    const bool isA = fixture[16] == 'a';
    const std::vector<PreviousWriter::File> files = isA ? PreviousWriter::FinalA() : PreviousWriter::FilesB();
    uint32_t h = Open(path);
    ExpectHolds(h, files);
    if (isA) {
      EXPECT_EQ(Load(h, PreviousWriter::kRemovedA), "<missing>");
      EXPECT_EQ(Load(h, PreviousWriter::kMarkerA), "<missing>");
      GrFileHandle f = nullptr;
      ASSERT_NE(GrFileOpenFile(h, "Data\\Readme.txt", 0, &f), 0u);
      Corvane::Md5Digest md5;
      // The sum the archive holds is compared with one computed from the replacement's bytes, so a
      // sum left over from the replaced content would fail.
      ASSERT_TRUE(GrFileGetFileMd5(f, &md5));
      Corvane::Md5Digest want;
      Corvane::Md5Compute(&want, PreviousWriter::ReplacedA().data.data(), PreviousWriter::ReplacedA().data.size());
      EXPECT_EQ(std::memcmp(md5.bytes, want.bytes, 16), 0);
      GrFileCloseFile(f);
    }
    EXPECT_EQ(Enumerated(h).size(), files.size());
    ASSERT_TRUE(GrFileCloseArchive(h));

    // A change written by this writer makes the whole archive the format's.
    ASSERT_TRUE(GrFileOpenArchive(path.c_str(), 0, GRFILE_OPEN_READ_WRITE, &h));
    ASSERT_TRUE(WriteFile(h, "Added\\now.txt", "now", 0x200));
    ASSERT_TRUE(GrFileCloseArchive(h));
    T::ArchiveReader reader = ReaderOf(path);
    for (const std::string& problem : reader.StrictCheck()) {
      // Blocks carried over keep the flags they were written with.
      if (problem == "empty_compressed: empty compressed file without the sector checksum flag") continue;
      ADD_FAILURE() << fixture << ": " << problem;
    }
    h = Open(path);
    // The files from before must read the same after the commit as they did ahead of it.
    ExpectHolds(h, files);
    EXPECT_EQ(Load(h, "Added\\now.txt"), "now");
    ASSERT_TRUE(GrFileCloseArchive(h));
  }
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // The high half of each byte comes first, so 0xED becomes "ed". The digits are lower case, as
    // the pinned digest needs.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// A write of many sectors at once is packed in one piece, its sectors worked
// on side by side; it stores the bytes a write sector by sector stores, with
// every method list, checksum and cipher form.
TEST(TqxWriteFormat, OneLargeWriteStoresWhatSmallWritesStore) {
  struct Case {
    const char* label;
    uint32_t sector;
    Methods methods;
    uint32_t flags;
  };
  const Case cases[] = {
      {"zlib", 4096, {{0x02, 0}}, 0x200},
      {"sparse then zlib, enciphered", 512, {{0x22, 0}}, 0x10200},
      {"sparse or bzip2, key adjusted", 4096, {{0x20, 0}, {0x10, 0}}, 0x30200},
      {"stored methods, key adjusted", 512, {}, 0x30200},
      {"zlib, single unit", 65536, {{0x02, 0}}, 0x1000200},
  };
  std::mt19937 rng(23);
  std::string data;
  // Pieces of 1000 to 5999 bytes and changing kind are joined until there are at least 300000, so
  // that sectors of one file pack differently.
  for (int kind = 0; data.size() < 300000; ++kind) data += Content(rng, 1000 + rng() % 5000, kind);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestSupport::ScopedDataRoot root;
    std::string stored[3];
    // The three ways of writing: 0 for one single write, then a sector at a time, then 1000 bytes,
    // which fits none of the sector sizes used here.
    const size_t pieces[3] = {0, c.sector, 1000};
    for (int k = 0; k < 3; ++k) {
      const std::string path = "C:\\pieces" + std::to_string(k) + ".tqx";
      uint32_t a = Create(path, c.sector);
      ASSERT_TRUE(GrFileSetArchiveInitialData(a, static_cast<uint32_t>(c.methods.size()), c.methods.data()));
      ASSERT_TRUE(GrFileSetChecksumFlags(a, 0x5));
      ASSERT_TRUE(WriteFile(a, "Data\\large.bin", data, c.flags, pieces[k]));
      ASSERT_TRUE(GrFileCloseArchive(a));
      // The whole archive file is kept, so the comparisons below cover its tables as well as the
      // stored data.
      stored[k] = TestSupport::ReadHostFile(HostOf(path));
      T::ArchiveReader reader = ReaderOf(path);
      for (const std::string& problem : reader.StrictCheck()) ADD_FAILURE() << problem;
      EXPECT_TRUE(reader.Read("Data\\large.bin") == data);
    }
    EXPECT_TRUE(stored[0] == stored[1]) << "one write and sector-sized writes differ";
    EXPECT_TRUE(stored[0] == stored[2]) << "one write and 1000-byte writes differ";
  }
}

// Fixed files with fixed settings (no LZMA: its encoder is not ours to pin).
// A change of this digest is a change of the bytes this writer produces:
// make it on purpose, check the archive with the strict reader and pin the
// new value here.
TEST(TqxWriteFormat, GoldenArchiveDigest) {
  TestSupport::ScopedDataRoot root;
  TesselCreateInfo ci;
  ci.sectorSize = 4096;
  ci.compressTables = 1;
  uint32_t a = 0;
  ASSERT_TRUE(GrFileCreateArchive("C:\\golden.tqx", 0, 100, &a, &ci));
  const Corvane::CompressionMethod methods[] = {{0x20, 0}, {0x02, 0}, {0x10, 0}};
  ASSERT_TRUE(GrFileSetArchiveInitialData(a, 3, methods));
  ASSERT_TRUE(GrFileSetChecksumFlags(a, 0x5));
  // Times count up from a constant instead of coming from the clock, which would change the digest
  // from run to run.
  uint64_t time = 0x01D5000000000000ull;
  for (const auto& f : PreviousWriter::FirstCommitA()) {
    System_Tessel::IOUnitHandle* h = nullptr;
    ASSERT_TRUE(GrFileCreateFile(a, f.name.c_str(), static_cast<uint32_t>(f.data.size()), f.flags, &h));
    // An empty file skips the write and still counts as a success, since the first half of the
    // condition is then true.
    ASSERT_TRUE(f.data.empty() || GrFileWriteFile(h, f.data.data(), static_cast<uint32_t>(f.data.size())));
    ASSERT_TRUE(GrFileSetFileTime(h, ++time));
    ASSERT_TRUE(GrFileCloseFile(h));
  }
  ASSERT_TRUE(WriteFile(a, "Secret\\keyed.bin", PreviousWriter::Bytes(21, 10000, 1), 0x30200));
  ASSERT_TRUE(WriteFile(a, "Secret\\plain key.bin", PreviousWriter::Bytes(22, 6000, 2), 0x10200));
  ASSERT_TRUE(GrFileCreateDeleteMarker(a, "Gone\\marker.txt"));
  ASSERT_TRUE(GrFileCloseArchive(a));
  // The second commit, with a removal and a replacement, brings the rebuilding of an existing
  // archive under the digest too.
  ASSERT_TRUE(GrFileOpenArchive("C:\\golden.tqx", 0, GRFILE_OPEN_READ_WRITE, &a));
  ASSERT_TRUE(GrFileSetArchiveInitialData(a, 3, methods));
  ASSERT_TRUE(GrFileSetChecksumFlags(a, 0x5));
  ASSERT_EQ(GrFileDeleteFile(a, "data_x\\Random.bin", 0), 1u);
  ASSERT_TRUE(WriteFile(a, "Data\\Readme.txt", PreviousWriter::Bytes(23, 12000, 1), 0x201));
  ASSERT_TRUE(GrFileCloseArchive(a));
  const std::string bytes = TestSupport::ReadHostFile(HostOf("C:\\golden.tqx"));
  T::ArchiveReader reader;
  ASSERT_TRUE(reader.Load(bytes));
  EXPECT_TRUE(reader.StrictCheck().empty());
  // Checked apart from the digest, so a failure shows whether the length changed or only the
  // content.
  EXPECT_EQ(bytes.size(), 71323u);
  EXPECT_EQ(Sha256Hex(bytes), "eded0cbc126a84bea1e61058a1fcb8825076c1534c0a727ba0221f1812f55be3");
}

}  // namespace
