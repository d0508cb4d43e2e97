// Reading archived files: every storage form, sector size and awkward file
// size, by random ranges, against the bytes the test builder stored.

#include <gtest/gtest.h>

#include <cstring>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/ErrorContext.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "Tests/TqxTestUtil.h"

using namespace TqxTest;
namespace B = TestSupport::Tqx;

namespace {

// Checks reading end to end: each test builds an archive in memory, writes it to a temporary
// folder, opens it and compares what the reads return with the bytes handed to the builder. The
// early tests sweep storage forms, file sizes and table forms, with CheckRandomReads jumping about
// in one open file; the later ones cover the end of a file, raw bytes, damage, injected faults and
// the number of reads issued. The generators have fixed seeds, so a failure comes back with the
// same data.
struct Mode {
  const char* name;
  bool compress, encipher, adjust, checksums;
};
const Mode kModes[] = {
    {"plain", false, false, false, false},     {"compressed", true, false, false, false},
    {"enciphered", true, true, false, false},  {"adjusted", true, true, true, false},
    {"checksummed", true, false, false, true}, {"enciphered-checksummed", true, true, true, true},
};

// Reads (offset, length) pairs through GrFileSetFilePointer + GrFileReadFile.
void CheckRandomReads(GrFileHandle file, const std::string& expected, std::mt19937& rng, int count) {
  // The longest length drawn below is size + 15, so 64 spare bytes hold any request, also for an
  // empty file.
  std::vector<char> buffer(expected.size() + 64);
  const size_t size = expected.size();
  for (int i = 0; i < count; ++i) {
    // Offsets run up to size + 1, so the end itself and a position past it are both tried; an
    // empty file gets 0 or 1.
    size_t offset = size ? rng() % (size + 2) : rng() % 2;
    // About a third of the reads stay below 16 bytes; the others may cross several sectors and ask
    // for more than is left.
    size_t length = rng() % 3 == 0 ? rng() % 16 : rng() % (size + 16);
    GrFileSetFilePointer(file, static_cast<int32_t>(offset), nullptr, 0);
    uint32_t got = 0;
    // A fatal assertion leaves only this helper, so the calling test still goes on to its next
    // check.
    ASSERT_TRUE(GrFileReadFile(file, buffer.data(), static_cast<uint32_t>(length), &got)) << offset << "+" << length;
    // A read past the end succeeds with fewer bytes: for size 513, offset 510 and length 20 it
    // must return 3, and at offset 514 it must return 0.
    size_t want = offset >= size ? 0 : std::min(length, size - offset);
    ASSERT_EQ(got, want) << offset << "+" << length;
    // The clamp keeps the pointer inside the string when the offset is size + 1; nothing is
    // compared then, as want is 0.
    ASSERT_EQ(0, std::memcmp(buffer.data(), expected.data() + std::min(offset, size), want)) << offset << "+" << length;
  }
}

}  // namespace

TEST(TqxRead, EverySectorSizeFileSizeAndStorageForm) {
  TestSupport::TempDir dir;
  std::mt19937 rng(11);
  // The shifts give sectors of 512, 4096 and 65536 bytes.
  for (uint16_t shift : {0, 3, 7}) {
    const size_t s = 512u << shift;
    std::vector<B::BuildFile> files;
    // The sizes put the end of a file just before, on and just after a sector boundary: with
    // 512-byte sectors they are 0, 1, 511, 512, 513, 1536 and 1541.
    for (const Mode& m : kModes)
      for (size_t size : {size_t{0}, size_t{1}, s - 1, s, s + 1, 3 * s, 3 * s + 5}) {
        B::BuildFile f;
        f.name = std::string("dir\\") + m.name + "_" + std::to_string(size) + ".bin";
        // Even sizes get text that packs well and odd sizes get random bytes that hardly shrink,
        // so each mode meets both kinds.
        f.data = RandomBytes(rng, size, size % 2 == 0);
        f.compress = m.compress;
        f.encipher = m.encipher;
        f.adjustKey = m.adjust;
        f.checksums = m.checksums;
        files.push_back(f);
      }
    B::BuildOptions o;
    o.sectorShift = shift;
    const std::string path = Put(dir, "s" + std::to_string(s) + ".tqx", B::BuildArchive(files, o));
    uint32_t archive = Open(path);
    ASSERT_NE(archive, 0u);
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      GrFileHandle file = nullptr;
      ASSERT_EQ(GrFileOpenFile(archive, f.name.c_str(), 0, &file), 1u);
      EXPECT_EQ(GrFileGetFileSize64(file), static_cast<int64_t>(f.data.size()));
      EXPECT_EQ(GrFileIsCompressed(file), f.compress);
      CheckRandomReads(file, f.data, rng, 1000);
      GrFileCloseFile(file);
      // The whole-file load by name must agree with the reads made through the handle.
      EXPECT_EQ(Load(archive, f.name), f.data);
    }
    EXPECT_TRUE(GrFileCloseArchive(archive));
  }
}

