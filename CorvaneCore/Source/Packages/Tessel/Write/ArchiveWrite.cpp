// Creating archives and changing writable ones: new files, deletion markers,
// removals, the hash table and the space inside the archive. The tables stay
// in memory until the commit.

#include "Write/ArchiveWrite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Archive/ArchiveRecord.h"
#include "Archive/ReadHandlers.h"
#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Format/TqxConstants.h"
#include "Format/TqxFormat.h"
#include "IO/IOLayers.h"
#include "IO/IOUnitInternal.h"
#include "Tessel/GrFile.h"
#include "Write/WriteState.h"

using namespace Corvane;

namespace System_Tessel {
namespace {

// Creates archives and applies changes to writable ones, keeping the tables in memory until the
// commit. A change first goes through ArchiveMakeWritable, which completes a backup, finds the end
// of the data and clears the magic on disk. ArchiveCreateFile then reserves space, adds an entry
// and opens a unit; ArchiveClaimSpace later gives the data its position, and ArchiveFinishFile
// moves the hash slot of a replaced file to the new entry. The archive's lock guards the tables
// and dataLock the space counters; where both are held, dataLock is taken second.
constexpr size_t kMaxName = 260;
// A power of two, as each table size must be: slots are found by masking with the count less one.
constexpr uint32_t kInitialHashCount = 65536;

// A null name becomes the empty string. Case is kept, as the result is also the spelling that goes
// into the name cache.
std::string Backslashed(const char* name) {
  std::string s = name ? name : "";
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Equal names as the hashes see them: case and the kind of slash folded.
bool SameNameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only the letters a to z are folded; bytes outside ASCII must match exactly. "Dir/a" equals
    // "DIR\A".
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x == '/') x = '\\';
    if (y == '/') y = '\\';
    if (x != y) return false;
  }
  return true;
}

// An exact spelling is a single lookup and ends the work there; only when that misses is the whole
// cache walked, and then each spelling that folds to the name is removed.
void EraseName(ArchiveRecord* a, const std::string& name) {
  auto it = a->nameCache.find(name);
  if (it != a->nameCache.end()) {
    a->nameCache.erase(it);
    return;
  }
  // A listfile of another writer may spell the name with '/'.
  for (it = a->nameCache.begin(); it != a->nameCache.end();) {
    if (SameNameFolded(it->first, name))
      it = a->nameCache.erase(it);
    else
      ++it;
  }
}

// Inverse of 512 << shift, as the bit length of size / 1024: 512 gives 0, 1024 gives 1, and 4096
// gives 4, which is three bits long, so 3. It is exact only for sizes that ValidSectorSize
// accepts.
uint16_t SectorShiftOf(uint32_t sectorSize) {
  uint32_t q = sectorSize / 1024;
  uint16_t bits = 0;
  while (q) {
    ++bits;
    q >>= 1;
  }
  return bits;
}

// Accepts 512 << 0 up to 512 << 15, which is 16 MiB. 1536 is a multiple of 512 but fails, because
// 3 is not a power of two.
bool ValidSectorSize(uint32_t size) {
  if (size < 512 || size % 512 != 0) return false;
  const uint32_t q = size / 512;
  return (q & (q - 1)) == 0 && size <= (512u << 15);
}

bool CreateDiskFileIOUnit(const char* path, uint32_t flags, IOUnitHandle** out) {
  std::string folder = path;
  size_t cut = folder.find_last_of("\\/");
  // A slash at position 0 means the file lies in the root, so there is no folder to make. The
  // result of making the folder is not checked: if it is missing, creating the unit fails and
  // reports that.
  if (cut != std::string::npos && cut > 0) {
    folder.resize(cut);
    File::CreateDirectory(folder.c_str(), true, false);
  }
  IOUnitHandle* unit = nullptr;
  // Only these two option bits reach the disk unit; the rest of the flags are dropped here.
  if (!CreateIOUnit(path, flags & (0x1 | 0x20), 0, 0, &unit)) {
    IOUnitHandle::Free(unit);
    SetLastArchiveError(GRFILE_ERROR_BAD_FILE);
    return false;
  }
  *out = unit;
  return true;
}

bool CreateArchivedFileIOUnit(ArchiveRecord* a, uint32_t ioOptions, uint32_t blockIndex, const TesselFileEntry& entry,
                              const char* name, IOUnitHandle** out) {
  // The mask selects the layers of the unit. Checksums follow the setting of the archive unless
  // this file opts out, and the patch layer follows the flag of the entry.
  uint32_t mask = kLayerArchived;
  if ((a->checksumFlags & (kChecksumCrc32 | kChecksumMd5)) && !(ioOptions & GRFILE_CREATE_NO_CHECKSUM))
    mask |= kLayerChecksum;
  if (ioOptions & GRFILE_CREATE_LOCK) mask |= kLayerLock;
  if (entry.blockFlags & kBlockPatch) mask |= kLayerPatch;
  IOOpenParams p;
  p.top = IOStackManager::GetStack(mask);
  p.name = name;
  p.openFlags = ioOptions | 0x4;
  p.fileEntry = &entry;
  p.blockIndex = blockIndex;
  p.owner = a;
  const IOArchiveHooks& hooks = GetIOArchiveHooks();
  // Without a hook installed the unit gets no extra space.
  p.extraBytes = hooks.archivedUnitSpace ? hooks.archivedUnitSpace(name, &entry, p.openFlags) : 0;
  *out = nullptr;
  return p.top && OpenUnit(p, out) && *out;
}

