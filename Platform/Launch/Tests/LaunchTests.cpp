/*
 * Checks the recorder from end to end: what Start appends is read back through ReadLaunches. Each
 * test holds a ScopedDataRoot before its first call, since the record counts expected here hold
 * only for a store that begins without records.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Launch/Launch.h"
#include "TestSupport/TempDir.h"

namespace {

TEST(LaunchRecorder, RecordsEveryStartAndAnswersWhetherTheProgramExists) {
  TestSupport::ScopedDataRoot root;
  std::filesystem::create_directories(root.Host("Games\\Velmora"));
  TestSupport::WriteHostFile(root.Host("Games\\Velmora\\Repair.exe"), "MZ");

  EXPECT_TRUE(Platform::Launch::Start("C:\\Games\\Velmora\\Repair.exe", "", ""));
  // Case-blind as the file layer is.
  EXPECT_TRUE(Platform::Launch::Start("C:\\GAMES\\velmora\\repair.EXE", "-a \"b c\"", "open"));
  EXPECT_FALSE(Platform::Launch::Start("C:\\Games\\Velmora\\Missing.exe", "/q", "open"));
  // An empty program is answered false without a file check, yet it still leaves the fourth record
  // counted below.
  EXPECT_FALSE(Platform::Launch::Start("", "", ""));

  const auto records = Platform::Launch::ReadLaunches();
  // An ASSERT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].program, "C:\\Games\\Velmora\\Repair.exe");
  EXPECT_EQ(records[1].arguments, "-a \"b c\"");
  EXPECT_EQ(records[1].verb, "open");
  EXPECT_EQ(records[2].program, "C:\\Games\\Velmora\\Missing.exe");
  EXPECT_EQ(records[2].arguments, "/q");
  // The recorder never runs anything: the program file is as it was.
  EXPECT_EQ(TestSupport::ReadHostFile(root.Host("Games\\Velmora\\Repair.exe")), "MZ");
}

TEST(LaunchRecorder, TextsWithLineBreaksAndQuotesComeBackWhole) {
  TestSupport::ScopedDataRoot root;
  // A quote, a line break, a closing backslash and a tab: written raw, these could end a field or
  // a line early.
  Platform::Launch::Start("C:\\a\"b.exe", "line1\nline2\\", "verb\t");
  const auto records = Platform::Launch::ReadLaunches();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].program, "C:\\a\"b.exe");
  EXPECT_EQ(records[0].arguments, "line1\nline2\\");
  EXPECT_EQ(records[0].verb, "verb\t");
}

TEST(LaunchRecorder, NoRecordsWithoutAStore) {
  TestSupport::ScopedDataRoot root;
  EXPECT_TRUE(Platform::Launch::ReadLaunches().empty());
}

}  // namespace
