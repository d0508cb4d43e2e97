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
    return ConflictManager::Instance().GetPath(search.pass, search.sourcePath, search.basePath + std::string(path),
                                               name);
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
