/*
 * Turns the piece state of a download into a resume block and back. Build writes a fixed header,
 * the zlib-packed places and holes, and the plain have bytes with a closing zero; AppendTrailer
 * then adds a mark and the negated length. Parse goes the other way and refuses a block at the
 * first mismatch, from size and trailer through identity, counts, section sizes and CRC to the
 * consistency of the state itself. The CRC runs over the unpacked data, so both sides must feed it
 * in the same order: places, holes, have bytes, counts.
 */
#include "storagewrapper/MetaBlock.h"

#include <zlib.h>

#include <cstring>

#include "Corvane/Sys/Hash.h"

namespace MetaBlock {

namespace {

constexpr uint32_t kTrailerMagic = 0x4D455441;  // "ATEM"
constexpr size_t kTrailerSize = 8;

// Low byte first whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
void Put32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each byte is widened before its shift, because a plain uint8_t becomes a signed int and a top
// byte of 0x80 or more would run into the sign bit.
uint32_t Get32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

void Append32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  out->insert(out->end(), b, b + 4);
}

// The CRC's tail: the four counts, little-endian, in this order.
uint32_t CrcOfCounts(uint32_t crc, uint32_t haveBytesLength, uint32_t pieceCount, uint32_t placeCount,
                     uint32_t holeCount) {
  uint8_t b[16];
  Put32(b, haveBytesLength);
  Put32(b + 4, pieceCount);
  Put32(b + 8, placeCount);
  Put32(b + 12, holeCount);
  return Corvane::Crc32(b, sizeof b, crc);
}

// Compresses with zlib's default level; false when the stream does not fit
// the bound or zlib fails.
bool Compress(const std::vector<uint8_t>& raw, std::vector<uint8_t>* out) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  out->resize(size);
  if (compress(out->data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) return false;
  // compressBound gave the worst case; compress has since set size to the bytes really used.
  out->resize(size);
  return true;
}

// Inflates exactly `expected` bytes from exactly `size` bytes of input.
bool Inflate(const uint8_t* in, size_t size, size_t expected, std::vector<uint8_t>* out) {
  out->assign(expected, 0);
  uLongf outSize = static_cast<uLongf>(expected);
  uLong inSize = static_cast<uLong>(size);
  // uncompress2 sets inSize to the input it consumed, so bytes left over after the stream are
  // noticed, and output beyond the expected size makes it fail.
  if (uncompress2(out->data(), &outSize, in, &inSize) != Z_OK) return false;
  return outSize == expected && inSize == size;
}

}  // namespace

// Returns the block without its trailer, or an empty vector if packing fails. An empty list gets
// no section and a size of 0, which Parse requires to agree with its count.
std::vector<uint8_t> Build(const Content& content) {
  std::vector<uint8_t> block(kHeaderSize, 0);
  std::memcpy(block.data(), kMagic, sizeof kMagic);  // the zero after the text included
  std::memcpy(block.data() + kInfoHashAt, content.infoHash.bytes.data(), 20);

  const uint32_t placeCount = static_cast<uint32_t>(content.places.size());
  const uint32_t holeCount = static_cast<uint32_t>(content.holes.size());
  uint32_t crc = 0;
  uint32_t placesSize = 0;
  uint32_t holesSize = 0;
  std::vector<uint8_t> raw, packed;
  if (placeCount > 0) {
    raw.clear();
    for (const auto& [piece, position] : content.places) {
      Append32(&raw, piece);
      Append32(&raw, position);
    }
    crc = Corvane::Crc32(raw.data(), raw.size(), crc);
    if (!Compress(raw, &packed)) return {};
    placesSize = static_cast<uint32_t>(packed.size());
    block.insert(block.end(), packed.begin(), packed.end());
  }
  if (holeCount > 0) {
    raw.clear();
    for (uint32_t h : content.holes) Append32(&raw, h);
    crc = Corvane::Crc32(raw.data(), raw.size(), crc);
    if (!Compress(raw, &packed)) return {};
    holesSize = static_cast<uint32_t>(packed.size());
    block.insert(block.end(), packed.begin(), packed.end());
  }
  const size_t haveStart = block.size();
  block.insert(block.end(), content.haveBytes.begin(), content.haveBytes.end());
  block.push_back(0);
  // The closing zero is part of the length and of the CRC: 9 pieces need 2 have bytes, so the
  // length is 3.
  const uint32_t haveBytesLength = static_cast<uint32_t>(content.haveBytes.size() + 1);
  crc = Corvane::Crc32(block.data() + haveStart, haveBytesLength, crc);
  crc = CrcOfCounts(crc, haveBytesLength, content.pieceCount, placeCount, holeCount);

  // The pointer is taken only now, since the inserts above may have moved the vector's memory.
  uint8_t* h = block.data();
  Put32(h + kCrcAt, crc);
  Put32(h + kFilesStampAt, content.filesStamp);
  Put32(h + kPlaceCountAt, placeCount);
  Put32(h + kHoleCountAt, holeCount);
  Put32(h + kHaveBytesLengthAt, haveBytesLength);
  Put32(h + kPieceCountAt, content.pieceCount);
  Put32(h + kPlacesSizeAt, placesSize);
  Put32(h + kHolesSizeAt, holesSize);
  return block;
}

