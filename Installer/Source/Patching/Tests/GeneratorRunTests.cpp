// The generator end to end on an installed product under a test data root:
// the patch list, the command files, standalone bundles pass by pass, and the
// script it leaves in the per-run temporary data folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Engine/FileListParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallMedia.h"
#include "Engine/InstallerState.h"
#include "Engine/OperationList.h"
#include "Engine/SymbolTable.h"
#include "Engine/SystemServices.h"
#include "Operations/InstallOperations.h"
#include "Operations/SettingsRegistry.h"
#include "Patching/PatchCommand.h"
#include "Patching/ScriptGenerator.h"
#include "PlanningFixture.h"
#include "TestSupport/Paths.h"
#include "TestSupport/Pe/PeBuilder.h"
#include "TestSupport/TempDir.h"

namespace {

using PlanningTest::File;
using PlanningTest::kInstall;

// Answers string settings from SettingsRegistry, the store SetUp writes the install path to, so a
// run can read back a value saved by the test. Whatever else SystemServices offers keeps its base
// behaviour.
class RegistryBackedServices : public SystemServices {
 public:
  // Both views are copied into std::string first because LoadString takes C strings and a
  // string_view need not end in a null. When the lookup fails, *text keeps what the caller had in
  // it.
  bool LoadSettingsString(std::string_view key, std::string_view value, uint32_t flags, std::string* text) override {
    char buffer[1024] = {};
    if (!SettingsRegistry::LoadString(std::string(key).c_str(), std::string(value).c_str(), flags, buffer,
                                      sizeof buffer))
      return false;
    *text = buffer;
    return true;
  }
};

// The three values go into the XML unescaped, so callers must pass text without markup characters.
// Together they form the name a bundle folder is matched by: "Tool", "Win" and "45" correspond to
// the folder Tool.Win.45.
std::string Description(const char* product, const char* name, const char* version) {
  return std::string("<root><component><product>") + product + "</product><name>" + name + "</name><version>" +
         version + "</version></component></root>";
}

// "Velmora II.exe" at 1.0.0.90 describing the tools component.
std::string ProgramFile(const char* toolsVersion) {
  using namespace TestSupport::Pe;
  VersionInfo info;
  info.file[0] = 1;
  info.file[3] = 90;
  info.product[0] = 1;
  info.product[3] = 90;
  return Build({VersionResource(info), Resource{Key::Name("DAVEDADOVADADIZE"), Key::Name("DAVEDADOVADADIZE"), 0,
                                                Description("Tool", "Win", toolsVersion), 0}})
      .bytes;
}

// Callers edit the result by position, so the order is part of the contract: 0 is patch.cmd, 1
// patch.lst, 2 revert.lst, 3 hdfiles.lst. With an empty folder the files sit at the archive's
// root; otherwise each name gets the folder and a backslash in front.
std::vector<TestSupport::Tqx::BuildFile> EmptyPatch(const std::string& folder, const std::string& target) {
  const std::string prefix = folder.empty() ? "" : folder + "\\";
  return {File(prefix + "patch.cmd", "TargetVersion " + target + "\r\n"), File(prefix + "patch.lst", ""),
          File(prefix + "revert.lst", ""), File(prefix + "hdfiles.lst", "")};
}

// Sets up an installed product for whole runs of PatchScriptGenerator. The generator takes no
// arguments and works from process-wide singletons, so the fixture fills them before each test and
// resets them on both sides of it.
class GeneratorRun : public PlanningTest::Planning {
 protected:
  void SetUp() override {
    Planning::SetUp();
    ForgetBackupListings();
    TempDataFolder::Instance().Reset();
    RegisterSystemServices(&services_);
    // The setting joins registry key and value name with a backslash; the SaveString below stores
    // the path under those same two parts, and the two must stay in step. The stored path has no
    // trailing backslash, while kInstall ends in one.
    InstallerProductData::Instance().SetLoaded("BaseInstallRegistryKey", "Velmora II Retail\\InstallPath");
    ASSERT_TRUE(SettingsRegistry::SaveString("Velmora II Retail", "InstallPath", SettingsRegistry::kMachineWide,
                                             "C:\\Games\\Velmora II", false));
    StartupValues::Instance().SetBootstrapPath(kInstall);
    Install("Velmora II.exe", ProgramFile("45"));
    Install("Mods/Core.VM2Mod/base.VM2Data", "x");
    // This names the patch archive but does not create it. A test that wants a patch installs
    // vm2-patch.TQX itself; one that doesn't gets the case of a list whose archive cannot be
    // opened.
    Symbols::Instance().SetLoaded("InternalArchive", std::string(kInstall) + "vm2-patch.TQX");
  }
  // The services pointer is dropped first because services_ is a member of the fixture and dies
  // with it. The base class is torn down last, the reverse of SetUp.
  void TearDown() override {
    RegisterSystemServices(nullptr);
    InstallLog::Instance().RegisterTitleFormatter(nullptr);
    Symbols::Instance().Clear();
    ForgetBackupListings();
    SetPatchSignatureKey("");
    TempDataFolder::Instance().Reset();
    Planning::TearDown();
  }

