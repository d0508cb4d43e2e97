// Committing an archive's changes: the listfile, the attributes file, the
// tables and the header, written behind a write-cache backup that the next
// open puts back when a commit did not finish.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Archive/ArchiveRecord.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Mutex.h"
#include "Format/TqxConstants.h"
#include "Format/TqxFormat.h"
#include "IO/IOLayers.h"
#include "Tessel/GrFile.h"
#include "Write/ArchiveWrite.h"
#include "Write/WriteState.h"

using namespace Corvane;

namespace System_Tessel {
namespace {

constexpr uint32_t kBackupRecordSize = 32;
constexpr uint32_t kCopyChunk = 1u << 20;

uint32_t HeaderSizeOf(const ArchiveRecord* a) { return a->header.formatVersion != 0 ? kHeaderSizeV1 : kHeaderSizeV0; }

// Copies `length` bytes of the archive's unit at `from` into the core file at `to`.
bool CopyUnitToFile(IOUnitHandle* unit, uint64_t from, FileHandle* file, uint64_t to, uint64_t length) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk)));
  while (length > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, kCopyChunk));
    uint32_t got = 0;
    if (!IOUnit::ReadAt(unit, buffer.data(), static_cast<int64_t>(from), n, &got) || got != n) return false;
    if (!File::WriteAtCount(file, buffer.data(), static_cast<int64_t>(to), n)) return false;
    from += n;
    to += n;
    length -= n;
  }
  return true;
}

bool CopyFileToFile(FileHandle* source, uint64_t from, FileHandle* target, uint64_t to, uint64_t length) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk)));
  while (length > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, kCopyChunk));
    if (!File::ReadAtExact(source, buffer.data(), static_cast<int64_t>(from), n)) return false;
    if (!File::WriteAtCount(target, buffer.data(), static_cast<int64_t>(to), n)) return false;
    from += n;
    to += n;
    length -= n;
  }
  return true;
}

uint64_t LowestSpecialPosition(ArchiveRecord* a, uint64_t end) {
  uint64_t s = end;
  for (const char* special : {"(attributes)", "(listfile)", "(signature)"}) {
    const int64_t slot = ArchiveFindHashEntry(a, special);
    if (slot < 0) continue;
    const uint32_t block = a->hashEntries[static_cast<size_t>(slot)].blockIndex;
    if (block >= a->entries.size()) continue;
    const TesselFileEntry& e = a->entries[block];
    if ((e.blockFlags & kBlockExists) && e.dataPosition < s && e.dataPosition >= a->headerPosition) s = e.dataPosition;
  }
  return s;
}

// Archive files of this process whose change is in progress: their backup
// is live, and an open of the same file must not roll it back.
struct ActiveChangeSet {
  Mutex lock;
  std::set<std::string> paths;
};

ActiveChangeSet& ActiveChanges() {
  static auto* changes = new ActiveChangeSet;
  return *changes;
}

void SetChangeActive(const std::string& path, bool active) {
  ScopedLock lock(ActiveChanges().lock);
  if (active)
    ActiveChanges().paths.insert(path);
  else
    ActiveChanges().paths.erase(path);
}

bool ChangeActive(const std::string& path) {
  ScopedLock lock(ActiveChanges().lock);
  return ActiveChanges().paths.count(path) != 0;
}

}  // namespace

std::string MakeWriteCacheBackupPath(const char* archivePath) {
  return std::string(archivePath ? archivePath : "") + ".writeCacheBackup";
}

void ArchiveDeleteBackup(const char* archivePath) {
  SetChangeActive(archivePath ? archivePath : "", false);
  const std::string path = MakeWriteCacheBackupPath(archivePath);
  if (File::GetPathType(path.c_str()) != 0) File::Delete(path.c_str());
}

