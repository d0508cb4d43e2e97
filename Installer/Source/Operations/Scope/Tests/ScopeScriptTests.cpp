// Path, pass and block operations run through the engine's parser and phase
// loops on a temporary data root.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

#include "Operations/ScriptLocations.h"
#include "Operations/StagingFiles.h"
#include "Platform/Config.h"
#include "Scope/BlockOperations.h"
#include "Scope/PathOperations.h"
#include "Tests/ScriptHarness.h"

namespace {

using ScriptTest::Phase;
using ScriptTest::ProbeRegistry;
using ScriptTest::RunOptions;
using ScriptTest::RunResult;

// Lets a test compare what a probe saw in one phase after another, since the path, pass and
// nonfatal operations do not act in the same set of phases.
constexpr Phase kAllPhases[] = {
    Phase::kValidate,      Phase::kCalculateDiskSpaceAndInstallDuration,
    Phase::kConflictCheck, Phase::kPreflight,
    Phase::kPreload,       Phase::kExecute,
    Phase::kPostflight,
};

// Runs scripts in which `repack` elements are probes. A probe is found by its id and holds, for
// each phase, the paths, pass number and nonfatal depth it saw, so a test can check the state at
// that point of the script.
class ScopeScript : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    // This name and the product name below turn up in the expected user and Start Menu folders.
    Platform::Config::SetUserName("Ann");
    InstallerProductData::Instance().SetLoaded("ProductName", "Velmora II");
    // The registry is a singleton that outlives a test, so it is cleared both before and after.
    ProbeRegistry::Instance().Clear();
    ProbeRegistry::Install("Repack");
  }
  void TearDown() override {
    // The clock setting is process-wide; a fixed time left behind would reach the tests that run
    // later.
    BeginInstall::SetLocalTimeSource(nullptr);
    ProbeRegistry::Instance().Clear();
    ScriptFixture::TearDown();
  }
  ProbeRegistry& Probes() { return ProbeRegistry::Instance(); }
};

// --- Locations -------------------------------------------------------------------------

struct LocationCase {
  const char* name;
  const char* element;  // the start tag
  // The exact message if loading must fail, null if the script must load. It is looked at before
  // validateError.
  const char* loadError;
  // The exact message if Validate must fail, null if the whole run must succeed.
  const char* validateError;
  const char* folder;  // target (or source) path the probe sees
  // Picks the end tag and which of the two paths is compared; rows for `target` leave it out.
  bool source = false;
};

// googletest finds this by argument-dependent lookup and prints the case's name; without it a
// failing parameter would be shown as raw bytes.
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class Locations : public ScopeScript, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(Locations, EveryPhaseThatReadsAPathSeesTheFolder) {
  const LocationCase& c = GetParam();
  // The end tag is built from the same flag as the comparison, so it has to agree with the start
  // tag in the row.
  const std::string tag = c.source ? "source" : "target";
  // The probe "in" sees the path while it is open, and "after" shows that the end tag has cleared
  // it.
  const RunResult run =
      Run("<install>" + std::string(c.element) + "<repack id=\"in\"/></" + tag + "><repack id=\"after\"/></install>");
  // A failed load runs no phase, so the probes have nothing to compare and the case ends here.
  if (c.loadError) {
    EXPECT_EQ(run.load.GetSeverity(), InstallerStatus::kError);
    EXPECT_EQ(run.load.GetMessage(), c.loadError);
    return;
  }
  ASSERT_FALSE(run.load.IsError()) << run;
  if (c.validateError) {
    // Validate is the first phase to notice a missing location, because the parser accepts a tag
    // without attributes.
    EXPECT_EQ(run.failedPhase, "validate");
    EXPECT_TRUE(run.Recorded(InstallerStatus::kError, c.validateError)) << run;
    return;
  }
  ASSERT_TRUE(run.Succeeded()) << run;
  for (Phase phase : kAllPhases) {
    const ScriptTest::StateSeen& in = Probes().Seen("in")[phase];
    // No path operation sets anything while the disk space is calculated.
    const std::string expected = phase == Phase::kCalculateDiskSpaceAndInstallDuration ? "" : c.folder;
    EXPECT_EQ(c.source ? in.source : in.target, expected) << OperationList::PhaseName(phase);
    // The other path must stay empty, which shows that a source tag does not write the target
    // path, nor the reverse.
    EXPECT_EQ(c.source ? in.target : in.source, "") << OperationList::PhaseName(phase);
    EXPECT_EQ(Probes().Seen("after")[phase].target, "") << OperationList::PhaseName(phase);
    EXPECT_EQ(Probes().Seen("after")[phase].source, "") << OperationList::PhaseName(phase);
  }
}

