// Source discovery on a fixture install built with the test-side TQX
// builder: which archives each code opens and at which priority, the revert
// pass, subfolder and full-key lookups, the carry-over of superseded patch
// archives with their delete markers, and that every archive it opened is
// closed again.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Patching/PatchListFiles.h"
#include "Patching/SourceDiscovery.h"
#include "PlanningFixture.h"

namespace {

using PlanningTest::DeleteMarker;
using PlanningTest::File;
using PlanningTest::kInstall;
using PlanningTest::OpenArchives;

// Checks how planned patch records are paired with the installed archives that hold their sources.
// SetUp builds an install, a test fills map_ through Plan, and FindSourceFilesForCode or
// FindSourceFiles then writes the results into those same records and adds carried-over ones. Most
// tests turn the map into text and compare it, so a change in archive choice, size or flag shows
// up as a changed line. The installed codes and the plan's codes live in process-wide singletons,
// so a test that needs a fresh answer has to reset them before the call.
class SourceDiscovery : public PlanningTest::Planning {
 protected:
  void SetUp() override {
    Planning::SetUp();
    // The data archives of base, enUS and the online service; each holds a
    // file named after itself and some it shares with others.
    InstallArchive("Mods/Core.VM2Mod/Base.VM2Data", {File("in-base-data.txt", "bd"), File("shared.txt", "base-data"),
                                                     File("x.txt", "x in data"), File("revert.txt", "data copy")});
    // Copies of one name differ in length so that the size reported later tells which copy was
    // picked: shared.txt is 9 bytes in the data archive, 18 here and 4 in enUS, and x.txt is 9
    // bytes there and 11 here.
    InstallArchive(
        "Mods/Core.VM2Mod/Base.VM2Assets",
        {File("in-base-assets.txt", "ba"), File("shared.txt", "base-assets-longer"), File("x.txt", "x in assets")});
    InstallArchive("Mods/Core.VM2Mod/Teen.VM2Data", {File("in-teen.txt", "t")});
    InstallArchive("Mods/Core.VM2Mod/enUS.VM2Data", {File("in-enus-data.txt", "ed"), File("shared.txt", "enUS")});
    // deDE is installed, but no test runs discovery for it, so its file shows whether another
    // code's run reaches into a foreign language archive.
    InstallArchive("Mods/Core.VM2Mod/deDE.VM2Data", {File("in-dede-data.txt", "dd")});
    InstallArchive("Linkhall/Linkhall.TQX", {File("in-linkhall.txt", "lh")});
    InstallArchive("Linkhall/Linkhall-patch.TQX", {File("in-linkhall-patch.txt", "lhp")});
    // Installed patch archives of build 90, the newest numbered last.
    InstallArchive("Versions/Base90/Patch.VM2Archive", {File("revert.txt", "patched copy"), File("zero.txt", "0"),
                                                        File("Mods\\Core.VM2Mod\\Base.VM2Data\\y.txt", "y by key")});
    InstallArchive("Versions/Base90/Patch-2.VM2Archive", {File("two.txt", "2")});
    // With the default patchIndex this is the newest archive that is kept, so three.txt must not
    // turn up among the carried-over records.
    InstallArchive("Versions/Base90/Patch-3.VM2Archive", {File("three.txt", "3"), File("five.txt", "old")});
    InstallArchive("Versions/Base90/Patch-4.VM2Archive",
                   {File("four.txt", "4444"), File("five.txt", "older"), File("listed.txt", "l")});
    // five.txt is also in Patch-3 and Patch-4. The Patch-4 copy, "older", is 5 bytes just like
    // this one, so for this name the archive in the result tells the copies apart, not the size.
    InstallArchive("Versions/Base90/Patch-5.VM2Archive",
                   {File("five.txt", "55555"), DeleteMarker("gone.txt"), DeleteMarker("listed-gone.txt")});
    // The language patch archives have a numbering of their own beside the base ones and are found
    // by the enUS run.
    InstallArchive("Versions/Base90/Patch-enUS.VM2Archive", {File("in-enus-patch.txt", "ep")});
    InstallArchive("Versions/Base90/Patch-enUS-2.VM2Archive", {File("in-enus-patch2.txt", "ep2")});
    settings_.sourceBaseBuild = "90";
    settings_.destBaseBuild = "100";
    // The value counts from zero: index n supersedes the archive numbered n + 1 and those above
    // it. Here 3 supersedes Patch-4 and Patch-5 and keeps Patch, Patch-2 and Patch-3.
    settings_.patchIndex = 3;  // PatchIndex 4
    // Taken last, so that archives already open when discovery starts are not counted against it.
    before_ = OpenArchives();
  }
  void TearDown() override {
    // Compared before the base class tears down, while the open archives are still as discovery
    // left them. The check does not abort, so the base teardown runs even when it fails.
    EXPECT_EQ(OpenArchives(), before_) << "discovery left archives open";
    Planning::TearDown();
  }

