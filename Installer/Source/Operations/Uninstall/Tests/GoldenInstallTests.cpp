// The fixture install against checked-in files: the uninstall data, the
// registry hives, the Games Explorer and firewall stores. Set
// CORVANE_UPDATE_GOLDEN=1 to write the files anew (then read the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Platform/Shell/Notices.h"
#include "Platform/ShellLink/ShellLink.h"
#include "TestSupport/Paths.h"
#include "TestSupport/Tools.h"
#include "Uninstall/Tests/FixtureInstall.h"

namespace {

// The golden files are looked up in the source tree, not beside the test binary, so an update run
// changes the checked-in copies themselves.
std::string GoldenPath(const std::string& name) {
  return TestSupport::SourcePath("Installer/Source/Operations/Uninstall/Tests/golden/" + name);
}

void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = GoldenPath(name);
  // The variable only has to exist: set to an empty text or to 0 it still switches to writing.
  // Nothing is compared in that mode, so an update run passes whatever the install produced.
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) {
    // Binary mode keeps the CR LF line ends as they are; text mode on Windows would turn each LF
    // into CR LF.
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // EXPECT rather than ASSERT, so one run reports each store that differs, not just the first.
  EXPECT_EQ(actual, TestSupport::ReadHostFile(path)) << name;
}

class GoldenInstall : public FixtureTest::FixtureInstall {};

TEST_F(GoldenInstall, UninstallDataAndStoresEqualTheCheckedInFiles) {
  InstallerProductData::Instance().SetLoaded("LogFileName", "Install");
  const ScriptTest::RunResult run = Run(FixtureTest::FixtureScript());
  ASSERT_TRUE(run.Succeeded()) << run;
  const std::string uninstall = TestSupport::ReadHostFile(HostD("D:\\Games\\X\\Uninstall.xml"));
  ExpectGolden("Uninstall.xml", uninstall);
  namespace Reg = Platform::Registry;
  for (Reg::Hive hive : {Reg::Hive::CurrentUser, Reg::Hive::LocalMachine, Reg::Hive::ClassesRoot})
    ExpectGolden(std::string(Reg::HiveName(hive)) + ".reg", TestSupport::ReadHostFile(Reg::HiveFilePath(hive)));
  ExpectGolden("games-explorer.txt", TestSupport::ReadHostFile(Platform::GamesExplorer::StorePath()));
  ExpectGolden("firewall.txt", TestSupport::ReadHostFile(Platform::Firewall::StorePath()));
  // The whole list is compared, so a missing notice fails the test and so does a second one.
  EXPECT_EQ(Platform::Shell::RecordedNotices(), std::vector<std::string>{"assocchanged 0x08000000 0"});

  // The file parses for a later rewrite.
  if (TestSupport::HasTool("xmllint")) {
    const std::string host = HostD("D:\\Games\\X\\Uninstall.xml");
    EXPECT_EQ(std::system(("xmllint --noout '" + host + "'").c_str()), 0);
  }
  // The values the Part names, read back from the store.
  auto text = [](Reg::Hive hive, const std::string& key, const std::string& name) {
    const auto value = Reg::ReadValue(hive, key, name);
    return value ? Reg::Utf8FromUtf16Bytes(value->data) : std::string("<none>");
  };
  // The script gives target_path as bin/game.exe; the stored value is that path joined to the
  // install location, with its slash turned into a backslash.
  EXPECT_EQ(text(Reg::Hive::CurrentUser, "Software\\Corvane Entertainment\\Velmora II", "Game"),
            "D:\\Games\\X\\bin\\game.exe");
  const auto count = Reg::ReadValue(Reg::Hive::LocalMachine, "Software\\Corvane Entertainment\\Velmora II", "Count");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->type, Reg::kTypeDword);
  // The script's dword of -1 is kept as its 32-bit pattern, four bytes of FF.
  EXPECT_EQ(count->data, std::string("\xFF\xFF\xFF\xFF", 4));
  const std::string entry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora II";
  EXPECT_EQ(text(Reg::Hive::LocalMachine, entry, "UninstallString"), "D:\\Games\\X\\Uninstall.exe");
  EXPECT_EQ(text(Reg::Hive::LocalMachine, entry, "DisplayIcon"), "D:\\Games\\X\\Velmora.exe");
  // The empty name reads the key's default value. Program and %1 are quoted separately, so a path
  // with spaces stays one argument.
  EXPECT_EQ(text(Reg::Hive::ClassesRoot, "Velmora.Save\\shell\\open\\command", ""),
            "\"D:\\Games\\X\\Velmora.exe\" \"%1\"");
  // SetUp created this key in both hives, so failing to open it shows that the install removed it.
  for (Reg::Hive hive : {Reg::Hive::LocalMachine, Reg::Hive::CurrentUser})
    EXPECT_NE(Reg::OpenKey(hive, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\Velmora II"),
              0u);
  Platform::ShellLink::Link link;
  ASSERT_TRUE(Platform::ShellLink::Load("D:\\Games\\X\\Velmora II.lnk", &link));
  EXPECT_EQ(link.target, "D:\\Games\\X\\Velmora.exe");
  EXPECT_EQ(link.workingDirectory, "D:\\Games\\X\\");
}

// Values longer than a formatted text reach the file whole: a cut could end
// inside an entity and leave a file no rewrite can read.
TEST_F(GoldenInstall, LongValuesAreWrittenWhole) {
  // 3000 entities of 5 bytes make 15000 bytes, far past the 4095 at which formatted texts are cut.
  // The script's parser decodes them to 3000 plain ampersands and the writer escapes those again,
  // so the same text can be searched for in the file.
  std::string escaped;
  for (int i = 0; i < 3000; ++i) escaped += "&amp;";
  const std::string name(5000, 'v');
  const ScriptTest::RunResult run =
      Run("<install><target location=\"user\"><create_folder path=\"Mods\" uninstall=\"recursive\" option_message=\"" +
          escaped + "\"/><registry_key where=\"user\" key_name=\"K\" value_name=\"" + name +
          "\" dword=\"1\"/></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  const std::string text = TestSupport::ReadHostFile(HostD("D:\\Games\\X\\Uninstall.xml"));
  // The search includes the closing quote and the end of the tag, so a value cut short cannot
  // match.
  EXPECT_NE(text.find("option_message=\"" + escaped + "\" />"), std::string::npos);
  EXPECT_NE(text.find("value=\"" + name + "\" flags=\"1\" />"), std::string::npos);
  if (TestSupport::HasTool("xmllint")) {
    EXPECT_EQ(std::system(("xmllint --noout '" + HostD("D:\\Games\\X\\Uninstall.xml") + "'").c_str()), 0);
  }
}

}  // namespace
