// The blueprint lists of both programs as golden tables, the newest
// installed base, the order in which locators look, the build-number record
// and the process-wide registry, on a test data root with its own registry
// store and working directory.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Corvane/Sys/File.h"
#include "Operations/SettingsRegistry.h"
#include "Patching/ComponentDescription.h"
#include "Patching/ComponentVersion.h"
#include "Patching/ProductBlueprints.h"
#include "TestSupport/Pe/PeBuilder.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

// Builds the description that the tests put into programs and archives. Product and component
// decide whether a blueprint accepts it, and the version shows which file was read. The texts are
// inserted without XML escaping, so pass plain text.
std::string Description(const char* product, const char* component, const char* version) {
  return std::string("<root><component><product>") + product + "</product><name>" + component + "</name><version>" +
         version + "</version></component></root>";
}

// Builds a program with file version major.1.2.build, so Pe(1, 90) carries 1.1.2.90. The
// description resource is added only when its text isn't empty, which lets a test choose between a
// described program and one with just a version.
std::string Pe(uint16_t major, uint16_t build, const std::string& description = "") {
  using namespace TestSupport::Pe;
  VersionInfo info;
  info.file[0] = major;
  info.file[1] = 1;
  info.file[2] = 2;
  info.file[3] = build;
  std::vector<Resource> resources{VersionResource(info)};
  if (!description.empty())
    resources.push_back(Resource{Key::Name("DAVEDADOVADADIZE"), Key::Name("DAVEDADOVADADIZE"), 0, description, 0});
  return Build(resources).bytes;
}

// Builds an archive with a single file. The name may hold a whole inner path, which is how a test
// places a description inside data nested in a patch archive.
std::string Tqx(const std::string& name, const std::string& data) {
  TestSupport::Tqx::BuildFile f;
  f.name = name;
  f.data = data;
  return TestSupport::Tqx::BuildArchive({f});
}

class Blueprints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is process-wide, so one left by an earlier test would be returned here with
    // that test's paths.
    DestroyComponentRegistry();
    char previous[Corvane::kFilePathBufferSize] = {};
    Corvane::File::GetWorkingDirectory(previous, sizeof previous);
    previous_ = previous;
    // Writing a file creates C:\Cwd, which has to exist before it can become the working
    // directory. The locators fall back to this folder when no install folder is registered.
    Write("Cwd/.keep", "");
    ASSERT_TRUE(Corvane::File::SetWorkingDirectory("C:\\Cwd"));
  }
  void TearDown() override {
    DestroyComponentRegistry();
    // Runs before root_ is destroyed, so the process is no longer working inside the test data
    // when that goes away.
    Corvane::File::SetWorkingDirectory(previous_.c_str());
  }

  // Takes a path relative to the data root, with forward slashes; the code under test sees
  // "Cwd/.keep" as C:\Cwd\.keep.
  void Write(const std::string& relative, const std::string& bytes) {
    TestSupport::WriteHostFile(root_.Host(relative), bytes);
  }
  // Flags 0 store the user's value and kMachineWide the machine's. A failed assertion leaves just
  // this helper: the test is marked as failed but goes on.
  static void Register(uint32_t flags, const char* key, const char* folder) {
    ASSERT_TRUE(SettingsRegistry::SaveString(key, "InstallPath", flags, folder, false));
  }
  static void RegisterGame() { Register(SettingsRegistry::kMachineWide, "Velmora II Retail", "C:\\Games\\Velmora II"); }
  // The program file is what makes the folder count as a base. It has no description, so tests
  // that need one write their own file.
  void InstallBase(const std::string& folder) { Write("Games/Velmora II/Versions/" + folder + "/VM2.exe", Pe(1, 90)); }

  // "product component kind path" per locator, in order.
  static std::string Golden(const Version::ComponentBlueprints& list) {
    std::ostringstream out;
    for (const auto& b : list) {
      for (const auto& l : b->Locators()) {
        std::string path;
        // Resolving only builds the path and doesn't need the file to exist, so the lists can be
        // compared without creating the files they name.
        EXPECT_TRUE(l->ResolvePath(&path));
        out << b->Product().ToText() << " " << b->Component().ToText() << " " << l->Kind() << " " << path << "\n";
      }
      // A blueprint without locators still prints a line, otherwise it would be missing from the
      // comparison unnoticed.
      if (b->Locators().empty()) out << b->Product().ToText() << " " << b->Component().ToText() << " -\n";
    }
    return out.str();
  }

  TestSupport::ScopedDataRoot root_;
  std::string previous_;
};