  static std::string ScriptPath() {
    std::string folder = GetTempDataFolder();
    if (!folder.empty() && folder.back() != '\\') folder += '\\';
    return folder + kPatchScriptName;
  }
  // The script's bytes, "" when there is none.
  static std::string Script() {
    // A script that cannot be read and one of zero length both come back as "", so tests that
    // expect a script compare against "" before looking inside it.
    std::vector<uint8_t> bytes;
    if (ReadDiskFile(ScriptPath(), bytes).IsError()) return "";
    return std::string(bytes.begin(), bytes.end());
  }

  // The script against a golden file of the tests; CORVANE_UPDATE_GOLDEN=1 rewrites it for review.
  static void ExpectGolden(const std::string& script, const char* name) {
    const std::string golden = TestSupport::SourcePath(std::string("Installer/Source/Patching/Tests/Golden/") + name);
    // The mere presence of the variable counts, so even a value of 0 rewrites the file. The write
    // comes before the comparison, which then reads back what was just written and passes; only a
    // run without the variable checks anything.
    if (std::getenv("CORVANE_UPDATE_GOLDEN")) TestSupport::WriteHostFile(golden, script);
    EXPECT_EQ(script, TestSupport::ReadHostFile(golden)) << name;
  }

  // Registered by address in SetUp, so it has to live as long as the test does.
  RegistryBackedServices services_;
};

TEST_F(GeneratorRun, APatchListOfWhichNothingOpensEndsBeforeAnyPhase) {
  const InstallerStatus status = PatchScriptGenerator();
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(status.GetMessage(), "There is no patch file to apply.");
  EXPECT_EQ(Script(), "");
}

TEST_F(GeneratorRun, APlainPatchWritesAScriptTheParserTakesAndClosesItsArchives) {
  InstallArchive("vm2-patch.TQX", EmptyPatch("", "1.0.0.100"));
  // A snapshot is compared instead of an empty list, so archives already open before the run do
  // not disturb the check.
  const std::vector<uint32_t> before = PlanningTest::OpenArchives();
  const InstallerStatus status = PatchScriptGenerator();
  ASSERT_FALSE(status.IsError()) << status;
  EXPECT_EQ(PlanningTest::OpenArchives(), before) << "every archive it opened is closed";
  // The registry value without a backslash has become a folder path with one: "C:\Games\Velmora
  // II" reads back as kInstall.
  EXPECT_EQ(InstallerState::Instance().GetInstallLocation(), kInstall);
  const std::string script = Script();
  ASSERT_NE(script, "");
  // The signature is written as the symbol {PublicKey}, not as the key itself; the script header
  // defines that symbol with a replace element.
  EXPECT_NE(script.find("  <archive origin=\"root\" channel=\"1\" path=\"C:\\Games\\Velmora II\\vm2-patch.TQX\" "
                        "signature=\"{PublicKey}\">\r\n"),
            std::string::npos)
      << script;
  const std::string tail = "  </archive>\r\n\r\n</install>\r\n";
  // Without this stop a script shorter than the tail would make the unsigned subtraction below
  // wrap around, and substr would throw instead of failing the test.
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  // The parser needs the operation factories registered before it can load a script. They are
  // process-wide, so the test clears them again at its end. Loading may yield messages, but
  // nothing more severe.
  RegisterInstallOperations();
  OperationList operations;
  const InstallerStatus loaded = LoadInstallScriptFromFile(ScriptPath(), operations);
  EXPECT_LE(loaded.GetSeverity(), InstallerStatus::kMessage) << loaded;
  OperationFactories::Instance().Clear();
}

TEST_F(GeneratorRun, ABundleWithoutAMatchingFolder) {
  std::vector<TestSupport::Tqx::BuildFile> files = EmptyPatch("", "1.0.0.100");
  files[0].data = "StandaloneBundle\r\n" + files[0].data;
  // The installed program describes its tools as version 45, so a folder for 44 does not match and
  // the bundle has nothing to offer.
  files.push_back(File("Tool.Win.44\\patch.cmd", "TargetVersion 1.0.0.100\r\n"));
  InstallArchive("vm2-patch.TQX", files);
  InstallerStatus status = PatchScriptGenerator();
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(status.GetMessage(), "There is no patch file to apply.") << "first pass";
  // An earlier pass applied a component: nothing is left.
  PatchValues::Instance().bundleComponentFolder = "Tool.Win.44";
  // The same archive now ends in a cancel, not an error. The remembered component folder is what
  // tells "finished after earlier passes" from "nothing applied at all".
  status = PatchScriptGenerator();
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kCancel);
  EXPECT_EQ(status.GetMessage(), "No Patch To Apply");
  EXPECT_EQ(Script(), "");
}

