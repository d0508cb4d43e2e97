// The plan records and their builders, the lookups the readers and writers
// share, the pool of archive names and the check that keeps planned names
// inside the install folder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/InstallerState.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchPlan.h"

namespace {

struct ConstructCase {
  const char* codeText;
  const char* code;
  const char* subfolder;
};

TEST(PatchFileRecord, CodeAndSubfolderFromTheCodeText) {
  // The code is at most the first four characters. What follows counts as a subfolder only after a
  // separator in fifth place; its slashes become backslashes and one is put at the end. So
  // "base/Folder" gives "base" and "Folder\", and "enUS\", with an empty rest, gives a subfolder
  // of one backslash.
  const ConstructCase cases[] = {
      {"enUS", "enUS", ""},
      {"base", "base", ""},
      {"enUS\\nobackup", "enUS", "nobackup\\"},  // the readers strip the word before constructing
      {"base/Folder", "base", "Folder\\"},
      {"base\\Mods/Core.VM2Mod\\Base.VM2Data", "base", "Mods\\Core.VM2Mod\\Base.VM2Data\\"},
      {"enUSx", "enUS", ""},     // fifth character no separator
      {"enUSxfoo", "enUS", ""},  // nor here
      {"deD", "deD", ""},        // shorter kept whole
      {"", "", ""},
      {"enUS\\", "enUS", "\\"},  // a separator and nothing more
  };
  for (const ConstructCase& c : cases) {
    const PatchFileRecord r = MakePatchListRecord("p", "t", "", 1, false, 0, false, c.codeText);
    EXPECT_EQ(r.code.View(), c.code) << c.codeText;
    EXPECT_EQ(r.subfolder, c.subfolder) << c.codeText;
  }
}

TEST(PatchFileRecord, BuildersSetWhatTheirKindMeans) {
  // A deletion needs no data, so its record is resolved from the start and names neither a patch
  // file nor an archive.
  const PatchFileRecord deleted = MakeDeletedRecord("deDE");
  EXPECT_TRUE(deleted.deleted);
  EXPECT_TRUE(deleted.resolved);
  EXPECT_FALSE(deleted.carriedOver);
  EXPECT_EQ(deleted.sourceArchiveName, nullptr);
  EXPECT_TRUE(deleted.patchFileName.empty());
  EXPECT_TRUE(deleted.targetName.empty());
  EXPECT_EQ(deleted.size, 0u);
  EXPECT_EQ(deleted.code.View(), "deDE");

  // sourceArchiveName is a plain pointer and is compared by address below, so the name comes from
  // the pool, which keeps its text in place.
  const char* archive = InternString("Versions\\Base90\\Patch-3.VM2Archive");
  const PatchFileRecord carried = MakeCarriedOverRecord(archive, 1234, "base");
  EXPECT_TRUE(carried.carriedOver);
  EXPECT_TRUE(carried.resolved);
  EXPECT_FALSE(carried.deleted);
  EXPECT_EQ(carried.sourceArchiveName, archive);
  EXPECT_EQ(carried.size, 1234u);
  EXPECT_TRUE(carried.patchFileName.empty());

  // A record from the patch list starts unresolved. The optional, revert and on-disk marks are off
  // because the readers of the other lists set them later, not this builder.
  const PatchFileRecord listed = MakePatchListRecord("data\\a.bsd", "Units\\a.txt", "x", 77, true, 42, true, "enGB");
  EXPECT_FALSE(listed.resolved);
  EXPECT_FALSE(listed.carriedOver);
  EXPECT_FALSE(listed.deleted);
  EXPECT_TRUE(listed.runOnce);
  EXPECT_TRUE(listed.noBackup);
  EXPECT_EQ(listed.patchArchive, 42u);
  EXPECT_EQ(listed.size, 77u);
  EXPECT_EQ(listed.extra, "x");
  EXPECT_FALSE(listed.optional || listed.revert || listed.onDisk || listed.keepOnDisk || listed.foundByKey);
}

TEST(PatchFileMap, FindFileRecordTakesTheFirstRecordOfTheCodeIgnoringCase) {
  PatchFileMap map;
  map.emplace("Units\\a.txt", MakePatchListRecord("one", "Units\\a.txt", "", 1, false, 0, false, "enUS"));
  map.emplace("Units\\a.txt", MakePatchListRecord("two", "Units\\a.txt", "", 2, false, 0, false, "deDE"));
  map.emplace("Units\\a.txt", MakePatchListRecord("three", "Units\\a.txt", "", 3, false, 0, false, "enUS"));
  map.emplace("Units\\b.txt", MakePatchListRecord("four", "Units\\b.txt", "", 4, false, 0, false, "enUS"));

  // The slash is turned and the code cut to four characters, so this looks for Units\a.txt with
  // "ENUS", which matches enUS without regard to case. Records "one" and "three" both fit; "one"
  // was added first and wins.
  auto found = FindFileRecord(map, "Units/a.txt", "ENUS\\whatever");
  ASSERT_NE(found, map.end());
  EXPECT_EQ(found->second.patchFileName, "one");
  found = FindFileRecord(map, "Units\\a.txt", "dede");
  ASSERT_NE(found, map.end());
  EXPECT_EQ(found->second.patchFileName, "two");
  EXPECT_EQ(FindFileRecord(map, "Units\\a.txt", "frFR"), map.end());
  EXPECT_EQ(FindFileRecord(map, "units\\a.txt", "enUS"), map.end());  // keys compare with case
}

TEST(OnDiskFileSet, FindOnDiskEntryTakesTheCodeOrBaseWhicheverComesFirst) {
  auto entry = [](const char* path, const char* code) {
    OnDiskEntry e;
    e.path = path;
    e.code = PatchCode::FromText(code);
    return e;
  };
  OnDiskFileSet set;
  set.insert(entry("a.dll", "base"));
  set.insert(entry("b.dll", "frFR"));
  set.insert(entry("b.dll", "deDE"));
  set.insert(entry("c.dll", "deDE"));
  set.insert(entry("c.dll", "BASE"));

  // No entry of a.dll has the code asked for, so its base entry is the answer.
  auto found = FindOnDiskEntry(set, "a.dll", "deDE");
  ASSERT_NE(found, set.end());
  EXPECT_EQ(found->code.View(), "base");
  found = FindOnDiskEntry(set, "b.dll", "DEDE");
  ASSERT_NE(found, set.end());
  EXPECT_EQ(found->code.View(), "deDE");
  found = FindOnDiskEntry(set, "c.dll", "deDE");  // inserted first among equal paths
  ASSERT_NE(found, set.end());
  EXPECT_EQ(found->code.View(), "deDE");
  // b.dll is listed for frFR and deDE but not for base, so there is nothing to fall back on.
  EXPECT_EQ(FindOnDiskEntry(set, "b.dll", "enUS"), set.end());
  EXPECT_EQ(FindOnDiskEntry(set, "d.dll", "base"), set.end());
}

TEST(PatchFileMap, HasArchiveRecordForCodeIgnoresOnDiskRecordsAndCase) {
  PatchFileMap map;
  PatchFileRecord disk = MakePatchListRecord("p", "x.dll", "", 0, false, 0, false, "enUS");
  disk.onDisk = true;
  map.emplace("x.dll", disk);
  EXPECT_FALSE(HasArchiveRecordForCode(map, "enUS"));
  map.emplace("y.txt", MakePatchListRecord("p", "y.txt", "", 0, false, 0, false, "enUS"));
  EXPECT_TRUE(HasArchiveRecordForCode(map, "enUSxyz"));
  // Case counts here, in contrast to FindFileRecord; the cut to four characters is the same in
  // both.
  EXPECT_FALSE(HasArchiveRecordForCode(map, "enus"));
}

TEST(InstalledCodes, SlotsEndAtTheFirstEmptyOne) {
  InstalledCodes codes;
  EXPECT_EQ(codes.Count(), 0u);
  for (int i = 0; i < 17; ++i) EXPECT_TRUE(codes.Append("c" + std::to_string(i)));
  EXPECT_FALSE(codes.Append("full"));
  EXPECT_EQ(codes.Count(), 17u);
  EXPECT_EQ(codes.slots[16].View(), "c16");
  // Four characters and the terminator make 5 bytes, and 17 * 5 = 85 leaves no room for a stored
  // count. Count has to find the first empty slot, so a slot left empty in the middle would hide
  // the codes after it.
  EXPECT_EQ(sizeof codes.slots[0].text, 5u);
  EXPECT_EQ(sizeof codes, 85u);
}

TEST(PrefixBundleFolder, OnlyWhileAComponentOfABundleApplies) {
  PatchValues& values = PatchValues::Instance();
  // The values and the bundle state are process-wide. The first check needs a bundle state other
  // than 2, which holds as long as tests put it back to 0.
  values.Reset();
  values.bundleComponentFolder = "Tool.Win.12";
  EXPECT_EQ(PrefixBundleFolder("data\\a.bsd"), "data\\a.bsd");
  InstallerState::Instance().SetBundleState(2);
  EXPECT_EQ(PrefixBundleFolder("data\\a.bsd"), "Tool.Win.12\\data\\a.bsd");
  // A name that already starts with the folder is left as it is, so applying the prefix twice
  // changes nothing.
  EXPECT_EQ(PrefixBundleFolder("Tool.Win.12\\data\\a.bsd"), "Tool.Win.12\\data\\a.bsd");
  InstallerState::Instance().SetBundleState(1);
  EXPECT_EQ(PrefixBundleFolder("data\\a.bsd"), "data\\a.bsd");
  // This test has no fixture that restores the state, so it must do so itself or later tests in
  // the process would inherit it.
  InstallerState::Instance().SetBundleState(0);
  values.Reset();
}

TEST(StringPool, SameTextSamePointerAndIdsRoundTrip) {
  StringPool pool;
  const char* first = pool.Intern("Mods\\Core.VM2Mod\\Base.VM2Data");
  EXPECT_EQ(pool.Intern("Mods\\Core.VM2Mod\\Base.VM2Data"), first);
  EXPECT_NE(pool.Intern("Mods\\Core.VM2Mod\\base.VM2Data"), first);
  const uint32_t id = pool.InternId("Mods\\Core.VM2Mod\\Base.VM2Data");
  EXPECT_NE(id, 0u);
  EXPECT_EQ(pool.TextOfId(id), first);
  EXPECT_EQ(pool.IdOf(first), id);
  EXPECT_EQ(pool.TextOfId(0), nullptr);
  EXPECT_EQ(pool.TextOfId(99999), nullptr);
  EXPECT_EQ(pool.IdOf("not from the pool"), 0u);
  const char* empty = pool.Intern("");
  EXPECT_STREQ(empty, "");
  // The empty text is a real entry, so its id must differ from the 0 that stands for no text.
  EXPECT_NE(pool.InternId(""), 0u);
}

TEST(StringPool, TheFirstTextLandsAtTheStartOfTheFirstBlock) {
  StringPool pool;
  const char* first = pool.Intern("a");
  const char* second = pool.Intern("bc");
  // With its terminator "a" takes two bytes and "bc" three, so the second text starts at offset 2
  // and 5 bytes are used.
  EXPECT_EQ(second, first + 2);
  EXPECT_EQ(pool.BytesUsed(), 5u);
}

// Run under AddressSanitizer: every pointer handed out before the pool grew
// past its first 8192 bytes must still read its own text.
TEST(StringPool, GrowingWellPastTheFirstBlockKeepsEveryPointer) {
  StringPool pool;
  std::vector<std::pair<std::string, const char*>> kept;
  // The number makes each text distinct, so each takes new space. With terminators they are 34 to
  // 37 bytes long, about 110,000 bytes in all, which fills more than thirteen blocks of 8192
  // before the long text comes.
  for (int i = 0; i < 3000; ++i) {
    std::string text = "Versions\\Base" + std::to_string(i) + "\\Patch-" + std::to_string(i % 9) + ".VM2Archive";
    kept.emplace_back(text, pool.Intern(text));
  }
  const std::string longText(20000, 'x');  // longer than a block
  const char* longPointer = pool.Intern(longText);
  EXPECT_GT(pool.BytesUsed(), 8 * 8192u);
  EXPECT_GT(pool.BlockCount(), 8u);
  for (const auto& [text, pointer] : kept) {
    ASSERT_EQ(std::string(pointer), text);
    ASSERT_EQ(pool.Intern(text), pointer);
  }
  EXPECT_EQ(std::string(longPointer), longText);  // never cut
  EXPECT_EQ(InternString("process pool"), InternString("process pool"));
}

TEST(IsContainedPatchName, RelativeNamesWithoutDotDotOnly) {
  struct Case {
    const char* name;
    bool contained;
  };
  // The answer follows from the text alone. A component that is exactly ".." is refused wherever
  // it stands, even in "a/../x", which would end up inside; "..a" and "b.." are plain names. A "."
  // within a longer path is accepted, but alone it names the folder itself and is refused. Leading
  // separators and drive prefixes are refused, "c:x" without a separator included.
  const Case cases[] = {
      {"Units\\a.txt", true},
      {"Units/a.txt", true},
      {"a", true},
      {"a\\.\\b", true},
      {"..a\\b..", true},
      {"a\\", true},
      {"", false},
      {".", false},
      {".\\", false},
      {"..", false},
      {"..\\x", false},
      {"a\\..\\..\\x", false},
      {"a/../x", false},
      {"a\\..", false},
      {"\\Windows\\x", false},
      {"/etc/passwd", false},
      {"\\\\server\\share\\x", false},
      {"C:\\Windows\\x", false},
      {"c:x", false},
      {"D:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsContainedPatchName(c.name), c.contained) << "'" << c.name << "'";
}

}  // namespace