bool ArchiveWriteBackup(ArchiveRecord* a) {
  if (!a->HasOwnFile() || a->commit || !(a->openFlags & kArchiveOpenWrite) || a->path.empty()) return false;
  const uint32_t H = HeaderSizeOf(a);
  const uint64_t end = std::max<uint64_t>(a->archiveEnd, a->headerPosition + H);
  const uint64_t S = LowestSpecialPosition(a, end);
  if (end - S > 0xFFFFFFFFu) return false;  // the record has room for 32 bits only
  const uint32_t L = static_cast<uint32_t>(end - S);
  const std::string path = MakeWriteCacheBackupPath(a->path.c_str());
  FileHandle* file = nullptr;
  if (!File::Open(path.c_str(), kFileRead | kFileWrite | kFileCreateNew, &file)) return false;
  // The record goes out last and only behind the flushed copy: a backup
  // without a valid record is incomplete and never applied.
  bool ok = CopyUnitToFile(a->fileUnit, a->headerPosition, file, kBackupRecordSize, H) &&
            CopyUnitToFile(a->fileUnit, S, file, kBackupRecordSize + H, L) && File::Flush(file);
  if (ok) {
    uint8_t record[kBackupRecordSize] = {};
    StoreLE64(record, a->headerPosition);
    StoreLE32(record + 8, H);
    StoreLE64(record + 16, S);
    StoreLE32(record + 24, L);
    ok = File::WriteAtCount(file, record, 0, sizeof record) && File::Flush(file);
  }
  ok = File::Close(file) && ok;
  if (!ok) {
    File::Delete(path.c_str());
    return false;
  }
  ArchiveWriteState* w = WriteStateOf(a);
  w->backupFloor = S;
  w->backupWritten = true;
  uint32_t got = 0;
  w->savedHeaderSize =
      IOUnit::ReadAt(a->fileUnit, w->savedHeader, static_cast<int64_t>(a->headerPosition), H, &got) && got == H ? H : 0;
  SetChangeActive(a->path, true);
  return true;
}

bool ArchiveRestoreBackupPath(const char* archivePath) {
  const std::string path = MakeWriteCacheBackupPath(archivePath);
  if (File::GetPathType(path.c_str()) == 0) return true;
  if (ChangeActive(archivePath)) return true;  // being changed right now by this process
  FileHandle* backup = nullptr;
  if (!File::Open(path.c_str(), kFileRead | kFileMustExist, &backup)) return false;
  FileInfo info{};
  uint8_t record[kBackupRecordSize] = {};
  bool readable = File::GetInfoByHandle(backup, &info) && info.size >= kBackupRecordSize &&
                  File::ReadAtExact(backup, record, 0, sizeof record);
  const uint64_t headerOffset = LoadLE64(record);
  const uint32_t H = LoadLE32(record + 8);
  const uint64_t S = LoadLE64(record + 16);
  const uint32_t L = LoadLE32(record + 24);
  const bool complete = readable && (H == kHeaderSizeV0 || H == kHeaderSizeV1) && S >= headerOffset + H &&
                        static_cast<uint64_t>(info.size) == uint64_t{kBackupRecordSize} + H + L;
  if (!complete) {
    // Never finished: the archive was not touched before its backup was whole.
    File::Close(backup);
    return File::Delete(path.c_str());
  }
  uint8_t saved[kHeaderSizeV1] = {};
  if (!File::ReadAtExact(backup, saved, kBackupRecordSize, H)) {
    File::Close(backup);
    return false;
  }
  FileHandle* archive = nullptr;
  if (!File::Open(archivePath, kFileRead | kFileWrite | kFileMustExist, &archive)) {
    File::Close(backup);
    return false;
  }
  uint8_t current[kHeaderSizeV1] = {};
  const bool haveHeader = File::ReadAtExact(archive, current, static_cast<int64_t>(headerOffset), H);
  const uint32_t magic = haveHeader ? LoadLE32(current) : 0xFFFFFFFFu;
  bool ok = false;
  if (haveHeader && magic == 0 && std::memcmp(current + 4, saved + 4, H - 4) == 0) {
    // The archive is in the middle of this backup's change: put it back.
    ok = CopyFileToFile(backup, kBackupRecordSize + H, archive, S, L) &&
         File::SetEndOfFile(archive, static_cast<int64_t>(S + L), 0) && File::Flush(archive) &&
         File::WriteAtCount(archive, saved, static_cast<int64_t>(headerOffset), H) && File::Flush(archive);
    File::Close(archive);
    File::Close(backup);
    return ok && File::Delete(path.c_str());
  }
  File::Close(archive);
  File::Close(backup);
  if (haveHeader && magic == kHeaderMagic) {
    // A complete archive: either its commit finished or its change never
    // began. The backup can only do harm now.
    return File::Delete(path.c_str());
  }
  // Not the archive this backup was made of: leave both alone.
  std::fprintf(stderr, "Write-cache backup \"%s\" does not belong to its archive; not restored\n", path.c_str());
  return false;
}

