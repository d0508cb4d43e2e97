// Reading an archive's tables, looking a name up in one archive's hash table,
// the listfile name cache and the attributes file.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Archive/ArchiveRecord.h"
#include "Compact/CompactTables.h"
#include "Corvane/Sys/Mutex.h"
#include "Format/TqxConstants.h"
#include "IO/IOUnitInternal.h"
#include "Tessel/Compression/Compression.h"
#include "Tessel/GrFile.h"

using namespace Corvane;

namespace System_Tessel {
namespace {

// A compressed table may unpack to at most this many times its stored
// length (plus a fixed allowance): a few header bytes cannot ask for
// gigabytes. zlib, the table method, stays below 1032:1.
constexpr uint64_t kTableRatio = 2048;
// With both limits, 100 stored bytes may claim at most 100 * 2048 + 1048576 = 1253376 bytes; the
// allowance leaves small, very repetitive tables alone.
constexpr uint64_t kTableAllowance = 1u << 20;
// What the lookups keep per block beside its entry (the content-digest index).
constexpr uint64_t kIndexBytesPerEntry = 64;
// What a name costs in the name cache beside its characters.
constexpr uint64_t kNameNodeBytes = 96;

// Reads one enciphered table of entryCount entries. A storedLength equal to the full table size
// means the table is stored plain; any other length is taken as compressed. Use out only after a
// true result, since a failed read may leave it resized or partly filled.
bool ReadTable(ArchiveRecord* a, uint64_t position, uint64_t storedLength, uint64_t entryCount, uint32_t key,
               std::vector<uint8_t>* out) {
  const uint64_t want = entryCount * kTableEntrySize;
  if (position > a->archiveEnd) return false;
  // Cannot wrap, because position was just checked against archiveEnd. Lengths are compared with
  // this room rather than added to position, where a huge length could overflow.
  const uint64_t room = a->archiveEnd - position;
  if (storedLength == want) {
    if (want > room) return false;
    out->resize(want);
    if (!ReadArchiveBytes(a, position, out->data(), want)) return false;
    TesselDecipher(key, out->data(), want);
    return true;
  }
  if (storedLength == 0 || storedLength > room || want > storedLength * kTableRatio + kTableAllowance) return false;
  std::vector<uint8_t> packed(storedLength);
  if (!ReadArchiveBytes(a, position, packed.data(), storedLength)) return false;
  // The cipher lies over the compressed bytes, so deciphering has to come before unpacking.
  TesselDecipher(key, packed.data(), storedLength);
  out->assign(want, 0);
  size_t produced = want;
  // produced goes in as the room available and must come back as exactly want; a shorter table
  // would leave zero-filled entries at its end.
  if (!System_GrComp::Decompress(out->data(), produced, packed.data(), packed.size()) || produced != want) return false;
  a->tablesCompressed = true;
  return true;
}

void TableFailure(ArchiveRecord* a, const char* what) {
  std::fprintf(stderr, "Unable to read %s: \"%s\"\n", what, a->path.c_str());
  a->FreeTables();
}

// Copies the per-block columns of the attributes file into the entries. An archive without the
// file counts as success; a file that is present but cannot be opened or has the wrong size is a
// failure. No entry is touched until the size checks have passed.
bool ReadAttributes(ArchiveRecord* a) {
  IOUnitHandle* file = nullptr;
  bool present = false;
  if (!OpenOwnArchivedFile(a, "(attributes)", 0, &file, &present)) return !present;
  // Frees the handle on each return below.
  std::unique_ptr<IOUnitHandle, bool (*)(IOUnitHandle*)> hold(file, IOUnitHandle::Free);
  const uint64_t n = a->entries.size();
  const uint64_t size = file->unit->entry.fileSize;
  if (size < 8 || size > 8 + 512 * n || size > a->ReadBudget()) return false;
  std::vector<uint8_t> data(size);
  uint32_t got = 0;
  if (!IOUnit::ReadAt(file, data.data(), 0, static_cast<uint32_t>(size), &got) || got != size) return false;
  const uint32_t flags = LoadLE32(data.data() + 4);
  const uint64_t remaining = size - 8;
  uint64_t expected = 0;
  if (flags & 0x1) expected += 4 * n;
  if (flags & 0x2) expected += 8 * n;
  if (flags & 0x4) expected += 16 * n;
  // This column has two accepted sizes, one bit or four bytes per block, told apart by the bytes
  // left. With 10 blocks and flags 0x9, 42 remaining bytes (40 + 2) mean the bit form; otherwise
  // 40 + 40 = 80 are expected.
  if (flags & 0x8) expected += (remaining == expected + (n + 7) / 8) ? (n + 7) / 8 : 4 * n;
  const bool unknownBits = (flags & ~0xFu) != 0;
  // Unknown flag bits may bring further columns after the known ones, so extra bytes are accepted
  // only when such a bit is set.
  if (remaining < expected || (!unknownBits && remaining != expected)) return false;
  const uint8_t* p = data.data() + 8;
  if (flags & 0x1)
    for (uint64_t i = 0; i < n; ++i, p += 4) a->entries[i].crc32 = LoadLE32(p);
  if (flags & 0x2)
    for (uint64_t i = 0; i < n; ++i, p += 8) a->entries[i].fileTime = LoadLE64(p);
  if (flags & 0x4)
    for (uint64_t i = 0; i < n; ++i, p += 16) std::memcpy(a->entries[i].md5, p, 16);
  // Bits run from the top of each byte: block 0 is 0x80 of byte 0, block 9 is 0x40 of byte 1.
  if (flags & 0x8)
    for (uint64_t i = 0; i < n; ++i) a->entries[i].attributeFlag = (p[i / 8] & (0x80 >> (i % 8))) ? 1 : 0;
  for (auto& e : a->entries) e.checkMark = 0;
  return true;
}

// Called by ReadArchiveTables with the list lock held. The hash table is read first, then the
// block table, the attributes and the compact form, each step relying on the earlier ones. A table
// failure frees the tables and ends the load; an attributes failure is only reported.
void LoadTablesLocked(ArchiveRecord* a) {
  const TqxHeader& h = a->header;
  const uint64_t P = a->headerPosition;
  const uint64_t H = h.HashTablePosition();
  const uint64_t B = h.BlockTablePosition();
  const uint64_t X = h.extBlockTablePos;
  const uint32_t nH = h.hashTableCount;
  const uint32_t nB = h.blockTableCount;

  // The tables in memory (entries, hash slots, the bytes read and the
  // digest index) must fit the archive's budget before anything is asked for.
  const uint64_t budget = a->TableBudget();
  // The header gives no stored length, so the distance to the block table serves as one; ReadTable
  // compares it with the full size to spot compression.
  const uint64_t hashStored = static_cast<uint32_t>(h.blockTablePos - h.hashTablePos);
  // Counted twice because the raw bytes and the decoded slots are in memory together.
  const uint64_t hashNeed = 2 * kTableEntrySize * uint64_t{nH};
  const uint64_t blockNeed = uint64_t{nB} * (2 * kTableEntrySize + sizeof(TesselFileEntry) + kIndexBytesPerEntry);
  std::vector<uint8_t> bytes;
  if (nH == 0 || hashNeed > budget || !ReadTable(a, P + H, hashStored, nH, kHashTableKey, &bytes)) {
    TableFailure(a, "archive hash table");
    return;
  }
  a->hashEntries.resize(nH);
  DecodeHashEntries(bytes.data(), nH, a->hashEntries.data());
  for (auto& e : a->hashEntries) {
    e.reserved = 0;
    // Each slot must be empty, deleted or name an existing block, so later code can index entries
    // with the block of an occupied slot.
    if (e.blockIndex != kHashSlotEmpty && e.blockIndex != kHashSlotDeleted && e.blockIndex >= nB) {
      TableFailure(a, "archive hash table");
      return;
    }
  }
  a->entries.clear();
  if (nB != 0) {
    // The block table runs up to the extended table, or to the end of the archive if there is
    // none. X is relative to the header, hence the subtraction of P.
    const uint64_t end = X != 0 ? X : (a->archiveEnd - P);
    const uint64_t blockStored = static_cast<uint32_t>(end - B);
    if (hashNeed + blockNeed > budget || !ReadTable(a, P + B, blockStored, nB, kBlockTableKey, &bytes)) {
      TableFailure(a, "archive block table");
      return;
    }
    a->entries.resize(nB);
    std::vector<uint8_t> high;
    if (X != 0) {
      // Two extra bytes per block; without an extended table the decoder is given nullptr instead.
      high.resize(2 * uint64_t{nB});
      if (P + X + high.size() > a->archiveEnd || !ReadArchiveBytes(a, P + X, high.data(), high.size())) {
        TableFailure(a, "extended block table");
        return;
      }
    }
    DecodeBlockEntries(bytes.data(), high.empty() ? nullptr : high.data(), nB, P, a->entries.data());
  }
  // Compact tables (open flag 0x400) are built by a later stage; the full
  // tables serve until then.
  a->tablesLoaded.store(true);  // the attributes file is read through the tables
  if (!ReadAttributes(a)) std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", a->path.c_str());
  // Runs after ReadAttributes, which writes into the full entries. Archives opened for writing
  // keep the full tables.
  if ((a->openFlags & GRFILE_OPEN_COMPACT) && !(a->openFlags & GRFILE_OPEN_READ_WRITE)) BuildCompactTables(a);
  // The index is derived from the md5 values just loaded, so BuildDigestIndex has to start afresh.
  a->digestIndex.clear();
  a->digestIndexBuilt = false;
}

}  // namespace

// Reads exactly length bytes or fails; a short read is a failure. Zero length succeeds without
// touching the file.
bool ReadArchiveBytes(ArchiveRecord* a, uint64_t position, void* buffer, uint64_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // ReadAt takes a 32-bit length, so large reads are split: 2.5 GiB goes out as 1, 1 and 0.5
    // GiB.
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(length, 1u << 30));
    uint32_t got = 0;
    if (!IOUnit::ReadAt(a->fileUnit, out, static_cast<int64_t>(position), chunk, &got) || got != chunk) return false;
    out += chunk;
    position += chunk;
    length -= chunk;
  }
  return true;
}