// The length is taken before the trailer is added, so it covers header and sections only. A block
// of 100 bytes stores -100, which is 0xFFFFFF9C.
void AppendTrailer(std::vector<uint8_t>* block) {
  const int64_t length = static_cast<int64_t>(block->size());
  Append32(block, kTrailerMagic);
  Append32(block, static_cast<uint32_t>(static_cast<int32_t>(-length)));
}

// Fills out only when every check has passed; on a refusal it stays as it was, and a null out just
// validates the block.
Refusal Parse(const uint8_t* block, size_t size, const Sha1Digest& infoHash, uint32_t filesStamp, uint32_t numPieces,
              Content* out) {
  if (!block || size < kTrailerSize + kHeaderSize) return Refusal::kShort;
  const size_t dataSize = size - kTrailerSize;
  if (Get32(block + dataSize) != kTrailerMagic ||
      static_cast<int64_t>(static_cast<int32_t>(Get32(block + dataSize + 4))) != -static_cast<int64_t>(dataSize)) {
    return Refusal::kTrailer;
  }
  const uint8_t* h = block;
  // The bounded length check makes the text end exactly where it should within its field, so a
  // longer text with the same start is refused too.
  if (strnlen(reinterpret_cast<const char*>(h), kMagicFieldSize) != sizeof kMagic - 1 ||
      std::memcmp(h, kMagic, sizeof kMagic - 1) != 0) {
    return Refusal::kMagic;
  }
  if (Sha1Digest::FromBytes(h + kInfoHashAt).NotEquals(infoHash)) return Refusal::kInfoHash;
  if (Get32(h + kFilesStampAt) != filesStamp) return Refusal::kFilesStamp;

  const uint32_t crc = Get32(h + kCrcAt);
  const uint32_t placeCount = Get32(h + kPlaceCountAt);
  const uint32_t holeCount = Get32(h + kHoleCountAt);
  const uint32_t haveBytesLength = Get32(h + kHaveBytesLengthAt);
  const uint32_t pieceCount = Get32(h + kPieceCountAt);
  const uint32_t placesSize = Get32(h + kPlacesSizeAt);
  const uint32_t holesSize = Get32(h + kHolesSizeAt);
  // Every position is either a hole or holds exactly one piece.
  if (pieceCount != numPieces || placeCount > numPieces || holeCount > numPieces ||
      static_cast<uint64_t>(placeCount) + holeCount != numPieces) {
    return Refusal::kCounts;
  }
  // The sum is made in 64 bits so that large sizes cannot wrap around. As it must equal dataSize
  // exactly, the section reads below stay inside the block.
  if ((placeCount > 0) != (placesSize > 0) || (holeCount > 0) != (holesSize > 0) ||
      kHeaderSize + static_cast<uint64_t>(placesSize) + holesSize + haveBytesLength != dataSize) {
    return Refusal::kSizes;
  }
  const uint8_t* at = block + kHeaderSize;
  uint32_t running = 0;
  std::vector<uint8_t> raw;
  Content c;
  c.infoHash = infoHash;
  c.filesStamp = filesStamp;
  c.pieceCount = pieceCount;
  if (placeCount > 0) {
    // Each place is a pair of 32-bit numbers, hence 8 bytes. The count was limited to numPieces
    // above, which also limits the memory used for unpacking.
    if (!Inflate(at, placesSize, 8 * static_cast<size_t>(placeCount), &raw)) return Refusal::kPlaces;
    running = Corvane::Crc32(raw.data(), raw.size(), running);
    c.places.reserve(placeCount);
    for (size_t i = 0; i < placeCount; ++i) c.places.emplace_back(Get32(&raw[8 * i]), Get32(&raw[8 * i + 4]));
    at += placesSize;
  }
  if (holeCount > 0) {
    if (!Inflate(at, holesSize, 4 * static_cast<size_t>(holeCount), &raw)) return Refusal::kHoles;
    running = Corvane::Crc32(raw.data(), raw.size(), running);
    c.holes.reserve(holeCount);
    for (size_t i = 0; i < holeCount; ++i) c.holes.push_back(Get32(&raw[4 * i]));
    at += holesSize;
  }
  const uint64_t haveBytes = (static_cast<uint64_t>(pieceCount) + 7) / 8;
  if (haveBytesLength != haveBytes + 1 || at[haveBytesLength - 1] != 0) return Refusal::kHave;
  // Spare bits would reach peers in the bitfield message.
  if (pieceCount % 8 != 0 && (at[haveBytes - 1] & (0xFFu >> (pieceCount % 8))) != 0) return Refusal::kHave;
  c.haveBytes.assign(at, at + haveBytes);
  running = Corvane::Crc32(at, haveBytesLength, running);
  running = CrcOfCounts(running, haveBytesLength, pieceCount, placeCount, holeCount);
  if (running != crc) return Refusal::kCrc;

  // The state must be one the piece state can hold: each piece placed once
  // (ascending, as written), each position used once, by a piece or a hole,
  // every had piece placed.
  std::vector<uint8_t> positionUsed(numPieces, 0);
  std::vector<uint8_t> placed(numPieces, 0);
  // Starting at -1 lets piece 0 come first, while a repeated or descending piece is refused.
  int64_t previous = -1;
  for (const auto& [piece, position] : c.places) {
    if (piece >= numPieces || position >= numPieces || static_cast<int64_t>(piece) <= previous ||
        positionUsed[position]) {
      return Refusal::kInconsistent;
    }
    previous = piece;
    positionUsed[position] = 1;
    placed[piece] = 1;
  }
  for (uint32_t hole : c.holes) {
    // Places and holes together number numPieces, so with no position used twice none is left out
    // either.
    if (hole >= numPieces || positionUsed[hole]) return Refusal::kInconsistent;
    positionUsed[hole] = 1;
  }
  std::vector<uint8_t> isHole(numPieces, 0);
  for (uint32_t hole : c.holes) isHole[hole] = 1;
  for (uint32_t i = 0; i < numPieces; ++i) {
    // Pieces run from the high bit down: piece 9 is in byte 1, shifted right by 6.
    if ((c.haveBytes[i / 8] >> (7 - i % 8) & 1) && !placed[i]) return Refusal::kInconsistent;
  }
  // A piece away from its own position goes home when that hole is filled;
  // one whose own position is taken would end the download in a wrong place.
  for (const auto& [piece, position] : c.places) {
    // For example, piece 3 may lie at position 5 only while position 3 is a hole, which is the
    // state StorageWrapper::Place relies on to bring it home.
    if (piece != position && !isHole[piece]) return Refusal::kInconsistent;
  }
  if (out) *out = std::move(c);
  return Refusal::kNone;
}

}  // namespace MetaBlock