// Rows with two null messages must succeed. The rows with "Desktop" and "{Where}" show that a
// keyword is matched exactly as written: no change of case and no expansion of braces. In the
// expected messages "(support)" is the text that {ContactTechSupport} expands to here.
const LocationCase kLocationCases[] = {
    {"Root", "<target location=\"root\">", nullptr, nullptr, ""},
    {"User", "<target location=\"user\">", nullptr, nullptr, "C:\\Games\\Velmora\\"},
    {"UninstallOnAFreshInstall", "<target location=\"uninstall\">", nullptr, nullptr, "C:\\Games\\Velmora\\"},
    {"Desktop", "<target location=\"desktop\">", nullptr, nullptr, "C:\\Users\\Public\\Desktop\\"},
    {"StartMenu", "<target location=\"start_menu\">", nullptr, nullptr,
     "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Velmora II\\"},
    {"StartMenuUser", "<target location=\"start_menu_user\">", nullptr, nullptr,
     "C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Velmora II\\"},
    {"MyDocumentsUser", "<target location=\"my_documents_user\">", nullptr, nullptr, "C:\\Users\\Ann\\Documents\\"},
    {"AppDataUser", "<target location=\"appdata_user\">", nullptr, nullptr, "C:\\Users\\Ann\\AppData\\Local\\"},
    {"AppDataCommon", "<target location=\"appdata_common\">", nullptr, nullptr, "C:\\ProgramData\\"},
    {"DestinationIsTheSameSetter", "<target destination=\"appdata_common\">", nullptr, nullptr, "C:\\ProgramData\\"},
    {"SourceUser", "<source location=\"user\">", nullptr, nullptr, "C:\\Games\\Velmora\\", true},
    {"CapitalLetterIsUnknown", "<target location=\"Desktop\">",
     "Unrecognized location \"Desktop\". (OpenSourceOrTargetPath::SetLocation)", nullptr, ""},
    {"NoLocation", "<target>", nullptr, "Location not specified. (support) (OpenSourceOrTargetPath::Validate)", ""},
    {"ValueIsNotExpanded", "<target location=\"{Where}\">",
     "Unrecognized location \"{Where}\". (OpenSourceOrTargetPath::SetLocation)", nullptr, ""},
};

// Test names come from the rows, so a row's name must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Keywords, Locations, ::testing::ValuesIn(kLocationCases),
                         [](const ::testing::TestParamInfo<LocationCase>& info) { return info.param.name; });

