#pragma once
// `register_file_association` makes files of one extension open with a
// program of the game: the extension's type, the type's open command and
// icon, and the program's "Applications" entry under HKEY_CLASSES_ROOT.
// The attributes build key names and a command line, so Validate refuses
// what could address another key or break out of the quoted program; the
// keys are written in Postflight, once the install is in place, so a failed
// or cancelled install leaves the classes as they were.

#include <expat.h>

#include <string>
#include <string_view>

#include "Engine/FileOperation.h"

class RegisterFileAssociation : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  RegisterFileAssociation();

  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

 private:
  // The program's full path (the target path and `executable` as written)
  // and its file name.
  std::string ProgramPath() const;
  static std::string ProgramName(std::string_view program);

  std::string extension_;
  std::string fileType_;
  std::string executable_;
  std::string iconIndex_;
};

// Sets the default value of the key under HKEY_CLASSES_ROOT, creating the
// key; a key that cannot be made is skipped without a report.
void WriteClassesRootDefault(std::string_view key, std::string_view value);
