// update_uninstall_data: the old file's entries kept, the deleted ones
// dropped, the new ones added; a rewrite that fails keeps the old bytes.
#include <gtest/gtest.h>

#include <optional>

#include "TestSupport/FileLayers/FileLayers.h"
#include "TestSupport/Tools.h"
#include "Uninstall/Tests/FixtureInstall.h"

namespace {

// Opens the old files as well as the expected ones, so its CR LF has to match what the line writer
// puts after the declaration.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

class Rewrite : public FixtureTest::FixtureInstall {
 protected:
  void SetUp() override {
    FixtureInstall::SetUp();
    InstallerProductData::Instance().SetLoaded("BaseUninstallRegistryKey", "Velmora II");
  }
  void WriteOld(std::string_view content) {
    const std::string host = HostD("D:\\Games\\X\\Uninstall.xml");
    // The fixture creates only the root of drive D:, so the install folder has to be made before
    // an old file can be placed in it.
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    TestSupport::WriteHostFile(host, content);
  }
  std::string ReadNew() { return TestSupport::ReadHostFile(HostD("D:\\Games\\X\\Uninstall.xml")); }
};

// The parser reports a self-closed root as a start directly followed by an end. The root's tag is
// then still open when the records are due, and the rewrite has to close it with a plain bracket
// instead of ending the element there.
TEST_F(Rewrite, AnEmptyElementRootGetsItsRecordsInside) {
  WriteOld(std::string(kDeclaration) + "<uninstall product=\"old &amp; gone\"/>\r\n");
  const ScriptTest::RunResult run =
      Run("<install><target location=\"user\"><repack_into type=\"file\">"
          "<repack type=\"emptyfile\" to=\"new.dat\" size=\"0\"/></repack_into></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  // The two spaces before the slash are the place of the uninstall settings, which are empty for a
  // normal file. Nothing follows the root's end tag, since the line end after the old root is not
  // copied.
  EXPECT_EQ(ReadNew(), std::string(kDeclaration) +
                           "<uninstall product=\"Velmora II\">\r\n"
                           "<uninstall_file path=\"D:\\Games\\X\\new.dat\"  />\r\n"
                           "</uninstall>");
}

TEST_F(Rewrite, DeletedFoldersDropTheirRecordsRewrittenFilesKeepOne) {
  std::filesystem::create_directories(HostD("D:\\Games\\X\\Old\\"));
  TestSupport::WriteHostFile(HostD("D:\\Games\\X\\Old\\a.dat"), "a");
  TestSupport::WriteHostFile(HostD("D:\\Games\\X\\keep.dat"), "k");
  // The records to be dropped spell their paths differently from the disk: one in another case,
  // one with forward slashes. Both must still match the deleted paths. The note inside the folder
  // record checks that nested content goes with its parent, and keep.dat is listed here and
  // written again by the script, so it must end up with one record.
  WriteOld(std::string(kDeclaration) +
           "<!-- written by the first install -->\r\n"
           "<uninstall product=\"old\">\r\n"
           "<localization>\r\n"
           "Hello                                             Hi &amp; bye\r\n"
           "</localization>\r\n"
           "<uninstall_file path=\"D:\\Games\\X\\keep.dat\"  />\r\n"
           "<uninstall_folder path=\"d:\\games\\x\\OLD\" type=\"recursive\"><note>inside</note></uninstall_folder>\r\n"
           "<uninstall_file path=\"D:/Games/X/Old/a.dat\"  />\r\n"
           "<uninstall_file path=\"D:\\Games\\X\\Uninstall.xml\" type=\"defer\" />\r\n"
           "<remove_registry_key key=\"K\" value=\"V\" flags=\"1\" />\r\n"
           "</uninstall>\r\n");
  const ScriptTest::RunResult run =
      Run("<install><target location=\"user\"><delete type=\"recursive_folder\" path=\"old\"/>"
          "<repack_into type=\"file\"><repack type=\"emptyfile\" to=\"keep.dat\" size=\"0\"/>"
          "<repack type=\"emptyfile\" to=\"new.dat\" size=\"0\"/></repack_into></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  // Comments and the old declaration are gone, the copied text keeps the
  // parser's LF line ends, the product is the product data's name.
  EXPECT_EQ(ReadNew(), std::string(kDeclaration) +
                           "<uninstall product=\"Velmora II\">\n"
                           "<localization>\n"
                           "Hello                                             Hi &amp; bye\n"
                           "</localization>\n"
                           "<uninstall_file path=\"D:\\Games\\X\\keep.dat\" />\n"
                           "\n"
                           "\n"
                           "<uninstall_file path=\"D:\\Games\\X\\Uninstall.xml\" type=\"defer\" />\n"
                           "<remove_registry_key key=\"K\" value=\"V\" flags=\"1\" />\n"
                           "<uninstall_file path=\"D:\\Games\\X\\new.dat\"  />\r\n"
                           "</uninstall>");
  if (TestSupport::HasTool("xmllint")) {
    EXPECT_EQ(std::system(("xmllint --noout '" + HostD("D:\\Games\\X\\Uninstall.xml") + "'").c_str()), 0);
  }
}

// With no earlier file the operation skips itself in its conflict check. The install must still
// succeed, and no empty Uninstall.xml may be left behind.
TEST_F(Rewrite, NoOldFileWritesNothing) {
  const ScriptTest::RunResult run = Run("<install><target location=\"user\"></target></install>");
  ASSERT_TRUE(run.Succeeded()) << run;
  EXPECT_FALSE(std::filesystem::exists(HostD("D:\\Games\\X\\Uninstall.xml")));
}

// A rewrite that fails (the old file no XML, the write refused) is a
// warning, and the earlier install's record survives byte for byte.
TEST_F(Rewrite, AFailedRewriteKeepsTheOldBytes) {
  struct Case {
    const char* name;
    std::string old;
    bool failWrite;
  };
  // The first three fail in the parser: text outside a root, a root that is never closed, and a
  // byte C3 that needs a continuation byte but is followed by 28. The last one parses well and
  // fails only when the result is written, so there the staged file has already been opened.
  const Case cases[] = {
      {"not XML", "this is <not xml", false},
      {"unbalanced", std::string(kDeclaration) + "<uninstall><uninstall_file path=\"x\"/>", false},
      {"bad bytes", std::string(kDeclaration) + "<uninstall product=\"\xC3\x28\"/>", false},
      {"write refused", std::string(kDeclaration) + "<uninstall product=\"old\"/>\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one install folder, so each has to put its own old file in place before it
    // runs.
    WriteOld(c.old);
    // Declared outside the callback, because the layer created there has to stay in place until
    // the run is over.
    std::optional<TestSupport::FaultFileLayer> faults;
    ScriptTest::RunOptions options;
    options.Between([&](ScriptTest::Phase phase) {
      // The layer goes in at the preload phase, so writes made before that do not use up the one
      // failure it is set to cause.
      if (c.failWrite && phase == ScriptTest::Phase::kPreload) faults.emplace().FailNthWrite(1);
    });
    const ScriptTest::RunResult run =
        Run("<install><target location=\"user\"><repack_into type=\"file\">"
            "<repack type=\"emptyfile\" to=\"new.dat\" size=\"0\"/></repack_into></target></install>",
            options);
    // Taken away before the checks and before the next case writes its old file.
    faults.reset();
    EXPECT_TRUE(run.Succeeded()) << run;
    // The run as a whole succeeds, so the failed rewrite shows only as a warning among the
    // recorded statuses.
    bool warned = false;
    for (const InstallerStatus& s : run.recorded) warned = warned || s.GetSeverity() == InstallerStatus::kWarning;
    EXPECT_TRUE(warned) << run;
    EXPECT_EQ(ReadNew(), c.old);
  }
}

}  // namespace
