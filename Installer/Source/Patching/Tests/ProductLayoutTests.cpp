// The strategy game's layout: the default archive table as a golden, the
// install's "Components.txt" and the rows it may not give, the patch
// archive names, pattern expansion and which rows belong to which code.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Patching/ProductLayout.h"
#include "PlanningFixture.h"

namespace {

using PlanningTest::File;
using PlanningTest::kInstall;

std::string Golden(const std::vector<ArchiveTableEntry>& table) {
  std::ostringstream out;
  for (const ArchiveTableEntry& row : table) {
    // A row that is not required prints "-"; the three flags after the generations print only when
    // set.
    out << row.pattern << " " << (row.required ? "required" : "-") << " " << row.minGeneration << "-"
        << row.maxGeneration << (row.perLocale ? " perLocale" : "") << (row.holdsFonts ? " fonts" : "")
        << (row.onlineService ? " online" : "") << "\n";
  }
  return out.str();
}

// A raw string, so each backslash is written once. The comparison covers the order of the rows as
// well as their fields, so a new default row has to be added here in its place.
constexpr char kDefaultTable[] = R"(Mods\Core.VM2Mod\Teen.VM2Data - 1-1
Mods\Core.VM2Mod\Base.VM2Data required 1-1
Mods\Core.VM2Mod\*.VM2Data required 1-1 perLocale
Mods\Core.VM2Mod\Teen.VM2Assets - 1-1
Mods\Core.VM2Mod\Base.VM2Assets required 1-1
Mods\Core.VM2Mod\*.VM2Assets - 1-1 perLocale
Mods\Arden.VM2Mod\Teen.VM2Data - 1-1
Mods\Arden.VM2Mod\Base.VM2Data - 1-1
Mods\Arden.VM2Mod\*.VM2Data - 1-1 perLocale
Mods\Arden.VM2Mod\Teen.VM2Assets - 1-1
Mods\Arden.VM2Mod\Base.VM2Assets - 1-1
Mods\Arden.VM2Mod\*.VM2Assets - 1-1 perLocale
Mods\ArdenMulti.VM2Mod\Base.VM2Data - 1-1
Mods\ArdenMulti.VM2Mod\*.VM2Data - 1-1 perLocale
Mods\ArdenMulti.VM2Mod\Base.VM2Assets - 1-1
Mods\ArdenMulti.VM2Mod\*.VM2Assets - 1-1 perLocale
Campaigns\ArdenStory.VM2Campaign\Base.VM2Data - 1-1
Campaigns\ArdenStory.VM2Campaign\*.VM2Data - 1-1 perLocale
Campaigns\ArdenStory.VM2Campaign\Base.VM2Assets - 1-1
Campaigns\ArdenStory.VM2Campaign\*.VM2Assets - 1-1 perLocale
Campaigns\Arden.VM2Campaign\Base.VM2Data - 1-1
Campaigns\Arden.VM2Campaign\*.VM2Data - 1-1 perLocale
Campaigns\Arden.VM2Campaign\Base.VM2Assets - 1-1
Campaigns\Arden.VM2Campaign\*.VM2Assets - 1-1 perLocale
Campaigns\Arden.VM2Campaign\Base.VM2Maps - 1-1
Campaigns\Arden.VM2Campaign\*.VM2Maps - 1-1 perLocale
Mods\Challenges.VM2Mod - 1-1
Mods\Cresk.VM2Mod\Teen.VM2Data - 1-1
Mods\Cresk.VM2Mod\Base.VM2Data - 1-1
Mods\Cresk.VM2Mod\*.VM2Data - 1-1 perLocale
Mods\Cresk.VM2Mod\Teen.VM2Assets - 1-1
Mods\Cresk.VM2Mod\Base.VM2Assets - 1-1
Mods\Cresk.VM2Mod\*.VM2Assets - 1-1 perLocale
Campaigns\Cresk.VM2Campaign\Base.VM2Data - 1-1
Campaigns\Cresk.VM2Campaign\*.VM2Data - 1-1 perLocale
Campaigns\Cresk.VM2Campaign\Base.VM2Assets - 1-1
Campaigns\Cresk.VM2Campaign\*.VM2Assets - 1-1 perLocale
Mods\Ossa.VM2Mod\Teen.VM2Data - 1-1
Mods\Ossa.VM2Mod\Base.VM2Data - 1-1
Mods\Ossa.VM2Mod\*.VM2Data - 1-1 perLocale
Mods\Ossa.VM2Mod\Teen.VM2Assets - 1-1
Mods\Ossa.VM2Mod\Base.VM2Assets - 1-1
Mods\Ossa.VM2Mod\*.VM2Assets - 1-1 perLocale
Campaigns\Ossa.VM2Campaign\Base.VM2Data - 1-1
Campaigns\Ossa.VM2Campaign\*.VM2Data - 1-1 perLocale
Campaigns\Ossa.VM2Campaign\Base.VM2Assets - 1-1
Campaigns\Ossa.VM2Campaign\*.VM2Assets - 1-1 perLocale
Linkhall\Linkhall.TQX required 1-1 online
)";

