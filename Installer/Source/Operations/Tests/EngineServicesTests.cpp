/*
 * Checks that RegisterEngineSystemServices puts an implementation behind GetSystemServices that
 * follows the platform's state: administrator right, Windows release, folders, drives and
 * registry. The state changes step by step within the one test, so each expectation depends on the
 * lines before it. The registration is process-wide and is replaced with null at the end.
 */
#include <gtest/gtest.h>

#include "Engine/SystemServices.h"
#include "Operations/EngineServices.h"
#include "Operations/SettingsRegistry.h"
#include "Platform/Config.h"
#include "Platform/Shell/Folders.h"
#include "Platform/UserRights/UserRights.h"
#include "TestSupport/TempDir.h"

TEST(EngineServices, TheEngineAsksTheOperations) {
  TestSupport::ScopedDataRoot root;
  RegisterEngineSystemServices();
  SystemServices& services = GetSystemServices();
  {
    Platform::UserRights::ScopedAdministrator admin(true);
    EXPECT_TRUE(services.IsUserAdmin());
  }
  {
    Platform::UserRights::ScopedAdministrator admin(false);
    EXPECT_FALSE(services.IsUserAdmin());
  }
  EXPECT_TRUE(services.IsWindowsVistaOrLater());
  Platform::Config::SetOsVersion(Platform::Config::OsVersionOf(Platform::Config::WindowsRelease::WindowsXP));
  EXPECT_FALSE(services.IsWindowsVistaOrLater());
  EXPECT_EQ(services.GetProgramFilesFolder(), "C:\\Program Files\\");
  {
    Platform::Shell::ScopedMissingFolder none(Platform::Shell::kFolderProgramFiles);
    EXPECT_EQ(services.GetProgramFilesFolder(), "");
  }
  TestSupport::WriteHostFile(root.Host("disc/check.txt"), "x");
  Platform::Config::SetDrive('E', root.Host("disc"), Platform::Config::DriveType::CdRom, "DISC");
  std::string drive;
  // The drive was labelled "DISC" and is asked for as "disc"; it is still found.
  EXPECT_TRUE(services.FindDiscDrive("disc", "check.txt", &drive));
  EXPECT_EQ(drive, "E:\\");
  EXPECT_TRUE(services.IsOnRemovableMedia("E:\\check.txt"));
  EXPECT_FALSE(services.IsOnRemovableMedia("C:\\check.txt"));
  // A text of 4096 three-byte characters comes back whole.
  std::string text;
  for (int i = 0; i < 4096; ++i) text += "\xE2\x82\xAC";
  ASSERT_TRUE(SettingsRegistry::SaveString("Velmora II", "Long", 0, text, false));
  std::string read;
  // Flag 1 limits the read to the user's hive, where the save with flags 0 put the value. The text
  // is 4096 * 3 = 12288 bytes long.
  EXPECT_TRUE(services.LoadSettingsString("Velmora II", "Long", 1, &read));
  EXPECT_EQ(read, text);
  EXPECT_FALSE(services.LoadSettingsString("Velmora II", "Missing", 1, &read));
  RegisterSystemServices(nullptr);
}
