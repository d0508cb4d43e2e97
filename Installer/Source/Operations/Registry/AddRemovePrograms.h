#pragma once
// The product's entry in the list of installed programs (HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<product>"):
// `add_remove_programs` writes it after a full install, and
// `update_add_remove_programs_version` changes its displayed version after
// a patch. Windows' cached copy of the entry ("App Management\ARPCache") is
// dropped whenever the entry changes.

#include <expat.h>

#include <string>
#include <string_view>

#include "Engine/FileOperation.h"

class CreateAddRemoveProgramsEntry : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;

 private:
  std::string product_;
  std::string iconPath_;
  std::string uninstallerPath_;
};

class UpdateAddRemoveProgramsVersion : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;

 private:
  std::string product_;
  std::string version_;
};

// The parent of every entry, and of the cached copies.
extern const char kUninstallEntriesKey[];
extern const char kArpCacheKey[];

// SUCCESS, or the WARNING "{Win32_CouldNotCreateAddRemoveProgramsEntry%s}".
void WriteAddRemoveProgramsEntry(InstallerStatus& status, std::string_view name, std::string_view iconPath,
                                 std::string_view uninstallerPath, std::string_view installLocation,
                                 std::string_view version);
// True when the entry's key was created or opened; its values are then set.
bool CreateUninstallRegistryEntry(std::string_view name, std::string_view iconPath, std::string_view uninstallerPath,
                                  std::string_view installLocation, std::string_view version);
// Always SUCCESS; an entry that is not there leaves a line in the install log.
void WriteAddRemoveProgramsVersion(InstallerStatus& status, std::string_view name, std::string_view version);
// True when the entry exists (its version is then set).
bool SetUninstallEntryDisplayVersion(std::string_view name, std::string_view version);
// Deletes the cached copies of the entry in both hives; failures are ignored.
void DropArpCache(std::string_view name);