TEST(ProductLayout, DefaultArchiveTable) {
  EXPECT_EQ(ProductLayout::DefaultArchiveTable().size(), ProductLayout::kDefaultArchiveTableSize);
  EXPECT_EQ(Golden(ProductLayout::DefaultArchiveTable()), kDefaultTable);
}

TEST(ProductLayout, PatchArchiveTableAndConstants) {
  const PatchArchiveTableEntry* rows = ProductLayout::PatchArchiveTable();
  // In the patterns "$" stands for the build, "*" for the code and %d for the number of the
  // archive.
  EXPECT_STREQ(rows[0].pattern, "Versions\\Base$\\Patch.VM2Archive");
  EXPECT_STREQ(rows[0].numberedPattern, "Versions\\Base$\\Patch-%d.VM2Archive");
  EXPECT_FALSE(rows[0].perLocale || rows[0].onlineService || rows[0].holdsFonts);
  EXPECT_STREQ(rows[1].pattern, "Versions\\Base$\\Patch-*.VM2Archive");
  EXPECT_STREQ(rows[1].numberedPattern, "Versions\\Base$\\Patch-*-%d.VM2Archive");
  EXPECT_TRUE(rows[1].perLocale);
  EXPECT_STREQ(rows[2].pattern, "Linkhall\\Linkhall-patch.TQX");
  EXPECT_STREQ(rows[2].numberedPattern, "");
  EXPECT_TRUE(rows[2].onlineService);
  for (size_t i = 0; i < ProductLayout::kPatchArchiveTableSize; ++i) {
    EXPECT_EQ(rows[i].minGeneration, 1);
    EXPECT_EQ(rows[i].maxGeneration, 1);
  }
  EXPECT_EQ(ProductLayout::ExpectedBuild(0), 0);
  EXPECT_EQ(ProductLayout::ExpectedBuild(1), 0);
  EXPECT_EQ(ProductLayout::ExpectedBuild(2), 4);
  // Only 1 to 3 have a list; 0 and 4 on either side give an empty name, not null.
  EXPECT_STREQ(ProductLayout::ExpansionListName(0), "");
  EXPECT_STREQ(ProductLayout::ExpansionListName(3), "expansion3only.lst");
  EXPECT_STREQ(ProductLayout::ExpansionListName(4), "");
  std::string codes;
  for (size_t i = 0; i < ProductLayout::kCodeCount; ++i) codes += std::string(ProductLayout::Codes()[i]) + " ";
  EXPECT_EQ(codes, "base vosk enUS enGB deDE esES esMX frFR itIT koKR plPL ptBR ruRU zhCN enCN zhTW enTW ");
  EXPECT_EQ(GetPartialArchiveName(3), "vm2-partial-3.TQX");
  // The archive lookups ignore the case of the code, but IsBaseCode wants "base" exactly and in
  // full.
  EXPECT_EQ(GetBaseArchiveOfCode("VOSK"), "Linkhall/Linkhall.TQX");
  EXPECT_EQ(GetBaseArchiveOfCode("deDE"), "Mods/Core.VM2Mod/Base.TQX");
  EXPECT_EQ(GetBackupArchiveOfCode("vosk"), "");
  EXPECT_EQ(GetBackupArchiveOfCode("base"), "Mods/Core.VM2Mod/Backup.TQX");
  EXPECT_TRUE(IsBaseCode("base"));
  EXPECT_FALSE(IsBaseCode("Base"));
  EXPECT_FALSE(IsBaseCode("base\\x"));
}

