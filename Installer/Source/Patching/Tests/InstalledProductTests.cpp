// Finding the installed product (beside the installer, through the registry
// store, through the per-user VirtualStore copy), its installed codes, and
// the version conditions of "patch.cmd" on hand-built program files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/StartupValues.h"
#include "Engine/SystemServices.h"
#include "Operations/SettingsRegistry.h"
#include "Patching/InstalledProduct.h"
#include "Patching/PatchCommand.h"
#include "PlanningFixture.h"
#include "Platform/Config.h"
#include "Platform/Registry/Registry.h"
#include "TestSupport/Pe/PeBuilder.h"

namespace {

using PlanningTest::kInstall;

// The settings registry behind the engine's seam, as the operations
// register it in the program.
class RegistryBackedServices : public SystemServices {
 public:
  // Bridges the engine's string lookup to SettingsRegistry. The views may not end in a zero, so
  // each is copied into a std::string that lives for the length of the call. When the load fails
  // the method returns false and leaves *text as it was.
  bool LoadSettingsString(std::string_view key, std::string_view value, uint32_t flags, std::string* text) override {
    char buffer[1024] = {};
    if (!SettingsRegistry::LoadString(std::string(key).c_str(), std::string(value).c_str(), flags, buffer,
                                      sizeof buffer))
      return false;
    *text = buffer;
    return true;
  }
};

// Builds the bytes of a program file carrying the given file version and, when a description is
// passed, one extra resource that holds it.
std::string ProgramFile(uint16_t file0, uint16_t file1, uint16_t file2, uint16_t file3,
                        const std::string& description = "") {
  using namespace TestSupport::Pe;
  VersionInfo info;
  info.file[0] = file0;
  info.file[1] = file1;
  info.file[2] = file2;
  info.file[3] = file3;
  info.product[0] = 5;
  info.product[1] = 6;
  info.product[2] = 7;
  info.product[3] = 8;
  std::vector<Resource> resources{VersionResource(info)};
  // An empty description adds no resource at all, which is how a test gets a program file whose
  // components cannot be read.
  if (!description.empty())
    resources.push_back(Resource{Key::Name("DAVEDADOVADADIZE"), Key::Name("DAVEDADOVADADIZE"), 0, description, 0});
  return Build(resources).bytes;
}

// The version goes into the text unchanged: "45" is what the component conditions later report as
// 45.0.0.0.
std::string ToolDescription(const char* version) {
  return std::string("<root><component><product>Tool</product><name>Win</name><version>") + version +
         "</version></component></root>";
}

// Puts the three places a product can be found under test control: the bootstrap path, the
// settings registry reached through services_, and the VirtualStore key. A test fills the places
// it needs, then calls Find.
class InstalledProduct : public PlanningTest::Planning {
 protected:
  void SetUp() override {
    Planning::SetUp();
    // Registers the address of a fixture member, so TearDown has to take it back before the
    // fixture is destroyed.
    RegisterSystemServices(&services_);
    InstallerProductData& product = InstallerProductData::Instance();
    // The part before the backslash is the key and the part after it the value name; both must
    // match what Register writes.
    product.SetLoaded("BaseInstallRegistryKey", "Velmora II Retail\\InstallPath");
    product.SetLoaded("BaseUninstallRegistryKey", "Velmora II Retail\\UserPath");
  }
  void TearDown() override {
    RegisterSystemServices(nullptr);
    Planning::TearDown();
  }
  // Stores a folder in the settings registry, machine-wide unless told otherwise. A failed ASSERT
  // here returns from this helper but does not stop the calling test.
  static void Register(const char* value, const char* folder, uint32_t flags = SettingsRegistry::kMachineWide) {
    ASSERT_TRUE(SettingsRegistry::SaveString("Velmora II Retail", value, flags, folder, false));
  }
  // Writes the bytes exactly as given, with their exact size, so the caller decides whether there
  // is a terminator or an odd last byte. Calling it again replaces the value, which lets one test
  // go through several.
  static void VirtualStore(const std::string& bytes) {
    using namespace Platform::Registry;
    const std::string key = "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Corvane Entertainment\\Velmora II";
    ASSERT_EQ(CreateKey(Hive::CurrentUser, key), kSuccess);
    ASSERT_EQ(
        SetValue(Hive::CurrentUser, key, "InstallPath", kTypeString, bytes.data(), static_cast<uint32_t>(bytes.size())),
        kSuccess);
  }
  static void RunOn(Platform::Config::WindowsRelease release) {
    Platform::Config::SetOsVersion(Platform::Config::OsVersionOf(release));
  }
  // Clears both paths first, so a path left by an earlier call in the same test cannot satisfy an
  // expectation.
  InstallerStatus Find() {
    installPath_.clear();
    userPath_.clear();
    return FindInstalledProduct(installPath_, userPath_);
  }

