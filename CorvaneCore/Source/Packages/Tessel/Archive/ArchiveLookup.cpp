// Lookups across the open archives and the disk, opening, reading and loading
// archived files.

#include <algorithm>
#include <cstring>
#include <string>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/Path.h"
#include "IO/IOUnitInternal.h"
#include "Tessel/GrFile.h"

using namespace Corvane;

namespace System_Tessel {
namespace {

// Resolves a name or digest to a disk file or an archive entry, and opens, reads, writes or loads
// what was found. ArchiveLocate tries the disk first when the flags ask for it, then one archive
// or the ordered list under the list lock. LocateInArchive does the search within one archive and
// FinishLocate checks the block it found. An archive or folder hit comes back with a counted
// reference, which OpenFile keeps until the unit is open and then drops. LoadFile builds on
// OpenFile and ReadAtFilePointer.
constexpr size_t kMaxName = 259;

// For a file of a sub-archive the two differ: archive is the sub-archive's handle, while owner is
// the parent record whose tables hold the block. After a disk or deleted hit owner stays null, so
// there is nothing to reference or release.
struct LocateState {
  uint32_t archive = 0;            // the archive of the step that found it
  ArchiveRecord* owner = nullptr;  // table owner (no reference yet)
  int64_t block = -1;
  std::string* diskPath = nullptr;
  std::string name;  // as looked up in the table owner
};

bool IsDiskFile(const std::string& path) { return File::GetPathType(path.c_str()) == kPathFile; }

// A name joined to the base folder; refused when it would leave it.
bool JoinToBase(const char* name, std::string* out) {
  if (!IsContainedRelativeName(name)) return false;
  return ResolveArchivePath(name, out);
}

// Tries the bare file name in the base folder before the full name, when both flags are set. An
// absolute name is tested as given, a relative one only after JoinToBase accepts it. The tested
// path is written only on a hit.
bool DiskFileExists(const char* name, uint32_t flags, std::string* tested) {
  std::string candidate;
  if (flags & GRFILE_LOOKUP_DISK_NAME) {
    const char* part = Path::FindFileName(name);
    if (part && JoinToBase(part, &candidate) && IsDiskFile(candidate)) {
      if (tested) *tested = candidate;
      return true;
    }
  }
  if (flags & GRFILE_LOOKUP_DISK) {
    if (File::IsAbsolutePath(name)) {
      candidate = name;
    } else if (!JoinToBase(name, &candidate)) {
      return false;
    }
    if (IsDiskFile(candidate)) {
      if (tested) *tested = candidate;
      return true;
    }
  }
  return false;
}

uint32_t FinishLocate(ArchiveRecord* r, ArchiveRecord* owner, int64_t block, const Md5Digest* digest, bool byDigest,
                      LocateState* state);

uint32_t LocateInArchive(ArchiveRecord* r, const char* name, uint64_t hash, const Md5Digest* digest, uint32_t flags,
                         LocateState* state) {
  (void)hash;  // the compact name index keys on it; full tables use the name hashes
  // A record can outlive its last open while references hold it; such an archive is passed over
  // unless the flag asks for it.
  if (!(flags & GRFILE_LOOKUP_CLOSED_TOO) && r->openCount.load() <= 0) return 0;
  const bool byDigest = digest && !digest->IsZero();
  int64_t block = -1;
  ArchiveRecord* owner = r;
  // A sub-archive is searched through its parent's tables, so the parent record becomes the owner.
  if (r->parent != 0) {
    if (!r->parentRecord) return 0;
    owner = r->parentRecord;
  }
  // Only a plain archive is searched by digest. Folders and sub-archives go on by name, as does a
  // plain archive whose index lacks the digest, and FinishLocate then compares the digest of the
  // entry the name led to.
  if (byDigest && !r->isFolder && r->parent == 0) {
    ReadArchiveTables(owner);
    BuildDigestIndex(owner);
    auto it = owner->digestIndex.find(*digest);
    if (it != owner->digestIndex.end()) block = it->second;
  }
  if (block < 0) {
    if (!name) return 0;
    if (r->prefix.empty() && !r->isFolder && r->parent == 0) {
      // The common case: a name in an archive's own tables, no copy needed.
      block = ArchiveFindBlock(owner, name);
      if (block < 0) return 0;
      return FinishLocate(r, owner, block, digest, byDigest, state);
    }
    std::string full = r->prefix + name;
    // A joined name of 265 characters is cut to 259, and the cut form is the one looked up.
    if (full.size() > kMaxName) full.resize(kMaxName);
    if (r->isFolder) {
      // The check takes the bare name, since the joined one starts with the folder's absolute path
      // and would be refused.
      if (!IsContainedRelativeName(name)) return 0;
      if (!IsDiskFile(full)) return 0;
      if (state->diskPath) *state->diskPath = full;
      state->owner = r;
      state->archive = r->handle;
      return GRFILE_LOCATE_FOLDER;
    }
    // With the disk flag, a loose file under the base folder and the sub-archive's prefix wins
    // over the entry in the parent's tables.
    if (r->parent != 0 && !r->prefix.empty() && (flags & GRFILE_LOOKUP_DISK)) {
      std::string disk;
      if (JoinToBase(full.c_str(), &disk) && IsDiskFile(disk)) {
        if (state->diskPath) *state->diskPath = disk;
        state->archive = r->handle;
        return GRFILE_LOCATE_DISK;
      }
    }
    block = ArchiveFindBlock(owner, full.c_str());
    if (block < 0) return 0;
    state->name = full;
  }
  return FinishLocate(r, owner, block, digest, byDigest, state);
}

uint32_t FinishLocate(ArchiveRecord* r, ArchiveRecord* owner, int64_t block, const Md5Digest* digest, bool byDigest,
                      LocateState* state) {
  TesselFileEntry entry;
  if (!GetFileEntry(static_cast<uint32_t>(block), owner, &entry)) return 0;
  // Deleted is a non-zero result, so it ends the list search: a deletion mark in an archive
  // earlier in the order hides a live copy in a later one. It is tested before the digest, so the
  // mark counts whatever digest was asked for.
  if (entry.blockFlags & kBlockDeleted) {
    state->archive = r->handle;
    return GRFILE_LOCATE_DELETED;
  }
  if (byDigest && std::memcmp(entry.md5, digest->bytes, 16) != 0) return 0;
  state->owner = owner;
  state->block = block;
  state->archive = r->handle;
  return GRFILE_LOCATE_ARCHIVE;
}

}  // namespace

// For an archive or folder hit outRecord carries a reference the caller must release; for other
// results it stays null. The block is -1 unless an archive entry was found.
uint32_t ArchiveLocate(uint32_t archive, const char* name, const Md5Digest* digest, uint32_t flags,
                       uint32_t* outArchive, ArchiveRecord** outRecord, int64_t* outBlock, std::string* outDiskPath,
                       std::string* outName) {
  if (outArchive) *outArchive = 0;
  if (outRecord) *outRecord = nullptr;
  if (outBlock) *outBlock = -1;
  EnsureArchiveLibrary();
  // Holds the given archive for the whole call. Declared before the list lock, it is released
  // after that lock is left.
  ArchiveRecordRef given(archive != 0 ? GetArchivePtr(archive, true) : nullptr);
  if (archive != 0 && !given) return 0;

  // A disk hit wins over the archives and returns without a search of the list, leaving outArchive
  // at 0.
  if ((flags & (GRFILE_LOOKUP_DISK | GRFILE_LOOKUP_DISK_NAME)) && name) {
    if (DiskFileExists(name, flags, outDiskPath)) return GRFILE_LOCATE_DISK;
  }
  if (flags & GRFILE_LOOKUP_DISK_ONLY) return 0;

  const uint64_t hash = ArchiveNameHash64(name);
  LocateState state;
  state.diskPath = outDiskPath;
  uint32_t result = 0;
  ScopedLock lock(ArchiveListLock());
  if (given && !(flags & GRFILE_LOOKUP_AFTER)) {
    result = LocateInArchive(given.get(), name, hash, digest, flags, &state);
  } else {
    const auto& list = ArchivesInOrderLocked();
    size_t i = 0;
    if (given) {
      // Searching the archives after a given one; with none, from the start.
      auto it = std::find(list.begin(), list.end(), given.get());
      // An archive at index 2 starts the search at 3; one that is no longer in the list starts it
      // at the end, so nothing is found.
      i = it == list.end() ? list.size() : static_cast<size_t>(it - list.begin()) + 1;
    }
    for (; i < list.size() && result == 0; ++i) result = LocateInArchive(list[i], name, hash, digest, flags, &state);
  }
  if (result == GRFILE_LOCATE_ARCHIVE || result == GRFILE_LOCATE_FOLDER) {
    // The reference is taken while the list lock is still held, leaving no gap between finding the
    // record and holding it.
    AddArchiveReference(state.owner);
    if (outRecord)
      *outRecord = state.owner;
    else
      ReleaseArchive(state.owner);
    if (outBlock) *outBlock = state.block;
    if (outName) *outName = state.name.empty() ? std::string(name ? name : "") : state.name;
  }
  if (outArchive) *outArchive = state.archive;
  return result;
}

// Only answers where a file is: the reference is dropped at once, and a deleted file counts as not
// found, with outArchive 0.
uint32_t LocateFile(uint32_t archive, const char* name, const Md5Digest* digest, uint32_t flags, uint32_t* outArchive) {
  ArchiveRecord* owner = nullptr;
  uint32_t found = 0;
  uint32_t r = ArchiveLocate(archive, name, digest, flags, &found, &owner, nullptr, nullptr);
  if (owner) ReleaseArchive(owner);
  if (r == GRFILE_LOCATE_DELETED) r = 0;
  if (outArchive) *outArchive = r ? found : 0;
  return r;
}

// Returns 1 for an archived file, 2 for one on disk or in a folder archive, and 0 on failure with
// the error set.
uint32_t OpenFile(uint32_t archive, const char* name, const Md5Digest* digest, uint32_t flags,
                  GrFileHandle* outHandle) {
  if (outHandle) *outHandle = nullptr;
  if (!outHandle) return 0;
  ArchiveRecord* owner = nullptr;
  uint32_t foundIn = 0;
  int64_t block = -1;
  std::string diskPath;
  std::string fullName;
  uint32_t r = ArchiveLocate(archive, name, digest, flags, &foundIn, &owner, &block, &diskPath, &fullName);
  if (r == 0 || r == GRFILE_LOCATE_DELETED) {
    // An unknown archive handle has left its own code (6).
    if (archive == 0 || GetArchivePtr(archive, false)) SetArchiveError(GRFILE_ERROR_FILE_NOT_FOUND, nullptr);
    return 0;
  }
  uint32_t code = 0;
  uint32_t result = 0;
  IOUnitHandle* handle = nullptr;
  if (r == GRFILE_LOCATE_FOLDER || r == GRFILE_LOCATE_DISK) {
    if (OpenArchiveIOUnit(name, flags, diskPath.c_str(), 0, &handle))
      result = 2;
    else
      code = GRFILE_ERROR_CANNOT_OPEN;
  } else {
    TesselFileEntry entry;
    // The lookup tested only the deletion mark and the digest, so the entry's validity and its
    // place in the archive are checked here, before a unit is made from it.
    if (!GetFileEntry(static_cast<uint32_t>(block), owner, &entry) || !EntryIsValid(entry) ||
        !EntryFitsArchive(entry, owner)) {
      code = GRFILE_ERROR_BAD_FILE;
    } else {
      if (OpenArchivedFileIOUnit(fullName.c_str(), &entry, owner, flags, static_cast<uint32_t>(block), &handle)) {
        // The unit is opened on the parent record, so the sub-archive it was found through has to
        // be noted separately.
        if (foundIn != owner->handle) IOUnit::SetSubArchive(handle, foundIn);
        result = 1;
      } else {
        code = GRFILE_ERROR_CANNOT_OPEN;
      }
    }
  }
  // Releasing the last reference may run a commit. If that fails, the open fails too and the new
  // handle is freed below.
  if (owner && !ReleaseArchive(owner) && result) {
    result = 0;
    code = GRFILE_ERROR_CANNOT_OPEN;
  }
  if (!result) {
    IOUnitHandle::Free(handle);
    SetArchiveError(code ? code : GRFILE_ERROR_FILE_NOT_FOUND, nullptr);
    return 0;
  }
  *outHandle = handle;
  return result;
}

// A short read is not a failure: if ReadAt succeeds with 10 of 16 bytes, the pointer moves by 10,
// the end-of-file code is set and the result is true. A failed read reports 0 bytes and leaves the
// pointer where it was.
bool ReadAtFilePointer(GrFileHandle file, void* buffer, uint32_t count, uint32_t* outRead) {
  if (outRead) *outRead = 0;
  if (!file || !file->unit) return false;
  const int64_t start = file->unit->position;
  uint32_t got = 0;
  bool ok = IOUnit::ReadAt(file, buffer, start, count, &got);
  // One retry from the same start, made only while streaming is off.
  if (!ok && !StreamingActive()) {
    got = 0;
    ok = IOUnit::ReadAt(file, buffer, start, count, &got);
  }
  if (!ok) got = 0;
  file->unit->position = start + got;
  if (outRead) *outRead = got;
  if (got < count) SetLastArchiveError(GRFILE_ERROR_HANDLE_EOF);
  if (!ok) {
    std::string message = "GrFileReadFile - ";
    if (ArchiveRecord* a = ArchiveOfUnit(file)) message += a->path + " - ";
    message += IOUnit::GetNameOrEmpty(file);
    ErrorContext::Report(message.c_str(), 0, kErrorCategoryArchive);
  }
  return ok;
}

// The pointer moves by the full count on success and not at all on failure.
bool WriteAtFilePointer(GrFileHandle file, const void* buffer, uint32_t count) {
  if (!file || !file->unit) return false;
  const int64_t start = file->unit->position;
  if (!IOUnit::WriteAt(file, buffer, start, count)) return false;
  file->unit->position = start + count;
  return true;
}

// The caller owns the buffer and gives it back through FreeLoadedFile. With a size of 5 and an
// extra of 2 it holds 7 bytes, the last two zero, and outSize is 5.
bool LoadFile(uint32_t archive, const char* name, void** outBuffer, uint64_t* outSize, uint64_t extra, uint32_t flags) {
  if (outBuffer) *outBuffer = nullptr;
  if (outSize) *outSize = 0;
  if (!outBuffer) return false;
  GrFileHandle file = nullptr;
  if (!OpenFile(archive, name, nullptr, flags, &file)) return false;
  if (file->unit->entry.blockFlags & kBlockPatch) {
    // A read of nothing opens the patch (its base, its checks) before its
    // size is trusted for the buffer.
    uint8_t none = 0;
    uint32_t got = 0;
    if (!IOUnit::ReadAt(file, &none, 0, 0, &got)) {
      CloseUnit(file);
      SetArchiveError(GRFILE_ERROR_BAD_FILE, nullptr);
      return false;
    }
  }
  const int64_t size = IOUnit::QuerySize(file);
  // The size is checked first so that the subtraction cannot wrap; extra is then compared with
  // what remains, so the sum below cannot overflow.
  if (size < 0 || static_cast<uint64_t>(size) > Memory::kMaxRequest - 1 ||
      extra > Memory::kMaxRequest - 1 - static_cast<uint64_t>(size)) {
    CloseUnit(file);
    SetArchiveError(GRFILE_ERROR_CANNOT_OPEN, nullptr);
    return false;
  }
  // An archived file's size is what its entry claims: loaded whole it must
  // fit the archive's budget (a patch file's open checked its own).
  ArchiveRecord* owner = ArchiveOfUnit(file);
  // By MemoryCapFor, a 2 MiB archive has a cap of 128 MiB and so a read budget of 64 MiB. A file
  // without an archive has no such limit.
  if (owner && !(file->unit->entry.blockFlags & kBlockPatch) && static_cast<uint64_t>(size) > owner->ReadBudget()) {
    CloseUnit(file);
    SetArchiveError(GRFILE_ERROR_BAD_FILE, nullptr);
    return false;
  }
  const uint64_t total = static_cast<uint64_t>(size) + extra;
  auto* buffer = static_cast<uint8_t*>(Memory::AllocateUntagged(total ? total : 1));
  uint64_t done = 0;
  bool ok = true;
  // Reads take a 32-bit count, so the file is loaded in pieces of at most 1 GiB. The buffer offset
  // and the file pointer advance by the same amount, and a short piece fails the load.
  while (ok && done < static_cast<uint64_t>(size)) {
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(size) - done, 1u << 30));
    uint32_t got = 0;
    ok = ReadAtFilePointer(file, buffer + done, chunk, &got) && got == chunk;
    done += got;
  }
  CloseUnit(file);
  if (!ok) {
    Memory::FreeUntagged(buffer);
    return false;
  }
  std::memset(buffer + size, 0, extra);
  *outBuffer = buffer;
  if (outSize) *outSize = static_cast<uint64_t>(size);
  return true;
}

// Pairs with the untagged allocation in LoadFile; null is accepted and the result is always true.
bool FreeLoadedFile(void* buffer) {
  if (buffer) Memory::FreeUntagged(buffer);
  return true;
}

}  // namespace System_Tessel
