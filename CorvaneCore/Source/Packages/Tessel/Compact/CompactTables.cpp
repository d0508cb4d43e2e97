// Packed block table and 64-bit name index of archives opened with compact
// tables.

#include "Compact/CompactTables.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Archive/ArchiveRecord.h"
#include "Format/TqxFormat.h"

namespace System_Tessel {
namespace {

// Counts the bits v needs: 0 gives 0, 1 gives 1, 300 gives 9. A field whose largest value is 0
// therefore takes no room in the packed table.
uint32_t BitLength(uint64_t v) {
  uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// A 64-bit value whose high word is not 0 takes 32 plus the bit length of
// the high word (the same count, written the long way).
uint32_t WidthOf(uint64_t v) { return (v >> 32) ? 32 + BitLength(v >> 32) : BitLength(v); }

// Bits of the open flags that decide which optional columns the packed table keeps.
constexpr uint32_t kOpenKeepMd5 = 0x40, kOpenKeepCrc = 0x80, kOpenKeepTime = 0x100, kOpenKeepMark = 0x200,
                   kOpenKeepBits = 0x1000;
// The low 56 bits of a name key. The 8 bits above them are the tag in the index, so tag and
// remainder together give back the whole key.
constexpr uint64_t kRemainderMask = (uint64_t{1} << 56) - 1;

}  // namespace

// Collects the value from the low bits up, one word at a time. Ten bits at position 60 come as 4
// bits from the top of word 0 and 6 from the bottom of word 1, shifted left by 4. Width 0 reads
// nothing and gives 0.
uint64_t BitString::Get(uint64_t at, uint32_t width) const {
  if (width == 0) return 0;
  uint64_t value = 0;
  uint32_t done = 0;
  while (done < width) {
    const uint64_t bit = at + done;
    const uint32_t offset = static_cast<uint32_t>(bit % 64);
    const uint32_t take = std::min(width - done, 64 - offset);
    uint64_t part = words_[bit / 64] >> offset;
    // Shifting a 64-bit value by 64 is undefined, so a full word is taken without a mask.
    if (take < 64) part &= (uint64_t{1} << take) - 1;
    value |= part << done;
    done += take;
  }
  return value;
}

// Mirrors Get and replaces only the bits of the field, so neighbouring fields in the same word
// survive. Bits of value above width are dropped.
void BitString::Set(uint64_t at, uint32_t width, uint64_t value) {
  uint32_t done = 0;
  while (done < width) {
    const uint64_t bit = at + done;
    const uint32_t offset = static_cast<uint32_t>(bit % 64);
    const uint32_t take = std::min(width - done, 64 - offset);
    const uint64_t mask = (take < 64 ? (uint64_t{1} << take) - 1 : ~uint64_t{0}) << offset;
    uint64_t& w = words_[bit / 64];
    w = (w & ~mask) | (((value >> done) << offset) & mask);
    done += take;
  }
}

// Two passes: the first finds the largest value of each field and the distinct flag values, the
// second packs each entry with the widths that follow from them. Since the widths fit exactly
// these entries, a larger value could not be stored later.
PackedBlockTable::PackedBlockTable(const std::vector<TesselFileEntry>& entries, uint32_t openFlags)
    : count_(static_cast<uint32_t>(entries.size())), openFlags_(openFlags) {
  uint64_t maxPosition = 0, maxFile = 0, maxStored = 0;
  for (const TesselFileEntry& e : entries) {
    maxPosition = std::max(maxPosition, e.dataPosition);
    maxFile = std::max(maxFile, e.fileSize);
    maxStored = std::max(maxStored, e.storedSize);
    if (std::find(flagValues_.begin(), flagValues_.end(), e.blockFlags) == flagValues_.end())
      flagValues_.push_back(e.blockFlags);
  }
  positionBits_ = WidthOf(maxPosition);
  fileSizeBits_ = WidthOf(maxFile);
  storedBits_ = WidthOf(maxStored);
  // An entry stores an index into flagValues_ instead of the flags. With a single distinct value
  // no bits are needed, as a zero-width read gives index 0.
  flagBits_ = flagValues_.size() >= 2 ? BitLength(flagValues_.size()) : 0;
  markBits_ = (openFlags & kOpenKeepMark) ? 1 : 0;
  // For example, a largest position of 1000000 takes 20 bits, file size 10000 takes 14, stored
  // size 4316 takes 13 and three flag values take 2. Without the mark that is 49 bits, and entry 2
  // starts at bit 98.
  entryBits_ = positionBits_ + fileSizeBits_ + storedBits_ + flagBits_ + markBits_;
  fields_.Resize(uint64_t{count_} * entryBits_);
  names_.Resize(uint64_t{count_} * 56);
  if (openFlags & kOpenKeepCrc) crc_.resize(count_);
  if (openFlags & kOpenKeepMd5) md5_.resize(size_t{count_} * 16);
  if (openFlags & kOpenKeepTime) times_.resize(count_);
  if (openFlags & kOpenKeepBits) attributeBits_.resize((size_t{count_} + 7) / 8);
  // The order position, file size, stored size, flag index, mark must be the same here and in Get,
  // because nothing in the data tells the fields apart.
  for (uint32_t i = 0; i < count_; ++i) {
    const TesselFileEntry& e = entries[i];
    uint64_t at = uint64_t{i} * entryBits_;
    fields_.Set(at, positionBits_, e.dataPosition);
    at += positionBits_;
    fields_.Set(at, fileSizeBits_, e.fileSize);
    at += fileSizeBits_;
    fields_.Set(at, storedBits_, e.storedSize);
    at += storedBits_;
    const auto flagIndex =
        static_cast<uint64_t>(std::find(flagValues_.begin(), flagValues_.end(), e.blockFlags) - flagValues_.begin());
    fields_.Set(at, flagBits_, flagIndex);
    at += flagBits_;
    fields_.Set(at, markBits_, e.checkMark ? 1 : 0);
    if (!crc_.empty()) crc_[i] = e.crc32;
    if (!md5_.empty()) std::memcpy(&md5_[size_t{i} * 16], e.md5, 16);
    if (!times_.empty()) times_[i] = e.fileTime;
    // The first entry of a byte has its highest bit: entry 10 is bit 0x20 of byte 1.
    if (!attributeBits_.empty() && e.attributeFlag) attributeBits_[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
}

// Unpacks one entry. Columns that were not kept leave their members as TesselFileEntry constructs
// them, and *out is written only on success.
bool PackedBlockTable::Get(uint32_t index, TesselFileEntry* out) const {
  if (index >= count_) return false;
  TesselFileEntry e;
  uint64_t at = uint64_t{index} * entryBits_;
  e.dataPosition = fields_.Get(at, positionBits_);
  at += positionBits_;
  e.fileSize = fields_.Get(at, fileSizeBits_);
  at += fileSizeBits_;
  e.storedSize = fields_.Get(at, storedBits_);
  at += storedBits_;
  const uint64_t flagIndex = fields_.Get(at, flagBits_);
  at += flagBits_;
  // An index of several bits can express numbers beyond the list, so it is checked before use.
  if (flagValues_.empty() || flagIndex >= flagValues_.size()) return false;
  e.blockFlags = flagValues_[flagIndex];
  e.checkMark = static_cast<uint8_t>(fields_.Get(at, markBits_));
  if (!crc_.empty()) e.crc32 = crc_[index];
  if (!md5_.empty()) std::memcpy(e.md5, &md5_[size_t{index} * 16], 16);
  if (!times_.empty()) e.fileTime = times_[index];
  if (!attributeBits_.empty()) e.attributeFlag = (attributeBits_[index / 8] & (0x80 >> (index % 8))) ? 1 : 0;
  *out = e;
  return true;
}

uint64_t PackedBlockTable::MemoryBytes() const {
  return fields_.Bytes() + names_.Bytes() + crc_.size() * 4 + md5_.size() + times_.size() * 8 + attributeBits_.size() +
         flagValues_.size() * 4;
}

// Leaves about a quarter of the slots free to keep probe runs short: 300 blocks give 400 slots,
// each with a one-byte tag and a 9-bit block number.
CompactNameIndex::CompactNameIndex(uint32_t blockCount)
    : capacity_(static_cast<uint32_t>(uint64_t{blockCount} * 100 / 75)), blockBits_(BitLength(blockCount)) {
  tags_.assign(capacity_, 0);
  blocks_.Resize(uint64_t{capacity_} * blockBits_);
  blocks_.Fill();
}

// Open addressing with linear probing. The slot holds the tag and the block number, while the
// remainder goes to the block table under that number, so block must be a valid index there. A key
// already present counts as success and keeps its first block; false means that no slot was free.
bool CompactNameIndex::Insert(uint64_t hash, uint32_t block, PackedBlockTable& table) {
  if (capacity_ == 0) return false;
  // The top bit is forced on so that a tag is never 0, the value that marks an empty slot.
  const uint64_t key = hash | (uint64_t{1} << 63);
  const auto tag = static_cast<uint8_t>(key >> 56);
  const uint64_t remainder = key & kRemainderMask;
  const uint32_t home = static_cast<uint32_t>(key % capacity_);
  uint32_t slot = home;
  do {
    if (tags_[slot] == 0) {
      tags_[slot] = tag;
      blocks_.Set(uint64_t{slot} * blockBits_, blockBits_, block);
      table.SetNameRemainder(block, remainder);
      return true;
    }
    if (tags_[slot] == tag) {
      const auto stored = static_cast<uint32_t>(blocks_.Get(uint64_t{slot} * blockBits_, blockBits_));
      if (stored < table.Count() && table.NameRemainder(stored) == remainder) return true;
    }
    slot = slot + 1 == capacity_ ? 0 : slot + 1;
  } while (slot != home);
  return false;
}

// Walks the same slots as Insert. An empty one ends the search, since Insert would have used it
// before going further. The tag sorts out most mismatches before the packed block number and
// remainder are read.
int64_t CompactNameIndex::Find(uint64_t hash, const PackedBlockTable& table) const {
  if (capacity_ == 0) return -1;
  const uint64_t key = hash | (uint64_t{1} << 63);
  const auto tag = static_cast<uint8_t>(key >> 56);
  const uint64_t remainder = key & kRemainderMask;
  const uint32_t home = static_cast<uint32_t>(key % capacity_);
  uint32_t slot = home;
  do {
    if (tags_[slot] == 0) return -1;
    if (tags_[slot] == tag) {
      const auto stored = static_cast<uint32_t>(blocks_.Get(uint64_t{slot} * blockBits_, blockBits_));
      if (stored < table.Count() && table.NameRemainder(stored) == remainder) return stored;
    }
    slot = slot + 1 == capacity_ ? 0 : slot + 1;
  } while (slot != home);
  return -1;
}

namespace {

// The listfile's names: CR LF, a lone CR and a lone LF each end one; the
// two special names follow.
std::vector<std::string> ListfileNames(ArchiveRecord* a, bool* present) {
  std::vector<std::string> names;
  IOUnitHandle* file = nullptr;
  *present = OpenOwnArchivedFile(a, "(listfile)", 0, &file, nullptr);
  if (!*present) return names;
  std::string text;
  std::vector<char> window(65536);
  int64_t position = 0;
  // The pieces are joined before they are split into names, so a name may cross from one window
  // into the next.
  for (;;) {
    uint32_t got = 0;
    if (!IOUnit::ReadAt(file, window.data(), position, static_cast<uint32_t>(window.size()), &got) || got == 0) break;
    text.append(window.data(), got);
    position += got;
  }
  IOUnitHandle::Free(file);
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    names.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return names;
}

}  // namespace

// Replaces the entry and hash tables with the packed forms. It needs the listfile, because the
// index is built from names. Until everything has succeeded the archive is left alone, so after
// false it goes on with the tables it had.
bool BuildCompactTables(ArchiveRecord* a) {
  if (a->compact || a->hashEntries.empty()) return false;
  bool present = false;
  std::vector<std::string> names = ListfileNames(a, &present);
  if (!present) return false;
  names.push_back("(listfile)");
  names.push_back("(attributes)");
  auto* compact = new CompactTables(a->entries, a->openFlags);
  for (size_t i = 0; i < names.size(); ++i) {
    // The two names appended above are the last two in the list.
    const bool special = i + 2 >= names.size();
    if (names[i].empty()) continue;
    const int64_t slot = ArchiveFindHashEntry(a, names[i].c_str());
    // An ordinary listed name without a hash entry stops the conversion.
    if (slot < 0) {
      if (special) continue;  // an archive without attributes
      delete compact;
      return false;
    }
    const uint32_t block = a->hashEntries[static_cast<size_t>(slot)].blockIndex;
    // The range test must come first, as Insert writes into the block table at this index.
    if (block >= compact->table.Count() ||
        !compact->index.Insert(ArchiveNameHash64(names[i].c_str()), block, compact->table)) {
      delete compact;
      return false;
    }
  }
  a->compact = compact;
  // clear alone would keep the memory; shrink_to_fit asks for it to be given back.
  a->entries.clear();
  a->entries.shrink_to_fit();
  a->hashEntries.clear();
  a->hashEntries.shrink_to_fit();
  return true;
}

void FreeCompactTables(ArchiveRecord* a) {
  delete a->compact;
  a->compact = nullptr;
}

// Fills the name cache from the listfile; a->compact must be set. The special names go in first
// with -1, and since names already cached are skipped, a listfile that also lists them does not
// change that.
void ReadListfileCompact(ArchiveRecord* a) {
  bool present = false;
  std::vector<std::string> names = ListfileNames(a, &present);
  for (const char* special : {"(listfile)", "(attributes)", "(signature)", "(patch_metadata)"})
    if (a->compact->index.Find(ArchiveNameHash64(special), a->compact->table) >= 0)
      CacheName(a->nameCache, special, -1);
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const int64_t block = a->compact->index.Find(ArchiveNameHash64(name.c_str()), a->compact->table);
    if (block >= 0 && a->nameCache.find(name) == a->nameCache.end())
      CacheName(a->nameCache, name, static_cast<int32_t>(block));
  }
  // Every name the index holds came from the listfile.
  a->nameCacheComplete = true;
}

// Finds a block by name in whichever form the archive has, or gives -1. The tables are read first,
// because only then is it settled whether the compact form is in use.
int64_t ArchiveFindBlock(ArchiveRecord* a, const char* name) {
  ReadArchiveTables(a);
  if (a->compact) return a->compact->index.Find(ArchiveNameHash64(name), a->compact->table);
  const int64_t slot = ArchiveFindHashEntry(a, name);
  return slot < 0 ? -1 : static_cast<int64_t>(a->hashEntries[static_cast<size_t>(slot)].blockIndex);
}

}  // namespace System_Tessel
