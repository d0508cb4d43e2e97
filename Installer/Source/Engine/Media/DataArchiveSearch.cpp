/*
 * Finds the archive the installer reads its data from and leaves it open in the caller's
 * TQXArchive, with the last path tried in the caller's string even when nothing opened. An opt-out
 * name comes first, then the first name of a patch list, and only without either the built-in
 * candidates. A built-in candidate stays open only if it holds patch.cmd or a localization file.
 * Nothing is returned, so callers learn the outcome from whether the archive is open.
 */
#include "Engine/DataArchiveSearch.h"

#include "Engine/CommandLine.h"
#include "Engine/InstallMedia.h"
#include "Engine/SystemServices.h"

namespace {

bool HoldsDataFiles(uint32_t archive) {
  return FindInArchive(archive, "patch.cmd") || !LocateInstallerFileInArchive(archive, "Localization.xml").empty();
}

}  // namespace

InstallerTomeSymbolTable::InstallerTomeSymbolTable(std::string_view bootstrapExe, std::string_view bootstrapPath) {
  Set("BootstrapEXE", bootstrapExe);
  Set("BootstrapPath", bootstrapPath);
}

// A question mark cannot occur in a Windows file name, so FindDataArchive can tell by it that a
// symbol was unknown.
std::string InstallerTomeSymbolTable::DefaultValue(std::string_view) const { return "?"; }

DataArchiveOptions DataArchiveOptions::FromCommandLine() {
  DataArchiveOptions options;
  options.optout = GetOption(CommandLine::kOptOut);
  options.patchList = GetPatchList();
  return options;
}

void FindDataArchive(TQXArchive& archive, std::string& path, const SymbolTable& tome,
                     const DataArchiveOptions& options) {
  archive.Close();
  if (!options.optout.empty()) {
    path = tome.Expand("{BootstrapPath}") + options.optout;
    if (archive.Open(path, kDataArchivePriority, 0).IsError()) return;
    if (LocateInstallerFileInArchive(archive.GetHandle(), "Localization.xml").empty()) archive.Close();
    return;
  }
  if (options.patchList.empty()) {
    static const struct {
      const char* text;
      uint32_t flags;
    } kCandidates[] = {
        {"{BootstrapEXE}", kAppendedArchiveFlags},
        {"{BootstrapPath}vm2-patch.TQX", kDataArchiveFlags},
        {"{BootstrapPath}vm2-final.TQX", kDataArchiveFlags},
    };
    for (const auto& candidate : kCandidates) {
      path = tome.Expand(candidate.text);
      // A name the tome does not know.
      if (path.find('?') != std::string::npos) continue;
      if (archive.Open(path, kDataArchivePriority, candidate.flags).IsError()) continue;
      if (HoldsDataFiles(archive.GetHandle())) return;
      archive.Close();
    }
    return;
  }
  // Only the first patch is opened here, and its contents are not checked.
  path = tome.Expand("{BootstrapPath}") + options.patchList.front();
  archive.Open(path, kDataArchivePriority, 0);
}

void FindDataArchive(TQXArchive& archive, std::string& path, const SymbolTable& tome) {
  FindDataArchive(archive, path, tome, DataArchiveOptions::FromCommandLine());
}

std::string FindMediaVolume(std::string_view volumeLabel, std::string_view relativeFile) {
  std::string drive;
  if (!GetSystemServices().FindDiscDrive(volumeLabel, relativeFile, &drive)) return std::string();
  return drive;
}
