// `must_exist` and `create_folder` through the engine on a real install
// folder, with archives open on channel 0 through `reuse_archive`.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Conflicts/Tests/ConflictFixture.h"
#include "Files/ExistenceOperations.h"
#include "Platform/FolderAccess/FolderAccess.h"
#include "TestSupport/Tqx/TqxBuilder.h"
#include "Tests/ScriptHarness.h"

namespace {

using ScriptTest::Phase;
using ScriptTest::RunOptions;
using ScriptTest::RunResult;

// Runs scripts that require an item or create a folder, on an install folder holding one loose
// file and one folder with contents, with an archive ready beside the installer. The table-driven
// class checks what a required item reports and at which phase the run stops; the plain tests
// cover keywords, folder creation with its recorded grants, conflict and uninstall settings, and
// cancellation. The symbols and files have to be in place before a script runs, since attributes
// are expanded while it is read and the disk is examined in the conflict check.
class ExistenceScript : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    WriteFile("C:\\Games\\Velmora\\a.dat", "a");
    WriteFile("C:\\Games\\Velmora\\Full\\x.dat", "x");
    // The archive holds only Data\in.dat while a.dat lies only on the disk, so a case can tell
    // which of the two places was asked.
    WriteFile("C:\\Installer\\reuse.tqx", TestSupport::Tqx::BuildArchive({{"Data\\in.dat", "archived"}}));
    // Names the folder the archive was just written to; the scripts refer to it by the bare name
    // reuse.tqx.
    Symbols::Instance().SetLoaded("OriginalInstallPath", "C:\\Installer");
    Symbols::Instance().SetLoaded("What", "saves");
  }
};

// An empty failedPhase means the run went through, which is also the expectation for a recorded
// warning. An error names the phase it stopped: "validate" for a missing attribute, "conflict
// check" for a missing item.
struct MustExistCase {
  const char* name;
  const char* body;  // inside the install's target (location user)
  int32_t severity;  // of the one recorded status (kSuccess: none)
  const char* message;
  const char* failedPhase;
};

// Keeps failure output to the case name, not a byte dump of the struct.
void PrintTo(const MustExistCase& c, std::ostream* os) { *os << c.name; }

class MustExists : public ExistenceScript, public ::testing::WithParamInterface<MustExistCase> {};

TEST_P(MustExists, ReportTheStoredStatusWhenTheItemIsMissing) {
  const MustExistCase& c = GetParam();
  const RunResult run = Run(std::string("<install><target location=\"user\">") + c.body + "</target></install>");
  // The faults in this table appear after loading, in Validate or ConflictCheck, so a load error
  // means the case itself is broken.
  ASSERT_FALSE(run.load.IsError()) << run;
  EXPECT_EQ(run.failedPhase, c.failedPhase) << run;
  if (c.severity == InstallerStatus::kSuccess) {
    EXPECT_TRUE(run.recorded.empty()) << run;
  } else {
    // One status exactly: a missing item must not add a general error to the one the script chose.
    // The indexing below relies on this count as well.
    ASSERT_EQ(run.recorded.size(), 1u) << run;
    EXPECT_EQ(run.recorded[0].GetSeverity(), c.severity);
    EXPECT_EQ(run.recorded[0].GetMessage(), c.message);
  }
}