// Expected list when no base is found: the campaign data is looked for only as loose files, from
// Ossa down to Core, and there are no program or language entries for Y2 and Y2B. Line order is
// the search order, so moving a line changes what the test demands.
constexpr char kStrategyGameAlone[] = R"(Y2 1Plr 6 C:\Cwd\Campaigns\Ossa.VM2Campaign\Base.VM2Data
Y2 1Plr 6 C:\Cwd\Campaigns\Cresk.VM2Campaign\Base.VM2Data
Y2 1Plr 6 C:\Cwd\Campaigns\Arden.VM2Campaign\Base.VM2Data
Y2 1Plr 6 C:\Cwd\Campaigns\Core.VM2Campaign\Base.VM2Data
Y2B 1Plr 6 C:\Cwd\Campaigns\Ossa.VM2Campaign\Base.VM2Data
Y2B 1Plr 6 C:\Cwd\Campaigns\Cresk.VM2Campaign\Base.VM2Data
Y2B 1Plr 6 C:\Cwd\Campaigns\Arden.VM2Campaign\Base.VM2Data
Y2B 1Plr 6 C:\Cwd\Campaigns\Core.VM2Campaign\Base.VM2Data
Vosk base 6 C:\Cwd\Linkhall\Linkhall-patch.TQX
Vosk base 6 C:\Cwd\Linkhall\Linkhall.TQX
Vosk Win 7 C:\Cwd\Support\Linkhall.dll
Tool Win 6 C:\Cwd\Support\tools.TQX
Tool Win 2 C:\Cwd\Velmora II.exe
)";

// Nothing is registered here, so all paths are expected under the working directory C:\Cwd.
TEST_F(Blueprints, StrategyGameWithoutAnInstallFolder) {
  Version::ComponentBlueprints list;
  BuildStrategyGameBlueprints(&list);
  EXPECT_EQ(Golden(list), kStrategyGameAlone);
}

// Expected list for a game with Base100 installed. For each product the four campaigns come first
// from the base's patch archive and then as loose files, followed by the program and fourteen
// languages with two paths each. That makes 8 + 1 + 28 = 37 lines per product and, with the five
// shared lines at the end, 79 in all.
std::string StrategyGameInstalled() {
  const char* const campaigns[] = {"Ossa", "Cresk", "Arden", "Core"};
  const std::string g = "C:\\Games\\Velmora II\\";
  std::string out;
  for (const char* product : {"Y2", "Y2B"}) {
    for (const char* c : campaigns) {
      // The part before '#' is the archive on disk, the part after it the path inside that
      // archive.
      out += std::string(product) + " 1Plr 6 " + g + "Versions\\Base100\\patch.VM2Archive#Campaigns\\" + c +
             ".VM2Campaign\\Base.VM2Data\n";
    }
    for (const char* c : campaigns) {
      out += std::string(product) + " 1Plr 6 " + g + "Campaigns\\" + c + ".VM2Campaign\\Base.VM2Data\n";
    }
    out += std::string(product) + " Win 2 " + g + "Versions\\Base100\\VM2.exe\n";
    for (const char* l : {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE", "itIT", "jaJP", "plPL", "ruRU",
                          "koKR", "zhCN", "zhTW"}) {
      out += std::string(product) + " " + l + " 6 " + g + "Versions\\Base100\\patch-" + l +
             ".VM2Archive#Mods\\Core.VM2Mod\\" + l + ".VM2Data\n";
      out += std::string(product) + " " + l + " 6 " + g + "Mods\\Core.VM2Mod\\" + l + ".VM2Data\n";
    }
  }
  out += "Vosk base 6 " + g + "Linkhall\\Linkhall-patch.TQX\n";
  out += "Vosk base 6 " + g + "Linkhall\\Linkhall.TQX\n";
  out += "Vosk Win 7 " + g + "Support\\Linkhall.dll\n";
  out += "Tool Win 6 " + g + "Support\\tools.TQX\n";
  out += "Tool Win 2 " + g + "Velmora II.exe\n";
  return out;
}

