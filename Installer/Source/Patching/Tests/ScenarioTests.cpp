// The patch scenario of the test-support library end to end: the generator
// finds the product through its registry value, checks the program's
// version, writes the golden script, and the script installed through the
// real operations leaves version 2 on disk and in every archive.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../Operations/Tests/ScriptHarness.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallMedia.h"
#include "Engine/LineTools.h"
#include "Engine/TQXArchive.h"
#include "Patching/ScriptGenerator.h"
#include "PlanningFixture.h"
#include "Tessel/GrFile.h"
#include "TestSupport/PatchScenario/PatchScenario.h"
#include "TestSupport/Paths.h"
#include "TestSupport/Signing/SignedArchives.h"
#include "TestSupport/Tools.h"

namespace {

namespace Scenario = TestSupport::PatchScenario;
using Scenario::kInstall;

class PatchScenarioRun : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    PlanningTest::ForgetPlanning();
    ForgetBackupListings();
    TempDataFolder::Instance().Reset();
    InstallerLocalization& texts = InstallerLocalization::Instance();
    for (const auto& [name, text] : Texts()) texts.SetLoaded(name, text);
    texts.SetLoaded("MeaningOfExtensionDDS", "textures");
    texts.SetLoaded("UnknownExtension", "files");
    texts.SetLoaded("Migrating%sInto%s", "Migrating %s into %s");
    texts.SetLoaded("Installing%sInto%s", "Installing %s into %s");
    InstallerProductData& product = InstallerProductData::Instance();
    product.SetLoaded("DisplayProductName", "Velmora II");
    product.SetLoaded("ProductName", "Velmora II");
    product.SetLoaded("AddRemoveProgramsKey", "Velmora II");
    product.SetLoaded("BaseInstallRegistryKey", Scenario::kRegistryKey);
    // The installer and its patch archive are in a folder of their own: the
    // product is found through its registry value.
    StartupValues::Instance().SetBootstrapPath(kInstallerFolder);
    Symbols::Instance().SetLoaded("InternalArchive", std::string(kInstallerFolder) + Scenario::kPatchArchive);
  }
  void TearDown() override {
    for (uint32_t h : opened_) GrFileCloseArchive(h);
    InstallLog::Instance().RegisterTitleFormatter(nullptr);
    ForgetBackupListings();
    TempDataFolder::Instance().Reset();
    PlanningTest::ForgetPlanning();
    SetPatchSignatureKey("");
    ScriptFixture::TearDown();
  }

  void WriteScenario(const Scenario::Scenario& scenario) { scenario.Write(root_, kInstallerFolder); }

  static std::string Script() {
    std::vector<uint8_t> bytes;
    if (ReadDiskFile(GetTempDataFolder() + "\\" + kPatchScriptName, bytes).IsError()) return "";
    return std::string(bytes.begin(), bytes.end());
  }

  std::string Disk(const std::string& relative) const {
    const std::string path = std::string(kInstall) + relative;
    return Exists(path) ? TestSupport::ReadHostFile(Host(path)) : "<missing>";
  }
  // An entry read through the archive library, "<missing>" when the archive shows none.
  std::string Entry(const std::string& archive, const std::string& name) {
    uint32_t h = 0;
    if (!GrFileOpenArchive((std::string(kInstall) + archive).c_str(), 50000, 0, &h)) return "<no archive>";
    opened_.push_back(h);
    std::vector<uint8_t> bytes;
    if (ReadArchivedFile(name, h, bytes).IsError()) return "<missing>";
    return std::string(bytes.begin(), bytes.end());
  }

  // Every file and entry of version 2, and nothing staged or trashed left.
  void ExpectVersionTwo(const Scenario::Scenario& scenario) {
    const Scenario::Expected& v2 = scenario.Version2();
    for (const auto& [path, bytes] : v2.disk) EXPECT_TRUE(Disk(path) == bytes) << "disk file " << path;
    for (const std::string& path : v2.diskGone) EXPECT_FALSE(Exists(std::string(kInstall) + path)) << path;
    for (const auto& [archive, entries] : v2.entries)
      for (const auto& [name, bytes] : entries) EXPECT_TRUE(Entry(archive, name) == bytes) << archive << " : " << name;
    for (const auto& [archive, names] : v2.entriesGone)
      for (const std::string& name : names) EXPECT_EQ(Entry(archive, name), "<missing>") << archive << " : " << name;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Host(kInstall), error)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".temp"), std::string::npos) << entry.path();
      if (name != "lost.map.Trash") {
        EXPECT_EQ(name.find(".Trash"), std::string::npos) << entry.path();
      }
    }
  }

  // The script against a golden file of the tests; CORVANE_UPDATE_GOLDEN=1 rewrites it for review.
  static void ExpectGolden(const std::string& script, const char* name) {
    const std::string golden = TestSupport::SourcePath(std::string("Installer/Source/Patching/Tests/Golden/") + name);
    if (std::getenv("CORVANE_UPDATE_GOLDEN")) TestSupport::WriteHostFile(golden, script);
    EXPECT_EQ(script, TestSupport::ReadHostFile(golden)) << name;
  }

  std::vector<uint32_t> opened_;
  TestSupport::Signing::ScopedKeySetting keys_;
};