// Loads the tables on first use. The test is repeated under the list lock because another thread
// may have finished the load while this one waited. Folder archives and archives with a parent are
// left alone, having no tables of their own to read here.
void ReadArchiveTables(ArchiveRecord* a) {
  if (!a || a->tablesLoaded.load()) return;
  ScopedLock lock(ArchiveListLock());
  if (a->tablesLoaded.load() || a->tablesLoading || a->isFolder || a->parent != 0 || !a->fileUnit) return;
  a->tablesLoading = true;
  AddArchiveReference(a);
  LoadTablesLocked(a);
  // Set after a failed load too, so later calls return at once instead of reading and reporting
  // the same tables again.
  a->tablesLoaded.store(true);
  a->tablesLoading = false;
  // The lock goes first, so that if this was the last reference the record is not torn down with
  // the list lock held.
  lock.Release();
  ReleaseArchive(a);
}

// Returns the slot number in the hash table, not the block index, or -1. Only entries with locale
// 0 and platform 0 match.
int64_t ArchiveFindHashEntry(ArchiveRecord* a, const char* name) {
  ReadArchiveTables(a);
  const uint32_t n = static_cast<uint32_t>(a->hashEntries.size());
  if (n == 0 || !name) return -1;
  // The mask picks the first slot: with 1024 slots, hash 0x12345 gives 0x12345 & 0x3FF = 0x345.
  const uint32_t start = TesselHashName(kHashTypeSlot, name) & (n - 1);
  if (start >= n || a->hashEntries[start].blockIndex == kHashSlotEmpty) return -1;
  const uint32_t A = TesselHashName(kHashTypeCheckA, name);
  const uint32_t B = TesselHashName(kHashTypeCheckB, name);
  uint32_t i = start;
  do {
    const TqxHashEntry& e = a->hashEntries[i];
    // An empty slot ends the search, while a deleted one is stepped over, since a name that once
    // collided with it may sit further on. A table with no empty slot ends when the walk is back
    // at start.
    if (e.blockIndex == kHashSlotEmpty) return -1;
    if (e.nameA == A && e.nameB == B && e.blockIndex != kHashSlotDeleted && e.locale == 0 && e.platform == 0) return i;
    i = (i + 1 == n) ? 0 : i + 1;
  } while (i != start);
  return -1;
}

