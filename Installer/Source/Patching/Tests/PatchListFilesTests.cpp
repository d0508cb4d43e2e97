// The list files of a patch: one table of "patch.lst" lines with the
// records they give or the refusal they cause, then the other lists read
// from a real patch archive in their order, and "delete.lst".

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Patching/PatchListFiles.h"
#include "PlanningFixture.h"

namespace {

using PlanningTest::File;

// One line per record: key, then what the record holds beside its defaults.
std::string Render(const PatchFileMap& map) {
  // The result is compared as one string, so order counts: keys come sorted, and records that
  // share a key come in the order they were added.
  std::ostringstream out;
  for (const auto& [key, r] : map) {
    out << key << " [" << r.code.View() << "]";
    // From here on a field prints only when it differs from its default, so an expected line also
    // claims that the fields it leaves out are empty, zero or false. The archive handle and the
    // carried-over flag are not printed and need checks of their own.
    if (!r.subfolder.empty()) out << " sub=" << r.subfolder;
    if (!r.targetName.empty()) out << " target=" << r.targetName;
    if (!r.patchFileName.empty()) out << " patch=" << r.patchFileName;
    if (!r.extra.empty()) out << " extra=" << r.extra;
    // Size 0 prints nothing, which is how the table shows patch data that the archive does not
    // hold.
    if (r.size) out << " size=" << r.size;
    if (r.deleted) out << " deleted";
    if (r.resolved) out << " resolved";
    if (r.noBackup) out << " nobackup";
    if (r.runOnce) out << " runonce";
    if (r.revert) out << " revert";
    if (r.onDisk) out << " ondisk";
    if (r.keepOnDisk) out << " keep";
    if (r.optional) out << " optional";
    out << "\n";
  }
  return out.str();
}

const std::string kOutside = " does not stay inside the install folder. <ContactTechSupport>";

// Builds the text Parse returns for a refusal, its "ERROR " prefix included; tests that read a
// status themselves add that prefix before comparing. The name is the one the check sees, with the
// subfolder joined and a "D:" or "F:" taken off.
std::string Refused(const std::string& name, int line, const char* file = "patch.lst") {
  return "ERROR The name \"" + name + "\" in " + file + ", line " + std::to_string(line) + "," + kOutside;
}

class ListFiles : public PlanningTest::Planning {
 protected:
  void SetUp() override {
    // The base step forgets the planner's process-wide answers and has to run first; this override
    // replaces it, so it would not run by itself.
    Planning::SetUp();
    // The lengths 300 and 12 differ, so the size in a record tells which of the two files was
    // looked up.
    patch_ = OpenNewArchive("Setup/vm2-patch.TQX",
                            {File("data\\a.bsd", std::string(300, 'p')), File("data\\b.bsd", std::string(12, 'q'))});
  }
  std::string Parse(const std::string& text, PatchFileMap& map) {
    const InstallerStatus status = ParsePatchList(text, "patch.lst", patch_, map);
    // On an error the map is not rendered, so a refusal row says nothing about records that
    // earlier lines may have added.
    return status.IsError() ? "ERROR " + status.GetMessage() : Render(map);
  }
  // A patch archive holding the given lists (and the patch data).
  uint32_t PatchWithLists(const std::vector<TestSupport::Tqx::BuildFile>& lists, const char* name = "Setup/p.TQX") {
    std::vector<TestSupport::Tqx::BuildFile> files = lists;
    // Gives the lists some patch data to find, which is why records naming it come out with size
    // 300.
    files.push_back(File("data\\a.bsd", std::string(300, 'p')));
    // The archive stays open until TearDown, so a test that makes several passes a new name for
    // each instead of writing over a file in use.
    return OpenNewArchive(name, files);
  }

