// Writing archives: new archives with files of every size and method list,
// reopened and read back; changes to opened archives; the write-cache backup.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Md5.h"
#include "Format/TqxConstants.h"
#include "Tests/TqxTestUtil.h"
#include "Write/ArchiveWrite.h"
#include "Write/Tests/WriteTestUtil.h"
#include "Write/WriteState.h"

using namespace TqxTest;
using namespace TqxWriteTest;
using System_Tessel::IOUnit;
using System_Tessel::IOUnitHandle;

namespace {

// One draw selects either form of RandomBytes or a run of a single byte, which is zero one time in
// three and 'z' otherwise. The caller's seeded generator makes the contents repeatable.
std::string Data(std::mt19937& rng, size_t n) {
  switch (rng() % 3) {
    case 0:
      return RandomBytes(rng, n, false);
    case 1:
      return RandomBytes(rng, n, true);
    default:
      return std::string(n, static_cast<char>(rng() % 3 == 0 ? 0 : 'z'));
  }
}

}  // namespace

// Writes 24 files into each of nine archives, one for each pair of sector size and user data size,
// then reopens each archive and checks content, CRC and listfile.
TEST(TqxWrite, NewArchiveEveryMethodSectorSizeAndUserData) {
  TestSupport::ScopedDataRoot root;
  const std::vector<std::vector<Corvane::CompressionMethod>> lists = {
      {}, {{0x02, 0}}, {{0x02, 2}, {0x10, 0}}, {{0x12, 0}}, {{0x30, 0}, {0x20, 0}}, {{0x22, 0}, {0x02, 1}}};
  std::mt19937 rng(7);
  int archiveNo = 0;
  for (uint32_t sector : {512u, 4096u, 16384u}) {
    for (uint32_t userData : {0u, 100u, 600u}) {
      const std::string path = "C:\\w" + std::to_string(archiveNo++) + ".tqx";
      uint32_t a = Create(path, sector, userData, archiveNo % 2 == 0);
      ASSERT_NE(a, 0u);
      std::map<std::string, std::string> files;
      for (int i = 0; i < 24; ++i) {
        // There are six lists and six size cases, so the two go together: files 1, 7, 13 and 19
        // all use list 1 with exactly one sector. Adding a list changes this pairing.
        const auto& methods = lists[static_cast<size_t>(i) % lists.size()];
        ASSERT_TRUE(GrFileSetArchiveInitialData(a, static_cast<uint32_t>(methods.size()), methods.data()));
        size_t size;
        // Covers nothing at all, exactly one sector, one to four whole sectors, and three sectors
        // plus one byte, which needs a fourth sector for that byte. The rest are arbitrary lengths
        // below eight sectors.
        switch (i % 6) {
          case 0:
            size = 0;
            break;
          case 1:
            size = sector;
            break;
          case 2:
            size = sector * (1 + rng() % 4);
            break;
          case 3:
            size = sector * 3 + 1;
            break;
          default:
            size = rng() % (sector * 8);
        }
        std::string name = "dir\\file" + std::to_string(i) + ".bin";
        files[name] = Data(rng, size);
        const uint32_t flags = (i % 5 == 4) ? 0 : 0x200;
        // Chunks of 1000 bytes do not divide any of the sector sizes, so the writer has to gather
        // partial sectors between calls.
        ASSERT_TRUE(WriteFile(a, name, files[name], flags, i % 3 == 0 ? 1000 : 0))
            << name << " size " << size << " sector " << sector << " list " << i % lists.size();
      }
      ASSERT_TRUE(GrFileCloseArchive(a));
      EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
      uint32_t r = Open(path);
      ASSERT_NE(r, 0u) << path;
      for (const auto& [name, data] : files) {
        EXPECT_EQ(Load(r, name), data) << path << " " << name;
        GrFileHandle f = nullptr;
        ASSERT_NE(GrFileOpenFile(r, name.c_str(), 0, &f), 0u);
        // The expected value comes straight from zlib, and for the empty files it is 0.
        EXPECT_EQ(GrFileGetFileCrc(f), static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                                   static_cast<uInt>(data.size()))))
            << name;
        GrFileCloseFile(f);
      }
      std::string listfile = Load(r, "(listfile)");
      // The line break is part of the search, so a name that is merely the beginning of a longer
      // line does not count. Extra names would not be noticed here.
      for (const auto& [name, data] : files) EXPECT_NE(listfile.find(name + "\r\n"), std::string::npos) << name;
      GrFileCloseArchive(r);
    }
  }
}

