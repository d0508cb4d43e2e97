#pragma once
// `pass`, `nonfatal`, `install` and `multipass_install`: pass numbering for
// the conflict manager, nonfatal blocks for the Execute phase, and the
// install log's heading and registration.

#include <expat.h>

#include <ctime>
#include <functional>
#include <string>

#include "Engine/FileOperation.h"

// Every phase walk numbers the passes from 1.
class OpenPass : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return NextPass(); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return NextPass(); }
  InstallerStatus ConflictCheck() override { return NextPass(); }
  InstallerStatus Preflight() override { return NextPass(); }
  InstallerStatus Preload() override { return NextPass(); }
  InstallerStatus Execute() override { return NextPass(); }
  InstallerStatus Postflight() override { return NextPass(); }

 private:
  static InstallerStatus NextPass();
};

// The nonfatal depth changes in Execute only: the other phases stop at
// every ERROR.
class BeginNonfatal : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);
  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Execute() override;
};

class EndNonfatal : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);
  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Execute() override;
};

class BeginInstall : public FileOperation {
 public:
  // The local time as the calendar sees it.
  using LocalTimeSource = std::function<std::tm()>;

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  // The install log's heading.
  InstallerStatus Preflight() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }

  // Tests fix the clock; null restores the system's.
  static void SetLocalTimeSource(LocalTimeSource source);
  // "Www Mmm dd hh:mm:ss yyyy" with English names, whatever the locale.
  static std::string FormatTime(const std::tm& time);
  // " - Full Installer" and the like, from the conditions; "" for none.
  static std::string GetTitleSuffix();
};

class FinishInstall : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  // Stages the install log like an installed file, so it is replaced
  // without a conflict and recorded in the uninstall data.
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  InstallerStatus Postflight() override;
};
