// "patch.cmd": one table of command files with what each leaves in the
// settings and the process-wide patch values, then the reading of the file
// from the patch archive or from the file named on the command line.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "Patching/PatchCommand.h"
#include "PlanningFixture.h"

namespace {

using PlanningTest::File;
using PlanningTest::kInstall;

constexpr const char* kTarget = "TargetVersion 1.0.0.100\r\n";

// The status and every setting that differs from its start, in one line.
std::string Outcome(const InstallerStatus& status, const PatchSettings& s) {
  // These values belong to the process, not to the settings, so they have to be read before the
  // next case resets them.
  const PatchValues& v = PatchValues::Instance();
  std::ostringstream out;
  out << (status.IsError() ? "ERROR " + status.GetMessage() : std::string("ok"));
  // Catches a status between success and error, which would otherwise look like a plain "ok".
  if (status.GetSeverity() != InstallerStatus::kSuccess && !status.IsError())
    out << " severity " << status.GetSeverity();
  // Stored one lower than written: "PatchIndex 2" gives 1 and "PatchIndex 9" gives 8. Written
  // numbers outside 2 to 9 are refused, so 0 here means that no index is in force.
  if (s.patchIndex != 0) out << " index=" << s.patchIndex;
  // Universal also clears an index set before it, while a later PatchIndex sets one again: 5 then
  // Universal leaves 0, Universal then 5 leaves 4.
  if (s.universal) out << " universal";
  // Kept relative to the install folder: a leading $(InstallPath) is dropped only together with
  // its backslash. Arguments after the path are not kept, and at most 255 characters are.
  if (!s.launcher.empty()) out << " launcher=" << s.launcher;
  if (!s.patchVersion.empty()) out << " patchVersion=" << s.patchVersion;
  // Compared with the name that SetUp loads into the product data, so an emptied name shows up as
  // "shortcut=" with nothing after it.
  if (s.shortcutName != "Velmora II") out << " shortcut=" << s.shortcutName;
  // The component decides whether later build numbers count. After vosk-base or vosk-bin they are
  // skipped before being checked, so even "SourceBaseBuildNumber x" passes there.
  if (!s.component.empty()) out << " component=" << s.component;
  // Held as text but accepted only as decimal digits up to 2147483647; trailing blanks are
  // dropped, so "100  " gives 100. A sign, a letter or a path is an error.
  if (!s.destBaseBuild.empty()) out << " dest=" << s.destBaseBuild;
  if (!s.sourceBaseBuild.empty()) out << " source=" << s.sourceBaseBuild;
  if (!v.sourceVersionText.empty()) out << " sourceVersion=" << v.sourceVersionText;
  // Hidden when it is the version from kTarget. A file that names none therefore shows "target="
  // with nothing after it, even where that is allowed, as for a tools patch or a standalone
  // bundle.
  if (v.targetVersionText != "1.0.0.100") out << " target=" << v.targetVersionText;
  if (v.isToolsPatch) out << " tools";
  if (v.ignoreBackupArchives) out << " ignoreBackup";
  if (v.fixFontsRequested) out << " fixFonts";
  if (InstallerState::Instance().GetBundleState() != 0)
    out << " bundle=" << InstallerState::Instance().GetBundleState();
  // An empty list path is told by its first character. The path itself is cut to 259 characters.
  if (v.repairListPath[0]) out << " repair=" << v.repairListPath;
  return out.str();
}

// One command file and the whole line that Outcome must give for it. The name is only the label of
// a failure and may hold spaces, because the cases are not separate gtest tests.
struct CommandCase {
  const char* name;
  std::string text;
  std::string outcome;
  // Last and false by default, so that most rows can leave it out. When set, the index is raised
  // to at least 2: PatchIndex 2 is stored as 1 and becomes 2, PatchIndex 5 stays at 4, and a
  // universal patch goes from 0 to 2.
  bool forceIncremental = false;
};

const std::string kOutside = " does not stay inside the install folder. <ContactTechSupport>";

// A failing row shows the settings as they stood at the error, since lines before it keep their
// effect and lines after it are not read. The target version is judged after the lines, which is
// why the row without one still shows index=1.
std::vector<CommandCase> CommandCases() {
  // As a std::string it can be joined to the literals with +, which two plain character pointers
  // cannot.
  const std::string t = kTarget;
  // The PatchIndex errors quote the number that was read, not the text: x5 is reported as 0, and
  // 99999999999 as 2147483647, where the conversion stops. "4th" passes as 4. Keywords must match
  // in case and start the line, so an indented or commented PatchIndex 1 is skipped instead of
  // failing. Of the target versions, 2.x and 3.x are refused while 0.x and 4.x pass, and three
  // numbers instead of four count as unknown.
  return {
      {"PatchIndex 1 is below the first numbered index", t + "PatchIndex 1\r\n",
       "ERROR Invalid PatchIndex \"1\". <ContactTechSupport>"},
      {"PatchIndex 2", t + "PatchIndex 2\r\n", "ok index=1"},
      {"PatchIndex 9 is the highest", t + "PatchIndex 9\r\n", "ok index=8"},
      {"PatchIndex 10", t + "PatchIndex 10\r\n", "ERROR Invalid PatchIndex \"10\". <ContactTechSupport>"},
      {"PatchIndex without a number", t + "PatchIndex x5\r\n", "ERROR Invalid PatchIndex \"0\". <ContactTechSupport>"},
      {"PatchIndex leading number", t + "PatchIndex 4th\r\n", "ok index=3"},
      {"PatchIndex beyond 32 bits", t + "PatchIndex 99999999999\r\n",
       "ERROR Invalid PatchIndex \"2147483647\". <ContactTechSupport>"},
      {"DNMPatchIndex", t + "DNMPatchIndex 3\r\n", "ok index=2"},
      {"Universal after PatchIndex", t + "PatchIndex 5\r\nUniversal\r\n", "ok universal sourceVersion=Universal"},
      {"PatchIndex after Universal", t + "Universal\r\nPatchIndex 5\r\n",
       "ok index=4 universal sourceVersion=Universal"},
      {"Universal appends to the source version", t + "SourceVersion 1.0.0.90\r\nUniversal\r\n",
       "ok universal sourceVersion=1.0.0.90Universal"},
      {"SetLauncher quoted with the install path prefix",
       t + "SetLauncher \"$(InstallPath)\\Support\\Velmora II Launcher.exe\" -silent\r\n",
       "ok launcher=Support\\Velmora II Launcher.exe"},
      {"SetLauncher unquoted first word", t + "SetLauncher Launcher.exe -silent\r\n", "ok launcher=Launcher.exe"},
      {"SetLauncher prefix without its separator stays", t + "SetLauncher $(InstallPath)Launcher.exe\r\n",
       "ok launcher=$(InstallPath)Launcher.exe"},
      {"SetLauncher unclosed quote runs to the end", t + "SetLauncher \"Bin\\A B.exe\r\n", "ok launcher=Bin\\A B.exe"},
      {"SetLauncher cut to 255 characters", t + "SetLauncher " + std::string(300, 'L') + "\r\n",
       "ok launcher=" + std::string(255, 'L')},
      {"SetLauncher without a path", t + "SetLauncher\r\n", "ok"},
      {"SetLauncher leaving through ..", t + "SetLauncher \"$(InstallPath)\\..\\evil.exe\"\r\n",
       "ERROR The name \"..\\evil.exe\" in patch.cmd, line 2," + kOutside},
      {"SetLauncher absolute", t + "SetLauncher C:\\Windows\\notepad.exe\r\n",
       "ERROR The name \"C:\\Windows\\notepad.exe\" in patch.cmd, line 2," + kOutside},
      {"SetLauncher UNC", t + "SetLauncher \\\\server\\share\\x.exe\r\n",
       "ERROR The name \"\\\\server\\share\\x.exe\" in patch.cmd, line 2," + kOutside},
      {"Language of four letters", t + "Language enUS\r\n", "ok"},
      {"Language of two letters", t + "Language en\r\n",
       "ERROR Locale code not recognized: \"en\". <ContactTechSupport> (SetLanguage)"},
      {"Language of five letters is cut to four", t + "Language enUSX\r\n", "ok"},
      {"Language without a code", t + "Language\r\n",
       "ERROR Locale code not recognized: \"\". <ContactTechSupport> (SetLanguage)"},
      {"Test empties the shortcut name", t + "Test\r\n", "ok shortcut="},
      {"ComponentPatch tools", t + "ComponentPatch tools\r\n", "ok component=tools tools"},
      {"ComponentPatch other", t + "ComponentPatch toolsy\r\n", "ok component=toolsy"},
      {"DestBaseBuildNumber after vosk-base is ignored", t + "Component vosk-base\r\nDestBaseBuildNumber 100\r\n",
       "ok component=vosk-base"},
      {"SourceBaseBuildNumber after vosk-bin is ignored", t + "Component vosk-bin\r\nSourceBaseBuildNumber x\r\n",
       "ok component=vosk-bin"},
      {"DestBaseBuildNumber after tools", t + "ComponentPatch tools\r\nDestBaseBuildNumber 100\r\n",
       "ok component=tools dest=100 tools"},
      {"Build numbers", t + "SourceBaseBuildNumber 90\r\nDestBaseBuildNumber 100  \r\n", "ok dest=100 source=90"},
      {"DestBaseBuildNumber not a number", t + "DestBaseBuildNumber 100a\r\n",
       "ERROR Invalid DestBaseBuildNumber \"100a\": a build number is a decimal number below 2147483648. "
       "<ContactTechSupport>"},
      {"SourceBaseBuildNumber holding a path", t + "SourceBaseBuildNumber 90\\..\\..\\x\r\n",
       "ERROR Invalid SourceBaseBuildNumber \"90\\..\\..\\x\": a build number is a decimal number below 2147483648. "
       "<ContactTechSupport>"},
      {"DestBaseBuildNumber beyond 32 bits", t + "DestBaseBuildNumber 2147483648\r\n",
       "ERROR Invalid DestBaseBuildNumber \"2147483648\": a build number is a decimal number below 2147483648. "
       "<ContactTechSupport>"},
      {"DestBaseBuildNumber empty", t + "DestBaseBuildNumber\r\n",
       "ERROR Invalid DestBaseBuildNumber \"\": a build number is a decimal number below 2147483648. "
       "<ContactTechSupport>"},
      {"DestBaseBuildNumber negative", t + "DestBaseBuildNumber -5\r\n",
       "ERROR Invalid DestBaseBuildNumber \"-5\": a build number is a decimal number below 2147483648. "
       "<ContactTechSupport>"},
      {"Keywords are case-sensitive and unknown ones skipped",
       t + "patchindex 1\r\nPATCHINDEX 1\r\nFrobnicate 1\r\n\r\n   PatchIndex 1\r\n#PatchIndex 1\r\n", "ok"},
      {"No target version", "PatchIndex 2\r\n", "ERROR <Velmora IIExpectedVersion1.0.0.0> index=1 target="},
      {"ToolsPatch alone", "ToolsPatch\r\n", "ok target= tools"},
      {"ClosedBetaHack is a tools patch", "ClosedBetaHack", "ok target= tools"},
      {"StandaloneBundle needs no target version", "StandaloneBundle\n", "ok target= bundle=1"},
      {"Target version 3.x is refused", "TargetVersion 3.0.0.0\r\n",
       "ERROR <Velmora IIExpectedVersion1.0.0.0> target=3.0.0.0"},
      {"Target version 2.x is refused", "TargetVersion 2.5.0.1\r\n",
       "ERROR <Velmora IIExpectedVersion1.0.0.0> target=2.5.0.1"},
      {"Target version of three numbers is unknown", "TargetVersion 1.2.3\r\n",
       "ERROR <Velmora IIExpectedVersion1.0.0.0> target=1.2.3"},
      {"Target version 0.x passes", "TargetVersion 0.9.0.1\r\n", "ok target=0.9.0.1"},
      {"Target version 4.x passes", "TargetVersion 4.0.0.0\r\n", "ok target=4.0.0.0"},
      {"Switches", t + "IgnoreBackupTqx\r\nFixFonts\r\nProductCode Y2\r\nPatchVersion 1.0.1 (beta)\r\n",
       "ok patchVersion=1.0.1 (beta) ignoreBackup fixFonts"},
      {"Repairlist is kept cut to 259 characters", t + "Repairlist " + std::string(300, 'r') + "\r\n",
       "ok repair=" + std::string(259, 'r')},
      {"Lines end at CR, LF or CR LF",
       "TargetVersion 1.0.0.100\rPatchIndex 3\nSourceBaseBuildNumber 90\r\nDestBaseBuildNumber 100",
       "ok index=2 dest=100 source=90"},
      {"A failing line stops the reading and keeps what came before",
       t + "PatchIndex 3\r\nPatchIndex 1\r\nPatchVersion never\r\n",
       "ERROR Invalid PatchIndex \"1\". <ContactTechSupport> index=2"},
      {"A file version condition on a missing file", t + "FileVersionEqualTo Data\\VM2.exe 1.0.0.0 255.255.255.255\r\n",
       "ERROR <ErrorReadingC:\\Games\\Velmora II\\Data\\VM2.exe> <ContactTechSupport> (CompareVersion)"},
      {"forceincremental raises a low index", t + "PatchIndex 2\r\n", "ok index=2", true},
      {"forceincremental leaves a high index", t + "PatchIndex 5\r\n", "ok index=4", true},
      {"forceincremental raises a universal patch", t + "Universal\r\n", "ok index=2 universal sourceVersion=Universal",
       true},
  };
}

class PatchCommand : public PlanningTest::Planning {
 protected:
  void SetUp() override {
    Planning::SetUp();
    // Must be loaded before a test creates its PatchSettings, because the shortcut name is taken
    // from here at construction.
    InstallerProductData::Instance().SetLoaded("StartMenuShortcutName", "Velmora II");
  }
  // Hands the option straight to the command line object, with an empty value for off, so no
  // arguments need to be parsed.
  static void ForceIncremental(bool on) {
    CommandLine::Instance().OnOption(CommandLine::kForceIncremental, "forceincremental", on ? "1" : "");
  }
};

TEST_F(PatchCommand, EveryKeywordAndItsEdges) {
  // EXPECT rather than ASSERT in this loop lets the remaining rows run after one fails; the row's
  // name tells which it was.
  for (const CommandCase& c : CommandCases()) {
    // The patch values and the bundle state outlive a case. Without the two resets, a target
    // version or a "Universal" from one row would show up in the next, and the row without a
    // target version would pass.
    PatchValues::Instance().Reset();
    InstallerState::Instance().SetBundleState(0);
    ForceIncremental(c.forceIncremental);
    // Created inside the loop so that each row starts from untouched settings.
    PatchSettings settings;
    const InstallerStatus status = RunPatchCommands(c.text, kInstall, settings);
    EXPECT_EQ(Outcome(status, settings), c.outcome) << c.name;
  }
}

TEST_F(PatchCommand, SettingsStartFromTheProductDataAndCopyWhole) {
  PatchSettings settings;
  EXPECT_EQ(settings.shortcutName, "Velmora II");
  EXPECT_EQ(settings.patchIndex, 0);
  settings.launcher = "a.exe";
  settings.sourceBaseBuild = "90";
  const PatchSettings copy = settings;
  // Changing the original after the copy shows that the two do not share their strings.
  settings.launcher.clear();
  EXPECT_EQ(copy.launcher, "a.exe");
  EXPECT_EQ(copy.sourceBaseBuild, "90");
}

TEST_F(PatchCommand, LaterFilesAddToTheSameSettings) {
  PatchSettings settings;
  ASSERT_FALSE(RunPatchCommands("TargetVersion 1.0.0.100\r\nPatchIndex 3\r\n", kInstall, settings).IsError());
  // This text names no target version and still succeeds, because the one from the first text is
  // kept in the process-wide values. A reset between the two runs would turn it into an error.
  ASSERT_FALSE(RunPatchCommands("Component base\r\nSourceBaseBuildNumber 90\r\n", kInstall, settings).IsError());
  EXPECT_EQ(settings.patchIndex, 2);
  EXPECT_EQ(settings.component, "base");
  EXPECT_EQ(settings.sourceBaseBuild, "90");
}

TEST_F(PatchCommand, ReadsPatchCmdFromThePatchArchive) {
  const uint32_t patch =
      OpenNewArchive("Setup/vm2-patch.TQX", {File("patch.cmd", "TargetVersion 1.0.0.100\r\nPatchIndex 4\r\n")});
  PatchSettings settings;
  EXPECT_EQ(PatchCommandReader(kInstall, patch, settings), InstallerStatus::Success());
  // PatchIndex 4 in the archived file, stored one lower.
  EXPECT_EQ(settings.patchIndex, 3);
  EXPECT_EQ(PatchValues::Instance().targetVersionText, "1.0.0.100");
}

TEST_F(PatchCommand, AMissingPatchCmdIsTheReadErrorAndChangesNothing) {
  // The same name in another open archive must not be taken instead.
  OpenNewArchive("Setup/other.TQX", {File("patch.cmd", "PatchIndex 4\r\n")}, 5000);
  const uint32_t patch = OpenNewArchive("Setup/vm2-patch.TQX", {File("readme.txt", "x")});
  PatchSettings settings;
  const InstallerStatus status = PatchCommandReader(kInstall, patch, settings);
  EXPECT_EQ(status.GetSeverity(), InstallerStatus::kError);
  // The message gives the patch archive's Windows path, which shows that the search was made in
  // that archive and not in the other one.
  EXPECT_EQ(
      status.GetMessage(),
      "<Error2Openingpatch.cmdInArchiveC:\\Setup\\vm2-patch.TQX> <ContactTechSupport> (TQXFile::OpenFromArchive)");
  // Taking the other archive's file would have left 3 here.
  EXPECT_EQ(settings.patchIndex, 0);
}

TEST_F(PatchCommand, ExternalPatchCmdIsReadInstead) {
  // This copy would give index 3 and then fail for want of a target version, so a success with
  // index 5 can only come from the external file.
  const uint32_t patch = OpenNewArchive("Setup/vm2-patch.TQX", {File("patch.cmd", "PatchIndex 4\r\n")});
  const std::string external = Write("Work/my.cmd", "TargetVersion 1.0.0.100\r\nPatchIndex 6\r\n");
  CommandLine::Instance().OnOption(CommandLine::kExternalPatchCmd, "externalpatchcmd", external.c_str());
  PatchSettings settings;
  EXPECT_EQ(PatchCommandReader(kInstall, patch, settings), InstallerStatus::Success());
  EXPECT_EQ(settings.patchIndex, 5);

  // A named file that cannot be read is an error; there is no falling back to the copy in the
  // archive, which would have set the index to 3.
  CommandLine::Instance().OnOption(CommandLine::kExternalPatchCmd, "externalpatchcmd", "C:\\Work\\missing.cmd");
  PatchSettings untouched;
  EXPECT_TRUE(PatchCommandReader(kInstall, patch, untouched).IsError());
  EXPECT_EQ(untouched.patchIndex, 0);
}

// The conversion behind the PatchIndex rows, tested directly: blanks and one sign may come first,
// and reading stops at the first character that is not a digit.
TEST(PatchCommandParts, LeadingNumberTable) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Text without a leading number gives 0, just like a written 0, so a caller cannot tell the two
  // apart. Values outside 32 bits stop at the nearest limit instead of wrapping, and leading zeros
  // do not mean octal: 0012 is 12.
  const Case cases[] = {{"5", 5},
                        {"  7x", 7},
                        {"-3", -3},
                        {"+4", 4},
                        {"", 0},
                        {"x", 0},
                        {"2147483647", INT32_MAX},
                        {"2147483648", INT32_MAX},
                        {"-99999999999", INT32_MIN},
                        {"0012", 12}};
  for (const Case& c : cases) EXPECT_EQ(LeadingNumber(c.text), c.value) << c.text;
}

}  // namespace
