// Writing at scale and under failure: thousands of files of every form, a
// random history of changes against a model, hash table growth, processes
// killed in the middle of a change, copies between archives, 4 GiB offsets.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/Md5.h"
#include "Format/TqxConstants.h"
#include "TestSupport/FileLayers/FileLayers.h"
#include "Write/Tests/WriteTestUtil.h"
#include "Write/WriteState.h"

using namespace TqxTest;
using namespace TqxWriteTest;
using System_Tessel::IOUnit;
using System_Tessel::IOUnitHandle;

namespace {

// One draw picks the kind of content: either form of RandomBytes, or a run of one byte, zero or
// 'q'. The draws come from the caller's generator, so a fixed seed gives the same contents on each
// run, and adding a draw anywhere shifts all later ones.
std::string Data(std::mt19937& rng, size_t n) {
  switch (rng() % 3) {
    case 0:
      return RandomBytes(rng, n, false);
    case 1:
      return RandomBytes(rng, n, true);
    default:
      return std::string(n, static_cast<char>(rng() % 2 ? 0 : 'q'));
  }
}

// Uses zlib with a starting value of 0, so the expected sum does not come from the archive code
// under test. Empty data gives 0.
uint32_t Crc(const std::string& d) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

// For empty data this still returns the MD5 of zero bytes, which is not all zeros; the caller has
// to replace it where an empty file is expected to carry no digest.
Corvane::Md5Digest Md5(const std::string& d) {
  Corvane::Md5Context c;
  Corvane::Md5Init(&c);
  Corvane::Md5Update(&c, reinterpret_cast<const uint8_t*>(d.data()), d.size());
  Corvane::Md5Digest out{};
  Corvane::Md5Final(&c, out.bytes);
  return out;
}

}  // namespace

