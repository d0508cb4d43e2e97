// Generated sections run through the engine's phase loops with the real
// operations and conflict manager: what the delete list removes and what it
// must leave alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../Operations/Tests/ScriptHarness.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallMedia.h"
#include "Engine/LineTools.h"
#include "Engine/TQXArchive.h"
#include "Patching/ScriptGenerator.h"
#include "PlanningFixture.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Signing/SignedArchives.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

namespace SignedArchives = TestSupport::Signing;

// Runs one delete list from text to result. OpenDeleteList must come before DeleteScript: the
// archive handle is not passed to WriteDeleteSections, which has to find the list in an archive
// that is already open. The test then gives the returned script to Run and looks at the disk.
class GeneratedInstall : public ScriptTest::ScriptFixture {
 protected:
  void TearDown() override {
    // Zero means that no list was opened, so there is nothing to close.
    if (archive_) GrFileCloseArchive(archive_);
    ScriptFixture::TearDown();
  }
  // The patch data with the delete list, open as the generator finds it.
  void OpenDeleteList(const std::string& list) {
    WriteFile("C:\\Installer\\vm2-patch.TQX", TestSupport::Tqx::BuildArchive({{"delete.lst", list}}));
    // A failed ASSERT in a helper leaves the helper but not the calling test, which goes on
    // without an archive.
    ASSERT_TRUE(GrFileOpenArchive("C:\\Installer\\vm2-patch.TQX", 1000, 0, &archive_));
  }
  // The delete section inside a script of its own.
  std::string DeleteScript() {
    const std::string path = "C:\\Installer\\section.xml";
    LineWriter writer;
    EXPECT_FALSE(writer.Create(path).IsError());
    EXPECT_FALSE(WriteDeleteSections(writer, kInstallLocation).IsError());
    InstallerStatus closed;
    // The writer is closed before the file is read back, so the script is taken from a finished
    // file.
    writer.Close(closed);
    // The generated section has no root element of its own, so it is wrapped in one to make a
    // complete script.
    return "<install>\r\n" + TestSupport::ReadHostFile(Host(path)) + "</install>\r\n";
  }
  uint32_t archive_ = 0;
};

TEST_F(GeneratedInstall, ALinkInAForcedFolderGoesAndWhatItPointsAtStays) {
  WriteFile("C:\\Outside\\keep.txt", "precious");
  WriteFile("C:\\Outside\\Deeper\\keep2.txt", "precious too");
  WriteFile("C:\\Games\\Velmora\\Old\\Maps\\a.map", "old");
  WriteFile("C:\\Games\\Velmora\\gone.txt", "old");
  // One link lies inside a folder that is deleted whole and the other directly in the install
  // folder, so both ways of deleting meet a link to a folder outside.
  std::filesystem::create_symlink(Host("C:\\Outside"), Host("C:\\Games\\Velmora\\Old\\Maps\\link"));
  std::filesystem::create_symlink(Host("C:\\Outside"), Host("C:\\Games\\Velmora\\TopLink"));
  // The "F:" prefix asks for the folder with everything in it and comes out as a recursive_folder
  // delete; a plain line such as "TopLink" comes out as a file delete. The script text is checked
  // first, so that the run below is known to exercise both.
  OpenDeleteList("F:Old\r\ngone.txt\r\nTopLink\r\n");
  const std::string script = DeleteScript();
  ASSERT_NE(script.find("<delete type=\"recursive_folder\" path=\"Old\" />"), std::string::npos) << script;
  ASSERT_NE(script.find("<delete type=\"file\" path=\"TopLink\" />"), std::string::npos) << script;

  const ScriptTest::RunResult run = Run(script);
  ASSERT_TRUE(run.Succeeded()) << run << "\n" << script;
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\Old"));
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\gone.txt"));
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\TopLink"));
  // Following either link would have emptied the outside folder, so both its files, including the
  // one a level deeper, must still hold their text.
  EXPECT_EQ(TestSupport::ReadHostFile(Host("C:\\Outside\\keep.txt")), "precious");
  EXPECT_EQ(TestSupport::ReadHostFile(Host("C:\\Outside\\Deeper\\keep2.txt")), "precious too");
}

