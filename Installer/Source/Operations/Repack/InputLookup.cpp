#include "Corvane/Sys/File.h"
#include "Operations/ConflictManager.h"
#include "Repack/RepackRecords.h"

InputSearch InputSearch::OfChannel(uint32_t channel) {
  InstallerState& state = InstallerState::Instance();
  InputSearch search;
  if (channel < InstallerState::kChannelCount)
    for (const ArchiveEntry* entry : state.GetArchiveSearchList(channel)) search.archives.push_back(*entry);
  search.basePath = state.GetBasePath();
  search.sourcePath = state.GetSourcePath();
  search.pass = state.GetPassNumber();
  return search;
}

InstallerStatus LocateRepackInput(std::string_view path, const FileVariantSelector& view, const InputSearch& search,
                                  uint32_t& foundArchive, std::string& name) {
  foundArchive = 0;
  if (search.archives.empty()) {
    name.clear();
    ConflictManager& manager = ConflictManager::Instance();
    const std::string full = search.basePath + std::string(path);
    InstallerStatus status = manager.GetPath(search.pass, search.sourcePath, full, name);
    if (status.IsError()) return status;
    // A file this pass replaces is read as it was before the pass: the jobs
    // of the pass write its staged file, maybe while this input is read, and
    // a patch of the file applies to the old version.
    std::string before;
    if (!manager.GetPreviousPath(search.pass, search.sourcePath, full, before).IsError() && before != name &&
        Corvane::File::IsFile(before.c_str()))
      name = before;
    return status;
  }
  name = search.basePath + std::string(path);
  const bool defaultView = view == FileVariantSelector{};
  for (auto it = search.archives.rbegin(); it != search.archives.rend(); ++it) {
    if (it->archive == 0) continue;
    if (it->sequence == InstallerState::kReusedSequence && defaultView) continue;
    uint32_t holder = 0;
    const uint32_t found = GrFileLocateFileEx(it->archive, name.c_str(), &view, 0, &holder);
    // A deletion marker hides the name in this archive and the older ones.
    if (found == GRFILE_LOCATE_DELETED) break;
    if (found == GRFILE_LOCATE_ARCHIVE || found == GRFILE_LOCATE_FOLDER) {
      foundArchive = it->archive;
      break;
    }
  }
  return InstallerStatus::Success();
}