  RegistryBackedServices services_;
  std::string installPath_;
  std::string userPath_;
};

// Both folders hold a program file and the registry points at the other one, so the result shows
// that the installer's own folder is tried first. The path found is also what GetInstallPath
// returns afterwards.
TEST_F(InstalledProduct, BesideTheInstallerEvenWhenTheRegistryNamesAnotherFolder) {
  Install("Velmora II.exe", ProgramFile(1, 0, 0, 90));
  Write("Other/Velmora II.exe", ProgramFile(1, 0, 0, 80));
  Register("InstallPath", "C:\\Other");
  StartupValues::Instance().SetBootstrapPath(kInstall);
  EXPECT_EQ(Find(), InstallerStatus::Success());
  EXPECT_EQ(installPath_, kInstall);
  EXPECT_EQ(GetInstallPath(), kInstall);
}

// The registered paths use forward slashes and have no separator at the end; the reported ones use
// backslashes and end in one. The settings file makes the user folder exist.
TEST_F(InstalledProduct, ThroughTheRegistryWithTheProductsFlags) {
  Install("Velmora II.exe", ProgramFile(1, 0, 0, 90));
  Write("Users/Me/Velmora II/settings.txt", "x");
  Register("InstallPath", "C:/Games/Velmora II");
  Register("UserPath", "C:/Users/Me/Velmora II");
  StartupValues::Instance().SetBootstrapPath(PlanningTest::kSetup);
  EXPECT_EQ(Find(), InstallerStatus::Success());
  EXPECT_EQ(installPath_, kInstall);
  EXPECT_EQ(GetInstallPath(), kInstall);
  EXPECT_EQ(userPath_, "C:\\Users\\Me\\Velmora II\\");
  EXPECT_EQ(GetPatchUserPath(), userPath_);

  // Flags from the product data choose the current user's value instead.
  Write("Mine/Velmora II.exe", "x");
  Register("InstallPath", "C:\\Mine", SettingsRegistry::kUserOnly);
  InstallerProductData::Instance().SetLoaded("BaseInstallRegistryFlags", "1");
  EXPECT_EQ(Find(), InstallerStatus::Success());
  EXPECT_EQ(installPath_, "C:\\Mine\\");
}

// The same stored value is ignored on Windows XP and used on Windows 7; the next test uses it on
// Vista too. The settings registry is left empty, so nothing else can supply the path.
TEST_F(InstalledProduct, ThroughVirtualStoreOnVistaOnly) {
  Install("Velmora II.exe", ProgramFile(1, 0, 0, 90));
  StartupValues::Instance().SetBootstrapPath(PlanningTest::kSetup);
  // The value's bytes, no terminator; whatever would follow them is never read.
  VirtualStore(Platform::Registry::Utf16Bytes("C:/Games/Velmora II"));
  RunOn(Platform::Config::WindowsRelease::WindowsXP);
  EXPECT_EQ(Find().GetMessage(), "<FileVelmora II.exeNotFound> <ContactTechSupport>");
  RunOn(Platform::Config::WindowsRelease::Windows7);
  EXPECT_EQ(Find(), InstallerStatus::Success());
  EXPECT_EQ(installPath_, kInstall);
  // VirtualStore holds no user path here, and that does not make the search fail.
  EXPECT_EQ(userPath_, "");
}

TEST_F(InstalledProduct, VirtualStoreValuesTooLongOrOfOddLength) {
  StartupValues::Instance().SetBootstrapPath(PlanningTest::kSetup);
  RunOn(Platform::Config::WindowsRelease::WindowsVista);
  // A trailing odd byte is no character.
  VirtualStore(Platform::Registry::Utf16Bytes("C:\\Games\\Velmora II") + "X");
  // The 19 characters take 38 bytes and the "X" makes 39; the last byte is dropped and the path
  // comes out whole.
  EXPECT_EQ(Find(), InstallerStatus::Success());
  EXPECT_EQ(installPath_, kInstall);
  // A value written with its terminator ends there.
  VirtualStore(Platform::Registry::Utf16Bytes("C:\\A") + std::string("\0\0B\0", 4));
  // The explicit length of 4 above keeps the zero bytes, which a plain literal would cut off. The
  // "B" after the terminator must not reach the path. This test creates no C:\A, yet the folder is
  // reported.
  EXPECT_EQ(Find(), InstallerStatus::Success());
  EXPECT_EQ(installPath_, "C:\\A\\");
  // More than the 4096-byte buffer holds is not read at all.
  VirtualStore(Platform::Registry::Utf16Bytes("C:\\" + std::string(2100, 'a')));
  // 3 + 2100 characters are 4206 bytes, over the limit, and with no other source for the path the
  // search ends in an error.
  EXPECT_TRUE(Find().IsError());
}

TEST_F(InstalledProduct, NotFoundAnywhere) {
  StartupValues::Instance().SetBootstrapPath(PlanningTest::kSetup);
  // A registered folder that does not exist is passed over, and the search ends with the general
  // not-found error rather than one naming this folder.
  Register("InstallPath", "C:\\Missing\\Folder");  // names nothing that exists
  RunOn(Platform::Config::WindowsRelease::Windows7);
  const InstallerStatus status = Find();
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(status.GetMessage(), "<FileVelmora II.exeNotFound> <ContactTechSupport>");
  EXPECT_EQ(GetInstallPath(), "");
}

// Files are created with deDE first, yet the list starts with base, so the order does not follow
// creation. The vosk entry comes from the Linkhall file, and xxXX, a code outside the table, is
// left out.
TEST_F(InstalledProduct, InstalledCodesInTableOrderComputedOnce) {
  Install("Mods/Core.VM2Mod/deDE.VM2Data", "x");
  Install("Mods/Core.VM2Mod/base.VM2Data", "x");
  Install("Mods/Core.VM2Mod/enUS.VM2Data", "x");
  Install("Linkhall/Linkhall.TQX", "x");
  Install("Mods/Core.VM2Mod/xxXX.VM2Data", "x");
  InstalledCodes codes;
  EXPECT_EQ(GetInstalledCodes(kInstall, codes), InstallerStatus::Success());
  std::string listed;
  for (size_t i = 0; i < codes.Count(); ++i) listed += std::string(codes.slots[i].View()) + " ";
  EXPECT_EQ(listed, "base vosk enUS deDE ");

  Install("Mods/Core.VM2Mod/frFR.VM2Data", "x");
  InstalledCodes again;
  // Neither the new frFR file nor the different folder changes the answer: GetInstalledCodes
  // repeats its first result and does not look at the path again.
  EXPECT_EQ(GetInstalledCodes("C:\\Elsewhere\\", again), InstallerStatus::Success());
  EXPECT_EQ(again, codes);
  InstalledCodes fresh;
  // FindInstalledCodes does the search itself, so it sees frFR as the fifth code.
  EXPECT_EQ(FindInstalledCodes(kInstall, fresh), InstallerStatus::Success());
  EXPECT_EQ(fresh.Count(), 5u);
}

// A failure is kept just like a success: installing enUS afterwards does not help. Like the test
// above, this one needs to start with no kept result, since the first call decides the later
// answers.
TEST_F(InstalledProduct, NoCodesIsAnErrorKeptForTheProcess) {
  InstalledCodes codes;
  const InstallerStatus first = GetInstalledCodes(kInstall, codes);
  EXPECT_EQ(first.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(first.GetMessage(), "<NoLanguagesInstalled> <ContactTechSupport> (SetLanguage)");
  EXPECT_EQ(codes.Count(), 0u);
  Install("Mods/Core.VM2Mod/enUS.VM2Data", "x");
  EXPECT_EQ(GetInstalledCodes(kInstall, codes), first);
  EXPECT_EQ(codes.Count(), 0u);
}

// --- version conditions ------------------------------------------------------------

struct ConditionCase {
  // One command as written in patch.cmd; Run places it on the second line of the script.
  const char* line;
  const char* outcome;  // "ok" or the error text
  // Expected sourceVersionText after the run; null means the row does not check it.
  const char* sourceVersion = nullptr;
};

// Adds files with known versions to the install folder and runs single conditions against them
// through the real command parser.
class VersionConditions : public InstalledProduct {
 protected:
  void SetUp() override {
    InstalledProduct::SetUp();
    Install("Velmora II.exe", ProgramFile(1, 2, 3, 4, ToolDescription("45")));
    Install("Versions/Base90/VM2.exe", ProgramFile(1, 0, 0, 90));
    // A program file without a version resource, for the case where the file exists but its
    // version cannot be read.
    Install("NoVersion.dll", TestSupport::Pe::Build({}).bytes);
    Register("InstallPath", "C:\\Games\\Velmora II");
  }
  std::string Run(const std::string& line) {
    PatchSettings settings;
    const InstallerStatus status = RunPatchCommands("TargetVersion 1.0.0.100\r\n" + line + "\r\n", kInstall, settings);
    // A status that is neither an error nor severity 0 becomes "severity", so it cannot pass for
    // "ok".
    return status.IsError() ? status.GetMessage() : status.GetSeverity() == 0 ? "ok" : "severity";
  }
};

TEST_F(VersionConditions, FileAndProductVersionTable) {
  const std::string outside = "does not stay inside the install folder. <ContactTechSupport>";
  const ConditionCase cases[] = {
      {"FileVersionEqualTo \"$(InstallPath)\\Velmora II.exe\" 1.2.3.4 255.255.255.255", "ok", "1.2.3.4"},
      {"FileVersionEqualTo \"Velmora II.exe\" 1.2.3.4 255.255.255.255", "ok", "1.2.3.4"},
      {"FileVersionEqualTo Versions\\Base90\\VM2.exe 1.0.0.90 255.255.255.255", "ok", "1.0.0.90"},
      {"FileVersionEqualTo $(InstallPath)\\Versions\\Base90\\VM2.exe 1.0.0.90 0xff.0xFF.0377.255", "ok", "1.0.0.90"},
      // The mask applies to the installed version only.
      {"FileVersionEqualTo \"Velmora II.exe\" 1.2.0.0 255.255.0.0", "ok", "1.2.0.0"},
      {"FileVersionEqualTo \"Velmora II.exe\" 1.2.1.0 255.255.0.0",
       "<Velmora II.exeExpectedVersion1.2.1.0ExactlyButYouHaveOlder1.2.0.0>", "1.2.0.0"},
      {"FileVersionEqualTo \"Velmora II.exe\" 1.2.3.3 255.255.255.255",
       "<Velmora II.exeExpectedVersion1.2.3.3ExactlyButYouHaveNewer1.2.3.4>"},
      {"FileVersionEqualTo \"Velmora II.exe\" 010.0x10.3.4 255.255.255.255",
       "<Velmora II.exeExpectedVersion8.16.3.4ExactlyButYouHaveOlder1.2.3.4>"},
      {"FileVersionLessThan \"Velmora II.exe\" 1.2.3.4 255.255.255.255",
       "<Velmora II.exeExpectedVersion1.2.3.4OrOlderButYouHave1.2.3.4>"},
      {"FileVersionLessThan \"Velmora II.exe\" 1.2.3.5 255.255.255.255", "ok"},
      {"FileVersionLessThan \"Velmora II.exe\" 1.3.0.0 255.255.255.255", "ok"},
      {"FileVersionLessThan \"Velmora II.exe\" 1.2.2.9 255.255.255.255",
       "<Velmora II.exeExpectedVersion1.2.2.9OrOlderButYouHave1.2.3.4>"},
      {"FileVersionNotEqualTo \"Velmora II.exe\" 1.2.3.4 255.255.255.255",
       "<Velmora II.exeNotExpectingVersion1.2.3.4>"},
      {"FileVersionNotEqualTo \"Velmora II.exe\" 1.2.3.5 255.255.255.255", "ok"},
      {"ProductVersionEqualTo \"Velmora II.exe\" 5.6.7.8 255.255.255.255", "ok", "5.6.7.8"},
      {"ProductVersionLessThan \"Velmora II.exe\" 5.6.7.8 255.255.255.255",
       "<Velmora II.exeExpectedVersion5.6.7.8OrOlderButYouHave5.6.7.8>"},
      {"ProductVersionNotEqualTo \"Velmora II.exe\" 5.6.7.8 255.255.255.255",
       "<Velmora II.exeNotExpectingVersion5.6.7.8>"},
      {"FileVersionEqualTo \"Velmora II.exe\" 1.2.3.4",
       "Unrecognized version parameters: \"\"Velmora II.exe\" 1.2.3.4\". <ContactTechSupport>"},
      {"FileVersionEqualTo", "Unrecognized version parameters: \"\". <ContactTechSupport>"},
      {"FileVersionEqualTo \"\" 1.2.3.4 255.255.255.255",
       "Unrecognized version parameters: \"\"\" 1.2.3.4 255.255.255.255\". <ContactTechSupport>"},
      {"FileVersionEqualTo Missing.exe 1.0.0.0 255.255.255.255",
       "<ErrorReadingC:\\Games\\Velmora II\\Missing.exe> <ContactTechSupport> (CompareVersion)"},
      {"FileVersionEqualTo NoVersion.dll 1.0.0.0 255.255.255.255",
       "<ErrorReadingC:\\Games\\Velmora II\\NoVersion.dll> <ContactTechSupport> (CompareVersion)"},
      {"FileVersionEqualTo ..\\x 1.0.0.0 255.255.255.255", "The name \"..\\x\" in patch.cmd, line 2, "},
      {"FileVersionEqualTo \"$(InstallPath)\\..\\..\\Windows\\x.dll\" 1.0.0.0 255.255.255.255",
       "The name \"..\\..\\Windows\\x.dll\" in patch.cmd, line 2, "},
      {"ProductVersionLessThan C:\\Windows\\x.dll 1.0.0.0 255.255.255.255",
       "The name \"C:\\Windows\\x.dll\" in patch.cmd, line 2, "},
  };
  for (const ConditionCase& c : cases) {
    // Without the reset, a version text left by the previous row could satisfy this row's check.
    PatchValues::Instance().Reset();
    std::string expected = c.outcome;
    // Rows beginning with "The name" hold just the start of their message; the shared ending is
    // added here.
    if (expected.rfind("The name", 0) == 0) expected += outside;
    EXPECT_EQ(Run(c.line), expected) << c.line;
    if (c.sourceVersion) {
      EXPECT_EQ(PatchValues::Instance().sourceVersionText, c.sourceVersion) << c.line;
    }
  }
}

TEST_F(VersionConditions, ComponentVersionTable) {
  const ConditionCase cases[] = {
      {"ComponentVersionEqualTo Tool.{Platform} 1.0.0.45", "ok"},
      {"ComponentVersionEqualTo \"Tool.Win\" 45", "ok"},
      {"ComponentVersionLessThan Tool.Win 1.0.0.45",
       "<C:\\Games\\Velmora II\\ExpectedVersion45.0.0.0OrOlderButYouHave45.0.0.0>"},
      {"ComponentVersionLessThan Tool.Win 46", "ok"},
      {"ComponentVersionNotEqualTo Tool.Win 2.0.45", "<C:\\Games\\Velmora II\\NotExpectingVersion45.0.0.0>"},
      {"ComponentVersionEqualTo Tool.Win 1.0.0.50",
       "<C:\\Games\\Velmora II\\ExpectedVersion50.0.0.0ExactlyButYouHaveOlder45.0.0.0>"},
      // No blueprint for the program: the installed version reads 0.0.0.0.
      {"ComponentVersionEqualTo Nope.Win 1.0.0.3",
       "<C:\\Games\\Velmora II\\ExpectedVersion3.0.0.0ExactlyButYouHaveOlder0.0.0.0>"},
      {"ComponentVersionLessThan Nope.Win 3", "ok"},
      {"ComponentVersionLessThan Tool 3", "ok"},  // one piece: no codes
      {"ComponentVersionEqualTo Tool.Win", "Unrecognized version parameters: \"Tool.Win\". <ContactTechSupport>"},
      {"ComponentVersionEqualTo", "Unrecognized version parameters: \"\". <ContactTechSupport>"},
  };
  // PatchValues is not reset between rows, so the check after the loop relies on the source
  // version being empty at the start.
  for (const ConditionCase& c : cases) EXPECT_EQ(Run(c.line), c.outcome) << c.line;
  EXPECT_EQ(PatchValues::Instance().sourceVersionText, "");  // only file conditions set it
}

TEST_F(VersionConditions, ComponentThatCannotBeReadFails) {
  Install("Velmora II.exe", ProgramFile(1, 2, 3, 4));  // no description any more
  // Drops the component data already read, so the next condition has to read the replaced program
  // file. Unlike an unknown component, which counts as version 0, a program without a description
  // is an error.
  DestroyComponentRegistry();
  EXPECT_EQ(Run("ComponentVersionEqualTo Tool.Win 45"),
            "<ErrorReadingC:\\Games\\Velmora II\\> <ContactTechSupport> (CompareVersion)");
}

TEST_F(VersionConditions, ExpectedVersionErrorPerPlatform) {
  EXPECT_EQ(ExpectedVersionError(1).GetMessage(), "<Velmora IIExpectedVersion1.0.0.0>");
  EXPECT_EQ(ExpectedVersionError(2).GetMessage(), "<Velmora IIExpectedVersion2.0.0.4>");
  EXPECT_EQ(ExpectedVersionError(0).GetSeverity(), InstallerStatus::kError);
  // Texts are looked up by the key with its placeholders still in it. Until one is loaded, the
  // message is the filled-in key in angle brackets, the form the other expectations in these tests
  // use.
  InstallerLocalization::Instance().SetLoaded("%sExpectedVersion%d.%d.%d.%d", "%s needs version %d.%d.%d.%d.");
  EXPECT_EQ(ExpectedVersionError(1).GetMessage(), "Velmora II needs version 1.0.0.0.");
}

}  // namespace
