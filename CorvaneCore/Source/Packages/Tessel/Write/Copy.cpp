// Copying files between archives: the fast copy moves the stored bytes and
// the entry as they are; the slow copy reads the file (decompressing it) and
// writes it anew with the target's method list.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Archive/ArchiveRecord.h"
#include "Format/TqxFormat.h"
#include "Tessel/GrFile.h"
#include "Write/ArchiveWrite.h"
#include "Write/WriteState.h"

using namespace Corvane;

namespace System_Tessel {
namespace {

// Copies one open file into a target archive, or out to a disk file. CopyArchivedFile checks a
// disk name first, asks CanCopyFast whether the stored bytes would still be valid in the target,
// and goes on to InternalCopyFileSlow when the answer is no or the fast attempt fails. Both copies
// create the target file, move the data through a buffer of at most kCopyBuffer bytes and close
// the handle. If a step after the creation fails, RemoveCreated takes the new file out again, so
// the same name is free for the next attempt.
constexpr uint64_t kCopyBuffer = 131072;

// The report goes with the code into the archive error; the line goes to stderr and must bring its
// own newline, since fputs adds none.
void Fail(uint32_t code, const char* report, const char* line) {
  SetArchiveError(code, report);
  std::fputs(line, stderr);
}

// Takes a just-created file out of its archive again.
void RemoveCreated(uint32_t targetArchive, const std::string& name, uint32_t flags) {
  if (flags & GRFILE_CREATE_DISK) {
    DeleteFileInArchive(targetArchive, name.c_str(), 9);
    return;
  }
  ArchiveRecordRef ref(targetArchive);
  if (!ref) return;
  ArchiveRecord* a = ref.get();
  std::string full = name;
  // Entries are looked up with backslashes, so "a/b.txt" is removed as "a\b.txt".
  std::replace(full.begin(), full.end(), '/', '\\');
  // A sub-archive's files are entries of its parent under the prefix: with the prefix "Sub\" the
  // file "x" is removed from the parent as "Sub\x". The lock taken is therefore that of the
  // parent, whose entries change.
  if (a->parent != 0) {
    full = a->prefix + full;
    ArchiveRecordRef parent(a->parent);
    if (!parent) return;
    ScopedLock lock(parent->lock);
    ArchiveRemoveFileEntry(parent.get(), full.c_str());
    return;
  }
  ScopedLock lock(a->lock);
  ArchiveRemoveFileEntry(a, full.c_str());
}

ArchiveRecord* OwnArchive(ArchiveRecord* a) {
  if (a && a->parent != 0) return nullptr;  // the caller resolves sub-archives
  return a;
}

}  // namespace

// Answers only whether the stored form can be carried over unchanged; it changes nothing and sets
// no error itself. The whole file must be wanted, hence a start offset of 0.
bool CanCopyFast(IOUnitHandle* source, uint32_t targetArchive, uint32_t flags, uint64_t startOffset) {
  // Stored bytes belong in an archive, never in a disk file.
  if ((flags & (kBlockPatch | GRFILE_CREATE_DISK)) || startOffset != 0 || !source || !source->unit) return false;
  IOUnit* unit = source->unit;
  // Enciphered data takes the slow way, which reads it decoded and lets the target encipher it
  // again for its new place.
  if (unit->entry.blockFlags & kBlockAnyCipher) return false;
  ArchiveRecord* from = unit->ownerArchive;
  if (!from || !from->HasOwnFile() || from->isFolder) return false;
  ArchiveRecordRef target(targetArchive);
  if (!target) return false;
  ArchiveRecord* to = target.get();
  // A sub-archive's data lands in the parent, so the parent's own file and sector size decide
  // here.
  if (to->parent != 0) {
    ArchiveRecordRef parent(to->parent);
    if (!parent || !parent->HasOwnFile()) return false;
    return parent->sectorSize == from->sectorSize;
  }
  // Stored data is cut into sectors of its archive's size. A file from an archive with 4096-byte
  // sectors would be cut wrongly in one with 512, so unequal sizes give false.
  return OwnArchive(to) && to->HasOwnFile() && !to->isFolder && to->sectorSize == from->sectorSize;
}

// Does not test cipher, sector size or target kind itself: a caller must have a yes from
// CanCopyFast first, as both callers below do.
bool CopyFileFast(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags) {
  if (!source || !source->unit) {
    Fail(GRFILE_ERROR_INVALID_HANDLE, "System_Tessel::CopyFileFast - GRFILE_ERROR_INVALID_HANDLE",
         "System_Tessel::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n");
    return false;
  }
  IOUnit* unit = source->unit;
  ArchiveRecord* from = unit->ownerArchive;
  if (!from) {
    Fail(GRFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - GRFILE_ERROR_NOT_ARCHIVE",
         "System_Tessel::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n");
    return false;
  }
  const uint64_t stored = unit->entry.storedSize;
  // The size is handed on as 32 bits, so 0xFFFFFFFF is the largest that passes; a greater one
  // would be cut short by the cast below.
  if (stored == ~uint64_t{0} || stored > 0xFFFFFFFFu) {
    Fail(GRFILE_ERROR_INVALID_HANDLE, "System_Tessel::CopyFileFast - GRFILE_ERROR_INVALID_HANDLE",
         "System_Tessel::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n");
    return false;
  }
  const uint64_t dataPosition = unit->entry.dataPosition;
  // The comma operator adds the reference before fromRef is built from the record, which keeps the
  // source archive held for the length of the copy.
  ArchiveRecordRef fromRef((AddArchiveReference(from), from));
  IOUnitHandle fromFile{};
  // A second handle on the archive's own file: reads through it give the raw stored bytes, where
  // the source handle would give them decoded. Each way out from here on has to release it.
  IOUnit::CopyRef(&fromFile, from->fileUnit);
  uint32_t targetSums = 0;
  if (!GetChecksumFlags(targetArchive, &targetSums)) {
    if (fromFile.unit) IOUnit::Release(fromFile.unit);
    Fail(GRFILE_ERROR_NOT_ARCHIVE, "System_Tessel::CopyFileFast - GRFILE_ERROR_NOT_ARCHIVE",
         "System_Tessel::CopyFileFast: GrFileGetChecksumFlags() failed\n");
    return false;
  }
  // The copied bytes are stored data, not the file: the new file goes without
  // a checksum layer of its own (the archive's flags stay as they are, for
  // every other file written meanwhile) and takes the source's sums.
  const uint32_t createFlags =
      (flags & ~(kBlockAnyCompression | kBlockSingleUnit | kBlockSectorChecksums)) | GRFILE_CREATE_NO_CHECKSUM;
  IOUnitHandle* target = nullptr;
  // The size given is that of the stored bytes. A 9000-byte file packed into 3000 is created with
  // 3000 bytes and no compression flags, so nothing packs it a second time; CopyEntryInfo then
  // puts the source's sizes and flags in the entry.
  if (!CreateFileInArchive(targetArchive, targetName, static_cast<uint32_t>(stored), createFlags, &target)) {
    if (fromFile.unit) IOUnit::Release(fromFile.unit);
    Fail(GRFILE_ERROR_CANNOT_CREATE_COPY_FILE, "System_Tessel::CopyFileFast - GRFILE_ERROR_CANNOT_CREATE_COPY_FILE",
         "System_Tessel::CopyFileFast: GrFileCreateFile() failed\n");
    return false;
  }
  CopyEntryInfo(target, source);
  // At least one byte even for an empty file, so that the loop's step, buffer.size(), is never
  // zero.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(1, std::min(stored, kCopyBuffer))));
  bool ok = true;
  // For 300000 stored bytes the pieces are 131072, 131072 and 37856. A short read counts as a
  // failure just as a refused one does.
  for (uint64_t p = 0; p < stored && ok; p += buffer.size()) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(stored - p, buffer.size()));
    uint32_t got = 0;
    if (!IOUnit::ReadAt(&fromFile, buffer.data(), static_cast<int64_t>(dataPosition + p), n, &got) || got != n) {
      Fail(GRFILE_ERROR_COPY_READ_FAILED, "System_Tessel::CopyFileFast - GRFILE_ERROR_COPY_READ_FAILED",
           "System_Tessel::CopyFileFast: Read() failed\n");
      ok = false;
    } else if (!IOUnit::WriteAt(target, buffer.data(), static_cast<int64_t>(p), n)) {
      Fail(GRFILE_ERROR_COPY_WRITE_FAILED, "System_Tessel::CopyFileFast - GRFILE_ERROR_COPY_WRITE_FAILED",
           "System_Tessel::CopyFileFast: Write() failed\n");
      ok = false;
    }
  }
  if (fromFile.unit) IOUnit::Release(fromFile.unit);
  const bool closed = IOUnitHandle::Free(target);
  // The handle is freed after a failed loop too, but a failed close is reported only when all went
  // well before, so the first error stands.
  if (ok && !closed) {
    Fail(GRFILE_ERROR_COPY_CLOSE_FAILED, "System_Tessel::CopyFileFast - GRFILE_ERROR_COPY_CLOSE_FAILED",
         "System_Tessel::CopyFileFast: Release() failed\n");
    ok = false;
  }
  if (!ok) RemoveCreated(targetArchive, targetName, flags);
  return ok;
}