// Scoped archive lock on a record whose tables are loaded first (the list
// lock, which loading takes, comes before any archive's lock).
struct LockedArchive {
  // An unknown handle leaves the reference empty and nothing locked, so callers must test ref
  // before they use the record.
  explicit LockedArchive(uint32_t handle) : ref(handle) {
    if (ref) {
      ReadArchiveTables(ref.get());
      Mutex::Enter(ref->lock);
    }
  }
  // The body runs before the member is destroyed, so the reference still holds the record while
  // its lock is released.
  ~LockedArchive() {
    if (ref) Mutex::Leave(ref->lock);
  }
  ArchiveRecordRef ref;
};

}  // namespace

// --- space ---

uint64_t ArchiveDataEnd(ArchiveRecord* a) {
  // The value is kDataEndUnset until ArchiveComputeDataEnd has run.
  ScopedLock lock(a->dataLock);
  return WriteStateOf(a)->dataEnd;
}

uint64_t ArchiveBackupFloor(ArchiveRecord* a) {
  ScopedLock lock(a->dataLock);
  // Nothing is covered before the archive has been made writable.
  if (!a->pendingChanges) return kDataEndUnset;
  return WriteStateOf(a)->backupFloor;
}

// Starts from the highest position the format can address and takes off the data, the reservations
// and an allowance for the tables. The result is signed because it can fall below zero. In format
// 0, with 10 entries, 10 names, 65536 slots, data ending at 1000 and nothing reserved, it is
// 4294967295 - 580 - 2620 - 1048576 - 1000 - 65536 = 4293848983.
int64_t ArchiveAvailableSpace(ArchiveRecord* a) {
  ArchiveWriteState* w = WriteStateOf(a);
  const int64_t max = a->header.formatVersion != 0 ? (int64_t{1} << 48) - 1 : (int64_t{1} << 32) - 1;
  ScopedLock lock(a->dataLock);
  const uint64_t end = w->dataEnd == kDataEndUnset ? 0 : w->dataEnd;
  return max - 58 * static_cast<int64_t>(a->entries.size()) - 262 * static_cast<int64_t>(a->nameCache.size()) -
         16 * static_cast<int64_t>(a->hashEntries.size()) - static_cast<int64_t>(w->reserved) -
         static_cast<int64_t>(end) - 65536;
}

bool ArchiveReserveSpace(ArchiveRecord* a, uint64_t size) {
  const int64_t available = ArchiveAvailableSpace(a);
  ScopedLock lock(a->dataLock);
  // The sign is tested first, since the cast would turn a negative amount into a huge one.
  if (available < 0 || static_cast<uint64_t>(available) < size) return false;
  // Counts against later requests until ArchiveClaimSpace uses it up or a failed create gives it
  // back.
  WriteStateOf(a)->reserved += size;
  return true;
}

void ArchiveComputeDataEnd(ArchiveRecord* a) {
  ArchiveWriteState* w = WriteStateOf(a);
  // An entry whose data would pass the end of the file is damaged: no bytes
  // back it, and it must not push new data out there.
  const int64_t fileLength = a->fileUnit ? IOUnit::QuerySize(a->fileUnit) : -1;
  // When the length is unknown the limit is 0, so no entry beyond position 0 can move the end.
  const uint64_t limit = fileLength < 0 ? 0 : static_cast<uint64_t>(fileLength);
  ScopedLock lock(a->dataLock);
  // The end is worked out once; later calls must not undo the claims made since.
  if (w->dataEnd != kDataEndUnset) return;
  w->reserved = 0;
  uint64_t end = a->headerPosition + (a->header.formatVersion != 0 ? kHeaderSizeV1 : kHeaderSizeV0);
  for (const TesselFileEntry& e : a->entries) {
    // Written as a subtraction so that large damaged values cannot wrap: with a limit of 1000,
    // position 900 and size 200, 200 exceeds the 100 left and the entry is passed over.
    if (!(e.blockFlags & kBlockExists) || e.dataPosition > limit || e.storedSize > limit - e.dataPosition) continue;
    end = std::max(end, e.dataPosition + e.storedSize);
  }
  // New data must not go below the floor, even when the entries end earlier.
  w->dataEnd = std::max(end, w->backupFloor);
}

// Returns the old end and moves it on: with the end at 5000, a claim of 300 gets 5000 and the next
// one starts at 5300. ArchiveComputeDataEnd must have run before.
uint64_t ArchiveClaimSpace(ArchiveRecord* a, uint64_t size) {
  ArchiveWriteState* w = WriteStateOf(a);
  ScopedLock lock(a->dataLock);
  const uint64_t at = w->dataEnd;
  w->dataEnd += size;
  // The unsigned counter stops at 0 when a claim is larger than what is reserved.
  w->reserved -= std::min(w->reserved, size);
  return at;
}

// Only the last stretch of data can shrink or grow the end. With the end at 5300, dropping 300
// bytes at 5000 brings it back to 5000, or to 5200 if the backup floor is there; a file further in
// leaves a gap instead.
void ArchiveAdjustDataEnd(ArchiveRecord* a, uint64_t position, uint64_t oldLength, uint64_t newLength) {
  ArchiveWriteState* w = WriteStateOf(a);
  ScopedLock lock(a->dataLock);
  if (w->dataEnd == position + oldLength) w->dataEnd = std::max(position + newLength, w->backupFloor);
}