bool ArchiveRestoreBackup(IOUnitHandle* archiveFileUnit) {
  const char* name = IOUnit::GetName(archiveFileUnit);
  if (!name) return false;
  return ArchiveRestoreBackupPath(name);
}

namespace {

bool WriteAll(IOUnitHandle* unit, const void* data, uint64_t position, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, 1u << 30));
    if (!IOUnit::WriteAt(unit, p, static_cast<int64_t>(position), n)) return false;
    p += n;
    position += n;
    length -= n;
  }
  return true;
}

bool WriteSpecialFile(ArchiveRecord* a, const char* name, const std::vector<uint8_t>& data, const char* createFail,
                      const char* writeFail) {
  IOUnitHandle* file = nullptr;
  if (!ArchiveCreateFile(a, name, static_cast<uint32_t>(data.size()), kBlockCompressed, &file)) {
    std::fputs(createFail, stderr);
    return false;
  }
  bool ok = true;
  if (!data.empty() && !IOUnit::WriteAt(file, data.data(), 0, static_cast<uint32_t>(data.size()))) {
    std::fputs(writeFail, stderr);
    ok = false;
  }
  return IOUnitHandle::Free(file) && ok;
}

bool ArchiveWriteAttributes(ArchiveRecord* a, bool okSoFar) {
  const uint32_t n = static_cast<uint32_t>(a->entries.size());
  uint32_t flags = 0;
  for (const TesselFileEntry& e : a->entries) {
    if (e.crc32) flags |= 0x1;
    if (e.fileTime) flags |= 0x2;
    for (uint8_t b : e.md5)
      if (b) flags |= 0x4;
    if (e.attributeFlag) flags |= 0x8;
  }
  if (flags == 0) return okSoFar;
  // Columns hold n + 1 entries: the last one stands for "(attributes)"
  // itself, which is block n once it is created. The flag-bit column is
  // sized for those n + 1 blocks, as the reader counts them.
  const uint64_t rows = uint64_t{n} + 1;
  std::vector<uint8_t> data(8);
  StoreLE32(data.data(), 100);
  StoreLE32(data.data() + 4, flags);
  if (flags & 0x1) {
    size_t at = data.size();
    data.resize(at + 4 * rows, 0);
    for (uint32_t i = 0; i < n; ++i) StoreLE32(&data[at + 4 * size_t{i}], a->entries[i].crc32);
  }
  if (flags & 0x2) {
    size_t at = data.size();
    data.resize(at + 8 * rows, 0);
    for (uint32_t i = 0; i < n; ++i) StoreLE64(&data[at + 8 * size_t{i}], a->entries[i].fileTime);
  }
  if (flags & 0x4) {
    size_t at = data.size();
    data.resize(at + 16 * rows, 0);
    for (uint32_t i = 0; i < n; ++i) std::memcpy(&data[at + 16 * size_t{i}], a->entries[i].md5, 16);
  }
  if (flags & 0x8) {
    size_t at = data.size();
    data.resize(at + (rows + 7) / 8, 0);
    for (uint32_t i = 0; i < n; ++i)
      if (a->entries[i].attributeFlag) data[at + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  if (data.size() > 0xFFFFFFFFu) return false;
  if (!WriteSpecialFile(a, "(attributes)", data, "*** WriteArchiveChanges: creating attributes file failed\n",
                        "*** WriteArchiveChanges: writing attributes file CRC block failed\n"))
    return false;
  return okSoFar;
}

uint32_t HashSizeFor(uint64_t blocks) {
  if (blocks >= 32768 && blocks <= 65535) return 65536;
  uint64_t want = std::max<uint64_t>(4, blocks * 4 / 3);
  uint64_t size = 4;
  while (size < want) size <<= 1;
  return static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t{1} << 31));
}

