/*
 * Checks where a LogTarget writes and when it stays silent, for different settings of the
 * DownloaderLog singleton. Open() fixes a target's path from the switches, the folder and the
 * subfolder; the writes then follow it. The singleton is shared by all tests, so each sets the
 * switches itself, and those that imitate a new process reset it first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "DownloaderLog.h"
#include "LogFixture.h"

using testing::ElementsAre;

namespace {

// The switches as the facade sets them from the "Logging" value.
void ApplyLogging(uint32_t logging) {
  // One number does two jobs: anything but 0 turns logging on, and the same number is the highest
  // level written.
  DownloaderLog::Instance().SetEnabled(logging != 0);
  DownloaderLog::Instance().SetLevel(logging);
}

TEST(DownloaderLog, LoggingZeroSilencesTargetsButNotTheMainFile) {
  ScopedLogFolder folder;
  ApplyLogging(0);
  LogTarget target;
  target.Open("S", "peer.log");
  EXPECT_EQ(target.Path(), "");
  target.Write("never");
  target.WriteLevel(0, "never");
  // Goes straight to the log library rather than through a LogTarget, so a logging value of 0 does
  // not stop it.
  Corvane::Log::Printf(0, DownloaderLogPath(), "%s\n", "main line");
  Corvane::Log::Flush(0);
  // Not even the subfolder may appear while logging is off.
  EXPECT_FALSE(std::filesystem::exists(folder.Host("Logs/S")));
  EXPECT_THAT(folder.Lines("Logs/Downloader.log"), ElementsAre("main line"));
}

TEST(DownloaderLog, LoggingTwoWritesLevelsUpToTwo) {
  ScopedLogFolder folder;
  ApplyLogging(2);
  LogTarget target;
  target.Open(nullptr, "levels.log");
  EXPECT_EQ(target.Path(), "Logs/levels.log");
  // Of these, 3 is above the limit and -1 is below the valid levels, so both are dropped.
  for (int32_t level : {0, 1, 2, 3, -1}) target.WriteLevel(level, ("line " + std::to_string(level)).c_str());
  target.Write("plain");
  target.Write(std::string("object"));
  // A null text writes nothing, not even an empty line.
  target.Write(static_cast<const char*>(nullptr));
  EXPECT_THAT(folder.Lines("Logs/levels.log"),
              ElementsAre("line 0 (L:0)", "line 1 (L:1)", "line 2 (L:2)", "plain", "object"));
}

// Open() makes the decision: turning logging on afterwards does not revive the target, which would
// have to be opened again.
TEST(DownloaderLog, TargetOpenedWhileOffStaysSilent) {
  ScopedLogFolder folder;
  ApplyLogging(0);
  LogTarget target;
  target.Open(nullptr, "late.log");
  ApplyLogging(3);
  target.Write("lost");
  EXPECT_FALSE(std::filesystem::exists(folder.Host("Logs/late.log")));
  LogTarget unopened;
  unopened.Write("nothing");
  EXPECT_TRUE(unopened.Path().empty());
}

TEST(DownloaderLog, RunsNumberTheirSubfolders) {
  ScopedLogFolder folder;
  ApplyLogging(1);
  const std::vector<std::string> expected = {"Logs/S/", "Logs/S-1/", "Logs/S-2/"};
  for (const std::string& want : expected) {
    // Each pass stands for a new process: nothing chosen yet.
    DownloaderLog::Instance().ResetForTesting();
    DownloaderLog::Instance().SetFolder("Logs/");
    ApplyLogging(1);
    LogTarget first, second;
    first.Open("S", "peer.log");
    // Both targets of a run must land in the same subfolder: the number is chosen once per run,
    // not once per Open().
    second.Open("S", "other.log");
    EXPECT_EQ(first.Path(), want + "peer.log");
    EXPECT_EQ(second.Path(), want + "other.log");
    first.Write("hello");
  }
  // One line in each file shows that no run wrote into the folder of an earlier one.
  for (const std::string& want : expected) EXPECT_THAT(folder.Lines(want + "peer.log"), ElementsAre("hello"));
}

TEST(DownloaderLog, AllNumbersTakenFallsBackToTheLast) {
  ScopedLogFolder folder;
  ApplyLogging(1);
  std::filesystem::create_directories(folder.Host("Logs/T"));
  // Together with the plain T this takes every name up to T-998, so Open() has to reuse the last
  // one instead of failing.
  for (int n = 1; n <= 998; ++n) std::filesystem::create_directories(folder.Host("Logs/T-" + std::to_string(n)));
  LogTarget target;
  target.Open("T", "x.log");
  EXPECT_EQ(target.Path(), "Logs/T-998/x.log");
}

TEST(DownloaderLog, FolderFollowsTheSetting) {
  ScopedLogFolder folder;
  ApplyLogging(1);
  // An empty folder adds no slash, so the file lies at the root. An empty subfolder name acts like
  // a null one.
  DownloaderLog::Instance().SetFolder("");
  LogTarget bare;
  bare.Open(nullptr, "bare.log");
  EXPECT_EQ(bare.Path(), "bare.log");
  LogTarget empty;
  empty.Open("", "bare2.log");
  EXPECT_EQ(empty.Path(), "bare2.log");
  bare.Write("at the root");
  EXPECT_THAT(folder.Lines("bare.log"), ElementsAre("at the root"));
}

TEST(DownloaderLogThreads, TwoThreadsOpeningOneSubfolderShareIt) {
  ScopedLogFolder folder;
  ApplyLogging(1);
  for (int round = 0; round < 20; ++round) {
    DownloaderLog::Instance().ResetForTesting();
    DownloaderLog::Instance().SetFolder("Logs/");
    ApplyLogging(1);
    // Creating the plain name beforehand forces both threads on to a numbered one. They must agree
    // on -1; if each chose for itself, one could end up with -2.
    std::filesystem::create_directories(folder.Host("Logs/R" + std::to_string(round)));
    const std::string sub = "R" + std::to_string(round);
    LogTarget a, b;
    std::thread t1([&] {
      a.Open(sub.c_str(), "a.log");
      a.Write("from a");
    });
    std::thread t2([&] {
      b.Open(sub.c_str(), "b.log");
      b.Write("from b");
    });
    // The paths are read only after both joins, as the threads write to a and b.
    t1.join();
    t2.join();
    const std::string want = "Logs/" + sub + "-1/";
    EXPECT_EQ(a.Path(), want + "a.log");
    EXPECT_EQ(b.Path(), want + "b.log");
    EXPECT_THAT(folder.Lines(want + "a.log"), ElementsAre("from a"));
    EXPECT_THAT(folder.Lines(want + "b.log"), ElementsAre("from b"));
  }
}

}  // namespace