void ArchiveStoreEntry(ArchiveRecord* a, uint32_t blockIndex, IOUnit* unit) {
  if (!a || blockIndex == kNoWriteBackBlock) return;
  ScopedLock lock(a->lock);
  // The index is checked because the table can have become shorter: a failed create takes its last
  // entry off again.
  if (blockIndex < a->entries.size()) a->entries[blockIndex] = unit->entry;
}

// --- hash table ---

bool ArchiveRebuildHashTable(ArchiveRecord* a, uint32_t newSize) {
  // A table entry stores two check hashes but not its home slot, so the homes for a new size have
  // to be computed from the names. The cache is needed only for this loop.
  AcquireNameCache(a);
  std::vector<NameChecks> names;
  names.reserve(a->nameCache.size());
  for (const auto& kv : a->nameCache) {
    const TqxNameHashes hashes = TesselHashNames(kv.first.data(), kv.first.size());
    names.push_back({hashes.checkA, hashes.checkB, hashes.slot});
  }
  ReleaseNameCache(a);
  return ArchiveRebuildHashTableWith(a, newSize, names);
}

// Builds the new table aside and swaps it in only when each live entry has found a place; on false
// the old table and its count are untouched.
bool ArchiveRebuildHashTableWith(ArchiveRecord* a, uint32_t newSize, const std::vector<NameChecks>& names) {
  if (newSize == 0 || (newSize & (newSize - 1))) return false;
  // The names by their checks in an open-addressed index (the first of equal
  // checks wins), so each old entry finds its home without a search.
  size_t indexSize = 16;
  while (indexSize < 2 * names.size()) indexSize <<= 1;
  // The index holds positions in names and has at least twice as many places, 128 for 40 names, so
  // a probe is bound to reach a free one.
  constexpr uint32_t kFree = 0xFFFFFFFFu;
  std::vector<uint32_t> index(indexSize, kFree);
  auto spot = [&](uint32_t A, uint32_t B) { return static_cast<size_t>((A * 0x9E3779B1u) ^ B) & (indexSize - 1); };
  for (uint32_t k = 0; k < names.size(); ++k) {
    size_t i = spot(names[k].A, names[k].B);
    while (index[i] != kFree && !(names[index[i]].A == names[k].A && names[index[i]].B == names[k].B))
      i = (i + 1) & (indexSize - 1);
    if (index[i] == kFree) index[i] = k;
  }
  const std::vector<TqxHashEntry>& old = a->hashEntries;
  // Live entries by block index (a counting sort: indexes are small), so the
  // table depends only on the files and their order, not on the history of
  // the old table: a rebuild of a rebuilt table changes nothing.
  const size_t blocks = a->entries.size();
  // One bucket for each block and a last one for indexes beyond the block table. For 3 blocks and
  // live slots pointing to 2, 0 and 2, the counts become the starts 0, 1, 1, 3, 3: block 0 is
  // placed first and both slots of block 2 follow in their old order.
  std::vector<uint32_t> start(blocks + 2, 0);
  size_t live = 0;
  for (const TqxHashEntry& e : old) {
    // Values from kHashSlotDeleted upwards mark slots that hold no file.
    if (e.blockIndex >= kHashSlotDeleted) continue;
    ++live;
    ++start[std::min<size_t>(e.blockIndex, blocks) + 1];
  }
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<uint32_t> order(live);
  for (size_t i = 0; i < old.size(); ++i)
    if (old[i].blockIndex < kHashSlotDeleted)
      order[start[std::min<size_t>(old[i].blockIndex, blocks)]++] = static_cast<uint32_t>(i);
  std::vector<TqxHashEntry> table(newSize);
  for (uint32_t i : order) {
    // The checks of the old entry lead to its name, and the name gives the home slot in the new
    // table.
    size_t at = spot(old[i].nameA, old[i].nameB);
    while (index[at] != kFree && !(names[index[at]].A == old[i].nameA && names[index[at]].B == old[i].nameB))
      at = (at + 1) & (indexSize - 1);
    // An entry whose checks no name has cannot be placed: the old table stays.
    if (index[at] == kFree) return false;
    uint32_t slot = names[index[at]].home & (newSize - 1);
    uint32_t probes = 0;
    while (table[slot].blockIndex != kHashSlotEmpty && probes < newSize) {
      slot = (slot + 1) & (newSize - 1);
      ++probes;
    }
    // Each slot was tried and none is free, so the new size is too small for the live entries.
    if (probes == newSize) return false;
    table[slot] = old[i];
    table[slot].reserved = 0;
  }
  a->hashEntries.swap(table);
  a->header.hashTableCount = newSize;
  return true;
}

