// The file functions of the archive API: lookups and opening across the open
// archives, reading and writing at the file pointer, loading whole files, the
// open-file accessors and enumerators. Each calls the library's internals.

#include "Tessel/GrFile.h"

#include <algorithm>
#include <cstring>

#include "Archive/ArchiveRecord.h"
#include "Archive/Enumerators.h"
#include "IO/IOUnitInternal.h"

using namespace System_Tessel;
using Corvane::Md5Digest;

// Hands the digest on as given. GrFileLocateFile below makes the same LocateFile call with a null
// digest, so a change to how LocateFile treats null reaches its callers too.
uint32_t GrFileLocateFileEx(uint32_t archive, const char* name, const Md5Digest* digest, uint32_t flags,
                            uint32_t* outArchive) {
  return LocateFile(archive, name, digest, flags, outArchive);
}

uint32_t GrFileLocateFile(uint32_t archive, const char* name, uint32_t flags, uint32_t* outArchive) {
  return LocateFile(archive, name, nullptr, flags, outArchive);
}

uint32_t GrFileOpenFileEx(uint32_t archive, const char* name, const Md5Digest* digest, uint32_t flags,
                          GrFileHandle* outHandle) {
  return OpenFile(archive, name, digest, flags, outHandle);
}

// Gives 0 for a null handle, for a handle without a unit and for a unit with no owner, so a caller
// cannot tell these cases apart by the result.
uint32_t GrFileGetFileArchiveHandle(System_Tessel::IOUnitHandle* file) {
  if (!file || !file->unit) return 0;
  // A sub-archive handle wins over the owner's: with subArchive 7 and an owner whose handle is 3
  // the result is 7. The owner counts only when subArchive is 0.
  if (file->unit->subArchive) return file->unit->subArchive;
  return file->unit->ownerArchive ? file->unit->ownerArchive->handle : 0;
}

uint32_t GrFileOpenFile(uint32_t archive, const char* name, uint32_t flags, GrFileHandle* outHandle) {
  return OpenFile(archive, name, nullptr, flags, outHandle);
}

bool GrFileReadFile(GrFileHandle file, void* buffer, uint32_t count, uint32_t* outRead) {
  return ReadAtFilePointer(file, buffer, count, outRead);
}

bool GrFileWriteFile(GrFileHandle file, const void* buffer, uint32_t count) {
  return WriteAtFilePointer(file, buffer, count);
}

bool GrFileLoadFile(uint32_t archive, const char* name, void** outBuffer, uint64_t* outSize, uint64_t extra,
                    uint32_t flags) {
  return LoadFile(archive, name, outBuffer, outSize, extra, flags);
}

bool GrFileFreeBuffer(void* buffer) { return FreeLoadedFile(buffer); }

bool GrFileIsCompressed(GrFileHandle file) {
  // Only the 0x200 bit counts: block flags 0x80000200 give true, while 0x80000100, an imploded
  // block, give false.
  return file && file->unit && (file->unit->entry.blockFlags & kBlockCompressed);
}

uint64_t GrFileGetArchiveOffset(GrFileHandle file) { return file && file->unit ? file->unit->entry.dataPosition : 0; }

bool GrFileGetFileName(GrFileHandle file, char* buffer, size_t size) {
  // Nothing to write to counts as success. The size test also keeps size - 1 below from wrapping
  // round to a huge length.
  if (!buffer || size == 0) return true;
  const char* name = IOUnit::GetNameOrEmpty(file);
  // Cuts a long name without reporting it: with size 8 a 12-character name gives 7 characters and
  // the terminator at index 7, and the result is still true.
  size_t n = std::min(std::strlen(name), size - 1);
  std::memcpy(buffer, name, n);
  buffer[n] = 0;
  return true;
}

// A real CRC can be 0 too, so 0 alone does not prove that the handle had no unit.
uint32_t GrFileGetFileCrc(GrFileHandle file) { return file && file->unit ? file->unit->entry.crc32 : 0; }

