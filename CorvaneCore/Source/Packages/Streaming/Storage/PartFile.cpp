// The partial-file format: header, block table, validation on open.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Corvane/Sys/ByteOrder.h"
#include "Corvane/Sys/ErrorContext.h"
#include "Storage/StorageInternal.h"

namespace Corvane::Streaming {

namespace {

void Fail(const char* message) { ErrorContext::Report(message, 0, kErrorCategoryStreaming); }

// Leaves room for the terminating zero. WriteHeader and Load both cut this way, so an overlong
// version still equals its stored form.
std::string CutVersion(const std::string& version) { return version.substr(0, kPartVersionTextSize - 1); }

}  // namespace

// Fields are placed by offset in little-endian order, so the file does not depend on struct
// padding or the host's byte order. Clearing the buffer first keeps bytes that no field covers at
// zero.
void PartFile::EncodeHeader(const Header& header, uint8_t out[kPartHeaderSize]) {
  std::memset(out, 0, kPartHeaderSize);
  StoreLE32(out, header.version);
  std::memcpy(out + 4, header.versionText, kPartVersionTextSize);
  // Forces a terminator even if the text fills its field, because Load rejects a header whose
  // version text has none.
  out[4 + kPartVersionTextSize - 1] = 0;
  StoreLE32(out + 36, header.flags);
  StoreLE64(out + 40, static_cast<uint64_t>(header.size));
  StoreLE32(out + 48, header.blockSize);
}

// Copies the version text as it stands, possibly unterminated; the caller must bound its length,
// as Load does with strnlen.
PartFile::Header PartFile::DecodeHeader(const uint8_t in[kPartHeaderSize]) {
  Header h;
  h.version = LoadLE32(in);
  std::memcpy(h.versionText, in + 4, kPartVersionTextSize);
  h.flags = LoadLE32(in + 36);
  h.size = static_cast<int64_t>(LoadLE64(in + 40));
  h.blockSize = LoadLE32(in + 48);
  return h;
}

// A record is the state in 4 bytes, then two 8-byte positions at offsets 4 and 12. The file knows
// two states only: absent becomes 0 and whatever else is in memory becomes stored. The length is
// not written; Load sets it to a full block.
void PartFile::EncodeRecord(const StreamingBlock& block, uint8_t out[kPartRecordSize]) {
  StoreLE32(out, block.state == kBlockAbsent ? 0u : static_cast<uint32_t>(kBlockStored));
  StoreLE64(out + 4, block.position);
  StoreLE64(out + 12, block.loadedPosition);
}

bool PartFile::WriteRecordBytes(FileStackLayer* below, FileHandle* handle, uint32_t index,
                                const StreamingBlock& block) {
  uint8_t bytes[kPartRecordSize];
  EncodeRecord(block, bytes);
  // Records follow the header in block order, so record 2 starts at kPartHeaderSize + 2 *
  // kPartRecordSize. The 64-bit cast keeps the product from being computed in a narrower type.
  const int64_t place = kPartHeaderSize + int64_t(kPartRecordSize) * index;
  if (File::WriteAtViaCount(below, handle, bytes, place, kPartRecordSize)) return true;
  Fail("Failed to write storage information chunk");
  return false;
}

// Writes the records of consecutive blocks in one operation: blocks[0] goes to table position
// index, blocks[1] to the one after.
bool PartFile::WriteRecordRun(FileStackLayer* below, FileHandle* handle, uint32_t index, const StreamingBlock* blocks,
                              uint32_t count) {
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * kPartRecordSize);
  for (uint32_t i = 0; i < count; ++i) EncodeRecord(blocks[i], bytes.data() + static_cast<size_t>(i) * kPartRecordSize);
  const int64_t place = kPartHeaderSize + int64_t(kPartRecordSize) * index;
  if (File::WriteAtViaCount(below, handle, bytes.data(), place, static_cast<uint32_t>(bytes.size()))) return true;
  Fail("Failed to write storage information chunk");
  return false;
}

// Copies the block under the storage lock and writes it after release, so other threads do not
// wait for the disk. A storage that is not ready is a failure, while an entry with nothing to
// record (null, flagged as not stored, or index out of range) counts as success.
bool PartFile::WriteBlockRecord(StreamingStorageEntry* entry, uint32_t index, FileStackLayer* below,
                                FileHandle* handle) {
  StreamingBlock block;
  {
    ScopedLock lock(StorageState().lock);
    if (!StorageState().ready.load() || !StorageState().table) return false;
    if (!entry || (entry->flags & kStreamNotStored) || index >= entry->blocks.size()) return true;
    block = entry->blocks[index];
  }
  return WriteRecordBytes(below, handle, index, block);
}

bool PartFile::Create(const char* partPath, FileStackLayer* below) {
  FileHandle* h = File::OpenVia(below, nullptr, partPath, kFileRead | kFileWrite | kFileCreate);
  if (!h) return false;
  File::CloseVia(below, h);
  return true;
}

