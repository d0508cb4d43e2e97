// Faults and hostile input met by the writer: a write or flush that fails at
// any point of a change leaves the old file or the new one, never neither; a
// damaged entry never moves where new data goes; names that become disk paths
// stay inside the base folder.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Corvane/Sys/File.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/Tqx/TqxReader.h"
#include "Write/Tests/WriteTestUtil.h"

using namespace TqxTest;
using namespace TqxWriteTest;
namespace T = TestSupport::Tqx;

namespace {

constexpr uint32_t kDiskFull = 112;

struct Contents {
  std::string replacedOld, replacedNew, kept, added;
};

Contents MakeContents() {
  std::mt19937 rng(55);
  return {RandomBytes(rng, 9000, true), RandomBytes(rng, 14000, true), RandomBytes(rng, 5000, false),
          RandomBytes(rng, 3000, true)};
}

void MakeOld(const std::string& path, const Contents& c) {
  uint32_t a = Create(path);
  ASSERT_TRUE(WriteFile(a, "replaced.txt", c.replacedOld, 0x200));
  ASSERT_TRUE(WriteFile(a, "kept.bin", c.kept, 0));
  ASSERT_TRUE(GrFileCloseArchive(a));
}

// The change under faults: a replacement and an addition, then the commit.
bool Change(const std::string& path, const Contents& c) {
  uint32_t w = 0;
  if (!GrFileOpenArchive(path.c_str(), 0, GRFILE_OPEN_READ_WRITE, &w)) return false;
  WriteFile(w, "replaced.txt", c.replacedNew, 0x201, 4096);
  WriteFile(w, "added.txt", c.added, 0x200);
  return GrFileCloseArchive(w);
}

// Whatever failed, the next open finds the old file or the new one.
void ExpectOldOrNew(const std::string& path, const Contents& c, bool committed, const std::string& at) {
  uint32_t r = 0;
  ASSERT_TRUE(GrFileOpenArchive(path.c_str(), 0, 0, &r)) << at;
  const std::string replaced = Load(r, "replaced.txt");
  EXPECT_TRUE(replaced == c.replacedOld || replaced == c.replacedNew) << at << ": replaced file lost";
  EXPECT_TRUE(Load(r, "kept.bin") == c.kept) << at;
  const std::string added = Load(r, "added.txt");
  EXPECT_TRUE(added == "<missing>" || added == c.added) << at;
  if (!committed) {
    EXPECT_TRUE(replaced == c.replacedOld) << at << ": a failed commit must leave the old archive";
    EXPECT_EQ(added, "<missing>") << at;
  }
  GrFileCloseArchive(r);
  EXPECT_FALSE(Exists(path + ".writeCacheBackup")) << at;
  T::ArchiveReader reader;
  ASSERT_TRUE(reader.Load(TestSupport::ReadHostFile(HostOf(path)))) << at;
  for (const std::string& problem : reader.StrictCheck()) ADD_FAILURE() << at << ": " << problem;
}

struct Fault {
  std::string label;
  uint32_t operation;     // kFileOpWriteAt: FailNthWrite, else FailNth
  uint32_t bytesWritten;  // for writes: what reaches the disk before the failure
};

class TqxWriteFaults : public testing::TestWithParam<Fault> {};

TEST_P(TqxWriteFaults, EveryFailurePointLeavesTheOldOrTheNewFile) {
  const Fault& f = GetParam();
  TestSupport::ScopedDataRoot root;
  const Contents c = MakeContents();
  const std::string path = "C:\\faults.tqx";
  int points = 0;
  for (uint32_t n = 1;; ++n) {
    TestSupport::WriteHostFile(HostOf(path), "");
    Corvane::File::Delete(path.c_str());
    MakeOld(path, c);
    bool committed = false;
    uint32_t injected = 0;
    testing::internal::CaptureStderr();
    {
      TestSupport::FaultFileLayer faults;
      if (f.operation == Corvane::kFileOpWriteAt)
        faults.FailNthWrite(n, f.bytesWritten);
      else
        faults.FailNth(f.operation, n, kDiskFull);
      committed = Change(path, c);
      injected = faults.Injected();
    }
    testing::internal::GetCapturedStderr();
    ExpectOldOrNew(path, c, committed, f.label + " at " + std::to_string(n));
    if (HasFailure() || injected == 0) break;
    ++points;
  }
  EXPECT_GT(points, f.operation == Corvane::kFileOpWriteAt ? 10 : 2);
  RecordProperty("failure_points", points);
}

INSTANTIATE_TEST_SUITE_P(Points, TqxWriteFaults,
                         testing::Values(Fault{"WriteFails", Corvane::kFileOpWriteAt, 0},
                                         Fault{"WriteIsCutShort", Corvane::kFileOpWriteAt, 7},
                                         Fault{"FlushFails", Corvane::kFileOpFlush, 0}),
                         [](const testing::TestParamInfo<Fault>& info) { return info.param.label; });

// A commit whose last flush fails reports the failure, and the next open
// finds the archive as it was before the change, byte for byte.
TEST(TqxWriteFaultsState, FailedHeaderFlushLeavesTheArchiveOfBeforeTheChange) {
  TestSupport::ScopedDataRoot root;
  const Contents c = MakeContents();
  const std::string path = "C:\\flush.tqx";
  MakeOld(path, c);
  const std::string before = TestSupport::ReadHostFile(HostOf(path));
  uint32_t w = 0;
  ASSERT_TRUE(GrFileOpenArchive(path.c_str(), 0, GRFILE_OPEN_READ_WRITE, &w));
  ASSERT_TRUE(WriteFile(w, "added.txt", c.added, 0x200));
  testing::internal::CaptureStderr();
  bool closed = true;
  {
    // The change has flushed the backup and the cleared magic; the commit
    // flushes its data, then its header: that second flush fails.
    TestSupport::FaultFileLayer faults;
    faults.FailNth(Corvane::kFileOpFlush, 2, kDiskFull);
    closed = GrFileCloseArchive(w);
    EXPECT_EQ(faults.Injected(), 1u);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(closed);
  EXPECT_NE(err.find("flushing archive failed"), std::string::npos) << err;
  EXPECT_TRUE(Exists(path + ".writeCacheBackup"));
  uint32_t r = Open(path);
  EXPECT_EQ(Load(r, "added.txt"), "<missing>");
  GrFileCloseArchive(r);
  EXPECT_EQ(TestSupport::ReadHostFile(HostOf(path)), before);
  EXPECT_FALSE(Exists(path + ".writeCacheBackup"));
}

// A 478-byte archive whose one entry claims data up to almost 8 GiB: new data
// goes behind the real end, and the file stays small.
TEST(TqxWriteHostile, EntryPastTheEndNeverMovesTheDataEnd) {
  TestSupport::ScopedDataRoot root;
  T::BuildOptions o;
  o.extendedTable = true;
  o.editBlocks = [](std::vector<T::BlockSlot>& blocks) { blocks[0].storedSize = 0xFFFFFF00u; };
  std::string bytes = T::BuildArchive({{"claims", std::string(100, 'c')}}, o);
  // Bit 32 of the entry's position, through the extended table.
  const uint32_t ext = static_cast<uint8_t>(bytes[32]) | static_cast<uint8_t>(bytes[33]) << 8;
  bytes[ext] = 1;
  ASSERT_LT(bytes.size(), 1000u);
  const std::string path = "C:\\claims.tqx";
  TestSupport::WriteHostFile(HostOf(path), bytes);
  uint32_t w = 0;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(GrFileOpenArchive(path.c_str(), 0, GRFILE_OPEN_READ_WRITE, &w));
  const std::string data(1000, 'n');
  ASSERT_TRUE(WriteFile(w, "new.txt", data, 0x200));
  ASSERT_TRUE(GrFileCloseArchive(w));
  testing::internal::GetCapturedStderr();
  EXPECT_LT(TestSupport::ReadHostFile(HostOf(path)).size(), 64u * 1024);
  uint32_t r = Open(path);
  EXPECT_EQ(Load(r, "new.txt"), data);
  GrFileCloseArchive(r);
}

// Names that GrFileCopyFile and GrFileCreateFile turn into disk paths.
TEST(TqxWriteHostile, DiskNamesStayInsideTheBaseFolder) {
  TestSupport::ScopedDataRoot root;
  ASSERT_TRUE(Corvane::File::CreateDirectory("C:\\top\\base", true, false));
  ASSERT_TRUE(GrFileSetBasePath("C:\\top\\base\\"));
  uint32_t a = Create("C:\\top\\base\\source.tqx");
  ASSERT_TRUE(WriteFile(a, "file.txt", "payload", 0x200));
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t source = Open("C:\\top\\base\\source.tqx");
  uint32_t target = Create("C:\\top\\base\\target.tqx");
  struct Case {
    const char* name;
    bool allowed;
    const char* lands;  // where an allowed name lands
  };
  for (const Case& k :
       {Case{"..\\..\\escape.txt", false, "C:\\escape.txt"}, Case{"..\\up.txt", false, "C:\\top\\up.txt"},
        Case{"sub\\..\\..\\up2.txt", false, "C:\\top\\up2.txt"}, Case{"C:\\absolute.txt", false, "C:\\absolute.txt"},
        Case{"C:drive.txt", false, "C:\\drive.txt"}, Case{"\\rooted.txt", false, "C:\\rooted.txt"},
        Case{"sub\\inside.txt", true, "C:\\top\\base\\sub\\inside.txt"}}) {
    GrFileHandle f = nullptr;
    ASSERT_NE(GrFileOpenFile(source, "file.txt", 0, &f), 0u);
    EXPECT_EQ(GrFileCopyFile(f, target, k.name, GRFILE_CREATE_DISK | GRFILE_CREATE_REPLACE, 0), k.allowed) << k.name;
    if (!k.allowed) {
      EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_BAD_PATHNAME) << k.name;
    }
    GrFileCloseFile(f);
    EXPECT_EQ(Exists(k.lands), k.allowed) << k.name;
  }
  EXPECT_EQ(TestSupport::ReadHostFile(HostOf("C:\\top\\base\\sub\\inside.txt")), "payload");
  // A relative name given to GrFileCreateFile is joined to the base folder the
  // same way; an absolute path stays the caller's own.
  GrFileHandle f = nullptr;
  EXPECT_FALSE(GrFileCreateFile(target, "..\\made.txt", 4, GRFILE_CREATE_DISK, &f));
  EXPECT_FALSE(Exists("C:\\top\\made.txt"));
  ASSERT_TRUE(GrFileCreateFile(target, "C:\\top\\given.txt", 4, GRFILE_CREATE_DISK, &f));
  ASSERT_TRUE(GrFileWriteFile(f, "four", 4));
  ASSERT_TRUE(GrFileCloseFile(f));
  EXPECT_TRUE(Exists("C:\\top\\given.txt"));
  GrFileCloseArchive(target);
  GrFileCloseArchive(source);
  GrFileSetBasePath(nullptr);
}

}  // namespace