TEST(TqxWrite, EmptyArchiveHasEmptyListfileAndSmallHashTable) {
  TestSupport::ScopedDataRoot root;
  uint32_t a = Create("C:\\empty.tqx");
  ASSERT_TRUE(GrFileCloseArchive(a));
  std::string bytes = TestSupport::ReadHostFile(HostOf("C:\\empty.tqx"));
  // ParseTqxHeader gets a bare pointer without a length, so a file that is too short has to stop
  // the test before the call.
  ASSERT_GE(bytes.size(), 44u);
  System_Tessel::TqxHeader h = System_Tessel::ParseTqxHeader(reinterpret_cast<const uint8_t*>(bytes.data()));
  EXPECT_EQ(h.magic, System_Tessel::kHeaderMagic);
  EXPECT_EQ(h.hashTableCount, 4u);
  EXPECT_EQ(h.blockTableCount, 1u);  // the empty listfile
  // With no user data in front and nothing behind, the archive is the whole file.
  EXPECT_EQ(h.archiveSize, bytes.size());
  uint32_t r = Open("C:\\empty.tqx");
  EXPECT_EQ(Load(r, "(listfile)"), "");
  GrFileCloseArchive(r);
}

// Makes one change of each kind within a single open: a refused add, a replace, an add, a delete
// and a delete marker. The results are checked after the close and a reopen.
TEST(TqxWrite, ChangesToOpenedArchiveAddReplaceDeleteMarker) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(3);
  uint32_t a = Create("C:\\c.tqx");
  const std::string one = RandomBytes(rng, 10000, true), two = RandomBytes(rng, 5000, false);
  ASSERT_TRUE(WriteFile(a, "one", one, 0x200));
  ASSERT_TRUE(WriteFile(a, "two", two, 0));
  ASSERT_TRUE(GrFileCloseArchive(a));

  uint32_t w = Open("C:\\c.tqx", 0, GRFILE_OPEN_READ_WRITE);
  ASSERT_NE(w, 0u);
  const std::string three = RandomBytes(rng, 20000, true), oneNew = RandomBytes(rng, 300, true);
  EXPECT_FALSE(WriteFile(w, "one", oneNew, 0x200));  // exists, no replace flag
  // Names match without regard to case, so this replaces "one". The listfile takes over the new
  // spelling, as the comparison at the end expects.
  ASSERT_TRUE(WriteFile(w, "ONE", oneNew, 0x201));
  ASSERT_TRUE(WriteFile(w, "three", three, 0x200));
  EXPECT_EQ(GrFileDeleteFile(w, "two", 0), 1u);
  ASSERT_TRUE(GrFileCreateDeleteMarker(w, "gone"));
  // The backup exists while the change is under way, and the close that completes the change
  // removes it.
  EXPECT_TRUE(Exists("C:\\c.tqx.writeCacheBackup"));
  ASSERT_TRUE(GrFileCloseArchive(w));
  EXPECT_FALSE(Exists("C:\\c.tqx.writeCacheBackup"));

  uint32_t r = Open("C:\\c.tqx");
  EXPECT_EQ(Load(r, "one"), oneNew);
  EXPECT_EQ(Load(r, "three"), three);
  EXPECT_EQ(Load(r, "two"), "<missing>");
  EXPECT_EQ(Load(r, "gone"), "<missing>");
  // "gone" is listed although it loads as missing, because a marker is an entry of its own. The
  // deleted "two" has no line any more.
  EXPECT_EQ(Lines(Load(r, "(listfile)")), (std::set<std::string>{"ONE", "gone", "three"}));
  GrFileCloseArchive(r);
}

// Discarding stands in for a process that stops halfway: the changed file and its backup both stay
// on disk, and the next open has to undo the change.
TEST(TqxWrite, DiscardLeavesBackupAndNextOpenRestoresOldArchive) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(5);
  uint32_t a = Create("C:\\d.tqx");
  const std::string keep = RandomBytes(rng, 9000, true);
  ASSERT_TRUE(WriteFile(a, "keep", keep, 0x200));
  ASSERT_TRUE(GrFileCloseArchive(a));
  const std::string before = TestSupport::ReadHostFile(HostOf("C:\\d.tqx"));

  uint32_t w = Open("C:\\d.tqx", 0, GRFILE_OPEN_READ_WRITE);
  ASSERT_TRUE(WriteFile(w, "new", RandomBytes(rng, 50000, false), 0x200));
  EXPECT_EQ(GrFileDeleteFile(w, "keep", 0), 1u);
  ASSERT_TRUE(GrFileDiscardArchive(w));
  EXPECT_TRUE(Exists("C:\\d.tqx.writeCacheBackup"));
  // The file on disk must already differ at this point. Otherwise the comparison with the old
  // bytes at the end would hold without any restore.
  EXPECT_NE(TestSupport::ReadHostFile(HostOf("C:\\d.tqx")), before);

  // A plain read-only open is enough to restore the archive and remove the backup. "keep", which
  // was deleted in the discarded change, is there again.
  uint32_t r = Open("C:\\d.tqx");
  ASSERT_NE(r, 0u);
  EXPECT_FALSE(Exists("C:\\d.tqx.writeCacheBackup"));
  EXPECT_EQ(Load(r, "keep"), keep);
  EXPECT_EQ(Load(r, "new"), "<missing>");
  GrFileCloseArchive(r);
  // Compared as raw bytes, so the restore must also bring back the old file length, not just
  // readable contents.
  EXPECT_EQ(TestSupport::ReadHostFile(HostOf("C:\\d.tqx")), before);
}