// Starts the part file afresh: header, zeroed table, then an empty data area, with the entry in
// memory reset to match. Load also uses it to recover from content it cannot accept, so previously
// stored blocks are given up. It takes the storage lock itself, and callers here call it without
// holding that lock.
bool PartFile::WriteHeader(FileStackLayer* below, FileHandle* handle) {
  StreamingStorageEntry* e = EntryOfHandle(handle);
  if (!e) return false;
  Header header;
  size_t count;
  {
    ScopedLock lock(StorageState().lock);
    const std::string text = CutVersion(e->version);
    std::memcpy(header.versionText, text.data(), text.size());
    header.flags = e->flags;
    header.size = e->size;
    header.blockSize = static_cast<uint32_t>(e->blockSize);
    count = e->blocks.size();
  }
  uint8_t bytes[kPartHeaderSize];
  EncodeHeader(header, bytes);
  if (!File::WriteAtViaCount(below, handle, bytes, 0, kPartHeaderSize)) {
    Fail("FileStack_Streaming::StreamingOpen - Failed to write .part header section");
    return false;
  }
  const uint64_t tableBytes = uint64_t(kPartRecordSize) * count;
  if (tableBytes > 0) {
    // The trailing parentheses zero the table, and state 0 is what Load reads as absent.
    std::unique_ptr<uint8_t[]> table(new uint8_t[tableBytes]());
    if (!File::WriteAtViaCount(below, handle, table.get(), kPartHeaderSize, static_cast<uint32_t>(tableBytes))) {
      Fail("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
      return false;
    }
  }
  const int64_t dataStart = kPartHeaderSize + static_cast<int64_t>(tableBytes);
  {
    // Memory is reset only after both writes succeed, so a failed write leaves the entry's blocks
    // as they were. Setting loaded makes a later Load return at once.
    ScopedLock lock(StorageState().lock);
    for (StreamingBlock& b : e->blocks) b = StreamingBlock{};
    e->storedBytes = dataStart;
    e->matchesPartialFile = 1;
    e->complete = 0;
    e->loaded = 1;
  }
  // Old block data goes with the old table.
  return File::SetEndOfFile(handle, dataStart, 0);
}

// Rebuilds the entry's block list from the part file, once per entry. Everything is checked in
// local variables and published under the lock at the end, so other threads do not see a half-read
// table. Content that fails a check leads to WriteHeader, whose result becomes the result of Load.
bool PartFile::Load(FileStackLayer* below, FileHandle* handle) {
  StreamingStorageEntry* e = EntryOfHandle(handle);
  StreamingHandleRecord* record = RecordOfHandle(handle);
  if (!e || !record) return false;
  size_t count;
  std::string version;
  int64_t size;
  {
    ScopedLock lock(StorageState().lock);
    if (e->loaded) return true;
    count = e->blocks.size();
    version = CutVersion(e->version);
    size = e->size;
  }
  const int64_t partSize = record->partInfo.size;
  const uint64_t tableBytes = uint64_t(kPartRecordSize) * count;
  const int64_t dataStart = kPartHeaderSize + static_cast<int64_t>(tableBytes);
  // A newly created, empty part file takes this path too, as it is shorter than header plus table.
  if (partSize < dataStart) return WriteHeader(below, handle);

  uint8_t headerBytes[kPartHeaderSize];
  if (!File::ReadAtViaCount(below, handle, headerBytes, 0, kPartHeaderSize)) return WriteHeader(below, handle);
  const Header header = DecodeHeader(headerBytes);
  // A length equal to the field size means no terminator was found. The length is bounded because
  // these bytes come straight from disk.
  const size_t textLength = strnlen(header.versionText, kPartVersionTextSize);
  if (header.version != kPartFormatVersion || header.blockSize != static_cast<uint32_t>(kStorageBlockSize) ||
      textLength == kPartVersionTextSize || std::string(header.versionText, textLength) != version ||
      header.size != size) {
    return WriteHeader(below, handle);
  }

  std::vector<StreamingBlock> blocks(count);
  if (count > 0) {
    std::unique_ptr<uint8_t[]> table(new uint8_t[tableBytes]);
    if (!File::ReadAtViaCount(below, handle, table.get(), kPartHeaderSize, static_cast<uint32_t>(tableBytes))) {
      return WriteHeader(below, handle);
    }
    // Every stored record must name a whole block slot of the data area
    // inside the file, and no slot twice; anything else is a damaged file.
    const int64_t slots = (partSize - dataStart) / kStorageBlockSize;
    std::vector<bool> used(static_cast<size_t>(slots), false);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* r = table.get() + kPartRecordSize * i;
      const uint32_t state = LoadLE32(r);
      const uint64_t position = LoadLE64(r + 4);
      const uint64_t loaded = LoadLE64(r + 12);
      if (state == 0) continue;
      // The lower bound is tested before the subtraction, which is unsigned and would wrap for a
      // position inside the header or table.
      if (state != kBlockStored || position < static_cast<uint64_t>(dataStart) ||
          (position - dataStart) % kStorageBlockSize != 0) {
        return WriteHeader(below, handle);
      }
      const uint64_t slot = (position - dataStart) / kStorageBlockSize;
      // A position of dataStart + 1 * kStorageBlockSize is slot 1; a second record naming slot 1
      // finds it used and the whole file is started over.
      if (slot >= used.size() || used[slot]) return WriteHeader(below, handle);
      used[slot] = true;
      blocks[i].state = kBlockStored;
      blocks[i].position = position;
      blocks[i].loadedPosition = loaded;
      blocks[i].length = kStorageBlockSize;
    }
  }
  int64_t end = dataStart;
  // The end follows the highest stored slot, not the number of blocks: with slots 0 and 3 in use
  // it is dataStart + 4 * kStorageBlockSize, and the gap between them stays. With nothing stored
  // it remains dataStart.
  for (const StreamingBlock& b : blocks) {
    if (b.state == kBlockStored) end = std::max<int64_t>(end, static_cast<int64_t>(b.position) + kStorageBlockSize);
  }
  // Bytes behind the last stored block belong to no record (a write that
  // never got its record): cut them away.
  if (partSize > end && !File::SetEndOfFile(handle, end, 0)) return WriteHeader(below, handle);
  ScopedLock lock(StorageState().lock);
  e->blocks = std::move(blocks);
  e->storedBytes = end;
  e->matchesPartialFile = 1;
  e->loaded = 1;
  return true;
}

}  // namespace Corvane::Streaming