// Reads through the source handle, so the data arrives decoded and is stored by the target as the
// flags ask.
bool InternalCopyFileSlow(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags,
                          uint64_t startOffset) {
  const int64_t size = IOUnit::QuerySize(source);
  if (size < 0) return false;
  if (static_cast<uint64_t>(size) >= (uint64_t{1} << 32)) {
    Fail(GRFILE_ERROR_BAD_FILE, "InternalCopyFileSlow - GRFILE_ERROR_FILE_INVALID",
         "InternalCopyFileSlow: source file is too large\n");
    return false;
  }
  const uint64_t total = static_cast<uint64_t>(size);
  // An offset past the end is cut back to the size: 400 of 1000 bytes leaves 600 to copy, while
  // 1500 leaves none and makes an empty file.
  const uint64_t from = std::min(startOffset, total);
  // The new file holds exactly the bytes copied into it.
  IOUnitHandle* target = nullptr;
  if (!CreateFileInArchive(targetArchive, targetName, static_cast<uint32_t>(total - from), flags, &target)) {
    Fail(GRFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileSlow - GRFILE_ERROR_CANNOT_CREATE_COPY_FILE",
         "InternalCopyFileSlow: GrFileCreateFile() failed\n");
    return false;
  }
  const uint64_t length = total - from;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(1, std::min(length, kCopyBuffer))));
  bool ok = true;
  // Here p is a position in the source. The target's is p - from, so the first piece lands at 0
  // whatever the offset.
  for (uint64_t p = from; p < total && ok; p += buffer.size()) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(total - p, buffer.size()));
    uint32_t got = 0;
    if (!IOUnit::ReadAt(source, buffer.data(), static_cast<int64_t>(p), n, &got) || got != n) {
      Fail(GRFILE_ERROR_COPY_READ_FAILED, "InternalCopyFileSlow - GRFILE_ERROR_COPY_READ_FAILED",
           "InternalCopyFileSlow: Read() failed\n");
      ok = false;
    } else if (!IOUnit::WriteAt(target, buffer.data(), static_cast<int64_t>(p - from), n)) {
      Fail(GRFILE_ERROR_COPY_WRITE_FAILED, "InternalCopyFileSlow - GRFILE_ERROR_COPY_WRITE_FAILED",
           "InternalCopyFileSlow: Write() failed\n");
      ok = false;
    }
  }
  const bool closed = IOUnitHandle::Free(target);
  if (ok && !closed) {
    Fail(GRFILE_ERROR_COPY_CLOSE_FAILED, "InternalCopyFileSlow - GRFILE_ERROR_COPY_CLOSE_FAILED",
         "InternalCopyFileSlow: Release() failed\n");
    ok = false;
  }
  if (!ok) RemoveCreated(targetArchive, targetName, flags);
  return ok;
}

