// The archive library's start: the parts above the open-archive list register
// their layers and hooks before the first archive opens, so the list itself
// never calls up into them.

#include "Archive/ArchiveRecord.h"
#include "Patch/PatchLayers.h"
#include "Write/ArchiveWrite.h"

namespace System_Tessel {

void StartArchiveLibrary(ArchiveLibraryHooks* hooks) {
  RegisterArchivedFileLayer();
  RegisterPatchLayers();
  hooks->restoreBackup = ArchiveRestoreBackupPath;
}

}  // namespace System_Tessel