TEST_F(Blueprints, StrategyGameInstalled) {
  RegisterGame();
  InstallBase("Base100");
  // Base9 is there to show that bases compare as numbers: as text, "Base9" would sort after
  // "Base100" and win.
  InstallBase("Base9");
  Version::ComponentBlueprints list;
  BuildStrategyGameBlueprints(&list);
  // Counts blueprints, not locators: for each of two products one for the campaigns, one for the
  // program and 14 for languages, plus three shared ones, which gives 35.
  ASSERT_EQ(list.size(), 2u * (1 + 1 + 14) + 3);
  EXPECT_EQ(Golden(list), StrategyGameInstalled());
  // The first lines spelled out, so the golden's builder cannot share a slip
  // with the code.
  std::istringstream lines(Golden(list));
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(
      first,
      R"(Y2 1Plr 6 C:\Games\Velmora II\Versions\Base100\patch.VM2Archive#Campaigns\Ossa.VM2Campaign\Base.VM2Data)");
}

// A registered folder without a base must give the same entries as no folder at all, only with the
// registered folder in place of C:\Cwd.
TEST_F(Blueprints, StrategyGameRegisteredWithoutABaseLooksInItsFolder) {
  RegisterGame();
  Version::ComponentBlueprints list;
  BuildStrategyGameBlueprints(&list);
  std::string expected = kStrategyGameAlone;
  for (size_t at = expected.find("C:\\Cwd"); at != std::string::npos; at = expected.find("C:\\Cwd")) {
    // 6 is the length of C:\Cwd. The loop ends because the new text doesn't contain the old one.
    expected.replace(at, 6, "C:\\Games\\Velmora II");
  }
  EXPECT_EQ(Golden(list), expected);
}

// Here '@' stands for the install folder. The game program is listed twice under different kinds,
// and each of the ten languages looks in its second patch, then its first patch, then its base
// archive. That gives 35 lines for 13 blueprints.
constexpr char kSecondProductGolden[] = R"(DNM Game 2 @\DNM.exe
DNM Game 3 @\DNM.exe
DNM enUS 6 @\Data\enUS\patch-enUS-2.TQX
DNM enUS 6 @\Data\enUS\patch-enUS.TQX
DNM enUS 6 @\Data\enUS\locale-enUS.TQX
DNM enGB 6 @\Data\enGB\patch-enGB-2.TQX
DNM enGB 6 @\Data\enGB\patch-enGB.TQX
DNM enGB 6 @\Data\enGB\locale-enGB.TQX
DNM esMX 6 @\Data\esMX\patch-esMX-2.TQX
DNM esMX 6 @\Data\esMX\patch-esMX.TQX
DNM esMX 6 @\Data\esMX\locale-esMX.TQX
DNM esES 6 @\Data\esES\patch-esES-2.TQX
DNM esES 6 @\Data\esES\patch-esES.TQX
DNM esES 6 @\Data\esES\locale-esES.TQX
DNM frFR 6 @\Data\frFR\patch-frFR-2.TQX
DNM frFR 6 @\Data\frFR\patch-frFR.TQX
DNM frFR 6 @\Data\frFR\locale-frFR.TQX
DNM deDE 6 @\Data\deDE\patch-deDE-2.TQX
DNM deDE 6 @\Data\deDE\patch-deDE.TQX
DNM deDE 6 @\Data\deDE\locale-deDE.TQX
DNM ruRU 6 @\Data\ruRU\patch-ruRU-2.TQX
DNM ruRU 6 @\Data\ruRU\patch-ruRU.TQX
DNM ruRU 6 @\Data\ruRU\locale-ruRU.TQX
DNM koKR 6 @\Data\koKR\patch-koKR-2.TQX
DNM koKR 6 @\Data\koKR\patch-koKR.TQX
DNM koKR 6 @\Data\koKR\locale-koKR.TQX
DNM zhCN 6 @\Data\zhCN\patch-zhCN-2.TQX
DNM zhCN 6 @\Data\zhCN\patch-zhCN.TQX
DNM zhCN 6 @\Data\zhCN\locale-zhCN.TQX
DNM zhTW 6 @\Data\zhTW\patch-zhTW-2.TQX
DNM zhTW 6 @\Data\zhTW\patch-zhTW.TQX
DNM zhTW 6 @\Data\zhTW\locale-zhTW.TQX
Tool Win 6 @\Data\tools.TQX
Tool Win 2 @\Launcher.exe
Vosk Win 7 @\Linkhall.dll
)";

