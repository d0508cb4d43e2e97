#pragma once
// The TQX on-disk layout shared by every reader and writer: header, user-data
// block, hash and block table entries, block flags, the table cipher, the name
// hashes and the header search.

#include <cstddef>
#include <cstdint>

#include "Corvane/Sys/ByteOrder.h"
#include "Tessel/IO/FileEntry.h"

namespace System_Tessel {

// Block flags.
inline constexpr uint32_t kBlockImploded = 0x00000100u;
inline constexpr uint32_t kBlockCompressed = 0x00000200u;
inline constexpr uint32_t kBlockAnyCompression = 0x0000FF00u;
inline constexpr uint32_t kBlockEnciphered = 0x00010000u;
inline constexpr uint32_t kBlockAnyCipher = 0x000F0000u;
inline constexpr uint32_t kBlockKeyAdjusted = 0x00020000u;
inline constexpr uint32_t kBlockPatch = 0x00100000u;
inline constexpr uint32_t kBlockSingleUnit = 0x01000000u;
inline constexpr uint32_t kBlockDeleted = 0x02000000u;
inline constexpr uint32_t kBlockSectorChecksums = 0x04000000u;
inline constexpr uint32_t kBlockExists = 0x80000000u;
inline constexpr uint32_t kBlockOpenable = 0x001FFF00u;

// Hash entry block indexes with a meaning of their own.
inline constexpr uint32_t kHashSlotEmpty = 0xFFFFFFFFu;
inline constexpr uint32_t kHashSlotDeleted = 0xFFFFFFFEu;

inline constexpr uint32_t kHeaderSizeV0 = 32;
inline constexpr uint32_t kHeaderSizeV1 = 44;
inline constexpr uint32_t kUserDataHeaderSize = 12;
inline constexpr uint32_t kTableEntrySize = 16;
inline constexpr uint32_t kHeaderStep = 512;
inline constexpr uint32_t kSearchWindow = 4096;

// Name hash types.
inline constexpr uint32_t kHashTypeSlot = 0;
inline constexpr uint32_t kHashTypeCheckA = 1;
inline constexpr uint32_t kHashTypeCheckB = 2;
inline constexpr uint32_t kHashTypeFileKey = 3;

struct TqxHeader {
  uint32_t magic = 0;
  uint32_t headerSize = 0;
  uint32_t archiveSize = 0;
  uint16_t formatVersion = 0;
  uint16_t sectorShift = 0;
  uint32_t hashTablePos = 0;
  uint32_t blockTablePos = 0;
  uint32_t hashTableCount = 0;
  uint32_t blockTableCount = 0;
  uint64_t extBlockTablePos = 0;
  uint16_t hashTablePosHigh = 0;
  uint16_t blockTablePosHigh = 0;

  uint64_t HashTablePosition() const { return (uint64_t{hashTablePosHigh} << 32) | hashTablePos; }
  uint64_t BlockTablePosition() const { return (uint64_t{blockTablePosHigh} << 32) | blockTablePos; }
};

struct TqxUserDataHeader {
  uint32_t magic = 0;
  uint32_t userDataSize = 0;
  uint32_t headerOffset = 0;
};

// A default entry is an empty slot as the format stores it: every byte 0xFF.
struct TqxHashEntry {
  uint32_t nameA = 0xFFFFFFFFu;
  uint32_t nameB = 0xFFFFFFFFu;
  uint16_t locale = 0xFFFF;
  uint8_t platform = 0xFF;
  uint8_t reserved = 0xFF;
  uint32_t blockIndex = kHashSlotEmpty;
};
static_assert(sizeof(TqxHashEntry) == 16);

// Little-endian field access.
using Corvane::LoadLE16;
using Corvane::LoadLE32;
using Corvane::LoadLE64;
using Corvane::StoreLE16;
using Corvane::StoreLE32;
using Corvane::StoreLE64;

// Reads the 44 header bytes at `bytes` (format 0 fields beyond 32 count as 0).
TqxHeader ParseTqxHeader(const uint8_t* bytes);
void SerializeTqxHeader(const TqxHeader& header, uint8_t out[kHeaderSizeV1]);
// Whether the header size fits the format version.
bool TqxHeaderSizeValid(const TqxHeader& header);
// The archive's extent from a header at `headerPos` in a file of `fileSize`
// bytes; -1 when the tables do not lie inside the file.
int64_t ArchiveComputeExtent(const TqxHeader& header, uint64_t headerPos, uint64_t fileSize);

// Hash and block table entries, serialised field by field (16 bytes each).
void DecodeHashEntries(const uint8_t* bytes, uint32_t count, TqxHashEntry* out);
void EncodeHashEntries(const TqxHashEntry* entries, uint32_t count, uint8_t* out);
// Block table entries hold the data position relative to the header at
// `headerPosition` (low 32 bits), stored size, file size and block flags; the
// extended block table holds bits 32-47 of each position, 2 bytes per entry.
// Decoding makes fresh entries (everything else zero); `high` may be null
// when the archive has no extended table.
void DecodeBlockEntries(const uint8_t* bytes, const uint8_t* high, uint32_t count, uint64_t headerPosition,
                        TesselFileEntry* out);
// Fills `out` (16 bytes per entry) and `high` (2 per entry); true when some
// position needs the extended table. Positions below the header count as 0.
bool EncodeBlockEntries(const TesselFileEntry* entries, uint32_t count, uint64_t headerPosition, uint8_t* out,
                        uint8_t* high);

uint32_t TesselHashName(uint32_t type, const char* name);
// The home slot hash and both name checks of a name in one pass.
struct TqxNameHashes {
  uint32_t slot, checkA, checkB;
};
TqxNameHashes TesselHashNames(const char* name, size_t length);
// Deciphers length / 4 little-endian words in place; a shorter tail is kept.
void TesselDecipher(uint32_t key, void* buffer, size_t length);
void TesselEncipherBlock(uint32_t key, void* buffer, size_t length);
// The key of a file's sectors: type-3 hash of the name after its last
// separator, adjusted by the position and size with kBlockKeyAdjusted.
uint32_t TesselFileKey(const char* name, uint32_t blockFlags, uint64_t relativePosition, uint64_t fileSize);
// 64-bit name hash keyed on the lower-cased, backslashed name (259 bytes at most).
uint64_t ArchiveNameHash64(const char* name);

// --- header search ---
class TqxSearchSource {
 public:
  virtual ~TqxSearchSource() = default;
  // Up to `count` bytes at `position`; false for a failed read. `fatal` set
  // by a failed read ends the search (data that could not be fetched).
  virtual bool Read(uint64_t position, void* buffer, uint32_t count, uint32_t* got, bool* fatal) = 0;
};

enum class TqxSearchResult { kFound, kNotArchive, kFatalRead };

struct TqxSearchOutcome {
  TqxHeader header;
  uint64_t headerPosition = 0;
  uint64_t archiveEnd = 0;
  uint64_t userDataPosition = 0;
  uint32_t userDataSize = 0;
  bool hasUserData = false;
};

// Open flags the search looks at.
inline constexpr uint32_t kOpenNoSearch = 0x8;
inline constexpr uint32_t kOpenLastHeader = 0x20;

TqxSearchResult TqxSearchHeader(TqxSearchSource& source, uint64_t fileSize, uint32_t openFlags, TqxSearchOutcome* out);

}  // namespace System_Tessel
