/*
 * Runs the conflict manager through whole installs on a scratch folder tree and checks the disk,
 * the status list and the install log. A test registers objects for a level, which stands for a
 * pass, calls CreateAllObjects to make the staged files, writes them with Fill, and calls
 * ResolveConflicts to put them in place. Collect and WriteInstallLog then report the net changes,
 * and UncreateAllObjects plays the engine's undo. The order matters, because Fill needs the staged
 * files to exist. The fixture resets the log, the installer state and the retry clock around each
 * test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/StagedChanges.h"
#include "Operations/ConflictManager.h"
#include "Operations/StagingFiles.h"
#include "Platform/Config.h"
#include "Platform/FolderAccess/FolderAccess.h"
#include "TestSupport/TempDir.h"

using ConflictTest::ConflictFixture;
using ConflictTest::Tree;
using CM = ConflictManager;

namespace {

// Time moves only when something sleeps, so retries cost no real waiting and the elapsed times are
// the same in every run: 0, 100, 300, 600 ms and so on for instant failures.
class SilentClock : public RetryClock {
 public:
  uint32_t Milliseconds() override { return now; }
  void Sleep(uint32_t milliseconds) override { now += milliseconds; }
  uint32_t now = 0;
};

// Splits the log entry at each CRLF. Text after the last CRLF is dropped, so a line counts only
// once it is terminated.
std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  const std::string entry = InstallLog::Instance().GetEntry();
  size_t start = 0;
  for (size_t end; (end = entry.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(entry.substr(start, end - start));
  }
  return lines;
}

// Joins the severity name and the message. The name comes padded to seven characters, which is why
// the expected texts begin with "  ERROR" or "WARNING".
std::vector<std::string> Texts(const CM::StatusList& list) {
  std::vector<std::string> texts;
  for (const InstallerStatus& status : list) texts.push_back(std::string(status.LogName()) + " " + status.GetMessage());
  return texts;
}

class Apply : public ConflictFixture {
 protected:
  // The log, the state and the clock are process-wide, so they are reset here as well as in
  // TearDown, whatever an earlier test left in them.
  void SetUp() override {
    ConflictFixture::SetUp();
    InstallLog::Instance().Clear();
    InstallerState::Instance().ResetForPass();
    StagingFiles::Instance().SetClock(&clock_);
    for (const char* name : {"InstalledFolder%s", "InstalledFile%s", "DeletedFile%s", "DeletedFolder%s"}) {
      // Cuts the final "%s" from the name and appends " %s", so "InstalledFile%s" loads as
      // "InstalledFile %s" and the log reads "InstalledFile D:\G\a.dat".
      InstallerLocalization::Instance().SetLoaded(name, std::string(name, std::strlen(name) - 2) + " %s");
    }
  }
  void TearDown() override {
    // The clock is a member of this fixture, so the global pointer to it must be cleared before
    // the fixture is destroyed.
    StagingFiles::Instance().SetClock(nullptr);
    InstallerLocalization::Instance().Clear();
    InstallerState::Instance().ResetForPass();
    InstallLog::Instance().Clear();
    ConflictFixture::TearDown();
  }

  // What the execute phase does: write the staged file of a level.
  void Fill(int32_t level, std::string_view name, std::string_view content) {
    std::string staged;
    ASSERT_EQ(manager_.GetPath(level, "D:\\G\\", name, staged), InstallerStatus::Success());
    // The test disk is drive D:, and Host takes paths without the drive, so substr(3) strips
    // "D:\". A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(staged.starts_with("D:\\")) << staged;
    ASSERT_TRUE(Exists(staged.substr(3))) << staged << " was not created";
    TestSupport::WriteHostFile(Host(staged.substr(3)), content);
  }

  void Collect() {
    // Emptied first so that a second collection in the same test cannot show entries of the first.
    newFiles_.clear(), rewrittenFiles_.clear(), deletedFiles_.clear();
    newFolders_.clear(), rewrittenFolders_.clear(), deletedFolders_.clear();
    manager_.CollectChanges(newFiles_, rewrittenFiles_, deletedFiles_, newFolders_, rewrittenFolders_, deletedFolders_);
  }
  // Keys come in the container's own order, so the expected lists must be written in that order
  // too.
  static std::vector<std::string> Keys(const CM::ChangeMap& map) {
    std::vector<std::string> keys;
    for (const auto& [key, info] : map) keys.push_back(key);
    return keys;
  }
  static std::vector<std::string> Keys(const CM::ChangeSet& set) { return {set.begin(), set.end()}; }

  SilentClock clock_;
  CM::StatusList list_;
  CM::ChangeMap newFiles_, rewrittenFiles_, newFolders_, rewrittenFolders_;
  CM::ChangeSet deletedFiles_, deletedFolders_;
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(Apply, NewFileInANewFolder) {
  MakeFolder("G");
  // The manager hands back this very address in newFiles_ below, so the object must outlive the
  // manager's use of it.
  const UninstallInfo defer(UninstallInfo::kDefer);
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "New\\f.dat", defer, replace_, false), InstallerStatus::Success());
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  // The missing parent folder is staged as well, and the staged file lies inside the staged
  // folder.
  EXPECT_EQ(Snap().count("G/New.temp/f.dat.temp"), 1u);
  Fill(1, "New\\f.dat", "new");
  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  // The streamed text is evaluated only when the check fails, and then the list has a first
  // element, so indexing it is fine.
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  const Tree after = Snap();
  EXPECT_EQ(after.size(), 3u);  // G, G/New, G/New/f.dat
  EXPECT_EQ(Read("G\\New\\f.dat"), "new");
  EXPECT_EQ(PathAt(1, "D:\\G\\New\\f.dat"), "D:\\G\\New\\f.dat");

  Collect();
  // Only the file was registered. The folder is reported because the manager had to make it for
  // the file.
  EXPECT_EQ(Keys(newFolders_), Names{"D:\\G\\New"});
  EXPECT_EQ(Keys(newFiles_), Names{"D:\\G\\New\\f.dat"});
  EXPECT_EQ(newFiles_["D:\\G\\New\\f.dat"], &defer);
  EXPECT_TRUE(rewrittenFiles_.empty() && deletedFiles_.empty() && rewrittenFolders_.empty() && deletedFolders_.empty());
  manager_.WriteInstallLog();
  // New folders are logged before the files in them.
  EXPECT_EQ(LogLines(), (Names{"InstalledFolder D:\\G\\New", "InstalledFile D:\\G\\New\\f.dat"}));

  // A failure after this point (a Postflight ERROR) leaves the install in place.
  manager_.UncreateAllObjects(list_);
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  EXPECT_EQ(Snap(), after);
}

TEST_F(Apply, ReplacedFileAndItsTrash) {
  WriteFile("G\\a.dat", "old");
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "a.dat", normal_, replace_, false), InstallerStatus::Success());
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  Fill(1, "a.dat", "new");
  EXPECT_EQ(Read("G\\a.dat"), "old");  // readable until the very end
  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  EXPECT_TRUE(list_.empty());
  // G and a.dat: neither the staged file nor the trash file is left.
  EXPECT_EQ(Snap().size(), 2u);
  EXPECT_EQ(Read("G\\a.dat"), "new");
  ConflictManager::LevelEntry entry;
  // Level 0 is what was on disk before the first pass. Its entry keeps the trash name although
  // that file is gone by now.
  ASSERT_TRUE(manager_.Inspect("D:\\G\\a.dat", 0, entry));
  EXPECT_EQ(entry.name, "a.dat.Trash");  // where the old content went before it was removed
  EXPECT_TRUE(manager_.Inspect("D:\\G\\a.dat", 1, entry));
  // These flags belong to level 1, because the second Inspect filled the same entry again.
  EXPECT_TRUE(entry.placed && entry.removed && entry.created);

  Collect();
  EXPECT_EQ(Keys(rewrittenFiles_), Names{"D:\\G\\a.dat"});
  EXPECT_TRUE(newFiles_.empty() && deletedFiles_.empty());
  manager_.WriteInstallLog();
  EXPECT_EQ(LogLines(), Names{"InstalledFile D:\\G\\a.dat"});

  const Tree after = Snap();
  manager_.UncreateAllObjects(list_);
  EXPECT_TRUE(list_.empty());
  // Once the files are in place the undo must not bring the old content back or delete the new
  // one.
  EXPECT_EQ(Snap(), after);
}

TEST_F(Apply, AFileWrittenByTwoPasses) {
  WriteFile("G\\b.dat", "old");
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "b.dat", normal_, replace_, false), InstallerStatus::Success());
  ASSERT_EQ(manager_.AddFile(2, "D:\\G\\", "b.dat", normal_, replace_, false), InstallerStatus::Success());
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  Fill(1, "b.dat", "one");
  Fill(2, "b.dat", "two");
  // G, the original b.dat and one staged file for each of the two passes.
  EXPECT_EQ(Snap().size(), 4u);
  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  EXPECT_EQ(Snap().size(), 2u);
  // The later pass wins.
  EXPECT_EQ(Read("G\\b.dat"), "two");
  Collect();
  // Two writes of a file that was on disk before are one rewritten file in the net result.
  EXPECT_EQ(Keys(rewrittenFiles_), Names{"D:\\G\\b.dat"});
  const Tree after = Snap();
  // Pass 1's staging file went with the put into place: the undo has nothing
  // left to delete and nothing to complain about.
  manager_.UncreateAllObjects(list_);
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  EXPECT_EQ(Snap(), after);
}

TEST_F(Apply, AFolderDeletedWithItsContents) {
  WriteFile("G\\Old\\a.dat", "a");
  WriteFile("G\\Old\\Sub\\b.dat", "b");
  WriteFile("G\\keep.dat", "k");
  ASSERT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "Old"), InstallerStatus::Success());
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  // G, Old, Old\a.dat, Old\Sub, Old\Sub\b.dat and keep.dat.
  EXPECT_EQ(Snap().size(), 6u);  // nothing goes before the put into place
  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  EXPECT_EQ(Snap().size(), 2u);
  Collect();
  // The single DeleteFolder call registered every file and subfolder beneath Old, so each one is
  // reported by itself.
  EXPECT_EQ(Keys(deletedFiles_), (Names{"D:\\G\\Old\\a.dat", "D:\\G\\Old\\Sub\\b.dat"}));
  EXPECT_EQ(Keys(deletedFolders_), (Names{"D:\\G\\Old", "D:\\G\\Old\\Sub"}));
  manager_.WriteInstallLog();
  // For deletions the files are logged before the folders, the reverse of what happens for new
  // objects.
  EXPECT_EQ(LogLines(), (Names{"DeletedFile D:\\G\\Old\\a.dat", "DeletedFile D:\\G\\Old\\Sub\\b.dat",
                               "DeletedFolder D:\\G\\Old", "DeletedFolder D:\\G\\Old\\Sub"}));
}

// Net changes over passes: made and deleted again is no change; a file
// turned into a folder is a deleted file and a new folder.
TEST_F(Apply, NetChangesOverPasses) {
  WriteFile("G\\f2d", "file");
  WriteFile("G\\Dir\\in.dat", "in");
  WriteFile("G\\x.dat", "x");
  // Added in pass 1 and deleted in pass 2, with nothing on disk before, so this name must turn up
  // in none of the lists.
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "temp.dat", normal_, replace_, false), InstallerStatus::Success());
  ASSERT_EQ(manager_.DeleteFile(2, "D:\\G\\", "temp.dat"), InstallerStatus::Success());
  ASSERT_EQ(manager_.DeleteFile(1, "D:\\G\\", "f2d"), InstallerStatus::Success());
  ASSERT_EQ(manager_.AddFolder(1, "D:\\G\\", "f2d", normal_, replace_, false, true), InstallerStatus::Success());
  ASSERT_EQ(manager_.DeleteFolder(1, "D:\\G\\", "Dir"), InstallerStatus::Success());
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "Dir", normal_, replace_, false), InstallerStatus::Success());
  // Deleted and added again within one pass: since the file was on disk before, it counts as
  // rewritten and not as deleted plus new.
  ASSERT_EQ(manager_.DeleteFile(1, "D:\\G\\", "x.dat"), InstallerStatus::Success());
  ASSERT_EQ(manager_.AddFile(1, "D:\\G\\", "x.dat", normal_, replace_, false), InstallerStatus::Success());
  // Nothing has been created on disk yet, so the net changes come from the registrations alone.
  Collect();
  EXPECT_EQ(Keys(deletedFiles_), (Names{"D:\\G\\Dir\\in.dat", "D:\\G\\f2d"}));
  EXPECT_EQ(Keys(newFolders_), Names{"D:\\G\\f2d"});
  EXPECT_EQ(Keys(deletedFolders_), Names{"D:\\G\\Dir"});
  EXPECT_EQ(Keys(newFiles_), Names{"D:\\G\\Dir"});
  EXPECT_EQ(Keys(rewrittenFiles_), Names{"D:\\G\\x.dat"});
  EXPECT_TRUE(rewrittenFolders_.empty());
  // One collection may take two outputs.
  CM::ChangeMap files, folders;
  CM::ChangeSet gone;
  // The same container is passed for new and rewritten objects, and one set for deleted files and
  // folders, so each must end up holding the entries of both kinds.
  manager_.CollectChanges(files, files, gone, folders, folders, gone);
  EXPECT_EQ(Keys(files), (Names{"D:\\G\\Dir", "D:\\G\\x.dat"}));
  EXPECT_EQ(Keys(gone), (Names{"D:\\G\\Dir", "D:\\G\\Dir\\in.dat", "D:\\G\\f2d"}));

  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  Fill(1, "Dir", "file now");
  Fill(1, "x.dat", "x2");
  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  const Tree tree = Snap();
  // G, f2d, Dir and x.dat. The count also shows that temp.dat from pass 1 did not stay behind.
  EXPECT_EQ(tree.size(), 4u);
  EXPECT_TRUE(tree.at("G/f2d").folder);
  EXPECT_EQ(Read("G\\Dir"), "file now");
  EXPECT_EQ(Read("G\\x.dat"), "x2");
}

// The second of three moves fails: the first is undone, the list holds one
// ERROR, and the engine's undo then deletes the staged files.
TEST_F(Apply, AFailedMoveIsRolledBack) {
  MakeFolder("G");
  WriteFile("G\\c.dat", "old c");
  for (const char* name : {"a.dat", "b.dat", "c.dat"}) {
    ASSERT_FALSE(manager_.AddFile(1, "D:\\G\\", name, normal_, replace_, false).IsError());
  }
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  const Tree snapshot = Snap();
  Fill(1, "a.dat", "a");
  Fill(1, "c.dat", "c");
  // With its source gone the move fails in every attempt, while a.dat and c.dat could still be
  // moved.
  std::filesystem::remove(Host("G\\b.dat.temp"));  // b's move cannot happen
  EXPECT_FALSE(manager_.ResolveConflicts(list_));
  EXPECT_EQ(Texts(list_), Names{"  ERROR <CouldntRenameD:\\G\\b.dat.tempToD:\\G\\b.dat> <ContactTechSupport> "
                                "(ConflictManager::ResolveConflicts/1)"});
  // The original c.dat is at its own name, and its staged file still holds the new content for the
  // undo to delete.
  EXPECT_EQ(Read("G\\c.dat"), "old c");
  EXPECT_EQ(Read("G\\c.dat.temp"), "c");
  EXPECT_FALSE(Exists("G\\c.dat.Trash"));
  // Cleared so that the next check sees only what the undo itself reports.
  list_.clear();
  manager_.UncreateAllObjects(list_);
  // The staged file removed above is the one the undo cannot delete. That is a warning and does
  // not keep it from deleting the others.
  EXPECT_EQ(Texts(list_), Names{"WARNING <ErrorDeletingFileD:\\G\\b.dat.temp> (ConflictManager::UncreateObjects)"});
  const Tree tree = Snap();
  // G and the original c.dat, so neither a.dat nor any staged file is left.
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(Read("G\\c.dat"), "old c");
}

// Another program makes a name after the check counted it free: a new file
// or folder never moves that aside (there is no record to bring it back);
// the put into place fails and is undone, and the other program's things
// stay where it put them. Optional objects stay staged instead.
TEST_F(Apply, NamesMadeByOthersAfterTheCheckStayWhereTheyAre) {
  struct Row {
    const char* name;
    bool folder;
    bool optional;
  };
  // A required file, a required folder and an optional file. The first two must fail the whole
  // install, the third must not.
  for (const Row& row : {Row{"n.dat", false, false}, Row{"N", true, false}, Row{"n.dat", false, true}}) {
    SCOPED_TRACE(row.name + std::string(row.optional ? " optional" : ""));
    // All rows share one manager and one disk, so both are emptied before each row.
    manager_.Clear();
    list_.clear();
    std::filesystem::remove_all(Host("G"));
    MakeFolder("G");
    const UninstallInfo defer(UninstallInfo::kDefer);
    // A second object with no conflict of its own. It shows whether the rest of the install was
    // undone or kept.
    ASSERT_FALSE(manager_.AddFile(1, "D:\\G\\", "a.dat", normal_, replace_, false).IsError());
    if (row.folder) {
      ASSERT_FALSE(manager_.AddFolder(1, "D:\\G\\", row.name, defer, replace_, row.optional, false).IsError());
    } else {
      ASSERT_FALSE(manager_.AddFile(1, "D:\\G\\", row.name, defer, replace_, row.optional).IsError());
    }
    ASSERT_TRUE(manager_.CreateAllObjects(list_));
    Fill(1, "a.dat", "a");
    if (row.folder) {
      // Written straight to the final name, past the manager, after CreateAllObjects has run. A
      // staged folder has no content, so this branch needs no Fill for it.
      MakeFolder("G\\N");
      WriteFile("G\\N\\theirs.dat", "theirs");
    } else {
      Fill(1, row.name, "ours");
      WriteFile("G\\n.dat", "theirs");
    }
    const bool placed = manager_.ResolveConflicts(list_);
    // Only the optional row may report success.
    EXPECT_EQ(placed, row.optional);
    if (!row.optional) {
      ASSERT_EQ(list_.size(), 1u);
      EXPECT_NE(list_[0].GetMessage().find("(ConflictManager::ResolveConflicts/4)"), std::string::npos)
          << list_[0].GetMessage();
      list_.clear();
      manager_.UncreateAllObjects(list_);
      // The required rows take a.dat back along with the object that failed.
      EXPECT_FALSE(Exists("G\\a.dat"));
    } else {
      EXPECT_EQ(Read("G\\a.dat"), "a");
    }
    EXPECT_EQ(Read(row.folder ? "G\\N\\theirs.dat" : "G\\n.dat"), "theirs");
    // No trash name anywhere means that the other program's file or folder was not moved aside.
    for (const auto& [path, kind] : Snap()) EXPECT_EQ(path.find(".Trash"), std::string::npos) << path;
  }
}

// A run ended before the put into place (non-destructive, a stop, an
// ERROR in Execute): the write-cache backup and every staged object go,
// what was on disk stays.
TEST_F(Apply, UndoBeforeThePutIntoPlace) {
  WriteFile("G\\a.dat", "old");
  WriteFile("G\\Old\\x.dat", "x");
  const Tree snapshot = Snap();
  ASSERT_FALSE(manager_.AddFile(1, "D:\\G\\", "a.dat", normal_, replace_, false).IsError());
  ASSERT_FALSE(manager_.AddFile(1, "D:\\G\\", "New\\Deeper\\n.dat", normal_, replace_, false).IsError());
  // The same new file in a second pass, two new folders deep, so the undo has to clear staged
  // files of both levels and the staged folders around them.
  ASSERT_FALSE(manager_.AddFile(2, "D:\\G\\", "New\\Deeper\\n.dat", normal_, replace_, false).IsError());
  ASSERT_FALSE(manager_.AddFolder(1, "D:\\G\\", "Empty", normal_, replace_, false, true).IsError());
  ASSERT_FALSE(manager_.DeleteFolder(2, "D:\\G\\", "Old").IsError());
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  Fill(1, "a.dat", "new");
  Fill(2, "New\\Deeper\\n.dat", "n");
  std::string archive;
  ASSERT_FALSE(manager_.GetPath(1, "D:\\G\\", "a.dat", archive).IsError());
  TestSupport::WriteHostFile(Host(archive.substr(3) + ".writeCacheBackup"), "cache");
  // The undo learns of the backup only through this path in the installer state, and the file
  // itself was never registered with the manager.
  InstallerState::Instance().SetRepackTargetFilePath(archive + ".writeCacheBackup");
  // Shows that staging did change the disk. Without it the final comparison could pass for an undo
  // that does nothing.
  EXPECT_NE(Snap(), snapshot);
  manager_.UncreateAllObjects(list_);
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  EXPECT_EQ(Snap(), snapshot);
}

TEST_F(Apply, OptionalObjectsThatFail) {
  MakeFolder("G");
  WriteFile("G\\opt.dat", "original");
  // An optional file whose staged file cannot be made only warns.
  ASSERT_FALSE(manager_.RegisterFile(1, "D:\\G\\", "opt.dat", normal_, replace_, true).IsError());
  ASSERT_FALSE(manager_.RegisterFile(1, "D:\\G\\", "blocked.dat", normal_, replace_, true).IsError());
  ASSERT_FALSE(manager_.AddFile(1, "D:\\G\\", "req.dat", normal_, replace_, false).IsError());
  MakeFolder("G\\blocked.dat.temp");  // appeared after the conflict check
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  // The blocked staged file gives one warning, and CreateAllObjects still returns true because the
  // file is optional.
  EXPECT_EQ(Texts(list_).size(), 1u);
  EXPECT_EQ(list_.at(0).GetSeverity(), InstallerStatus::kWarning);
  Fill(1, "opt.dat", "new");
  Fill(1, "req.dat", "r");
  // The optional file's move into place fails after the original went to its
  // trash name: the original comes back, the staged file stays for the sweep.
  std::filesystem::remove(Host("G\\opt.dat.temp"));
  list_.clear();
  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  // An optional object that cannot be placed adds nothing to the list.
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  EXPECT_EQ(Read("G\\opt.dat"), "original");
  EXPECT_EQ(Read("G\\req.dat"), "r");
  EXPECT_FALSE(Exists("G\\opt.dat.Trash"));
  // Its staged file was never made, so nothing may appear at the final name.
  EXPECT_FALSE(Exists("G\\blocked.dat"));
}

TEST_F(Apply, RemovalFailuresDoNotFailTheInstall) {
  WriteFile("G\\Old\\x.dat", "x");
  ASSERT_FALSE(manager_.DeleteFolder(1, "D:\\G\\", "Old").IsError());
  // The manager does not know this file, so it is not deleted with the others and keeps the folder
  // from becoming empty.
  TestSupport::WriteHostFile(Host("G\\Old\\stray.dat"), "made after the check");
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  // The new state is already in place when old objects are removed, so the call returns true
  // although the list holds an ERROR.
  EXPECT_EQ(Texts(list_), Names{"  ERROR <ErrorDeletingFolderD:\\G\\Old> (ConflictManager::RemoveObjects)"});
  // The registered content of the folder is still deleted.
  EXPECT_FALSE(Exists("G\\Old\\x.dat"));
  EXPECT_EQ(Read("G\\Old\\stray.dat"), "made after the check");
}

// New folders are made with the ordinary mode; the Users group's access is
// asked for once they are at their final names, never for a failed install.
TEST_F(Apply, FolderAccessIsRecordedOnceInPlace) {
  namespace Access = Platform::FolderAccess;
  MakeFolder("G");
  // The last argument asks for the Users group's access. Open and Private differ in it, so only
  // Open may be granted.
  ASSERT_FALSE(manager_.AddFolder(1, "D:\\G\\", "Open", normal_, replace_, false, true).IsError());
  ASSERT_FALSE(manager_.AddFolder(1, "D:\\G\\", "Private", normal_, replace_, false, false).IsError());
  // Sub is never registered by itself. It is made for the file and takes over the request of its
  // parent Open, which gives the second grant below.
  ASSERT_FALSE(manager_.AddFile(1, "D:\\G\\", "Open\\Sub\\f.dat", normal_, replace_, false).IsError());
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  std::vector<Access::Grant> grants;
  ASSERT_TRUE(Access::RecordedGrants(&grants));
  // Staging alone must not record a grant.
  EXPECT_TRUE(grants.empty());
  for (const char* folder : {"G/Open.temp", "G/Private.temp", "G/Open.temp/Sub.temp"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Host(folder).c_str(), &st), 0) << folder;
    // Bit 0002 is write access for others, which must be off while the folder is still staged.
    EXPECT_EQ(st.st_mode & 0002, 0u) << folder;
  }
  // Its folder asks for access too but never reaches its final name. The count of two grants below
  // shows that it left no record.
  ConflictManager failed;  // the same registrations, undone
  ASSERT_FALSE(failed.AddFolder(1, "D:\\G\\", "Other", normal_, replace_, false, true).IsError());
  ASSERT_TRUE(failed.CreateAllObjects(list_));
  failed.UncreateAllObjects(list_);

  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  ASSERT_TRUE(Access::RecordedGrants(&grants));
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].folder, "D:\\G\\Open");
  EXPECT_EQ(grants[1].folder, "D:\\G\\Open\\Sub");
  EXPECT_EQ(grants[0].trustee, "BUILTIN\\Users");
  struct stat st {};
  ASSERT_EQ(::stat(Host("G/Open").c_str(), &st), 0);
  // The request is only recorded, and the mode of the placed folder does not open up either.
  EXPECT_EQ(st.st_mode & 0002, 0u);
}

// A trash file a crash left behind keeps its content: the next trash name
// is drawn beside it.
TEST_F(Apply, AnOldTrashFileIsNeverReplaced) {
  WriteFile("G\\a.dat", "old");
  // Takes the first trash name the manager would choose, so the old a.dat has to go to another
  // one.
  WriteFile("G\\a.dat.Trash", "left by a crash");
  ASSERT_FALSE(manager_.AddFile(1, "D:\\G\\", "a.dat", normal_, replace_, false).IsError());
  ASSERT_TRUE(manager_.CreateAllObjects(list_));
  Fill(1, "a.dat", "new");
  ASSERT_TRUE(manager_.ResolveConflicts(list_));
  EXPECT_TRUE(list_.empty()) << Texts(list_)[0];
  EXPECT_EQ(Read("G\\a.dat"), "new");
  EXPECT_EQ(Read("G\\a.dat.Trash"), "left by a crash");
  // G, the new a.dat and the old trash file. The trash file made by this install is gone.
  EXPECT_EQ(Snap().size(), 3u);
}

TEST_F(Apply, TheEngineSeamReachesTheProcessManager) {
  MakeFolder("G");
  ConflictManager& shared = ConflictManager::Instance();
  // The shared manager lives as long as the process, so registrations from elsewhere could still
  // be in it.
  shared.Clear();
  RegisterEngineStagedChanges();
  ASSERT_FALSE(shared.AddFile(1, "D:\\G\\", "seam.dat", normal_, replace_, false).IsError());
  std::vector<InstallerStatus> list;
  // From here on the calls go through the engine's interface, and the files on disk show that they
  // reach the shared manager.
  EXPECT_TRUE(GetStagedChanges().CreateAllObjects(list));
  EXPECT_TRUE(Exists("G\\seam.dat.temp"));
  EXPECT_TRUE(GetStagedChanges().ResolveConflicts(list));
  EXPECT_TRUE(Exists("G\\seam.dat"));
  GetStagedChanges().WriteInstallLog();
  EXPECT_EQ(LogLines(), Names{"InstalledFile D:\\G\\seam.dat"});
  GetStagedChanges().Reset();
  EXPECT_EQ(shared.GetObjectCount(), 0u);
  // Unhooks the manager so that later tests in this process do not reach it through the engine.
  RegisterStagedChanges(nullptr);
  EXPECT_TRUE(list.empty());
}
