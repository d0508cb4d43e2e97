#pragma once
// A TQX archive writer for tests, written from the format description alone:
// it shares no code with the library (its fixed format values are its own
// copy; zlib packs compressed sectors), so an archive it makes checks the
// library's reader from the outside.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TestSupport::Tqx {

struct BuildFile {
  std::string name;
  std::string data;
  bool compress = false;   // sectors behind a sector offset table (flag 0x200)
  bool encipher = false;   // flag 0x10000
  bool adjustKey = false;  // flag 0x20000
  bool checksums = false;  // flag 0x04000000 (multi-sector files only)
  bool deleted = false;    // deletion marker: no data
  bool singleUnit = true;  // a compressed file that fits one sector is one unit
  uint16_t locale = 0;
  uint8_t platform = 0;
  bool listed = true;  // named in "(listfile)"
};

struct HashSlot {
  uint32_t nameA, nameB;
  uint16_t locale;
  uint8_t platform, reserved;
  uint32_t blockIndex;
};

struct BlockSlot {
  uint32_t position, storedSize, fileSize, flags;
};

struct RawHeader {
  uint32_t magic, headerSize, archiveSize;
  uint16_t formatVersion, sectorShift;
  uint32_t hashPos, blockPos, hashCount, blockCount;
  uint64_t extPos;
  uint16_t hashPosHigh, blockPosHigh;
};

struct BuildOptions {
  uint16_t sectorShift = 3;  // 4096-byte sectors
  uint16_t formatVersion = 1;
  uint32_t hashCount = 0;  // 0: a power of two at least twice the entries
  bool listfile = true;
  bool attributes = true;       // CRC-32 and MD5 columns
  bool attributeTimes = false;  // also the file time column
  bool attributeBits = false;   // also the flag-bit column
  bool compressTables = false;
  bool extendedTable = false;  // write an extended block table (all zero)
  int zlibLevel = 6;
  std::function<void(std::vector<HashSlot>&)> editHash;
  std::function<void(std::vector<BlockSlot>&)> editBlocks;
  std::function<void(RawHeader&)> editHeader;
};

uint32_t HashName(uint32_t type, const std::string& name);
void EncipherWords(uint32_t key, uint8_t* data, size_t length);
void DecipherWords(uint32_t key, uint8_t* data, size_t length);
// The table keys, for tests that edit a written table.
uint32_t HashTableKey();
uint32_t BlockTableKey();

// The archive's bytes; the header is at offset 0.
std::string BuildArchive(const std::vector<BuildFile>& files, const BuildOptions& options = {});

// A 12-byte user-data block whose header offset points `headerOffset` bytes on.
std::string UserDataBlock(uint32_t userDataSize, uint32_t headerOffset);

}  // namespace TestSupport::Tqx