TEST_F(ScopeScript, AnInstallLocationWithoutItsBackslashGetsOne) {
  // Replaces the fixture's location with one that lacks the final backslash. Both keywords lead to
  // this location, the second because there is no secondary one.
  InstallerState::Instance().SetInstallLocation("C:\\Games\\Velmora");
  const RunResult run =
      Run("<install><target location=\"user\"><repack id=\"user\"/></target>"
          "<target location=\"uninstall\"><repack id=\"uninstall\"/></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(Probes().Seen("user")[Phase::kExecute].target, "C:\\Games\\Velmora\\");
  EXPECT_EQ(Probes().Seen("uninstall")[Phase::kExecute].target, "C:\\Games\\Velmora\\");
}

TEST_F(ScopeScript, UninstallIsTheSecondaryLocationOnceThereIsOne) {
  // The rows cover a fresh install, a secondary location beside an install location, a secondary
  // location alone, and neither. The second row also lacks its final backslash, and the last must
  // stay empty instead of becoming "\".
  const struct {
    const char* install;
    const char* secondary;
    const char* uninstall;
  } cases[] = {
      {"C:\\Games\\Velmora\\", "", "C:\\Games\\Velmora\\"},
      {"C:\\Games\\Velmora\\", "C:\\Users\\Ann\\Velmora", "C:\\Users\\Ann\\Velmora\\"},
      {"", "C:\\Users\\Ann\\Velmora\\", "C:\\Users\\Ann\\Velmora\\"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both locations are set in each round, since the state would otherwise keep those of the row
    // before.
    InstallerState::Instance().SetInstallLocation(c.install);
    InstallerState::Instance().SetSecondaryLocation(c.secondary);
    EXPECT_EQ(GetUninstallFolder(), c.uninstall) << c.install << " | " << c.secondary;
    std::string folder;
    // The keyword route must give the same folder as the direct call above.
    EXPECT_TRUE(ScriptLocation::GetFolder(ScriptLocation::kUninstall, folder));
    EXPECT_EQ(folder, c.uninstall);
  }
  // Starts with text so that the check below proves the failed lookup emptied it.
  std::string folder = "x";
  // 10 has no case in GetFolder, so it takes the default branch.
  EXPECT_FALSE(ScriptLocation::GetFolder(10, folder));
  EXPECT_EQ(folder, "");
}

// The end of `install` writes the uninstall data below location
// "uninstall": on a fresh install that must be the install location, or the
// registration's path would be relative and refused.
class UninstallDataProbe : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes) {
    auto* op = new UninstallDataProbe;
    // Expat passes attributes as a flat list of name and value pairs that ends with a null name,
    // hence the step of two. A null list is accepted as well.
    for (size_t i = 0; attributes && attributes[i]; i += 2)
      if (std::string_view(attributes[i]) == "path") op->path_ = attributes[i + 1];
    out = op;
    return InstallerStatus::Success();
  }
  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus ConflictCheck() override {
    InstallerState& state = InstallerState::Instance();
    // Joined without a separator, which relies on the target path ending in its own backslash.
    registered = state.GetTargetPath() + path_;
    InstallerStatus absolute = IsAbsolutePath(registered);
    // A relative path stops the run in ConflictCheck, so a wrong uninstall folder shows up as a
    // failed run and not just as a wrong string.
    if (absolute.IsError()) return absolute;
    // Registered in the current pass and, with the final false, not as optional, unlike the
    // install log that FinishInstall registers.
    return ConflictManager::Instance().RegisterFile(state.GetPassNumber(), state.GetTargetPath(), path_,
                                                    UninstallInfo::Defer(), ConflictResolution::Replace(), false);
  }
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  // Static, so the test can read it without having the operation the engine created. It keeps its
  // value between runs and has to be cleared.
  static inline std::string registered;

 private:
  std::string path_;
};

TEST_F(ScopeScript, AFreshInstallRegistersItsUninstallDataInTheInstallLocation) {
  Conditions::Instance().Set("Win32", true);
  // The probe takes the place of the operation that writes the uninstall data, so the end of
  // `install` creates it without the script naming it.
  OperationFactories::Instance().Register("CreateUninstallData", &UninstallDataProbe::Create);
  for (const char* secondary : {"", "C:\\Users\\Ann\\Velmora"}) {
    // Without the clear, the second round could pass on the path left by the first.
    UninstallDataProbe::registered.clear();
    ConflictManager::Instance().Clear();
    InstallerState::Instance().SetInstallLocation(kInstallLocation);
    InstallerState::Instance().SetSecondaryLocation(secondary);
    const RunResult run = Run("<install><repack id=\"x\"/></install>");
    ASSERT_TRUE(run.Succeeded()) << run;
    // *secondary is the first character, so an empty string selects the install location. The file
    // name is appended directly, which needs both folders to end in a backslash.
    const std::string expected =
        std::string(*secondary ? "C:\\Users\\Ann\\Velmora\\" : kInstallLocation) + "Uninstall.xml";
    EXPECT_EQ(UninstallDataProbe::registered, expected);
    // Staged, then put into place at its final name.
    EXPECT_TRUE(Exists(expected)) << expected;
  }
}

// --- Passes and nonfatal blocks -----------------------------------------------------------