  // The code may carry a subfolder after its first backslash: "base\Mods\Core.VM2Mod\Base.VM2Data"
  // becomes code base with that path as the record's subfolder. Planning a target twice keeps both
  // records under one key, which the tests with two shared.txt or revert.txt records depend on.
  void Plan(const char* target, const char* code, bool revert = false) {
    PatchFileRecord r = MakePatchListRecord("data\\p.bsd", target, "", 0, false, 0, false, code);
    r.revert = revert;
    map_.emplace(ToKey(target, r), r);
  }
  // The subfolder already ends in a backslash, so x.txt planned for Base.VM2Data gets the key
  // Mods\Core.VM2Mod\Base.VM2Data\x.txt. A record without a subfolder is keyed by its target
  // alone.
  static std::string ToKey(const char* target, const PatchFileRecord& r) { return r.subfolder + target; }

  // "key code: archive size [flags]" per record.
  std::string Sources() const {
    std::string out;
    for (const auto& [key, r] : map_) {
      // The archive name is a null pointer until a source is found, and a std::string must not be
      // built from null, so "-" stands in for it.
      out += key + " " + std::string(r.code.View()) + ": " + (r.sourceArchiveName ? r.sourceArchiveName : "-") + " " +
             std::to_string(r.size);
      if (r.carriedOver) out += " carried";
      if (r.deleted) out += " deleted";
      if (r.foundByKey) out += " byKey";
      // Printed when the flag is missing, unlike the others. A record with a delete marker counts
      // as resolved, so it shows "deleted" alone, with no archive and size 0.
      if (!r.resolved) out += " unresolved";
      out += "\n";
    }
    return out;
  }

