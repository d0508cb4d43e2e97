/*
 * Runs small install scripts through the test harness and checks what they leave behind: registry
 * values, uninstall records, shell notices and the exact text of messages. An element under test
 * is wrapped in an install with a user target, and the result tells which phase failed and what
 * was recorded or logged. Several tests run more than one script in a row, and the later runs rely
 * on the registry state left by the earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "Platform/Registry/Registry.h"
#include "Platform/Shell/Notices.h"
#include "Tests/ScriptHarness.h"

namespace {

namespace Reg = Platform::Registry;

std::string Text(Reg::Hive hive, const std::string& key, const std::string& name) {
  const auto value = Reg::ReadValue(hive, key, name);
  return value ? Reg::Utf8FromUtf16Bytes(value->data) : std::string("<none>");
}

class RegistryScript : public ScriptTest::ScriptFixture {
 protected:
  void SetUp() override {
    ScriptFixture::SetUp();
    InstallerLocalization& texts = InstallerLocalization::Instance();
    // The %s places take the key and then the value name: key "Velmora" with value "Count" gives
    // "Error removing Velmora Count.", the text the removal test looks for.
    texts.SetLoaded("ErrorRemovingRegistryKey%s%s", "Error removing %s %s.");
    texts.SetLoaded("Win32_CouldNotCreateAddRemoveProgramsEntry%s", "No entry for %s.");
  }
  // The body goes into the XML unescaped, so a quote inside an attribute value has to be given as
  // &quot; by the caller.
  ScriptTest::RunResult RunResultOf(const std::string& body) {
    return Run("<install><target location=\"user\">" + body + "</target></install>");
  }
};

// Each row leaves out exactly one required piece, so its message can come from one check alone. A
// new required attribute has to be added to the other rows of its element, or they may fail for
// the wrong reason.
TEST_F(RegistryScript, ValidateRefusesMissingPieces) {
  const std::pair<const char*, const char*> rows[] = {
      {"<registry_key key_name=\"K\" value_name=\"V\" string=\"s\"/>",
       "Registry key flags left unspecified. (support) (CreateRegistryKey::Validate)"},
      {"<registry_key where=\"user\" key_name=\"K\" value_name=\"V\"/>",
       "Registry key type left unspecified. (support) (CreateRegistryKey::Validate)"},
      {"<registry_key where=\"user\" value_name=\"V\" dword=\"1\"/>",
       "Registry key name left unspecified. (support) (CreateRegistryKey::Validate)"},
      {"<registry_key where=\"user\" key_name=\"K\" dword=\"1\"/>",
       "Registry value name left unspecified. (support) (CreateRegistryKey::Validate)"},
      {"<remove_registry_key key=\"K\" value=\"V\"/>",
       "Registry key flags left unspecified. (support) (RemoveRegistryKey::Validate)"},
      {"<remove_registry_key flags=\"1\" value=\"V\"/>",
       "Registry key name left unspecified. (support) (RemoveRegistryKey::Validate)"},
      {"<remove_registry_key flags=\"1\" key=\"K\"/>",
       "Registry value name left unspecified. (support) (RemoveRegistryKey::Validate)"},
      {"<add_remove_programs icon_path=\"i\" uninstaller_path=\"u\"/>",
       "Product name left unspecified. (support) (CreateAddRemoveProgramsEntry::Validate)"},
      {"<add_remove_programs product=\"P\" uninstaller_path=\"u\"/>",
       "Path to icon file left unspecified. (support) (CreateAddRemoveProgramsEntry::Validate)"},
      {"<add_remove_programs product=\"P\" icon_path=\"i\"/>",
       "Path to uninstaller left unspecified. (support) (CreateAddRemoveProgramsEntry::Validate)"},
  };
  for (const auto& [element, message] : rows) {
    const ScriptTest::RunResult run = RunResultOf(element);
    EXPECT_EQ(run.failedPhase, "validate") << element;
    EXPECT_TRUE(run.Recorded(InstallerStatus::kError, message)) << run;
  }
  // A destination that is absent gets as far as Validate (the first row above), but one with an
  // unknown name already fails while the script loads. That is why the error is looked for in
  // `load` and not in a failed phase.
  const ScriptTest::RunResult run =
      RunResultOf("<registry_key where=\"elsewhere\" key_name=\"K\" value_name=\"V\" dword=\"1\"/>");
  EXPECT_TRUE(run.load.IsError());
  EXPECT_EQ(run.load.GetMessage(),
            "Unknown registry key destination \"elsewhere\"! (support) (CreateRegistryKey::SetRegistryDestination)");
}

// Follows one value through its life: written for the machine, removed by the record that the
// write left, removed again when it is already gone, and removed once more as optional. Each run
// needs the state the one before it left.
TEST_F(RegistryScript, MachineValuesSkipTheUserHiveAndRemovalsWarnUnlessOptional) {
  ScriptTest::RunResult run = RunResultOf(
      "<registry_key where=\"machine\" key_name=\"Velmora\" value_name=\"Count\" string=\"a\" dword=\"7\"/>");
  ASSERT_TRUE(run.Succeeded()) << run;
  // The last of the value attributes decides the kind.
  const auto count = Reg::ReadValue(Reg::Hive::LocalMachine, "Software\\Corvane Entertainment\\Velmora", "Count");
  // The script names just "Velmora" as its key; the operation puts the "Software\Corvane
  // Entertainment\" part before it. ASSERT stops the test here, because the next line reads
  // through `count`.
  ASSERT_TRUE(count);
  EXPECT_EQ(count->type, Reg::kTypeDword);
  // OpenKey returns 0 when the key exists, so a result other than 0 shows that nothing was written
  // to the user hive.
  EXPECT_NE(Reg::OpenKey(Reg::Hive::CurrentUser, "Software\\Corvane Entertainment\\Velmora"), 0u);
  // The newest record must be the inverse of the write: same key and value, with where="machine"
  // turned into flags="4".
  EXPECT_EQ(InstallerState::Instance().GetUninstallRecords().back(),
            "<remove_registry_key key=\"Velmora\" value=\"Count\" flags=\"4\" />");

  // This is the text of the record above used as a script element, so the test also shows that the
  // record can be read back and undoes the write.
  run = RunResultOf("<remove_registry_key key=\"Velmora\" value=\"Count\" flags=\"4\"/>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_FALSE(Reg::ReadValue(Reg::Hive::LocalMachine, "Software\\Corvane Entertainment\\Velmora", "Count"));
  run = RunResultOf("<remove_registry_key key=\"Velmora\" value=\"Count\" flags=\"4\"/>");
  // The value is gone by now. The install still succeeds and the failed removal shows up as a
  // warning.
  EXPECT_TRUE(run.Succeeded()) << run;
  EXPECT_TRUE(run.Recorded(InstallerStatus::kWarning, "Error removing Velmora Count.")) << run;
  run = RunResultOf("<remove_registry_key key=\"Velmora\" value=\"Count\" flags=\"4\" optional=\"1\"/>");
  // The same failing removal with optional="1" stays silent.
  EXPECT_FALSE(run.Recorded(InstallerStatus::kWarning, "Error removing Velmora Count.")) << run;
}

// The backslash in the product name makes the entry a nested key, "Corvane" with "Velmora II"
// below it, while DisplayName keeps the whole text.
TEST_F(RegistryScript, AddRemoveProgramsEntryAndItsVersion) {
  ScriptTest::RunResult run = RunResultOf(
      "<add_remove_programs product=\"Corvane\\Velmora II\" icon_path=\"v.ico\" uninstaller_path=\"Uninstall.exe\"/>");
  ASSERT_TRUE(run.Succeeded()) << run;
  const std::string entry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane\\Velmora II";
  EXPECT_EQ(Text(Reg::Hive::LocalMachine, entry, "DisplayName"), "Corvane\\Velmora II");
  EXPECT_EQ(Text(Reg::Hive::LocalMachine, entry, "DisplayVersion"), "");
  // The relative uninstaller path is stored as a full path below the target folder.
  EXPECT_EQ(Text(Reg::Hive::LocalMachine, entry, "UninstallString"), "C:\\Games\\Velmora\\Uninstall.exe");
  std::string security;
  Reg::GetKeySecurity(Reg::Hive::LocalMachine, entry, &security);
  EXPECT_FALSE(security.empty());

  // Again over the entry, with a version: the values change, the key keeps its security.
  PageLocalization::Instance().SetLoaded("DisplayedInstallerVersion", "1.2.3");
  const std::string cache =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\Corvane\\Velmora II";
  // Puts a cache key for the same product in place, so that the next run has something to delete.
  Reg::CreateKey(Reg::Hive::CurrentUser, cache);
  run = RunResultOf(
      "<add_remove_programs product=\"Corvane\\Velmora II\" icon_path=\"v.ico\" uninstaller_path=\"Uninstall.exe\"/>");
  ASSERT_TRUE(run.Succeeded()) << run;
  // The same element now writes "1.2.3" over the empty version, taken from the page text set
  // above.
  EXPECT_EQ(Text(Reg::Hive::LocalMachine, entry, "DisplayVersion"), "1.2.3");
  // The cache key made before the run must be gone after it.
  EXPECT_NE(Reg::OpenKey(Reg::Hive::CurrentUser, cache), 0u);

  run = RunResultOf("<update_add_remove_programs_version product=\"Corvane\\Velmora II\" version=\"1.3\"/>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_EQ(Text(Reg::Hive::LocalMachine, entry, "DisplayVersion"), "1.3");
  // Updating a product that has no entry is logged and does not fail the install. The check after
  // it makes sure that the update did not create a key for "Nobody".
  run = RunResultOf("<update_add_remove_programs_version product=\"Nobody\" version=\"1.3\"/>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_TRUE(run.Logged("No entry for Nobody.")) << run;
  EXPECT_NE(Reg::OpenKey(Reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Nobody"),
            0u);

  // A name the registry cannot take is a warning, and the install goes on.
  run = RunResultOf("<add_remove_programs product=\"" + std::string(300, 'n') +
                    "\" icon_path=\"v.ico\" uninstaller_path=\"u.exe\"/>");
  // 300 characters are more than the 255 that the registry allows for one key name, so creating
  // the entry fails.
  EXPECT_TRUE(run.Succeeded()) << run;
  EXPECT_TRUE(run.Recorded(InstallerStatus::kWarning, "No entry for " + std::string(300, 'n') + ".")) << run;
}

// Each row has one bad attribute among good ones. The extension needs a dot with a name after it,
// and no backslash or space. The file type becomes a key name, so separators, quotes and an empty
// text are refused. The icon index must be a plain number, since it follows a comma in the
// DefaultIcon value. The executable must be a path inside the target folder, without a quote,
// because it is stored between quotes in the open command.
TEST_F(RegistryScript, FileAssociationsRefuseHostileValues) {
  const char* rows[] = {
      "extension=\"vsav\" file_type=\"T\" executable=\"g.exe\"",
      "extension=\".\" file_type=\"T\" executable=\"g.exe\"",
      "extension=\".v\\x\" file_type=\"T\" executable=\"g.exe\"",
      "extension=\".v sav\" file_type=\"T\" executable=\"g.exe\"",
      "extension=\".vsav\" file_type=\"..\\Other\" executable=\"g.exe\"",
      "extension=\".vsav\" file_type=\"A/B\" executable=\"g.exe\"",
      "extension=\".vsav\" file_type=\"A&quot;B\" executable=\"g.exe\"",
      "extension=\".vsav\" file_type=\"\" executable=\"g.exe\"",
      "extension=\".vsav\" file_type=\"T\" executable=\"g.exe\" icon_index=\"1,2\"",
      "extension=\".vsav\" file_type=\"T\" executable=\"g.exe\" icon_index=\"x\"",
      "extension=\".vsav\" file_type=\"T\" executable=\"g.exe&quot; evil\"",
      "extension=\".vsav\" file_type=\"T\" executable=\"..\\..\\Windows\\evil.exe\"",
      "extension=\".vsav\" file_type=\"T\" executable=\"C:\\Windows\\evil.exe\"",
      "extension=\".vsav\" file_type=\"T\" executable=\"\"",
  };
  for (const char* attributes : rows) {
    const ScriptTest::RunResult run = RunResultOf(std::string("<register_file_association ") + attributes + "/>");
    EXPECT_EQ(run.failedPhase, "validate") << attributes << "\n" << run;
  }
  // Checked once after the loop: no row may have left a key or sent a notice to the shell.
  std::vector<std::string> keys;
  Reg::EnumerateSubkeys(Reg::Hive::ClassesRoot, "", &keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(Platform::Shell::RecordedNotices().empty());
}

// Keys are written in a late step, so an install that fails or stops earlier must leave the
// classes hive untouched. The first run fails through the `flunk` element, the second stops after
// Execute, and the third runs to its end.
TEST_F(RegistryScript, FileAssociationKeysWaitForTheInstallToSucceed) {
  const std::string association =
      "<register_file_association extension=\".vsav\" file_type=\"Velmora.Save\" executable=\"bin/game.exe\" "
      "icon_index=\"0\"/>";
  ScriptTest::RunResult run =
      Run("<install><target location=\"user\">" + association + "<flunk message=\"no\"/></target></install>");
  EXPECT_FALSE(run.Succeeded());
  run = Run("<install><target location=\"user\">" + association + "</target></install>",
            ScriptTest::RunOptions::StopAfter(ScriptTest::Phase::kExecute));
  std::vector<std::string> keys;
  // One look at the hive covers both runs above, as neither may have written a key.
  Reg::EnumerateSubkeys(Reg::Hive::ClassesRoot, "", &keys);
  EXPECT_TRUE(keys.empty());
  // The uninstall record exists after Execute, before there are keys to remove. It holds the bare
  // file name "game.exe" and not "bin/game.exe", matching the name of the key below Applications.
  EXPECT_EQ(InstallerState::Instance().GetUninstallRecords().back(),
            "<remove_file_association extension=\".vsav\" file_type=\"Velmora.Save\" executable=\"game.exe\" />");

  run = Run("<install><target location=\"user\">" + association + "</target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  // The separators after the target path stay as the script wrote them.
  EXPECT_EQ(Text(Reg::Hive::ClassesRoot, "Velmora.Save\\DefaultIcon", ""), "\"C:\\Games\\Velmora\\bin/game.exe\",0");
  // Path and "%1" are quoted separately, so that a program folder or a document path with spaces
  // stays one argument. The shell puts the path of the opened document in place of %1.
  EXPECT_EQ(Text(Reg::Hive::ClassesRoot, "Applications\\game.exe\\shell\\open\\command", ""),
            "\"C:\\Games\\Velmora\\bin/game.exe\" \"%1\"");
  EXPECT_EQ(Text(Reg::Hive::ClassesRoot, ".vsav", ""), "Velmora.Save");
  // Comparing the whole list shows that the shell is told once, although several keys were
  // written.
  EXPECT_EQ(Platform::Shell::RecordedNotices(), std::vector<std::string>{"assocchanged 0x08000000 0"});
}

}  // namespace
