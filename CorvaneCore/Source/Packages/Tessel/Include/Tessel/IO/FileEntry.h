#pragma once
// One archived file's entry, as the archive library keeps it in memory (one per
// block table entry) and as every IO unit carries it.

#include <cstdint>

namespace System_Tessel {

struct TesselFileEntry {
  uint64_t dataPosition = 0;  // absolute position of the data in the archive's file
  uint64_t storedSize = 0;    // bytes the data takes in the archive (compressed size)
  uint64_t fileSize = 0;      // bytes of the file itself
  uint32_t blockFlags = 0;
  uint64_t fileTime = 0;      // Windows file time, 0 when unknown
  uint32_t crc32 = 0;         // 0 when unknown
  uint8_t md5[16] = {};       // all zero when unknown
  uint8_t checkMark = 0;      // cleared when the tables are loaded, otherwise carried along
  uint8_t attributeFlag = 0;  // the file's bit of the flag-bit column (the delta marker)
};

// Block index of a unit whose entry is never written back.
inline constexpr uint32_t kNoWriteBackBlock = 0xFFFFFFFEu;

}  // namespace System_Tessel