TEST_F(GeneratedInstall, NamesThatLookLikeMarkupAreDeletedAsTheyAre) {
  // Each name holds characters that mean something in XML: a quote ends an attribute, an ampersand
  // starts an entity, angle brackets mark tags and a double dash is not allowed in a comment.
  // Every name must come through the script and back unchanged for its file to be found.
  const char* names[] = {"q\"uote.txt", "amp&.txt", "lt<gt>.txt", "dash--dash.txt"};
  std::string list;
  for (const char* name : names) {
    WriteFile(std::string("C:\\Games\\Velmora\\") + name, "x");
    list += std::string(name) + "\r\n";
  }
  // Not on the list, so it shows that the run deletes by name and does not clear the folder.
  WriteFile("C:\\Games\\Velmora\\stays.txt", "x");
  OpenDeleteList(list);
  const ScriptTest::RunResult run = Run(DeleteScript());
  ASSERT_TRUE(run.Succeeded()) << run;
  for (const char* name : names) EXPECT_FALSE(Exists(std::string("C:\\Games\\Velmora\\") + name)) << name;
  EXPECT_TRUE(Exists("C:\\Games\\Velmora\\stays.txt"));
}

// The generated script of a patch scenario, installed: every file and every
// archive entry is the new version afterwards.
class GeneratedPatchInstall : public GeneratedInstall {
 protected:
  // Ends in a backslash, so relative names are appended directly.
  static constexpr const char* kGame = "C:\\Games\\Velmora II\\";
  // The planning data, backup listings, startup values and symbols live outside the fixture and
  // outlast a test, so they are reset before use and most of them again in TearDown.
  // InternalArchive is given the path at which SignedPatch later writes the patch data; the file
  // has to be there by the time the generator runs.
  void SetUp() override {
    GeneratedInstall::SetUp();
    PlanningTest::ForgetPlanning();
    ForgetBackupListings();
    TempDataFolder::Instance().Reset();
    StartupValues::Instance().SetBootstrapPath(kGame);
    Symbols::Instance().SetLoaded("InternalArchive", std::string(kGame) + "vm2-patch.TQX");
  }
  // Archives opened by Entry are closed first, and the base class comes last, after the shared
  // state has been put back for the next test in the same process.
  void TearDown() override {
    for (uint32_t h : opened_) GrFileCloseArchive(h);
    InstallLog::Instance().RegisterTitleFormatter(nullptr);
    ForgetBackupListings();
    TempDataFolder::Instance().Reset();
    PlanningTest::ForgetPlanning();
    SetPatchSignatureKey("");
    GeneratedInstall::TearDown();
  }
  void Game(const std::string& relative, const std::string& bytes) { WriteFile(kGame + relative, bytes); }
  void GameArchive(const std::string& relative, const std::vector<TestSupport::Tqx::BuildFile>& files) {
    Game(relative, TestSupport::Tqx::BuildArchive(files));
  }
  // An entry of an installed archive, "<missing>" when it has none.
  std::string Entry(const std::string& archive, const std::string& name) {
    // Each call opens the archive again and leaves the handle in opened_ for TearDown. Failures
    // come back as marker text instead of an error, so a failed comparison tells a missing archive
    // from a missing entry.
    uint32_t h = 0;
    if (!GrFileOpenArchive((kGame + archive).c_str(), 50000, 0, &h)) return "<no archive>";
    opened_.push_back(h);
    std::vector<uint8_t> bytes;
    if (ReadArchivedFile(name, h, bytes).IsError()) return "<missing>";
    return std::string(bytes.begin(), bytes.end());
  }
  std::string Disk(const std::string& relative) {
    return Exists(kGame + relative) ? TestSupport::ReadHostFile(Host(kGame + relative)) : "<missing>";
  }
  // The signature is appended behind the finished archive. Its key and the name "Velmora" must be
  // the same pair that the test passes to SetPatchSignatureKey.
  void SignedPatch(const std::vector<TestSupport::Tqx::BuildFile>& files) {
    Game("vm2-patch.TQX", SignedArchives::AppendStrong(TestSupport::Tqx::BuildArchive(files),
                                                       SignedArchives::OtherStrongKey(), "Velmora"));
  }
  std::vector<uint32_t> opened_;
  SignedArchives::ScopedKeySetting keys_;
};