namespace {
// Gives `block` a hash slot under the name, growing the table when it is full.
bool InsertSlot(ArchiveRecord* a, const char* name, uint32_t block) {
  // The table grows at most once for each insertion; if there is still no room after that, the
  // insertion fails.
  bool grown = false;
  for (;;) {
    const uint32_t n = static_cast<uint32_t>(a->hashEntries.size());
    const uint32_t home = TesselHashName(kHashTypeSlot, name);
    uint32_t found = kHashSlotEmpty;
    for (uint32_t k = 0; n != 0 && k < n; ++k) {
      const uint32_t slot = (home + k) & (n - 1);
      const uint32_t b = a->hashEntries[slot].blockIndex;
      // Deleted slots are used again. Whether the name is already present is not looked at here;
      // ArchiveCreateFile checks that beforehand.
      if (b == kHashSlotEmpty || b == kHashSlotDeleted) {
        found = slot;
        break;
      }
    }
    // kHashSlotEmpty also stands for "no slot found", which covers a table of size 0.
    if (found == kHashSlotEmpty) {
      if (grown) {
        std::fprintf(stderr, "GrFileCreateFile: unable to insert an entry into the hash table!\n");
        return false;
      }
      // 64-bit arithmetic keeps the doubling from wrapping. An empty table goes straight to 65536
      // slots, and 65536 become 131072.
      uint64_t size = uint64_t{n} * 2;
      if (size <= kInitialHashCount) size = kInitialHashCount;
      if (size >= (uint64_t{1} << 20))
        std::fprintf(stderr, "GrFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
      if (size > (uint64_t{1} << 31) || !ArchiveRebuildHashTable(a, static_cast<uint32_t>(size))) {
        std::fprintf(stderr, "GrFileCreateFile: unable to insert an entry into the hash table!\n");
        return false;
      }
      grown = true;
      // The rebuild changed the mask and moved the entries, so the probe has to start again from
      // the home slot.
      continue;
    }
    TqxHashEntry& slot = a->hashEntries[found];
    slot.nameA = TesselHashName(kHashTypeCheckA, name);
    slot.nameB = TesselHashName(kHashTypeCheckB, name);
    // Locale and platform come from the archive's current settings, the same ones FindSlotExact
    // compares, so one name can have a slot for each combination.
    slot.locale = a->newLocale;
    slot.platform = a->newPlatform;
    slot.reserved = 0;
    slot.blockIndex = block;
    return true;
  }
}
}  // namespace

// The slot is filled with the index the entry is about to get, and the entry is appended only
// after that has worked, so a full table leaves the entries as they were.
bool ArchiveInsertHashEntry(ArchiveRecord* a, const char* name, const TesselFileEntry& entry, uint32_t* outBlock) {
  const uint32_t block = static_cast<uint32_t>(a->entries.size());
  if (!InsertSlot(a, name, block)) return false;
  *outBlock = block;
  a->entries.push_back(entry);
  a->header.blockTableCount = static_cast<uint32_t>(a->entries.size());
  return true;
}

namespace {
// Finds the slot of a name with the archive's current locale and platform.
int64_t FindSlotExact(ArchiveRecord* a, const char* name) {
  const uint32_t n = static_cast<uint32_t>(a->hashEntries.size());
  if (n == 0) return -1;
  const uint32_t start = TesselHashName(kHashTypeSlot, name) & (n - 1);
  const uint32_t A = TesselHashName(kHashTypeCheckA, name), B = TesselHashName(kHashTypeCheckB, name);
  uint32_t i = start;
  do {
    const TqxHashEntry& e = a->hashEntries[i];
    // An empty slot ends the run of colliding names, while a deleted one is stepped over. FreeSlot
    // depends on this difference.
    if (e.blockIndex == kHashSlotEmpty) return -1;
    if (e.nameA == A && e.nameB == B && e.blockIndex != kHashSlotDeleted && e.locale == a->newLocale &&
        e.platform == a->newPlatform)
      return i;
    i = (i + 1) & (n - 1);
  } while (i != start);
  return -1;
}

// A slot may become empty only if the next one is empty too. If A and B share home 5 and sit in
// slots 5 and 6, emptying 5 would end the search for B too early, so 5 is marked deleted.
void FreeSlot(ArchiveRecord* a, size_t slot) {
  const size_t n = a->hashEntries.size();
  a->hashEntries[slot].blockIndex =
      a->hashEntries[(slot + 1) & (n - 1)].blockIndex == kHashSlotEmpty ? kHashSlotEmpty : kHashSlotDeleted;
}
}  // namespace

// Settles a pending replacement when its unit is finished. Until then lookups still find the old
// file, because the new entry has no hash slot. Blocks that replace nothing are ignored, and done
// turns a second call into a no-op.
void ArchiveFinishFile(ArchiveRecord* a, uint32_t block, bool complete) {
  if (!a || !a->pendingChanges) return;
  ScopedLock lock(a->lock);
  ArchiveWriteState* w = WriteStateOf(a);
  auto it = w->replacements.find(block);
  if (it == w->replacements.end() || it->second.done || block >= a->entries.size()) return;
  PendingReplacement& r = it->second;
  r.done = true;
  if (!complete || !(a->entries[block].blockFlags & kBlockExists)) {
    a->entries[block].blockFlags &= ~kBlockExists;  // dropped at the commit; the old file stays
    return;
  }
  // Looked up afresh, because the table may have been rebuilt or the old file removed since the
  // create.
  const int64_t slot = FindSlotExact(a, r.name.c_str());
  if (slot < 0) {
    // The old file went meanwhile: the new one simply joins the table.
    if (!InsertSlot(a, r.name.c_str(), block)) a->entries[block].blockFlags &= ~kBlockExists;
    return;
  }
  TqxHashEntry& entry = a->hashEntries[static_cast<size_t>(slot)];
  // The old index is kept before the slot is overwritten; ArchiveRevertReplacement needs it to go
  // back.
  r.supersededBlock = entry.blockIndex;
  entry.blockIndex = block;
  if (r.supersededBlock < a->entries.size()) {
    TesselFileEntry& old = a->entries[r.supersededBlock];
    old.blockFlags &= ~kBlockExists;
    ArchiveAdjustDataEnd(a, old.dataPosition, old.storedSize, 0);
  }
}

// Undoes the swap made by ArchiveFinishFile. A replacement that never took over a block still
// holds 0xFFFFFFFF, which fails the range test, so nothing happens for it.
void ArchiveRevertReplacement(ArchiveRecord* a, uint32_t block) {
  if (!a || !a->pendingChanges) return;
  ScopedLock lock(a->lock);
  ArchiveWriteState* w = WriteStateOf(a);
  auto it = w->replacements.find(block);
  if (it == w->replacements.end() || it->second.supersededBlock >= a->entries.size()) return;
  const uint32_t old = it->second.supersededBlock;
  for (TqxHashEntry& entry : a->hashEntries)
    if (entry.blockIndex == block) entry.blockIndex = old;
  a->entries[old].blockFlags |= kBlockExists;
  // Marks the replacement as reverted, so a second call finds nothing to undo.
  it->second.supersededBlock = 0xFFFFFFFFu;
}

bool ArchiveRemoveFileEntry(ArchiveRecord* a, const char* name) {
  const int64_t slot = FindSlotExact(a, name);
  if (slot < 0) return false;
  EraseName(a, Backslashed(name));
  // Must be read before FreeSlot, which overwrites the block index in the slot.
  const uint32_t block = a->hashEntries[static_cast<size_t>(slot)].blockIndex;
  FreeSlot(a, static_cast<size_t>(slot));
  if (block < a->entries.size()) {
    TesselFileEntry& e = a->entries[block];
    // The entry stays in the table without its exists flag, because taking it out would shift the
    // block indexes after it.
    e.blockFlags &= ~kBlockExists;
    ArchiveAdjustDataEnd(a, e.dataPosition, e.storedSize, 0);
  }
  return true;
}

// --- making an archive writable ---

bool ArchiveMakeWritable(ArchiveRecord* a) {
  // Must succeed before any change to the tables. It does its work once: a commit that is already
  // set means the backup exists, and a record without its own file has none to protect.
  if (!(a->openFlags & kArchiveOpenWrite)) return false;
  if (!a->HasOwnFile() || a->commit) return true;
  ReadArchiveTables(a);
  ArchiveWriteState* w = WriteStateOf(a);
  w->compressTables = a->tablesCompressed;
  // No change reaches the file unless the backup that undoes it is complete.
  if (!ArchiveWriteBackup(a)) {
    FreeWriteState(a);
    return false;
  }
  ArchiveComputeDataEnd(a);
  // On success the cache is not released here, since the changes that follow edit it in place.
  AcquireNameCache(a);
  const uint8_t zero[4] = {};
  // Clearing the first four header bytes, flushed before other changes, means that an interrupted
  // change does not leave a file that passes for an intact archive; the backup was completed
  // before this.
  if (!IOUnit::WriteAt(a->fileUnit, zero, static_cast<int64_t>(a->headerPosition), 4) || !IOUnit::Flush(a->fileUnit)) {
    // The archive stays as it was, its tables too: a later change starts over.
    ArchiveDeleteBackup(a->path.c_str());
    ReleaseNameCache(a);
    FreeWriteState(a);
    a->nameCacheLoaded = false;
    return false;
  }
  // These files describe the archive as it was, so they are taken out of the tables before the
  // first change. One that is absent is simply passed over.
  for (const char* special : {"(attributes)", "(signature)", "(listfile)"}) ArchiveRemoveFileEntry(a, special);
  // Set last, because a commit in place is what tells the next call that the preparation is
  // complete.
  a->commit = WriteArchiveChanges;
  return true;
}

bool InitializeArchiveInUnit(IOUnitHandle* fileUnit, const char* path, int32_t priority, uint32_t userDataSize,
                             uint32_t* outHandle, const TesselCreateInfo* info) {
  if (outHandle) *outHandle = 0;
  EnsureArchiveLibrary();
  TesselCreateInfo ci = info ? *info : TesselCreateInfo{};
  if (!fileUnit || !fileUnit->unit || !ValidSectorSize(ci.sectorSize)) return false;
  ArchiveRecord* a = NewArchiveRecord(priority, kArchiveOpenWrite);
  a->path = path ? path : "";
  if (a->path.size() > 259) a->path.resize(259);
  a->fileUnit = new IOUnitHandle;
  // The archive takes its own reference, so the caller still frees the handle it passed in.
  IOUnit::CopyRef(a->fileUnit, fileUnit);
  a->sectorSize = ci.sectorSize;
  ArchiveWriteState* w = WriteStateOf(a);
  w->reservedWord = ci.reserved;
  w->compressTables = ci.compressTables != 0;
  a->checksumFlags = kChecksumCrc32;
  a->methods = {{0x02, 0}};

  uint64_t headerOffset = 0;
  if (userDataSize > 0) {
    // Rounds the 12-byte block header plus the user data up to a multiple of 512: 500 bytes still
    // fit before 512, while 501 bytes move the archive header to 1024.
    headerOffset = (uint64_t{userDataSize} + 523) / 512 * 512;
    uint8_t block[kUserDataHeaderSize];
    StoreLE32(block, kUserDataMagic);
    StoreLE32(block + 4, userDataSize);
    StoreLE32(block + 8, static_cast<uint32_t>(headerOffset));
    if (!IOUnit::WriteAt(a->fileUnit, block, 0, sizeof block)) {
      FreeWriteState(a);
      a->openCount = 0;
      ReleaseArchive(a);
      return false;
    }
  }
  const uint64_t headerEnd = headerOffset + kHeaderSizeV1;
  TqxHeader& h = a->header;
  h.magic = kHeaderMagic;
  h.headerSize = kHeaderSizeV1;
  h.archiveSize = kHeaderSizeV1;
  h.formatVersion = 1;
  h.sectorShift = SectorShiftOf(ci.sectorSize);
  h.hashTablePos = h.blockTablePos = kHeaderSizeV1;
  h.extBlockTablePos = 0;
  a->headerPosition = headerOffset;
  a->archiveEnd = headerEnd;
  // The header goes out with a cleared magic: until the commit the file is
  // not an archive, so a creation that never finishes leaves no valid one.
  TqxHeader onDisk = h;
  onDisk.magic = 0;
  uint8_t bytes[kHeaderSizeV1];
  SerializeTqxHeader(onDisk, bytes);
  a->nameCacheLoaded = true;
  // An archive without files has no names to look for, so the empty cache already counts as
  // complete.
  a->nameCacheComplete = true;
  // Holds the cache in use, as ArchiveMakeWritable does for an existing archive.
  a->nameCacheUsers = 1;
  a->entries.clear();
  a->hashEntries.assign(kInitialHashCount, TqxHashEntry{});
  a->tablesLoaded = true;
  a->digestIndexBuilt = false;
  // A backup beside a file that is only now being made belongs to nothing.
  ArchiveDeleteBackup(a->path.c_str());
  if (!IOUnit::WriteAt(a->fileUnit, bytes, static_cast<int64_t>(headerOffset), sizeof bytes) ||
      !ArchiveWriteBackup(a)) {
    FreeWriteState(a);
    a->openCount = 0;
    ReleaseArchive(a);
    return false;
  }
  // With the commit in place, ArchiveMakeWritable has nothing left to prepare for a new archive.
  a->commit = WriteArchiveChanges;
  // Set after the header has gone out: the 65536 empty slots exist only in memory so far, and the
  // header on disk does not count them.
  h.hashTableCount = kInitialHashCount;
  h.blockTableCount = 0;
  ArchiveComputeDataEnd(a);
  // Comes last, so the record can be reached through its handle only once it is fully set up.
  PublishArchiveRecord(a);
  if (outHandle) *outHandle = a->handle;
  return true;
}

bool CreateArchive(const char* path, int32_t priority, uint32_t userDataSize, uint32_t* outHandle,
                   const TesselCreateInfo* createInfo) {
  if (outHandle) *outHandle = 0;
  EnsureArchiveLibrary();
  const std::string report =
      std::string("GrFileCreateArchive - GRFILE_ERROR_INVALID_PARAMETERS - ") + (path ? path : "");
  std::string resolved;
  // Absolute paths are normalised and others go through ResolveArchivePath; either failure leaves
  // the string empty, and the one test below reports it.
  if (path && *path && File::IsAbsolutePath(path)) {
    char absolute[kFileMaxPath];
    if (File::MakeAbsolutePath(path, absolute, sizeof absolute)) resolved = absolute;
  } else if (path && *path && !ResolveArchivePath(path, &resolved)) {
    resolved.clear();
  }
  if (resolved.empty()) {
    SetArchiveError(GRFILE_ERROR_CREATE_FAILED, report.c_str());
    return false;
  }
  IOUnitHandle* unit = nullptr;
  if (!CreateIOUnit(resolved.c_str(), 0, 0, 0, &unit)) {
    IOUnitHandle::Free(unit);
    SetArchiveError(GRFILE_ERROR_CREATE_FAILED, report.c_str());
    return false;
  }
  bool ok = InitializeArchiveInUnit(unit, resolved.c_str(), priority, userDataSize, outHandle, createInfo);
  // Freed in both outcomes, as the record holds its own reference, and before the failure branch
  // deletes the file.
  IOUnitHandle::Free(unit);
  if (!ok) {
    SetArchiveError(GRFILE_ERROR_CREATE_FAILED, report.c_str());
    File::Delete(resolved.c_str());
    ArchiveDeleteBackup(resolved.c_str());
  }
  return ok;
}

// Expects the caller to hold the archive's lock with the tables loaded, as LockedArchive does. The
// entry starts without a position and with a stored size of 0, since the data has yet to be
// written.
bool ArchiveCreateFile(ArchiveRecord* a, const char* name, uint32_t size, uint32_t flags, IOUnitHandle** out) {
  *out = nullptr;
  const uint32_t ioOptions = flags & GRFILE_CREATE_IO_OPTIONS;
  if (!ArchiveMakeWritable(a)) return false;
  std::string fixed = Backslashed(name);
  if (fixed.size() > kMaxName) fixed.resize(kMaxName);
  // A replacement keeps the old file until the new data is complete.
  const bool replacing = FindSlotExact(a, fixed.c_str()) >= 0;
  if (replacing && !(flags & GRFILE_CREATE_REPLACE)) return false;
  // Reserves the declared size after the refusals above, so those have nothing to give back; the
  // failures below must return it.
  if (!ArchiveReserveSpace(a, size)) return false;
  TesselFileEntry e;
  e.dataPosition = kDataEndUnset;
  e.storedSize = 0;
  e.fileSize = size;
  uint32_t stored = flags & ~(GRFILE_CREATE_IO_OPTIONS | GRFILE_CREATE_REPLACE | GRFILE_CREATE_DISK);
  stored |= kBlockExists;
  // Compressed data split into sectors gets sector checksums. An empty or uncompressed file loses
  // the single-unit flag on the next line.
  if ((stored & kBlockCompressed) && !(stored & kBlockSingleUnit)) stored |= kBlockSectorChecksums;
  if (size == 0 || !(stored & kBlockAnyCompression)) stored &= ~kBlockSingleUnit;
  e.blockFlags = stored;
  uint32_t block = 0;
  // The new entry is appended without a hash slot, so the name still leads to the old file until
  // ArchiveFinishFile moves the slot; 0xFFFFFFFF means that no block has been superseded yet.
  if (replacing) {
    block = static_cast<uint32_t>(a->entries.size());
    a->entries.push_back(e);
    a->header.blockTableCount = static_cast<uint32_t>(a->entries.size());
    WriteStateOf(a)->replacements[block] = {fixed, 0xFFFFFFFFu, false};
  } else if (!ArchiveInsertHashEntry(a, fixed.c_str(), e, &block)) {
    ScopedLock lock(a->dataLock);
    WriteStateOf(a)->reserved -= std::min<uint64_t>(WriteStateOf(a)->reserved, size);
    return false;
  }
  if (!CreateArchivedFileIOUnit(a, ioOptions, block, e, fixed.c_str(), out)) {
    // Nothing of a failed create stays in the tables.
    if (replacing) {
      WriteStateOf(a)->replacements.erase(block);
    } else {
      const int64_t slot = FindSlotExact(a, fixed.c_str());
      if (slot >= 0) FreeSlot(a, static_cast<size_t>(slot));
    }
    // Removing an entry from the middle would shift the indexes after it, so it is popped only
    // while it is the last; otherwise it just loses its exists flag.
    if (block + 1 == a->entries.size())
      a->entries.pop_back();
    else
      a->entries[block].blockFlags &= ~kBlockExists;
    a->header.blockTableCount = static_cast<uint32_t>(a->entries.size());
    {
      ScopedLock lock(a->dataLock);
      WriteStateOf(a)->reserved -= std::min<uint64_t>(WriteStateOf(a)->reserved, size);
    }
    SetArchiveError(GRFILE_ERROR_BAD_FILE, "GrFileCreateFile - GRFILE_ERROR_FILE_INVALID");
    return false;
  }
  if (replacing) EraseName(a, fixed);  // the listfile takes the new spelling
  // Added only once the unit is open, so a failed create leaves no name. It has to be there for a
  // later rebuild, which refuses a live slot whose name is not in the cache.
  CacheName(a->nameCache, fixed, 1);
  return true;
}

bool CreateFileInArchive(uint32_t archive, const char* name, uint32_t size, uint32_t flags, IOUnitHandle** outHandle) {
  if (!outHandle) return false;
  *outHandle = nullptr;
  if (!name || std::strpbrk(name, "\r\n")) return false;
  EnsureArchiveLibrary();
  // A disk file needs no archive, so an empty reference is refused only after the disk branch.
  LockedArchive la(archive);
  if (flags & GRFILE_CREATE_DISK) {
    // An absolute path is the caller's own; a relative name is joined to the
    // base folder and must stay below it.
    std::string path = name;
    if (File::GetRootLength(name) == 0) {
      if (!IsContainedRelativeName(name)) {
        SetArchiveError(GRFILE_ERROR_BAD_PATHNAME, "GrFileCreateFile - GRFILE_ERROR_BAD_PATHNAME");
        return false;
      }
      if (!ResolveArchivePath(name, &path)) return false;
    }
    return CreateDiskFileIOUnit(path.c_str(), flags, outHandle);
  }
  if (!la.ref) return false;
  ArchiveRecord* a = la.ref.get();
  std::string joined = name;
  if (!a->prefix.empty() && !a->isFolder) {
    joined = a->prefix + Backslashed(name);
    // Refused here rather than cut short, as ArchiveCreateFile would shorten it to another name.
    if (joined.size() > kMaxName) return false;
  }
  if (a->isFolder) {
    std::string path = a->prefix + Backslashed(name);
    if (!IsContainedRelativeName(name)) return false;
    return CreateDiskFileIOUnit(path.c_str(), flags, outHandle);
  }
  if (a->parent != 0) {
    // The child's lock is still held at this point, so the order is child before parent.
    LockedArchive parent(a->parent);
    if (!parent.ref) return false;
    return ArchiveCreateFile(parent.ref.get(), joined.c_str(), size, flags, outHandle);
  }
  return ArchiveCreateFile(a, joined.c_str(), size, flags, outHandle);
}

// A marker is an empty file whose entry carries the deleted flag. It needs an archive with its own
// file, because a folder has no table to hold it.
bool CreateDeleteMarker(uint32_t archive, const char* name) {
  bool own = false;
  if (!HasOwnFile(archive, &own) || !own) return false;
  IOUnitHandle* file = nullptr;
  if (!CreateFileInArchive(archive, name, 0, 0, &file)) return false;
  IOUnit* unit = file->unit;
  unit->entry.blockFlags |= kBlockDeleted;
  // The table received its copy of the entry at the create, so the changed flag has to be stored
  // again.
  if (unit->ownerArchive) ArchiveStoreEntry(unit->ownerArchive, unit->blockIndex, unit);
  return CloseUnit(file);
}

// Returns 1 for a file removed from an archive, 2 for one deleted on disk and 0 for failure with
// the error code set. Handle 0 is accepted only together with the disk-only lookup flag.
uint32_t DeleteFileInArchive(uint32_t archive, const char* name, uint32_t flags) {
  if ((archive == 0 && !(flags & GRFILE_LOOKUP_DISK_ONLY)) || (flags & GRFILE_CREATE_DISK)) {
    SetLastArchiveError(GRFILE_ERROR_INVALID_PARAMETER);
    return 0;
  }
  ArchiveRecord* owner = nullptr;
  uint32_t found = 0;
  std::string diskPath;
  uint32_t r = ArchiveLocate(archive, name, nullptr, flags, &found, &owner, nullptr, &diskPath);
  if (r == GRFILE_LOCATE_ARCHIVE && owner) {
    // Takes charge of the reference that came with owner; the path that skips this branch releases
    // it by hand.
    ArchiveRecordRef ref(owner);
    ArchiveRecord* target = owner;
    std::string joined = Backslashed(name);
    ArchiveRecordRef given(found);
    // The caller's name is relative to the prefix of the child archive, while the owner's table
    // holds the full name.
    if (given && given->parent != 0 && !given->prefix.empty()) joined = given->prefix + joined;
    // Tables are loaded before the lock is taken, the same order as in LockedArchive.
    ReadArchiveTables(target);
    ScopedLock lock(target->lock);
    if (ArchiveMakeWritable(target) && ArchiveRemoveFileEntry(target, joined.c_str())) return 1;
    SetLastArchiveError(GRFILE_ERROR_CANNOT_OPEN);
    return 0;
  }
  if (owner) ReleaseArchive(owner);
  if (r == GRFILE_LOCATE_DISK || r == GRFILE_LOCATE_FOLDER) {
    const char* path = diskPath.empty() ? name : diskPath.c_str();
    if (File::Delete(path)) return 2;
    SetLastArchiveError(GRFILE_ERROR_CANNOT_OPEN);
    return 0;
  }
  SetLastArchiveError(GRFILE_ERROR_FILE_NOT_FOUND);
  return 0;
}

bool SetInitialMethods(uint32_t archive, uint32_t entryCount, const Corvane::CompressionMethod* entries) {
  ArchiveRecordRef ref(archive);
  if (!ref || (entryCount && !entries)) return false;
  ScopedLock lock(ref->lock);
  // Replaces the whole list; a count of 0 clears it, and then the pointer may be null.
  ref->methods.assign(entries, entries + entryCount);
  return true;
}

bool SetChecksumFlags(uint32_t archive, uint32_t flags) {
  ArchiveRecordRef ref(archive);
  if (!ref) return false;
  ScopedLock lock(ref->lock);
  // Read when a file unit is created, so the new value applies to files created from now on.
  ref->checksumFlags = flags;
  return true;
}

bool GetChecksumFlags(uint32_t archive, uint32_t* outFlags) {
  ArchiveRecordRef ref(archive);
  if (!ref || !outFlags) return false;
  ScopedLock lock(ref->lock);
  *outFlags = ref->checksumFlags;
  return true;
}

bool SetFileTime(IOUnitHandle* file, uint64_t time) {
  if (!file || !file->unit || !file->unit->ownerArchive) return false;
  IOUnit* unit = file->unit;
  ArchiveRecord* a = unit->ownerArchive;
  ReadArchiveTables(a);
  ScopedLock lock(a->lock);
  ArchiveMakeWritable(a);
  unit->entry.fileTime = time;
  // The unit and the table each hold a copy of the entry, so the new time is written to both.
  ArchiveStoreEntry(a, unit->blockIndex, unit);
  return true;
}

// False means an unknown handle. For a known one the answer is in the output, and a folder counts
// as having no file of its own.
bool HasOwnFile(uint32_t archive, bool* outHasOwnFile) {
  ArchiveRecordRef ref(archive);
  if (!ref) return false;
  if (outHasOwnFile) *outHasOwnFile = ref->fileUnit != nullptr && !ref->isFolder;
  return true;
}

bool OpenCompressor(uint32_t archive, uint32_t size, uint32_t flags, IOUnitHandle** outHandle) {
  if (!outHandle) return false;
  *outHandle = nullptr;
  LockedArchive la(archive);
  if (!la.ref) return false;
  TesselFileEntry e;
  e.dataPosition = kDataEndUnset;
  e.fileSize = size;
  // The option bits in 0x427 are kept out of the stored flags; those in 0x424 go to the unit as
  // options instead.
  e.blockFlags = (flags & ~0x427u) | kBlockExists;
  // The unit has no place of its own: it writes where GrFileSetFileIOUnit points it.
  if (!OpenCompressorIOUnit(&e, la.ref.get(), (flags & 0x424) | 0x4, outHandle) || !*outHandle) {
    // A failed open may have left a handle behind; it is freed and cleared so that the caller gets
    // null.
    IOUnitHandle::Free(*outHandle);
    *outHandle = nullptr;
    SetArchiveError(GRFILE_ERROR_BAD_FILE, "GrFileOpenTesselCompressor - GRFILE_ERROR_FILE_INVALID");
    return false;
  }
  return true;
}

}  // namespace System_Tessel
