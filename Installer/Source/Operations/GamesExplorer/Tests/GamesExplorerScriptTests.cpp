/*
 * Runs short install scripts through the ScriptFixture harness and then inspects what they left
 * behind: the game store, the task shortcuts, the firewall's application list, the uninstall
 * records and the log. Together the tests cover an old Windows release, a repeated install,
 * refused input and unavailable services.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Config.h"
#include "Platform/Firewall/Firewall.h"
#include "Platform/GamesExplorer/GamesExplorer.h"
#include "Platform/ShellLink/ShellLink.h"
#include "Tests/ScriptHarness.h"

namespace {

namespace GE = Platform::GamesExplorer;

// Written without braces, as a script may give it; the folder name in kTasks has them because the
// operations format the parsed GUID again.
constexpr const char* kGuid = "6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F";
constexpr const char* kTasks =
    "C:\\ProgramData\\Microsoft\\Windows\\GameExplorer\\{6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F}";

class GamesExplorerScript : public ScriptTest::ScriptFixture {
 protected:
  // Places an empty Velmora.exe first, then the elements under test inside the same target.
  static std::string Script(const std::string& body) {
    return "<install><target location=\"user\"><repack_into type=\"file\">"
           "<repack type=\"emptyfile\" to=\"Velmora.exe\" size=\"0\"/></repack_into>" +
           body + "</target></install>";
  }
  static std::string Registration() {
    return std::string("<register_games_explorer guid=\"") + kGuid + "\" executable=\"Velmora.exe\"/>";
  }
};

// The Games Explorer operations return early before Vista, while the firewall operation has no
// such test. The exact comparison of the records therefore also proves that no unregister record
// was written.
TEST_F(GamesExplorerScript, OnWindowsXPNothingIsWritten) {
  Platform::Config::SetOsVersion(Platform::Config::OsVersionOf(Platform::Config::WindowsRelease::WindowsXP));
  const ScriptTest::RunResult run =
      Run(Script(Registration() + "<play_task name=\"Play\" file=\"Velmora.exe\"/>" +
                 "<windows_firewall_add_app display_name=\"Velmora\" executable=\"Velmora.exe\"/>"));
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_FALSE(std::filesystem::exists(GE::StorePath()));
  EXPECT_FALSE(Exists("C:\\ProgramData\\Microsoft\\Windows\\GameExplorer"));
  // The firewall is there on XP too.
  EXPECT_EQ(InstallerState::Instance().GetUninstallRecords(),
            std::vector<std::string>{"<windows_firewall_remove_app executable=\"C:\\Games\\Velmora\\Velmora.exe\" />"});
}

TEST_F(GamesExplorerScript, AReinstallUpdatesTheGameAndRebuildsItsTasksFromZero) {
  InstallerProductData::Instance().SetLoaded("PlayName", "Play Velmora");
  const std::string script =
      Script(Registration() + "<play_task name=\"{PlayName}\" file=\"Velmora.exe\" args=\"-a\"/>" +
             "<play_task name=\"Safe\" file=\"Velmora.exe\" args=\"-safe\" working_dir=\"C:\\Work\"/>" +
             "<support_task name=\"Site\" file=\"http://velmora.invalid/\" all_users=\"0\"/>");
  // The second round runs over what the first one left, and must still find one game, now with an
  // update count of 1.
  for (int install = 0; install < 2; ++install) {
    SCOPED_TRACE(install);
    const ScriptTest::RunResult run = Run(script);
    ASSERT_TRUE(run.Succeeded()) << run;
    std::vector<GE::Game> games;
    ASSERT_TRUE(GE::ListGames(&games));
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].updates, static_cast<uint32_t>(install));
    EXPECT_EQ(games[0].gameExecutable, "C:\\Games\\Velmora\\Velmora.exe");
    Platform::ShellLink::Link link;
    // The name is the product data's text: the global tables lack it.
    ASSERT_TRUE(Platform::ShellLink::Load(std::string(kTasks) + "\\PlayTasks\\0\\Play Velmora.lnk", &link));
    EXPECT_EQ(link.target, "C:\\Games\\Velmora\\Velmora.exe");
    EXPECT_EQ(link.arguments, "-a");
    // No working_dir was given, so the target path is used, trailing backslash included.
    EXPECT_EQ(link.workingDirectory, "C:\\Games\\Velmora\\");
    ASSERT_TRUE(Platform::ShellLink::Load(std::string(kTasks) + "\\PlayTasks\\1\\Safe.lnk", &link));
    EXPECT_EQ(link.workingDirectory, "C:\\Work");
    // The two play tasks take indices 0 and 1 in each round. If the old folders were not cleared,
    // the second round would continue at 2.
    EXPECT_FALSE(Exists(std::string(kTasks) + "\\PlayTasks\\2"));
    // With all_users="0" the support task lands under the current user's root. Its index is 0
    // because each kind is counted separately.
    const std::string user = Platform::Config::GetKnownFolder(Platform::Config::KnownFolder::GameTasks);
    ASSERT_TRUE(
        Platform::ShellLink::Load(user + "\\{6B7BF1F4-1F2B-4E8A-9C1D-0A1B2C3D4E5F}\\SupportTasks\\0\\Site.lnk", &link));
    EXPECT_EQ(link.target, "http://velmora.invalid/");
  }
}

TEST_F(GamesExplorerScript, HostileIdentifiersNamesAndProgramsAreRefused) {
  // An identifier that is not a GUID removes nothing and registers nothing.
  WriteFile("C:\\ProgramData\\Microsoft\\Windows\\GameExplorer\\keep.txt", "mine");
  // Joined to the tasks root, ".." would lead to this parent folder, so a marker file stands in
  // both places.
  WriteFile("C:\\ProgramData\\Microsoft\\Windows\\keep.txt", "mine");
  ScriptTest::RunResult run = Run(Script("<register_games_explorer guid=\"..\" executable=\"Velmora.exe\"/>"));
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_TRUE(Exists("C:\\ProgramData\\Microsoft\\Windows\\GameExplorer\\keep.txt"));
  EXPECT_TRUE(Exists("C:\\ProgramData\\Microsoft\\Windows\\keep.txt"));
  std::vector<GE::Game> games;
  ASSERT_TRUE(GE::ListGames(&games));
  EXPECT_TRUE(games.empty());
  // The uninstall record keeps the identifier as written, even though nothing was registered under
  // it.
  EXPECT_EQ(InstallerState::Instance().GetUninstallRecords().back(), "<unregister_game_explorer guid=\"..\" />");

  for (const char* name : {"..\\..\\evil", "a/b", "x\\y", ".."}) {
    // Failing in "validate" means that the name is turned down before any shortcut is written.
    run = Run(Script(Registration() + "<play_task name=\"" + name + "\" file=\"Velmora.exe\"/>"));
    EXPECT_EQ(run.failedPhase, "validate") << name;
  }
  // A path with a drive, one that climbs out of the folder and one that starts at the volume's
  // root.
  for (const char* program : {"C:\\Windows\\evil.exe", "..\\..\\evil.exe", "\\evil.exe"}) {
    run = Run(Script(std::string("<windows_firewall_add_app display_name=\"x\" executable=\"") + program + "\"/>"));
    EXPECT_EQ(run.failedPhase, "validate") << program;
  }
  std::vector<Platform::Firewall::AuthorizedApplication> apps;
  ASSERT_TRUE(Platform::Firewall::ListApplications(&apps));
  EXPECT_TRUE(apps.empty());
}

TEST_F(GamesExplorerScript, FailuresNeverFailTheInstall) {
  InstallerLocalization::Instance().SetLoaded("Win32_UnableToAdd%sToGamesExplorer", "Unable to add %s.");
  // Both services stay unavailable until these objects go out of scope at the end of the test.
  Platform::Firewall::ScopedUnreachable firewall;
  GE::ScopedUnavailable explorer;
  const ScriptTest::RunResult run =
      Run(Script(Registration() + "<windows_firewall_add_app display_name=\"Velmora\" executable=\"missing.exe\"/>"));
  ASSERT_TRUE(run.Succeeded()) << run;
  // The loaded text's %s is filled with the expanded product name.
  EXPECT_TRUE(run.Logged("Unable to add Velmora II.")) << run;
}

}  // namespace
