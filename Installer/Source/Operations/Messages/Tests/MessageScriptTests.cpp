// Message, launch-on-shutdown and padding operations through the engine.

#include <gtest/gtest.h>

#include <string>

#include "Messages/MessageOperations.h"
#include "Messages/ShutdownOperations.h"
#include "Tests/ScriptHarness.h"

namespace {

using ScriptTest::Phase;
using ScriptTest::RunOptions;
using ScriptTest::RunResult;

class MessageScript : public ScriptTest::ScriptFixture {};

TEST_F(MessageScript, FlunkStopsAtValidateEvenInsideNonfatal) {
  Symbols::Instance().SetLoaded("Need", "Windows XP");
  for (const char* script : {"<install><flunk message=\"Needs {Need}.\"/></install>",
                             "<install><nonfatal><flunk message=\"Needs {Need}.\"/></nonfatal></install>"}) {
    const RunResult run = Run(script);
    EXPECT_EQ(run.failedPhase, "validate") << script << run;
    EXPECT_TRUE(run.Recorded(InstallerStatus::kError, "Needs Windows XP.")) << run;
  }
  // Without a message there is nothing to report.
  const RunResult silent = Run("<install><flunk/></install>");
  EXPECT_TRUE(silent.Succeeded()) << silent;
  EXPECT_TRUE(silent.recorded.empty());
}

TEST_F(MessageScript, WarnAndLogReportAndTheInstallGoesOn) {
  const RunResult run = Run("<install><warn message=\"Old drivers.\"/><log message=\"Checked 3 drives.\"/></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  ASSERT_EQ(run.recorded.size(), 1u) << run;
  EXPECT_EQ(run.recorded[0].GetSeverity(), InstallerStatus::kWarning);
  EXPECT_EQ(run.recorded[0].GetMessage(), "Old drivers.");
  EXPECT_TRUE(run.Logged("Warning: Old drivers.")) << run;
  EXPECT_TRUE(run.Logged("Checked 3 drives.")) << run;
  const RunResult other = Run("<install><warn text=\"x\"/></install>");
  EXPECT_EQ(other.load.GetMessage(), "Unrecognized attribute \"text\". (AttributeParser::Parse)");
}

TEST_F(MessageScript, ProgressShowsItsTextAsItStandsInExecute) {
  const RunResult run =
      Run("<install><progress message=\"100% of %s {Later}\"/><replace symbol=\"Later\" with=\"x\"/>"
          "<progress message=\"{Later}\"/></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  const auto lines = ui_.StatusLines();
  ASSERT_EQ(lines.size(), 2u);
  // Expanded when the script was read, before the symbol existed; never a format.
  EXPECT_EQ(lines[0].text, "100% of %s {Later}");
  EXPECT_EQ(lines[0].format, "");
  EXPECT_EQ(lines[0].flag, 1u);
  EXPECT_EQ(lines[1].text, "x");
}

TEST_F(MessageScript, PadInstallSizeAddsMegabytesAndNoWeight) {
  const struct {
    const char* attributes;
    bool valid;
    uint64_t bytes;
  } cases[] = {
      {"megabytes=\"4000\"", true, 4000ull << 20},
      {"megabytes=\"12\"", true, 12ull << 20},
      {"megabytes=\"x\"", true, 0},
      {"megabytes=\"4001\"", false, 0},
      {"megabytes=\"-1\"", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // Beside an operation with a weight, so the shares are not spread evenly.
    const RunResult run = Run(std::string("<install><target location=\"user\"><delete path=\"x\"/>"
                                          "<pad_install_size ") +
                                  c.attributes + "/></target></install>",
                              RunOptions::StopAfter(Phase::kCalculateDiskSpaceAndInstallDuration));
    if (c.valid) {
      ASSERT_TRUE(run.Succeeded()) << c.attributes << run;
      const OperationList& list = InstallerEngine::Instance().GetOperationList();
      EXPECT_EQ(list.GetTotalDiskBytes(), c.bytes) << c.attributes;
      for (size_t i = 0; i < list.Size(); ++i)
        if (auto* pad = dynamic_cast<PadInstallSize*>(list.At(i))) {
          EXPECT_EQ(pad->GetWeight(), 0.0f);
        }
    } else {
      EXPECT_EQ(run.failedPhase, "validate") << c.attributes;
      EXPECT_TRUE(run.Recorded(InstallerStatus::kError,
                               "Amount of padding is unspecified or too large. (support) (PadInstallSize::Validate)"))
          << run;
    }
  }
}

TEST_F(MessageScript, TheLastLaunchOnShutdownWins) {
  const RunResult run =
      Run("<install><target location=\"user\"><launch_on_shutdown path=\"Launcher.exe\"/>"
          "<launch_on_shutdown path=\"bin/Velmora.exe\"/></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(GetLaunchOnShutdown(), "C:\\Games\\Velmora\\bin\\Velmora.exe");
}

TEST_F(MessageScript, SkipPostLaunchValidatesAndLaunchesNothing) {
  CommandLine::Instance().OnOption(CommandLine::kSkipPostLaunch, "skippostlaunch", "1");
  const RunResult run =
      Run("<install><target location=\"user\"><launch_on_shutdown path=\"Velmora.exe\"/></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(GetLaunchOnShutdown(), "");
  const RunResult noPath = Run("<install><target location=\"user\"><launch_on_shutdown/></target></install>");
  EXPECT_EQ(noPath.failedPhase, "validate");
  EXPECT_TRUE(noPath.Recorded(InstallerStatus::kError, "Path not specified. (support) (LaunchOnShutdown::Validate)"))
      << noPath;
}

TEST_F(MessageScript, AProgramOutsideTheTargetFolderIsRefusedAtValidate) {
  for (const char* path : {"..\\..\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe", "\\\\host\\share\\x.exe"}) {
    const RunResult run = Run(std::string("<install><target location=\"user\"><launch_on_shutdown path=\"") + path +
                              "\"/></target></install>");
    EXPECT_EQ(run.failedPhase, "validate") << path << run;
    ASSERT_EQ(run.recorded.size(), 1u) << run;
    EXPECT_NE(run.recorded[0].GetMessage().find("(ConflictManager::Confine)"), std::string::npos) << run;
    EXPECT_EQ(GetLaunchOnShutdown(), "");
  }
  // Hidden processing launches nothing.
  StartupValues::Instance().SetHiddenMode(true);
  ASSERT_TRUE(
      Run("<install><target location=\"user\"><launch_on_shutdown path=\"a.exe\"/></target></install>").Succeeded());
  EXPECT_EQ(GetLaunchOnShutdown(), "");
}

TEST(MessageClasses, StoredStatusesAndFactories) {
  Symbols::Instance().Clear();
  const XML_Char* attributes[] = {"message", "text", nullptr};
  const struct {
    OperationFactory factory;
    int32_t severity;
  } cases[] = {
      {&Flunk::Create, InstallerStatus::kError},
      {&Warn::Create, InstallerStatus::kWarning},
      {&Installer::Log::Create, InstallerStatus::kMessage},
  };
  for (const auto& c : cases) {
    FileOperation* op = nullptr;
    ASSERT_FALSE(c.factory(op, attributes).IsError());
    const InstallerStatus status = op->Validate();
    EXPECT_EQ(status.GetSeverity(), c.severity);
    EXPECT_EQ(status.GetMessage(), "text");
    EXPECT_FALSE(op->Execute().IsError());
    op->CalculateDiskSpaceAndInstallDuration();
    EXPECT_EQ(op->GetDiskBytes(), 0u);
    delete op;
  }
}

}  // namespace