// Replaces one '@' at a time and searches again from the start, so a folder that itself contains
// '@' would keep the loop running forever.
std::string WithFolder(std::string golden, const std::string& folder) {
  for (size_t at = golden.find('@'); at != std::string::npos; at = golden.find('@')) golden.replace(at, 1, folder);
  return golden;
}

TEST_F(Blueprints, SecondProductWithAndWithoutAnInstallFolder) {
  Version::ComponentBlueprints alone;
  BuildSecondProductBlueprints(&alone);
  EXPECT_EQ(Golden(alone), WithFolder(kSecondProductGolden, "C:\\Cwd"));
  // This product is found through the user's value, unlike the strategy game, which reads only the
  // machine's.
  Register(0, "World of Dunmoore", "C:\\Program Files\\World of Dunmoore");
  Version::ComponentBlueprints installed;
  BuildSecondProductBlueprints(&installed);
  EXPECT_EQ(Golden(installed), WithFolder(kSecondProductGolden, "C:\\Program Files\\World of Dunmoore"));
}

// Each case lists folders with the program and folders without it. The result is rebuilt from the
// number found rather than copied from disk: "base50" comes back as Base50 and "Base007" as Base7.
TEST_F(Blueprints, FindInstalledBaseCases) {
  struct Case {
    const char* name;
    std::vector<std::string> withExe;
    std::vector<std::string> withoutExe;
    const char* expected;  // null: false
  };
  // Forty digits overflow the integer types before the letter is reached; the name must still be
  // refused as one that doesn't match.
  const std::string digitsThenLetter = "Base" + std::string(40, '7') + "x";
  // The large numbers sit around the signed 32-bit limit. 2147483647 is accepted, 2147483648 is
  // one too many, and 4294967296 would wrap to 0 in 32 bits; the last two are ignored, so Base3
  // wins in their case.
  const Case cases[] = {
      {"NewestOfSeveral", {"Base100", "Base9", "Base"}, {}, "Versions\\Base100"},
      {"CaseBlind", {"Base9", "base50"}, {}, "Versions\\Base50"},
      {"WithoutTheProgramIgnored", {"Base100"}, {"Base200"}, "Versions\\Base100"},
      {"LeadingZeros", {"Base007"}, {}, "Versions\\Base7"},
      {"ZeroIsNoBase", {"Base0", "Base"}, {}, nullptr},
      {"NumberPast32BitsIgnored", {"Base3", "Base4294967296", "Base2147483648"}, {}, "Versions\\Base3"},
      {"LargestThatFits", {"Base2147483647", "Base5"}, {}, "Versions\\Base2147483647"},
      {"LettersAfterDigitsNoMatch", {"Base12a", digitsThenLetter, "xBase5", "Base 5"}, {}, nullptr},
      {"NothingInstalled", {}, {"Base5"}, nullptr},
  };
  RegisterGame();
  for (const Case& c : cases) {
    // Clears the folders of the previous case. The .keep file then recreates Versions, so that a
    // case without bases still searches an existing folder.
    Corvane::File::RemoveDirectoryTree("C:\\Games\\Velmora II\\Versions");
    Write("Games/Velmora II/Versions/.keep", "");
    for (const std::string& f : c.withExe) InstallBase(f);
    for (const std::string& f : c.withoutExe) Write("Games/Velmora II/Versions/" + f + "/readme.txt", "");
    std::string found;
    const bool ok = FindInstalledBase(&found);
    EXPECT_EQ(ok, c.expected != nullptr) << c.name;
    if (c.expected) {
      EXPECT_EQ(found, c.expected) << c.name;
    }
  }
  // A file of a base's name and a program that is a folder.
  Corvane::File::RemoveDirectoryTree("C:\\Games\\Velmora II\\Versions");
  // Base300 has the higher number but is a plain file, so it is passed over. Base8 is accepted
  // although its VM2.exe is a folder, which shows that the search asks only whether that name
  // exists.
  Write("Games/Velmora II/Versions/Base300", "a file");
  Write("Games/Velmora II/Versions/Base8/VM2.exe/inner", "");
  std::string found;
  ASSERT_TRUE(FindInstalledBase(&found));
  EXPECT_EQ(found, "Versions\\Base8");
  std::string exe;
  ASSERT_TRUE(GetInstalledGameExePath(&exe));
  // The result is relative to the install folder; the caller has to put that folder in front.
  EXPECT_EQ(exe, "Versions\\Base8\\VM2.exe");
}