TEST_F(ScopeScript, EveryPhaseNumbersThePassesFromOne) {
  // `multipass_install` opens no pass by itself, so the probe before the first `pass` sees 0.
  const RunResult run =
      Run("<multipass_install><repack id=\"before\"/><pass/><repack id=\"first\"/>"
          "<pass/><repack id=\"second\"/></multipass_install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  for (Phase phase : kAllPhases) {
    // Seeing 0 again in the later phases proves that the count starts over: one carried on from
    // the phase before would show 2 here.
    EXPECT_EQ(Probes().Seen("before")[phase].pass, 0) << OperationList::PhaseName(phase);
    EXPECT_EQ(Probes().Seen("first")[phase].pass, 1) << OperationList::PhaseName(phase);
    EXPECT_EQ(Probes().Seen("second")[phase].pass, 2) << OperationList::PhaseName(phase);
  }
  // `install` opens its own pass.
  ProbeRegistry::Instance().Clear();
  ASSERT_TRUE(Run("<install><repack id=\"only\"/></install>").Succeeded());
  for (Phase phase : kAllPhases) EXPECT_EQ(Probes().Seen("only")[phase].pass, 1);
}

TEST_F(ScopeScript, AnErrorInsideNonfatalIsAMessageInExecuteOnly) {
  const char* script = "<install><nonfatal><repack id=\"inside\"/></nonfatal><repack id=\"after\"/></install>";
  // One full run per phase, with the probe failing in that phase alone.
  for (Phase phase : kAllPhases) {
    // Conflict entries, log lines and probe records live in singletons; left over from the last
    // round, they could satisfy or spoil the checks below.
    ProbeRegistry::Instance().Clear();
    ConflictManager::Instance().Clear();
    InstallLog::Instance().Clear();
    // Set after the registry is cleared, so that the clear cannot take the answer away.
    Probes().Answers("inside")[phase] = InstallerStatus::Error("the probe failed");
    const RunResult run = Run(script);
    const char* name = OperationList::PhaseName(phase);
    if (phase == Phase::kExecute) {
      EXPECT_TRUE(run.Succeeded()) << name << run;
      // Inside the block the error is not recorded as a status; its text reaches the log without
      // the "Error: " prefix.
      EXPECT_TRUE(run.recorded.empty()) << name << run;
      EXPECT_TRUE(run.Logged("the probe failed")) << run;
      EXPECT_FALSE(run.Logged("Error: the probe failed")) << run;
      EXPECT_EQ(Probes().Seen("inside")[Phase::kExecute].nonfatalDepth, 1);
      // Back at 0 behind the end tag, so a later error would count in full again.
      EXPECT_EQ(Probes().Seen("after")[Phase::kExecute].nonfatalDepth, 0);
    } else {
      EXPECT_FALSE(run.failedPhase.empty()) << name;
      EXPECT_TRUE(run.Recorded(InstallerStatus::kError, "the probe failed")) << name << run;
      EXPECT_TRUE(run.Logged("Error: the probe failed")) << name << run;
      // The depth is still 0 because BeginNonfatal raises it in Execute alone, which is why the
      // same error ends the run in these phases.
      EXPECT_EQ(Probes().Seen("inside")[phase].nonfatalDepth, 0) << name;
    }
  }
}

// --- Base path ----------------------------------------------------------------------------

TEST_F(ScopeScript, TheBasePathHoldsInPreloadAndExecute) {
  // Unlike a location, the base path is expanded: "{Dir}\Maps" becomes "Data\Maps".
  Symbols::Instance().SetLoaded("Dir", "Data");
  const RunResult run =
      Run("<install><base path=\"{Dir}\\Maps\"><repack id=\"in\"/></base><repack id=\"after\"/></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  for (Phase phase : kAllPhases) {
    // In the other phases the probe must see an empty base path even though it stands inside the
    // tag.
    const bool set = phase == Phase::kPreload || phase == Phase::kExecute;
    EXPECT_EQ(Probes().Seen("in")[phase].base, set ? "Data\\Maps" : "") << OperationList::PhaseName(phase);
    EXPECT_EQ(Probes().Seen("after")[phase].base, "") << OperationList::PhaseName(phase);
  }
}

// --- Install heading and the install log ------------------------------------------------------