// Keeps only blocks that hold files; hash entries follow their blocks, and an
// entry whose block went away is deleted with its name.
void CompactBlocks(ArchiveRecord* a) {
  if (std::all_of(a->entries.begin(), a->entries.end(),
                  [](const TesselFileEntry& e) { return (e.blockFlags & kBlockExists) != 0; }))
    return;
  std::vector<uint32_t> moved(a->entries.size(), kHashSlotEmpty);
  std::vector<TesselFileEntry> kept;
  kept.reserve(a->entries.size());
  for (size_t i = 0; i < a->entries.size(); ++i) {
    if (!(a->entries[i].blockFlags & kBlockExists)) continue;
    moved[i] = static_cast<uint32_t>(kept.size());
    kept.push_back(a->entries[i]);
  }
  bool lostAny = false;
  const size_t n = a->hashEntries.size();
  for (size_t s = 0; s < n; ++s) {
    TqxHashEntry& h = a->hashEntries[s];
    if (h.blockIndex >= kHashSlotDeleted) continue;
    const uint32_t to = h.blockIndex < moved.size() ? moved[h.blockIndex] : kHashSlotEmpty;
    if (to == kHashSlotEmpty) {
      h.blockIndex = kHashSlotDeleted;
      lostAny = true;
    } else {
      h.blockIndex = to;
    }
  }
  a->entries.swap(kept);
  a->header.blockTableCount = static_cast<uint32_t>(a->entries.size());
  if (lostAny) {
    for (auto it = a->nameCache.begin(); it != a->nameCache.end();) {
      if (it->second.value != -1 && ArchiveFindHashEntry(a, it->first.c_str()) < 0)
        it = a->nameCache.erase(it);
      else
        ++it;
    }
  }
}

bool WriteTable(ArchiveRecord* a, std::vector<uint8_t>& bytes, uint32_t key, uint64_t position, uint64_t* written,
                const char* failure) {
  if (a->header.formatVersion >= 1 && WriteStateOf(a)->compressTables && !bytes.empty()) {
    std::vector<uint8_t> packed(bytes.size());
    size_t length = packed.size();
    bool unused = false;
    const CompressionMethod zlib{0x02, 0};
    if (System_GrComp::Compress(packed.data(), length, unused, bytes.data(), bytes.size(), 1, &zlib) &&
        length < bytes.size()) {
      packed.resize(length);
      bytes.swap(packed);
    }
  }
  TesselEncipherBlock(key, bytes.data(), bytes.size());
  *written = bytes.size();
  if (!WriteAll(a->fileUnit, bytes.data(), position, bytes.size())) {
    std::fputs(failure, stderr);
    return false;
  }
  return true;
}

}  // namespace