// Goes through the compact table when there is one, otherwise copies from the full entries.
// Callers should use this rather than entries directly.
bool GetFileEntry(uint32_t blockIndex, ArchiveRecord* a, TesselFileEntry* out) {
  if (a && a->compact) return a->compact->table.Get(blockIndex, out);
  if (!a || blockIndex >= a->entries.size()) return false;
  *out = a->entries[blockIndex];
  return true;
}

// A block with no openable flag is accepted only if its two sizes agree, as they must for data
// stored as is.
bool EntryIsValid(const TesselFileEntry& e) {
  return (e.blockFlags & kBlockExists) && ((e.blockFlags & kBlockOpenable) || e.storedSize == e.fileSize);
}

bool EntryFitsArchive(const TesselFileEntry& e, ArchiveRecord* a) {
  const int64_t fileLength = IOUnit::QuerySize(a->fileUnit);
  // Position is tested before the subtraction, so neither side can wrap as dataPosition +
  // storedSize might.
  if (fileLength < 0 || e.dataPosition > static_cast<uint64_t>(fileLength) ||
      e.storedSize > static_cast<uint64_t>(fileLength) - e.dataPosition)
    return false;
  // Each stored byte unpacks to at most one sector (the sector table alone
  // takes four bytes per sector); plain data unpacks to itself.
  if (e.blockFlags & kBlockAnyCompression) {
    // A read decodes at most one sector (or the single unit) into a buffer of
    // its own; that buffer must fit the archive's budget.
    if (std::min<uint64_t>(a->sectorSize, e.fileSize) > a->ReadBudget()) return false;
    if (e.blockFlags & kBlockSingleUnit) return e.fileSize <= a->sectorSize;  // one unit is at most one sector
    // With 4096-byte sectors, 100 stored bytes can claim at most 409600.
    return e.fileSize <= e.storedSize * uint64_t{a->sectorSize};
  }
  return e.fileSize <= e.storedSize;
}

