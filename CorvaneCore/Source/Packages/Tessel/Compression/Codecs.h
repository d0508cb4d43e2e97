#pragma once
// The individual coders behind the method masks.
//
// Compress functions: length is the capacity on entry and the produced length
// on return; a produced length at or above the capacity means failure.
// Decompress functions: length is the capacity on entry and the produced
// length on return; false on any fault. No coder writes past its capacity or
// reads past its input.

#include <cstddef>
#include <cstdint>

namespace Corvane::System_GrComp {

using CompressFn = void (*)(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra,
                            uint8_t level);
using DecompressFn = bool (*)(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);

void CompressZlib(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t level);
void CompressBzip2(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t level);
void CompressLzma(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t level);
void CompressSparse(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t level);
void CompressImplode(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t level);

bool DecompressZlib(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);
bool DecompressBzip2(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);
bool DecompressLzma(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);
bool DecompressSparse(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);
bool DecompressImplode(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);
bool DecompressHuffman(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);
bool DecompressAdpcmMono(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);
bool DecompressAdpcmStereo(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength);

// zlib window bits for an input of that many bytes: 8 up to 256 ... 15.
int ZlibWindowBits(size_t inLength);
// zlib level for a method-list level byte.
int ZlibLevel(uint8_t level);
// LZMA dictionary size for an input of that many bytes.
uint32_t LzmaDictionarySize(size_t inLength);

// The 5-byte LZMA properties header for lc/lp/pb 3/0/2 and the dictionary.
constexpr int kLzmaPrefixSize = 14;  // 0x00, 5 property bytes, u64 length

}  // namespace Corvane::System_GrComp
