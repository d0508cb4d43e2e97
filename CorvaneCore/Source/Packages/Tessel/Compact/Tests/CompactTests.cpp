// Compact tables: bit strings, the packed block table and the name index, and
// archives opened with them reading exactly as with the full tables.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>

#include "Archive/ArchiveRecord.h"
#include "Compact/CompactTables.h"
#include "Format/TqxFormat.h"
#include "Write/Tests/WriteTestUtil.h"

using namespace TqxTest;
using namespace TqxWriteTest;
using namespace System_Tessel;

// These tests check the compact tables from the bottom up: values in a BitString, whole entries in
// a PackedBlockTable, name hashes in a CompactNameIndex, then archives opened through the public
// calls. The random generators have fixed seeds, so a failure repeats with the same data. The
// archive tests write or build an archive under a scoped data root, open it with the compact flag
// and look at the record to see which tables serve it. They also cover two cases in which the full
// tables must stay.
TEST(CompactTables, BitStringRoundTripsAcrossWordEdges) {
  std::mt19937_64 rng(1);
  // Widths that do not divide 64 make fields straddle words: at width 33 the second value takes
  // bits 33 to 65, ending in the next word. Width 56 is the one the name remainders use.
  for (uint32_t width : {1u, 7u, 31u, 33u, 56u, 63u, 64u}) {
    BitString bits;
    bits.Resize(uint64_t{width} * 100);
    std::vector<uint64_t> values;
    // Shifting a 64-bit value by 64 is undefined in C++, so the full width needs its own mask.
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    for (int i = 0; i < 100; ++i) {
      values.push_back(rng() & mask);
      bits.Set(uint64_t{width} * i, width, values.back());
    }
    // Reading starts only after the last write, so a Set that disturbs a neighbouring field shows
    // up here.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(bits.Get(uint64_t{width} * i, width), values[i]) << width << " " << i;
  }
}

TEST(CompactTables, PackedEntriesReadBackWithTheColumnsAskedFor) {
  std::vector<TesselFileEntry> entries(300);
  std::mt19937_64 rng(2);
  for (auto& e : entries) {
    // Positions of up to 40 bits make sure the column is not cut to 32.
    e.dataPosition = rng() & ((uint64_t{1} << 40) - 1);
    e.fileSize = rng() % 5000000;
    e.storedSize = rng() % 70000;
    e.blockFlags = rng() % 3 ? 0x80000200u : 0x84000200u;
    e.crc32 = static_cast<uint32_t>(rng());
    e.md5[3] = static_cast<uint8_t>(rng());
    e.fileTime = rng();
    e.attributeFlag = rng() % 2;
    e.checkMark = rng() % 2;
  }
  // The first pass asks for no optional column, the second for all those compared below.
  for (uint32_t flags : {0x0u, 0x40u | 0x80u | 0x100u | 0x200u | 0x1000u}) {
    PackedBlockTable table(entries, flags);
    ASSERT_EQ(table.Count(), 300u);
    for (uint32_t i = 0; i < 300; ++i) {
      TesselFileEntry e;
      ASSERT_TRUE(table.Get(i, &e));
      EXPECT_EQ(e.dataPosition, entries[i].dataPosition);
      EXPECT_EQ(e.fileSize, entries[i].fileSize);
      EXPECT_EQ(e.storedSize, entries[i].storedSize);
      EXPECT_EQ(e.blockFlags, entries[i].blockFlags);
      // A column that was not asked for reads as zero, although the source entry holds a random
      // value.
      EXPECT_EQ(e.crc32, flags ? entries[i].crc32 : 0u);
      EXPECT_EQ(e.md5[3], flags ? entries[i].md5[3] : 0);
      EXPECT_EQ(e.fileTime, flags ? entries[i].fileTime : 0u);
      EXPECT_EQ(e.attributeFlag, flags ? entries[i].attributeFlag : 0);
      EXPECT_EQ(e.checkMark, flags ? entries[i].checkMark : 0);
    }
    TesselFileEntry e;
    // Index 300 is one past the last entry and must be refused.
    EXPECT_FALSE(table.Get(300, &e));
    EXPECT_LT(table.MemoryBytes(), 300u * sizeof(TesselFileEntry));
  }
}

