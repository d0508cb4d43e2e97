// Fuzz target over every decoder and the mask glue in front of them.
//
// Input: byte 0 picks the decoder, bytes 1-2 the output capacity, the rest
// is the payload (or, for the mask glue, the stored data).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Compression/Codecs.h"
#include "Tessel/Compression/Compression.h"

using namespace Corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const System_GrComp::DecompressFn decoders[] = {
      System_GrComp::DecompressZlib,      System_GrComp::DecompressBzip2,       System_GrComp::DecompressLzma,
      System_GrComp::DecompressSparse,    System_GrComp::DecompressImplode,     System_GrComp::DecompressHuffman,
      System_GrComp::DecompressAdpcmMono, System_GrComp::DecompressAdpcmStereo,
  };
  const size_t which = data[0] % (sizeof decoders / sizeof decoders[0] + 1);
  const size_t capacity = (size_t{data[1]} | size_t{data[2]} << 8) % 8192;
  const uint8_t* payload = data + 3;
  const size_t payloadSize = size - 3;
  std::vector<uint8_t> out(capacity + 8, 0xA5);
  size_t length = capacity;
  bool ok;
  if (which == sizeof decoders / sizeof decoders[0]) {
    ok = System_GrComp::Decompress(out.data(), length, payload, payloadSize);
  } else {
    // A private copy, so reads past the payload hit the sanitizer's redzone.
    std::vector<uint8_t> copy(payload, payload + payloadSize);
    ok = decoders[which](out.data(), length, copy.data(), copy.size());
  }
  if (ok && length > capacity) std::abort();
  for (size_t i = capacity; i < capacity + 8; ++i)
    if (out[i] != 0xA5) std::abort();
  return 0;
}