  uint32_t patch_ = 0;
};

TEST_F(ListFiles, PatchListTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string result;
  };
  // Fields are target, patch data, code text and an optional extra name; "/" in the first three
  // becomes "\". Code text splits after four characters: "base/Folder" gives code "base" and
  // subfolder "Folder\", so target "a.txt" gets the key "Folder\a.txt" while targetName stays
  // "a.txt". Only the exact word "nobackup" sets the flag; "NoBackup" is a folder. A capital "D:"
  // marks a delete, whose second field is the code text. The containment check sees the joined
  // name, so "base\..\..\Windows" is refused as "..\..\Windows\a.txt".
  const Case cases[] = {
      {"two fields give an empty code", "Units\\a.txt;data\\a.bsd\r\n",
       "Units\\a.txt [] target=Units\\a.txt patch=data\\a.bsd size=300\n"},
      {"four fields", "Units/a.txt;data/a.bsd;enUS;Units\\b.txt\r\n",
       "Units\\a.txt [enUS] target=Units\\a.txt patch=data\\a.bsd extra=Units\\b.txt size=300\n"},
      {"nobackup is stripped from the code", "Units\\a.txt;data\\b.bsd;enUS\\nobackup\r\n",
       "Units\\a.txt [enUS] target=Units\\a.txt patch=data\\b.bsd size=12 nobackup\n"},
      {"nobackup only exactly", "a.txt;data\\b.bsd;enUS\\NoBackup\r\n",
       "NoBackup\\a.txt [enUS] sub=NoBackup\\ target=a.txt patch=data\\b.bsd size=12\n"},
      {"a subfolder after the code", "a.txt;data\\a.bsd;base\\Mods\\Core.VM2Mod\\Base.VM2Data\r\n",
       "Mods\\Core.VM2Mod\\Base.VM2Data\\a.txt [base] sub=Mods\\Core.VM2Mod\\Base.VM2Data\\ target=a.txt "
       "patch=data\\a.bsd size=300\n"},
      {"a subfolder with forward slashes", "a.txt;data\\a.bsd;base/Folder\r\n",
       "Folder\\a.txt [base] sub=Folder\\ target=a.txt patch=data\\a.bsd size=300\n"},
      {"missing patch data is size 0", "a.txt;data\\missing.bsd;deDE\r\n",
       "a.txt [deDE] target=a.txt patch=data\\missing.bsd\n"},
      {"run-once settings file", "qrz\\runonce.QRZ;data\\b.bsd;base\n",
       "qrz\\runonce.QRZ [base] target=qrz\\runonce.QRZ patch=data\\b.bsd size=12 runonce\n"},
      {"a delete", "D:Units\\old.txt;enUS\r\n", "Units\\old.txt [enUS] deleted resolved\n"},
      {"a delete in a subfolder", "D:old.txt;base\\Folder\r\n",
       "Folder\\old.txt [base] sub=Folder\\ deleted resolved\n"},
      {"other drive-like fields are ignored", "C:x.txt;data\\a.bsd;base\r\nd:x.txt;base\r\n", ""},
      {"repeated lines add records", "a.txt;data\\a.bsd;enUS\r\na.txt;data\\b.bsd;enUS\r\n",
       "a.txt [enUS] target=a.txt patch=data\\a.bsd size=300\na.txt [enUS] target=a.txt patch=data\\b.bsd size=12\n"},
      {"CR LF and one-character lines insert nothing", "\r\n\r\nx\r\n;\r\n\n\r", ""},
      {"the last line needs no line end", "a.txt;data\\a.bsd;enUS",
       "a.txt [enUS] target=a.txt patch=data\\a.bsd size=300\n"},
      {"blanks belong to the fields", " a.txt ;data\\a.bsd;enUS",
       " a.txt  [enUS] target= a.txt  patch=data\\a.bsd size=300\n"},
      {"target leaving through ..", "ok.txt;data\\a.bsd;base\r\n..\\x.txt;data\\a.bsd;base\r\n",
       Refused("..\\x.txt", 2)},
      {"target with a leading separator", "\\Windows\\x.dll;data\\a.bsd;base\r\n", Refused("\\Windows\\x.dll", 1)},
      {"target on a UNC path", "\\\\server\\share\\x;data\\a.bsd;base\r\n", Refused("\\\\server\\share\\x", 1)},
      {"an empty target", ";data\\a.bsd;base\r\n", Refused("", 1)},
      {"patch data leaving through ..", "a.txt;..\\..\\secret;base\r\n", Refused("..\\..\\secret", 1)},
      {"patch data on a drive", "a.txt;C:\\secret;base\r\n", Refused("C:\\secret", 1)},
      {"field 3 leaving through ..", "a.txt;data\\a.bsd;base;..\\b.txt\r\n", Refused("..\\b.txt", 1)},
      {"a subfolder holding ..", "a.txt;data\\a.bsd;base\\..\\..\\Windows\r\n", Refused("..\\..\\Windows\\a.txt", 1)},
      {"a delete with an absolute path", "D:\\Windows\\x;base\r\n", Refused("\\Windows\\x", 1)},
      {"a delete of a drive path", "D:C:\\Windows\\x;base\r\n", Refused("C:\\Windows\\x", 1)},
      {"a delete of nothing", "D:;base\r\n", Refused("", 1)},
      {"a delete whose subfolder leaves", "D:x.txt;base\\..\r\n", Refused("..\\x.txt", 1)},
      {"a delete leaving through ..", "D:a\\..\\..\\x;base\r\n", Refused("a\\..\\..\\x", 1)},
  };
  for (const Case& c : cases) {
    PatchFileMap map;
    EXPECT_EQ(Parse(c.text, map), c.result) << c.name;
  }
}