TEST(TqxWrite, ForeignBackupIsNotRestoredAndFinishedOneIsRemoved) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(9);
  uint32_t a = Create("C:\\e.tqx");
  ASSERT_TRUE(WriteFile(a, "x", RandomBytes(rng, 7000, true), 0x200));
  ASSERT_TRUE(GrFileCloseArchive(a));
  const std::string good = TestSupport::ReadHostFile(HostOf("C:\\e.tqx"));
  // A backup of some other archive, left beside this valid one.
  uint32_t o = Create("C:\\other.tqx");
  // Discarding leaves the backup of this new archive on disk, which is then copied under the name
  // that C:\e.tqx would look for.
  ASSERT_TRUE(GrFileDiscardArchive(o));
  TestSupport::WriteHostFile(HostOf("C:\\e.tqx.writeCacheBackup"),
                             TestSupport::ReadHostFile(HostOf("C:\\other.tqx.writeCacheBackup")));
  uint32_t r = Open("C:\\e.tqx");
  ASSERT_NE(r, 0u);
  GrFileCloseArchive(r);
  // Had the foreign backup been applied, its contents would have overwritten a valid archive. It
  // must be removed with the archive unchanged.
  EXPECT_EQ(TestSupport::ReadHostFile(HostOf("C:\\e.tqx")), good);
  EXPECT_FALSE(Exists("C:\\e.tqx.writeCacheBackup"));
  // An incomplete backup (no record yet) is dropped without touching anything.
  TestSupport::WriteHostFile(HostOf("C:\\e.tqx.writeCacheBackup"), std::string(100, '\0'));
  r = Open("C:\\e.tqx");
  ASSERT_NE(r, 0u);
  GrFileCloseArchive(r);
  EXPECT_EQ(TestSupport::ReadHostFile(HostOf("C:\\e.tqx")), good);
  EXPECT_FALSE(Exists("C:\\e.tqx.writeCacheBackup"));
}

TEST(TqxWrite, ChangeFailsBeforeTouchingArchiveWhenBackupCannotBeWritten) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(11);
  uint32_t a = Create("C:\\f.tqx");
  ASSERT_TRUE(WriteFile(a, "x", RandomBytes(rng, 7000, true), 0x200));
  ASSERT_TRUE(GrFileCloseArchive(a));
  const std::string good = TestSupport::ReadHostFile(HostOf("C:\\f.tqx"));
  // Opened before the folder is made, so the open finds nothing under the backup name and the
  // first write is what meets the obstacle.
  uint32_t w = Open("C:\\f.tqx", 0, GRFILE_OPEN_READ_WRITE);
  // A folder where the backup would go: it cannot be created.
  ASSERT_TRUE(Corvane::File::CreateDirectory("C:\\f.tqx.writeCacheBackup", false, false));
  // The first change to an opened archive needs its backup in place. Since that cannot be made,
  // the write must fail while the archive still has its old bytes.
  EXPECT_FALSE(WriteFile(w, "y", "data", 0x200));
  GrFileCloseArchive(w);
  EXPECT_EQ(TestSupport::ReadHostFile(HostOf("C:\\f.tqx")), good);
}