// Three sector sizes times three user data sizes give nine archives. Each one is filled, closed,
// reopened and compared by content, CRC, MD5, listfile and enumeration, so nothing is judged from
// the state the writer still had in memory.
TEST(TqxWriteScale, TenThousandFilesEveryFormReopenIdentical) {
  TestSupport::ScopedDataRoot root;
  const std::vector<std::vector<Corvane::CompressionMethod>> lists = {
      {}, {{0x02, 0}}, {{0x10, 0}, {0x02, 2}}, {{0x12, 0}}, {{0x30, 0}, {0x20, 0}}, {{0x22, 0}, {0x02, 1}}};
  std::mt19937 rng(2024);
  int fileNo = 0;
  int archiveNo = 0;
  for (uint32_t sector : {512u, 4096u, 16384u}) {
    for (uint32_t userData : {0u, 100u, 600u}) {
      const std::string path = "C:\\big" + std::to_string(archiveNo) + ".tqx";
      uint32_t a = Create(path, sector, userData, archiveNo % 2 == 1);
      ++archiveNo;
      // The readback expects an MD5 as well as a CRC, so the flags are set before the first file
      // is written.
      ASSERT_TRUE(GrFileSetChecksumFlags(a, 0x5));
      std::map<std::string, std::string> files;
      // archiveNo is already incremented here, so 9 means the last archive. Eight archives of 1111
      // files make 8888, and the last takes the remaining 1112 to reach 10000.
      const int count = archiveNo == 9 ? 10000 - fileNo : 1111;
      for (int i = 0; i < count; ++i, ++fileNo) {
        size_t size;
        size_t list = static_cast<size_t>(fileNo) % lists.size();
        // Twenty of the 10000 files are large, up to 2 MiB. Number 1007 gets a whole number of
        // sectors, number 1507 an arbitrary length, and both draw one of the first two method
        // lists instead of the one their number would give.
        if (fileNo % 500 == 7) {
          size =
              (fileNo % 1000 == 7) ? sector * (1 + rng() % (2 * 1024 * 1024 / sector)) : rng() % (2 * 1024 * 1024 + 1);
          list = rng() % 2;
        } else if (fileNo % 7 == 0) {
          // Exactly zero, one or two sectors, the lengths where a count of sectors is easiest to
          // get wrong by one.
          size = sector * (rng() % 3);
        } else {
          // At most 6143 bytes: up to 12 sectors of 512 bytes, but less than one sector of 16384.
          size = rng() % 6144;
        }
        // The method list is state of the archive, not an argument of WriteFile, so it has to be
        // set before each file is created.
        ASSERT_TRUE(GrFileSetArchiveInitialData(a, static_cast<uint32_t>(lists[list].size()), lists[list].data()));
        std::string name = "d" + std::to_string(fileNo % 13) + "\\f" + std::to_string(fileNo) + ".dat";
        files[name] = Data(rng, size);
        const uint32_t flags = fileNo % 9 == 4 ? 0 : 0x200;
        // 777 divides none of the three sector sizes, so chunk borders fall inside sectors; 0
        // passes the whole content in one call.
        ASSERT_TRUE(WriteFile(a, name, files[name], flags, fileNo % 4 == 0 ? 777 : 0)) << name;
      }
      ASSERT_TRUE(GrFileCloseArchive(a));
      ASSERT_FALSE(Exists(path + ".writeCacheBackup"));
      uint32_t r = Open(path);
      ASSERT_NE(r, 0u);
      std::set<std::string> names;
      for (const auto& [name, data] : files) {
        names.insert(name);
        ASSERT_EQ(Load(r, name), data) << path << " " << name;
        GrFileHandle f = nullptr;
        ASSERT_NE(GrFileOpenFile(r, name.c_str(), 0, &f), 0u);
        EXPECT_EQ(GrFileGetFileCrc(f), Crc(data)) << name;
        Corvane::Md5Digest md5{};
        ASSERT_TRUE(GrFileGetFileMd5(f, &md5));
        Corvane::Md5Digest want = Md5(data);
        if (data.empty()) want = Corvane::Md5Digest{};  // nothing passed the checksum layer
        EXPECT_EQ(std::memcmp(md5.bytes, want.bytes, 16), 0) << name;
        GrFileCloseFile(f);
      }
      // Compared as whole sets, so a name that is missing fails as well as one that should not be
      // there. The two checks take separate routes: the stored listfile and the enumerator.
      EXPECT_EQ(Lines(Load(r, "(listfile)")), names);
      EXPECT_EQ(Enumerated(r), names);
      GrFileCloseArchive(r);
    }
  }
  EXPECT_EQ(fileNo, 10000);
}

// Applies 1000 random changes to the archive and to an in-memory model side by side. The model
// maps live names to contents, and markers holds the names of delete markers. The archive is
// closed, reopened and compared with both at intervals, then once more at the end.
TEST(TqxWriteScale, RandomHistoryAgainstModelSurvivesCommits) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(99);
  const std::string path = "C:\\model.tqx";
  uint32_t a = Create(path);
  std::map<std::string, std::string> model;
  std::set<std::string> markers;
  // Live names must load their modelled content. Markers must load as missing and yet appear in
  // the listfile. Deleted names are not tried one by one; the exact comparison of the listfile
  // shows any that remain there.
  auto verify = [&](uint32_t h) {
    for (const auto& [name, data] : model) ASSERT_EQ(Load(h, name), data) << name;
    for (const auto& name : markers) ASSERT_EQ(Load(h, name), "<missing>") << name;
    std::set<std::string> names;
    for (const auto& kv : model) names.insert(kv.first);
    names.insert(markers.begin(), markers.end());
    ASSERT_EQ(Lines(Load(h, "(listfile)")), names);
  };
  // Files and markers share this counter and it never goes back, so a marker cannot hit a live
  // file and a deleted name is not used again.
  int next = 0;
  for (int op = 0; op < 1000; ++op) {
    const int kind = static_cast<int>(rng() % 10);
    // Kinds 0 to 3 add a file, 4 to 6 replace one, 7 and 8 delete one, and 9 adds a marker. An
    // empty model forces an add, because the other branches take a remainder by model.size(),
    // which must not be zero.
    if (kind < 4 || model.empty()) {
      const std::string name = "n" + std::to_string(next++);
      const std::string data = Data(rng, rng() % 20000);
      ASSERT_TRUE(WriteFile(a, name, data, rng() % 2 ? 0x200 : 0));
      model[name] = data;
    } else if (kind < 7) {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      const std::string data = Data(rng, rng() % 20000);
      // The low bit of 0x201 permits replacing an existing name; without it the write would be
      // refused.
      ASSERT_TRUE(WriteFile(a, it->first, data, 0x201));
      it->second = data;
    } else if (kind < 9) {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      ASSERT_EQ(GrFileDeleteFile(a, it->first.c_str(), 0), 1u) << it->first;
      // Erased after the call, since the name passed to it and the failure message both refer to
      // the element that the iterator points at.
      model.erase(it);
    } else {
      const std::string name = "m" + std::to_string(next++);
      ASSERT_TRUE(GrFileCreateDeleteMarker(a, name.c_str()));
      markers.insert(name);
    }
    // Commits after operations 96, 193 and so on up to 969, ten times in all. The last 30
    // operations are committed by the close after the loop.
    if (op % 97 == 96) {
      ASSERT_TRUE(GrFileCloseArchive(a));
      ASSERT_FALSE(Exists(path + ".writeCacheBackup"));
      a = Open(path, 0, GRFILE_OPEN_READ_WRITE);
      ASSERT_NE(a, 0u);
      verify(a);
    }
  }
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t r = Open(path);
  verify(r);
  GrFileCloseArchive(r);
}