// Narrowing the file's 4294967301 bytes to 32 bits would leave 5, a size that looks valid. The
// record holds the largest 32-bit value instead.
TEST_F(ListFiles, PatchDataOfFourGigabytesOrMoreIsRecordedAsTheLargestSize) {
  // A folder opened as an archive serves disk files, so a sparse file gives
  // a size beyond 32 bits without writing it.
  const std::string folder = root_.Host("Setup/folder-patch");
  std::filesystem::create_directories(folder + "/data");
  TestSupport::WriteHostFile(folder + "/data/huge.bsd", "");
  std::filesystem::resize_file(folder + "/data/huge.bsd", (uint64_t{1} << 32) + 5);
  uint32_t archive = 0;
  // Opened by hand because OpenNewArchive writes a built archive file and cannot serve a folder.
  // The path names the same folder as the host path above.
  ASSERT_TRUE(GrFileOpenArchive("C:\\Setup\\folder-patch", 1000, 0, &archive));
  opened_.push_back(archive);
  PatchFileMap map;
  ASSERT_FALSE(ParsePatchList("a.txt;data\\huge.bsd;base\r\n", "patch.lst", archive, map).IsError());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.size, 4294967295u);
}

TEST_F(ListFiles, TheOtherListsInTheirOrder) {
  // revert.lst matches codes without regard to case, so "DEDE" marks the deDE record and leaves
  // the enUS one; "frFR" for Units\b.txt has no record and is passed over. hdfiles.lst compares
  // codes with case, so "BASE" leaves the y.dll record unmarked. optional.lst names x.dll and
  // Units\b.txt, but the mark lands on x.dll alone, the one of the two that is on disk.
  const uint32_t patch = PatchWithLists({
      File("patch.lst",
           "Units\\a.txt;data\\a.bsd;enUS\r\n"
           "Units\\a.txt;data\\a.bsd;deDE\r\n"
           "Uninstall.exe;data\\a.bsd;base\r\n"
           "Support\\x.dll;data\\a.bsd;base\r\n"
           "Support\\y.dll;data\\a.bsd;base\r\n"
           "Support\\z.dll;data\\a.bsd;base\r\n"
           "Units\\b.txt;data\\a.bsd;base\r\n"),
      File("revert.lst", "Units\\a.txt;DEDE\r\nUnits\\b.txt;frFR\r\n"),
      File("hdfiles.lst",
           "Uninstall.exe;base\r\nSupport\\x.dll;base\r\nSupport\\y.dll;BASE\r\nSupport\\z.dll;base\r\n"),
      File("optional.lst", "Support\\x.dll\r\nUnits\\b.txt\r\n"),
  });
  PatchFileMap map;
  OnDiskFileSet onDisk;
  KeepOnDiskNames keep;
  EXPECT_EQ(ReadPatchListFiles(3, onDisk, keep, patch, map), InstallerStatus::Success());
  EXPECT_EQ(Render(map),
            "Support\\x.dll [base] target=Support\\x.dll patch=data\\a.bsd size=300 ondisk optional\n"
            "Support\\y.dll [base] target=Support\\y.dll patch=data\\a.bsd size=300\n"  // code case differs
            "Support\\z.dll [base] target=Support\\z.dll patch=data\\a.bsd size=300 ondisk\n"
            "Uninstall.exe [base] target=Uninstall.exe patch=data\\a.bsd size=300 ondisk keep\n"
            "Units\\a.txt [enUS] target=Units\\a.txt patch=data\\a.bsd size=300\n"
            "Units\\a.txt [deDE] target=Units\\a.txt patch=data\\a.bsd size=300 revert\n"
            "Units\\b.txt [base] target=Units\\b.txt patch=data\\a.bsd size=300\n");
  // The set takes over hdfiles.lst line by line with codes as written: y.dll appears with "BASE"
  // although no record was marked for it.
  std::string set;
  for (const OnDiskEntry& e : onDisk) set += e.path + "[" + std::string(e.code.View()) + "] ";
  EXPECT_EQ(set, "Support\\x.dll[base] Support\\y.dll[BASE] Support\\z.dll[base] Uninstall.exe[base] ");
  // UninstallLocalization.xml stands in none of the lists above; the reader adds it by itself.
  EXPECT_EQ(keep, (KeepOnDiskNames{"Uninstall.exe", "UninstallLocalization.xml"}));
}

