// `delete` run through the engine on a real install folder: what each kind
// of removal reports, what is gone after the put into place, and that
// nothing is gone before it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Files/DeleteFile.h"
#include "Tests/ScriptHarness.h"

namespace {

using ScriptTest::Phase;
using ScriptTest::RunOptions;
using ScriptTest::RunResult;

// Runs delete scripts against a small install tree that SetUp builds for each test, then compares
// snapshots of the tree and the statuses the engine recorded. The table-driven class derives from
// this fixture and covers one script body per case, while the plain tests cover the target folder
// itself, errors by stage, the figures of a single operation and cancellation. A snapshot has to
// be taken before the script runs, because the expected tree is that snapshot minus the paths that
// should be gone.
class FileScript : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    WriteFile("C:\\Games\\Velmora\\a.dat", "a");
    // Mode 0444, set right after the write, leaves no write bit, and the FileReadOnly case depends
    // on it.
    WriteFile("C:\\Games\\Velmora\\ro.dat", "ro");
    ::chmod(Host("C:\\Games\\Velmora\\ro.dat").c_str(), 0444);
    // Made directly, since writing a file would leave the folder with contents and the
    // empty-folder cases would fail.
    std::filesystem::create_directories(Host("C:\\Games\\Velmora\\Empty"));
    WriteFile("C:\\Games\\Velmora\\Full\\x.dat", "x");
    WriteFile("C:\\Games\\Velmora\\Tree\\y\\z.dat", "z");
    WriteFile("C:\\Games\\Velmora\\Tree\\w.dat", "w");
    // Lets a case show that warning text is expanded: "Old {What} removed" is recorded as "Old
    // data removed".
    Symbols::Instance().SetLoaded("What", "data");
  }
  // Entries are relative to the install folder and use forward slashes, with folders listed as
  // well as files, for example "Tree/y" and "Tree/y/z.dat".
  ConflictTest::Tree Snap() const { return ConflictTest::Snapshot(Host(kInstallLocation)); }
};

// Success and severity are separate expectations, because a recorded warning still lets the run
// succeed. The body is pasted in as plain text, so a case may close the target element and open
// another one, as FromTheSourcePath does.
struct DeleteCase {
  const char* name;
  const char* body;  // inside <install><target location="user">
  bool succeeds;
  int32_t severity;     // of the one recorded status (kSuccess: none)
  const char* message;  // its text
  // Lists each entry that disappears, the folder itself included: removing Tree takes four names.
  std::set<std::string> removed;
};

// Makes the test framework print the case name in place of the raw bytes of the struct.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class Deletes : public FileScript, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(Deletes, ReportAndRemoveAsTheTypeSays) {
  const DeleteCase& c = GetParam();
  const ConflictTest::Tree before = Snap();
  const RunResult run = Run(std::string("<install><target location=\"user\">") + c.body + "</target></install>");
  // A script that does not load would make the checks below meaningless, so the test stops here.
  ASSERT_FALSE(run.load.IsError()) << run;
  EXPECT_EQ(run.Succeeded(), c.succeeds) << run;
  if (c.severity == InstallerStatus::kSuccess) {
    EXPECT_TRUE(run.recorded.empty()) << run;
  } else {
    // Must stop on a wrong count, because the next lines index element 0.
    ASSERT_EQ(run.recorded.size(), 1u) << run;
    EXPECT_EQ(run.recorded[0].GetSeverity(), c.severity) << run;
    EXPECT_EQ(run.recorded[0].GetMessage(), c.message);
  }
  ConflictTest::Tree expected = before;
  for (const std::string& gone : c.removed) {
    // A count of 1 proves that the path was in the tree beforehand. A misspelled name would
    // otherwise change nothing in the expectation and go unnoticed.
    ASSERT_EQ(expected.erase(gone), 1u) << gone;
  }
  // Comparing the whole tree catches an entry that should have gone and also one that was removed
  // by mistake.
  EXPECT_EQ(Snap(), expected);
}