TEST(TqxRead, TablesCompressedAndExtendedReadTheSame) {
  TestSupport::TempDir dir;
  std::mt19937 rng(3);
  std::vector<B::BuildFile> files;
  for (int i = 0; i < 40; ++i)
    files.push_back({"f" + std::to_string(i), RandomBytes(rng, 100 + i * 37, true), i % 2 == 0});
  B::BuildOptions o;
  o.compressTables = true;
  o.extendedTable = true;
  // 4096 slots for 40 files at 16 bytes each make a table of 64 KiB that is nearly all empty.
  o.hashCount = 4096;
  uint32_t archive = Open(Put(dir, "c.tqx", B::BuildArchive(files, o)));
  for (const auto& f : files) EXPECT_EQ(Load(archive, f.name), f.data) << f.name;
  EXPECT_TRUE(GrFileCloseArchive(archive));
}

TEST(TqxRead, ShortReadSetsEndOfFileCodeAndZeroSizeHasNoTable) {
  TestSupport::TempDir dir;
  uint32_t archive =
      Open(Put(dir, "a.tqx", B::BuildArchive({{"t.txt", std::string(200, 'q'), true}, {"empty", "", true}})));
  GrFileHandle file = nullptr;
  ASSERT_EQ(GrFileOpenFile(archive, "t.txt", 0, &file), 1u);
  // Only 10 of the 200 bytes remain, so the request for 100 succeeds short and leaves the
  // end-of-file code behind.
  GrFileSetFilePointer(file, 190, nullptr, 0);
  char buffer[100];
  uint32_t got = 0;
  // Cleared first, so the code checked below can only come from this read.
  GrFileSetLastError(0);
  EXPECT_TRUE(GrFileReadFile(file, buffer, 100, &got));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_HANDLE_EOF);
  GrFileCloseFile(file);
  void* data = nullptr;
  uint64_t size = 7;
  ASSERT_TRUE(GrFileLoadFile(archive, "t.txt", &data, &size, 1, 0));
  EXPECT_EQ(size, 200u);
  // With 1 as the fifth argument the buffer carries a zero byte after the content, and the
  // reported size of 200 does not count it.
  EXPECT_EQ(static_cast<char*>(data)[200], 0);
  GrFileFreeBuffer(data);
  EXPECT_EQ(Load(archive, "empty"), "");
  EXPECT_TRUE(GrFileCloseArchive(archive));
}

TEST(TqxRead, RawOpenReadsStoredBytes) {
  TestSupport::TempDir dir;
  std::mt19937 rng(9);
  std::string data = RandomBytes(rng, 20000, true);
  const std::string bytes = B::BuildArchive({{"x", data, true}});
  uint32_t archive = Open(Put(dir, "a.tqx", bytes));
  GrFileHandle file = nullptr;
  ASSERT_EQ(GrFileOpenFile(archive, "x", GRFILE_FILE_RAW, &file), 1u);
  const uint64_t stored = GrFileGetCompressedSize(file);
  // Asks for 10 bytes more than are stored, to show that a raw read stops at the stored size.
  std::string raw(stored + 10, '\0');
  uint32_t got = 0;
  EXPECT_TRUE(GrFileReadFile(file, raw.data(), static_cast<uint32_t>(raw.size()), &got));
  EXPECT_EQ(got, stored);
  // The archive starts at byte 0 of its file, so the archive offset indexes the built image
  // directly.
  EXPECT_EQ(raw.substr(0, stored), bytes.substr(GrFileGetArchiveOffset(file), stored));
  GrFileCloseFile(file);
  EXPECT_TRUE(GrFileCloseArchive(archive));
}

TEST(TqxRead, DamagedSectorFailsAndRepairHandlerSkipsIt) {
  TestSupport::TempDir dir;
  std::mt19937 rng(2);
  std::string data = RandomBytes(rng, 3 * 4096, true);
  B::BuildFile f{"x", data, true};
  f.checksums = true;
  std::string bytes = B::BuildArchive({f});
  // The second sector starts at table word 1; flip a byte inside it.
  const uint32_t word1 = static_cast<uint8_t>(bytes[44 + 4]) | static_cast<uint8_t>(bytes[44 + 5]) << 8;
  // The exclusive or with a nonzero value is certain to change the byte.
  bytes[44 + word1 + 3] ^= 0x55;
  uint32_t archive = Open(Put(dir, "a.tqx", bytes));
  EXPECT_EQ(Load(archive, "x"), "<missing>");
  GrFileHandle file = nullptr;
  ASSERT_EQ(GrFileOpenFile(archive, "x", GRFILE_FILE_REPAIR, &file), 1u);
  std::string out(data.size(), '\0');
  uint32_t got = 0;
  EXPECT_TRUE(GrFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &got));
  uint32_t sectors[4] = {};
  // There is room for four indexes, but only the damaged sector may be listed, counted from zero.
  ASSERT_EQ(GrFileGetRepairedSectors(file, sectors, 4), 1u);
  EXPECT_EQ(sectors[0], 1u);
  // Only the sectors on either side are compared; what the damaged one reads as is left open.
  EXPECT_EQ(out.substr(0, 4096), data.substr(0, 4096));
  EXPECT_EQ(out.substr(8192), data.substr(8192));
  GrFileCloseFile(file);
  EXPECT_TRUE(GrFileCloseArchive(archive));
}

