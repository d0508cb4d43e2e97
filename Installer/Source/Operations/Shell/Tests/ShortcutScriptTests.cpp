/*
 * Runs small install scripts through the script harness and checks what `create_shortcut` leaves
 * behind: the link file and its fields, the messages, and the phase in which a bad script fails.
 * Most scripts put the output of Game() before the shortcut, because the conflict check accepts
 * only a target that it already knows of.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/ShellLink/ShellLink.h"
#include "TestSupport/Tools.h"
#include "Tests/ScriptHarness.h"

namespace {

class Shortcuts : public ScriptTest::ScriptFixture {
 protected:
  // The base set-up comes first. The two texts are then loaded with fixed wording, since the tests
  // compare whole messages.
  void SetUp() override {
    ScriptFixture::SetUp();
    InstallerLocalization::Instance().SetLoaded("CreatedShortcut%s", "Created shortcut %s.");
    InstallerLocalization::Instance().SetLoaded("CouldntCreateShortcut%s", "Couldn't create shortcut %s.");
  }
  // An empty file is enough as a target: the shortcut code asks whether it exists and never reads
  // it.
  static std::string Game() {
    return "<repack_into type=\"file\"><repack type=\"emptyfile\" to=\"bin\\game.exe\" size=\"0\"/></repack_into>";
  }
};

TEST_F(Shortcuts, TheLinkHoldsItsFieldsAndIsAValidDesktopEntry) {
  const ScriptTest::RunResult run =
      Run("<install><target location=\"user\">" + Game() +
          "<create_shortcut origin=\"user\" path=\"bin\\game.exe\" shortcut_name=\"Play Velmora\" "
          "tooltip=\"Play &amp; win\"/></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_TRUE(run.Logged("Created shortcut C:\\Games\\Velmora\\Play Velmora.lnk.")) << run;
  Platform::ShellLink::Link link;
  ASSERT_TRUE(Platform::ShellLink::Load("C:\\Games\\Velmora\\Play Velmora.lnk", &link));
  EXPECT_EQ(link.target, "C:\\Games\\Velmora\\bin\\game.exe");
  // The script holds "&amp;", which the XML parser turns into a plain ampersand before the
  // attribute is stored.
  EXPECT_EQ(link.description, "Play & win");
  // The target's folder, not the folder the link is in.
  EXPECT_EQ(link.workingDirectory, "C:\\Games\\Velmora\\bin\\");
  // An extra check for machines that have the tool; elsewhere it is passed over without failing
  // the test.
  if (TestSupport::HasTool("desktop-file-validate")) {
    // The link is copied because the validator expects a file name ending in ".desktop".
    const std::string copy = Host("C:\\entry.desktop");
    TestSupport::WriteHostFile(copy, TestSupport::ReadHostFile(Host("C:\\Games\\Velmora\\Play Velmora.lnk")));
    EXPECT_EQ(std::system(("desktop-file-validate '" + copy + "'").c_str()), 0);
  }
}

// Both passes name the same link with different tooltips, so the description shows which one was
// written. The first operation must give way in Postflight when the manager reports a later
// change.
TEST_F(Shortcuts, OfTwoShortcutsToOneLinkTheLaterWrites) {
  const ScriptTest::RunResult run =
      Run("<multipass_install><pass/><target location=\"user\">" + Game() +
          "<create_shortcut origin=\"user\" path=\"bin\\game.exe\" shortcut_name=\"Play\" tooltip=\"first\"/>"
          "</target><pass/><target location=\"user\">"
          "<create_shortcut origin=\"user\" path=\"bin\\game.exe\" shortcut_name=\"Play\" tooltip=\"second\"/>"
          "</target></multipass_install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  Platform::ShellLink::Link link;
  ASSERT_TRUE(Platform::ShellLink::Load("C:\\Games\\Velmora\\Play.lnk", &link));
  EXPECT_EQ(link.description, "second");
}

// With no earlier install to point to, the uninstall folder has to come out as the target
// location, where Game() has just put the file.
TEST_F(Shortcuts, OriginUninstallOnAFreshInstallIsTheInstallLocation) {
  const ScriptTest::RunResult run =
      Run("<install><target location=\"user\">" + Game() +
          "<create_shortcut origin=\"uninstall\" path=\"bin\\game.exe\" shortcut_name=\"Remove\"/>"
          "</target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  Platform::ShellLink::Link link;
  ASSERT_TRUE(Platform::ShellLink::Load("C:\\Games\\Velmora\\Remove.lnk", &link));
  EXPECT_EQ(link.target, "C:\\Games\\Velmora\\bin\\game.exe");
}

// Runs three scripts: a missing target, the same one marked optional, and a link name that climbs
// out of the target folder. The two that are not optional must stop in the conflict check, before
// anything is written.
TEST_F(Shortcuts, AMissingTargetFailsTheCheckUnlessOptional) {
  ScriptTest::RunResult run =
      Run("<install><target location=\"user\">"
          "<create_shortcut origin=\"user\" path=\"nothere.exe\" shortcut_name=\"Play\"/></target></install>");
  EXPECT_EQ(run.failedPhase, "conflict check") << run;
  // The text joins two messages: the first names the full link path, the second only the target's
  // file name.
  EXPECT_TRUE(run.Recorded(InstallerStatus::kError,
                           "Couldn't create shortcut C:\\Games\\Velmora\\Play.lnk. File nothere.exe not found."))
      << run;
  run =
      Run("<install><target location=\"user\">"
          "<create_shortcut origin=\"user\" path=\"nothere.exe\" shortcut_name=\"Play\" optional=\"1\"/>"
          "</target></install>");
  EXPECT_TRUE(run.Succeeded()) << run;
  // Success alone would not show that the link was left out, so the disk is checked too.
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\Play.lnk"));
  // A name that leaves the target folder is refused like any file's.
  run = Run("<install><target location=\"user\">" + Game() +
            "<create_shortcut origin=\"user\" path=\"bin\\game.exe\" shortcut_name=\"..\\..\\Play\"/>"
            "</target></install>");
  EXPECT_EQ(run.failedPhase, "conflict check") << run;
  // Two levels up from C:\Games\Velmora is C:\, so this is where the link would have landed.
  EXPECT_FALSE(Exists("C:\\Play.lnk"));
}

// Covers the case where the state allows desktop shortcuts, so Skipped() is false. The link still
// lands in the script's target folder: the attribute decides only whether it is made, not where.
TEST_F(Shortcuts, DesktopShortcutsFollowTheStateFlag) {
  const std::string script = "<install><target location=\"user\">" + Game() +
                             "<create_shortcut origin=\"user\" path=\"bin\\game.exe\" shortcut_name=\"Desk\" "
                             "is_desktop_shortcut=\"1\"/></target></install>";
  ASSERT_TRUE(Run(script).Succeeded());
  EXPECT_TRUE(Exists("C:\\Games\\Velmora\\Desk.lnk"));
}

}  // namespace
