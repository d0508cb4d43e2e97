// The archive functions of the archive API: the open-archive list, opening
// and closing archives, the base folder and the last error. Each calls the
// library's internals.

#include "Archive/ArchiveRecord.h"
#include "Tessel/GrFile.h"

using namespace System_Tessel;

// Holds one of the GRFILE_ERROR_ codes where the library set it; callers can put in values of
// their own through GrFileSetLastError.
uint32_t GrFileGetLastError() { return GetLastArchiveError(); }
void GrFileSetLastError(uint32_t code) { SetLastArchiveError(code); }
void GrFileSetStreamingActive(bool active) { SetStreamingActive(active); }

bool GrFileOpenArchiveFromFile(IOUnitHandle* unit, const char* name, int32_t priority, uint32_t flags,
                               uint32_t* outHandle) {
  // The name is passed apart from the unit, so a unit over plain memory, which has no path, can be
  // opened under any label; the fuzz target uses "fuzz".
  return OpenArchiveFromUnit(unit, name, priority, flags, outHandle);
}

bool GrFileOpenArchive(const char* path, int32_t priority, uint32_t flags, uint32_t* outHandle) {
  return OpenArchive(path, priority, flags, outHandle);
}

bool GrFileOpenSubArchive(uint32_t archive, const char* folder, int32_t priority, uint32_t* outHandle) {
  // The result is a handle of its own. For a file whose unit carries a sub-archive handle,
  // GrFileGetFileArchiveHandle returns that one and not the owner's.
  return OpenSubArchive(archive, folder, priority, outHandle);
}

bool GrFileCloseArchive(uint32_t archive) { return CloseArchive(archive); }
bool GrFileSetBasePath(const char* path) { return SetBaseFolder(path); }
bool GrFileGetBasePath(char* buffer, size_t size) { return CopyBaseFolder(buffer, size); }
bool GrFileGetArchiveIOUnit(uint32_t archive, IOUnitHandle** outUnit) { return GetArchiveUnit(archive, outUnit); }

bool GrFileGetArchivePriority(uint32_t archive, int32_t* outPriority) {
  return GetArchivePriority(archive, outPriority);
}

void GrFileSetArchiveContext(uint32_t archive, uint32_t value) { SetArchiveContext(archive, value); }
// Returns the value bare, with no separate success result such as GrFileGetArchivePriority has, so
// the number alone has to tell a caller everything.
uint32_t GrFileGetArchiveContext(uint32_t archive) { return GetArchiveContext(archive); }
bool GrFileGetArchiveName(uint32_t archive, char* buffer, size_t size) { return GetArchiveName(archive, buffer, size); }
uint32_t FindOpenArchive(uint32_t archive) { return NextOpenArchive(archive); }
uint32_t FindOpenArchiveByName(const char* path) { return FindArchiveByName(path); }
