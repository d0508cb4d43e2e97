/*
 * Tests the move and delete retries, the time limits, the path check and the unique names used for
 * staging. The code under test keeps its state in singletons, so the fixture resets the time
 * limits, the installer state and the log around each test and swaps in a clock whose sleeps cost
 * no real time. A test then puts files on the fixture's D: drive, makes its calls, and compares
 * the log lines and recorded sleeps with the series it expects.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Corvane/Sys/File.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/StringPrintf.h"
#include "Engine/TextUtil.h"
#include "Operations/StagingFiles.h"
#include "TestSupport/FileLayers/FileLayers.h"

using ConflictTest::ConflictFixture;

namespace {

// A clock that only moves when the retries sleep.
class SleepClock : public RetryClock {
 public:
  uint32_t Milliseconds() override { return now; }
  // Records the pause and, when advance is set, moves the clock by it, so a long series of retries
  // runs at once and its elapsed times are exact.
  void Sleep(uint32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    if (advance) now += milliseconds;
  }
  // The start is 256 ms below the wrap, so the first two pauses, 100 and 200 ms, already carry the
  // clock past zero.
  uint32_t now = 0xFFFFFF00u;  // the elapsed time is taken across the 32-bit wrap
  bool advance = true;
  std::vector<uint32_t> sleeps;
};

// Splits the log at each CR LF pair and drops text after the last one; an empty log gives an empty
// list.
std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  const std::string entry = InstallLog::Instance().GetEntry();
  size_t start = 0;
  for (size_t end; (end = entry.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(entry.substr(start, end - start));
  }
  return lines;
}

class StagingFilesTest : public ConflictFixture {
 protected:
  void SetUp() override {
    ConflictFixture::SetUp();
    InstallerState::Instance().ResetForPass();
    InstallLog::Instance().Clear();
    StagingFiles::Instance().ResetTimeLimits();
    StagingFiles::Instance().SetClock(&clock_);
  }
  void TearDown() override {
    // The clock is a member of this fixture, so the singleton must let go of it before the fixture
    // is destroyed.
    StagingFiles::Instance().SetClock(nullptr);
    StagingFiles::Instance().ResetTimeLimits();
    InstallerState::Instance().ResetForPass();
    InstallLog::Instance().Clear();
    ConflictFixture::TearDown();
  }
  SleepClock clock_;
};

}  // namespace

TEST_F(StagingFilesTest, AbsolutePaths) {
  for (const char* path : {"D:\\Games", "D:", "\\\\server\\share\\x", "c:/x"}) {
    EXPECT_EQ(IsAbsolutePath(path), InstallerStatus::Success()) << path;
  }
  for (const char* path : {"Games\\x", "", "\\x", "Games/x"}) {
    EXPECT_EQ(IsAbsolutePath(path),
              InstallerStatus::Error("<File" + ToNativePath(path) +
                                     "NotFound> <ContactTechSupport> (IsAbsolutePath/path is not absolute)"))
        << path;
  }
}

// Pins the first numbers for seed 0; the tests that expect 0000d3dc or a704d665 in a name depend
// on this sequence.
TEST_F(StagingFilesTest, RandomNumbersFromAKnownSeed) {
  StagingFiles::Instance().SeedRandom(0);
  EXPECT_EQ(Random32(), 0x0000D3DCu);
  EXPECT_EQ(Random32(), 0xA704D665u);
  EXPECT_EQ(Random32(), 0x0DAAC21Fu);
}

// The expected values fit bytes * 60 / 1,000,000 ms, rounded down and held between 5,000 and
// 300,000: 1,073,741,824 bytes give 64,424.5, so 64,424. The UINT64_MAX case fails if the product
// is allowed to overflow.
TEST_F(StagingFilesTest, TimeLimitGrowsWithTheBytesWritten) {
  const struct {
    uint64_t bytes;
    uint32_t limit;
  } cases[] = {{0, 5000},
               {83'300'000, 5000},
               {83'333'334, 5000},
               {100'000'000, 6000},
               {1'073'741'824, 64'424},
               {4'999'999'999, 299'999},
               {5'000'000'000, 300'000},
               {UINT64_MAX, 300'000}};
  for (const auto& c : cases) EXPECT_EQ(StagingFiles::ComputeTimeLimit(c.bytes), c.limit) << c.bytes;

  // Each kind takes the installer state's count at its first call and keeps it.
  InstallerState::Instance().AddConsumedBytes(1'073'741'824);
  EXPECT_EQ(StagingFiles::Instance().MoveTimeLimit(), 64'424u);
  InstallerState::Instance().AddConsumedBytes(4'000'000'000);
  EXPECT_EQ(StagingFiles::Instance().MoveTimeLimit(), 64'424u);
  // The delete limit is first asked for here, after 5,073,741,824 bytes; that would be 304,424 ms
  // and meets the cap.
  EXPECT_EQ(StagingFiles::Instance().DeleteTimeLimit(), 300'000u);
}

TEST_F(StagingFilesTest, UniqueNamesAreDrawnUntilFree) {
  MakeFolder("A");
  EXPECT_EQ(MakeUniqueName("D:\\A\\b.dat", "Trash"), "D:\\A\\b.dat.Trash");
  WriteFile("A\\b.dat.Trash", "");
  WriteFile("A\\b.dat.0000d3dc.Trash", "");
  // The first draw, 0000d3dc, is taken by the file above, so the second one is used.
  StagingFiles::Instance().SeedRandom(0);
  EXPECT_EQ(MakeUniqueName("D:\\A\\b.dat", "Trash"), "D:\\A\\b.dat.a704d665.Trash");
}

TEST_F(StagingFilesTest, MovesThatCannotStartLogNothing) {
  WriteFile("a.dat", "a");
  EXPECT_FALSE(MoveWithRetries("D:\\missing.dat", "D:\\b.dat"));
  EXPECT_FALSE(MoveWithRetries(nullptr, "D:\\b.dat"));
  EXPECT_FALSE(MoveWithRetries("D:\\a.dat", ""));
  EXPECT_FALSE(DeleteWithRetries("D:\\missing.dat"));
  EXPECT_FALSE(DeleteWithRetries(""));
  // These calls give up before a first attempt, so there is nothing to retry and no sleep either.
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_TRUE(MoveWithRetries("D:\\a.dat", "D:\\b.dat"));
  EXPECT_EQ(Read("b.dat"), "a");
  EXPECT_TRUE(LogLines().empty());
}

// Moving onto a file that exists never succeeds: the series ends at the
// time limit, or after 50 attempts when the limit is far.
TEST_F(StagingFilesTest, AMoveThatAlwaysFailsStopsAtTheLimitOrFiftyAttempts) {
  WriteFile("s.dat", "s");
  WriteFile("d.dat", "d");
  EXPECT_FALSE(MoveWithRetries("D:\\s.dat", "D:\\d.dat"));
  std::vector<std::string> expected;
  uint32_t elapsed = 0;
  // Attempt n is followed by a pause of n * 100 ms. At attempt 10 only 4,500 ms have passed, under
  // the 5,000 ms limit, so there is one more pause of 1,000 ms and attempt 11 ends the series at
  // 5,500.
  for (uint32_t attempt = 1; attempt <= 10; ++attempt) {
    expected.push_back(
        StringPrintf("Error moving D:\\s.dat to D:\\d.dat.  Will retry.  (%u attempt(s) in %ums)", attempt, elapsed));
    elapsed += attempt * 100;
  }
  expected.push_back("Failed to move D:\\s.dat to D:\\d.dat.  (11 attempt(s) in 5500ms)");
  EXPECT_EQ(LogLines(), expected);
  EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  EXPECT_EQ(Read("s.dat"), "s");
  EXPECT_EQ(Read("d.dat"), "d");

  // After 5 GB written the limit is 300 s: the 50th attempt ends it.
  InstallLog::Instance().Clear();
  // The move limit was fixed by the first series, so it has to be reset before the new byte count
  // can have an effect.
  StagingFiles::Instance().ResetTimeLimits();
  InstallerState::Instance().AddConsumedBytes(5'000'000'000);
  clock_.sleeps.clear();
  EXPECT_FALSE(MoveWithRetries("D:\\s.dat", "D:\\d.dat"));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 50u);
  // The 49 pauses add up to 100 * (1 + ... + 49) = 122,500 ms.
  EXPECT_EQ(lines.back(), "Failed to move D:\\s.dat to D:\\d.dat.  (50 attempt(s) in 122500ms)");
  EXPECT_EQ(clock_.sleeps.size(), 49u);
  EXPECT_EQ(clock_.sleeps.back(), 4900u);
}

TEST_F(StagingFilesTest, ARetryThatSucceeds) {
  WriteFile("s.dat", "s");
  TestSupport::FaultFileLayer faults;
  faults.FailNth(Corvane::kFileOpMove, 1, Corvane::kFileErrorInvalid);
  EXPECT_TRUE(MoveWithRetries("D:\\s.dat", "D:\\d.dat"));
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"Error moving D:\\s.dat to D:\\d.dat.  Will retry.  (1 attempt(s) in 0ms)"});
  EXPECT_EQ(Read("d.dat"), "s");

  InstallLog::Instance().Clear();
  WriteFile("e.dat", "e");
  faults.FailNth(Corvane::kFileOpDelete, 1, Corvane::kFileErrorInvalid);
  EXPECT_TRUE(DeleteWithRetries("D:\\e.dat"));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Error deleting D:\\e.dat.  Will retry.  (1 attempt(s) in 0ms)"});
  EXPECT_FALSE(Exists("e.dat"));
}

TEST_F(StagingFilesTest, DeletesOfFoldersAndLinks) {
  // Only an empty folder goes; the clock never moving, all 50 attempts are made.
  clock_.advance = false;
  WriteFile("full\\in.dat", "in");
  EXPECT_FALSE(DeleteWithRetries("D:\\full"));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "Error deleting D:\\full.  Will retry.  (1 attempt(s) in 0ms)");
  EXPECT_EQ(lines.back(), "Failed to delete D:\\full.  (50 attempt(s) in 0ms)");
  EXPECT_EQ(Read("full\\in.dat"), "in");

  InstallLog::Instance().Clear();
  MakeFolder("empty");
  EXPECT_TRUE(DeleteWithRetries("D:\\empty"));
  // The link points at a folder that is not empty, yet it goes without a retry: the link itself is
  // removed and the target keeps its file.
  ASSERT_EQ(::symlink(Host("full").c_str(), Host("link").c_str()), 0);
  EXPECT_TRUE(DeleteWithRetries("D:\\link"));
  EXPECT_FALSE(Exists("link"));
  EXPECT_EQ(Read("full\\in.dat"), "in");
  EXPECT_TRUE(LogLines().empty());
}