TEST(TqxWriteScale, HashTableGrowsPastItsFirstSize) {
  TestSupport::ScopedDataRoot root;
  uint32_t a = Create("C:\\grow.tqx");
  // Only numbers divisible by 1000 hold a byte, 70 files in all. The rest are empty, which keeps
  // the data small while the tables still get 70000 entries.
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(WriteFile(a, "e" + std::to_string(i), i % 1000 ? "" : "x", 0)) << i;
  {
    System_Tessel::ArchiveRecord* rec = System_Tessel::GetArchivePtr(a, false);
    // Checked before the close: the table in memory must already have grown while files were being
    // added, not just the one written to disk.
    EXPECT_EQ(rec->hashEntries.size(), 131072u);
  }
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t r = Open("C:\\grow.tqx");
  System_Tessel::ArchiveRecord* rec = System_Tessel::GetArchivePtr(r, false);
  ReadArchiveTables(rec);
  // 131072 is the first power of two that is not below 93336; 65536 would be too small.
  EXPECT_EQ(rec->header.hashTableCount, 131072u);  // 70002 blocks x 4 / 3 = 93336
  EXPECT_EQ(rec->header.blockTableCount, 70002u);  // with the listfile and the attributes
  // Samples the first and last files, both sides of number 65536, and the neighbours 999 and 1000,
  // of which the first is empty and the second holds a byte.
  for (int i : {0, 1, 999, 1000, 65535, 65536, 69999})
    EXPECT_EQ(Load(r, "e" + std::to_string(i)), i % 1000 ? "" : "x") << i;
  GrFileCloseArchive(r);
}

// Nine consecutive file counts meet every remainder modulo 8, so a flag column whose length is
// rounded up to whole bytes would be read at each possible fill. At least four files are needed
// because f3 is looked up below.
TEST(TqxWriteScale, AttributeFlagColumnReadsForEveryBlockCount) {
  TestSupport::ScopedDataRoot root;
  for (int files = 4; files <= 12; ++files) {
    const std::string path = "C:\\attr" + std::to_string(files) + ".tqx";
    uint32_t a = Create(path);
    for (int i = 0; i < files; ++i) {
      IOUnitHandle* f = nullptr;
      ASSERT_TRUE(GrFileCreateFile(a, ("f" + std::to_string(i)).c_str(), 5, 0x200, &f));
      // Set directly on the open unit's entry, before the close, so that it is stored with the
      // file. It is 1 for f0, f3, f6 and so on, which is why f1 must read back 0 and f3 must read
      // back 1.
      f->unit->entry.attributeFlag = i % 3 == 0;
      ASSERT_TRUE(GrFileWriteFile(f, "hello", 5));
      ASSERT_TRUE(GrFileCloseFile(f));
    }
    ASSERT_TRUE(GrFileCloseArchive(a));
    uint32_t r = Open(path);
    GrFileHandle f = nullptr;
    ASSERT_NE(GrFileOpenFile(r, "f1", 0, &f), 0u);
    EXPECT_EQ(GrFileGetFileCrc(f), Crc("hello")) << files;  // 0 when the attributes did not read
    EXPECT_EQ(f->unit->entry.attributeFlag, 0);
    GrFileCloseFile(f);
    ASSERT_NE(GrFileOpenFile(r, "f3", 0, &f), 0u);
    EXPECT_EQ(f->unit->entry.attributeFlag, 1) << files;
    GrFileCloseFile(f);
    GrFileCloseArchive(r);
  }
}

