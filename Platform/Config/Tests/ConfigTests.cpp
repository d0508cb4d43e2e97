#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Config.h"
#include "TestSupport/TempDir.h"

using namespace Platform;

TEST(DriveMap, DefaultsMapCToDataRootAndZToHostRoot) {
  Config::ResetToDefaults();
  EXPECT_EQ(Config::GetDriveFolder('c'), Config::DataRoot());
  EXPECT_EQ(Config::GetDriveFolder('Z'), std::string("/"));
  EXPECT_FALSE(Config::GetDriveFolder('Q').has_value());
  EXPECT_FALSE(Config::GetDriveFolder('1').has_value());
}

TEST(DriveMap, ToHostPathTranslatesBothSeparators) {
  TestSupport::ScopedDataRoot root;
  const std::string r = root.HostRoot();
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
  Config::SetDriveFolder('D', root.HostRoot() + "/disc");
  EXPECT_EQ(Paths::FromHostPath(root.HostRoot() + "/a/b"), "C:\\a\\b");
  EXPECT_EQ(Paths::FromHostPath(root.HostRoot() + "/disc/setup.exe"), "D:\\setup.exe");
  EXPECT_EQ(Paths::FromHostPath(root.HostRoot() + "/discs"), "C:\\discs");
  EXPECT_EQ(Paths::FromHostPath("/etc/hosts"), "Z:\\etc\\hosts");
  Config::SetDriveFolder('D', "");
  EXPECT_FALSE(Config::GetDriveFolder('D').has_value());
}

TEST(KnownFolders, LiveUnderDriveCAndAreCreatedOnRequest) {
  TestSupport::ScopedDataRoot root;
  Config::SetUserName("Tester");
  const std::string temp = Config::GetKnownFolder(Config::KnownFolder::Temp, true);
  EXPECT_EQ(temp, "C:\\Users\\Tester\\AppData\\Local\\Temp");
  EXPECT_TRUE(std::filesystem::is_directory(root.Host("Users/Tester/AppData/Local/Temp")));
  EXPECT_EQ(Config::GetKnownFolder(Config::KnownFolder::CommonAppData), "C:\\ProgramData");
}

TEST(OsVersion, EmulatesWindows7Sp1) {
  const auto v = Config::GetOsVersion();
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.platformId, 2u);
  EXPECT_EQ(Config::AnsiCodePage(), 1252u);
}
