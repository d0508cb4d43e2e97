/*
 * Tests the log and the debug helpers against real files, mostly in temporary folders. A global
 * environment installs fake clocks and a fixed computer name before the log's first use, so
 * headers and stamps can be compared as whole strings. Tests move the millisecond clock by hand
 * instead of waiting, while the log's flush thread reads the same clock in the background. The
 * log's state is shared by the tests in a process, so they put back the options they change. Steps
 * that end the process or shut the log down run in child processes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "Corvane/Sys/Debug.h"
#include "Corvane/Sys/Log.h"
#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;

namespace {

std::atomic<uint64_t> g_ms{1000000};
std::atomic<int64_t> g_wall{0};
uint64_t FakeMs() { return g_ms.load(); }
int64_t FakeWall() { return g_wall.load(); }
std::string g_defaultFolder;

// 2026-12-19 03:04:05.6789 UTC in core time.
int64_t FixedTime() {
  tm t{};
  // Years count from 1900 and months from 0, so 126 and 11 mean December 2026.
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 19;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  return (static_cast<int64_t>(timegm(&t)) - 946684800) * 1000000000 + 678900000;
}

const std::string kDashes = "#-----------------------------------------------------------\n";
// Five lines with the leading empty one; the thread test counts them on top of its messages.
const std::string kStart =
    "\n" + kDashes + "# System started at 2026-12-19 03:04:05.6789\n# system: TESTBOX\n" + kDashes;
const std::string kDate = "\n" + kDashes + "# 2026-12-19\n# system: TESTBOX\n" + kDashes;

// The clocks are the log's before its first use: the run's start time is fixed.
class LogEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_wall = FixedTime();
    // Has to come before GetFolder, whose call starts the log and fixes the start time used by
    // headers and file names.
    Log::SetClocksForTesting(&FakeMs, &FakeWall);
    Platform::Config::SetComputerName("TESTBOX");
    g_defaultFolder = Log::GetFolder(0);
  }
};
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new LogEnvironment);

// Points log 0 at a temporary folder for a test.
class LogFolder {
 public:
  LogFolder() {
    Platform::Config::SetComputerName("TESTBOX");
    windows_ = Platform::Paths::FromHostPath(dir_.Path()) + "\\";
    Log::SetOption(0, Log::kOptionFolder, reinterpret_cast<uintptr_t>(windows_.c_str()));
  }
  ~LogFolder() {
    // Closes the files before the temporary folder goes; then the default folder is put back for
    // the next test.
    Log::Flush(0);
    Log::SetOption(0, Log::kOptionFolder, reinterpret_cast<uintptr_t>(g_defaultFolder.c_str()));
  }
  std::string Read(const std::string& name) const {
    struct stat st;
    return ::stat(dir_.Join(name).c_str(), &st) == 0 ? TestSupport::ReadHostFile(dir_.Join(name)) : "<missing>";
  }
  std::string Host(const std::string& name) const { return dir_.Join(name); }

 private:
  TestSupport::TempDir dir_;
  std::string windows_;
};

TEST(Log, FirstMessageWritesTheStartHeaderAndAStamp) {
  LogFolder folder;
  Log::Printf(0, "first.log", "hello %d\n", 42);
  Log::Flush(0);
  EXPECT_EQ(folder.Read("first.log"), kStart + "03:04:05.6789 hello 42\n");
}

TEST(Log, IdleCloseThenNoHeaderUnlessTheFileWasDeleted) {
  LogFolder folder;
  Log::Printf(0, "idle.log", "one\n");
  EXPECT_EQ(Log::OpenFileCountForTesting(), 1u);
  // 14000 ms idle is within the limit of 15000. The next step makes it 30000, which exceeds the
  // idle limit but only reaches the open limit of 30000, so it is idleness that closes the file.
  g_ms += 14000;
  Log::CloseExpiredForTesting();
  EXPECT_EQ(Log::OpenFileCountForTesting(), 1u);  // not idle long enough
  g_ms += 16000;
  Log::CloseExpiredForTesting();
  EXPECT_EQ(Log::OpenFileCountForTesting(), 0u);
  Log::Printf(0, "idle.log", "two\n");
  g_ms += 16000;
  Log::CloseExpiredForTesting();
  EXPECT_EQ(folder.Read("idle.log"), kStart + "03:04:05.6789 one\n03:04:05.6789 two\n");
  ::unlink(folder.Host("idle.log").c_str());
  // The slot remembers its start header, but append mode finds no file, so the date header is
  // written instead.
  Log::Printf(0, "idle.log", "three\n");
  Log::Flush(0);
  EXPECT_EQ(folder.Read("idle.log"), kDate + "03:04:05.6789 three\n");
}

TEST(Log, OpenTooLongIsClosedEvenWhenBusy) {
  LogFolder folder;
  for (int i = 0; i < 40; ++i) {
    Log::Printf(0, "busy.log", "x\n");
    // The file is never idle for more than 1000 ms, so only its 40000 ms since opening can exceed
    // a limit, the 30000 of log 0.
    g_ms += 1000;
  }
  Log::CloseExpiredForTesting();  // opened 40 s ago, used 1 s ago
  EXPECT_EQ(Log::OpenFileCountForTesting(), 0u);
}

TEST(Log, SeventeenthNameReusesTheLeastRecentlyUsedSlot) {
  LogFolder folder;
  Log::SetOption(0, Log::kOptionNoTimestamps, 1);
  for (int i = 1; i <= 17; ++i) {
    Log::Printf(0, ("lru" + std::to_string(i) + ".log").c_str(), "a\n");
    // Gives each slot its own last use. Name 17 therefore evicts lru1, and when lru1 comes back it
    // evicts lru3, because lru2 has just been written. The fresh slot explains the second start
    // header in lru1.log.
    g_ms += 1;
  }
  EXPECT_EQ(Log::OpenFileCountForTesting(), 16u);
  Log::Printf(0, "lru2.log", "b\n");  // still has its slot
  g_ms += 1;
  Log::Printf(0, "lru1.log", "b\n");  // lost its slot to the seventeenth: a new first open
  Log::SetOption(0, Log::kOptionNoTimestamps, 0);
  Log::Flush(0);
  EXPECT_EQ(folder.Read("lru1.log"), kStart + "a\n" + kStart + "b\n");
  EXPECT_EQ(folder.Read("lru2.log"), kStart + "a\nb\n");
  EXPECT_EQ(folder.Read("lru17.log"), kStart + "a\n");
}

TEST(Log, DisabledLogsWriteNothing) {
  LogFolder folder;
  // Log 3 is disabled in the default table; log 7 below has no flag of its own and follows log 0.
  Log::Printf(3, "three.log", "hidden\n");
  EXPECT_EQ(folder.Read("three.log"), "<missing>");
  Log::SetOption(3, Log::kOptionDisabled, 0);
  Log::Printf(3, "three.log", "shown\n");
  Log::Flush(3);
  EXPECT_NE(folder.Read("three.log").find("shown"), std::string::npos);
  Log::SetOption(3, Log::kOptionDisabled, 1);
  Log::SetOption(0, Log::kOptionDisabled, 1);
  Log::Printf(0, "zero.log", "x\n");
  Log::Printf(7, "seven.log", "x\n");
  EXPECT_FALSE(Log::IsEnabled(7));
  Log::SetOption(0, Log::kOptionDisabled, 0);
  EXPECT_TRUE(Log::IsEnabled(7));
  EXPECT_EQ(folder.Read("zero.log"), "<missing>");
  EXPECT_EQ(folder.Read("seven.log"), "<missing>");
}

TEST(Log, TextIsNeverTakenAsAFormat) {
  LogFolder folder;
  Log::Write(0, "plain.log", "100%s done %n %d\n");
  Log::Flush(0);
  EXPECT_EQ(folder.Read("plain.log"), kStart + "03:04:05.6789 100%s done %n %d\n");
}

TEST(Log, SettingsFallBackToLogZeroAndUnknownOptionsChangeNothing) {
  EXPECT_EQ(Log::GetMaxIdleTime(0), 15000u);
  EXPECT_EQ(Log::GetMaxOpenTime(0), 30000u);
  EXPECT_EQ(Log::GetMaxOpenTime(1), 1u);
  EXPECT_EQ(Log::GetMaxIdleTime(9), 15000u);  // a new entry takes log 0's values
  EXPECT_STREQ(Log::GetOpenMode(9), "a");
  EXPECT_TRUE(Log::TimestampsWanted(9));
  // SetOption turns away numbers from 8 up before it touches the table.
  Log::SetOption(0, 8, 5);
  Log::SetOption(0, 99, 5);
  EXPECT_EQ(Log::GetMaxIdleTime(0), 15000u);
}

TEST(Log, CreateLogFileCases) {
  // The defaults: log 0's folder is the program's folder.
  std::string program = g_defaultFolder;
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.back(), '/');
  for (char& c : program) c = c == '/' ? '\\' : c;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string exeFolder(self);
  exeFolder.resize(exeFolder.rfind('/'));
  EXPECT_EQ(program, Platform::Paths::FromHostPath(exeFolder) + "\\");

  LogFolder folder;
  // Undoes the temporary folder for log 0, so the expected paths start at the program's folder.
  // Log 12 gets a relative folder, which is joined to it, and log 13 an absolute one, which
  // replaces it.
  Log::SetOption(0, Log::kOptionFolder, reinterpret_cast<uintptr_t>(g_defaultFolder.c_str()));
  Log::SetOption(12, Log::kOptionFolder, reinterpret_cast<uintptr_t>("sub\\dir"));
  Log::SetOption(13, Log::kOptionFolder, reinterpret_cast<uintptr_t>("D:/elsewhere/"));
  struct Case {
    uint32_t log;
    const char* name;
    std::string expected;
  };
  // In the third case %Y gives 261219, %% a single % and the unknown %q nothing, so
  // "261219_%_.txt" remains.
  const Case cases[] = {
      {1, "Logs/downloader-testmode.log", program + "Logs\\downloader-testmode.log"},
      {0, "x-%T.log", program + "x-261219-030405.log"},
      {0, "%Y_%%_%q.txt", program + "261219_%_.txt"},
      {0, "C:/abs/f.log", "C:\\abs\\f.log"},
      {0, "C:\\abs\\f.log", "C:\\abs\\f.log"},
      {12, "f.log", program + "sub\\dir\\f.log"},
      {13, "g.log", "D:\\elsewhere\\g.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[1024];
    ASSERT_TRUE(Log::CreateLogFile(c.log, c.name, out, sizeof out, false));
    EXPECT_EQ(std::string(out), c.expected);
  }
  char small[16];
  EXPECT_FALSE(Log::CreateLogFile(0, "a-much-too-long-name.log", small, sizeof small, false));
  EXPECT_STREQ(small, "");
  Log::SetOption(12, Log::kOptionFolder, 0);
  Log::SetOption(13, Log::kOptionFolder, 0);
}

TEST(Log, NamedFolderIsCreated) {
  LogFolder folder;
  Log::Printf(0, "Logs/inner/made.log", "x\n");
  Log::Flush(0);
  EXPECT_NE(folder.Read("Logs/inner/made.log").find("x\n"), std::string::npos);
}

TEST(LogThreads, FlushThreadClosesIdleFilesAndWritersShareTheLock) {
  LogFolder folder;
  std::thread writers[4];
  for (int t = 0; t < 4; ++t) {
    writers[t] = std::thread([t] {
      for (int i = 0; i < 200; ++i) Log::Printf(0, "shared.log", "%d:%d\n", t, i);
    });
  }
  for (auto& w : writers) w.join();
  // The fake clock stood still during the writing, so no limit has passed, and one name takes one
  // slot.
  EXPECT_EQ(Log::OpenFileCountForTesting(), 1u);
  // The thread checks every 5 s of its clock, counted from when it first ran;
  // under load it may start only after the writers are done, so the clock
  // keeps moving until the check closes the file.
  bool closed = false;
  for (int i = 0; i < 3000 && !closed; ++i) {
    // Each step exceeds the thread's 5000 ms interval, and three steps make 18000 ms, beyond the
    // idle limit of 15000. The real sleep gives the thread time to wake; the loop gives up after
    // about 60 s.
    g_ms += 6000;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closed = Log::OpenFileCountForTesting() == 0;
  }
  EXPECT_TRUE(closed);
  const std::string text = folder.Read("shared.log");
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 800u + 5u);  // the messages and the start header's lines
}

TEST(LogDeath, NothingIsWrittenAfterShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Shutdown can't be undone, so it runs in a child; here it would leave the other tests without a
  // log. The exit code carries the result back.
  EXPECT_EXIT(
      {
        bool ok;
        {  // the folder goes before _Exit skips every destructor
          TestSupport::TempDir dir;
          const std::string windows = Platform::Paths::FromHostPath(dir.Path()) + "\\";
          Log::SetOption(0, Log::kOptionFolder, reinterpret_cast<uintptr_t>(windows.c_str()));
          Log::Printf(0, "before.log", "x\n");
          Log::Shutdown();
          Log::Printf(0, "after.log", "x\n");
          Log::Flush(0);
          struct stat st;
          ok = ::stat(dir.Join("before.log").c_str(), &st) == 0 && ::stat(dir.Join("after.log").c_str(), &st) != 0 &&
               !Log::IsEnabled(0);
        }
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Debug, StandardErrorAndFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the log's flush thread runs
  testing::internal::CaptureStderr();
  Debug::PrintToStderr("to stderr\n");
  Debug::PrintToStderr(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  // Fails when the tests themselves run under a debugger.
  EXPECT_FALSE(Debug::IsDebuggerAttached());
  EXPECT_DEATH(Debug::FatalError("fatal stop\n"), "fatal stop");

  // The assertion also goes to "Errors/Assert.log" beside the program; the
  // test takes away what it added there.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string errors(exe);
  errors = errors.substr(0, errors.rfind('/')) + "/Errors";
  const std::string log = errors + "/Assert.log";
  struct stat st;
  const bool folderWasThere = stat(errors.c_str(), &st) == 0;
  // -1 stands for "no file", as opposed to an empty one. The search below starts at the old end,
  // so an entry left by an earlier run can't satisfy it.
  const off_t sizeBefore = stat(log.c_str(), &st) == 0 ? st.st_size : -1;
  EXPECT_DEATH(Debug::AssertFailed("a\\b.cpp", 7, "x > 0", "why"), "a/b.cpp\\(7\\) : Assertion failed: x > 0  \"why\"");
  const std::string text = TestSupport::ReadHostFile(log);
  EXPECT_NE(text.find("a/b.cpp(7) : Assertion failed: x > 0  \"why\"\n", sizeBefore < 0 ? 0 : sizeBefore),
            std::string::npos);
  // A file the test made is deleted, and its folder too if that is new; a file that was there is
  // cut back to its old size.
  if (sizeBefore < 0) {
    std::remove(log.c_str());
    if (!folderWasThere) rmdir(errors.c_str());
  } else if (truncate(log.c_str(), sizeBefore) != 0) {
    ADD_FAILURE() << "cannot restore " << log;
  }
}

}  // namespace