// The list of expansion N removes its records when N is greater than the number of installed
// campaigns. The count thus stands for the first campaigns in order: with 1, lists 2 and 3 are
// applied and one.txt stays.
TEST_F(ListFiles, ExpansionListsForTheCampaignsNotInstalled) {
  // The second three.txt in its list finds the record already gone, which is not an error.
  const uint32_t patch = PatchWithLists({
      File("patch.lst",
           "one.txt;data\\a.bsd;base\r\ntwo.txt;data\\a.bsd;base\r\nthree.txt;data\\a.bsd;base\r\nall.txt;data\\a.bsd;"
           "base\r\n"),
      File("expansion1only.lst", "one.txt\r\n"),
      File("expansion2only.lst", "two.txt\r\n"),
      File("expansion3only.lst", "three.txt\r\nthree.txt\r\n"),
      File("revert.lst", ""),
      File("hdfiles.lst", ""),
  });
  struct Case {
    uint32_t campaigns;
    const char* kept;
  };
  const Case cases[] = {{0, "all.txt "},
                        {1, "all.txt one.txt "},
                        {2, "all.txt one.txt two.txt "},
                        {3, "all.txt one.txt three.txt two.txt "}};
  for (const Case& c : cases) {
    PatchFileMap map;
    OnDiskFileSet onDisk;
    KeepOnDiskNames keep;
    EXPECT_EQ(ReadPatchListFiles(c.campaigns, onDisk, keep, patch, map), InstallerStatus::Success());
    std::string kept;
    for (const auto& [key, r] : map) kept += key + " ";
    EXPECT_EQ(kept, c.kept) << c.campaigns << " campaigns";
  }
}

TEST_F(ListFiles, AMissingExpansionListIsSkipped) {
  // Lists 1 and 2 are absent and list 3 is present. A reader that stopped at the first gap would
  // leave three.txt in the map; this one goes on, and a single record remains.
  const uint32_t patch = PatchWithLists({
      File("patch.lst", "one.txt;data\\a.bsd;base\r\nthree.txt;data\\a.bsd;base\r\n"),
      File("expansion3only.lst", "three.txt\r\n"),
      File("revert.lst", ""),
      File("hdfiles.lst", ""),
  });
  PatchFileMap map;
  OnDiskFileSet onDisk;
  KeepOnDiskNames keep;
  EXPECT_EQ(ReadPatchListFiles(0, onDisk, keep, patch, map), InstallerStatus::Success());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "one.txt");
}

TEST_F(ListFiles, RequiredListsMissingEndTheReadingAndKeepWhatCameBefore) {
  struct Case {
    const char* name;
    std::vector<TestSupport::Tqx::BuildFile> lists;
    const char* missing;
    // Records left in the map after the failure: 0 when patch.lst itself is missing, 1 when its
    // single line was read before the next required list failed.
    size_t records;
  };
  const Case cases[] = {
      {"patch.lst", {File("revert.lst", ""), File("hdfiles.lst", "")}, "patch.lst", 0},
      {"revert.lst", {File("patch.lst", "a.txt;data\\a.bsd;base\r\n"), File("hdfiles.lst", "")}, "revert.lst", 1},
      {"hdfiles.lst", {File("patch.lst", "a.txt;data\\a.bsd;base\r\n"), File("revert.lst", "")}, "hdfiles.lst", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each archive its own file name and has moved on by the time the message is
    // checked, which is why that uses n - 1: the first round writes missing0.TQX and leaves n at
    // 1.
    const uint32_t patch = PatchWithLists(c.lists, ("Setup/missing" + std::to_string(n++) + ".TQX").c_str());
    PatchFileMap map;
    OnDiskFileSet onDisk;
    KeepOnDiskNames keep;
    const InstallerStatus status = ReadPatchListFiles(0, onDisk, keep, patch, map);
    EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError) << c.name;
    EXPECT_EQ(status.GetMessage(), "<Error2Opening" + std::string(c.missing) + "InArchiveC:\\Setup\\missing" +
                                       std::to_string(n - 1) + ".TQX> <ContactTechSupport> (TQXFile::OpenFromArchive)")
        << c.name;
    EXPECT_EQ(map.size(), c.records) << c.name;
  }
}