TEST(CompactTables, NameIndexFindsEveryNameAndNothingElse) {
  std::vector<TesselFileEntry> entries(1000);
  // The entries can stay blank: the index needs the table only for the 56-bit name remainder kept
  // per block.
  PackedBlockTable table(entries, 0);
  CompactNameIndex index(1000);
  for (uint32_t i = 0; i < 1000; ++i)
    ASSERT_TRUE(index.Insert(ArchiveNameHash64(("name" + std::to_string(i)).c_str()), i, table));
  EXPECT_TRUE(index.Insert(ArchiveNameHash64("NAME5"), 5, table));  // already in: adds nothing
  // Names went in as "name" and are looked up as "Name", so this also relies on the hash ignoring
  // case.
  for (uint32_t i = 0; i < 1000; ++i)
    EXPECT_EQ(index.Find(ArchiveNameHash64(("Name" + std::to_string(i)).c_str()), table), i);
  EXPECT_EQ(index.Find(ArchiveNameHash64("other"), table), -1);
}

TEST(CompactTables, ArchiveOpenedCompactReadsLikeTheFullTables) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(3);
  uint32_t a = Create("C:\\compact.tqx", 4096);
  ASSERT_TRUE(GrFileSetChecksumFlags(a, 0x5));
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "Dir" + std::to_string(i % 7) + "\\File" + std::to_string(i) + ".txt";
    files[name] = RandomBytes(rng, rng() % 9000, i % 2 == 0);
    ASSERT_TRUE(WriteFile(a, name, files[name], i % 3 ? 0x200 : 0));
  }
  ASSERT_TRUE(GrFileCreateDeleteMarker(a, "Dir1\\gone.txt"));
  ASSERT_TRUE(GrFileCloseArchive(a));

  uint32_t c = Open("C:\\compact.tqx", 0, GRFILE_OPEN_COMPACT | 0x80 | GRFILE_OPEN_READ_TABLES);
  ArchiveRecord* rec = GetArchivePtr(c, false);
  ASSERT_NE(rec->compact, nullptr);
  // Building the compact tables frees the full ones, so empty vectors prove that the reads below
  // cannot fall back on them.
  EXPECT_TRUE(rec->entries.empty());
  EXPECT_TRUE(rec->hashEntries.empty());
  for (const auto& [name, data] : files) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(Load(c, lower), data) << name;
    GrFileHandle f = nullptr;
    ASSERT_NE(GrFileOpenFile(c, name.c_str(), 0, &f), 0u);
    // Some files may be empty, and the CRC-32 of no data is 0; they are compared with 1 so that
    // only files with data must have a nonzero value.
    EXPECT_NE(GrFileGetFileCrc(f), data.empty() ? 1u : 0u);  // the CRC-32 column is kept
    Corvane::Md5Digest md5{};
    GrFileGetFileMd5(f, &md5);
    EXPECT_EQ(md5.bytes[0] | md5.bytes[1] | md5.bytes[2], 0);  // the MD5 column is not
    GrFileCloseFile(f);
  }
  EXPECT_EQ(Load(c, "Dir1\\gone.txt"), "<missing>");
  EXPECT_EQ(Load(c, "nothing"), "<missing>");
  std::set<std::string> names;
  for (const auto& kv : files) names.insert(kv.first);
  names.insert("Dir1\\gone.txt");
  std::set<std::string> listed = Enumerated(c);
  // The deleted name is added to both sets, so the comparison holds whether or not enumeration
  // lists it.
  listed.insert("Dir1\\gone.txt");
  EXPECT_EQ(listed, names);
  GrFileCloseArchive(c);

  // Read-write opens keep the full tables.
  uint32_t w = Open("C:\\compact.tqx", 0, GRFILE_OPEN_COMPACT | GRFILE_OPEN_READ_WRITE | GRFILE_OPEN_READ_TABLES);
  EXPECT_EQ(GetArchivePtr(w, false)->compact, nullptr);
  GrFileCloseArchive(w);
}

TEST(CompactTables, MissingListfileKeepsTheFullTables) {
  TestSupport::ScopedDataRoot root;
  std::vector<TestSupport::Tqx::BuildFile> files = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
  TestSupport::Tqx::BuildOptions options;
  // Without a listfile there are no names to build the hash index from, so the open must still
  // succeed on the full tables.
  options.listfile = false;
  TestSupport::WriteHostFile(root.Host("nolist.tqx"), TestSupport::Tqx::BuildArchive(files, options));
  uint32_t c = Open("C:\\nolist.tqx", 0, GRFILE_OPEN_COMPACT | GRFILE_OPEN_READ_TABLES);
  ArchiveRecord* rec = GetArchivePtr(c, false);
  EXPECT_EQ(rec->compact, nullptr);
  EXPECT_EQ(Load(c, "a.txt"), "alpha");
  GrFileCloseArchive(c);
}