  PatchSettings settings_;
  PatchFileMap map_;
  std::vector<uint32_t> before_;
};

TEST_F(SourceDiscovery, EachCodeOpensItsOwnRows) {
  // Plans the nine files under all three codes before any run, 27 records in all. A code that
  // opened another code's archive would resolve an extra record and add a line to the result.
  for (const char* code : {"base", "enUS", "vosk"}) {
    for (const char* file :
         {"in-base-data.txt", "in-base-assets.txt", "in-teen.txt", "in-enus-data.txt", "in-dede-data.txt",
          "in-linkhall.txt", "in-linkhall-patch.txt", "in-enus-patch.txt", "in-enus-patch2.txt"})
      Plan(file, code);
  }
  for (const char* code : {"base", "enUS", "vosk"})
    EXPECT_EQ(FindSourceFilesForCode(code, kInstall, map_, settings_), InstallerStatus::Success()) << code;
  std::string resolved;
  // The base run also adds records from Patch-4 and Patch-5; they are left out here because the
  // test is about planned files.
  for (const auto& [key, r] : map_)
    if (r.resolved && !r.carriedOver && !r.deleted)
      resolved +=
          key + " " + std::string(r.code.View()) + ": " + (r.sourceArchiveName ? r.sourceArchiveName : "-") + "\n";
  EXPECT_EQ(resolved,
            "in-base-assets.txt base: Mods\\Core.VM2Mod\\Base.VM2Assets\n"
            "in-base-data.txt base: Mods\\Core.VM2Mod\\Base.VM2Data\n"
            "in-enus-data.txt enUS: Mods\\Core.VM2Mod\\enUS.VM2Data\n"
            "in-enus-patch.txt enUS: Versions\\Base90\\Patch-enUS.VM2Archive\n"
            "in-enus-patch2.txt enUS: Versions\\Base90\\Patch-enUS-2.VM2Archive\n"
            "in-linkhall-patch.txt vosk: Linkhall\\Linkhall-patch.TQX\n"
            "in-linkhall.txt vosk: Linkhall\\Linkhall.TQX\n"
            "in-teen.txt base: Mods\\Core.VM2Mod\\Teen.VM2Data\n");
}

TEST_F(SourceDiscovery, PrioritiesRevertPassSubfoldersAndKeys) {
  Plan("shared.txt", "base");                              // assets (row 5) outrank data (row 2)
  Plan("shared.txt", "enUS");                              // the language's own archive
  Plan("revert.txt", "base", true);                        // pass 0: data archives only
  Plan("revert.txt", "base");                              // pass 1: the patch archive outranks them
  Plan("x.txt", "base\\Mods\\Core.VM2Mod\\Base.VM2Data");  // the archive the subfolder names
  Plan("y.txt", "base\\Mods\\Core.VM2Mod\\Base.VM2Data");  // an archive holding the full key
  Plan("nowhere.txt", "base");
  Plan("in-dede-data.txt", "deDE");  // another code: untouched
  // Both base archives hold an x.txt, yet this record has to stay unresolved: its source is a file
  // on disk, so the archive lookup must pass it over.
  PatchFileRecord disk = MakePatchListRecord("p", "x.txt", "", 0, false, 0, false, "base");
  disk.onDisk = true;
  map_.emplace("x.txt", disk);
  for (const char* code : {"base", "enUS"})
    EXPECT_EQ(FindSourceFilesForCode(code, kInstall, map_, settings_), InstallerStatus::Success());
  // The subfolder beats the priority: x.txt planned for Base.VM2Data reports 9 bytes, the data
  // copy, although the higher-ranked assets archive has one of 11. y.txt is in no data archive and
  // is found in Patch under its full key, hence byKey.
  EXPECT_EQ(Sources(),
            "Mods\\Core.VM2Mod\\Base.VM2Data\\x.txt base: Mods\\Core.VM2Mod\\Base.VM2Data 9\n"
            "Mods\\Core.VM2Mod\\Base.VM2Data\\y.txt base: Versions\\Base90\\Patch.VM2Archive 8 byKey\n"
            "five.txt base: Versions\\Base90\\Patch-5.VM2Archive 5 carried\n"
            "four.txt base: Versions\\Base90\\Patch-4.VM2Archive 4 carried\n"
            "gone.txt base: - 0 deleted\n"
            "in-dede-data.txt deDE: - 0 unresolved\n"
            "listed-gone.txt base: - 0 deleted\n"
            "listed.txt base: Versions\\Base90\\Patch-4.VM2Archive 1 carried\n"
            "nowhere.txt base: - 0 unresolved\n"
            "revert.txt base: Mods\\Core.VM2Mod\\Base.VM2Data 9\n"
            "revert.txt base: Versions\\Base90\\Patch.VM2Archive 12\n"
            "shared.txt base: Mods\\Core.VM2Mod\\Base.VM2Assets 18\n"
            "shared.txt enUS: Mods\\Core.VM2Mod\\enUS.VM2Data 4\n"
            "x.txt base: - 0 unresolved\n");
}

TEST_F(SourceDiscovery, CarryOverWalksNewestFirstAndStopsAtTheFirstKeptArchive) {
  // The patch lists listed.txt and listed-gone.txt itself: no carry-over.
  Plan("listed.txt", "base");
  Plan("listed-gone.txt", "base");
  EXPECT_EQ(FindSourceFilesForCode("base", kInstall, map_, settings_), InstallerStatus::Success());
  // Patch-5 is read first, so its five.txt wins and the one in Patch-4 is ignored; Patch-4 then
  // adds four.txt. A planned record takes precedence over the carry-over: listed.txt resolves by
  // ordinary lookup without the carried flag, and the marker for listed-gone.txt does not turn its
  // record into a deleted one.
  EXPECT_EQ(Sources(),
            "five.txt base: Versions\\Base90\\Patch-5.VM2Archive 5 carried\n"
            "four.txt base: Versions\\Base90\\Patch-4.VM2Archive 4 carried\n"
            "gone.txt base: - 0 deleted\n"
            "listed-gone.txt base: - 0 unresolved\n"
            "listed.txt base: Versions\\Base90\\Patch-4.VM2Archive 1\n");
}

TEST_F(SourceDiscovery, ThePatchIndexChoosesTheSupersededArchives) {
  struct Case {
    int32_t patchIndex;
    const char* carried;
  };
  const Case cases[] = {
      {0, "y five four gone listed-gone listed revert three two zero "},  // everything installed is rebuilt
      {1, "five four gone listed-gone listed three two "},
      {4, "five gone listed-gone "},
      {5, ""},  // the patch fills Patch-6: nothing installed is superseded
  };
  for (const Case& c : cases) {
    // Records carried over in the previous round would otherwise still be in the map and be
    // counted again.
    map_.clear();
    settings_.patchIndex = c.patchIndex;
    EXPECT_EQ(FindSourceFilesForCode("base", kInstall, map_, settings_), InstallerStatus::Success());
    std::string carried;
    for (const auto& [key, r] : map_) {
      // For a key without a backslash rfind returns npos, and adding 1 wraps to 0, so the whole
      // key is kept. The folder has to go before the cut at the first dot, because folder names
      // hold dots too: the key ending in Base.VM2Data\y.txt gives "y".
      std::string name = key.substr(key.rfind('\\') + 1);
      carried += name.substr(0, name.find('.')) + " ";
    }
    EXPECT_EQ(carried, c.carried) << c.patchIndex;
  }
}

// zero.txt is held by Patch.VM2Archive alone, so it stays unresolved when that archive is not
// opened. The absence of further lines shows that nothing is carried over either, even at index 0,
// where an ordinary patch would take over all installed base patch archives.
TEST_F(SourceDiscovery, AUniversalOrToolsPatchOpensNoInstalledPatchArchive) {
  for (int round = 0; round < 2; ++round) {
    map_.clear();
    PatchSettings settings = settings_;
    if (round == 0) {
      settings.universal = true;
      settings.patchIndex = 0;
    } else {
      // This flag is process-wide, unlike the settings copied for each round, so the universal
      // case has to run before it is set.
      PatchValues::Instance().isToolsPatch = true;
    }
    Plan("zero.txt", "base");
    Plan("in-base-data.txt", "base");
    EXPECT_EQ(FindSourceFilesForCode("base", kInstall, map_, settings), InstallerStatus::Success());
    EXPECT_EQ(Sources(),
              "in-base-data.txt base: Mods\\Core.VM2Mod\\Base.VM2Data 2\n"
              "zero.txt base: - 0 unresolved\n")
        << round;
  }
}

TEST_F(SourceDiscovery, AMissingRequiredArchiveFailsAndClosesWhatWasOpened) {
  std::filesystem::remove(root_.Host("Games/Velmora II/Mods/Core.VM2Mod/Base.VM2Assets"));
  Plan("in-base-data.txt", "base");
  const InstallerStatus status = FindSourceFilesForCode("base", kInstall, map_, settings_);
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(status.GetMessage(), "<CouldntOpenFileBase.VM2Assets> <ContactTechSupport>");
  // Base.VM2Data was installed and could be opened, so the failure on the assets archive must also
  // release whatever had been opened by then.
  EXPECT_EQ(OpenArchives(), before_);
  // An optional row that is missing is passed over.
  std::filesystem::remove(root_.Host("Games/Velmora II/Mods/Core.VM2Mod/Teen.VM2Data"));
  EXPECT_TRUE(FindSourceFilesForCode("enUS", kInstall, map_, settings_).GetSeverity() == InstallerStatus::kSuccess);
}

TEST_F(SourceDiscovery, AnInstalledArchiveNameLeavingTheInstallIsRefused) {
  // Replaces the newest patch archive, which is the first one the carry-over reads. The map stays
  // empty, so the bad name stops the run before any record is added, including those Patch-4 would
  // have supplied.
  InstallArchive("Versions/Base90/Patch-5.VM2Archive", {File("..\\..\\outside.txt", "x")});
  const InstallerStatus status = FindSourceFilesForCode("base", kInstall, map_, settings_);
  EXPECT_EQ(status.GetMessage(),
            "The name \"..\\..\\outside.txt\" in C:\\Games\\Velmora II\\Versions\\Base90\\Patch-5.VM2Archive does not "
            "stay inside the install folder. <ContactTechSupport>");
  EXPECT_EQ(map_.size(), 0u);
}

TEST_F(SourceDiscovery, FindSourceFilesRunsTheCodesThePlanUses) {
  // Installed codes: base (Base.VM2Data), vosk, enUS, deDE; the plan has
  // records for base and enUS only.
  Plan("in-enus-data.txt", "enUS");
  Plan("in-base-data.txt", "base");
  EXPECT_EQ(FindSourceFiles(kInstall, map_, settings_), InstallerStatus::Success());
  InstalledCodes plan;
  // The folder holds no install and the map is empty, yet the answer is still base and enUS: the
  // codes worked out during FindSourceFiles are kept and returned, whatever the later arguments
  // are.
  EXPECT_EQ(FindPatchLanguages("C:\\Elsewhere\\", PatchFileMap(), plan), InstallerStatus::Success());
  ASSERT_EQ(plan.Count(), 2u);
  EXPECT_EQ(plan.slots[0].View(), "base");
  EXPECT_EQ(plan.slots[1].View(), "enUS");
  for (size_t i = 2; i < InstalledCodes::kSlots; ++i) EXPECT_TRUE(plan.slots[i].IsEmpty());
  std::string resolved;
  for (const auto& [key, r] : map_)
    if (r.resolved && !r.carriedOver && !r.deleted) resolved += key + " ";
  EXPECT_EQ(resolved, "in-base-data.txt in-enus-data.txt ");
}

TEST_F(SourceDiscovery, FindSourceFilesStopsAtTheFirstFailingCode) {
  // The language counts as installed by its data file, which is no archive.
  Install("Mods/Core.VM2Mod/frFR.VM2Data", "not an archive");
  Plan("f.txt", "frFR");
  Plan("in-base-data.txt", "base");
  const InstallerStatus status = FindSourceFiles(kInstall, map_, settings_);
  EXPECT_EQ(status.GetMessage(), "<CouldntOpenFilefrFR.VM2Data> <ContactTechSupport>");
  // The planned record must survive the failed run unchanged; the lookup relies on it still being
  // in the map.
  EXPECT_TRUE(map_.find("f.txt")->second.resolved == false);
}

TEST_F(SourceDiscovery, NoInstalledCodesFailsBeforeAnythingOpens) {
  // Both states must be forgotten, or codes remembered from an earlier call could answer for the
  // empty folder.
  PlanCodesState::Instance().Reset();
  InstalledProductState::Instance().Reset();
  Plan("in-base-data.txt", "base");
  const InstallerStatus status = FindSourceFiles("C:\\Empty\\", map_, settings_);
  EXPECT_EQ(status.GetMessage(), "<NoLanguagesInstalled> <ContactTechSupport> (SetLanguage)");
  InstalledCodes plan;
  // The real install folder is passed this time, but the earlier failure comes back. A failed
  // answer is remembered just like a good one until the state is reset.
  EXPECT_EQ(FindPatchLanguages(kInstall, map_, plan), status);  // kept for the process
  EXPECT_EQ(plan.Count(), 0u);
}

TEST(PlanCodes, OnlyInstalledCodesThatRecordsCarryInInstalledOrder) {
  PlanCodesState::Instance().Reset();
  InstalledProductState& installed = InstalledProductState::Instance();
  installed.Reset();
  // Marks the codes as already found, so the list appended below is used instead of a search of
  // the folder passed in.
  installed.codesKnown = true;
  for (const char* code : {"base", "vosk", "enUS", "deDE", "frFR"}) installed.codes.Append(code);
  PatchFileMap map;
  // The result takes the installed spelling, "enUS", and the installed order: base comes first
  // although this record precedes it in the map. vosk, deDE and frFR drop out because no record
  // carries them.
  map.emplace("a", MakeDeletedRecord("ENUS"));  // case ignored
  map.emplace("b", MakeDeletedRecord("base"));
  map.emplace("c", MakeDeletedRecord("koKR"));  // not installed
  InstalledCodes plan;
  EXPECT_EQ(FindPatchLanguages("C:\\", map, plan), InstallerStatus::Success());
  EXPECT_EQ(plan.Count(), 2u);
  EXPECT_EQ(plan.slots[0].View(), "base");
  EXPECT_EQ(plan.slots[1].View(), "enUS");
  // This test has no fixture to clean up after it, so it clears the singletons itself; otherwise
  // later tests would see its made-up codes.
  PlanCodesState::Instance().Reset();
  installed.Reset();
}

}  // namespace