TEST(BeginInstallTime, EnglishNamesAndTwoDigitFields) {
  // Months and weekdays count from 0 as in std::tm, so 11 is December and weekday 6 is Saturday.
  // The first row has single digits in its day and time fields to show the zero padding.
  const struct {
    int year, month, day, weekday, hour, minute, second;
    const char* text;
  } cases[] = {
      {2026, 11, 5, 6, 7, 8, 9, "Sat Dec 05 07:08:09 2026"},
      {2027, 0, 31, 0, 23, 59, 58, "Sun Jan 31 23:59:58 2027"},
      {1999, 6, 14, 3, 0, 0, 0, "Wed Jul 14 00:00:00 1999"},
  };
  for (const auto& c : cases) {
    std::tm tm{};
    // tm_year counts from 1900, so 2026 is stored as 126 and FormatTime adds the 1900 back.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month;
    tm.tm_mday = c.day;
    tm.tm_wday = c.weekday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    EXPECT_EQ(BeginInstall::FormatTime(tm), c.text);
  }
}

TEST_F(ScopeScript, TheInstallHeadingNamesTitleLocationAndTimePerSuffix) {
  // A fixed clock makes the whole heading predictable; TearDown puts the system clock back.
  BeginInstall::SetLocalTimeSource([] {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 5;
    tm.tm_wday = 6;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    return tm;
  });
  // The later rows also set the conditions that rank lower, so they check the order of precedence
  // in GetTitleSuffix and not just its texts.
  const struct {
    std::vector<const char*> conditions;
    const char* suffix;
  } cases[] = {
      {{}, ""},
      {{"FullInstallXV"}, " - Full Installer"},
      {{"24xMigrationInstallXV", "FullInstallXV"}, " - 2.4.x Migration Installer"},
      {{"MigrationInstallXV", "24xMigrationInstallXV", "FullInstallXV"}, " - 2.x.x Migration Installer"},
  };
  for (const auto& c : cases) {
    // Only the conditions of the current row may be set, as one left from another row could change
    // the suffix.
    Conditions::Instance().Clear();
    for (const char* condition : c.conditions) Conditions::Instance().SetRunTime(condition, true);
    InstallLog::Instance().Clear();
    ConflictManager::Instance().Clear();
    const RunResult run = Run("<install><repack id=\"x\"/></install>");
    ASSERT_TRUE(run.Succeeded()) << run;
    const std::string heading =
        std::string("Installing Velmora II") + c.suffix + " to C:\\Games\\Velmora\\ on Sat Dec 05 07:08:09 2026";
    ASSERT_FALSE(run.log.empty());
    // The heading has to be the first line, so nothing may be logged before Preflight writes it.
    EXPECT_EQ(run.log.front(), heading);
    // Written once, in Preflight.
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), heading), 1);
  }
}

TEST_F(ScopeScript, FinishInstallStagesTheInstallLogAndReportsSuccessInPostflight) {
  // With this name the log's path becomes the install location, the name and ".html".
  InstallerProductData::Instance().SetLoaded("LogFileName", "Velmora Install Log");
  const RunResult run = Run("<install><repack id=\"x\"/></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  ConflictManager::LevelEntry entry;
  // Looked up in pass 1, the number under which FinishInstall registers the log.
  ASSERT_TRUE(ConflictManager::Instance().Inspect("C:\\Games\\Velmora\\Velmora Install Log.html", 1, entry));
  // No file of that name existed before the run, so the entry counts as new and not as a
  // replacement.
  EXPECT_EQ(entry.state, ConflictManager::kNewFile);
  EXPECT_TRUE(Exists("C:\\Games\\Velmora\\Velmora Install Log.html"));
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "Installation successful."), 1);
  // The message is the last line because it comes from Postflight, at the end of `install`.
  EXPECT_EQ(run.log.back(), "Installation successful.");

  // Without a log file name nothing is staged.
  ConflictManager::Instance().Clear();
  // Drops the log file name together with the fixture's product name, so the name that the heading
  // expands is set again below.
  InstallerProductData::Instance().Clear();
  InstallerProductData::Instance().SetLoaded("DisplayProductName", "Velmora II");
  ASSERT_TRUE(Run("<install><repack id=\"x\"/></install>").Succeeded());
  // A count of zero also shows that the probe registers no files of its own.
  EXPECT_EQ(ConflictManager::Instance().GetObjectCount(), 0u);
}

