// The storage-information file: one file describing every partial file.
// Layout (little-endian): u32 version 2, u32 entry count, then per entry a
// 321-byte record {260 path, 32 version, u32 flags, u8 complete, i64 size,
// i64 stored bytes, u32 block size, u32 block count} followed by 24-byte
// block records {u32 state, u32 offset, u32 reserved, u64 position, u32 length}.

#include <cstring>
#include <set>

#include "Corvane/Sys/ByteOrder.h"
#include "Corvane/Sys/ErrorContext.h"
#include "Storage/StorageInternal.h"

namespace Corvane::Streaming {

namespace {

// The text fields are cut to 259 and 31 bytes in a zeroed record, so each keeps a terminating NUL;
// Parse refuses a path or version that fills its whole field. The offsets follow from the field
// widths: 260 + 32 = 292 for the flags, 296 for the complete byte, then the unaligned 297 for the
// size.
void EncodeEntry(const StreamingStorageEntry& e, uint8_t out[StorageInfoFile::kEntryRecordSize]) {
  std::memset(out, 0, StorageInfoFile::kEntryRecordSize);
  std::memcpy(out, e.path.data(), std::min<size_t>(e.path.size(), 259));
  std::memcpy(out + 260, e.version.data(), std::min<size_t>(e.version.size(), 31));
  StoreLE32(out + 292, e.flags);
  out[296] = e.complete;
  StoreLE64(out + 297, static_cast<uint64_t>(e.size));
  StoreLE64(out + 305, static_cast<uint64_t>(e.storedBytes));
  StoreLE32(out + 313, static_cast<uint32_t>(e.blockSize));
  StoreLE32(out + 317, static_cast<uint32_t>(e.blocks.size()));
}

void EncodeBlock(const StreamingBlock& b, uint8_t out[StorageInfoFile::kBlockRecordSize]) {
  // Only absent and stored outlive the run.
  StoreLE32(out, b.state == kBlockStored ? kBlockStored : kBlockAbsent);
  StoreLE32(out + 4, b.offset);
  StoreLE32(out + 8, b.reserved);
  StoreLE64(out + 12, b.position);
  StoreLE32(out + 20, b.length);
}

bool WriteBytes(FileStackLayer* layer, const void* bytes, int64_t position, uint32_t count) {
  if (!StorageState().infoHandle) return false;
  return layer ? File::WriteAtViaCount(layer, StorageState().infoHandle, bytes, position, count)
               : File::WriteAtCount(StorageState().infoHandle, bytes, position, count);
}

}  // namespace

// Builds one table entry per record. A bad record empties the whole table, so a refused file
// leaves no entries behind. p moves only after a length check and so stays at or below size, which
// keeps the unsigned size - p from wrapping.
bool StorageInfoFile::Parse(const uint8_t* buffer, uint32_t size) {
  if (!StorageState().table) return false;
  if (size < 4) return false;
  uint32_t p = 4;
  if (size - p < 4) return false;
  const int32_t count = static_cast<int32_t>(LoadLE32(buffer + p));
  p += 4;
  if (count <= 0) return true;
  auto fail = [] {
    StorageState().table->clear();
    return false;
  };
  for (int32_t n = 0; n < count; ++n) {
    // The count may be higher than the number of records: an append stores the table's size, which
    // includes kStreamNotStored entries that have no record. Ending exactly on a record border is
    // therefore accepted.
    if (p == size) return true;
    if (size - p < kEntryRecordSize) return fail();
    const uint8_t* r = buffer + p;
    const uint64_t at = p;
    const size_t pathLength = strnlen(reinterpret_cast<const char*>(r), 260);
    const size_t versionLength = strnlen(reinterpret_cast<const char*>(r + 260), 32);
    const int64_t fileSize = static_cast<int64_t>(LoadLE64(r + 297));
    const int64_t stored = static_cast<int64_t>(LoadLE64(r + 305));
    const int32_t blockSize = static_cast<int32_t>(LoadLE32(r + 313));
    const uint32_t blocks = LoadLE32(r + 317);
    // A strnlen result equal to the field width means no terminator was found. The size is bounded
    // before BlockCount sees it, and the block count must match it exactly: 49152 bytes need 3
    // records.
    if (pathLength == 260 || pathLength == 0 || versionLength == 32 || blockSize != kStorageBlockSize || fileSize < 0 ||
        fileSize > kMaxStreamedFileSize || stored < 0 ||
        blocks != static_cast<uint64_t>(StreamingFile::BlockCount(fileSize))) {
      return fail();
    }
    p += kEntryRecordSize;
    // Checked before the resize, so a count the buffer cannot back allocates nothing. With a
    // 400-byte buffer and 3 blocks, 400 - 329 = 71 bytes are left, room for only 2 records, and
    // the parse fails.
    if ((size - p) / kBlockRecordSize < blocks) return fail();
    auto entry = std::make_unique<StreamingStorageEntry>();
    entry->path.assign(reinterpret_cast<const char*>(r), pathLength);
    entry->version.assign(reinterpret_cast<const char*>(r + 260), versionLength);
    entry->flags = LoadLE32(r + 292);
    entry->complete = r[296] ? 1 : 0;
    entry->size = fileSize;
    entry->storedBytes = stored;
    entry->blockSize = blockSize;
    entry->recordPosition = at;
    entry->blocks.resize(blocks);
    std::set<uint64_t> positions;
    for (uint32_t i = 0; i < blocks; ++i, p += kBlockRecordSize) {
      const uint8_t* b = buffer + p;
      StreamingBlock& block = entry->blocks[i];
      const uint32_t state = LoadLE32(b);
      block.offset = LoadLE32(b + 4);
      block.reserved = LoadLE32(b + 8);
      block.position = LoadLE64(b + 12);
      block.length = LoadLE32(b + 20);
      block.loadedPosition = block.position;
      // Requested, received or in-transfer marks of a past run mean nothing now.
      block.state = state == kBlockStored ? kBlockStored : kBlockAbsent;
      // Position 0 is valid here, as the partial file has no header in this mode. With 16384
      // stored bytes, position 16384 fails because the block would end at 32768. The set catches
      // two stored blocks at one place.
      if (block.state == kBlockStored &&
          (block.position % kStorageBlockSize != 0 || block.position + kStorageBlockSize > uint64_t(stored) ||
           !positions.insert(block.position).second)) {
        return fail();
      }
    }
    // A later record whose path gives the same key replaces the earlier entry.
    const std::string key = MakePathKey(entry->path.c_str());
    if (key.empty()) return fail();
    (*StorageState().table)[key] = std::move(entry);
  }
  return true;
}

// Finds the end of the last record, where an append can go. An entry at 8 with 3 blocks gives 8 +
// 321 + 72 = 401; with no records the answer is 8, right behind the head.
uint64_t StorageInfoFile::NextRecordPosition() {
  ScopedLock lock(StorageState().lock);
  uint64_t next = 8;
  if (!StorageState().table) return next;
  for (auto& [key, e] : *StorageState().table) {
    // The table is in key order, not file order, so next only moves up. An entry not yet placed
    // still has position 0 and is passed over.
    if ((e->flags & kStreamNotStored) || e->recordPosition < next) continue;
    next = e->recordPosition + kEntryRecordSize + uint64_t(kBlockRecordSize) * e->blocks.size();
  }
  return next;
}

// With append, writes the head, the record and its block records at entry->recordPosition, which
// must be set beforehand. Without it, only the stored byte count and at most one block record are
// rewritten in place.
bool StorageInfoFile::WriteEntry(int64_t blockIndex, FileStackLayer* layer, StreamingStorageEntry* entry, bool append) {
  ScopedLock lock(StorageState().lock);
  if (!StorageState().ready.load() || !StorageState().table) return false;
  if (!entry || (entry->flags & kStreamNotStored)) return true;
  if (!StorageState().infoHandle) return true;
  if (append) {
    uint8_t head[8];
    StoreLE32(head, 2);
    StoreLE32(head + 4, static_cast<uint32_t>(StorageState().table->size()));
    uint8_t record[kEntryRecordSize];
    EncodeEntry(*entry, record);
    std::vector<uint8_t> blocks(kBlockRecordSize * entry->blocks.size());
    for (size_t i = 0; i < entry->blocks.size(); ++i) EncodeBlock(entry->blocks[i], &blocks[kBlockRecordSize * i]);
    bool ok = File::WriteAtCount(StorageState().infoHandle, head, 0, sizeof head) &&
              WriteBytes(layer, record, static_cast<int64_t>(entry->recordPosition), kEntryRecordSize);
    if (ok && !blocks.empty()) {
      ok = WriteBytes(layer, blocks.data(), static_cast<int64_t>(entry->recordPosition + kEntryRecordSize),
                      static_cast<uint32_t>(blocks.size()));
    }
    return ok;
  }
  uint8_t stored[8];
  StoreLE64(stored, static_cast<uint64_t>(entry->storedBytes));
  bool ok = WriteBytes(layer, stored, static_cast<int64_t>(entry->recordPosition + 305), sizeof stored);
  // An index outside the blocks, such as -1, updates the stored byte count alone.
  if (ok && blockIndex >= 0 && blockIndex < static_cast<int64_t>(entry->blocks.size())) {
    uint8_t block[kBlockRecordSize];
    // A copy, so the entry itself is left alone: its block may still be kBlockReceived, which
    // EncodeBlock would write as absent.
    StreamingBlock b = entry->blocks[static_cast<size_t>(blockIndex)];
    b.state = kBlockStored;  // recorded once its data is written
    EncodeBlock(b, block);
    ok = WriteBytes(layer, block,
                    static_cast<int64_t>(entry->recordPosition + kEntryRecordSize + kBlockRecordSize * blockIndex),
                    kBlockRecordSize);
  }
  if (!ok) ErrorContext::Report("Failed to write storage information chunk", 0, kErrorCategoryStreaming);
  return ok;
}

// Rewrites the whole file from the table, packed in key order. A failed write leaves dirty set, so
// a later Save writes again.
bool StorageInfoFile::Save() {
  ScopedLock lock(StorageState().lock);
  if (!StorageState().dirty || !StorageState().table || !StorageState().infoHandle) return true;
  std::vector<uint8_t> bytes(8);
  uint32_t count = 0;
  for (auto& [key, e] : *StorageState().table) {
    if (e->flags & kStreamNotStored) continue;
    ++count;
    const size_t at = bytes.size();
    bytes.resize(at + kEntryRecordSize + kBlockRecordSize * e->blocks.size());
    // Packing can move a record, so its position is renewed for later in-place updates by
    // WriteEntry.
    e->recordPosition = at;
    EncodeEntry(*e, &bytes[at]);
    for (size_t i = 0; i < e->blocks.size(); ++i) {
      EncodeBlock(e->blocks[i], &bytes[at + kEntryRecordSize + kBlockRecordSize * i]);
    }
  }
  StoreLE32(bytes.data(), 2);
  StoreLE32(bytes.data() + 4, count);
  if (bytes.size() > UINT32_MAX) return true;
  if (File::WriteAtCount(StorageState().infoHandle, bytes.data(), 0, static_cast<uint32_t>(bytes.size()))) {
    // The new image can be shorter than the old file. Old records left behind its end could be
    // read as entries once an append stores a count above the number of records.
    File::SetEndOfFile(StorageState().infoHandle, static_cast<int64_t>(bytes.size()), 0);
    StorageState().dirty = false;
  }
  return true;
}

}  // namespace Corvane::Streaming
