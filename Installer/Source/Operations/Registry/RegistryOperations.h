#pragma once
// `registry_key` stores a text, a number or a path below the target folder
// in the system's settings (SettingsRegistry) and leaves the matching
// `remove_registry_key` record in the uninstall data; `remove_registry_key`
// deletes a value and the keys above it that became empty. Both write in
// Postflight, once the install is in place, and a failure there is only a
// warning.

#include <expat.h>

#include <cstdint>
#include <string>

#include "Engine/FileOperation.h"

class CreateRegistryKey : public FileOperation {
 public:
  enum Kind : uint32_t { kNone = 0, kString = 1, kNumber = 2, kTargetPath = 3, kTargetAlias = 4 };

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;

  InstallerStatus SetRegistryDestination(const char* value);

 private:
  std::string keyName_;
  std::string valueName_;
  uint32_t flags_ = 0;
  std::string text_;
  int32_t number_ = 0;
  uint32_t kind_ = kNone;
};

class RemoveRegistryKey : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;

 private:
  std::string key_;
  std::string value_;
  int32_t flags_ = 0;
  bool optional_ = false;
};
