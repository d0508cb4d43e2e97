#pragma once
// Compact in-memory tables of an archive opened read-only with open flag
// 0x400: the block table packed into bit strings and, in place of the hash
// table, an index of 64-bit name hashes built from the listfile.

#include <cstdint>
#include <vector>

#include "Tessel/IO/FileEntry.h"

namespace System_Tessel {

struct ArchiveRecord;

class BitString {
 public:
  void Resize(uint64_t bits) { words_.assign((bits + 63) / 64, 0); }
  void Fill() {
    for (auto& w : words_) w = ~uint64_t{0};
  }
  uint64_t Get(uint64_t at, uint32_t width) const;
  void Set(uint64_t at, uint32_t width, uint64_t value);
  uint64_t Bytes() const { return words_.size() * 8; }

 private:
  std::vector<uint64_t> words_;
};

class PackedBlockTable {
 public:
  PackedBlockTable(const std::vector<TesselFileEntry>& entries, uint32_t openFlags);
  uint32_t Count() const { return count_; }
  // False for an index beyond the table or a stored flag index beyond the list.
  bool Get(uint32_t index, TesselFileEntry* out) const;
  void SetNameRemainder(uint32_t index, uint64_t remainder) { names_.Set(uint64_t{index} * 56, 56, remainder); }
  uint64_t NameRemainder(uint32_t index) const { return names_.Get(uint64_t{index} * 56, 56); }
  uint64_t MemoryBytes() const;

 private:
  uint32_t count_;
  uint32_t openFlags_;
  std::vector<uint32_t> flagValues_;
  uint32_t positionBits_ = 0, fileSizeBits_ = 0, storedBits_ = 0, flagBits_ = 0, markBits_ = 0, entryBits_ = 0;
  BitString fields_;
  BitString names_;
  std::vector<uint32_t> crc_;
  std::vector<uint8_t> md5_;
  std::vector<uint64_t> times_;
  std::vector<uint8_t> attributeBits_;
};

class CompactNameIndex {
 public:
  explicit CompactNameIndex(uint32_t blockCount);
  // False when the index is full. A name that is already in adds nothing.
  bool Insert(uint64_t hash, uint32_t block, PackedBlockTable& table);
  // Block index of the name, or -1.
  int64_t Find(uint64_t hash, const PackedBlockTable& table) const;
  uint64_t MemoryBytes() const { return tags_.size() + blocks_.Bytes(); }

 private:
  uint32_t capacity_;
  uint32_t blockBits_;
  std::vector<uint8_t> tags_;
  BitString blocks_;
};

struct CompactTables {
  CompactTables(const std::vector<TesselFileEntry>& entries, uint32_t openFlags)
      : table(entries, openFlags), index(static_cast<uint32_t>(entries.size())) {}
  PackedBlockTable table;
  CompactNameIndex index;
};

// Builds the compact tables from the full ones (tables loaded, attributes
// read). On success the full entries and hash table are freed; on failure
// nothing changes. The caller holds the archive list lock.
bool BuildCompactTables(ArchiveRecord* archive);
void FreeCompactTables(ArchiveRecord* archive);
// The name cache from the listfile, through the name index.
void ReadListfileCompact(ArchiveRecord* archive);

}  // namespace System_Tessel
