/*
 * Checks which state, staging name and status the conflict manager gives a path, depending on what
 * is on disk and what was registered before. The core is a table of start states against
 * registrations: for each cell the fixture rebuilds the disk and the manager, brings the path to
 * the start state, applies one registration at level 1 and compares the result. The other tests
 * cover what a single path can't show: folder contents, several passes, name clashes, length
 * limits and inherited settings. Level 0 stands for the disk before the first pass, and
 * registrations start at level 1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Operations/ConflictManager.h"
#include "Operations/StagingFiles.h"

using ConflictTest::ConflictFixture;
using CM = ConflictManager;

namespace {

// How a case reaches its start state for D:\G\x at level 1.
enum class Start {
  kAbsent,
  kFileDeleted,
  kNewFile,
  kFileReplaced,
  kFolderOverFile,
  kExistingFile,
  kFolderDeleted,
  kNewFolder,
  kFileOverFolder,
  kExistingFolder,
  kReadOnlyFile,
  kReadOnlyFolder,
};

// Indexed by the enum's value, so the names must stay in the order of Start; a value added there
// without a name here would read past the array.
const char* StartName(Start start) {
  static const char* names[] = {"Absent",         "FileDeleted",    "NewFile",       "FileReplaced",
                                "FolderOverFile", "ExistingFile",   "FolderDeleted", "NewFolder",
                                "FileOverFolder", "ExistingFolder", "ReadOnlyFile",  "ReadOnlyFolder"};
  return names[static_cast<int>(start)];
}

// Registration columns, in table order.
enum Column {
  // The order carries meaning: four AddFile columns, four AddFolder columns with the strategies in
  // the same sequence, then the two deletes. Apply turns a column into a strategy by subtraction,
  // and the cells of each table row are filled by position, so a column can't be moved alone.
  kFileWarn,
  kFileInstalled,
  kFileReplace,
  kFileOverlay,
  kFolderWarn,
  kFolderInstalled,
  kFolderReplace,
  kFolderOverlay,
  kDeleteFile,
  kDeleteFolder,
  kColumnCount
};

const char* ColumnName(int column) {
  static const char* names[] = {"AddFile warn",      "AddFile already_installed",
                                "AddFile replace",   "AddFile overlay",
                                "AddFolder warn",    "AddFolder already_installed",
                                "AddFolder replace", "AddFolder overlay",
                                "DeleteFile",        "DeleteFolder"};
  return names[column];
}

// What one registration must leave behind: the entry's state and name at level 1, and the severity
// and text of the returned status.
struct Cell {
  CM::State state;
  const char* name;  // the level-1 entry's name afterwards
  int32_t severity;
  // Compared as a whole, so a success must carry an empty message.
  std::string text;
};

constexpr int32_t S = InstallerStatus::kSuccess;
constexpr int32_t W = InstallerStatus::kWarning;
constexpr int32_t E = InstallerStatus::kError;

const std::string kOverwrite = "<FileD:\\G\\xWillBeOverwritten>";
const std::string kReadOnly = "<FileD:\\G\\xIsReadOnly>";
// Holds the display name that SetUp loads into the product data; the two must change together.
const std::string kInstalled = "<Velmora IIAlreadyInstalled>";
const std::string kOverlay =
    "Folder-overlay isn't a valid file conflict resolution strategy. <ContactTechSupport> "
    "(ConflictResolution::ReplaceFile)";
const std::string kFileOnFolder = "<CouldntCreateFileD:\\G\\x> <FolderxAlreadyExists> (ConflictManager::AddFile)";
// Reported when the file in the way was registered by the pass itself (new, replaced or over a
// folder). A file that is merely on disk gives kFolderOnFile instead.
const std::string kOverlapping =
    "<CouldntCreateFolderD:\\G\\x> <ContactTechSupport> (ConflictManager::CreateFoldersForPath/overlapping)";
const std::string kFolderOnFile =
    "<CouldntCreateFolderD:\\G\\x> <FilexAlreadyExists> (ConflictManager::CreateFoldersForPath)";
const std::string kFolderExists = "<FolderD:\\G\\xAlreadyExists>";
const std::string kErased = kFolderExists + " <FolderContentsWillBeErased>";
const std::string kFileMissing = "<RequiredFileD:\\G\\xMissing> (ConflictManager::DeleteFile/missing)";
// Same sentence as kFileMissing with another tag at the end, but the table expects an error here
// and only a warning for a missing file.
const std::string kFileIsFolder = "<RequiredFileD:\\G\\xMissing> (ConflictManager::DeleteFile/folder)";
const std::string kFileBoth =
    "File \"D:\\G\\x\" is being created and deleted in the same pass. <ContactTechSupport> "
    "(ConflictManager::DeleteFile)";
const std::string kReadOnlyDelete = "<FileD:\\G\\xIsReadOnly> (ConflictManager::DeleteFile)";
const std::string kFolderMissing =
    "<RequiredFolderD:\\G\\xMissing> <ContactTechSupport> (ConflictManager::DeleteFolder/missing)";
const std::string kFolderIsFile =
    "<ErrorDeletingFolderD:\\G\\x> <FilexAlreadyExists> (ConflictManager::DeleteFolder/file)";
const std::string kFolderBoth =
    "Folder \"D:\\G\\x\" is being created and deleted in the same pass. <ContactTechSupport> "
    "(ConflictManager::DeleteFolder)";
// Being read-only outranks being of the wrong type: DeleteFolder on a read-only file gives this
// text, not kFolderIsFile, and DeleteFile on a read-only folder gives kReadOnlyDelete, not
// kFileIsFolder.
const std::string kReadOnlyDeleteFolder = "<FileD:\\G\\xIsReadOnly> (ConflictManager::DeleteFolder)";

// One start state with its results by Column. An error does not imply an unchanged entry: AddFile
// with already_installed on an existing file returns E, yet the entry becomes kFileReplaced with
// the name x.temp, whereas AddFolder on the same file returns E and leaves kExistingFile. Adding a
// folder after deleting it gives back kExistingFolder under its own name, with no staging name.
struct Row {
  Start start;
  Cell cells[kColumnCount];
};

// Each start state x each registration: the state, staging name and status
// that follow. Folders on disk hold one file, in.dat.
const Row kTable[] = {
    {Start::kAbsent,
     {{CM::kNewFile, "x.temp", S, ""},
      {CM::kNewFile, "x.temp", S, ""},
      {CM::kNewFile, "x.temp", S, ""},
      {CM::kNewFile, "x.temp", S, ""},
      {CM::kNewFolder, "x.temp", S, ""},
      {CM::kNewFolder, "x.temp", S, ""},
      {CM::kNewFolder, "x.temp", S, ""},
      {CM::kNewFolder, "x.temp", S, ""},
      {CM::kAbsent, "x", W, kFileMissing},
      {CM::kAbsent, "x", W, kFolderMissing}}},
    {Start::kFileDeleted,
     {{CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFolderOverFile, "x.temp", S, ""},
      {CM::kFolderOverFile, "x.temp", S, ""},
      {CM::kFolderOverFile, "x.temp", S, ""},
      {CM::kFolderOverFile, "x.temp", S, ""},
      {CM::kFileDeleted, "x", S, ""},
      {CM::kFileDeleted, "x", W, kFolderMissing}}},
    {Start::kNewFile,
     {{CM::kNewFile, "x.temp", S, ""},
      {CM::kNewFile, "x.temp", S, ""},
      {CM::kNewFile, "x.temp", S, ""},
      {CM::kNewFile, "x.temp", S, ""},
      {CM::kNewFile, "x.temp", E, kOverlapping},
      {CM::kNewFile, "x.temp", E, kOverlapping},
      {CM::kNewFile, "x.temp", E, kOverlapping},
      {CM::kNewFile, "x.temp", E, kOverlapping},
      {CM::kNewFile, "x.temp", E, kFileBoth},
      {CM::kNewFile, "x.temp", E, kFolderIsFile}}},
    {Start::kFileReplaced,
     {{CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFileReplaced, "x.temp", E, kOverlapping},
      {CM::kFileReplaced, "x.temp", E, kOverlapping},
      {CM::kFileReplaced, "x.temp", E, kOverlapping},
      {CM::kFileReplaced, "x.temp", E, kOverlapping},
      {CM::kFileReplaced, "x.temp", E, kFileBoth},
      {CM::kFileReplaced, "x.temp", E, kFolderIsFile}}},
    {Start::kFolderOverFile,
     {{CM::kFolderOverFile, "x.temp", E, kFileOnFolder},
      {CM::kFolderOverFile, "x.temp", E, kFileOnFolder},
      {CM::kFolderOverFile, "x.temp", E, kFileOnFolder},
      {CM::kFolderOverFile, "x.temp", E, kFileOnFolder},
      {CM::kFolderOverFile, "x.temp", S, ""},
      {CM::kFolderOverFile, "x.temp", S, ""},
      {CM::kFolderOverFile, "x.temp", W, kFolderExists},
      {CM::kFolderOverFile, "x.temp", S, ""},
      {CM::kFolderOverFile, "x.temp", E, kFileIsFolder},
      {CM::kFolderOverFile, "x.temp", E, kFolderBoth}}},
    {Start::kExistingFile,
     {{CM::kFileReplaced, "x.temp", W, kOverwrite},
      {CM::kFileReplaced, "x.temp", E, kInstalled},
      {CM::kFileReplaced, "x.temp", S, ""},
      {CM::kFileReplaced, "x.temp", E, kOverlay},
      {CM::kExistingFile, "x", E, kFolderOnFile},
      {CM::kExistingFile, "x", E, kFolderOnFile},
      {CM::kExistingFile, "x", E, kFolderOnFile},
      {CM::kExistingFile, "x", E, kFolderOnFile},
      {CM::kFileDeleted, "x", S, ""},
      {CM::kExistingFile, "x", E, kFolderIsFile}}},
    {Start::kFolderDeleted,
     {{CM::kFileOverFolder, "x.temp", S, ""},
      {CM::kFileOverFolder, "x.temp", S, ""},
      {CM::kFileOverFolder, "x.temp", S, ""},
      {CM::kFileOverFolder, "x.temp", S, ""},
      {CM::kExistingFolder, "x", S, ""},
      {CM::kExistingFolder, "x", S, ""},
      {CM::kExistingFolder, "x", S, ""},
      {CM::kExistingFolder, "x", S, ""},
      {CM::kFolderDeleted, "x", W, kFileMissing},
      {CM::kFolderDeleted, "x", S, ""}}},
    {Start::kNewFolder,
     {{CM::kNewFolder, "x.temp", E, kFileOnFolder},
      {CM::kNewFolder, "x.temp", E, kFileOnFolder},
      {CM::kNewFolder, "x.temp", E, kFileOnFolder},
      {CM::kNewFolder, "x.temp", E, kFileOnFolder},
      {CM::kNewFolder, "x.temp", S, ""},
      {CM::kNewFolder, "x.temp", S, ""},
      {CM::kNewFolder, "x.temp", W, kFolderExists},
      {CM::kNewFolder, "x.temp", S, ""},
      {CM::kNewFolder, "x.temp", E, kFileIsFolder},
      {CM::kNewFolder, "x.temp", E, kFolderBoth}}},
    {Start::kFileOverFolder,
     {{CM::kFileOverFolder, "x.temp", S, ""},
      {CM::kFileOverFolder, "x.temp", S, ""},
      {CM::kFileOverFolder, "x.temp", S, ""},
      {CM::kFileOverFolder, "x.temp", S, ""},
      {CM::kFileOverFolder, "x.temp", E, kOverlapping},
      {CM::kFileOverFolder, "x.temp", E, kOverlapping},
      {CM::kFileOverFolder, "x.temp", E, kOverlapping},
      {CM::kFileOverFolder, "x.temp", E, kOverlapping},
      {CM::kFileOverFolder, "x.temp", E, kFileBoth},
      {CM::kFileOverFolder, "x.temp", E, kFolderIsFile}}},
    {Start::kExistingFolder,
     {{CM::kExistingFolder, "x", E, kFileOnFolder},
      {CM::kExistingFolder, "x", E, kFileOnFolder},
      {CM::kExistingFolder, "x", E, kFileOnFolder},
      {CM::kExistingFolder, "x", E, kFileOnFolder},
      {CM::kExistingFolder, "x", W, kFolderExists},
      {CM::kExistingFolder, "x", E, kInstalled},
      {CM::kExistingFolder, "x", W, kErased},
      {CM::kExistingFolder, "x", S, ""},
      {CM::kExistingFolder, "x", E, kFileIsFolder},
      {CM::kFolderDeleted, "x", S, ""}}},
    {Start::kReadOnlyFile,
     {{CM::kFileReplaced, "x.temp", E, kReadOnly},
      {CM::kFileReplaced, "x.temp", E, kInstalled},
      {CM::kFileReplaced, "x.temp", E, kReadOnly},
      {CM::kFileReplaced, "x.temp", E, kOverlay},
      {CM::kExistingFile, "x", E, kFolderOnFile},
      {CM::kExistingFile, "x", E, kFolderOnFile},
      {CM::kExistingFile, "x", E, kFolderOnFile},
      {CM::kExistingFile, "x", E, kFolderOnFile},
      {CM::kExistingFile, "x", E, kReadOnlyDelete},
      {CM::kExistingFile, "x", E, kReadOnlyDeleteFolder}}},
    {Start::kReadOnlyFolder,
     {{CM::kExistingFolder, "x", E, kFileOnFolder},
      {CM::kExistingFolder, "x", E, kFileOnFolder},
      {CM::kExistingFolder, "x", E, kFileOnFolder},
      {CM::kExistingFolder, "x", E, kFileOnFolder},
      {CM::kExistingFolder, "x", W, kFolderExists},
      {CM::kExistingFolder, "x", E, kInstalled},
      {CM::kExistingFolder, "x", W, kErased},
      {CM::kExistingFolder, "x", S, ""},
      {CM::kExistingFolder, "x", E, kReadOnlyDelete},
      {CM::kExistingFolder, "x", E, kReadOnlyDeleteFolder}}},
};

// Drives a manager through D:\G\x for the table and lends the same manager to the single tests.
// Prepare must run before Apply, since Apply only adds one registration to whatever state the
// manager and the disk are in.
class StateMachine : public ConflictFixture {
 protected:
  void SetUp() override {
    ConflictFixture::SetUp();
    InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
  }

  // Rebuilds the start state from nothing: first the manager's memory, then the disk, then the
  // registrations that lead to the state. Nothing from the previous cell may survive, or the
  // results would depend on the order of the table.
  void Prepare(Start start) {
    manager_.Clear();
    ::chmod(Host("G\\x").c_str(), 0755);
    // The permissions are given back just before this because the contents of a folder without
    // write permission can't be removed, and the cell before may have left x read-only.
    std::filesystem::remove_all(Host("G"));
    MakeFolder("G");
    // These states need an old file on disk before the first registration; the next group needs an
    // old folder. kAbsent, kNewFile and kNewFolder are in neither, so x does not exist for them.
    const bool file = start == Start::kFileDeleted || start == Start::kFileReplaced ||
                      start == Start::kFolderOverFile || start == Start::kExistingFile || start == Start::kReadOnlyFile;
    const bool folder = start == Start::kFolderDeleted || start == Start::kFileOverFolder ||
                        start == Start::kExistingFolder || start == Start::kReadOnlyFolder;
    if (file) WriteFile("G\\x", "old");
    if (folder) WriteFile("G\\x\\in.dat", "inside");
    // Comes after the writes, as in.dat could not be created in a folder that is already
    // read-only.
    if (start == Start::kReadOnlyFile || start == Start::kReadOnlyFolder) MakeReadOnly("G\\x");
    // A failed ASSERT leaves only this lambda, not Prepare, so the test has to ask HasFatalFailure
    // afterwards. Warnings are let through.
    auto ok = [](const InstallerStatus& status) { ASSERT_FALSE(status.IsError()) << status; };
    switch (start) {
      case Start::kFileDeleted:
        ok(manager_.DeleteFile(1, "D:\\G\\", "x"));
        break;
      case Start::kNewFile:
      case Start::kFileReplaced:
        // One call serves both states: with no x on disk it gives kNewFile, and with the old file
        // written above it gives kFileReplaced.
        ok(manager_.AddFile(1, "D:\\G\\", "x", normal_, replace_, false));
        break;
      case Start::kFolderOverFile:
        // The deletion has to come first. AddFolder straight onto an existing file is refused with
        // kFolderOnFile and would leave the state at kExistingFile.
        ok(manager_.DeleteFile(1, "D:\\G\\", "x"));
        ok(manager_.AddFolder(1, "D:\\G\\", "x", normal_, replace_, false, true));
        break;
      case Start::kFolderDeleted:
        ok(manager_.DeleteFolder(1, "D:\\G\\", "x"));
        break;
      case Start::kNewFolder:
        ok(manager_.AddFolder(1, "D:\\G\\", "x", normal_, replace_, false, true));
        break;
      case Start::kFileOverFolder:
        // Likewise, AddFile onto a folder that has not been deleted is refused with kFileOnFolder.
        ok(manager_.DeleteFolder(1, "D:\\G\\", "x"));
        ok(manager_.AddFile(1, "D:\\G\\", "x", normal_, replace_, false));
        break;
      // kAbsent and the existing and read-only states follow from the disk alone; the manager
      // finds them out when Apply makes its call.
      default:
        break;
    }
  }

  // Makes the registration that belongs to a column, at level 1 and with the fixture's normal
  // uninstall settings, and hands back its status unchecked.
  InstallerStatus Apply(int column) {
    static const ConflictResolution::Strategy strategies[] = {
        ConflictResolution::kWarn, ConflictResolution::kAlreadyInstalled, ConflictResolution::kReplace,
        ConflictResolution::kOverlayFolders};
    if (column < kFolderWarn) {
      // Stored in a member rather than a local, so the object passed to the manager still exists
      // when the test inspects the entry.
      conflict_ = ConflictResolution(strategies[column]);
      return manager_.AddFile(1, "D:\\G\\", "x", normal_, conflict_, false);
    }
    if (column < kDeleteFile) {
      // For example kFolderReplace is 6, and 6 - 4 = 2 picks kReplace, the same strategy as column
      // 2 does for files.
      conflict_ = ConflictResolution(strategies[column - kFolderWarn]);
      return manager_.AddFolder(1, "D:\\G\\", "x", normal_, conflict_, false, true);
    }
    return column == kDeleteFile ? manager_.DeleteFile(1, "D:\\G\\", "x") : manager_.DeleteFolder(1, "D:\\G\\", "x");
  }

  void TearDown() override {
    ::chmod(Host("G\\x").c_str(), 0755);
    // Write permission is restored before the base class cleans up, since the last cell run may
    // have left x read-only. The chmod result is ignored because x need not exist.
    ConflictFixture::TearDown();
  }

  ConflictResolution conflict_;
};

}  // namespace

TEST_F(StateMachine, EveryStateAgainstEveryRegistration) {
  int checked = 0;
  for (const Row& row : kTable) {
    for (int column = 0; column < kColumnCount; ++column) {
      SCOPED_TRACE(std::string(StartName(row.start)) + " + " + ColumnName(column));
      Prepare(row.start);
      // Without its start state a cell would compare the wrong thing, so the whole test ends here
      // rather than filling the output with follow-up failures.
      if (HasFatalFailure()) return;
      const Cell& cell = row.cells[column];
      const InstallerStatus status = Apply(column);
      EXPECT_EQ(status.GetSeverity(), cell.severity) << status;
      EXPECT_EQ(status.GetMessage(), cell.text);
      // Checked for refused registrations too, since the entry after an error is part of the
      // contract.
      EXPECT_EQ(StateOf("D:\\G\\x", 1), cell.state);
      EXPECT_EQ(NameOf("D:\\G\\x", 1), cell.name);
      ++checked;
    }
  }
  // 12 start states by 10 columns make 120 cells. A row dropped from the table would otherwise go
  // unnoticed, because the loop simply runs over the rows there are.
  EXPECT_EQ(checked, 12 * kColumnCount);
}

// A folder replaced or deleted marks what it holds deleted; a file this pass
// writes inside it makes the deletion fail.
TEST_F(StateMachine, FolderContentsAreMarkedWithTheFolder) {
  WriteFile("G\\Old\\a.dat", "a");
  WriteFile("G\\Old\\Sub\\b.dat", "b");
  ASSERT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "Old"), InstallerStatus::Success());
  EXPECT_EQ(StateOf("D:\\G\\Old", 1), CM::kFolderDeleted);
  // Only Old was named in the call; the entries below it come from the walk over its contents, at
  // both depths.
  EXPECT_EQ(StateOf("D:\\G\\Old\\a.dat", 1), CM::kFileDeleted);
  EXPECT_EQ(StateOf("D:\\G\\Old\\Sub", 1), CM::kFolderDeleted);
  EXPECT_EQ(StateOf("D:\\G\\Old\\Sub\\b.dat", 1), CM::kFileDeleted);
  bool empty = false;
  EXPECT_EQ(manager_.IsFolderEmpty(1, "D:\\G\\", "Old", empty), InstallerStatus::Success());
  EXPECT_TRUE(empty);
  // At level 0 the files still count, since the deletion belongs to level 1. The flag was true
  // before this call, so it must be written and not just left alone.
  EXPECT_EQ(manager_.IsFolderEmpty(0, "D:\\G\\", "Old", empty), InstallerStatus::Success());
  EXPECT_FALSE(empty);

  manager_.Clear();
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "Old\\new.dat", normal_, replace_, false), InstallerStatus::Success());
  EXPECT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "Old"),
            InstallerStatus::Error("File \"D:\\G\\Old\\new.dat\" is being created and deleted in the same pass. "
                                   "<ContactTechSupport> (ConflictManager::ResolveConflictsAgainstFolderContents)"));
  // The next pass may delete what this one wrote.
  manager_.Clear();
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "Old\\new.dat", normal_, replace_, false), InstallerStatus::Success());
  // The same deletion one level higher succeeds, and it marks the file at level 2 only by its own
  // pass.
  EXPECT_EQ(manager_.DeleteFolder(2, "D:\\G\\", "Old"), InstallerStatus::Success());
  EXPECT_EQ(StateOf("D:\\G\\Old\\new.dat", 2), CM::kFileDeleted);
}

TEST_F(StateMachine, FolderWalkLimitsAndPhantoms) {
  std::string deep = "G\\Deep";
  // Builds d0 to d14, 15 levels below Deep, one more than the walk accepts.
  for (int i = 0; i < 15; ++i) deep += "\\d" + std::to_string(i);
  MakeFolder(deep);
  EXPECT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "Deep"),
            InstallerStatus::Error("<ErrorDeletingFolderD:\\" + deep +
                                   "> <ContactTechSupport> (ConflictManager::FindObjectsRecursive/too deep)"));
  // Removes only the deepest folder, d14; d0 to d13 stay on disk and form the 14 levels for the
  // next deletion.
  std::filesystem::remove_all(Host(deep));
  manager_.Clear();
  MakeFolder(deep.substr(0, deep.rfind('\\')));  // 14 levels below Deep are fine
  EXPECT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "Deep"), InstallerStatus::Success());

  // The disk is looked at once per path: a file that appears later is a
  // phantom to the walk, and so is a folder.
  manager_.Clear();
  MakeFolder("G\\P");
  uint32_t type = 9;
  // Asking for the type is enough to make the manager look at the disk and remember that late.dat
  // is absent. The file is written only after that.
  ASSERT_EQ(manager_.GetType(1, "D:\\G\\", "P\\late.dat", type), InstallerStatus::Success());
  EXPECT_EQ(type, CM::kTypeNone);
  WriteFile("G\\P\\late.dat", "late");
  // The walk lists late.dat on disk while its entry says there is nothing, and the deletion is
  // refused rather than carried out on an unknown file.
  EXPECT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "P"),
            InstallerStatus::Error("<ErrorDeletingFileD:\\G\\P\\late.dat> <ContactTechSupport> "
                                   "(ConflictManager::FindObjectsRecursive/phantom file)"));
  manager_.Clear();
  ASSERT_EQ(manager_.GetType(1, "D:\\G\\", "P\\later", type), InstallerStatus::Success());
  MakeFolder("G\\P\\later");
  // Leaves the folder later as the only thing in P, so the error can come from nothing else.
  std::filesystem::remove(Host("G\\P\\late.dat"));
  EXPECT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "P").GetMessage(),
            "<ErrorDeletingFolderD:\\G\\P\\later> <ContactTechSupport> "
            "(ConflictManager::FindObjectsRecursive/phantom folder)");
}

TEST_F(StateMachine, OneObjectWhateverTheCase) {
  MakeFolder("G");
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "a.dat", normal_, replace_, false), InstallerStatus::Success());
  // The other spelling reaches the entry made by the first call. Had it been taken as a second
  // object, the object count below would be higher than 3.
  ASSERT_EQ(manager_.AddFile(1, "d:\\g\\", "A.DAT", normal_, conflict_, false), InstallerStatus::Success());
  EXPECT_EQ(manager_.GetObjectCount(), 3u);  // D:, D:\G and the file
  EXPECT_EQ(StateOf("d:\\g\\a.DAT", 1), CM::kNewFile);
  // Whatever case is asked for, the path comes back in the spelling that was registered first.
  EXPECT_EQ(PathAt(1, "D:\\G\\A.dat"), "D:\\G\\a.dat.temp");
}

// Two passes write the same file, which shows how each level builds on the one below: pass 2 reads
// what pass 1 staged, and pass 1 reads the original.
TEST_F(StateMachine, PathsThroughThePasses) {
  WriteFile("G\\a.dat", "old");
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "a.dat", normal_, replace_, false), InstallerStatus::Success());
  ASSERT_EQ(manager_.AddFile(2, "D:\\G\\", "a.dat", normal_, replace_, false), InstallerStatus::Success());
  std::string path;
  ASSERT_EQ(manager_.GetPreviousPath(2, "D:\\G\\", "a.dat", path), InstallerStatus::Success());
  EXPECT_EQ(path, "D:\\G\\a.dat.temp");
  ASSERT_EQ(manager_.GetPreviousPath(1, "D:\\G\\", "a.dat", path), InstallerStatus::Success());
  EXPECT_EQ(path, "D:\\G\\a.dat");
  // Pass 0 has no level beneath it, so it gets the original path as well.
  ASSERT_EQ(manager_.GetPreviousPath(0, "D:\\G\\", "a.dat", path), InstallerStatus::Success());
  EXPECT_EQ(path, "D:\\G\\a.dat");
  // Pass 2 stages beside pass 1's staging file, never over it.
  const std::string second = PathAt(2, "D:\\G\\a.dat");
  EXPECT_NE(second, "D:\\G\\a.dat.temp");
  // The name is drawn at random here, so only its shape is checked: eight characters and a dot
  // more than the plain staging name.
  EXPECT_EQ(second.size(), std::string("D:\\G\\a.dat.12345678.temp").size()) << second;
  EXPECT_EQ(StateOf("D:\\G\\a.dat", 2), CM::kFileReplaced);
  uint32_t type = 0;
  // Asked at level 2, the answer is still what was on disk before any pass.
  ASSERT_EQ(manager_.GetOriginalType(2, "D:\\G\\", "a.dat", type), InstallerStatus::Success());
  EXPECT_EQ(type, CM::kTypeFile);
  bool changed = false;
  // Looks at later levels only: pass 2 changes the file after pass 1, and nothing does after pass
  // 2.
  ASSERT_EQ(manager_.IsChangedAfter(1, "D:\\G\\", "a.dat", changed), InstallerStatus::Success());
  EXPECT_TRUE(changed);
  ASSERT_EQ(manager_.IsChangedAfter(2, "D:\\G\\", "a.dat", changed), InstallerStatus::Success());
  EXPECT_FALSE(changed);
  EXPECT_EQ(manager_.GetMaxLevel(), 2);

  // A new folder's contents are staged inside the folder's staging name.
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "New\\f.dat", normal_, replace_, false), InstallerStatus::Success());
  // The folder New was never registered by name; it got its entry because the file needs it. Both
  // parts of the path therefore carry .temp at level 1, and neither does at level 0 below.
  EXPECT_EQ(PathAt(1, "D:\\G\\New\\f.dat"), "D:\\G\\New.temp\\f.dat.temp");
  EXPECT_EQ(StateOf("D:\\G\\New", 1), CM::kNewFolder);
  EXPECT_EQ(PathAt(0, "D:\\G\\New\\f.dat"), "D:\\G\\New\\f.dat");
}

TEST_F(StateMachine, StagingNamesAvoidWhatIsOnDisk) {
  WriteFile("G\\x.dat", "x");
  WriteFile("G\\x.dat.temp", "left by someone");
  // Seeded right before the registration, since each draw moves the sequence on; x.dat.temp is
  // taken on disk, so the first draw, 0000d3dc, ends up in the name.
  StagingFiles::Instance().SeedRandom(0);
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "x.dat", normal_, replace_, false), InstallerStatus::Success());
  EXPECT_EQ(NameOf("D:\\G\\x.dat", 1), "x.dat.0000d3dc.temp");
  // Each registration draws again, never reusing an older level's name.
  WriteFile("G\\y.dat", "y");
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "y.dat", normal_, replace_, false), InstallerStatus::Success());
  ASSERT_EQ(manager_.AddFile(2, "D:\\G\\", "y.dat", normal_, replace_, false), InstallerStatus::Success());
  EXPECT_EQ(NameOf("D:\\G\\y.dat", 1), "y.dat.temp");
  const std::string second = NameOf("D:\\G\\y.dat", 2);
  // No y.dat.temp is on disk at this point, so a check of the disk alone would hand out the name
  // that level 1 already holds.
  EXPECT_NE(second, "y.dat.temp");
  // The length is 6 for "y.dat.", 8 for the hexadecimal digits and 5 for ".temp", 19 in all.
  EXPECT_TRUE(second.starts_with("y.dat.") && second.ends_with(".temp") && second.size() == 19) << second;
  for (char c : second.substr(6, 8)) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << second;
}

TEST_F(StateMachine, PathTooLongAndPassZero) {
  MakeFolder("G");
  // "D:\G\" + name + ".temp": 259 characters pass, 260 do not.
  const std::string fits(259 - 5 - 5, 'n');
  // The fixed parts take 5 + 5 characters, so 249 letters make a path of 259 and 250 letters make
  // 260. The limit is on the staged path, not on the shorter final one.
  const std::string tooLong(260 - 5 - 5, 'n');
  EXPECT_EQ(manager_.AddFile(1, "D:\\G\\", fits, normal_, replace_, false), InstallerStatus::Success());
  EXPECT_EQ(manager_.AddFile(1, "D:\\G\\", tooLong, normal_, replace_, false), InstallerStatus::Error("<PathTooLong>"));
  // The extra letter gives the folder a name of its own, apart from the file that was just
  // refused.
  EXPECT_EQ(manager_.AddFolder(1, "D:\\G\\", tooLong + "f", normal_, replace_, false, true),
            InstallerStatus::Error("<PathTooLong>"));

  // Must be in the order of the results below, because each method's name is part of its expected
  // message.
  const char* methods[] = {"AddFile", "AddFolder", "DeleteFile", "DeleteFolder"};
  const InstallerStatus results[] = {
      manager_.AddFile(0, "D:\\G\\", "z", normal_, replace_, false),
      manager_.AddFolder(0, "D:\\G\\", "z", normal_, replace_, false, true),
      manager_.DeleteFile(0, "D:\\G\\", "z"),
      manager_.DeleteFolder(0, "D:\\G\\", "z"),
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i], InstallerStatus::Error(std::string("File operations must be wrapped inside a <pass> block. "
                                                             "(ConflictManager::") +
                                                 methods[i] + ")"));
  }
  ConflictManager::LevelEntry entry;
  // The refused calls left no entry for z that Inspect could find.
  EXPECT_FALSE(manager_.Inspect("D:\\G\\z", 0, entry));
}

TEST_F(StateMachine, OptionalGrantAndUninstallSettings) {
  MakeFolder("G");
  WriteFile("G\\ro.dat", "r");
  MakeReadOnly("G\\ro.dat");
  // The wrapper softens what an optional registration refuses.
  EXPECT_EQ(manager_.RegisterFile(1, "D:\\G\\", "ro.dat", normal_, replace_, true),
            InstallerStatus::Warning("<FileD:\\G\\ro.datIsReadOnly>"));
  WriteFile("G\\ro2.dat", "r");
  // A second file is needed: even a refused AddFile leaves the entry at kFileReplaced, and
  // registering ro.dat again would then succeed.
  MakeReadOnly("G\\ro2.dat");
  EXPECT_EQ(manager_.RegisterFile(1, "D:\\G\\", "ro2.dat", normal_, replace_, false),
            InstallerStatus::Error("<FileD:\\G\\ro2.datIsReadOnly>"));

  bool optional = false, grant = false;
  ConflictManager::LevelEntry entry;
  ASSERT_EQ(manager_.RegisterFile(1, "D:\\G\\", "A\\B\\opt.dat", normal_, replace_, true), InstallerStatus::Success());
  // The folders made on the way to an optional file are optional too, as nothing else needs them
  // yet.
  ASSERT_TRUE(manager_.Inspect("D:\\G\\A", 1, entry, nullptr, &optional));
  EXPECT_TRUE(optional);
  ASSERT_EQ(manager_.RegisterFile(1, "D:\\G\\", "A\\req.dat", normal_, replace_, false), InstallerStatus::Success());
  ASSERT_TRUE(manager_.Inspect("D:\\G\\A", 1, entry, nullptr, &optional));
  // One required file inside A is enough to make A required. B holds only the optional file and
  // keeps its flag, as the next check shows.
  EXPECT_FALSE(optional);
  ASSERT_TRUE(manager_.Inspect("D:\\G\\A\\B", 1, entry, nullptr, &optional));
  EXPECT_TRUE(optional);

  // Grant: the last AddFolder decides, for the folder and every folder above it.
  const ConflictResolution overlay(ConflictResolution::kOverlayFolders);
  // The overlay strategy is used because A and B are already new folders of this pass; kReplace
  // would answer with a warning and fail the assertion. The last argument is the grant, and false
  // here also reaches A, although only B is named.
  ASSERT_EQ(manager_.AddFolder(1, "D:\\G\\", "A\\B", normal_, overlay, false, false), InstallerStatus::Success());
  ASSERT_TRUE(manager_.Inspect("D:\\G\\A", 1, entry, nullptr, nullptr, &grant));
  EXPECT_FALSE(grant);
  ASSERT_EQ(manager_.AddFolder(1, "D:\\G\\", "A", normal_, overlay, false, true), InstallerStatus::Success());
  ASSERT_TRUE(manager_.Inspect("D:\\G\\A", 1, entry, nullptr, nullptr, &grant));
  EXPECT_TRUE(grant);
  ASSERT_TRUE(manager_.Inspect("D:\\G\\A\\B", 1, entry, nullptr, nullptr, &grant));
  // The grant travels upwards only: naming A set A to true and left B, which lies below it, at
  // false.
  EXPECT_FALSE(grant);

  // Recursive removal belongs to the folder named, not to those made above it.
  const UninstallInfo recursive(UninstallInfo::kRecursive, "Remove saved games?");
  ASSERT_EQ(manager_.AddFolder(1, "D:\\G\\", "R1\\R2", recursive, replace_, false, true), InstallerStatus::Success());
  ASSERT_TRUE(manager_.Inspect("D:\\G\\R1\\R2", 1, entry));
  // Compared by address: the entry points at the caller's own settings object, so that object must
  // outlive the entries that use it.
  EXPECT_EQ(entry.uninstall, &recursive);
  ASSERT_TRUE(manager_.Inspect("D:\\G\\R1", 1, entry));
  EXPECT_EQ(entry.uninstall, &UninstallInfo::Normal());
  // A carried absent entry falls back to the shared normal settings.
  const UninstallInfo skip(UninstallInfo::kSkip);
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "s.dat", skip, replace_, false), InstallerStatus::Success());
  // Pass 2 deletes what pass 1 adds, so nothing is left to carry into pass 3.
  ASSERT_EQ(manager_.DeleteFile(2, "D:\\G\\", "s.dat"), InstallerStatus::Success());
  uint32_t type = 0;
  // The type itself is not checked; the question is asked at level 3 so that Inspect finds an
  // entry there.
  ASSERT_FALSE(manager_.GetType(3, "D:\\G\\", "s.dat", type).IsError());
  ASSERT_TRUE(manager_.Inspect("D:\\G\\s.dat", 2, entry));
  // The level where the file is deleted still has the settings it was registered with; the
  // fallback shows one level later, where the state is kAbsent.
  EXPECT_EQ(entry.uninstall, &skip);
  ASSERT_TRUE(manager_.Inspect("D:\\G\\s.dat", 3, entry));
  EXPECT_EQ(entry.state, CM::kAbsent);
  EXPECT_EQ(entry.uninstall, &UninstallInfo::Normal());
}