bool WriteArchiveChanges(ArchiveRecord* a) {
  ScopedLock lock(a->lock);
  bool ok = true;
  a->newLocale = 0;
  a->newPlatform = 0;
  a->checksumFlags = kChecksumCrc32;
  WriteStateOf(a)->replacements.clear();  // every file is closed: each one has finished
  CompactBlocks(a);

  // One walk of the name cache writes the listfile's text and collects the
  // checks the hash table is rebuilt from, as the names were cached with
  // them (the two special files made below join them).
  std::vector<uint8_t> text;
  text.reserve(a->nameCache.size() * 32);
  std::vector<NameChecks> checks;
  checks.reserve(a->nameCache.size() + 2);
  auto check = [&](const TqxNameHashes& h) { checks.push_back({h.checkA, h.checkB, h.slot}); };
  for (const auto& kv : a->nameCache) {
    check(kv.second.hashes);
    if (kv.second.value == -1) continue;
    text.insert(text.end(), kv.first.begin(), kv.first.end());
    text.push_back('\r');
    text.push_back('\n');
  }
  for (std::string_view special : {std::string_view("(listfile)"), std::string_view("(attributes)")})
    check(TesselHashNames(special.data(), special.size()));
  if (!WriteSpecialFile(a, "(listfile)", text, "*** WriteArchiveChanges: creating listfile failed\n",
                        "*** WriteArchiveChanges: writing listfile failed\n"))
    ok = false;
  ok = ArchiveWriteAttributes(a, ok);

  // Rebuilt even at the same size: deleted slots go, and the table becomes
  // the one a fresh insertion of the files in block order gives.
  ArchiveRebuildHashTableWith(a, HashSizeFor(a->entries.size()), checks);

  const uint64_t P = a->headerPosition;
  const uint32_t hashCount = static_cast<uint32_t>(a->hashEntries.size());
  const uint64_t H = ArchiveClaimSpace(a, uint64_t{16} * hashCount);
  std::vector<uint8_t> bytes(uint64_t{16} * hashCount);
  EncodeHashEntries(a->hashEntries.data(), hashCount, bytes.data());
  uint64_t hashLength = 0;
  if (!WriteTable(a, bytes, kHashTableKey, H, &hashLength, "*** WriteArchiveChanges: writing hash table failed\n"))
    ok = false;
  ArchiveAdjustDataEnd(a, H, uint64_t{16} * hashCount, hashLength);

  const uint64_t B = H + hashLength;
  const uint32_t blockCount = static_cast<uint32_t>(a->entries.size());
  bytes.assign(uint64_t{16} * blockCount, 0);
  std::vector<uint8_t> high(uint64_t{2} * blockCount, 0);
  const bool needHigh = EncodeBlockEntries(a->entries.data(), blockCount, P, bytes.data(), high.data());
  uint64_t blockLength = 0;
  if (!WriteTable(a, bytes, kBlockTableKey, B, &blockLength, "*** WriteArchiveChanges: writing block table failed\n"))
    ok = false;
  uint64_t X = 0, highLength = 0;
  if (a->header.formatVersion >= 1 && needHigh) {
    X = B + blockLength;
    highLength = high.size();
    if (!WriteAll(a->fileUnit, high.data(), X, highLength)) {
      std::fputs("*** WriteArchiveChanges: writing extended block table failed\n", stderr);
      ok = false;
    }
  }
  const uint64_t E = std::max(B + blockLength, X + highLength);

  TqxHeader h = a->header;
  h.magic = kHeaderMagic;
  h.headerSize = HeaderSizeOf(a);
  h.archiveSize = static_cast<uint32_t>(E - P);
  h.hashTablePos = static_cast<uint32_t>(H - P);
  h.blockTablePos = static_cast<uint32_t>(B - P);
  h.hashTableCount = hashCount;
  h.blockTableCount = blockCount;
  if (h.formatVersion >= 1) {
    h.extBlockTablePos = X ? X - P : 0;
    h.hashTablePosHigh = static_cast<uint16_t>((H - P) >> 32);
    h.blockTablePosHigh = static_cast<uint16_t>((B - P) >> 32);
  } else {
    h.extBlockTablePos = 0;
    h.hashTablePosHigh = h.blockTablePosHigh = 0;
  }
  // Everything the new header points at is on disk before the header is;
  // the header is on disk before the backup goes.
  IOUnit::SetSize(a->fileUnit, static_cast<int64_t>(E));
  if (!IOUnit::Flush(a->fileUnit)) {
    std::fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
    ok = false;
  }
  if (ok) {
    uint8_t raw[kHeaderSizeV1];
    SerializeTqxHeader(h, raw);
    if (!IOUnit::WriteAt(a->fileUnit, raw, static_cast<int64_t>(P), h.headerSize)) {
      std::fputs("*** WriteArchiveChanges: writing archive header failed\n", stderr);
      ok = false;
    } else if (!IOUnit::Flush(a->fileUnit)) {
      std::fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
      ok = false;
    }
    // A new header that may not be durable must not stay live while the
    // commit reports failure: the header goes back to its form during the
    // change, and the next open restores the archive from the backup.
    ArchiveWriteState* w = WriteStateOf(a);
    if (!ok && w->savedHeaderSize == h.headerSize) {
      uint8_t back[kHeaderSizeV1];
      std::memcpy(back, w->savedHeader, sizeof back);
      std::memset(back, 0, 4);
      IOUnit::WriteAt(a->fileUnit, back, static_cast<int64_t>(P), w->savedHeaderSize);
      IOUnit::Flush(a->fileUnit);
    }
  }
  ReleaseNameCache(a);
  if (a->nameCacheUsers > 0) std::fputs("*** WriteArchiveChanges: listfile was Acquired more than Released\n", stderr);
  // A failed commit keeps its backup, so the next open returns the archive
  // to where it was before the changes.
  if (ok) ArchiveDeleteBackup(a->path.c_str());
  SetChangeActive(a->path, false);
  FreeWriteState(a);
  a->commit = nullptr;
  return ok;
}

bool FlushArchive(uint32_t archive) {
  ArchiveRecordRef ref(archive);
  if (!ref) return false;
  if (!ref->fileUnit) return true;
  return IOUnit::Flush(ref->fileUnit);
}

bool DiscardArchive(uint32_t archive) {
  ArchiveRecord* a = GetArchivePtr(archive, true);
  if (!a) return false;
  {
    ScopedLock lock(a->lock);
    if (a->commit) SetChangeActive(a->path, false);
    a->commit = nullptr;
    FreeWriteState(a);
  }
  if (a->fileUnit) IOUnit::Finish(a->fileUnit);
  CloseArchive(archive);
  return ReleaseArchive(a);
}

}  // namespace System_Tessel