TEST(ProductLayout, ExpandArchivePatternTable) {
  struct Case {
    std::string pattern;
    const char* code;
    const char* build;
    std::string expanded;
  };
  // "*" takes the first four characters of the code and "$" the whole build, while %d stays in the
  // text to be filled in afterwards. The result is cut at 511 characters: 509 letters leave room
  // for two more, so "enUS" ends as "en".
  const Case cases[] = {
      {"Versions\\Base$\\Patch-*-%d.VM2Archive", "deDE", "16755", "Versions\\Base16755\\Patch-deDE-%d.VM2Archive"},
      {"Mods\\Core.VM2Mod\\*.VM2Data", "enUSxyz", "", "Mods\\Core.VM2Mod\\enUS.VM2Data"},
      {"Versions\\Base$\\Patch.VM2Archive", "base", "", "Versions\\Base\\Patch.VM2Archive"},
      {"**$$", "ab", "1", "abab11"},
      {"", "enUS", "9", ""},
      {"plain", "", "", "plain"},
      {std::string(600, 'a'), "", "", std::string(511, 'a')},
      {std::string(509, 'a') + "*", "enUS", "", std::string(509, 'a') + "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandArchivePattern(c.pattern, c.code, c.build), c.expanded) << c.pattern;
}

TEST(ProductLayout, GetPatchArchiveNameTable) {
  struct Case {
    bool baseData;
    int32_t index;
    const char* code;
    const char* build;
    const char* name;
  };
  // The first archive has no number and the next ones count from 2, so index 3 gives patch-4.
  // Names below Versions need a build and come out empty without one; "vosk" outside the base data
  // has a fixed name that ignores both index and build. These names begin with a lower-case
  // "patch", unlike the patterns of the patch archive table.
  const Case cases[] = {
      {true, 0, "base", "90", "Versions\\Base90\\patch.VM2Archive"},
      {true, 3, "base", "90", "Versions\\Base90\\patch-4.VM2Archive"},
      {true, 0, "base", "", ""},
      {true, 2, "vosk", "", ""},
      {false, 0, "vosk", "", "Linkhall\\Linkhall-patch.TQX"},
      {false, 4, "VoSk", "90", "Linkhall\\Linkhall-patch.TQX"},
      {false, 0, "deDE", "", ""},
      {false, 0, "deDE", "100", "Versions\\Base100\\patch-deDE.VM2Archive"},
      {false, 1, "deDE", "100", "Versions\\Base100\\patch-deDE-2.VM2Archive"},
      {false, 8, "enUS", "7", "Versions\\Base7\\patch-enUS-9.VM2Archive"},
  };
  for (const Case& c : cases) {
    const char* name = GetPatchArchiveName(c.baseData, c.index, c.code, c.build);
    EXPECT_STREQ(name, c.name) << c.baseData << " " << c.index << " " << c.code << " " << c.build;
    // Equal addresses show that the name comes from the process-wide pool, so a caller may keep
    // the pointer and compare it as one.
    EXPECT_EQ(name, InternString(c.name));
  }
}

TEST(ProductLayout, IsEntryForCodeTable) {
  struct Case {
    bool perLocale;
    bool online;
    const char* code;
    bool selected;
  };
  // An empty code selects rows of every kind. "base" takes rows that are neither per locale nor
  // online, "vosk" the online rows that are not per locale, and another code the per-locale ones.
  // Both words are matched with case, so "Base" and "VOSK" behave like a locale such as deDE.
  const Case cases[] = {
      {false, false, "", true},     {true, false, "", true},       {false, true, "", true},
      {true, true, "", true},       {false, false, "base", true},  {true, false, "base", false},
      {false, true, "base", false}, {false, false, "vosk", false}, {false, true, "vosk", true},
      {true, true, "vosk", false},  {true, false, "deDE", true},   {false, false, "deDE", false},
      {false, true, "deDE", false}, {true, false, "Base", true},   {false, false, "Base", false},
      {true, false, "VOSK", true},  {false, true, "VOSK", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsEntryForCode(c.perLocale, c.online, c.code), c.selected)
        << c.perLocale << " " << c.online << " '" << c.code << "'";
}

// Puts a Components.txt into either place the reader looks. The first is the patch archive of the
// source build, where the entry carries the path of the base data archive before its name; the
// second is that base data archive itself.
class Components : public PlanningTest::Planning {
 protected:
  void SecondCandidate(const std::string& text) {
    InstallArchive("Mods/Core.VM2Mod/Base.VM2Data", {File("Components.txt", text)});
  }
  void FirstCandidate(int build, const std::string& text) {
    InstallArchive("Versions/Base" + std::to_string(build) + "/patch.VM2Archive",
                   {File("Mods\\Core.VM2Mod\\Base.VM2Data\\Components.txt", text)});
  }
  // The table is kept after the first call, so a test has to write its candidates before it asks.
  std::string TableOf(int build = 90) { return Golden(GetArchiveTable(kInstall, build)); }
};

TEST_F(Components, WithoutAComponentsFileTheDefaultRows) { EXPECT_EQ(TableOf(), kDefaultTable); }

TEST_F(Components, TheTableIsBuiltOnceWhateverLaterCallsPass) {
  EXPECT_EQ(TableOf(), kDefaultTable);
  // Read now, this file would give a table of one row. It is not looked at, and neither does build
  // 12 matter, until ProductLayout is reset.
  SecondCandidate("archive,Mods\\A.VM2Data,true,x,y\n");
  EXPECT_EQ(TableOf(12), kDefaultTable);
}

TEST_F(Components, ArchiveLinesGiveRows) {
  // Blanks around the pattern go away, as do its quotes, and the doubled backslashes between them
  // become single. A line without a fifth field or with an empty pattern gives no row, and neither
  // do the version and blank lines. A "*" makes the row per locale, and Linkhall\Linkhall.TQX is
  // an online one. Base.VM2Data with a plain "true" is the one required row; those with " true "
  // in blanks and with "TRUE" come out not required.
  SecondCandidate(
      "version,3\r\n"
      "\r\n"
      "archive, \"Mods\\\\Core.VM2Mod\\\\*.VM2Assets\" , true , a, b\r\n"
      "archive,Mods\\Core.VM2Mod\\Base.VM2Data,true,1,2\n"
      "archive,Mods\\Core.VM2Mod\\Teen.VM2Data,TRUE,1,2\n"
      "archive,Linkhall\\Linkhall.TQX,false,1,2\n"
      "archive,Mods\\NoFourth.VM2Data,true,1\n"
      "archive,,true,1,2\n");
  EXPECT_EQ(TableOf(), R"(Mods\Core.VM2Mod\*.VM2Assets - 1-1 perLocale
Mods\Core.VM2Mod\Base.VM2Data required 1-1
Mods\Core.VM2Mod\Teen.VM2Data - 1-1
Linkhall\Linkhall.TQX - 1-1 online
)");
}

TEST_F(Components, TheFirstCandidateInTheSourceBasePatchArchiveWins) {
  // The build in the folder name has to match the one passed to TableOf, or this candidate is not
  // found.
  FirstCandidate(90, "archive,Mods\\First.VM2Data,true,1,2\n");
  SecondCandidate("archive,Mods\\Second.VM2Data,true,1,2\n");
  EXPECT_EQ(TableOf(90), "Mods\\First.VM2Data required 1-1\n");
}

TEST_F(Components, AnInvalidLineMakesTheWholeCandidateInvalid) {
  // The first candidate's rows before its invalid line must not reach the
  // second candidate's table.
  FirstCandidate(90, "archive,Mods\\Stale.VM2Data,true,1,2\nbogus,1\n");
  SecondCandidate("archive,Mods\\Second.VM2Data,true,1,2\n");
  EXPECT_EQ(TableOf(90), "Mods\\Second.VM2Data required 1-1\n");
}

TEST_F(Components, NoValidCandidateFallsBackToTheDefaultRows) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The first two texts are invalid as a whole; the word "archive" is matched with case. The last
  // two leave no rows without being malformed, and an empty table is replaced by the default rows
  // just the same.
  const Case cases[] = {
      {"other word", "archive,Mods\\A.VM2Data,true,1,2\nArchive,Mods\\B.VM2Data,true,1,2\n"},
      {"empty first field", "archive,Mods\\A.VM2Data,true,1,2\n,x\n"},
      {"only version lines", "version,1\nversion,2\n"},
      {"only rejected rows", "archive,..\\..\\Windows\\x.dll,true,1,2\n"},
  };
  for (const Case& c : cases) {
    // The table is built once per process, so without this the later rounds would see the first
    // round's answer.
    PlanningTest::ForgetPlanning();
    SecondCandidate(c.text);
    EXPECT_EQ(TableOf(), kDefaultTable) << c.name;
  }
}

TEST_F(Components, RowsThatWouldLeaveTheInstallFolderAreDropped) {
  // Rows are dropped one by one and the rest of the file still counts. The length is judged with
  // ten digits in place of "$": 502 + 10 = 512 is more than the 511 characters
  // ExpandArchivePattern can return, while 501 + 10 = 511 fits.
  SecondCandidate(
      "archive,..\\Outside.VM2Data,true,1,2\n"
      "archive,Mods\\..\\..\\Outside.VM2Data,true,1,2\n"
      "archive,\\Windows\\System.TQX,true,1,2\n"
      "archive,C:\\Windows\\System.TQX,true,1,2\n"
      "archive,\\\\\\\\server\\\\share\\\\x.TQX,true,1,2\n"
      "archive," +
      std::string(502, 'a') + "$,true,1,2\n" +  // 502 + 10 digits of a build: too long
      "archive," + std::string(501, 'a') + "$,true,1,2\n" + "archive,Mods\\Kept.VM2Data,true,1,2\n");
  EXPECT_EQ(TableOf(), std::string(501, 'a') + "$ required 1-1\nMods\\Kept.VM2Data required 1-1\n");
}

TEST_F(Components, ReadComponentTableAnswersFalseWithNoRows) {
  // Starts with three rows so that an empty table afterwards shows that the call cleared it.
  std::vector<ArchiveTableEntry> table(3);
  EXPECT_FALSE(ReadComponentTable(kInstall, 90, table));
  EXPECT_TRUE(table.empty());
  SecondCandidate("version,1\n");
  // A file of version lines is valid, so the answer is true with no rows. A caller has to look at
  // the table as well as at the answer.
  EXPECT_TRUE(ReadComponentTable(kInstall, 90, table));
  EXPECT_TRUE(table.empty());
}

TEST_F(Components, CampaignCountCountsAssetArchivesOnceAndIsKept) {
  EXPECT_EQ(GetInstalledCampaignCount(kInstall), 0u);
  // The 0 just given is kept too, so it has to be forgotten before the new files can count.
  ProductLayout::Instance().Reset();
  Install("Campaigns/Arden.VM2Campaign/Base.VM2Assets", "x");
  Install("Campaigns/Ossa.VM2Campaign/Base.VM2Assets", "x");
  Install("Campaigns/Cresk.VM2Campaign/Base.VM2Assets/not-a-file", "x");  // a folder does not count
  EXPECT_EQ(GetInstalledCampaignCount(kInstall), 2u);
  // This gives a third campaign an asset archive, but without a reset the kept 2 is returned,
  // whatever folder is passed.
  Install("Campaigns/Cresk.VM2Campaign/Other.VM2Assets", "x");
  EXPECT_EQ(GetInstalledCampaignCount("C:\\Elsewhere\\"), 2u);
}

TEST_F(Components, TheComponentLocatorIsTheStrategyGameRegistry) {
  // The fixture drops the registry before and after each test, so this pointer must not be held
  // beyond the test.
  ComponentRegistry* registry = GetComponentLocator();
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->ProgramIndex(), ComponentRegistry::kStrategyGame);
  EXPECT_EQ(GetComponentLocator(), registry);
}

}  // namespace
