#pragma once
// `must_exist` refuses to install unless an item is present (in the open
// archives when an archive is open on channel 0, else on the disk below
// the target path); `create_folder` declares a folder the install creates.
// Both do their work in ConflictCheck, before anything is written.

#include <expat.h>

#include <cstdint>
#include <string>

#include "Engine/FileOperation.h"
#include "Operations/ConflictSettings.h"

class MustExist : public FileOperation {
 public:
  enum ItemType : uint32_t { kUnset = 0, kFile = 1, kFolder = 2 };

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }

  InstallerStatus SetItemType(const char* value);

  const std::string& GetPath() const { return path_; }
  uint32_t GetItemType() const { return type_; }
  // What a missing item reports.
  const InstallerStatus& GetMissingStatus() const { return missing_; }

 private:
  std::string path_;
  uint32_t type_ = kUnset;
  InstallerStatus missing_;
};

class CreateFolder : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }

  const std::string& GetPath() const { return path_; }
  const UninstallInfo& GetUninstallInfo() const { return uninstall_; }
  const ConflictResolution& GetConflictResolution() const { return conflict_; }
  bool GetGrant() const { return grant_; }

 private:
  ConflictResolution conflict_;
  std::string path_;
  // The conflict manager keeps a reference: the operation outlives the run.
  UninstallInfo uninstall_;
  bool grant_ = true;
};
