#pragma once
// The resume block's bytes: a 256-byte header, the zlib-compressed places
// and holes, the have bits and a closing zero byte, all integers
// little-endian; the 8-byte trailer that Storage finds the block by comes
// after it. Built and parsed in memory.
//
// The block is outside input at the next start (the file may have been
// damaged or replaced): every count and size is checked against the block
// and the download before anything is allocated, and a block is accepted
// only when the state it describes is one the piece state can hold.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Sha1Digest.h"

namespace MetaBlock {

constexpr size_t kHeaderSize = 256;
constexpr size_t kMagicFieldSize = 128;
// "Corvane Downloader Meta File v1.0" and five marker bytes; a zero follows.
constexpr char kMagic[] = "Corvane Downloader Meta File v1.0\x0D\x1A\x01\x02\x09";

// Header offsets.
constexpr size_t kInfoHashAt = 128;
constexpr size_t kCrcAt = 148;
constexpr size_t kFilesStampAt = 152;
constexpr size_t kPlaceCountAt = 156;
constexpr size_t kHoleCountAt = 160;
constexpr size_t kHaveBytesLengthAt = 164;
constexpr size_t kPieceCountAt = 168;
constexpr size_t kPlacesSizeAt = 172;
constexpr size_t kHolesSizeAt = 176;

struct Content {
  Sha1Digest infoHash;
  uint32_t filesStamp = 0;
  uint32_t pieceCount = 0;
  std::vector<std::pair<uint32_t, uint32_t>> places;  // (piece, position), ascending piece
  std::vector<uint32_t> holes;                        // front first
  std::vector<uint8_t> haveBytes;                     // ceil(pieceCount / 8) bytes
};

// Header and sections without the trailer; empty when compression fails.
std::vector<uint8_t> Build(const Content& content);
// Appends "ATEM" and minus the block's length.
void AppendTrailer(std::vector<uint8_t>* block);

// Why a block was refused (for tests and the fuzz target).
enum class Refusal {
  kNone,
  kShort,    // header or trailer missing
  kTrailer,  // trailer does not match the block
  kMagic,
  kInfoHash,
  kFilesStamp,
  kCounts,  // counts beyond the download
  kSizes,   // section sizes do not add up to the block
  kPlaces,  // places do not decompress to their count
  kHoles,   // holes do not decompress to their count
  kHave,    // have section of the wrong length, spare bits, no closing zero
  kCrc,
  kInconsistent,  // a place or hole out of range or twice, a had piece not placed
};

// Parses a block with its trailer as Storage holds it.
Refusal Parse(const uint8_t* block, size_t size, const Sha1Digest& infoHash, uint32_t filesStamp, uint32_t numPieces,
              Content* out);

}  // namespace MetaBlock