// Four files are open for writing in one archive at the same time and take turns. If two of them
// were given overlapping space, at least one would read back with the other's bytes.
TEST(TqxWriteScale, InterleavedWritersOnOneThreadNeverShareSpace) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(31);
  uint32_t a = Create("C:\\two.tqx");
  std::vector<std::string> data;
  std::vector<IOUnitHandle*> files;
  for (int i = 0; i < 4; ++i) {
    data.push_back(Data(rng, 30000 + rng() % 20000));
    IOUnitHandle* f = nullptr;
    ASSERT_TRUE(GrFileCreateFile(a, ("w" + std::to_string(i)).c_str(), static_cast<uint32_t>(data.back().size()),
                                 i == 3 ? 0 : 0x200, &f));
    files.push_back(f);
  }
  // Sizes stay below 50000, so the bound covers the longest file and shorter ones drop out early.
  // A file of 30100 bytes gets twenty chunks of 1500 and then, at p = 30000, the last 100.
  for (size_t p = 0; p < 50000; p += 1500)
    for (int i = 0; i < 4; ++i)
      if (p < data[i].size()) {
        ASSERT_TRUE(GrFileWriteFile(files[i], data[i].data() + p,
                                    static_cast<uint32_t>(std::min<size_t>(1500, data[i].size() - p))));
      }
  for (auto* f : files) ASSERT_TRUE(GrFileCloseFile(f));
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t r = Open("C:\\two.tqx");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Load(r, "w" + std::to_string(i)), data[i]) << i;
  GrFileCloseArchive(r);
}