// The cases show three levels. A missing item is a warning and the run goes on; an item of the
// wrong kind, a read-only file or a folder with contents is an error; optional="1" silences the
// missing, wrong-kind and not-empty cases, but not a path outside the install folder. A warning
// attribute is recorded when the delete does take place. Deletes earlier in the script count: once
// Full\x.dat is registered for removal, Full passes as empty.
const DeleteCase kDeleteCases[] = {
    {"File", "<delete type=\"file\" path=\"a.dat\"/>", true, InstallerStatus::kSuccess, "", {"a.dat"}},
    {"FileMissing",
     "<delete path=\"nope.dat\"/>",
     true,
     InstallerStatus::kWarning,
     "Required file C:\\Games\\Velmora\\nope.dat is missing. (ConflictManager::DeleteFile/missing)",
     {}},
    {"FileMissingOptionalDropsItsWarning",
     "<delete path=\"nope.dat\" optional=\"1\" warning=\"gone\"/>",
     true,
     InstallerStatus::kSuccess,
     "",
     {}},
    {"FileThatIsAFolder",
     "<delete path=\"Empty\"/>",
     false,
     InstallerStatus::kError,
     "Required file C:\\Games\\Velmora\\Empty is missing. (ConflictManager::DeleteFile/folder)",
     {}},
    {"FileThatIsAFolderOptional", "<delete path=\"Empty\" optional=\"1\"/>", true, InstallerStatus::kSuccess, "", {}},
    {"FileReadOnly",
     "<delete path=\"ro.dat\"/>",
     false,
     InstallerStatus::kError,
     "File C:\\Games\\Velmora\\ro.dat is read-only. (ConflictManager::DeleteFile)",
     {}},
    {"FileWithWarning",
     "<delete path=\"a.dat\" warning=\"Old {What} removed\"/>",
     true,
     InstallerStatus::kWarning,
     "Old data removed",
     {"a.dat"}},
    {"FolderEmpty", "<delete type=\"folder\" path=\"Empty\"/>", true, InstallerStatus::kSuccess, "", {"Empty"}},
    {"FolderNotEmpty",
     "<delete type=\"folder\" path=\"Full\"/>",
     false,
     InstallerStatus::kError,
     "Error deleting folder C:\\Games\\Velmora\\Full. (support) (DeleteFile::ConflictCheck/not empty)",
     {}},
    {"FolderNotEmptyOptional",
     "<delete type=\"folder\" path=\"Full\" optional=\"1\" warning=\"w\"/>",
     true,
     InstallerStatus::kSuccess,
     "",
     {}},
    {"FolderMissing",
     "<delete type=\"folder\" path=\"Nope\"/>",
     true,
     InstallerStatus::kWarning,
     "Required folder C:\\Games\\Velmora\\Nope is missing. (support) (ConflictManager::DeleteFolder/missing)",
     {}},
    {"FolderMissingOptional",
     "<delete type=\"folder\" path=\"Nope\" optional=\"1\"/>",
     true,
     InstallerStatus::kSuccess,
     "",
     {}},
    {"FolderWhoseContentsWereDeletedEarlier",
     "<delete path=\"Full\\x.dat\"/><delete type=\"folder\" path=\"Full\"/>",
     true,
     InstallerStatus::kSuccess,
     "",
     {"Full", "Full/x.dat"}},
    {"RecursiveFolder",
     "<delete type=\"recursive_folder\" path=\"Tree\"/>",
     true,
     InstallerStatus::kSuccess,
     "",
     {"Tree", "Tree/w.dat", "Tree/y", "Tree/y/z.dat"}},
    {"RecursiveFolderMissing",
     "<delete type=\"recursive_folder\" path=\"Nope\"/>",
     true,
     InstallerStatus::kWarning,
     "Required folder C:\\Games\\Velmora\\Nope is missing. (support) (ConflictManager::DeleteFolder/missing)",
     {}},
    {"RecursiveFolderOnAFileOptional",
     "<delete type=\"recursive_folder\" path=\"a.dat\" optional=\"1\"/>",
     true,
     InstallerStatus::kSuccess,
     "",
     {}},
    {"RecursiveFolderHoldingAFolderOfThisPass",
     "<create_folder path=\"Tree\\New\"/><delete type=\"recursive_folder\" path=\"Tree\"/>",
     false,
     InstallerStatus::kError,
     "Folder \"C:\\Games\\Velmora\\Tree\\New\" is being created and deleted in the same pass. (support) "
     "(ConflictManager::ResolveConflictsAgainstFolderContents)",
     {}},
    {"FromTheSourcePath",
     "</target><source location=\"user\"><delete path=\"a.dat\" __use_source_path__=\"1\"/></source><target "
     "location=\"user\">",
     true,
     InstallerStatus::kSuccess,
     "",
     {"a.dat"}},
    {"OutsideItsFolderEvenWhenOptional",
     "<delete path=\"..\\a.dat\" optional=\"1\"/>",
     false,
     InstallerStatus::kError,
     "Path \"..\\a.dat\" is outside its folder \"C:\\Games\\Velmora\\\". (ConflictManager::Confine)",
     {}},
    {"FolderOutsideItsFolderEvenWhenOptional",
     "<delete type=\"folder\" path=\"..\\..\\Games\" optional=\"1\"/>",
     false,
     InstallerStatus::kError,
     "Path \"..\\..\\Games\" is outside its folder \"C:\\Games\\Velmora\\\". (ConflictManager::Confine)",
     {}},
};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, Deletes, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) { return info.param.name; });

// The folder type accepts an empty path, which then stands for the target folder; the file type
// refuses it in Validate, as the next test shows.
TEST_F(FileScript, AFolderDeleteWithoutAPathNamesTheTargetFolder) {
  // Moves the target to the empty folder before the run. With the usual location the same script
  // would aim at the whole tree, which is not empty.
  InstallerState::Instance().SetInstallLocation("C:\\Games\\Velmora\\Empty\\");
  const RunResult run = Run("<install><target location=\"user\"><delete type=\"folder\"/></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\Empty"));
  EXPECT_TRUE(Exists("C:\\Games\\Velmora\\a.dat"));
}

