#pragma once
// `create_shortcut` makes a shell link in the current target folder to a
// file below the source path, the install location or the uninstall
// folder. The link file is registered with the conflict manager in
// ConflictCheck like any installed file (its name ends in ".lnk", which the
// uninstall data and the conflict rules rely on) and written in Postflight,
// once the install is in place.

#include <expat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Engine/FileOperation.h"
#include "Operations/ConflictSettings.h"

class CreateShortcut : public FileOperation {
 public:
  enum Origin : uint32_t { kSource = 0, kUser = 1, kUninstall = 2 };

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;

  InstallerStatus SetOrigin(const char* value);

  // The origin's folder and `path` (not yet confined).
  std::string GetTargetBase() const;
  // The current target path, `shortcut_name` and ".lnk".
  std::string GetLinkPath() const;

 private:
  // A desktop shortcut while the state says not to make them.
  bool Skipped() const;

  std::string path_;
  std::string shortcutName_;
  std::string tooltip_;
  bool desktop_ = false;
  bool optional_ = false;
  uint32_t origin_ = kSource;
  // The conflict manager keeps a reference: the operation outlives the run.
  UninstallInfo uninstall_;
  ConflictResolution conflict_;
};

// "%s.lnk".
std::string MakeLinkFileName(std::string_view name);
// Writes the link (target, description; the working folder is the target's
// folder). True when it was saved.
bool CreateShellLink(std::string_view target, std::string_view link, std::string_view description);
// MESSAGE "{CreatedShortcut%s}" with the link, or WARNING
// "{CouldntCreateShortcut%s}" with the target's file name.
void CreateShortcutWithStatus(InstallerStatus& status, std::string_view target, std::string_view link,
                              std::string_view description);