// The two cases with both attributes differ only in their order, and the later attribute decides
// the result. Default messages quote the script's path with backslashes, so Maps/nope.dat comes
// back as Maps\nope.dat. The outside-path case keeps its error although it carries a warning
// attribute, because the path is confined before the item is looked for. With an archive open,
// a.dat is missing even though it is on the disk, and the folder type is refused outright.
const MustExistCase kMustExistCases[] = {
    {"FilePresent", "<must_exist path=\"a.dat\" type=\"file\"/>", InstallerStatus::kSuccess, "", ""},
    {"FileMissing", "<must_exist path=\"Maps/nope.dat\" type=\"file\"/>", InstallerStatus::kError,
     "Required file Maps\\nope.dat is missing.", "conflict check"},
    {"FileMissingWithWarning", "<must_exist path=\"nope.dat\" type=\"file\" warning=\"No {What}\"/>",
     InstallerStatus::kWarning, "No saves", ""},
    {"WarningThenErrorTheErrorWins", "<must_exist path=\"nope.dat\" type=\"file\" warning=\"w\" error=\"e\"/>",
     InstallerStatus::kError, "e", "conflict check"},
    {"ErrorThenWarningTheWarningWins", "<must_exist path=\"nope.dat\" type=\"file\" error=\"e\" warning=\"w\"/>",
     InstallerStatus::kWarning, "w", ""},
    {"FolderPresent", "<must_exist path=\"Full\" type=\"folder\"/>", InstallerStatus::kSuccess, "", ""},
    {"FolderMissing", "<must_exist path=\"Saves\" type=\"folder\"/>", InstallerStatus::kError,
     "Required folder Saves is missing.", "conflict check"},
    {"FolderThatIsAFile", "<must_exist path=\"a.dat\" type=\"folder\"/>", InstallerStatus::kError,
     "Required folder a.dat is missing.", "conflict check"},
    {"FileThatIsAFolder", "<must_exist path=\"Full\" type=\"file\"/>", InstallerStatus::kError,
     "Required file Full is missing.", "conflict check"},
    // The test looks at the disk, not at what the script stages.
    {"FolderThisScriptCreates", "<create_folder path=\"Saves\"/><must_exist path=\"Saves\" type=\"folder\"/>",
     InstallerStatus::kError, "Required folder Saves is missing.", "conflict check"},
    {"OutsideTheTargetFolder", "<must_exist path=\"..\\..\\Windows\\win.ini\" type=\"file\" warning=\"w\"/>",
     InstallerStatus::kError,
     "Path \"..\\..\\Windows\\win.ini\" is outside its folder \"C:\\Games\\Velmora\\\". (ConflictManager::Confine)",
     "conflict check"},
    {"NoPath", "<must_exist type=\"file\"/>", InstallerStatus::kError,
     "Path not specified. (support) (MustExist::Validate)", "validate"},
    {"NoType", "<must_exist path=\"a.dat\"/>", InstallerStatus::kError,
     "Type not specified. (support) (MustExist::Validate)", "validate"},
    // An archive on channel 0: the archives answer, not the disk.
    {"ArchivedFile", "<reuse_archive path=\"reuse.tqx\"/><must_exist path=\"Data\\in.dat\" type=\"file\"/>",
     InstallerStatus::kSuccess, "", ""},
    {"FileOnDiskButNotArchived", "<reuse_archive path=\"reuse.tqx\"/><must_exist path=\"a.dat\" type=\"file\"/>",
     InstallerStatus::kError, "Required file a.dat is missing.", "conflict check"},
    {"FolderWithAnArchive", "<reuse_archive path=\"reuse.tqx\"/><must_exist path=\"Full\" type=\"folder\"/>",
     InstallerStatus::kError, "Only 'file' type is supported with an archive. (support) (MustExist::ConflictCheck)",
     "conflict check"},
};

// Builds readable test names from the table; they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Items, MustExists, ::testing::ValuesIn(kMustExistCases),
                         [](const ::testing::TestParamInfo<MustExistCase>& info) { return info.param.name; });

TEST_F(ExistenceScript, MustExistKeywordsAndExpansion) {
  // The type is expanded before it is compared, so "{Kind}" acts as "file".
  Symbols::Instance().SetLoaded("Kind", "file");
  const RunResult expanded =
      Run("<install><target location=\"user\"><must_exist path=\"a.dat\" type=\"{Kind}\"/></target></install>");
  EXPECT_TRUE(expanded.Succeeded()) << expanded;
  const RunResult unknown =
      Run("<install><target location=\"user\"><must_exist path=\"a.dat\" type=\"File\"/></target></install>");
  // The setter's error is returned through Create, so the script fails to load and Validate is not
  // reached.
  EXPECT_EQ(unknown.load.GetSeverity(), InstallerStatus::kError);
  EXPECT_EQ(unknown.load.GetMessage(), "Unrecognized item type \"File\". (support) (MustExist::SetItemType)");
}

// --- create_folder -------------------------------------------------------------------------

bool Granted(const std::string& folder) {
  // Searches the recorded grants for an exact match of the folder's Windows-style path; a grant on
  // a parent folder does not count.
  std::vector<Platform::FolderAccess::Grant> grants;
  Platform::FolderAccess::RecordedGrants(&grants);
  for (const auto& grant : grants)
    if (grant.folder == folder) return true;
  return false;
}

TEST_F(ExistenceScript, CreateFolderMakesTheFolderAtPutIntoPlaceAndRecordsTheGrant) {
  const struct {
    const char* attributes;
    const char* folder;
    bool grant;
  } cases[] = {
      {"path=\"Saves\"", "C:\\Games\\Velmora\\Saves", true},
      {"path=\"Saves\\Slot 1\" grant_everyone=\"0\"", "C:\\Games\\Velmora\\Saves\\Slot 1", false},
      {"path=\"Mods\" grant_everyone=\"2\"", "C:\\Games\\Velmora\\Mods", true},
  };
  // The runs share one tree, so the Saves folder made by the first case is already there when the
  // second asks for Saves\Slot 1. The value "2" in the last case shows that a flag other than 0
  // counts as set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    const RunResult run =
        Run(std::string("<install><target location=\"user\"><create_folder ") + c.attributes + "/></target></install>");
    // Stops at a failed run, because the folder checks below would then only repeat the failure.
    ASSERT_TRUE(run.Succeeded()) << run;
    EXPECT_TRUE(std::filesystem::is_directory(Host(c.folder)));
    // Checks both directions: grant_everyone="0" must leave no record, and leaving the attribute
    // out must produce one.
    EXPECT_EQ(Granted(c.folder), c.grant);
    // The grant is a record; the folder's own mode is the ordinary one.
    struct stat st {};
    ASSERT_EQ(::stat(Host(c.folder).c_str(), &st), 0);
    // 0002 is the write bit for other users; it has to be clear even where a grant was recorded.
    EXPECT_EQ(st.st_mode & 0002, 0u);
  }
}

