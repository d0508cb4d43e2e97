#pragma once
// `disc`: makes sure an install disc is present and points the source path
// at it; its end tag forgets the disc again.

#include <expat.h>

#include <string>

#include "Engine/FileOperation.h"

class RequestCD : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  // The installer's own folder, for archives preloaded from beside it.
  InstallerStatus Preload() override;
  // The drive with the disc, the installer's folder when the check file
  // lies there, or the drive the user names in the insert-disc prompt.
  InstallerStatus Execute() override;

  const std::string& GetCheckFile() const { return checkFile_; }
  const std::string& GetTitle() const { return title_; }
  const std::string& GetName() const { return name_; }

 private:
  std::string checkFile_;  // with_file
  std::string title_;      // with_title: the volume label
  std::string name_;       // name: what the prompt calls the disc
};

class CloseCD : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override { return InstallerStatus::Success(); }
  InstallerStatus Preload() override { return Forget(); }
  InstallerStatus Execute() override { return Forget(); }

 private:
  static InstallerStatus Forget();
};
