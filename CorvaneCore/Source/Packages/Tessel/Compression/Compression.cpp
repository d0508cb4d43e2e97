// The method-mask glue: tries every entry of a method list, keeps the
// shortest result behind its mask byte, and undoes chains in reverse.

#include "Tessel/Compression/Compression.h"

#include <cstring>

#include "Compression/Codecs.h"
#include "Compression/Staging.h"
#include "Corvane/Sys/ErrorContext.h"

namespace Corvane {
namespace {

using System_GrComp::CompressFn;
using System_GrComp::DecompressFn;

// Packs a buffer with whichever listed method gives the shortest result, and unpacks such a buffer
// again. Packed data is one mask byte followed by the codec output, while data that did not shrink
// is kept raw without a mask, so equal packed and unpacked lengths are what mark it as raw.
// Compress resolves each mask to a chain of one or two codecs, runs them through RunCodec and
// juggles candidates between the output and staging slots. Decompress looks the mask up in its own
// table, whose steps run in the opposite order. The two tables must agree for each mask that can
// be written.
struct CompressChain {
  CompressFn steps[2];
  int count;
};

// The codecs offered for writing.
struct CodecEntry {
  uint8_t mask;
  CompressFn compress;
};
constexpr CodecEntry kCodecs[] = {
    {kCompressionSparse, System_GrComp::CompressSparse},   {kCompressionZlib, System_GrComp::CompressZlib},
    {kCompressionImplode, System_GrComp::CompressImplode}, {kCompressionBzip2, System_GrComp::CompressBzip2},
    {kCompressionLzma, System_GrComp::CompressLzma},
};

// Matches the whole mask, not its separate bits, so a combination is accepted only if it is a
// single codec or one of the two sparse pairs. False leaves the chain untouched.
bool ResolveCompress(uint8_t mask, CompressChain& chain) {
  for (const CodecEntry& c : kCodecs) {
    if (c.mask == mask) {
      chain = {{c.compress, nullptr}, 1};
      return true;
    }
  }
  if (mask == kCompressionSparseZlib) {
    chain = {{System_GrComp::CompressSparse, System_GrComp::CompressZlib}, 2};
    return true;
  }
  if (mask == kCompressionSparseBzip2) {
    chain = {{System_GrComp::CompressSparse, System_GrComp::CompressBzip2}, 2};
    return true;
  }
  return false;
}

struct DecompressEntry {
  uint8_t mask;
  int count;
  DecompressFn steps[2];  // in the order they run
};
// Holds more masks than can be written: the Huffman and ADPCM ones are decoded here but refused by
// ResolveCompress.
constexpr DecompressEntry kDecompressors[] = {
    {kCompressionHuffman, 1, {System_GrComp::DecompressHuffman, nullptr}},
    {kCompressionZlib, 1, {System_GrComp::DecompressZlib, nullptr}},
    {kCompressionImplode, 1, {System_GrComp::DecompressImplode, nullptr}},
    {kCompressionBzip2, 1, {System_GrComp::DecompressBzip2, nullptr}},
    {kCompressionLzma, 1, {System_GrComp::DecompressLzma, nullptr}},
    {kCompressionSparse, 1, {System_GrComp::DecompressSparse, nullptr}},
    {kCompressionSparseZlib, 2, {System_GrComp::DecompressZlib, System_GrComp::DecompressSparse}},
    {kCompressionSparseBzip2, 2, {System_GrComp::DecompressBzip2, System_GrComp::DecompressSparse}},
    {kCompressionAdpcmMono, 1, {System_GrComp::DecompressAdpcmMono, nullptr}},
    {kCompressionHuffmanAdpcmMono, 2, {System_GrComp::DecompressHuffman, System_GrComp::DecompressAdpcmMono}},
    {kCompressionImplodeAdpcmMono, 2, {System_GrComp::DecompressImplode, System_GrComp::DecompressAdpcmMono}},
    {kCompressionAdpcmStereo, 1, {System_GrComp::DecompressAdpcmStereo, nullptr}},
    {kCompressionHuffmanAdpcmStereo, 2, {System_GrComp::DecompressHuffman, System_GrComp::DecompressAdpcmStereo}},
    {kCompressionImplodeAdpcmStereo, 2, {System_GrComp::DecompressImplode, System_GrComp::DecompressAdpcmStereo}},
};

const DecompressEntry* FindDecompressor(uint8_t mask) {
  for (const DecompressEntry& e : kDecompressors)
    if (e.mask == mask) return &e;
  return nullptr;
}

// Treats both ranges as half-open, so buffers that merely touch do not overlap, and an empty one
// overlaps nothing.
bool Overlaps(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  if (!aLength || !bLength) return false;
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bLength && pb < pa + aLength;
}

// Runs one codec; false when its produced length is not below its capacity.
bool RunCodec(CompressFn fn, uint8_t* out, size_t capacity, const uint8_t* in, size_t inLength, uint8_t level,
              size_t& produced) {
  if (capacity == 0) return false;
  size_t length = capacity;
  uint32_t extra = 0;
  fn(out, length, in, inLength, extra, level);
  // A length equal to the capacity counts as failure too, since codecs report running out of room
  // that way. Callers therefore pass one byte more than the longest result they would accept.
  if (length >= capacity) return false;
  produced = length;
  return true;
}

constexpr int kInOut = -1;  // best result is the caller's input or output, not staging

}  // namespace

namespace System_GrComp {

// Asks the decoding table, so a mask may be known here and still be refused by Compress.
bool IsKnownMask(uint8_t mask) { return FindDecompressor(mask) != nullptr; }

bool Compress(void* outBuffer, size_t& outLength, bool& needsChecksum, const void* inBuffer, size_t inLength,
              size_t methodCount, const CompressionMethod* methods) {
  auto* out = static_cast<uint8_t*>(outBuffer);
  const auto* in = static_cast<const uint8_t*>(inBuffer);
  const size_t capacity = outLength;
  needsChecksum = false;

  bool anyChain = false;
  // The whole list is checked before any codec runs, so an unknown mask fails with the output
  // buffer untouched.
  for (size_t i = 0; i < methodCount; ++i) {
    CompressChain chain{};
    if (!ResolveCompress(methods[i].mask, chain)) {
      ErrorContext::Report("System_GrComp::Compress - Unrecognized Compression Type", methods[i].mask,
                           kErrorCategoryArchive);
      return false;
    }
    anyChain |= chain.count > 1;
  }

  struct Result {
    const uint8_t* data;
    size_t length;
    uint8_t mask;
    // The raw input is the starting best, with mask 0. If no method wins, it is copied out as it
    // is.
    int slot;  // staging slot, kInOut for in/out
  } best{in, inLength, 0, kInOut};
  bool bestInOut = false;  // best lives in out

  // With overlapping buffers, or a capacity below the input length (a codec
  // may fill the whole room it is given), results are made in staging and
  // copied when they fit.
  const bool overlap = Overlaps(in, inLength, out, capacity) || capacity < inLength;
  // Nothing shorter than 2 bytes can shrink by a mask byte's worth.
  if (methodCount > 0 && inLength >= 2) {
    // A chain needs one slot for its middle result, several methods need one so that a new
    // candidate does not overwrite the best, and an unusable output buffer needs one in its place.
    // That makes three at most.
    int slotCount = (anyChain ? 1 : 0) + (methodCount > 1 ? 1 : 0) + (overlap ? 1 : 0);
    StagingBuffer staging;
    uint8_t* slots[3] = {};
    bool busy[3] = {};
    if (slotCount) {
      // A slot of inLength bytes is enough: the last step gets at most inLength - 1 bytes of room,
      // plus the mask byte.
      uint8_t* block = staging.Reserve(inLength * static_cast<size_t>(slotCount));
      for (int s = 0; s < slotCount; ++s) slots[s] = block + inLength * static_cast<size_t>(s);
    }
    auto take = [&]() {
      for (int s = 0; s < slotCount; ++s)
        if (!busy[s]) {
          busy[s] = true;
          return s;
        }
      return kInOut;  // cannot happen with the count above
    };

    for (size_t i = 0; i < methodCount; ++i) {
      CompressChain chain{};
      ResolveCompress(methods[i].mask, chain);

      uint8_t* target;
      int targetSlot = kInOut;
      // The output is free as long as the best result is not in it, so candidates alternate
      // between it and a slot as they win.
      if (!overlap && !bestInOut) {
        target = out;
      } else {
        targetSlot = take();
        if (targetSlot == kInOut) break;
        target = slots[targetSlot];
      }

      const uint8_t* src = in;
      size_t srcLength = inLength;
      int middleSlot = kInOut;
      bool ok = true;
      for (int k = 0; k < chain.count && ok; ++k) {
        size_t produced = 0;
        if (k + 1 < chain.count) {
          middleSlot = take();
          // The middle result must be at least two bytes shorter than the input, because its
          // capacity is srcLength - 1 and has to stay unfilled. Otherwise the chain is dropped.
          ok = middleSlot != kInOut && srcLength >= 2 &&
               RunCodec(chain.steps[k], slots[middleSlot], srcLength - 1, src, srcLength, methods[i].level, produced);
          src = slots[middleSlot];
        } else {
          // The stored form (mask + output) must beat the best so far (a tie
          // with an earlier compressed result wins) and stay below the input
          // length.
          size_t cap = srcLength - 1;
          // For 100 input bytes the cap is 99, so a codec may produce 98, stored as 99. Once the
          // best is 60 with its mask, the cap is 60: a later method producing 59 is stored as 60
          // and replaces it.
          if (best.mask != 0 && best.length < cap) cap = best.length;
          ok = srcLength >= 2 && RunCodec(chain.steps[k], target + 1, cap, src, srcLength, methods[i].level, produced);
          if (ok && produced < best.length) {
            target[0] = methods[i].mask;
            // The beaten result gives its slot back; without this a later method could find no
            // free slot.
            if (best.slot != kInOut) busy[best.slot] = false;
            best = {target, produced + 1, methods[i].mask, targetSlot};
            bestInOut = target == out;
            // Clearing the local number keeps the clean-up below from releasing the slot that now
            // holds the best result.
            targetSlot = kInOut;  // now owned by best
          }
        }
        srcLength = produced;
      }
      if (targetSlot != kInOut) busy[targetSlot] = false;
      if (middleSlot != kInOut) busy[middleSlot] = false;
    }

    // The copy has to happen inside this block, while the staging buffer that may hold the result
    // still exists.
    if (best.data != out) {
      if (best.length > capacity) {
        // On this failure outLength tells the caller how much room the result needs.
        outLength = best.length;
        return false;
      }
      // The best may still be the raw input, which can overlap the output, so memcpy would not do.
      std::memmove(out, best.data, best.length);
    }
  } else if (best.data != out) {
    if (best.length > capacity) {
      outLength = best.length;
      return false;
    }
    if (best.length) std::memmove(out, best.data, best.length);
  }

  outLength = best.length;
  // zlib and bzip2 streams carry a checksum of their own. The test is on the exact mask, so the
  // sparse pairs and raw data still ask for one.
  needsChecksum = !(best.mask == kCompressionZlib || best.mask == kCompressionBzip2);
  return true;
}

bool Decompress(void* outBuffer, size_t& outLength, const void* inBuffer, size_t inLength) {
  auto* out = static_cast<uint8_t*>(outBuffer);
  const auto* in = static_cast<const uint8_t*>(inBuffer);
  const size_t expected = outLength;
  if (inLength == 0 || inLength > expected) return false;
  // Compress makes packed data shorter than the input, so equal lengths can only mean raw data,
  // and the first byte must not be read as a mask.
  if (inLength == expected) {
    if (in != out) std::memmove(out, in, inLength);
    return true;
  }
  const DecompressEntry* entry = FindDecompressor(in[0]);
  if (!entry) {
    ErrorContext::Report("System_GrComp::Decompress - Unrecognized Compression Type", in[0], kErrorCategoryArchive);
    return false;
  }
  const uint8_t* payload = in + 1;
  const size_t payloadLength = inLength - 1;
  StagingBuffer staging;
  if (entry->count == 1) {
    // A codec writing over input it has not read yet would destroy it, so overlapping buffers
    // decode into staging first.
    uint8_t* target = Overlaps(out, expected, payload, payloadLength) ? staging.Reserve(expected) : out;
    size_t length = expected;
    if (!entry->steps[0](target, length, payload, payloadLength)) return false;
    if (target != out) std::memcpy(out, target, length);
    outLength = length;
    return true;
  }
  // Staging the middle result also takes the payload out of play, so the second step can write
  // straight to the output even when the caller's buffers overlap. The middle result may not be
  // longer than the final length.
  uint8_t* middle = staging.Reserve(expected);
  size_t middleLength = expected;
  if (!entry->steps[0](middle, middleLength, payload, payloadLength)) return false;
  size_t length = expected;
  if (!entry->steps[1](out, length, middle, middleLength)) return false;
  // Set only on success; a failed step leaves the caller's value alone, though the output may be
  // partly written.
  outLength = length;
  return true;
}

}  // namespace System_GrComp
}  // namespace Corvane