TEST_F(Blueprints, FindInstalledBaseNeedsTheRegisteredFolder) {
  // The base is on disk during the whole test, so each failure below comes from the registered
  // value alone.
  InstallBase("Base100");
  std::string found;
  EXPECT_FALSE(FindInstalledBase(&found));  // nothing registered
  // The strategy game's folder is the machine's value only.
  Register(0, "Velmora II Retail", "C:\\Games\\Velmora II");
  EXPECT_FALSE(FindInstalledBase(&found));
  // The machine's value now names a folder without bases. The user's value still names the right
  // one, but must not be used instead.
  Register(SettingsRegistry::kMachineWide, "Velmora II Retail", "C:\\Games\\Elsewhere");
  EXPECT_FALSE(FindInstalledBase(&found));
  std::string exe;
  EXPECT_FALSE(GetInstalledGameExePath(&exe));
}

// Each case sets the user's value, the machine's value or both, and the expected path shows which
// one was used. A path under C:\Cwd means that neither was read and the locator fell back to the
// working directory. Selector 3 matches no hive, so it falls back even though both values are
// present.
TEST_F(Blueprints, LocatorOrderOfEachMode) {
  struct Case {
    const char* name;
    uint32_t hive;
    uint32_t mode;
    bool user, machine;
    const char* expected;
  };
  using Version::RegistryPathLocator;
  const Case cases[] = {
      {"UserThenMachineBoth", RegistryValueRef::kCurrentUserOnly, RegistryPathLocator::kModeThenLocalMachine, true,
       true, "C:\\User\\DNM.exe"},
      {"UserThenMachineMachineOnly", RegistryValueRef::kCurrentUserOnly, RegistryPathLocator::kModeThenLocalMachine,
       false, true, "C:\\Machine\\DNM.exe"},
      {"UserThenMachineNeither", RegistryValueRef::kCurrentUserOnly, RegistryPathLocator::kModeThenLocalMachine, false,
       false, "C:\\Cwd\\DNM.exe"},
      {"MachineOnlyBoth", RegistryValueRef::kLocalMachineOnly, RegistryPathLocator::kModeOwnHiveOnly, true, true,
       "C:\\Machine\\DNM.exe"},
      {"MachineOnlyUserOnly", RegistryValueRef::kLocalMachineOnly, RegistryPathLocator::kModeOwnHiveOnly, true, false,
       "C:\\Cwd\\DNM.exe"},
      {"BadHiveSelectorReadsNothing", 3, RegistryPathLocator::kModeOwnHiveOnly, true, true, "C:\\Cwd\\DNM.exe"},
  };
  for (const Case& c : cases) {
    // Both values are removed first, or one set by the previous case could answer for this case.
    SettingsRegistry::DeleteValue("Test Product", "InstallPath", 0);
    SettingsRegistry::DeleteValue("Test Product", "InstallPath", SettingsRegistry::kMachineWide);
    if (c.user) Register(0, "Test Product", "C:\\User");
    if (c.machine) Register(SettingsRegistry::kMachineWide, "Test Product", "C:\\Machine");
    RegistryPathLocator locator(RegistryValueRef(c.hive, "Test Product", "InstallPath"), "DNM.exe",
                                Version::kLocatorProgramResource, c.mode);
    std::string path;
    ASSERT_TRUE(locator.ResolvePath(&path)) << c.name;
    EXPECT_EQ(path, c.expected) << c.name;
  }
  // Keys keep '\' whichever separator they were given with.
  EXPECT_EQ(RegistryValueRef(1, "A/B\\C", "v").key, "A\\B\\C");
  // An empty registered value gives the relative path alone.
  Register(SettingsRegistry::kMachineWide, "Empty Product", "");
  RegistryPathLocator empty(RegistryValueRef(2, "Empty Product", "InstallPath"), "Data/x.TQX", 6,
                            RegistryPathLocator::kModeOwnHiveOnly);
  std::string path;
  ASSERT_TRUE(empty.ResolvePath(&path));
  EXPECT_EQ(path, "Data/x.TQX");
}

