/*
 * Runs the restart service against a scoped data root and checks its answers together with the log
 * lines it leaves. A small shell script stands in for the restart command, so a real launch can be
 * seen without restarting anything. The parser is tested apart from the files, with a table of
 * texts that are either taken and formatted back unchanged or refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Process.h"
#include "Platform/Restart/Restart.h"
#include "TestSupport/TempDir.h"

namespace R = Platform::Restart;

namespace {

// Tests the condition before the clock, so one that already holds returns at once. The 60 seconds
// are only an upper limit for slow machines.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Turns a failed read into an empty text, so that a file the child has not made yet can be polled.
std::string ReadOr(const std::string& path) {
  try {
    return TestSupport::ReadHostFile(path);
  } catch (...) {
    return std::string();
  }
}

// googletest makes a new object for each test, so a setting or log line from one test does not
// reach the next.
class RestartService : public ::testing::Test {
 protected:
  TestSupport::ScopedDataRoot root_;
  TestSupport::TempDir stub_;
};

TEST_F(RestartService, WithoutASettingARequestIsRecordedAndNothingRestarts) {
  EXPECT_TRUE(R::EnableShutdownPrivilege());
  EXPECT_FALSE(R::RequestRestart());
  EXPECT_EQ(R::GetRestartRequests(), std::vector<std::string>{"restart requested - not restarted"});
}

TEST_F(RestartService, TheSettingsCommandStartsOnceWithItsArguments) {
  const std::string marker = stub_.Join("ran.txt");
  // Joins its first two arguments with a bar and appends them to the file named by the third.
  // Appending makes a second start visible as a second line, and "two words" shows that an
  // argument with a space stays whole.
  const std::string script = stub_.WriteFile("restart-stub", "#!/bin/sh\necho \"$1|$2\" >> \"$3\"\n");
  // The script is started directly and not through a shell, so it needs the execute bit.
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(R::SetRestartCommand(script, {"--now", "two words", marker}));
  ASSERT_TRUE(R::GetRestartSettings().has_value());

  EXPECT_TRUE(R::RequestRestart());
  // RequestRestart returns once the program has started, so the test waits for its output and also
  // until no watched child is left.
  ASSERT_TRUE(WaitUntil([&] { return !ReadOr(marker).empty() && Corvane::Process::WatchedCount() == 0; }));
  EXPECT_EQ(ReadOr(marker), "--now|two words\n");
  EXPECT_EQ(R::GetRestartRequests(), std::vector<std::string>{"restart requested - started " + script});
}

// Saving does not check that the program exists; the failure shows only when a restart is
// requested.
TEST_F(RestartService, AMissingProgramIsAFailedRestart) {
  ASSERT_TRUE(R::SetRestartCommand(stub_.Join("no-such-program")));
  EXPECT_FALSE(R::RequestRestart());
  EXPECT_EQ(R::GetRestartRequests(),
            std::vector<std::string>{"restart requested - failed to start " + stub_.Join("no-such-program")});
}

TEST_F(RestartService, AnEmptyCommandRemovesTheSetting) {
  ASSERT_TRUE(R::SetRestartCommand("/bin/true"));
  ASSERT_TRUE(R::SetRestartCommand(""));
  EXPECT_FALSE(R::GetRestartSettings().has_value());
  // The refused setting must not be stored: the lookup below still finds none.
  EXPECT_FALSE(R::SetRestartCommand("/bin/echo", {"line\nbreak"}));
  EXPECT_FALSE(R::GetRestartSettings().has_value());
}

// The inner block ends the refusal, and the destructor restores the former state. The flag belongs
// to the whole process, so later tests would otherwise start out refused.
TEST(RestartPrivilege, RefusedForTheScope) {
  {
    R::ScopedShutdownPrivilegeRefused refused;
    EXPECT_FALSE(R::EnableShutdownPrivilege());
  }
  EXPECT_TRUE(R::EnableShutdownPrivilege());
}

// The command and the argument count are compared only when the text is expected to parse.
struct SettingsCase {
  const char* name;
  const char* text;
  bool ok;
  const char* command;
  size_t arguments;
};
// googletest finds this by its name and parameter type, and prints the case name instead of the
// raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class RestartSettingsParse : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RestartSettingsParse, OnlyTheExactFormIsTaken) {
  R::RestartSettings settings;
  ASSERT_EQ(R::ParseSettings(GetParam().text, &settings), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(settings.command, GetParam().command);
    EXPECT_EQ(settings.arguments.size(), GetParam().arguments);
    // Formatting gives back the very same text, so a setting in the table that is accepted has a
    // single spelling.
    EXPECT_EQ(R::FormatSettings(settings), GetParam().text);
  }
}

// Four backslashes in the source are two in the text and one in the command. "NoEnd" stops after
// two lines, "TrailingLine" fails on its fourth, and "NoFinalNewline" lacks just the last line
// break.
INSTANTIATE_TEST_SUITE_P(
    Texts, RestartSettingsParse,
    ::testing::Values(
        SettingsCase{"Plain", "corvane-restart 1\ncommand \"/sbin/reboot\"\nend\n", true, "/sbin/reboot", 0},
        SettingsCase{"WithArguments", "corvane-restart 1\ncommand \"C:\\\\x.exe\" \"-r\" \"a b\"\nend\n", true,
                     "C:\\x.exe", 2},
        SettingsCase{"Empty", "", false, "", 0},
        SettingsCase{"OtherVersion", "corvane-restart 2\ncommand \"/x\"\nend\n", false, "", 0},
        SettingsCase{"BareCommand", "corvane-restart 1\ncommand /x\nend\n", false, "", 0},
        SettingsCase{"EmptyCommand", "corvane-restart 1\ncommand \"\"\nend\n", false, "", 0},
        SettingsCase{"LineBreakInArgument", "corvane-restart 1\ncommand \"/x\" \"a\\x0ab\"\nend\n", false, "", 0},
        SettingsCase{"NoEnd", "corvane-restart 1\ncommand \"/x\"\n", false, "", 0},
        SettingsCase{"NoFinalNewline", "corvane-restart 1\ncommand \"/x\"\nend", false, "", 0},
        SettingsCase{"TrailingLine", "corvane-restart 1\ncommand \"/x\"\nend\nmore\n", false, "", 0}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

}  // namespace