void BuildDigestIndex(ArchiveRecord* a) {
  if (a->digestIndexBuilt) return;
  a->digestIndex.clear();
  for (uint32_t i = 0; i < a->entries.size(); ++i) {
    Md5Digest d;
    std::memcpy(d.bytes, a->entries[i].md5, 16);
    // Entries with a zero digest are left out, or they would all fall under one key.
    if (d.IsZero()) continue;
    a->digestIndex.emplace(d, i);  // the lowest block index wins
  }
  a->digestIndexBuilt = true;
}

// Looks a name up, checks its entry and opens it. present tells a missing name from one that was
// found but is unusable: it stays true when a later check fails. On false, *out is null.
bool OpenOwnArchivedFile(ArchiveRecord* a, const char* name, uint32_t openFlags, IOUnitHandle** out, bool* present) {
  *out = nullptr;
  if (present) *present = false;
  const int64_t found = ArchiveFindBlock(a, name);
  if (found < 0) return false;
  if (present) *present = true;
  TesselFileEntry entry;
  const auto block = static_cast<uint32_t>(found);
  if (!GetFileEntry(block, a, &entry) || !EntryIsValid(entry) || (entry.blockFlags & kBlockDeleted) ||
      !EntryFitsArchive(entry, a))
    return false;
  if (!OpenArchivedFileIOUnit(name, &entry, a, openFlags, block, out)) {
    IOUnitHandle::Free(*out);
    *out = nullptr;
    return false;
  }
  return true;
}