TEST_F(Blueprints, BuildNumberRecordOfTheSecondProduct) {
  Register(0, "World of Dunmoore", "C:\\Dunmoore");
  std::vector<ComponentRecord> records;
  // Major version 0 gives the product "DNMT" and the last number of the file version, 5000,
  // becomes the version text.
  Write("Dunmoore/DNM.exe", Pe(0, 5000));
  ASSERT_TRUE(ReadGameBuildComponent("C:\\Dunmoore\\DNM.exe", &records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].product.ToText(), "DNMT");
  EXPECT_EQ(records[0].component.ToText(), "Game");
  EXPECT_EQ(records[0].location, "C:\\Dunmoore\\DNM.exe");
  EXPECT_EQ(records[0].version, "5000");
  records.clear();
  // The list was cleared just before, so its being empty shows that a failed read adds no record.
  EXPECT_FALSE(ReadGameBuildComponent("C:\\Dunmoore\\missing.exe", &records));
  EXPECT_TRUE(records.empty());

  Version::ComponentBlueprints list;
  BuildSecondProductBlueprints(&list);
  // The game's blueprint is the first in this product's list. Both of its locators name DNM.exe,
  // so rewriting that one file changes what each of them finds.
  const Version::ComponentBlueprint& game = *list.front();
  std::unique_ptr<ComponentRecord> found;
  // Major version 0 without a description: "DNMT" does not match the blueprint.
  EXPECT_FALSE(game.FindComponent(&found));
  EXPECT_EQ(found, nullptr);
  // Another major version: the build number is the component's version.
  Write("Dunmoore/DNM.exe", Pe(3, 5001));
  ASSERT_TRUE(game.FindComponent(&found));
  EXPECT_EQ(found->version, "5001");
  // A description resource is found before the build number.
  Write("Dunmoore/DNM.exe", Pe(3, 5002, Description("DNM", "Game", "described")));
  ASSERT_TRUE(game.FindComponent(&found));
  // The build number 5002 is in the file as well, so this value proves that the description was
  // preferred.
  EXPECT_EQ(found->version, "described");
}

