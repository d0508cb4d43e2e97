#pragma once
// The uninstall file "Uninstall.xml": what the install left on the machine
// and how to take it away again. `create_uninstall_data` writes a new file;
// `update_uninstall_data` rewrites the one an earlier install left, keeping
// its entries, dropping those of the files and folders this install deletes
// and adding those it creates. Both write into the file's staging path, so
// the new content replaces the old only when the whole install is put into
// place.
//
// A new file: the declaration, <uninstall product="...">, the localization
// table, one record per file and then per folder the install created or
// wrote anew (case-blind path order), the records the other operations
// collected in the installer state, </uninstall>; lines end in CR LF. Every
// value is XML-escaped, so the file always parses for a later rewrite.

#include <expat.h>

#include <cstdint>
#include <string>

#include "Engine/FileOperation.h"
#include "Engine/LineTools.h"
#include "Engine/XMLParser.h"
#include "Operations/ConflictManager.h"

class CreateUninstallData : public FileOperation {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

 protected:
  // Registers the file as one this install writes, removed at uninstall
  // after everything else.
  InstallerStatus RegisterFile();

  std::string path_;
};

class UpdateUninstallData : public CreateUninstallData {
 public:
  static InstallerStatus Create(FileOperation*& out, const XML_Char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

 private:
  bool skip_ = false;
};

// Writes the file records, then the folder records, of the two maps in their
// order; objects whose uninstall type is skip get none.
InstallerStatus WriteUninstallRecords(LineWriter& writer, const ConflictManager::ChangeMap& files,
                                      const ConflictManager::ChangeMap& folders);

// The rewriter: parses the old file and writes the new one into its own
// buffer (the file is created only after the parse succeeded).
class UninstallXMLUpdater : public XMLParser, public LineWriter {
 public:
  UninstallXMLUpdater();

  InstallerStatus Begin() override;
  InstallerStatus StartElement(const XML_Char* name, const XML_Char** attributes) override;
  InstallerStatus CharacterData(const XML_Char* text, int length) override;
  InstallerStatus EndElement(const XML_Char* name) override;
  InstallerStatus End() override { return InstallerStatus::Success(); }

 private:
  bool Dropping() const { return dropLevel_ == -1 ? false : static_cast<int64_t>(depth_) >= dropLevel_; }
  InstallerStatus CloseOpenTag(std::string_view text);

  bool tagOpen_ = false;
  int32_t dropLevel_ = -1;
  uint32_t depth_ = 0;
  ConflictManager::ChangeMap newFiles_, rewrittenFiles_;
  ConflictManager::ChangeSet deletedFiles_;
  ConflictManager::ChangeMap newFolders_, rewrittenFolders_;
  ConflictManager::ChangeSet deletedFolders_;
};