TEST_F(ScopeScript, AnInstallLogThatCannotBeStagedIsNoFailure) {
  InstallerProductData::Instance().SetLoaded("LogFileName", "Velmora Install Log");
  // A folder where the log would go: the registration fails, the install
  // goes on.
  std::filesystem::create_directories(Host("C:\\Games\\Velmora\\Velmora Install Log.html"));
  const RunResult run = Run("<install><repack id=\"x\"/></install>");
  // FinishInstall returns success whatever became of the registration, so the run has no error to
  // stop at.
  EXPECT_TRUE(run.Succeeded()) << run;
}

// --- Factories ------------------------------------------------------------------------------

template <class T>
size_t CountOf(const OperationList& list) {
  size_t n = 0;
  // typeid of the dereferenced pointer gives the object's dynamic type. Only exact matches count;
  // an object of a class derived from T would not.
  for (size_t i = 0; i < list.Size(); ++i) n += typeid(*list.At(i)) == typeid(T) ? 1 : 0;
  return n;
}

TEST_F(ScopeScript, ClassesThatRefuseAttributesCreateNothingAndTheLoadFails) {
  // A reference to the engine's own list, so after each run it shows what that load created.
  const OperationList& list = InstallerEngine::Instance().GetOperationList();
  {
    // `install` passes its attributes on to both BeginInstall and OpenPass, so one bad attribute
    // is refused twice.
    const RunResult run = Run("<install a=\"1\"><repack id=\"x\"/></install>");
    EXPECT_EQ(run.load.GetSeverity(), InstallerStatus::kError);
    // OpenPass reports last; both were refused.
    EXPECT_EQ(run.load.GetMessage(), "Unrecognized attribute. (support) (OpenPass::Create)");
    EXPECT_EQ(CountOf<BeginInstall>(list), 0u);
    EXPECT_EQ(CountOf<OpenPass>(list), 0u);
    // Loading goes on after a refusal, and FinishInstall ignores attributes, so it is still
    // created.
    EXPECT_EQ(CountOf<FinishInstall>(list), 1u);
  }
  const struct {
    const char* script;
    const char* message;
    // A pointer to the CountOf instance for the class that must be missing, since the type differs
    // from row to row.
    size_t (*count)(const OperationList&);
  } cases[] = {
      {"<multipass_install x=\"1\"><pass/></multipass_install>",
       "Unrecognized attribute. (support) (BeginInstall::Create)", &CountOf<BeginInstall>},
      {"<multipass_install><pass n=\"2\"/></multipass_install>", "Unrecognized attribute. (support) (OpenPass::Create)",
       &CountOf<OpenPass>},
      {"<install><nonfatal on=\"1\"></nonfatal></install>", "Unrecognized attribute. (support) (BeginNonfatal::Create)",
       &CountOf<BeginNonfatal>},
  };
  for (const auto& c : cases) {
    const RunResult run = Run(c.script);
    EXPECT_EQ(run.load.GetSeverity(), InstallerStatus::kError) << c.script;
    EXPECT_EQ(run.load.GetMessage(), c.message) << c.script;
    EXPECT_EQ(c.count(list), 0u) << c.script;
    EXPECT_TRUE(run.failedPhase.empty()) << "no phase runs after a failed load";
  }
  // End tags ignore what they are given.
  FileOperation* op = nullptr;
  const XML_Char* attributes[] = {"x", "1", nullptr};
  // The factories are called directly, without the parser, to hand them an attribute list that a
  // start tag would refuse.
  for (OperationFactory factory : {&CloseSourcePath::Create, &CloseTargetPath::Create, &CloseBasePath::Create,
                                   &EndNonfatal::Create, &FinishInstall::Create}) {
    // Reset so that a factory that leaves out alone is caught, instead of passing on the pointer
    // deleted in the round before.
    op = nullptr;
    EXPECT_FALSE(factory(op, attributes).IsError());
    ASSERT_NE(op, nullptr);
    // The caller owns what a factory creates; here no operation list takes it over.
    delete op;
  }
}

}  // namespace