// The target keeps its own data position and block index, which are not copied. The block flags
// replace those it was created with, so that a reader learns how the copied bytes are packed. With
// a handle, unit or owner archive missing it does nothing.
void CopyEntryInfo(IOUnitHandle* target, IOUnitHandle* source) {
  if (!target || !target->unit || !source || !source->unit || !target->unit->ownerArchive) return;
  TesselFileEntry& t = target->unit->entry;
  const TesselFileEntry& s = source->unit->entry;
  t.storedSize = s.storedSize;
  t.fileSize = s.fileSize;
  t.blockFlags = s.blockFlags;
  t.fileTime = s.fileTime;
  t.crc32 = s.crc32;
  std::copy(std::begin(s.md5), std::end(s.md5), std::begin(t.md5));
  t.checkMark = s.checkMark;
  t.attributeFlag = s.attributeFlag;
  // The changes above are made in the unit's entry; this call passes them on to the archive under
  // the target's block index.
  ArchiveStoreEntry(target->unit->ownerArchive, target->unit->blockIndex, target->unit);
}

bool CopyArchivedFile(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags,
                      uint64_t startOffset) {
  // The target name is an archive's name: as a disk file it must stay below
  // the base folder.
  if ((flags & GRFILE_CREATE_DISK) && !IsContainedRelativeName(targetName)) {
    SetArchiveError(GRFILE_ERROR_BAD_PATHNAME, "GrFileCopyFile - GRFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  // A failed fast copy does not end the call: its error has been set by then, but the slow copy
  // still runs and its result is returned.
  if (!(flags & GRFILE_CREATE_DISK) && CanCopyFast(source, targetArchive, flags, startOffset) &&
      CopyFileFast(source, targetArchive, targetName, flags))
    return true;
  return InternalCopyFileSlow(source, targetArchive, targetName, flags, startOffset);
}

// False means either that the fast copy does not apply, with no error set here, or that it was
// tried and failed, which Fail has reported.
bool CopyFileFastOnly(IOUnitHandle* source, uint32_t targetArchive, const char* targetName, uint32_t flags) {
  return CanCopyFast(source, targetArchive, flags, 0) && CopyFileFast(source, targetArchive, targetName, flags);
}

}  // namespace System_Tessel