TEST(TqxWrite, EarlyStopAndEmptyCompressedFile) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(13);
  uint32_t a = Create("C:\\g.tqx");
  const std::string full = RandomBytes(rng, 10000, true);
  IOUnitHandle* f = nullptr;
  ASSERT_TRUE(GrFileCreateFile(a, "half", 10000, 0x200, &f));
  // Half of the announced 10000 bytes: one full sector of 4096 and 904 bytes of a second. The file
  // must then read back with the 5000 bytes written, not the size given at creation.
  ASSERT_TRUE(GrFileWriteFile(f, full.data(), 5000));
  ASSERT_TRUE(GrFileCloseFile(f));
  ASSERT_TRUE(GrFileCreateFile(a, "plainhalf", 10000, 0, &f));
  // The same early stop without 0x200, this time inside the first sector.
  ASSERT_TRUE(GrFileWriteFile(f, full.data(), 3000));
  ASSERT_TRUE(GrFileCloseFile(f));
  ASSERT_TRUE(WriteFile(a, "empty", "", 0x200));
  ASSERT_TRUE(WriteFile(a, "single", full.substr(0, 4096), 0x200));
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t r = Open("C:\\g.tqx");
  EXPECT_EQ(Load(r, "half"), full.substr(0, 5000));
  EXPECT_EQ(Load(r, "plainhalf"), full.substr(0, 3000));
  EXPECT_EQ(Load(r, "empty"), "");
  EXPECT_EQ(Load(r, "single"), full.substr(0, 4096));
  GrFileHandle h = nullptr;
  ASSERT_NE(GrFileOpenFile(r, "single", 0, &h), 0u);
  // A file of exactly one sector must carry the first of these block flags and not the second.
  EXPECT_TRUE(IOUnit::GetFlags(h) & 0x01000000u);
  EXPECT_FALSE(IOUnit::GetFlags(h) & 0x04000000u);
  GrFileCloseFile(h);
  GrFileCloseArchive(r);
}

// Compares whole archive files, so neither the chunk size nor anything that differs between two
// runs, such as the archive's path, may show in the output.
TEST(TqxWrite, ChunkedWriteGivesSameBytesAsOneWrite) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(17);
  const std::string data = RandomBytes(rng, 3 * 4096, true);
  for (int i = 0; i < 2; ++i) {
    uint32_t a = Create("C:\\h" + std::to_string(i) + ".tqx");
    // In the second round 12288 bytes go out in 13 calls, the last with 288 bytes, and the sector
    // borders fall in the middle of chunks.
    ASSERT_TRUE(WriteFile(a, "f", data, 0x200, i == 0 ? 0 : 1000));
    ASSERT_TRUE(GrFileCloseArchive(a));
  }
  EXPECT_EQ(TestSupport::ReadHostFile(HostOf("C:\\h0.tqx")), TestSupport::ReadHostFile(HostOf("C:\\h1.tqx")));
}

TEST(TqxWrite, InPlaceRewritesOnlyWhereTheBackupCoversThem) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(19);
  uint32_t a = Create("C:\\i.tqx");
  const std::string old = RandomBytes(rng, 20000, true), oldPlain = RandomBytes(rng, 5000, false);
  ASSERT_TRUE(WriteFile(a, "old", old, 0x200));
  ASSERT_TRUE(WriteFile(a, "oldplain", oldPlain, 0));
  ASSERT_TRUE(GrFileCloseArchive(a));

  uint32_t w = Open("C:\\i.tqx", 0, GRFILE_OPEN_READ_WRITE);
  // Opens an existing file for writing over its data and returns true only if the open, the write
  // and the close all succeed, so a refusal at any of these steps counts as one.
  auto rewrite = [&](const char* name, uint32_t flags, const std::string& data) {
    GrFileHandle f = nullptr;
    if (GrFileOpenFile(w, name, flags, &f) == 0) return false;
    bool ok = GrFileWriteFile(f, data.data(), static_cast<uint32_t>(data.size()));
    return GrFileCloseFile(f) && ok;
  };
  // Old data lies below the region the backup saved: refused.
  EXPECT_FALSE(rewrite("old", 0x204, RandomBytes(rng, 20000, true)));
  EXPECT_FALSE(rewrite("oldplain", 0x204, RandomBytes(rng, 5000, false)));
  // A sequential writer never writes over an existing file.
  EXPECT_FALSE(rewrite("oldplain", 0x4, RandomBytes(rng, 5000, false)));
  // A file written in this change lies above it.
  const std::string fresh = RandomBytes(rng, 20000, true);
  ASSERT_TRUE(WriteFile(w, "fresh", fresh, 0x200));
  // A run of one letter packs into far less space than "fresh" takes, so it fits where that file
  // lies.
  const std::string better = std::string(20000, 'a');
  EXPECT_FALSE(rewrite("fresh", 0x204, RandomBytes(rng, 20000, false)));  // does not fit
  // Comes after the failed attempt on the same file, which therefore must not have made the file
  // unusable.
  EXPECT_TRUE(rewrite("fresh", 0x204, better));
  ASSERT_TRUE(GrFileCloseArchive(w));

  uint32_t r = Open("C:\\i.tqx");
  // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of binary bytes.
  EXPECT_TRUE(Load(r, "old") == old);
  EXPECT_TRUE(Load(r, "oldplain") == oldPlain);
  EXPECT_TRUE(Load(r, "fresh") == better);
  GrFileCloseArchive(r);
}

