/*
 * Checks that ConflictManager::Confine joins a folder and a name into one normalized path and
 * refuses names that lead out of the folder. The first two tests call Confine directly, with a
 * folder and with an empty one. The others go through the registration and query calls, where a
 * refused name must leave no object behind, and through links, which must be handled without
 * touching their targets.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Engine/TextUtil.h"
#include "Operations/ConflictManager.h"

using ConflictTest::ConflictFixture;

namespace {

// Builds the message Confine gives for a refused name, from the name and folder as they appear in
// the text.
std::string Outside(std::string_view name, std::string_view base) {
  return "Path \"" + std::string(name) + "\" is outside its folder \"" + std::string(base) +
         "\". (ConflictManager::Confine)";
}

struct ConfineCase {
  const char* base;
  // A std::string, because one case holds a NUL in the middle that a plain C string would end at.
  std::string name;
  const char* expected;  // null: refused as outside its folder
};

}  // namespace

TEST_F(ConflictFixture, ConfineKeepsNamesInsideTheirFolder) {
  // Parts are resolved from left to right: "a\..\b" goes in, out and in again and gives "D:\G\b",
  // while "a\..\..\x" climbs above the folder and is refused. In the folder itself ".." stops at
  // the root, so "D:\G\..\..\" with "x" gives "D:\x". For a network path the root is server and
  // share. A colon after the drive is refused in either part, and results carry no trailing
  // separator, so "D:\" becomes "D:".
  const ConfineCase cases[] = {
      {"D:\\G\\", "..\\x", nullptr},
      {"D:\\G\\", "a\\..\\..\\x", nullptr},
      {"D:\\G\\", "a/../../x", nullptr},
      {"D:\\G\\", "..", nullptr},
      {"D:\\G\\", "C:\\x", nullptr},
      {"D:\\G\\", "C:x", nullptr},
      {"D:\\G\\", "\\\\server\\x", nullptr},
      {"D:\\G\\", "\\x", nullptr},
      {"D:\\G\\", "/x", nullptr},
      {"D:\\G\\", "a\\b:c", nullptr},
      {"D:\\G\\", std::string("a\0/../../x", 10), nullptr},
      {"D:\\G\\", "a/./b", "D:\\G\\a\\b"},
      {"D:\\G\\", "a\\..\\b", "D:\\G\\b"},
      {"D:\\G\\", "a//b\\\\c\\", "D:\\G\\a\\b\\c"},
      {"D:\\G\\", "", "D:\\G"},
      {"D:\\G\\", ".", "D:\\G"},
      {"D:\\G\\", "a\\..", "D:\\G"},
      {"D:\\G", "x.dat", "D:\\G\\x.dat"},
      {"D:/G/./H/../", "x", "D:\\G\\x"},
      {"D:\\G\\..\\..\\", "x", "D:\\x"},
      {"\\\\server\\share\\G\\", "a\\..\\b", "\\\\server\\share\\G\\b"},
      {"", "D:\\G\\..\\..\\x", "D:\\x"},
      {"", "d:/g//a.dat", "d:\\g\\a.dat"},
      {"", "\\\\server\\share\\..\\x", "\\\\server\\share\\x"},
      {"", "D:\\", "D:"},
      {"", "D:\\a:b", nullptr},
      {"D:\\G\\a:b\\", "x", nullptr},
  };
  for (const ConfineCase& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.name);
    // Starts filled, so that a refusal which leaves the output alone is noticed.
    std::string path = "stale";
    InstallerStatus status = ConflictManager::Confine(c.base, c.name, path);
    if (c.expected) {
      EXPECT_EQ(status, InstallerStatus::Success());
      EXPECT_EQ(path, c.expected);
    } else {
      // For a name without a NUL, find returns npos below and substr keeps the whole name.
      EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
      // A NUL ends the name in the text.
      EXPECT_EQ(status.GetMessage(), Outside(ToNativePath(c.name.substr(0, c.name.find('\0'))), ToNativePath(c.base)));
      EXPECT_EQ(path, "");
    }
  }
}

TEST_F(ConflictFixture, ConfineUnderTheRootWantsAnAbsoluteName) {
  // A folder that is not absolute places nothing.
  for (const char* base : {"Games\\", "\\Games", "\\\\"}) {
    std::string path = "stale";
    EXPECT_EQ(ConflictManager::Confine(base, "x", path).GetSeverity(), InstallerStatus::kError) << base;
    EXPECT_EQ(path, "");
  }
  // With an empty folder the name itself must be absolute, so the error is the one from
  // IsAbsolutePath, its {...} names shown as <...>.
  for (const char* name : {"G\\x", "", "\\x"}) {
    std::string path;
    InstallerStatus status = ConflictManager::Confine("", name, path);
    EXPECT_EQ(status, InstallerStatus::Error("<File" + ToNativePath(name) +
                                             "NotFound> <ContactTechSupport> (IsAbsolutePath/path is not absolute)"))
        << name;
  }
}

TEST_F(ConflictFixture, RegistrationsAndQueriesRefuseNamesOutsideTheirFolder) {
  const std::string refused = Outside("..\\x.dat", "D:\\G\\");
  // All four registration calls must give the same refusal, word for word.
  EXPECT_EQ(manager_.AddFile(1, "D:\\G\\", "..\\x.dat", normal_, replace_, false), InstallerStatus::Error(refused));
  EXPECT_EQ(manager_.AddFolder(1, "D:\\G\\", "..\\x.dat", normal_, replace_, false, true).GetMessage(), refused);
  EXPECT_EQ(manager_.DeleteFile(1, "D:\\G\\", "..\\x.dat").GetMessage(), refused);
  EXPECT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "..\\x.dat").GetMessage(), refused);
  // The optional wrapper softens conflicts, never a name outside its folder.
  EXPECT_EQ(manager_.RegisterFile(1, "D:\\G\\", "..\\x.dat", normal_, replace_, true).GetSeverity(),
            InstallerStatus::kWarning);
  std::string path = "stale";
  // Queries refuse the name too, and they reset their output instead of leaving the caller's old
  // value in it.
  EXPECT_EQ(manager_.GetPath(1, "D:\\G\\", "..\\x.dat", path).GetMessage(), refused);
  EXPECT_EQ(path, "");
  uint32_t type = 7;
  EXPECT_TRUE(manager_.GetType(1, "D:\\G\\", "..\\x.dat", type).IsError());
  EXPECT_EQ(type, ConflictManager::kTypeNone);
  // None of the refused calls above, not even the optional one, has registered anything.
  EXPECT_EQ(manager_.GetObjectCount(), 0u);
  // The same file through an accepted spelling is one object.
  MakeFolder("G");
  EXPECT_EQ(manager_.AddFile(1, "D:\\G\\", "sub\\..\\x.dat", normal_, replace_, false), InstallerStatus::Success());
  // Other separators, a "." part and other letter case still name the object added just before,
  // and adding it again is no conflict.
  EXPECT_EQ(manager_.AddFile(1, "d:/g/./", "X.DAT", normal_, replace_, false), InstallerStatus::Success());
  EXPECT_EQ(StateOf("D:\\G\\x.dat", 1), ConflictManager::kNewFile);
  // The staged name keeps the spelling of the first registration.
  EXPECT_EQ(PathAt(1, "D:\\G\\x.dat"), "D:\\G\\x.dat.temp");
}

// A link inside a folder that the script deletes with its contents goes as a
// link: what it points at, outside the game folder, is never walked or removed.
TEST_F(ConflictFixture, LinksAreFilesThatGoWithoutTheirTargets) {
  // Stands for the user's data beyond the game folder. The links below point into it.
  TestSupport::TempDir outside;
  outside.WriteFile("keep/precious.txt", "precious");
  TestSupport::WriteHostFile(outside.Join("file.txt"), "also kept");
  WriteFile("G\\Old\\a.dat", "a");
  ASSERT_EQ(::symlink(outside.Join("keep").c_str(), Host("G\\Old\\folderlink").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("file.txt").c_str(), Host("G\\Old\\filelink").c_str()), 0);
  // The target does not exist, so this link must be found by the link itself and not by what it
  // points at.
  ASSERT_EQ(::symlink(outside.Join("gone").c_str(), Host("G\\Old\\dangling").c_str()), 0);

  ASSERT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "Old"), InstallerStatus::Success());
  // A link to a folder is registered as a file, so its removal deletes the link.
  EXPECT_EQ(StateOf("D:\\G\\Old\\folderlink", 1), ConflictManager::kFileDeleted);
  EXPECT_EQ(StateOf("D:\\G\\Old\\dangling", 1), ConflictManager::kFileDeleted);
  ConflictManager::LevelEntry entry;
  // Level 0 has no entry behind the link, which shows that the scan of Old did not go through it.
  EXPECT_FALSE(manager_.Inspect("D:\\G\\Old\\folderlink\\precious.txt", 0, entry));
  // Writing through a link is refused like writing through a file.
  MakeFolder("G\\Other");
  ASSERT_EQ(::symlink(outside.Join("keep").c_str(), Host("G\\Other\\link").c_str()), 0);
  EXPECT_EQ(manager_.AddFile(1, "D:\\G\\", "Other\\link\\x.dat", normal_, replace_, false),
            InstallerStatus::Error("<CouldntCreateFolderD:\\G\\Other\\link> <FilelinkAlreadyExists> "
                                   "(ConflictManager::CreateFoldersForPath)"));

  ConflictManager::StatusList list;
  ASSERT_TRUE(manager_.CreateAllObjects(list));
  ASSERT_TRUE(manager_.ResolveConflicts(list));
  EXPECT_TRUE(list.empty()) << list.front();
  // The folder can only go once all three links in it are gone, the dangling one included.
  EXPECT_FALSE(Exists("G\\Old"));
  EXPECT_EQ(TestSupport::ReadHostFile(outside.Join("keep/precious.txt")), "precious");
  EXPECT_EQ(TestSupport::ReadHostFile(outside.Join("file.txt")), "also kept");
}
