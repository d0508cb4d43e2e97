#pragma once
// `delete`: one file or folder below the target path (or the source path)
// is removed when the install is put into place. The whole work is the
// registration with the conflict manager in ConflictCheck; nothing on the
// disk changes before the staged changes are applied, so a failed or
// cancelled install leaves the object where it was.

#include <expat.h>

#include <cstdint>
#include <string>

#include "Engine/FileOperation.h"

class DeleteFile : public FileOperation {
 public:
  enum Type : uint32_t { kFile = 0, kFolder = 1, kRecursiveFolder = 2 };

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }

  InstallerStatus SetType(const char* value);
  InstallerStatus SetWarning(const char* value);

  const std::string& GetPath() const { return path_; }
  uint32_t GetType() const { return type_; }
  bool IsOptional() const { return optional_; }
  bool UsesSourcePath() const { return useSourcePath_; }
  const InstallerStatus& GetWarning() const { return warning_; }

 private:
  std::string path_;
  InstallerStatus warning_;
  bool optional_ = false;
  bool useSourcePath_ = false;
  uint32_t type_ = kFile;
};
