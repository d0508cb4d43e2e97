#pragma once
// Compression by method mask: the byte in front of every compressed sector or
// table names the method (or chain of two methods) that produced it.

#include <cstddef>
#include <cstdint>

namespace Corvane {

// Method masks.
constexpr uint8_t kCompressionHuffman = 0x01;
constexpr uint8_t kCompressionZlib = 0x02;
constexpr uint8_t kCompressionImplode = 0x08;
constexpr uint8_t kCompressionBzip2 = 0x10;
constexpr uint8_t kCompressionLzma = 0x12;
constexpr uint8_t kCompressionSparse = 0x20;
constexpr uint8_t kCompressionSparseZlib = 0x22;
constexpr uint8_t kCompressionSparseBzip2 = 0x30;
constexpr uint8_t kCompressionAdpcmMono = 0x40;
constexpr uint8_t kCompressionHuffmanAdpcmMono = 0x41;
constexpr uint8_t kCompressionImplodeAdpcmMono = 0x48;
constexpr uint8_t kCompressionAdpcmStereo = 0x80;
constexpr uint8_t kCompressionHuffmanAdpcmStereo = 0x81;
constexpr uint8_t kCompressionImplodeAdpcmStereo = 0x88;

// One entry of a method list, as kept with an archive. Only zlib reads the
// level: 1 = best (9), 2 = fastest (1), anything else the library default.
struct CompressionMethod {
  uint8_t mask;
  uint8_t level;
};

namespace System_GrComp {

// Tries every entry of the method list and stores the shortest result: the
// mask byte followed by the payload, or the raw input when nothing is at least
// one byte shorter. On entry outLength is the capacity of out, on return the
// stored length. needsChecksum is false when the stored data carries its own
// integrity check (zlib, bzip2). Returns false for an unknown mask (reported
// with category 4) and when the stored form does not fit the capacity
// (outLength then holds the length it would need).
bool Compress(void* out, size_t& outLength, bool& needsChecksum, const void* in, size_t inLength, size_t methodCount,
              const CompressionMethod* methods);

// outLength: the expected size on entry, the produced size on return. Input
// as long as the expected size is raw data; longer input, empty input, an
// unknown mask (reported) or a corrupt payload fail.
bool Decompress(void* out, size_t& outLength, const void* in, size_t inLength);

// Whether Decompress knows the mask.
bool IsKnownMask(uint8_t mask);

}  // namespace System_GrComp

// Imploded-data decoder results.
constexpr int kExplodeOk = 0;
constexpr int kExplodeOutputRefused = 1;
constexpr int kExplodeInputEnded = 2;
constexpr int kExplodeBadLiteralMode = -1;
constexpr int kExplodeBadDictionary = -2;
constexpr int kExplodeBadDistance = -3;

// Hands the decoder its next piece of input; 0 = no more input.
using ExplodeReadFn = size_t (*)(const uint8_t** data, void* param);
// Takes decoded bytes; false refuses them (the decoder stops with result 1).
using ExplodeWriteFn = bool (*)(const uint8_t* data, size_t size, void* param);

int GrCompExplode(ExplodeReadFn read, ExplodeWriteFn write, void* param);
// outLength: capacity on entry, produced length on return. True only when
// the stream decodes completely into the capacity.
bool GrCompExplodeBuffer(void* out, size_t& outLength, const void* in, size_t inLength);

}  // namespace Corvane
