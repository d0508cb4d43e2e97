#pragma once
// The list files of a patch archive: "patch.lst" (files to patch and to
// delete), the expansion lists (files only an expansion has), "revert.lst",
// "hdfiles.lst" (files kept on disk), "optional.lst", and the installer
// data's "delete.lst". Every name they give is checked to stay inside the
// install folder before anything is planned with it.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "Engine/InstallerStatus.h"
#include "Patching/PatchPlan.h"

// Reads the lists of one patch archive into the plan, in their fixed order.
InstallerStatus ReadPatchListFiles(uint32_t installedCampaignCount, OnDiskFileSet& onDisk, KeepOnDiskNames& keepOnDisk,
                                   uint32_t patchArchive, PatchFileMap& map);
// "delete.lst" from any open archive; each line as written.
InstallerStatus ReadDeleteList(std::set<std::string>& names);

// The readers over a list's text (the file name is for messages). They are
// what ReadPatchListFiles and ReadDeleteList run once a list is read.
InstallerStatus ParsePatchList(std::string_view text, std::string_view fileName, uint32_t patchArchive,
                               PatchFileMap& map);
InstallerStatus ParseExpansionList(std::string_view text, std::string_view fileName, PatchFileMap& map);
InstallerStatus ParseRevertList(std::string_view text, std::string_view fileName, PatchFileMap& map);
InstallerStatus ParseHardDiskList(std::string_view text, std::string_view fileName, OnDiskFileSet& onDisk,
                                  KeepOnDiskNames& keepOnDisk, PatchFileMap& map);
InstallerStatus ParseOptionalList(std::string_view text, std::string_view fileName, PatchFileMap& map);
InstallerStatus ParseDeleteList(std::string_view text, std::string_view fileName, std::set<std::string>& names);

// A list file, bounded in size, from the archive (0: any open archive, then
// the disk).
InstallerStatus ReadListFile(std::string_view name, uint32_t archive, std::string& text);
// The largest list or command file read.
inline constexpr uint32_t kMaxListFileBytes = 64u << 20;

// The ERROR for a name that would leave the install folder.
InstallerStatus RefusedName(std::string_view fileName, uint32_t line, std::string_view name);