TEST_F(GeneratorRun, ABundleAppliesOneComponentPerPassTheToolsFirst) {
  InstallArchive("Linkhall/Linkhall.TQX",
                 {File("DavedadOvadadize.xml", Description("Vosk", "base", "7")), File("data\\vosk.txt", "service 7")});
  Install("Bin/tool.dll", "tools 45");
  InstallArchive("Mods/Core.VM2Mod/base.VM2Data", {File("data\\unit.txt", "unit")});
  InstallArchive("Mods/Core.VM2Mod/Base.VM2Assets", {File("art\\tree.dds", "tree")});
  std::vector<TestSupport::Tqx::BuildFile> files = EmptyPatch("", "1.0.0.100");
  files[0].data = "StandaloneBundle\r\n" + files[0].data;
  // Each component plans a file, so its patch names carry its folder.
  std::vector<TestSupport::Tqx::BuildFile> service = EmptyPatch("Vosk.base.7", "7.1");
  // A patch.lst record reads target file, patch file, code. The patch file is named relative to
  // the component folder, and the script adds that folder: p\vosk.bsd becomes
  // Vosk.base.7\p\vosk.bsd.
  service[1].data = "data\\vosk.txt;p\\vosk.bsd;vosk\r\n";
  service.push_back(File("Vosk.base.7\\p\\vosk.bsd", "service 7.1"));
  std::vector<TestSupport::Tqx::BuildFile> tools = EmptyPatch("Tool.Win.45", "45.1");
  tools[1].data = "Bin\\tool.dll;p\\tool.bsd;base\r\n";
  // Naming the file in hdfiles.lst as well marks it as a file on disk. The service's data\vosk.txt
  // has no such entry, so the two components exercise different sections.
  tools[3].data = "Bin\\tool.dll;base\r\n";
  tools.push_back(File("Tool.Win.45\\p\\tool.bsd", "tools 45.1"));
  // The service's files go into the archive before the tools', yet the first pass takes the tools,
  // so the order of passes does not follow the order in the archive.
  for (const auto& f : service) files.push_back(f);
  for (const auto& f : tools) files.push_back(f);
  InstallArchive("vm2-patch.TQX", files);
  InstallerState& state = InstallerState::Instance();
  // A short fixed key keeps the golden files independent of the built-in one.
  SetPatchSignatureKey("ABCD/01000100/Velmora");

  const InstallerStatus first = PatchScriptGenerator();
  ASSERT_FALSE(first.IsError()) << first;
  EXPECT_EQ(state.GetBundleState(), 2);
  EXPECT_EQ(PatchValues::Instance().bundleComponentFolder, "Tool.Win.45");
  EXPECT_EQ(state.GetProgressCaption(), "45.1");
  ExpectGolden(Script(), "Bundle-Tool.Win.45.xml");
  EXPECT_NE(Script().find("input1=\"Tool.Win.45\\p\\tool.bsd\""), std::string::npos) << Script();
  // The script opens the bundle itself: patch file names carry the component folder.
  EXPECT_NE(Script().find("path=\"C:\\Games\\Velmora II\\vm2-patch.TQX\" signature"), std::string::npos) << Script();

  // The install updated the tools; the next pass takes the service.
  Install("Velmora II.exe", ProgramFile("45.1"));
  ASSERT_FALSE(PatchScriptGenerator().IsError());
  EXPECT_EQ(PatchValues::Instance().bundleComponentFolder, "Vosk.base.7");
  EXPECT_EQ(state.GetProgressCaption(), "7.1");
  ExpectGolden(Script(), "Bundle-Vosk.base.7.xml");
  // The second component plans its own code, though the first pass planned "base" alone.
  EXPECT_NE(Script().find("input1=\"Vosk.base.7\\p\\vosk.bsd\""), std::string::npos) << Script();

  // With the service at 7.1 and the tools at 45.1, neither installed version has a folder in the
  // bundle any more. Since a component was applied before, the pass cancels.
  InstallArchive("Linkhall/Linkhall.TQX", {File("DavedadOvadadize.xml", Description("Vosk", "base", "7.1"))});
  const InstallerStatus last = PatchScriptGenerator();
  EXPECT_EQ(last.GetSeverity(), InstallerStatus::kCancel) << last;
  EXPECT_EQ(last.GetMessage(), "No Patch To Apply");
}