TEST_F(ListFiles, RefusedNamesInTheOtherLists) {
  struct Case {
    const char* list;
    const char* text;
    std::string result;
  };
  const Case cases[] = {
      {"expansion1only.lst", "ok.txt\r\n..\\x\r\n", Refused("..\\x", 2, "expansion1only.lst")},
      {"revert.lst", "\\x;base\r\n", Refused("\\x", 1, "revert.lst")},
      {"hdfiles.lst", "C:\\x.dll;base\r\n", Refused("C:\\x.dll", 1, "hdfiles.lst")},
      {"optional.lst", "a\\..\\..\\x\r\n", Refused("a\\..\\..\\x", 1, "optional.lst")},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<TestSupport::Tqx::BuildFile> lists = {File("patch.lst", "a.txt;data\\a.bsd;base\r\n")};
    // Both lists must exist, or the reading ends with an open error instead of the refusal. The
    // one under test is left out here because it is added below with its own text.
    for (const char* required : {"revert.lst", "hdfiles.lst"})
      if (std::string(required) != c.list) lists.push_back(File(required, ""));
    lists.push_back(File(c.list, c.text));
    const uint32_t patch = PatchWithLists(lists, ("Setup/refused" + std::to_string(n++) + ".TQX").c_str());
    PatchFileMap map;
    OnDiskFileSet onDisk;
    KeepOnDiskNames keep;
    const InstallerStatus status = ReadPatchListFiles(0, onDisk, keep, patch, map);
    EXPECT_EQ("ERROR " + status.GetMessage(), c.result) << c.list;
  }
}

TEST_F(ListFiles, AListLargerThanAnyListIsRefusedBeforeItIsRead) {
  // Compressed zeros: a list one byte over the bound costs little to store.
  TestSupport::Tqx::BuildFile big = File("patch.lst", std::string(kMaxListFileBytes + 1, '\0'));
  big.compress = true;
  TestSupport::Tqx::BuildOptions options;
  options.zlibLevel = 1;
  options.attributes = false;
  const std::string path = Write("Setup/big.TQX", TestSupport::Tqx::BuildArchive({big}, options));
  big.data.clear();
  uint32_t patch = 0;
  ASSERT_TRUE(GrFileOpenArchive(path.c_str(), 1000, 0, &patch));
  opened_.push_back(patch);
  std::string text;
  const InstallerStatus status = ReadListFile("patch.lst", patch, text);
  // The bound is 64 * 1024 * 1024 = 67108864, and the entry is one byte longer.
  EXPECT_EQ(status.GetMessage(),
            "The file \"patch.lst\" of 67108865 bytes is larger than a list file can be (67108864 bytes). "
            "<ContactTechSupport> (ReadListFile)");
  EXPECT_TRUE(text.empty());
  // An empty string could still hold a buffer that was filled and then cleared. A capacity under 1
  // MiB shows that the 64 MiB were not reserved in it.
  EXPECT_EQ(text.capacity() < 1024 * 1024, true);
}

TEST_F(ListFiles, DeleteListFromAnyOpenArchive) {
  std::set<std::string> names;
  EXPECT_TRUE(ReadDeleteList(names).IsError());  // no archive holds one
  OpenNewArchive("Setup/data.TQX",
                 {File("delete.lst", "Old\\gone.txt\r\nF:Old\\Folder\r\nx\r\nOld\\gone.txt\r\nOld/b.txt\r\n")});
  // The one-character line is dropped, the repeated name is held once by the set, and names keep
  // their "F:" prefix and their slashes as written. "Old/b.txt" sorts before "Old\gone.txt"
  // because "/" has the lower character code.
  EXPECT_EQ(ReadDeleteList(names), InstallerStatus::Success());
  EXPECT_EQ(names, (std::set<std::string>{"F:Old\\Folder", "Old/b.txt", "Old\\gone.txt"}));
}

TEST_F(ListFiles, DeleteListRefusals) {
  struct Case {
    const char* text;
    std::string result;
  };
  // The "F:" is taken off before the check, so "F:C:\Windows" is refused as "C:\Windows" and a
  // bare "F:" as an empty name. Accepting "." would let a folder entry stand for the whole
  // install.
  const Case cases[] = {
      {"F:..\\Outside\r\n", Refused("..\\Outside", 1, "delete.lst")},
      {"ok\r\nF:\\\\server\\share\r\n", Refused("\\\\server\\share", 2, "delete.lst")},
      {"C:\\Windows\r\n", Refused("C:\\Windows", 1, "delete.lst")},
      {"F:C:\\Windows\r\n", Refused("C:\\Windows", 1, "delete.lst")},
      {"Old\\..\\..\\x\r\n", Refused("Old\\..\\..\\x", 1, "delete.lst")},
      {"F:.\r\n", Refused(".", 1, "delete.lst")},
      {"F:\r\n", Refused("", 1, "delete.lst")},  // would name the install folder itself
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    const InstallerStatus status = ParseDeleteList(c.text, "delete.lst", names);
    EXPECT_EQ("ERROR " + status.GetMessage(), c.result) << c.text;
  }
}

}  // namespace
