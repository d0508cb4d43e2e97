#pragma once
// `launch_on_shutdown` names a program below the target folder that the
// installer starts when it ends (the start belongs to shutdown);
// `pad_install_size` reserves disk space beyond the operations' own sizes.

#include <expat.h>

#include <cstdint>
#include <string>

#include "Engine/FileOperation.h"

class LaunchOnShutdown : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  // Refuses a program outside the target folder and decides the skip.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }
  // The last program handed over wins.
  InstallerStatus Postflight() override;

  const std::string& GetPath() const { return path_; }
  bool IsSkipped() const { return skip_; }

 private:
  std::string path_;
  bool skip_ = false;
};

class PadInstallSize : public FileOperation {
 public:
  static constexpr uint32_t kUnset = 0xFFFFFFFF;
  static constexpr uint32_t kMaxMegabytes = 4000;

  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  // The disk bytes; no share of the progress.
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override { return InstallerStatus::Success(); }

  uint32_t GetMegabytes() const { return megabytes_; }

 private:
  uint32_t megabytes_ = kUnset;
};