namespace {

// One occupied hash slot, known only by its two check hashes until a name is matched to it.
struct Collected {
  uint32_t a, b, block;
  bool named;
};

// Hash slots hold no names, so the names are recovered by hashing each listfile line and finding
// the slots with the same check hashes. AcquireNameCache calls this with the archive's lock held.
void ReadListfile(ArchiveRecord* a) {
  if (a->compact) {
    ReadListfileCompact(a);
    return;
  }
  std::vector<Collected> list;
  for (const auto& e : a->hashEntries)
    if (e.blockIndex < kHashSlotDeleted) list.push_back({e.nameA, e.nameB, e.blockIndex, false});
  std::sort(list.begin(), list.end(),
            [](const Collected& x, const Collected& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  // Counts slots still without a name; it reaches zero only if each one was matched.
  size_t unnamed = list.size();
  // Names take memory the tables do not show: a listfile may fill the cache
  // only up to the archive's budget.
  uint64_t nameBytes = 0;
  const uint64_t nameBudget = a->TableBudget();
  auto match = [&](const char* name, int32_t block, bool useEntryBlock) {
    const TqxNameHashes hashes = TesselHashNames(name, std::strlen(name));
    const uint32_t A = hashes.checkA, B = hashes.checkB;
    auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(A, B),
                               [](const Collected& c, const std::pair<uint32_t, uint32_t>& k) {
                                 return c.a != k.first ? c.a < k.first : c.b < k.second;
                               });
    bool any = false;
    // Several slots may share both hashes, and each is marked as named.
    for (; it != list.end() && it->a == A && it->b == B; ++it) {
      any = true;
      if (a->nameCache.find(std::string_view(name)) == a->nameCache.end()) {
        nameBytes += std::strlen(name) + kNameNodeBytes;
        // Over budget the name is not cached and its slot stays unnamed, so the cache ends up
        // marked incomplete. It still returns true because the name does belong to the archive.
        if (nameBytes > nameBudget) return true;
      }
      CacheName(a->nameCache, name, useEntryBlock ? static_cast<int32_t>(it->block) : block, &hashes);
      if (!it->named) {
        it->named = true;
        --unnamed;
      }
    }
    return any;
  };
  // These are matched first, so a listfile that omits them can still be complete. They are passed
  // with -1 instead of their block; TQXEnumerator::Next skips names with a negative value.
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"})
    match(special, -1, false);

  IOUnitHandle* file = nullptr;
  if (OpenOwnArchivedFile(a, "(listfile)", 0, &file, nullptr)) {
    char line[1024];
    size_t length = 0;
    uint8_t window[4096];
    int64_t position = 0;
    bool stop = false;
    while (!stop) {
      uint32_t got = 0;
      if (!IOUnit::ReadAt(file, window, position, sizeof window, &got) || got == 0) break;
      position += got;
      for (uint32_t i = 0; i < got && !stop; ++i) {
        char c = static_cast<char>(window[i]);
        if (c == '\r' || c == '\n') {
          // Skips blank lines and the second half of a CR LF pair. The line buffer outlives each
          // window, so a line may span two reads.
          if (length == 0) continue;
          line[length] = 0;
          if (!match(line, 0, true)) std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", line);
          length = 0;
        } else if (length == sizeof line - 1) {
          stop = true;  // an overlong line ends the listfile; the partial line is dropped
        } else {
          line[length++] = c;
        }
      }
    }
    // The last line may lack a line break.
    if (!stop && length > 0) {
      line[length] = 0;
      if (!match(line, 0, true)) std::fprintf(stderr, "Listfile references unknown file \"%s\"!\n", line);
    }
    IOUnitHandle::Free(file);
  }
  a->nameCacheComplete = unnamed == 0;
  if (unnamed) std::fprintf(stderr, "Archive \"%s\" has an incomplete listfile!\n", a->path.c_str());
}

}  // namespace

// Fills the cache on first use and registers the caller as a user; pair it with ReleaseNameCache.
// The result says whether each occupied slot has a name, not whether the call worked.
bool AcquireNameCache(ArchiveRecord* a) {
  ReadArchiveTables(a);  // before the archive's lock: the list lock comes first
  ScopedLock lock(a->lock);
  if (!a->nameCacheLoaded) {
    a->nameCache.clear();
    ReadListfile(a);
    a->nameCacheLoaded = true;
  }
  ++a->nameCacheUsers;
  return a->nameCacheComplete;
}

// Only lowers the user count; the names stay cached.
void ReleaseNameCache(ArchiveRecord* a) {
  ScopedLock lock(a->lock);
  if (a->nameCacheUsers > 0) --a->nameCacheUsers;
}

}  // namespace System_Tessel