// Uses the compressor on its own, with a memory unit as the target, and takes the output apart by
// hand. The archive only lends its settings and must end up with no additional file.
TEST(TqxWrite, CompressorUnitWritesWhereItIsPointedAndAddsNothing) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(23);
  uint32_t a = Create("C:\\k.tqx");
  const std::string data = RandomBytes(rng, 10000, true);
  IOUnitHandle* c = nullptr;
  ASSERT_TRUE(GrFileOpenTesselCompressor(a, static_cast<uint32_t>(data.size()), 0x200, &c));
  // Until GrFileSetFileIOUnit has named a target, a write must fail. The unit is closed after that
  // and a new one is opened for the real run.
  EXPECT_FALSE(GrFileWriteFile(c, data.data(), static_cast<uint32_t>(data.size())));  // not pointed anywhere
  GrFileCloseFile(c);
  ASSERT_TRUE(GrFileOpenTesselCompressor(a, static_cast<uint32_t>(data.size()), 0x200, &c));
  IOUnitHandle* memory = nullptr;
  ASSERT_TRUE(System_Tessel::OpenMemoryIOUnit(&memory, nullptr));
  ASSERT_TRUE(GrFileSetFileIOUnit(c, memory, 0, 0));
  ASSERT_TRUE(GrFileWriteFile(c, data.data(), static_cast<uint32_t>(data.size())));
  const uint64_t stored = c->unit->entry.storedSize;
  EXPECT_GT(stored, 16u);
  EXPECT_LT(stored, data.size());
  ASSERT_TRUE(GrFileCloseFile(c));
  // The memory unit holds the sector table and the compressed sectors.
  std::vector<uint8_t> bytes(stored);
  uint32_t got = 0;
  ASSERT_TRUE(IOUnit::ReadAt(memory, bytes.data(), 0, static_cast<uint32_t>(stored), &got));
  // 10000 bytes make sectors of 4096, 4096 and 1808. The table has five entries of 4 bytes, so the
  // first sector starts at byte 20, and that is the value of the first entry.
  EXPECT_EQ(System_Tessel::LoadLE32(bytes.data()), (3u + 2u) * 4u);  // three sectors
  // The second entry is where the first sector ends, so its packed bytes run from 20 up to end0.
  const uint32_t end0 = System_Tessel::LoadLE32(bytes.data() + 4);
  std::string first(4096, '\0');
  size_t length = first.size();
  ASSERT_TRUE(Corvane::System_GrComp::Decompress(first.data(), length, bytes.data() + 20, end0 - 20));
  EXPECT_TRUE(first == data.substr(0, 4096));
  // The memory unit stays with the test: it was still readable after the compressor was closed,
  // and it has to be freed here separately.
  IOUnitHandle::Free(memory);
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t r = Open("C:\\k.tqx");
  System_Tessel::ArchiveRecord* rec = System_Tessel::GetArchivePtr(r, false);
  ReadArchiveTables(rec);
  EXPECT_EQ(rec->header.blockTableCount, 1u);  // the listfile only
  GrFileCloseArchive(r);
}

// A backup beside an archive normally marks a change that was cut off. Here the change is still
// running in this process, so a second open must leave the backup and the half-written file alone.
TEST(TqxWrite, OpeningAnArchiveWhileThisProcessChangesItKeepsTheChange) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(29);
  uint32_t a = Create("C:\\l.tqx");
  ASSERT_TRUE(WriteFile(a, "x", RandomBytes(rng, 5000, true), 0x200));
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t w = Open("C:\\l.tqx", 0, GRFILE_OPEN_READ_WRITE);
  const std::string y = RandomBytes(rng, 7000, true);
  ASSERT_TRUE(WriteFile(w, "y", y, 0x200));
  uint32_t other = 0;
  GrFileOpenArchive("C:\\l.tqx", 0, 0, &other);  // not an archive now; must not roll the change back
  // Whether the second open succeeds is left open; other stays 0 unless a handle was given.
  if (other) GrFileCloseArchive(other);
  // If the second open had rolled the change back, the backup would be gone by now, as after any
  // restore.
  EXPECT_TRUE(Exists("C:\\l.tqx.writeCacheBackup"));
  ASSERT_TRUE(GrFileCloseArchive(w));
  uint32_t r = Open("C:\\l.tqx");
  EXPECT_TRUE(Load(r, "y") == y);
  GrFileCloseArchive(r);
}