// Three cases use Full, which exists beforehand, and differ only in the conflict attribute: the
// default warns with a built-in text, overlay_folders stays silent, and "warn/" followed by text
// warns with that text after expansion, "The saves folder is there." A file in the folder's place
// and a path outside the target are errors in the conflict check.
TEST_F(ExistenceScript, CreateFolderSettings) {
  const struct {
    const char* attributes;
    const char* failedPhase;
    int32_t severity;
    const char* message;
  } cases[] = {
      {"path=\"Saves\" uninstall=\"recursive\" option_message=\"Remove your saves?\"", "", InstallerStatus::kSuccess,
       ""},
      {"path=\"Full\"", "", InstallerStatus::kWarning, "Folder C:\\Games\\Velmora\\Full already exists."},
      {"path=\"Full\" conflict=\"overlay_folders\"", "", InstallerStatus::kSuccess, ""},
      {"path=\"Full\" conflict=\"warn/The {What} folder is there.\"", "", InstallerStatus::kWarning,
       "The saves folder is there."},
      {"path=\"a.dat\"", "conflict check", InstallerStatus::kError, nullptr},
      {"path=\"..\\Other\"", "conflict check", InstallerStatus::kError,
       "Path \"..\\Other\" is outside its folder \"C:\\Games\\Velmora\\\". (ConflictManager::Confine)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    const RunResult run =
        Run(std::string("<install><target location=\"user\"><create_folder ") + c.attributes + "/></target></install>");
    // The attributes in this table are well formed, so each problem has to surface in a later
    // phase than loading.
    ASSERT_FALSE(run.load.IsError()) << run;
    EXPECT_EQ(run.failedPhase, c.failedPhase) << run;
    if (c.severity == InstallerStatus::kSuccess) {
      EXPECT_TRUE(run.recorded.empty()) << run;
    } else {
      ASSERT_EQ(run.recorded.size(), 1u) << run;
      EXPECT_EQ(run.recorded[0].GetSeverity(), c.severity);
      // A null message means that only the severity is compared, as for the folder whose path is
      // taken by a file.
      if (c.message) {
        EXPECT_EQ(run.recorded[0].GetMessage(), c.message);
      }
    }
  }
  // The message of the uninstall settings is only for recursively removed
  // folders; the keywords are checked when the script is read.
  const RunResult message =
      Run("<install><target location=\"user\"><create_folder path=\"S\" option_message=\"m\"/></target></install>");
  // Each attribute is acceptable alone; the combination is refused by Validate once the uninstall
  // type is known to be the default.
  EXPECT_EQ(message.failedPhase, "validate") << message;
  const RunResult uninstall =
      Run("<install><target location=\"user\"><create_folder path=\"S\" uninstall=\"Recursive\"/></target></install>");
  // The capital letter makes the keyword unknown, so the script does not load.
  EXPECT_EQ(uninstall.load.GetSeverity(), InstallerStatus::kError);
  const RunResult conflict =
      Run("<install><target location=\"user\"><create_folder path=\"S\" conflict=\"keep\"/></target></install>");
  // "keep" is not a known strategy, and the conflict setting's parser rejects it at load as well.
  EXPECT_EQ(conflict.load.GetSeverity(), InstallerStatus::kError);
}

// First reads the defaults from an operation built directly, then cancels a run and checks that
// neither a folder nor a grant remains.
TEST_F(ExistenceScript, CreateFolderDefaultsAndACancelledInstallMakesNothing) {
  FileOperation* op = nullptr;
  const XML_Char* attributes[] = {"path", "Saves", nullptr};
  ASSERT_FALSE(CreateFolder::Create(op, attributes).IsError());
  // The cast holds because CreateFolder::Create allocates exactly this type.
  auto* folder = static_cast<CreateFolder*>(op);
  EXPECT_TRUE(folder->GetGrant());
  EXPECT_EQ(folder->GetUninstallInfo().GetType(), UninstallInfo::kNormal);
  // This default explains why a plain create_folder on an existing folder records a warning and
  // still succeeds.
  EXPECT_EQ(folder->GetConflictResolution().GetStrategy(), ConflictResolution::kWarn);
  // The operation was not given to the engine, so the test releases it.
  delete op;

  // Taken before the run, so that a folder left behind by the cancelled install would show as a
  // difference.
  const ConflictTest::Tree before = ConflictTest::Snapshot(Host(kInstallLocation));
  const RunResult run = Run("<install><target location=\"user\"><create_folder path=\"Saves\"/></target></install>",
                            RunOptions().Between([](Phase phase) {
                              // The stop is raised at Preflight, before the install is put into
                              // place, so the registered folder must not appear.
                              if (phase == Phase::kPreflight) InstallerEngine::Instance().SetStopRequested(true);
                            }));
  EXPECT_FALSE(run.Succeeded());
  EXPECT_EQ(ConflictTest::Snapshot(Host(kInstallLocation)), before);
  // The grant belongs to the put into place as well: registering a folder that is then abandoned
  // records none.
  EXPECT_FALSE(Granted("C:\\Games\\Velmora\\Saves"));
}

}  // namespace