TEST_F(PatchScenarioRun, TheScriptOfTheScenarioIsTheGoldenOneAndParses) {
  WriteScenario(Scenario::Scenario());
  // A fixed key text keeps the golden stable; the install tests sign for real.
  SetPatchSignatureKey("ABCD/01000100/Velmora");
  const InstallerStatus status = PatchScriptGenerator();
  ASSERT_FALSE(status.IsError()) << status;
  EXPECT_EQ(InstallerState::Instance().GetInstallLocation(), kInstall) << "found through the registry value";
  const std::string script = Script();
  ExpectGolden(script, "Scenario/InstallerFileList.xml");
  OperationList operations;
  const InstallerStatus loaded = LoadInstallScriptFromFile(GetTempDataFolder() + "\\" + kPatchScriptName, operations);
  EXPECT_LE(loaded.GetSeverity(), InstallerStatus::kMessage) << loaded;
}

struct DataCase {
  const char* name;
  Scenario::PatchData data;
};

class PatchScenarioInstall : public PatchScenarioRun, public ::testing::WithParamInterface<DataCase> {};

TEST_P(PatchScenarioInstall, LeavesVersionTwoOnDiskAndInEveryArchive) {
  if (GetParam().data == Scenario::PatchData::kBsdiff && !TestSupport::HasTool("bsdiff"))
    GTEST_SKIP() << "bsdiff is not installed";
  Scenario::Options options;
  options.data = GetParam().data;
  const Scenario::Scenario scenario(options);
  WriteScenario(scenario);
  SetPatchSignatureKey(Scenario::Scenario::SignatureValue());
  const InstallerStatus generated = PatchScriptGenerator();
  ASSERT_FALSE(generated.IsError()) << generated;
  const std::string script = Script();
  const ScriptTest::RunResult run = Run(script);
  ASSERT_TRUE(run.Succeeded()) << run << "\n" << script;
  ExpectVersionTwo(scenario);
}

INSTANTIATE_TEST_SUITE_P(PatchData, PatchScenarioInstall,
                         ::testing::Values(DataCase{"OwnWriter", Scenario::PatchData::kOwnWriter},
                                           DataCase{"Bsdiff", Scenario::PatchData::kBsdiff}),
                         [](const ::testing::TestParamInfo<DataCase>& info) { return info.param.name; });

// Names holding markup characters in archive entries, disk files, the backup,
// the delete list and a record's subfolder (the view of its archives) come
// through the script and the install as they are;
// markup in the version text is text in the install log's title.
TEST_F(PatchScenarioRun, NamesAndVersionTextsHoldingMarkupComeThroughAsText) {
  Scenario::Options options;
  options.markupNames = true;
  options.sourceVersion = "<b>1.0.0.90</b> & \"more\" --";
  const Scenario::Scenario scenario(options);
  WriteScenario(scenario);
  SetPatchSignatureKey(Scenario::Scenario::SignatureValue());
  const InstallerStatus generated = PatchScriptGenerator();
  ASSERT_FALSE(generated.IsError()) << generated;
  const std::string script = Script();
  OperationList operations;
  const InstallerStatus loaded = LoadInstallScriptFromFile(GetTempDataFolder() + "\\" + kPatchScriptName, operations);
  EXPECT_LE(loaded.GetSeverity(), InstallerStatus::kMessage) << loaded;
  const ScriptTest::RunResult run = Run(script);
  ASSERT_TRUE(run.Succeeded()) << run << "\n" << script;
  ExpectVersionTwo(scenario);
  const std::string title = FormatInstallLogTitle();
  EXPECT_EQ(title,
            "Velmora II (<span class=\"ver\">&lt;b&gt;1.0.0.90&lt;/b&gt; &amp; &quot;more&quot; --</span> - "
            "<span class=\"ver\">1.0.0.100</span>)");
  // The saved log page shows the markup as text.
  const std::string page = std::string(kInstallerFolder) + "log.html";
  ASSERT_FALSE(InstallLog::Instance().Save(page).IsError());
  const std::string saved = TestSupport::ReadHostFile(Host(page));
  EXPECT_NE(saved.find(title), std::string::npos) << saved;
  EXPECT_EQ(saved.find("<b>1.0.0.90</b>"), std::string::npos) << saved;
}

TEST_F(PatchScenarioRun, AProgramOfAnotherVersionFailsTheVersionCondition) {
  const Scenario::Scenario scenario;
  WriteScenario(scenario);
  TestSupport::WriteHostFile(Host(std::string(kInstall) + Scenario::kProgram), Scenario::ProgramFile(100));
  const InstallerStatus generated = PatchScriptGenerator();
  EXPECT_EQ(generated.GetSeverity(), InstallerStatus::kError) << generated;
  EXPECT_NE(generated.GetMessage().find("Velmora II"), std::string::npos) << generated;
  EXPECT_EQ(Script(), "");
}

}  // namespace
