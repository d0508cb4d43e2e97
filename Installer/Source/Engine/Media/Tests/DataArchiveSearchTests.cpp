/*
 * Tests which data archive FindDataArchive leaves open, how tome texts expand and how a disc is
 * found by its volume label. The fixture writes an installer program with or without an archive
 * appended, and the tests put further archives beside it. The candidate test is a table: each row
 * lays out the folder anew, runs one search, and compares the path tried, the archive kept and the
 * process-wide list of open archives.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "MediaFixture.h"

namespace {

using Platform::Config::DriveType;

const std::string kLocalization = "<localization>A 1\n</localization>";

class DataArchiveSearchTest : public MediaTest {
 protected:
  // The installer program: a real executable with the archive (when given)
  // appended at the next 512-byte boundary.
  void WriteProgram(const std::string& archive) {
    // This program exits with 0, which ProgramWithAppendedArchiveStillRuns depends on.
    std::string program = TestSupport::ReadHostFile("/bin/true");
    if (!archive.empty()) {
      // Rounds up to a multiple of 512: 1000 bytes become 1024, and 1024 stay 1024.
      program.resize((program.size() + 511) / 512 * 512, '\0');
      program += archive;
    }
    const std::string host = root_.Host("Installer\\installer");
    TestSupport::WriteHostFile(host, program);
    // Execute permission is set explicitly because one test runs the program.
    ASSERT_EQ(chmod(host.c_str(), 0755), 0);
  }
};

TEST_F(DataArchiveSearchTest, Candidates) {
  // Three archives cover the check in HoldsDataFiles: either file alone is enough, and readme.txt
  // counts for nothing.
  const std::string withLocalization =
      TestSupport::Tqx::BuildArchive({{"InstallCD\\Unpack\\Localization.xml", kLocalization}});
  const std::string withPatch = TestSupport::Tqx::BuildArchive({{"patch.cmd", "Patch"}});
  const std::string withNeither = TestSupport::Tqx::BuildArchive({{"readme.txt", "x"}});
  struct Row {
    const char* label;
    std::string appended;                                     // archive appended to the program ("" none)
    std::vector<std::pair<std::string, std::string>> beside;  // file name, archive bytes
    DataArchiveOptions options;
    std::string kept;  // "" when none stays open
    std::string path;  // the last path tried
  };
  // The appended archive wins over the files beside it, patch goes before final, and an archive
  // with neither file is passed over. An opt-out archive needs the localization file, so patch.cmd
  // alone leaves it closed, while a patch list name is opened whatever it holds and its second
  // entry is not tried.
  const std::vector<Row> rows = {
      {"appended archive",
       withLocalization,
       {{"vm2-patch.TQX", withPatch}},
       {},
       "C:\\Installer\\installer",
       "C:\\Installer\\installer"},
      {"patch before final",
       "",
       {{"vm2-patch.TQX", withPatch}, {"vm2-final.TQX", withLocalization}},
       {},
       "C:\\Installer\\vm2-patch.TQX",
       "C:\\Installer\\vm2-patch.TQX"},
      {"neither file is closed again",
       withNeither,
       {{"vm2-patch.TQX", withNeither}, {"vm2-final.TQX", withLocalization}},
       {},
       "C:\\Installer\\vm2-final.TQX",
       "C:\\Installer\\vm2-final.TQX"},
      {"nothing qualifies", withNeither, {{"vm2-final.TQX", withNeither}}, {}, "", "C:\\Installer\\vm2-final.TQX"},
      {"names in any case",
       "",
       {{"VM2-PATCH.tqx", withPatch}},
       {},
       "C:\\Installer\\vm2-patch.TQX",
       "C:\\Installer\\vm2-patch.TQX"},
      {"optout with localization",
       withLocalization,
       {{"mine.tqx", withLocalization}},
       {"mine.tqx", {}},
       "C:\\Installer\\mine.tqx",
       "C:\\Installer\\mine.tqx"},
      {"optout without localization",
       withLocalization,
       {{"mine.tqx", withPatch}},
       {"mine.tqx", {}},
       "",
       "C:\\Installer\\mine.tqx"},
      {"patchlist taken as it is",
       withLocalization,
       {{"p1.tqx", withNeither}},
       {"", {"p1.tqx", "p2.tqx"}},
       "C:\\Installer\\p1.tqx",
       "C:\\Installer\\p1.tqx"},
      {"patchlist missing", withLocalization, {}, {"", {"gone.tqx"}}, "", "C:\\Installer\\gone.tqx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Clears the files of the row before, which could otherwise satisfy this one.
    std::filesystem::remove_all(root_.Host("Installer"));
    WriteProgram(row.appended);
    for (const auto& [name, bytes] : row.beside) Write("Installer\\" + name, bytes);
    InstallerTomeSymbolTable tome("C:\\Installer\\installer", "C:\\Installer\\");
    TQXArchive archive;
    std::string path;
    FindDataArchive(archive, path, tome, row.options);
    EXPECT_EQ(path, row.path);
    // An empty kept means nothing may stay open. The path is compared in either case, since it
    // names the last try.
    EXPECT_EQ(archive.IsOpen(), !row.kept.empty());
    if (archive.IsOpen()) {
      std::string opened = archive.GetDisplayName();
      // The library reports the name as found on disk.
      for (char& c : opened) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string kept = row.kept;
      for (char& c : kept) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(opened, kept);
      archive.Close();
    }
    // Nothing else stayed in the process-wide list.
    EXPECT_EQ(FindOpenArchive(0), 0u);
  }
}

TEST_F(DataArchiveSearchTest, ProgramWithAppendedArchiveStillRuns) {
  WriteProgram(TestSupport::Tqx::BuildArchive({{"InstallCD\\Unpack\\Localization.xml", kLocalization}}));
  const std::string host = root_.Host("Installer\\installer");
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  // Appended bytes must not keep the program from loading and running; the quotes keep a host path
  // with spaces in one piece.
  EXPECT_EQ(std::system(("'" + host + "'").c_str()), 0);
  InstallerTomeSymbolTable tome("C:\\Installer\\installer", "C:\\Installer\\");
  TQXArchive archive;
  std::string path;
  FindDataArchive(archive, path, tome, {});
  ASSERT_TRUE(archive.IsOpen());
  EXPECT_FALSE(LocateInstallerFileInArchive(archive.GetHandle(), "Localization.xml").empty());
}

TEST_F(DataArchiveSearchTest, TomeTable) {
  InstallerTomeSymbolTable tome("C:\\Setup\\setup.exe", "C:\\Setup\\");
  EXPECT_EQ(tome.Expand("{BootstrapPath}vm2-patch.TQX"), "C:\\Setup\\vm2-patch.TQX");
  EXPECT_EQ(tome.Expand("{BootstrapEXE}"), "C:\\Setup\\setup.exe");
  // The unknown symbol becomes a question mark and the text after it stays.
  EXPECT_EQ(tome.Expand("{Bundle}standalone.TQX"), "?standalone.TQX");
  // A candidate naming an unknown symbol is skipped, not opened.
  InstallerTomeSymbolTable empty("", "");
  TQXArchive archive;
  std::string path;
  FindDataArchive(archive, path, empty, {});
  EXPECT_FALSE(archive.IsOpen());
}

TEST_F(DataArchiveSearchTest, MediaVolume) {
  Write("media\\disc1\\setup.tqx", "x");
  Write("media\\plain\\setup.tqx", "x");
  Platform::Config::SetDrive('D', root_.Host("media\\plain"), DriveType::CdRom, "");
  Platform::Config::SetDrive('E', root_.Host("media\\disc1"), DriveType::CdRom, "GAMEDISC1");
  // The label is matched without regard to case, and the drive comes back with its trailing
  // separator.
  EXPECT_EQ(FindMediaVolume("gamedisc1", "setup.tqx"), "E:\\");
  EXPECT_EQ(FindMediaVolume("", "setup.tqx"), "E:\\");  // never the drive without a label
  // Label and file must both fit: the first lookup fails by the label, the second by the file.
  EXPECT_EQ(FindMediaVolume("GAMEDISC2", "setup.tqx"), "");
  EXPECT_EQ(FindMediaVolume("GAMEDISC1", "other.tqx"), "");
  RegisterSystemServices(nullptr);  // the built-in answer finds no disc
  EXPECT_EQ(FindMediaVolume("GAMEDISC1", "setup.tqx"), "");
}

}  // namespace
