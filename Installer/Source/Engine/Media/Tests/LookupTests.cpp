/*
 * Checks how the installer turns a bare file name into the place to read it from. The user
 * language supplies a language folder and a locale code; these and the product definitions give an
 * ordered list of archive paths, and the first one present wins. On disk, the installer's folders
 * come before the temporary folder. The media file map answers the same kind of question for a
 * whole archive at once. The functions under test read process-wide tables and keep results such
 * as the map and the temporary folder, so symbols, definitions and the clock must be set before
 * the first call that depends on them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvane/Sys/Time.h"
#include "MediaFixture.h"

namespace {

using Platform::Locale::ScopedUserLanguage;

class LookupTest : public MediaTest {};

// Language name and locale code are separate lookups, and one can fall back to English while the
// other does not. 0x0C07 shares its low ten bits (7) with 0x0407 and is German too, yet its locale
// is enUS; 0x0416 has the locale ptBR but the language English. 0x0809 has a name of its own, UK,
// while 0x0C09 is plain English.
TEST_F(LookupTest, LanguageAndLocaleCodes) {
  const struct {
    uint16_t id;
    const char* language;
    const char* locale;
  } rows[] = {
      {0x0407, "German", "deDE"},
      {0x0C07, "German", "enUS"},
      {0x0409, "English", "enUS"},
      {0x0809, "UK", "enGB"},
      {0x0C09, "English", "enUS"},
      {0x0416, "English", "ptBR"},
      {0x0404, "TraditionalChinese", "zhTW"},
      {0x0804, "SimplifiedChinese", "zhCN"},
      {0x0C04, "English", "enUS"},
      {0x0C0A, "Spanish", "esES"},
      {0x080A, "Spanish", "esMX"},
      {0x040C, "French", "frFR"},
      {0x0410, "Italian", "itIT"},
      {0x0411, "Japanese", "enUS"},
      {0x0412, "Korean", "koKR"},
      {0x0419, "English", "ruRU"},
      {0x0415, "English", "plPL"},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(LanguageNameOf(row.id), row.language) << std::hex << row.id;
    EXPECT_STREQ(LocaleCodeOf(row.id), row.locale) << std::hex << row.id;
  }
  // Takes the place of the fixture's German (0x0407), so both getters have to follow the current
  // user language.
  ScopedUserLanguage brazil(0x0416);
  EXPECT_EQ(GetUserLanguageName(), "English");
  EXPECT_EQ(GetUserLocaleCode(), "ptBR");
}

// The order of the list is the priority, so the comparison covers order as well as content. The
// user's locale (deDE) prefixes the first path and the language name (German) is a folder near the
// end of others. A product code adds a folder after InstallCD, a LocCode adds one below that, and
// a patch locale puts one more path in front: the last row has seven candidates instead of six.
// The final fallback drops both Unpack and the LocCode folder.
TEST_F(LookupTest, CandidateOrders) {
  struct Row {
    const char* label;
    uint16_t language;
    const char* productCode;
    const char* locCode;
    const char* patchLocale;
    std::vector<std::string> candidates;
  };
  const Row rows[] = {
      {"plain German",
       0x0407,
       nullptr,
       nullptr,
       nullptr,
       {"deDE\\InstallCD\\Unpack\\Localization.xml", "InstallCD\\Unpack\\German\\Localization.xml",
        "InstallCD\\Unpack\\Localization.xml", "InstallCD\\Global\\Unpack\\German\\Localization.xml",
        "InstallCD\\Global\\Unpack\\Localization.xml", "InstallCD\\Localization.xml"}},
      {"Brazil reads English",
       0x0416,
       nullptr,
       nullptr,
       nullptr,
       {"ptBR\\InstallCD\\Unpack\\Localization.xml", "InstallCD\\Unpack\\English\\Localization.xml",
        "InstallCD\\Unpack\\Localization.xml", "InstallCD\\Global\\Unpack\\English\\Localization.xml",
        "InstallCD\\Global\\Unpack\\Localization.xml", "InstallCD\\Localization.xml"}},
      {"product, locale and patch locale",
       0x0407,
       "WOWX",
       "frFR",
       "esMX",
       {"esMX\\InstallCD\\Unpack\\Localization.xml", "deDE\\InstallCD\\WOWX\\frFR\\Unpack\\Localization.xml",
        "InstallCD\\WOWX\\frFR\\Unpack\\German\\Localization.xml", "InstallCD\\WOWX\\frFR\\Unpack\\Localization.xml",
        "InstallCD\\WOWX\\Global\\Unpack\\German\\Localization.xml",
        "InstallCD\\WOWX\\Global\\Unpack\\Localization.xml", "InstallCD\\WOWX\\Localization.xml"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScopedUserLanguage language(row.language);
    InstallerProductDefs& defs = InstallerProductDefs::Instance();
    // The definitions outlive a row, so without this a row with null codes would pick up those of
    // an earlier row.
    defs.Clear();
    // A null leaves the key unset, which is the case the first two rows test; setting an empty
    // string would be a different input.
    if (row.productCode) defs.SetLoaded("ProductCode", row.productCode);
    if (row.locCode) defs.SetLoaded("LocCode", row.locCode);
    if (row.patchLocale) defs.SetLoaded("patchLocale", row.patchLocale);
    EXPECT_EQ(InstallerFileCandidates("Localization.xml"), row.candidates);
  }
}

// In a real archive, each candidate wins over every later one.
TEST_F(LookupTest, FirstCandidateTheArchiveHolds) {
  const std::vector<std::string> candidates = InstallerFileCandidates("Localization.xml");
  // Each round stores the candidates from the winner to the end, so the winner is the best one
  // left. With winner 0 the archive holds the full list; with winner 5, the last for plain German,
  // it holds just InstallCD\Localization.xml and the decoy.
  for (size_t winner = 0; winner < candidates.size(); ++winner) {
    SCOPED_TRACE(candidates[winner]);
    std::vector<TestSupport::Tqx::BuildFile> files;
    for (size_t i = winner; i < candidates.size(); ++i) files.push_back({candidates[i], "x"});
    // The user is German, so a French file must not be picked although its name matches; it is
    // present in each round.
    files.push_back({"InstallCD\\Unpack\\French\\Localization.xml", "not for this user"});
    WriteArchive("a.tqx", files);
    TQXArchive archive;
    ASSERT_EQ(archive.Open("C:\\a.tqx", 1000, 0), InstallerStatus::Success());
    EXPECT_EQ(LocateInstallerFileInArchive(archive.GetHandle(), "Localization.xml"), candidates[winner]);
    // A name with no candidate in the archive yields an empty string, even though the archive
    // holds other files.
    EXPECT_EQ(LocateInstallerFileInArchive(archive.GetHandle(), "Other.xml"), "");
  }
}

// Files are added from the weakest place to the strongest and none is removed, so each step proves
// that the new place beats those before it: the temporary folder, then the program folder, then
// its language folder. With the last argument false, a file found nowhere comes back under the
// name it was asked for.
TEST_F(LookupTest, InstallerFileOnDisk) {
  InstallerStatus status;
  EXPECT_EQ(LocateInstallerFile("page.html", status, false), "page.html");  // nowhere
  // Write takes a path relative to the drive, so the three characters of "C:\" are cut off.
  Write(GetTempDataFolder().substr(3) + "page.html", "temp");
  EXPECT_EQ(LocateInstallerFile("page.html", status, false), GetTempDataFolder() + "page.html");
  Write("Installer\\page.html", "plain");
  EXPECT_EQ(LocateInstallerFile("page.html", status, false), "C:\\Installer\\page.html");
  Write("Installer\\German\\page.html", "german");
  EXPECT_EQ(LocateInstallerFile("page.html", status, false), "C:\\Installer\\German\\page.html");
  EXPECT_EQ(status, InstallerStatus::Success());
}

// A failed extraction leaves the temporary folder unsearched: the caller
// gets "" and the extraction's status.
TEST_F(LookupTest, InstallerFileAfterAFailedExtraction) {
  Write(GetTempDataFolder().substr(3) + "Stale\\page.html", "left from before");
  InstallerStatus status;
  // No data archive can be opened: "{InternalArchive}" names nothing.
  EXPECT_EQ(LocateInstallerFile("Stale\\page.html", status, true), GetTempDataFolder() + "Stale\\page.html");
  EXPECT_EQ(status, InstallerStatus::Success());  // already there: nothing to extract
  // Starts from a fresh status, so that the error checked below can only come from the next call.
  status = InstallerStatus();
  EXPECT_EQ(LocateInstallerFile("missing.html", status, true), "");
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  // The symbol table was cleared by the fixture, so the message shows the symbol unexpanded. "Call
  // support." is the fixture's text for ContactTechSupport.
  EXPECT_NE(status.GetMessage().find("opening {InternalArchive}. Call support. (TQXArchive::Open)"), std::string::npos)
      << status;
  // The installer's own folder is still searched first.
  Write("Installer\\missing.html", "here");
  EXPECT_EQ(LocateInstallerFile("missing.html", status, true), "C:\\Installer\\missing.html");
}

// Fixed microseconds, so the folder's name is known.
class FixedClock : public Corvane::Time::ClockSource {
 public:
  uint32_t TickCount() override { return 0x00ABCDEF; }
  uint64_t CounterFrequency() override { return 0; }
  uint64_t ReadCounter() override { return 0; }
  uint64_t SystemFileTime() override { return 0; }
  void SystemVersion(uint32_t* major, uint32_t* minor) override { *major = 6, *minor = 1; }
  void Yield() override {}
};

// The folder's name ends in the microsecond count, and a name already taken moves on to the next
// number. The clock has to be in place before the first GetTempDataFolder call, since that call
// settles the folder for the run.
TEST_F(LookupTest, TemporaryFolderIsThisRunsOwn) {
  FixedClock clock;
  Corvane::Time::SetClockSource(&clock);
  // Cut to 32 bits to match the eight hexadecimal digits in the name.
  const uint32_t micro = static_cast<uint32_t>(Corvane::Time::GetMicroseconds());
  char first[64], second[64];
  // The fixed text is 35 characters; with eight digits and the terminator that makes 44, which
  // fits the 64 bytes.
  snprintf(first, sizeof first, "Corvane Installer Temporary Data - %08x", micro);
  snprintf(second, sizeof second, "Corvane Installer Temporary Data - %08x", micro + 1);
  const std::string base = "Users\\" + Platform::Config::UserName() + "\\AppData\\Local\\Temp\\";
  // A leftover of an earlier run holds the first name.
  Write(base + first + "\\leftover.txt", "old");
  const std::string folder = GetTempDataFolder();
  // The clock is a local of this test and must not stay registered after it returns. The second
  // GetTempDataFolder call below therefore runs without it and still has to give the same folder.
  Corvane::Time::SetClockSource(nullptr);
  EXPECT_EQ(folder, "C:\\" + base + second + "\\");
  EXPECT_TRUE(TempDataFolder::Instance().IsCreated());
  EXPECT_EQ(GetTempDataFolder(), folder);  // the same for the rest of the run
  // The older folder is neither reused nor emptied.
  EXPECT_TRUE(Exists(base + first + "\\leftover.txt"));
  // Eight lower-case hexadecimal digits and a backslash end the name.
  const std::string tail = folder.substr(folder.size() - 9);
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(std::isdigit(tail[i]) || (tail[i] >= 'a' && tail[i] <= 'f')) << tail;
  EXPECT_EQ(tail[8], '\\');
}

// The map has one root for the shared files and one for the locale. The shared root is the first
// folder that lists any files: Global\Unpack\German has some, so Global\Unpack is not used and
// ignored.html stays unknown. A name below both roots belongs to the later one, the locale root.
TEST_F(LookupTest, MediaFileMapRoots) {
  InstallerProductDefs::Instance().SetLoaded("LocCode", "deDE");
  WriteArchive("Installer\\data.tqx", {
                                          {"InstallCD\\Global\\Unpack\\German\\shared.html", "g"},
                                          {"InstallCD\\Global\\Unpack\\German\\both.html", "g"},
                                          {"InstallCD\\Global\\Unpack\\ignored.html", "not the first listing"},
                                          {"InstallCD\\deDE\\Unpack\\both.html", "l"},
                                          {"InstallCD\\deDE\\Unpack\\Sub\\deep.html", "l"},
                                      });
  // Names the archive the map is built from, so it must be set before GetMediaFileMap is first
  // called.
  Symbols::Instance().Set("InternalArchive", "C:\\Installer\\data.tqx");
  const auto map = GetMediaFileMap();
  ASSERT_EQ(map->Roots(),
            (std::vector<std::string>{"InstallCD\\Global\\Unpack\\German\\", "InstallCD\\deDE\\Unpack\\"}));
  // 9 is no valid index here, so a Find that succeeds without writing the root would show up.
  size_t root = 9;
  EXPECT_TRUE(map->Find("shared.html", &root));
  EXPECT_EQ(root, 0u);
  EXPECT_TRUE(map->Find("both.html", &root));
  EXPECT_EQ(root, 1u);  // remapped to the locale root
  EXPECT_FALSE(map->Find("ignored.html", &root));
  EXPECT_EQ(FindOpenArchive(0), 0u);  // the archive was closed again

  // On success the path is replaced in place by the full archive path; on failure it is left as it
  // was.
  std::string path = "Sub\\deep.html";
  EXPECT_TRUE(ResolveMediaFile(path));
  EXPECT_EQ(path, "InstallCD\\deDE\\Unpack\\Sub\\deep.html");
  path = "unknown.html";
  EXPECT_FALSE(ResolveMediaFile(path));
  EXPECT_EQ(path, "unknown.html");

  const std::string temp = GetTempDataFolder();
  // With resolve 0 a leading root or the temporary folder is cut off; with 1 the remaining name is
  // then looked up in the map. So temp + "both.html" becomes "both.html" and, resolved, the deDE
  // path. A root written with forward slashes has its separators converted but is not cut off, and
  // a .WAV ending becomes .ogg.
  const struct {
    std::string path;
    uint32_t resolve;
    std::string result;
  } rows[] = {
      {"InstallCD\\Global\\Unpack\\German\\shared.html", 0, "shared.html"},
      {"InstallCD/deDE/Unpack/Sub/deep.html", 0, "InstallCD\\deDE\\Unpack\\Sub\\deep.html"},
      {"InstallCD\\deDE\\Unpack\\Sub\\voice.WAV", 0, "Sub\\voice.ogg"},
      {temp + "both.html", 0, "both.html"},
      {temp + "both.html", 1, "InstallCD\\deDE\\Unpack\\both.html"},
      // A root inside the path, not at its start, stays.
      {"Mods\\InstallCD\\deDE\\Unpack\\both.html", 0, "Mods\\InstallCD\\deDE\\Unpack\\both.html"},
      {"shared.html", 1, "InstallCD\\Global\\Unpack\\German\\shared.html"},
  };
  for (const auto& row : rows) EXPECT_EQ(ToMediaFileName(row.path, row.resolve), row.result) << row.path;

  // Released, the map is built again on next use; a holder keeps the old one.
  ReleaseMediaFileMap();
  EXPECT_EQ(map->Roots().size(), 2u);
  // No such archive was written. The result is a map without roots, not a null pointer, so callers
  // can use it directly.
  Symbols::Instance().Set("InternalArchive", "C:\\Installer\\missing.tqx");
  EXPECT_TRUE(GetMediaFileMap()->Roots().empty());
}

TEST_F(LookupTest, MediaFileMapFallsBackToPlainFolders) {
  WriteArchive("Installer\\data.tqx", {
                                          {"InstallCD\\Global\\Extra\\other.html", "f"},
                                          {"InstallCD\\base.html", "b"},
                                          {"InstallCD\\Unpack\\local.html", "l"},
                                      });
  Symbols::Instance().Set("InternalArchive", "C:\\Installer\\data.tqx");
  const auto map = GetMediaFileMap();
  EXPECT_EQ(map->Roots(), (std::vector<std::string>{"InstallCD\\", "InstallCD\\Unpack\\"}));
  size_t root = 9;
  EXPECT_TRUE(map->Find("base.html", &root));
  EXPECT_EQ(root, 0u);
  // The base root lists everything below it, the locale root's file too,
  // which the locale root then takes over.
  EXPECT_TRUE(map->Find("local.html", &root));
  EXPECT_EQ(root, 1u);
}

TEST_F(LookupTest, StartupValues) {
  StartupValues& values = StartupValues::Instance();
  // Discards the program folder the fixture set, so that the getter has to use its own default.
  values.Reset();
  EXPECT_FALSE(values.GetProgramFolder().empty());  // the running program's folder until start-up sets it
  EXPECT_EQ(values.GetProgramFolder().back(), '\\');
  // This setter converts forward slashes, unlike SetInstallPath below.
  SetLaunchOnShutdown("C:/Games/Launcher.exe");
  EXPECT_EQ(GetLaunchOnShutdown(), "C:\\Games\\Launcher.exe");
  values.SetHiddenMode(true);
  SetLaunchOnShutdown("C:/Other.exe");
  EXPECT_EQ(GetLaunchOnShutdown(), "C:\\Games\\Launcher.exe");  // ignored in hidden mode
  SetInstallPath("D:/Game");
  EXPECT_EQ(GetInstallPath(), "D:/Game");  // stored as given
  EXPECT_TRUE(IsHiddenMode());
  EXPECT_FALSE(IsAutostart());
  // Reset clears the launch path even though hidden mode, which blocks changes through the setter,
  // is on.
  values.Reset();
  EXPECT_EQ(GetLaunchOnShutdown(), "");
}

TEST_F(LookupTest, UserInterfaceDefaults) {
  // Removes the fixture's recorder, so GetUiServices returns the built-in implementation, which
  // must answer without a user.
  RegisterUiServices(nullptr);
  UiServices& ui = GetUiServices();
  EXPECT_EQ(ui.RequestMedia("DISC2", "data.tqx", "title"), "");
  EXPECT_EQ(ui.ShowStatus(InstallerStatus::Error("x"), "title", "{OK}", "{Cancel}"), 1);
  EXPECT_EQ(ui.ShowMessage({InstallerStatus::Warning("w")}, "t", "{Yes}", "{No}"), 1);
  // The count is read straight after the calls, so the callback must have run before RunOnUiThread
  // returns, whichever flag is passed.
  int calls = 0;
  ui.RunOnUiThread([](void* p) { ++*static_cast<int*>(p); }, &calls, false);
  ui.RunOnUiThread([](void* p) { ++*static_cast<int*>(p); }, &calls, true);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(ui.CreateMainWindow());
  // Has to return by itself; waiting for input would hang the test run.
  ui.WaitForOk();
  ui.SetStatusText("text");
  InstallerLocalization::Instance().SetLoaded("Insert%s", "Lege %s ein");
  // The key {Insert%s} is replaced by its text and DISC2 fills the %s. {X} has no text, so its
  // name appears in angle brackets, and the parentheses stay.
  EXPECT_EQ(LocalizedTextW("{Insert%s} ({X})", "DISC2"), u"Lege DISC2 ein (<X>)");
}

}  // namespace