TEST_F(FileScript, AttributeAndValidateErrors) {
  const RunResult noPath = Run("<install><target location=\"user\"><delete type=\"file\"/></target></install>");
  // The script loads without a path, and the gap shows up only once the attributes have all been
  // read and Validate runs.
  EXPECT_EQ(noPath.failedPhase, "validate");
  EXPECT_TRUE(noPath.Recorded(InstallerStatus::kError, "Path not specified. (support) (DeleteFile::Validate)"))
      << noPath;
  const RunResult capital =
      Run("<install><target location=\"user\"><delete type=\"Folder\" path=\"Empty\"/></target></install>");
  // An unknown type is refused while the script is read, so no later phase starts. Keywords are
  // case-sensitive: "Folder" is not "folder".
  EXPECT_EQ(capital.load.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(capital.load.GetMessage(), "Unrecognized delete type \"Folder\". (DeleteFile::SetType)");
  EXPECT_TRUE(Exists("C:\\Games\\Velmora\\Empty"));
  // A delete inside a skipped condition creates nothing.
  const RunResult skipped =
      Run("<install><target location=\"user\"><if true_condition=\"Win32\"><then><delete path=\"a.dat\"/></then></if>"
          "</target></install>");
  EXPECT_TRUE(skipped.Succeeded()) << skipped;
  EXPECT_TRUE(Exists("C:\\Games\\Velmora\\a.dat"));
}

// Calls the operation directly, without a script or the engine, to pin the figures it reports: a
// fixed weight and no disk bytes, since a delete writes nothing.
TEST_F(FileScript, WeightAndNoDiskBytes) {
  FileOperation* op = nullptr;
  // Name and value pairs closed by a null pointer, the layout in which expat passes attributes.
  const XML_Char* attributes[] = {"path", "a.dat", nullptr};
  ASSERT_FALSE(DeleteFile::Create(op, attributes).IsError());
  op->CalculateDiskSpaceAndInstallDuration();
  EXPECT_EQ(op->GetWeight(), 1024.0f);
  EXPECT_EQ(op->GetDiskBytes(), 0u);
  EXPECT_EQ(op->GetFlags(), FileOperation::kWaitBeforeExecute);
  // Create hands out a raw pointer and no operation list has taken it, so the test has to free it.
  delete op;
}

// One delete of each type. The script can run three times on one tree because the first two runs
// must leave that tree untouched.
constexpr const char* kRemovals =
    "<install><target location=\"user\"><delete path=\"a.dat\"/><delete type=\"folder\" path=\"Empty\"/>"
    "<delete type=\"recursive_folder\" path=\"Tree\"/></target></install>";

TEST_F(FileScript, NothingIsRemovedBeforeThePutIntoPlaceAndACancelLeavesTheTree) {
  const ConflictTest::Tree before = Snap();
  // Through Execute the tree is untouched; then the install is abandoned.
  bool checked = false;
  // Stops after Execute, so the removals have been registered but not applied; the callback
  // compares the tree at each phase it is called for.
  const RunResult abandoned = Run(kRemovals, RunOptions::StopAfter(Phase::kExecute).Between([&](Phase phase) {
    EXPECT_EQ(Snap(), before) << OperationList::PhaseName(phase);
    checked = true;
  }));
  // Without this, a callback that was never called would let the comparison inside it pass unseen.
  EXPECT_TRUE(checked);
  EXPECT_TRUE(abandoned.Succeeded()) << abandoned;
  EXPECT_EQ(Snap(), before);

  // A stop seen in Execute: CANCEL, undone.
  const RunResult cancelled = Run(kRemovals, RunOptions().Between([](Phase phase) {
    // Raising the stop at Preload, when the removals are already registered, makes Execute the
    // phase that fails.
    if (phase == Phase::kPreload) InstallerEngine::Instance().SetStopRequested(true);
  }));
  EXPECT_EQ(cancelled.failedPhase, "execute") << cancelled;
  EXPECT_EQ(Snap(), before);

  // And the same script put into place removes all three.
  const RunResult done = Run(kRemovals);
  // Success here also shows that the abandoned and the cancelled run left nothing behind that
  // disturbs the next one.
  ASSERT_TRUE(done.Succeeded()) << done;
  ConflictTest::Tree expected = before;
  // Full and ro.dat stay in the expected tree, so the final comparison also proves that unrelated
  // entries survive.
  for (const char* gone : {"a.dat", "Empty", "Tree", "Tree/w.dat", "Tree/y", "Tree/y/z.dat"}) expected.erase(gone);
  EXPECT_EQ(Snap(), expected);
}

}  // namespace