TEST_F(Blueprints, LaterLocatorFindsTheRightComponent) {
  RegisterGame();
  // The tools archive describes another component; the program file the
  // right one.
  Write("Games/Velmora II/Support/tools.TQX", Tqx("DavedadOvadadize.xml", Description("Tool", "Mac", "archive")));
  Write("Games/Velmora II/Velmora II.exe", Pe(1, 90, Description("Tool", "Win", "program")));
  Version::ComponentBlueprints list;
  BuildStrategyGameBlueprints(&list);
  // The tools entry is last and looks in tools.TQX before the program file. The check of its
  // component below stops the test if the order of the list changes.
  const Version::ComponentBlueprint& tools = *list.back();
  ASSERT_EQ(tools.Component().ToText(), "Win");
  std::unique_ptr<ComponentRecord> found;
  ASSERT_TRUE(tools.FindComponent(&found));
  // The archive opened and had a description, but for "Mac" instead of "Win". A mismatch must
  // therefore lead on to the next locator rather than end the search.
  EXPECT_EQ(found->version, "program");
  EXPECT_EQ(found->location, "C:\\Games\\Velmora II\\Velmora II.exe");
  // Once the archive holds the right one, it is found first.
  Write("Games/Velmora II/Support/tools.TQX", Tqx("DavedadOvadadize.xml", Description("Tool", "Win", "archive")));
  ASSERT_TRUE(tools.FindComponent(&found));
  EXPECT_EQ(found->version, "archive");
  EXPECT_EQ(found->location, "C:\\Games\\Velmora II\\Support\\tools.TQX");

  // The online service's patch archive comes before its base archive.
  const Version::ComponentBlueprint& service = *list[list.size() - 3];
  ASSERT_EQ(service.Component().ToText(), "base");
  // Only the base archive exists at first, so version 1 shows that a missing patch archive is
  // skipped. Once both exist, version 2 must win.
  Write("Games/Velmora II/Linkhall/Linkhall.TQX", Tqx("DavedadOvadadize.xml", Description("Vosk", "base", "1")));
  ASSERT_TRUE(service.FindComponent(&found));
  EXPECT_EQ(found->version, "1");
  Write("Games/Velmora II/Linkhall/Linkhall-patch.TQX", Tqx("DavedadOvadadize.xml", Description("Vosk", "base", "2")));
  ASSERT_TRUE(service.FindComponent(&found));
  EXPECT_EQ(found->version, "2");
}

TEST_F(Blueprints, LanguageDataInsideTheBasesPatchArchiveComesFirst) {
  RegisterGame();
  // Needed for the lookup below: without a base, the strategy game's list has no language entries
  // and Find would return null.
  InstallBase("Base100");
  Write("Games/Velmora II/Mods/Core.VM2Mod/frFR.VM2Data", Tqx("DavedadOvadadize.xml", Description("VM2", "frFR", "1")));
  ComponentRegistry* registry = GetComponentRegistry(ComponentRegistry::kStrategyGame);
  const Version::ComponentBlueprint* french =
      registry->Find(ComponentCode::FromText("Y2"), ComponentCode::FromText("frFR"));
  ASSERT_NE(french, nullptr);
  std::unique_ptr<ComponentRecord> found;
  ASSERT_TRUE(french->FindComponent(&found));
  EXPECT_EQ(found->version, "1");  // "VM2" is read as "Y2"
  // The archive's inner path matches the part after '#' in the first French locator. The loose
  // file with version 1 stays in place, so version 2 shows that the patch archive is searched
  // before it.
  Write("Games/Velmora II/Versions/Base100/patch-frFR.VM2Archive",
        Tqx("Mods\\Core.VM2Mod\\frFR.VM2Data\\DavedadOvadadize.xml", Description("Y2", "frFR", "2")));
  ASSERT_TRUE(french->FindComponent(&found));
  EXPECT_EQ(found->version, "2");
  // An unknown component gives null, so callers of Find have to check the result.
  EXPECT_EQ(registry->Find(ComponentCode::FromText("Y2"), ComponentCode::FromText("xxXX")), nullptr);
}

