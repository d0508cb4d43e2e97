// Generated sections run through the engine's phase loops with the real
// operations and conflict manager: what the delete list removes and what it
// must leave alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../Operations/Tests/ScriptHarness.h"
#include "Engine/LineTools.h"
#include "Patching/ScriptGenerator.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace {

class GeneratedInstall : public ScriptTest::ScriptFixture {
 protected:
  void TearDown() override {
    if (archive_) GrFileCloseArchive(archive_);
    ScriptFixture::TearDown();
  }
  // The patch data with the delete list, open as the generator finds it.
  void OpenDeleteList(const std::string& list) {
    WriteFile("C:\\Installer\\vm2-patch.TQX", TestSupport::Tqx::BuildArchive({{"delete.lst", list}}));
    ASSERT_TRUE(GrFileOpenArchive("C:\\Installer\\vm2-patch.TQX", 1000, 0, &archive_));
  }
  // The delete section inside a script of its own.
  std::string DeleteScript() {
    const std::string path = "C:\\Installer\\section.xml";
    LineWriter writer;
    EXPECT_FALSE(writer.Create(path).IsError());
    EXPECT_FALSE(WriteDeleteSections(writer, kInstallLocation).IsError());
    InstallerStatus closed;
    writer.Close(closed);
    return "<install>\r\n" + TestSupport::ReadHostFile(Host(path)) + "</install>\r\n";
  }
  uint32_t archive_ = 0;
};

TEST_F(GeneratedInstall, ALinkInAForcedFolderGoesAndWhatItPointsAtStays) {
  WriteFile("C:\\Outside\\keep.txt", "precious");
  WriteFile("C:\\Outside\\Deeper\\keep2.txt", "precious too");
  WriteFile("C:\\Games\\Velmora\\Old\\Maps\\a.map", "old");
  WriteFile("C:\\Games\\Velmora\\gone.txt", "old");
  std::filesystem::create_symlink(Host("C:\\Outside"), Host("C:\\Games\\Velmora\\Old\\Maps\\link"));
  std::filesystem::create_symlink(Host("C:\\Outside"), Host("C:\\Games\\Velmora\\TopLink"));
  OpenDeleteList("F:Old\r\ngone.txt\r\nTopLink\r\n");
  const std::string script = DeleteScript();
  ASSERT_NE(script.find("<delete type=\"recursive_folder\" path=\"Old\" />"), std::string::npos) << script;
  ASSERT_NE(script.find("<delete type=\"file\" path=\"TopLink\" />"), std::string::npos) << script;

  const ScriptTest::RunResult run = Run(script);
  ASSERT_TRUE(run.Succeeded()) << run << "\n" << script;
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\Old"));
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\gone.txt"));
  EXPECT_FALSE(Exists("C:\\Games\\Velmora\\TopLink"));
  EXPECT_EQ(TestSupport::ReadHostFile(Host("C:\\Outside\\keep.txt")), "precious");
  EXPECT_EQ(TestSupport::ReadHostFile(Host("C:\\Outside\\Deeper\\keep2.txt")), "precious too");
}

TEST_F(GeneratedInstall, NamesThatLookLikeMarkupAreDeletedAsTheyAre) {
  const char* names[] = {"q\"uote.txt", "amp&.txt", "lt<gt>.txt", "dash--dash.txt"};
  std::string list;
  for (const char* name : names) {
    WriteFile(std::string("C:\\Games\\Velmora\\") + name, "x");
    list += std::string(name) + "\r\n";
  }
  WriteFile("C:\\Games\\Velmora\\stays.txt", "x");
  OpenDeleteList(list);
  const ScriptTest::RunResult run = Run(DeleteScript());
  ASSERT_TRUE(run.Succeeded()) << run;
  for (const char* name : names) EXPECT_FALSE(Exists(std::string("C:\\Games\\Velmora\\") + name)) << name;
  EXPECT_TRUE(Exists("C:\\Games\\Velmora\\stays.txt"));
}

}  // namespace