// Sets up an installed game at build 90 and signed patch data for build 100, generates the script,
// runs it and compares disk files and archive entries. The old files have text starting with "v1"
// and the new ones "v2", so a failed comparison shows at once which side a file came from.
TEST_F(GeneratedPatchInstall, InstallingTheScriptLeavesVersionTwoAndRebuildsTheBackup) {
  GameArchive("Mods/Core.VM2Mod/Base.VM2Data", {{"data\\unit.txt", "v1 unit"}, {"data\\gone.txt", "x"}});
  GameArchive("Mods/Core.VM2Mod/Base.VM2Assets", {{"art\\tree.dds", "v1 tree"}});
  // This entry is in the old patch archive but not in the patch data, so it can reach the build
  // 100 archive only by being carried over.
  GameArchive("Versions/Base90/Patch.VM2Archive", {{"old\\carried.txt", "carried"}});
  // One of the two entries is replaced by the patch and the other is not, so the rebuilt backup
  // has to mix new and old content.
  GameArchive("Mods/Core.VM2Mod/Backup.TQX", {{"Bin\\game.dll", "v1 dll"}, {"Bin\\kept.dll", "k"}});
  GameArchive("Mods/Core.VM2Mod/Base.TQX", {{"Versions\\Base90\\VM2.exe", "v1 exe"}});
  Game("Velmora II.exe", "program");
  Game("Bin/game.dll", "v1 dll");
  Game("Bin/kept.dll", "k");
  // The program for build 100 is already on disk with foreign content. It is named in revert.lst
  // and in patch.lst, and must end up as "v2 exe".
  Game("Versions/Base100/VM2.exe", "modded");
  Game("Bin/game.dll.0badf00d.Trash", "left over");
  std::filesystem::create_directories(Host(std::string(kGame) + "Old"));
  // Patch data that is no patch is the new file itself.
  // Signed with the test's key, which the script names.
  SetPatchSignatureKey(SignedArchives::SignatureValue(SignedArchives::OtherStrongKey(), "Velmora"));
  SignedPatch({{"patch.cmd",
                "SourceBaseBuildNumber 90\r\nDestBaseBuildNumber 100\r\nTargetVersion 1.0.0.100\r\n"
                "PatchVersion Velmora II 1.0.0.100\r\n"},
               {"patch.lst",
                "data\\unit.txt;p\\unit.bsd;base\r\nart\\new.dds;p\\new.dds;base\r\nD:data\\gone.txt;base\r\n"
                "Bin\\game.dll;p\\game.bsd;base\r\nBin\\fresh.dll;p\\fresh.dll;base\r\n"
                "Versions\\Base100\\VM2.exe;p\\exe.bsd;base\r\n"},
               {"revert.lst", "Versions\\Base100\\VM2.exe;base\r\n"},
               {"hdfiles.lst", "Bin\\game.dll;base\r\nBin\\fresh.dll;base\r\nVersions\\Base100\\VM2.exe;base\r\n"},
               {"delete.lst", "Old\r\n"},
               {"Patch.html", "<p>notes</p>"},
               {"p\\unit.bsd", "v2 unit"},
               {"p\\new.dds", "v2 new"},
               {"p\\game.bsd", "v2 dll"},
               {"p\\fresh.dll", "v2 fresh"},
               {"p\\exe.bsd", "v2 exe"}});
  // The script is not returned by the generator but left in the temporary data folder, from where
  // it is read back and run. Both steps are asserted, since running an absent or partial script
  // would tell nothing.
  const InstallerStatus generated = PatchScriptGenerator();
  ASSERT_FALSE(generated.IsError()) << generated;
  std::vector<uint8_t> bytes;
  ASSERT_FALSE(ReadDiskFile(GetTempDataFolder() + "\\InstallerFileList.xml", bytes).IsError());
  const std::string script(bytes.begin(), bytes.end());

  const ScriptTest::RunResult run = Run(script);
  ASSERT_TRUE(run.Succeeded()) << run << "\n" << script;
  EXPECT_EQ(Disk("Bin/game.dll"), "v2 dll");
  EXPECT_EQ(Disk("Bin/fresh.dll"), "v2 fresh");
  EXPECT_EQ(Disk("Versions/Base100/VM2.exe"), "v2 exe");
  EXPECT_EQ(Disk("Patch.html"), "<p>notes</p>");
  // Nothing in the lists names this leftover, yet the install has to clear it away.
  EXPECT_EQ(Disk("Bin/game.dll.0badf00d.Trash"), "<missing>");
  EXPECT_FALSE(Exists(std::string(kGame) + "Old"));
  const std::string patch = "Versions\\Base100\\patch.VM2Archive";
  EXPECT_EQ(Entry(patch, "data\\unit.txt"), "v2 unit");
  EXPECT_EQ(Entry(patch, "art\\new.dds"), "v2 new");
  EXPECT_EQ(Entry(patch, "old\\carried.txt"), "carried");
  EXPECT_EQ(Entry(patch, "data\\gone.txt"), "<missing>") << "a delete marker hides it";
  // The backup archive is rebuilt from its own entries and the new disk files.
  const std::string backup = "Mods\\Core.VM2Mod\\Backup.TQX";
  // The three entries cover the cases of the rebuild: game.dll is replaced, kept.dll is taken over
  // from the old backup, and fresh.dll is added although the old backup had no such entry.
  EXPECT_EQ(Entry(backup, "Bin\\game.dll"), "v2 dll");
  EXPECT_EQ(Entry(backup, "Bin\\kept.dll"), "k");
  EXPECT_EQ(Entry(backup, "Bin\\fresh.dll"), "v2 fresh");
}

}  // namespace