// The threads share the archive handle and nothing else that they change: each has its own
// generator and its own element of written, which is sized before the first thread starts. The
// test therefore needs no lock of its own.
TEST(TqxWriteThreads, WritersOnSeveralThreadsNeverShareSpace) {
  TestSupport::ScopedDataRoot root;
  uint32_t a = Create("C:\\threads.tqx");
  std::vector<std::map<std::string, std::string>> written(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int i = 0; i < 40; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        const std::string d = Data(rng, rng() % 30000);
        // A failed write is left out of the map instead of being reported from the thread. The
        // total of 160, four threads times 40 files, shows it after the join.
        if (WriteFile(a, name, d, i % 2 ? 0x200 : 0, 4000)) written[t][name] = d;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t r = Open("C:\\threads.tqx");
  size_t total = 0;
  for (const auto& m : written)
    for (const auto& [name, d] : m) {
      EXPECT_EQ(Load(r, name), d) << name;
      ++total;
    }
  EXPECT_EQ(total, 160u);
  GrFileCloseArchive(r);
}

// A process that is killed at any point of a change leaves, at the next
// open, the old archive or the new one: byte for byte, never a mix. Kill
// points are chosen by progress: a first child counts the file changes a
// whole change makes, then each child kills itself in place of one of them
// (every one when there are at most 200, else 200 drawn at random), so the
// test sees the same points and takes the same time on a busy machine.
TEST(TqxWriteCrash, KilledChangesLeaveOldOrNewArchive) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(4242);
  const std::string path = "C:\\crash.tqx";
  uint32_t a = Create(path, 4096);
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(WriteFile(a, "f" + std::to_string(i), Data(rng, 2000 + rng() % 9000), 0x200));
  ASSERT_TRUE(GrFileCloseArchive(a));
  const std::string host = HostOf(path);
  const std::string backupHost = host + ".writeCacheBackup";
  // These bytes serve twice: they are put back before each child runs, and they are the "old"
  // state that a recovered archive is compared with.
  const std::string before = TestSupport::ReadHostFile(host);

  // Drawn once, before any fork, so that every child writes the same contents. Otherwise the
  // finished archive could not be compared byte for byte from run to run.
  std::vector<std::string> payload;
  for (int i = 0; i < 30; ++i) payload.push_back(Data(rng, 1000 + rng() % 8000));
  // Replaces ten files, deletes five and adds fifteen within one open and close. It runs in the
  // child, so a failed open leaves through _exit, which skips the exit handlers inherited from the
  // test process.
  auto change = [&]() {
    uint32_t w = 0;
    if (!GrFileOpenArchive(path.c_str(), 0, GRFILE_OPEN_READ_WRITE, &w)) _exit(3);
    for (int i = 0; i < 10; ++i) WriteFile(w, "f" + std::to_string(i), payload[i], 0x201);
    for (int i = 10; i < 15; ++i) GrFileDeleteFile(w, ("f" + std::to_string(i)).c_str(), 0);
    for (int i = 15; i < 30; ++i) WriteFile(w, "new" + std::to_string(i), payload[i], i % 2 ? 0x200 : 0);
    GrFileCloseArchive(w);
  };
  // Runs the change in a child killed in place of its killAt-th file change
  // (0: never); returns the number of changes a child that was not killed
  // made, or 0 when it was killed.
  auto runChild = [&](uint64_t killAt) -> uint64_t {
    // Each run starts from the old archive with no backup beside it, whatever the previous child
    // left behind.
    TestSupport::WriteHostFile(host, before);
    std::remove(backupHost.c_str());
    // The count goes through a pipe because an exit status carries just 8 bits.
    int report[2];
    if (pipe(report) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
      close(report[0]);
      // Installed after the fork, so file changes made by the parent are neither counted nor
      // killed.
      TestSupport::KillFileLayer kill;
      kill.KillAtChange(killAt);
      change();
      const uint64_t changes = kill.Changes();
      ssize_t n = write(report[1], &changes, sizeof changes);
      _exit(n == sizeof changes ? 0 : 4);
    }
    // The parent has to give up its own copy of the write end before it reads. While that copy
    // stayed open, the read after a killed child would see no end of file and would block for
    // good.
    close(report[1]);
    uint64_t changes = 0;
    if (read(report[0], &changes, sizeof changes) != sizeof changes) changes = 0;
    close(report[0]);
    int status = 0;
    // Reaps the child and makes sure it has ended before the caller looks at the files it was
    // changing.
    waitpid(pid, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // Anything but SIGKILL or exit status 0 is a failure: 3 means that the archive did not open, 4
    // that the count could not be sent.
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    return killed ? 0 : changes;
  };
  // The run without a kill supplies both the number of possible kill points and, through the file
  // it leaves, the "new" state.
  const uint64_t total = runChild(0);
  ASSERT_GT(total, 10u);
  const std::string after = TestSupport::ReadHostFile(host);
  ASSERT_NE(after, before);
  ASSERT_FALSE(Exists(path + ".writeCacheBackup"));

  std::vector<uint64_t> points;
  if (total <= 200) {
    for (uint64_t n = 1; n <= total; ++n) points.push_back(n);
  } else {
    // Both ends are included. The range starts at 1 because 0 would mean that the child is not
    // killed.
    std::uniform_int_distribution<uint64_t> when(1, total);
    for (int child = 0; child < 200; ++child) points.push_back(when(rng));
  }
  int sawOld = 0, sawNew = 0;
  for (uint64_t point : points) {
    EXPECT_EQ(runChild(point), 0u) << "the child at change " << point << " was not killed";
    uint32_t r = 0;
    // The open comes before the file is read, because it is the open that brings a half-made
    // change back to a whole archive. The bytes compared below are those after recovery.
    const bool opened = GrFileOpenArchive(path.c_str(), 0, 0, &r);
    if (opened) GrFileCloseArchive(r);
    const std::string now = TestSupport::ReadHostFile(host);
    const bool isOld = now == before, isNew = now == after;
    ASSERT_TRUE(isOld || isNew) << "killed at change " << point << " of " << total << ", size " << now.size();
    ASSERT_TRUE(opened) << point;
    ASSERT_FALSE(Exists(path + ".writeCacheBackup")) << point;
    sawOld += isOld;
    sawNew += isNew;
  }
  // Both outcomes must occur. If all children ended on the same side of the commit, the loop would
  // not have tested the change from old to new.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
}

// Copies three files into an archive with the same sector size by the fast path, and into one with
// larger sectors by the general one. Failed copies are mixed in, and they must leave neither a new
// file nor a damaged old one.
TEST(TqxWriteCopy, FastAndSlowPathsAndFailuresLeaveNoFile) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(77);
  uint32_t src = Create("C:\\src.tqx", 4096);
  ASSERT_TRUE(GrFileSetChecksumFlags(src, 0x5));
  // 131072 bytes fill exactly 32 sectors of 4096, and one byte more needs a 33rd. With 16384-byte
  // sectors the counts are 8 and 9.
  const std::string big = RandomBytes(rng, 131073, true), exact = RandomBytes(rng, 131072, false);
  const std::string small = "tiny";
  ASSERT_TRUE(WriteFile(src, "big", big, 0x200));
  ASSERT_TRUE(WriteFile(src, "exact", exact, 0));
  ASSERT_TRUE(WriteFile(src, "small", small, 0x200));
  ASSERT_TRUE(GrFileCloseArchive(src));

  uint32_t s = Open("C:\\src.tqx");
  uint32_t same = Create("C:\\same.tqx", 4096);
  uint32_t other = Create("C:\\other.tqx", 16384);
  for (const char* name : {"big", "exact", "small"}) {
    GrFileHandle f = nullptr;
    ASSERT_NE(GrFileOpenFile(s, name, 0, &f), 0u);
    EXPECT_TRUE(System_Tessel::CanCopyFileFast(f, same, 0, 0));
    EXPECT_TRUE(GrFileCopyFileFastOnly(f, same, name, 0)) << name;
    EXPECT_FALSE(GrFileCopyFileFastOnly(f, other, name, 0)) << name;  // sector sizes differ
    // Uses the name that the fast copy has just failed to create. A leftover from that attempt
    // would make this copy fail, since existing names are refused.
    EXPECT_TRUE(GrFileCopyFile(f, other, name, 0x200, 0)) << name;
    GrFileCloseFile(f);
  }
  uint32_t sums = 0;
  ASSERT_TRUE(GrFileGetChecksumFlags(same, &sums));
  // Only the flags of the target archive stay at 0x1. The files copied into it still bring the MD5
  // of their source, as the comparison of the entries below shows.
  EXPECT_EQ(sums, 0x1u);  // left as they were
  // A copy onto an existing name fails and leaves the old file.
  GrFileHandle f = nullptr;
  ASSERT_NE(GrFileOpenFile(s, "small", 0, &f), 0u);
  EXPECT_FALSE(GrFileCopyFile(f, same, "big", 0, 0));
  EXPECT_EQ(GrFileGetLastError(), GRFILE_ERROR_CANNOT_CREATE_COPY_FILE);
  GrFileCloseFile(f);
  ASSERT_TRUE(GrFileCloseArchive(same));
  ASSERT_TRUE(GrFileCloseArchive(other));

  const std::string srcBytes = TestSupport::ReadHostFile(HostOf("C:\\src.tqx"));
  uint32_t rs = Open("C:\\same.tqx"), ro = Open("C:\\other.tqx");
  for (auto [name, data] : {std::pair{"big", big}, {"exact", exact}, {"small", small}}) {
    EXPECT_EQ(Load(rs, name), data) << name;
    EXPECT_EQ(Load(ro, name), data) << name;
    GrFileHandle a = nullptr, b = nullptr;
    ASSERT_NE(GrFileOpenFile(s, name, 0, &a), 0u);
    ASSERT_NE(GrFileOpenFile(rs, name, 0, &b), 0u);
    EXPECT_EQ(a->unit->entry.storedSize, b->unit->entry.storedSize) << name;
    EXPECT_EQ(a->unit->entry.blockFlags, b->unit->entry.blockFlags) << name;
    EXPECT_EQ(a->unit->entry.crc32, b->unit->entry.crc32) << name;
    EXPECT_EQ(std::memcmp(a->unit->entry.md5, b->unit->entry.md5, 16), 0) << name;
    // Compares the stored bytes at the positions both entries give, not the unpacked content: the
    // fast path must carry the data over unchanged, without packing it again.
    EXPECT_EQ(srcBytes.substr(a->unit->entry.dataPosition, a->unit->entry.storedSize),
              TestSupport::ReadHostFile(HostOf("C:\\same.tqx"))
                  .substr(b->unit->entry.dataPosition, b->unit->entry.storedSize))
        << name;
    GrFileCloseFile(a);
    GrFileCloseFile(b);
  }
  // Exactly the three copied names, so the refused copy onto "big" added no line.
  EXPECT_EQ(Lines(Load(rs, "(listfile)")), (std::set<std::string>{"big", "exact", "small"}));
  GrFileCloseArchive(rs);
  GrFileCloseArchive(ro);
  GrFileCloseArchive(s);
}

