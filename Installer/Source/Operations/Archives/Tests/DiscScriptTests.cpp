// The disc operation over the drive table and the insert-disc prompt.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Archives/DiscOperations.h"
#include "Platform/Drives/Drives.h"
#include "Tests/ScriptHarness.h"

namespace {

using ScriptTest::Phase;
using ScriptTest::ProbeRegistry;
using ScriptTest::RunResult;

// The repack "on" sits inside the disc element and "after" follows it, so one run shows the state
// both within the block and once it has ended.
constexpr const char* kScript =
    "<install><disc with_file=\"Setup\\check.dat\" with_title=\"VELMORA_1\" name=\"Velmora Disc 1\">"
    "<repack id=\"on\"/></disc><repack id=\"after\"/></install>";
// Name, title and check file from kScript, joined by bars; with all three unset the same text
// reads "||".
constexpr const char* kDiscTexts = "Velmora Disc 1|VELMORA_1|Setup\\check.dat";

class DiscScript : public ScriptTest::ScriptFixture {
 protected:
  // The probe registry is one shared instance, so it is cleared here and in TearDown to keep one
  // test's records out of the next.
  void SetUp() override {
    ScriptFixture::SetUp();
    ProbeRegistry::Instance().Clear();
    ProbeRegistry::Install("Repack");
  }
  void TearDown() override {
    ProbeRegistry::Instance().Clear();
    ScriptFixture::TearDown();
  }
  // Indexing by phase adds an empty record when there is none, so a test that asks whether a probe
  // ran at all has to use count instead.
  static ScriptTest::StateSeen& Seen(const char* id, Phase phase = Phase::kExecute) {
    return ProbeRegistry::Instance().Seen(id)[phase];
  }
  void ExpectForgottenAfterTheBlock() {
    for (Phase phase : {Phase::kPreload, Phase::kExecute}) {
      EXPECT_EQ(Seen("after", phase).source, "");
      EXPECT_EQ(Seen("after", phase).disc, "||");
    }
  }
  // A folder of the host that holds the disc's files.
  std::string DiscFolder() {
    // The layout mirrors with_file in kScript, so the check file is found under Setup once the
    // folder is mounted as a drive.
    const std::string folder = disc_.Path() + "/disc";
    std::filesystem::create_directories(folder + "/Setup");
    TestSupport::WriteHostFile(folder + "/Setup/check.dat", "check");
    return folder;
  }
  TestSupport::TempDir disc_;
};

TEST_F(DiscScript, ADiscInADriveIsUsedWithoutAPrompt) {
  // The label is lower case while the script's title is upper case: the match must ignore case.
  Platform::Drives::InsertDisc('E', DiscFolder(), "velmora_1");
  const RunResult run = Run(kScript);
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(Seen("on").source, "E:\\");
  EXPECT_EQ(Seen("on").disc, kDiscTexts);
  // Preload reads from beside the installer.
  EXPECT_EQ(Seen("on", Phase::kPreload).source, "C:\\Installer\\");
  EXPECT_TRUE(ui_.MediaRequests().empty());
  ExpectForgottenAfterTheBlock();
}

TEST_F(DiscScript, TheCheckFileBesideTheInstallerNeedsNoDisc) {
  WriteFile("C:\\Installer\\Setup\\check.dat", "check");
  const RunResult run = Run(kScript);
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(Seen("on").source, "C:\\Installer\\");
  EXPECT_EQ(Seen("on").disc, "||") << "the disc texts stay as they were";
  EXPECT_TRUE(ui_.MediaRequests().empty());
}

// Drive E holds the right check file under the wrong label, so the prompt must still appear. The
// answer "F:" comes back as the root "F:\".
TEST_F(DiscScript, ThePromptNamesTheDiscAndItsAnswerIsTheSource) {
  // A disc of another label is no answer of its own.
  Platform::Drives::InsertDisc('E', DiscFolder(), "VELMORA_2");
  ui_.AnswerMedia("F:");
  const RunResult run = Run(kScript);
  ASSERT_TRUE(run.Succeeded()) << run;
  ASSERT_EQ(ui_.MediaRequests().size(), 1u);
  EXPECT_EQ(ui_.MediaRequests()[0].label, "VELMORA_1");
  EXPECT_EQ(ui_.MediaRequests()[0].file, "Setup\\check.dat");
  EXPECT_EQ(ui_.MediaRequests()[0].title, "Velmora Disc 1");
  EXPECT_EQ(Seen("on").source, "F:\\");
  EXPECT_EQ(Seen("on").disc, kDiscTexts);
  ExpectForgottenAfterTheBlock();
}

TEST_F(DiscScript, CancellingThePromptStopsTheInstall) {
  // No disc is inserted and no answer is queued, so the single prompt ends as a cancel.
  const RunResult run = Run(kScript);
  EXPECT_EQ(run.failedPhase, "execute") << run;
  EXPECT_TRUE(InstallerEngine::Instance().IsStopRequested());
  // A CANCEL is logged, never recorded for the report.
  EXPECT_TRUE(run.recorded.empty()) << run;
  EXPECT_TRUE(run.Logged("Installation canceled.")) << run;
  EXPECT_EQ(ui_.MediaRequests().size(), 1u);
  // Looks the phase up with count, because Seen() would create the very record whose absence is
  // tested.
  EXPECT_TRUE(ProbeRegistry::Instance().Seen("on").count(Phase::kExecute) == 0) << "nothing after the disc ran";
}

// A name is required, plus at least one of title and check file. A null error marks a case that
// must pass; each run stops after validation, so no disc is requested.
TEST_F(DiscScript, ValidateWantsANameAndATitleOrCheckFile) {
  const struct {
    const char* element;
    const char* error;
  } cases[] = {
      {"<disc with_file=\"a\" with_title=\"B\">", "CD name left unspecified. (support) (RequestCD::Validate)"},
      {"<disc name=\"Disc\">", "CD title and check file left unspecified. (support) (RequestCD::Validate)"},
      {"<disc name=\"Disc\" with_title=\"B\">", nullptr},
      {"<disc name=\"Disc\" with_file=\"a\">", nullptr},
  };
  for (const auto& c : cases) {
    const RunResult run = Run(std::string("<install>") + c.element + "</disc></install>",
                              ScriptTest::RunOptions::StopAfter(Phase::kValidate));
    if (c.error) {
      EXPECT_EQ(run.failedPhase, "validate") << c.element;
      EXPECT_TRUE(run.Recorded(InstallerStatus::kError, c.error)) << run;
    } else {
      EXPECT_TRUE(run.Succeeded()) << c.element << run;
    }
  }
}

TEST_F(DiscScript, AttributesAreExpanded) {
  Symbols::Instance().SetLoaded("Disc", "2");
  FileOperation* op = nullptr;
  // Name and value pairs ended by a null pointer. With the symbol Disc set to "2",
  // "VELMORA_{Disc}" must become "VELMORA_2".
  const XML_Char* attributes[] = {"with_file", "Disc{Disc}.dat", "with_title", "VELMORA_{Disc}",
                                  "name",      "Disc {Disc}",    nullptr};
  ASSERT_FALSE(RequestCD::Create(op, attributes).IsError());
  auto* disc = static_cast<RequestCD*>(op);
  EXPECT_EQ(disc->GetCheckFile(), "Disc2.dat");
  EXPECT_EQ(disc->GetTitle(), "VELMORA_2");
  EXPECT_EQ(disc->GetName(), "Disc 2");
  // Create hands the operation over to the caller, which has to delete it.
  delete op;
}

}  // namespace