TEST_F(Blueprints, RegistryIsBuiltOnceAndRebuiltAfterDestroy) {
  RegisterGame();
  InstallBase("Base100");
  ComponentRegistry* first = GetComponentRegistry(ComponentRegistry::kStrategyGame);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ProgramIndex(), ComponentRegistry::kStrategyGame);
  // Gives the first path of the Y2 program entry, or an empty string when there is no such entry.
  // The path contains the base's folder, so it shows which base the registry was built with.
  auto winPath = [](const ComponentRegistry* r) {
    const Version::ComponentBlueprint* b = r->Find(ComponentCode::FromText("Y2"), ComponentCode::FromText("Win"));
    std::string path;
    if (b && !b->Locators().empty()) b->Locators().front()->ResolvePath(&path);
    return path;
  };
  EXPECT_EQ(winPath(first), "C:\\Games\\Velmora II\\Versions\\Base100\\VM2.exe");

  // The installed files change: the registry keeps what it was built from,
  // whatever index a later call passes.
  InstallBase("Base200");
  EXPECT_EQ(GetComponentRegistry(ComponentRegistry::kSecondProduct), first);
  EXPECT_EQ(winPath(first), "C:\\Games\\Velmora II\\Versions\\Base100\\VM2.exe");

  // Ends the life of the object behind first, so that pointer must not be used after this call.
  DestroyComponentRegistry();
  ComponentRegistry* rebuilt = GetComponentRegistry(ComponentRegistry::kStrategyGame);
  EXPECT_EQ(winPath(rebuilt), "C:\\Games\\Velmora II\\Versions\\Base200\\VM2.exe");
  // The registry owns copies: its blueprints outlive the builder's list.
  EXPECT_EQ(rebuilt->Blueprints().size(), 2u * (1 + 1 + 14) + 3);

  // The program index counts only for the call that builds the registry, so switching to the other
  // product needs a destroy first.
  DestroyComponentRegistry();
  ComponentRegistry* second = GetComponentRegistry(ComponentRegistry::kSecondProduct);
  EXPECT_EQ(second->ProgramIndex(), ComponentRegistry::kSecondProduct);
  // One entry for the game, ten for languages, and one each for the tools and the service: 13.
  EXPECT_EQ(second->Blueprints().size(), 1u + 10 + 2);
  EXPECT_EQ(second->Blueprints().front().Product().ToText(), "DNM");
}

// Needs neither files nor registry values, so it runs without the fixture.
TEST(ComponentBlueprint, CopiesOwnTheirLocators) {
  auto original = std::make_unique<Version::ComponentBlueprint>(
      ComponentCode::FromText("Y2"), ComponentCode::FromText("Win"),
      std::make_unique<Version::AbsolutePathLocator>("C:\\a.exe", Version::kLocatorProgramResource),
      std::make_unique<Version::RegistryPathLocator>(RegistryValueRef(2, "K", "V"), "b.TQX", Version::kLocatorArchive,
                                                     Version::RegistryPathLocator::kModeOwnHiveOnly));
  Version::ComponentBlueprint copy(*original);
  // The original is destroyed before the copy is used; if the two shared locators, the checks
  // below would read freed objects.
  original.reset();
  ASSERT_EQ(copy.Locators().size(), 2u);
  std::string path;
  ASSERT_TRUE(copy.Locators()[0]->ResolvePath(&path));
  EXPECT_EQ(path, "C:\\a.exe");
  // The cast succeeds only if the copied locator kept its real type. The checks after it show that
  // path, mode and kind were copied too.
  auto* registry = dynamic_cast<const Version::RegistryPathLocator*>(copy.Locators()[1].get());
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->RelativePath(), "b.TQX");
  EXPECT_EQ(registry->Mode(), Version::RegistryPathLocator::kModeOwnHiveOnly);
  EXPECT_EQ(registry->Kind(), Version::kLocatorArchive);
  EXPECT_EQ(registry->Word(), 0);
}

}  // namespace