// Data beyond 4 GiB: the hole in front of it costs nothing on disk.
TEST(TqxWriteScale, FilesBeyondFourGiBKeepTheirPlace) {
  TestSupport::ScopedDataRoot root;
  std::mt19937 rng(5);
  uint32_t a = Create("C:\\huge.tqx");
  const std::string first = RandomBytes(rng, 10000, true), far = RandomBytes(rng, 70000, true);
  ASSERT_TRUE(WriteFile(a, "first", first, 0x200));
  {
    System_Tessel::ArchiveRecord* rec = System_Tessel::GetArchivePtr(a, false);
    // 5 GiB is 5368709120, above the 4294967296 that 32 bits can count, so files written after
    // this need more than 32 bits for their position.
    System_Tessel::ArchiveClaimSpace(rec, (uint64_t{5} << 30));  // as if 5 GiB of files lay here
  }
  ASSERT_TRUE(WriteFile(a, "far", far, 0x200));
  // The same content once with 0x200 and once without, so both ways of storing are read from
  // beyond the 4 GiB border.
  ASSERT_TRUE(WriteFile(a, "farplain", far, 0));
  ASSERT_TRUE(GrFileCloseArchive(a));
  uint32_t r = Open("C:\\huge.tqx");
  ASSERT_NE(r, 0u);
  EXPECT_EQ(Load(r, "first"), first);
  EXPECT_EQ(Load(r, "far"), far);
  EXPECT_EQ(Load(r, "farplain"), far);
  System_Tessel::ArchiveRecord* rec = System_Tessel::GetArchivePtr(r, false);
  EXPECT_NE(rec->header.extBlockTablePos, 0u);
  // Confirms that the claimed space really moved the end of the archive. Without it the loads
  // above could succeed on a small archive and prove nothing about large positions.
  EXPECT_GT(rec->archiveEnd, uint64_t{5} << 30);
  GrFileCloseArchive(r);
  // Changing it again keeps everything in place.
  uint32_t w = Open("C:\\huge.tqx", 0, GRFILE_OPEN_READ_WRITE);
  // This change starts from positions read back from disk, so the close has to write the large
  // ones again, and "far" must still be found afterwards.
  ASSERT_TRUE(WriteFile(w, "later", first, 0x200));
  ASSERT_TRUE(GrFileCloseArchive(w));
  r = Open("C:\\huge.tqx");
  EXPECT_EQ(Load(r, "far"), far);
  EXPECT_EQ(Load(r, "later"), first);
  GrFileCloseArchive(r);
}
