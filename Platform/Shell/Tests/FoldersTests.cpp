/*
 * Checks the folder lookups against literal Windows paths and against the host directories behind
 * them. Each test starts from its own temporary data root, so folders made by one do not satisfy
 * another. The system version and user name are set through the configuration that the lookups
 * read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Config.h"
#include "Platform/Shell/Folders.h"
#include "TestSupport/TempDir.h"

using namespace Platform;

TEST(ShellFolders, EachIdHasItsFolder) {
  struct Case {
    int id;
    const char* path;
  } cases[] = {
      {Shell::kFolderDesktop, "C:\\Users\\Ann\\Desktop"},
      {Shell::kFolderPrograms, "C:\\Users\\Ann\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
      {Shell::kFolderPersonal, "C:\\Users\\Ann\\Documents"},
      {Shell::kFolderCommonPrograms, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
      {Shell::kFolderCommonDesktop, "C:\\Users\\Public\\Desktop"},
      {Shell::kFolderLocalAppData, "C:\\Users\\Ann\\AppData\\Local"},
      {Shell::kFolderCommonAppData, "C:\\ProgramData"},
      {Shell::kFolderProgramFiles, "C:\\Program Files"},
      {Shell::kFolderProgramFilesCommon, "C:\\Program Files\\Common Files"},
  };
  for (const auto& c : cases) {
    // The root is renewed for each case because the paths nest: creating the common Programs
    // folder also makes C:\ProgramData, which its own later case expects to be absent at first.
    TestSupport::ScopedDataRoot fresh;
    Config::SetUserName("Ann");
    EXPECT_EQ(Shell::GetSpecialFolderPath(c.id, false), std::string(c.path)) << c.id;
    EXPECT_FALSE(std::filesystem::exists(*Paths::ToHostPath(c.path))) << c.path;
    EXPECT_EQ(Shell::GetSpecialFolderPath(c.id, true), std::string(c.path)) << c.id;
    EXPECT_TRUE(std::filesystem::is_directory(*Paths::ToHostPath(c.path))) << c.path;
  }
  TestSupport::ScopedDataRoot root;
  // The plain numbers are direct neighbours of mapped ids. 0x8000 | 38 is 32806: the extra bit is
  // not masked off, so the id counts as unknown although 38 alone is mapped.
  for (int unknown : {-1, 1, 3, 26, 36, 39, 0x8000 | 38}) {
    EXPECT_FALSE(Shell::GetSpecialFolderPath(unknown, true)) << unknown;
  }
  EXPECT_EQ(Shell::GetWindowsDirectory(), "C:\\Windows");
}

TEST(ShellFolders, ATestCanTakeAFolderAway) {
  TestSupport::ScopedDataRoot root;
  {
    Shell::ScopedMissingFolder missing(Shell::kFolderProgramFiles);
    { Shell::ScopedMissingFolder again(Shell::kFolderProgramFiles); }
    // The inner guard has ended by now, yet one entry for the id remains. Asking for creation does
    // not get round it.
    EXPECT_FALSE(Shell::GetSpecialFolderPath(Shell::kFolderProgramFiles, true));
    EXPECT_TRUE(Shell::GetSpecialFolderPath(Shell::kFolderProgramFilesCommon, false));
  }
  EXPECT_TRUE(Shell::GetSpecialFolderPath(Shell::kFolderProgramFiles, false));
}

TEST(ShellFolders, GameTasksFoldersFromVistaOn) {
  TestSupport::ScopedDataRoot root;
  Config::SetUserName("Ann");
  // This relies on the fresh root's default system version being 6 or later, as none has been set
  // yet.
  EXPECT_EQ(Shell::GetKnownFolderPath(Shell::kFolderIdGameTasks, false),
            std::string("C:\\Users\\Ann\\AppData\\Local\\Microsoft\\Windows\\GameExplorer"));
  EXPECT_EQ(Shell::GetKnownFolderPath(Shell::kFolderIdPublicGameTasks, true),
            std::string("C:\\ProgramData\\Microsoft\\Windows\\GameExplorer"));
  EXPECT_TRUE(std::filesystem::is_directory(root.Host("ProgramData/Microsoft/Windows/GameExplorer")));
  Shell::KnownFolderId other = Shell::kFolderIdGameTasks;
  // Changes the last byte from 0x00 to 0x01 and nothing else, so a comparison that stopped short
  // of all eight bytes would wrongly match.
  other.data4[7] ^= 1;
  EXPECT_FALSE(Shell::GetKnownFolderPath(other, false));
  Config::SetOsVersion(Config::OsVersionOf(Config::WindowsRelease::WindowsXP));
  EXPECT_FALSE(Shell::GetKnownFolderPath(Shell::kFolderIdGameTasks, false));
  Config::SetOsVersion(Config::OsVersionOf(Config::WindowsRelease::WindowsVista));
  // Vista is the lowest version that passes the major-number check.
  EXPECT_TRUE(Shell::GetKnownFolderPath(Shell::kFolderIdPublicGameTasks, false));
}
