/*
 * Checks the drive map, path translation, known folders and emulated version through the public
 * functions. The configuration is shared by the whole process, so tests either reset it or work
 * inside a ScopedDataRoot, whose HostRoot() is the folder they expect C: to map to. Expected paths
 * are built from that root, which keeps them independent of the machine.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

using namespace Platform;

TEST(DriveMap, DefaultsMapCToDataRootAndZToHostRoot) {
  // Clears whatever an earlier test in the same process may have set.
  Config::ResetToDefaults();
  EXPECT_EQ(Config::GetDriveFolder('c'), Config::DataRoot());
  EXPECT_EQ(Config::GetDriveFolder('Z'), std::string("/"));
  EXPECT_FALSE(Config::GetDriveFolder('Q').has_value());
  EXPECT_FALSE(Config::GetDriveFolder('1').has_value());
}

TEST(DriveMap, ToHostPathTranslatesBothSeparators) {
  TestSupport::ScopedDataRoot root;
  const std::string r = root.HostRoot();
  // The first six inputs resolve through C: or Z:, with a bare drive giving its folder without a
  // trailing slash. The last three have no mapped letter or no colon in second place, so they give
  // no path.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"C:\\Foo\\BAR.txt", r + "/Foo/BAR.txt"},
      {"c:/Foo/bar", r + "/Foo/bar"},
      {"C:", r},
      {"C:\\", r},
      {"Z:\\usr\\include", std::string("/usr/include")},
      {"Z:\\", std::string("/")},
      {"Q:\\x", std::nullopt},
      {"\\x", std::nullopt},
      {"relative\\x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths::ToHostPath(c.in), c.out) << c.in;
}

TEST(DriveMap, FromHostPathPicksTheNarrowestDrive) {
  TestSupport::ScopedDataRoot root;
  // D: lies inside the folder of C:, so a path below it matches both drives and the longer folder
  // has to win.
  Config::SetDriveFolder('D', root.HostRoot() + "/disc");
  EXPECT_EQ(Paths::FromHostPath(root.HostRoot() + "/a/b"), "C:\\a\\b");
  EXPECT_EQ(Paths::FromHostPath(root.HostRoot() + "/disc/setup.exe"), "D:\\setup.exe");
  // "/discs" begins with the same characters as "/disc" but is another folder, so it must stay on
  // C:.
  EXPECT_EQ(Paths::FromHostPath(root.HostRoot() + "/discs"), "C:\\discs");
  EXPECT_EQ(Paths::FromHostPath("/etc/hosts"), "Z:\\etc\\hosts");
  // An empty folder unmaps the letter.
  Config::SetDriveFolder('D', "");
  EXPECT_FALSE(Config::GetDriveFolder('D').has_value());
}

TEST(KnownFolders, LiveUnderDriveCAndAreCreatedOnRequest) {
  TestSupport::ScopedDataRoot root;
  // A fixed name keeps the expected paths free of the account that runs the tests.
  Config::SetUserName("Tester");
  const std::string temp = Config::GetKnownFolder(Config::KnownFolder::Temp, true);
  EXPECT_EQ(temp, "C:\\Users\\Tester\\AppData\\Local\\Temp");
  EXPECT_TRUE(std::filesystem::is_directory(root.Host("Users/Tester/AppData/Local/Temp")));
  EXPECT_EQ(Config::GetKnownFolder(Config::KnownFolder::CommonAppData), "C:\\ProgramData");
}

TEST(OsVersion, EmulatesWindows7Sp1) {
  // Reads the version without setting it first, so a test that switches the release must restore
  // it.
  const auto v = Config::GetOsVersion();
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.platformId, 2u);
  EXPECT_EQ(Config::AnsiCodePage(), 1252u);
}

TEST(OsVersion, TestsSwitchTheEmulatedReleaseUntilReset) {
  TestSupport::ScopedDataRoot root;
  struct Case {
    Config::WindowsRelease release;
    uint32_t major, minor, platformId;
  } cases[] = {
      {Config::WindowsRelease::Windows98, 4, 10, 1}, {Config::WindowsRelease::Windows2000, 5, 0, 2},
      {Config::WindowsRelease::WindowsXP, 5, 1, 2},  {Config::WindowsRelease::WindowsVista, 6, 0, 2},
      {Config::WindowsRelease::Windows7, 6, 1, 2},
  };
  for (const auto& c : cases) {
    Config::SetOsVersion(Config::OsVersionOf(c.release));
    const auto v = Config::GetOsVersion();
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.platformId, c.platformId);
  }
  // The loop ends on Windows 7, which equals the defaults, so another release is set first to give
  // the reset something to undo.
  Config::SetOsVersion(Config::OsVersionOf(Config::WindowsRelease::WindowsXP));
  Config::ResetToDefaults();
  EXPECT_EQ(Config::GetOsVersion().major, 6u);
  EXPECT_EQ(Config::GetOsVersion().minor, 1u);
}

TEST(MachineState, RootLivesInsideTheDataRootAndFollowsIt) {
  TestSupport::ScopedDataRoot root;
  EXPECT_EQ(Config::MachineStateRoot(), root.HostRoot() + "/.machine-state");
  {
    // A second root takes over while it is alive, and the state root must move with it although
    // nothing sets it directly.
    TestSupport::ScopedDataRoot other;
    EXPECT_EQ(Config::MachineStateRoot(), other.HostRoot() + "/.machine-state");
  }
}

TEST(DriveTable, TypesAndLabelsExtendTheDriveMap) {
  TestSupport::ScopedDataRoot root;
  auto c = Config::GetDrive('C');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, Config::DriveType::Fixed);
  EXPECT_EQ(c->label, "");
  // The lower-case letter and the trailing slash are deliberate: the entry must be found under 'E'
  // with the slash trimmed.
  Config::SetDrive('e', root.HostRoot() + "/disc1/", Config::DriveType::CdRom, "VELMORA_1");
  auto e = Config::GetDrive('E');
  ASSERT_TRUE(e);
  EXPECT_EQ(e->hostFolder, root.HostRoot() + "/disc1");
  EXPECT_EQ(e->type, Config::DriveType::CdRom);
  EXPECT_EQ(e->label, "VELMORA_1");
  EXPECT_EQ(Config::GetDriveFolder('E'), root.HostRoot() + "/disc1");
  // Remapping the folder keeps what the drive is.
  Config::SetDriveFolder('E', root.HostRoot() + "/disc2");
  e = Config::GetDrive('E');
  EXPECT_EQ(e->type, Config::DriveType::CdRom);
  EXPECT_EQ(e->label, "VELMORA_1");
  // F: was not mapped before, so this takes the branch that makes a new fixed drive, not the one
  // that keeps an old type.
  Config::SetDriveFolder('F', root.HostRoot() + "/f");
  EXPECT_EQ(Config::GetDrive('F')->type, Config::DriveType::Fixed);
  // An empty folder removes the entry whatever type is passed with it.
  Config::SetDrive('E', "", Config::DriveType::CdRom, "");
  EXPECT_FALSE(Config::GetDrive('E'));
  EXPECT_FALSE(Config::GetDrive('!'));
  // The reset clears the whole table before it maps C: and Z:, so F: goes too.
  Config::ResetToDefaults();
  EXPECT_FALSE(Config::GetDrive('F'));
}

TEST(KnownFolders, CommonFilesAndGameTasksFolders) {
  TestSupport::ScopedDataRoot root;
  Config::SetUserName("Tester");
  EXPECT_EQ(Config::GetKnownFolder(Config::KnownFolder::CommonFiles), "C:\\Program Files\\Common Files");
  // This folder contains the user name, while the public one below sits under ProgramData and does
  // not.
  EXPECT_EQ(Config::GetKnownFolder(Config::KnownFolder::GameTasks),
            "C:\\Users\\Tester\\AppData\\Local\\Microsoft\\Windows\\GameExplorer");
  EXPECT_EQ(Config::GetKnownFolder(Config::KnownFolder::PublicGameTasks),
            "C:\\ProgramData\\Microsoft\\Windows\\GameExplorer");
}
