// Arbitrary bytes handed to the decoder: it either fails or yields a
// well-formed image whose sizes agree with its length.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OggConverter/OggConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  std::vector<uint8_t> image = {1, 2, 3};
  const OggDecode::Result r = OggDecode::Decode(data, static_cast<uint32_t>(size), image, 1u << 24);
  if (r.failure != OggDecode::Failure::kNone) {
    if (image != std::vector<uint8_t>{1, 2, 3}) std::abort();  // untouched on failure
    return 0;
  }
  if (image.size() < OggDecode::kHeaderSize || std::memcmp(image.data(), "RIFF", 4) != 0) std::abort();
  const uint32_t total = image[40] | (image[41] << 8) | (image[42] << 16) | (static_cast<uint32_t>(image[43]) << 24);
  if (total + OggDecode::kHeaderSize != image.size()) std::abort();
  return 0;
}