TEST(TqxRead, FailedReadIsRetriedOnceUnlessStreaming) {
  TestSupport::TempDir dir;
  const std::string data(3000, 'r');
  const std::string path = Put(dir, "a.tqx", B::BuildArchive({{"f.txt", data}}));
  // With the tables read at the open, the first read under the fault layer is one of file data.
  uint32_t archive = Open(path, 0, GRFILE_OPEN_READ_TABLES);
  GrFileHandle file = nullptr;
  ASSERT_EQ(GrFileOpenFile(archive, "f.txt", 0, &file), 1u);
  char buffer[100];
  uint32_t got = 0;
  {
    TestSupport::FaultFileLayer faults;
    faults.FailNthRead(1);
    EXPECT_TRUE(GrFileReadFile(file, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, sizeof buffer);
    EXPECT_EQ(faults.Injected(), 1u);
    GrFileSetStreamingActive(true);
    faults.FailNthRead(1);
    // Emptied so that the record examined below must come from the failing read.
    Corvane::ErrorContext::SetChain(nullptr);
    EXPECT_FALSE(GrFileReadFile(file, buffer, sizeof buffer, &got));
    GrFileSetStreamingActive(false);
  }
  // The earlier read left 100 here, so the failing one must have reset it.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_HANDLE_EOF);
  const Corvane::ErrorRecord* chain = Corvane::ErrorContext::GetChain();
  ASSERT_NE(chain, nullptr);
  EXPECT_NE(std::string(chain->message).find("GrFileReadFile - "), std::string::npos);
  EXPECT_NE(std::string(chain->message).find("f.txt"), std::string::npos);
  GrFileCloseFile(file);
  EXPECT_TRUE(GrFileCloseArchive(archive));
}

TEST(TqxRead, UnfetchableDataEndsTheHeaderSearch) {
  TestSupport::TempDir dir;
  // The archive begins at 2048, so the search has to pass four 512-byte steps of filler to reach
  // it.
  const std::string path = Put(dir, "a.tqx", std::string(2048, 'x') + B::BuildArchive({{"f.txt", "x"}}));
  Corvane::ErrorContext::Report("range download failed", 1, Corvane::kErrorCategoryRangeDownload);
  uint32_t archive = 0;
  {
    TestSupport::FaultFileLayer faults;
    faults.FailNthRead(1);
    EXPECT_FALSE(GrFileOpenArchive(path.c_str(), 0, 0, &archive));
  }
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_NOT_ARCHIVE);
  EXPECT_NE(std::string(Corvane::ErrorContext::GetChain()->message).find("OpenArchive - HTTP error - "),
            std::string::npos);
  Corvane::ErrorContext::SetChain(nullptr);
  archive = Open(path);
  EXPECT_TRUE(GrFileCloseArchive(archive));
}

TEST(TqxRead, SequentialSmallReadsDecodeEachSectorOnce) {
  TestSupport::TempDir dir;
  std::mt19937 rng(4);
  const std::string data = RandomBytes(rng, 3 * 4096 + 100, true);
  uint32_t archive = Open(Put(dir, "a.tqx", B::BuildArchive({{"x", data, true}})), 0, GRFILE_OPEN_READ_TABLES);
  GrFileHandle file = nullptr;
  ASSERT_EQ(GrFileOpenFile(archive, "x", 0, &file), 1u);
  char c = 0;
  uint32_t got = 0;
  GrFileSetFilePointer(file, static_cast<int32_t>(data.size() - 1), nullptr, 0);
  ASSERT_TRUE(GrFileReadFile(file, &c, 1, &got));  // loads the sector table and the last sector
  EXPECT_EQ(c, data.back());
  // Counting starts once the sector table and the last sector are in memory, so the step back by
  // one byte must cost no read.
  TestSupport::CountingFileLayer counts;
  GrFileSetFilePointer(file, static_cast<int32_t>(data.size() - 2), nullptr, 0);
  ASSERT_TRUE(GrFileReadFile(file, &c, 1, &got));
  EXPECT_EQ(c, data[data.size() - 2]);
  EXPECT_EQ(counts.Calls(Corvane::kFileOpReadAt), 0u);
  GrFileSetFilePointer(file, 0, nullptr, 0);
  std::string out;
  // 100 does not divide 4096, so some chunks straddle sectors: bytes 4000 to 4099 come from
  // sectors 0 and 1. The sector in use has to stay buffered between chunks for the count below to
  // hold.
  char chunk[100];
  while (GrFileReadFile(file, chunk, sizeof chunk, &got) && got > 0) out.append(chunk, got);
  EXPECT_EQ(out, data);
  // Sectors 0-2 once each; the last read (100 bytes from its start to the end
  // of the file) is aligned and decodes straight into the caller's buffer.
  EXPECT_EQ(counts.Calls(Corvane::kFileOpReadAt), 4u);
  GrFileCloseFile(file);
  EXPECT_TRUE(GrFileCloseArchive(archive));
}
