#pragma once
// The patch script generator: turns the patch archives handed to the
// installer into the install script "InstallerFileList.xml" that the engine
// then parses and runs. The section writers each write one part of the script
// through a LineWriter (every line ends in CR LF), merge every write status
// and hand the lines the backup rebuild needs on to it.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/LineTools.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchPlan.h"

inline constexpr const char* kPatchScriptName = "InstallerFileList.xml";
inline constexpr size_t kPlanSlots = InstalledCodes::kSlots;

// A line the backup rebuild writes later, for the code it belongs to.
struct BackupLine {
  PatchCode code;
  std::string patchFile;  // escaped
  std::string line;
  std::string path;  // the file the line writes, for its progress text
};

// What the section writers hand on to each other within one run.
struct ScriptWorkLists {
  std::vector<DiskFileEntry> diskFiles;
  // Per plan slot: path -> line copying the file from the backup archive.
  std::array<std::map<std::string, std::string>, kPlanSlots> backupCopies;
  // 1: patched from the backup archive, 2: from the base archive, 3: from the hard drive.
  std::array<std::vector<BackupLine>, 3> backupLines;
  std::array<bool, kPlanSlots> foundInBackup{};
};

// The key the patch archives are signed with, as the `signature` attribute
// takes it ("modulus/exponent/text", upper-case hexadecimal). A setting whose
// default is the archive library's built-in strong key; tests set their own.
std::string GetPatchSignatureKey();
// Empty restores the default.
void SetPatchSignatureKey(std::string_view key);

// An attribute or comment text: escaped, and never "--" inside a comment.
std::string CommentText(std::string_view text);

// --- Script head, tail and first sections ----------------------------------------------
// Creates the script in the per-run temporary data folder and writes its head.
InstallerStatus WriteScriptHeader(LineWriter& writer, const PatchSettings& settings);
// Creates the script at the path given (tests and the generator share the body).
InstallerStatus WriteScriptHeaderAt(LineWriter& writer, std::string_view path, const PatchSettings& settings);
InstallerStatus WriteScriptFooter(LineWriter& writer, uint32_t openArchiveCount);
InstallerStatus WriteOpenPatchArchives(LineWriter& writer, const std::vector<uint32_t>& patchArchives,
                                       uint32_t& openArchiveCount);
InstallerStatus WriteLeftoverTempFileDeletes(LineWriter& writer, std::string_view folder);
InstallerStatus WritePatchNotes(LineWriter& writer, std::string_view folder, std::vector<DiskFileEntry>& entries);
InstallerStatus WriteBackupRebuild(LineWriter& writer, const InstalledCodes& planCodes, std::string_view installPath,
                                   ScriptWorkLists& lists);
InstallerStatus WritePostPatchActions(LineWriter& writer, const PatchSettings& settings);
// False when the extension is the last one (case ignored); else the text of
// the progress line, escaped.
bool MakeProgressText(std::string& lastExtension, std::string_view extension, std::string_view archiveName,
                      std::string& text, bool migrating);
// The install log's title for a patch run; product name and versions escaped.
std::string FormatInstallLogTitle();

// --- Patch sections ----------------------------------------------------------------------
InstallerStatus WriteDeleteSections(LineWriter& writer, std::string_view installPath);
InstallerStatus WriteArchivePatchSections(LineWriter& writer, std::string_view installPath,
                                          const InstalledCodes& planCodes, const PatchSettings& settings,
                                          PatchFileMap& map);

// The listing of a code's backup archive (native name -> size), kept for the
// process; created on the first listing of the code.
std::map<std::string, uint32_t>* FindBackupListing(std::string_view code);
void ForgetBackupListings();
InstallerStatus ListBackupArchiveFiles(std::string_view archivePath, std::string_view code);
InstallerStatus FindHDFilesInBackupTQX(std::string_view archivePath, std::string_view code, bool& foundInBackup,
                                       OnDiskFileSet& onDisk);
InstallerStatus WriteDiskFilePatchSections(LineWriter& writer, std::string_view installPath, std::string_view userPath,
                                           const InstalledCodes& planCodes, PatchFileMap& map, OnDiskFileSet& onDisk,
                                           ScriptWorkLists& lists, const PatchSettings& settings);

// --- The driver ----------------------------------------------------------------------------
// Writes the script for the patch archives; below ERROR means it was written.
InstallerStatus GenerateInstallScript(uint32_t installedCampaignCount, std::string_view installPath,
                                      PatchSettings settings, const std::vector<uint32_t>& patchArchives);
// Finds the installed product, opens the patch list and runs the command
// files (standalone bundles included), then GenerateInstallScript.
InstallerStatus PatchScriptGenerator();
