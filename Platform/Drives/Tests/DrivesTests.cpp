/*
 * Fills the drive table with a disc, a stick and an empty CD-ROM drive, then asks for the type and
 * label of well-formed, unmapped and malformed roots.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Config.h"
#include "Platform/Drives/Drives.h"
#include "TestSupport/TempDir.h"

using namespace Platform;

TEST(Drives, TypesAndLabelsOfTheDriveTable) {
  TestSupport::ScopedDataRoot root;
  std::filesystem::create_directories(root.Host("disc"));
  Drives::InsertDisc('E', root.Host("disc"), "VELMORA_DISC1");
  // The folders for F and G are not created, unlike the one for E, so both keep their type but
  // give no label.
  Config::SetDrive('F', root.Host("stick"), Config::DriveType::Removable, "STICK");
  Config::SetDrive('G', root.Host("nodisc"), Config::DriveType::CdRom, "GONE");
  struct Case {
    const char* root;
    uint32_t type;
    std::optional<std::string> label;
  } cases[] = {
      {"C:\\", Drives::kTypeFixed, std::string("")},
      {"c:", Drives::kTypeFixed, std::string("")},
      {"E:\\", Drives::kTypeCdRom, std::string("VELMORA_DISC1")},
      {"e:/", Drives::kTypeCdRom, std::string("VELMORA_DISC1")},
      {"F:\\", Drives::kTypeRemovable, std::nullopt},  // its folder is missing: nothing inserted
      {"G:\\", Drives::kTypeCdRom, std::nullopt},
      {"Q:\\", Drives::kTypeNoRootDir, std::nullopt},
      {"E:\\setup", Drives::kTypeNoRootDir, std::nullopt},
      {"\\\\server\\share\\", Drives::kTypeNoRootDir, std::nullopt},
      {"", Drives::kTypeNoRootDir, std::nullopt},
      {"1:\\", Drives::kTypeNoRootDir, std::nullopt},
  };
  // The root is printed on failure, since all cases share these two checks.
  for (const auto& c : cases) {
    EXPECT_EQ(Drives::GetDriveType(c.root), c.type) << c.root;
    EXPECT_EQ(Drives::GetVolumeLabel(c.root), c.label) << c.root;
  }
}