// An installed version 1 with data, patch, backup and base archives, a file on
// disk and a leftover, and a patch to version 2 of every kind of record.
TEST_F(GeneratorRun, TheScriptOfAPatchScenarioIsTheGoldenOne) {
  InstallArchive("Mods/Core.VM2Mod/Base.VM2Data", {File("data\\unit.txt", "v1 unit"), File("data\\gone.txt", "x")});
  InstallArchive("Mods/Core.VM2Mod/Base.VM2Assets", {File("art\\tree.dds", "v1 tree")});
  // Not named in the new patch list. Its archive belongs to base build 90, the
  // SourceBaseBuildNumber below, which makes it a candidate for carrying over into the archive of
  // build 100.
  InstallArchive("Versions/Base90/Patch.VM2Archive", {File("old\\carried.txt", "carried")});
  InstallArchive("Mods/Core.VM2Mod/Backup.TQX", {File("Bin\\game.dll", "v1 dll"), File("Bin\\kept.dll", "k")});
  InstallArchive("Mods/Core.VM2Mod/Base.TQX", {File("Versions\\Base90\\VM2.exe", "v1 exe")});
  Install("Bin/game.dll", "v1 dll");
  Install("Bin/kept.dll", "k");
  // The disk copy differs from the original in Base.TQX. Since revert.lst names this file, its
  // patch has to start from the Base90 copy in that archive and not from "modded".
  Install("Versions/Base100/VM2.exe", "modded");
  Install("Old/x.txt", "x");
  // Bin/game.dll still exists beside this leftover, so it counts as an old copy to delete and not
  // as the last one left.
  Install("Bin/game.dll.0badf00d.Trash", "left over");
  InstallArchive(
      "vm2-patch.TQX",
      {File("patch.cmd",
            "SourceBaseBuildNumber 90\r\nDestBaseBuildNumber 100\r\nTargetVersion 1.0.0.100\r\n"
            "PatchVersion Velmora II 1.0.0.100\r\nSetLauncher \"Velmora II.exe\"\r\n"),
       File("patch.lst",
            "data\\unit.txt;p\\unit.bsd;base\r\nart\\new.dds;p\\new.dds;base\r\nD:data\\gone.txt;base\r\n"
            "Bin\\game.dll;p\\game.bsd;base\r\nBin\\fresh.dll;p\\fresh.dll;base\r\n"
            "Versions\\Base100\\VM2.exe;p\\exe.bsd;base\r\n"),
       File("revert.lst", "Versions\\Base100\\VM2.exe;base\r\n"),
       File("hdfiles.lst", "Bin\\game.dll;base\r\nBin\\fresh.dll;base\r\nVersions\\Base100\\VM2.exe;base\r\n"),
       File("delete.lst", "Old\r\n"), File("Patch.html", "<p>notes</p>"), File("p\\unit.bsd", "u"),
       File("p\\new.dds", "n"), File("p\\game.bsd", "g"), File("p\\fresh.dll", "f"), File("p\\exe.bsd", "e")});
  InstallerLocalization& texts = InstallerLocalization::Instance();
  texts.SetLoaded("MeaningOfExtensionDDS", "textures");
  texts.SetLoaded("UnknownExtension", "files");
  texts.SetLoaded("Migrating%sInto%s", "Migrating %s into %s");
  texts.SetLoaded("Installing%sInto%s", "Installing %s into %s");
  InstallerProductData::Instance().SetLoaded("AddRemoveProgramsKey", "Velmora II");
  SetPatchSignatureKey("ABCD/01000100/Velmora");
  const InstallerStatus status = PatchScriptGenerator();
  ASSERT_FALSE(status.IsError()) << status;
  const std::string script = Script();
  ExpectGolden(script, "InstallerFileList.xml");
  RegisterInstallOperations();
  OperationList operations;
  const InstallerStatus loaded = LoadInstallScriptFromFile(ScriptPath(), operations);
  EXPECT_LE(loaded.GetSeverity(), InstallerStatus::kMessage) << loaded;
  OperationFactories::Instance().Clear();
}

}  // namespace