uint64_t GrFileGetCompressedSize(GrFileHandle file) {
  // All ones marks a missing unit, because 0 is a possible stored size.
  return file && file->unit ? file->unit->entry.storedSize : static_cast<uint64_t>(-1);
}

bool GrFileGetFileMd5(GrFileHandle file, Md5Digest* out) {
  if (!out) return false;
  *out = Md5Digest{};
  // The digest has been zeroed by now, so a failure here leaves zeros and not the caller's old
  // bytes.
  if (!file || !file->unit) return false;
  // True means only that the file has a unit; the copied digest may still be all zero.
  std::memcpy(out->bytes, file->unit->entry.md5, 16);
  return true;
}

uint32_t GrFileGetRepairedSectors(GrFileHandle file, uint32_t* out, uint32_t capacity) {
  return RepairedSectors(file, out, capacity);
}

// --- open files ---

int64_t GrFileGetFileSize(IOUnitHandle* file) { return IOUnit::QuerySize(file); }
int64_t GrFileGetFileSize64(IOUnitHandle* file) { return IOUnit::QuerySize(file); }

bool GrFileSetFileSize(IOUnitHandle* file, uint32_t sizeLow, uint32_t sizeHigh) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // sizeHigh 1 and sizeLow 0x10 make 0x100000010; a sizeHigh of 0x80000000 or more turns negative
  // in the signed result.
  return IOUnit::SetSize(file, static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow));
}

int64_t GrFileSetFilePointer(IOUnitHandle* file, int32_t distance, int32_t* distanceHigh, uint32_t origin) {
  // The two halves of the distance are not joined here, unlike the size in GrFileSetFileSize;
  // MoveFilePointer gets the signed low part and the pointer as they came.
  return MoveFilePointer(file, distance, distanceHigh, origin);
}

bool GrFileCloseFile(IOUnitHandle* file) { return CloseUnit(file); }
bool GrFileReleaseFile(IOUnitHandle* file) { return ReleaseUnit(file); }
ArchiveRecord* GrFileArchiveOfFile(IOUnitHandle* file) { return ArchiveOfUnit(file); }

bool GrFileGetFileArchive(IOUnitHandle* file, ArchiveRecord** archive) {
  ArchiveRecord* a = ArchiveOfUnit(file);
  // The out pointer is optional, and when given it is written on failure too, with null.
  if (archive) *archive = a;
  return a != nullptr;
}

void GrFileDetachArchive(IOUnit* unit) { DetachUnitArchive(unit); }

bool GrFileSetFileIOUnit(IOUnitHandle* file, IOUnitHandle* source, uint32_t basePositionLow,
                         uint32_t basePositionHigh) {
  return SetUnitSource(file, source, basePositionLow, basePositionHigh);
}

void GrFileResetArchiveIO(uint32_t archiveHandle) { ResetArchiveIO(archiveHandle); }
void SetProcessPathSlot(char* path) { StoreProcessPathSlot(path); }

// --- enumerators ---

bool GrFileOpenArchiveEnumerator(uint32_t archive, const char* folder, uint32_t flags,
                                 Corvane::Tessel::Enumerator** outEnumerator) {
  return OpenArchiveEnumerator(archive, folder, flags, outEnumerator);
}

uint32_t GrFileEnumeratorNext(Corvane::Tessel::Enumerator* enumerator, char* buffer, size_t size) {
  // A null enumerator reads as one that has run out, so a loop after a failed open ends at its
  // first call.
  return enumerator ? enumerator->Next(buffer, size) : GRFILE_ENUM_END;
}

bool GrFileCloseEnumerator(Corvane::Tessel::Enumerator* enumerator) {
  // Deleting needs the full type, which GrFile.h only forward-declares, so it has to happen here.
  // Null is accepted, and the pointer must not be used or closed again afterwards.
  delete enumerator;
  return true;
}
