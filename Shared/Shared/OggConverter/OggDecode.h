#pragma once
// The decoder behind both entry points: it reports the failing step and its
// figures, and the caller words them.

#include <cstdint>
#include <vector>

namespace OggDecode {

enum class Failure {
  kNone,
  kOpen,         // value: ov_open_callbacks' result
  kInfo,         // no stream information
  kChannels,     // value: the channel count
  kRead,         // value: ov_read's result
  kTooLarge,     // the image would not fit 32-bit sizes; value: bytes so far
  kRateChanged,  // value: the piece's rate, second: the stream's
  kChannelsChanged,
};

struct Result {
  Failure failure = Failure::kNone;
  int64_t value = 0;
  int64_t second = 0;
};

inline constexpr uint32_t kHeaderSize = 44;
inline constexpr uint32_t kReadSize = 8192;

// The most PCM bytes an image may hold: total + 44 must fit 32 bits.
inline constexpr uint64_t kMaxPcmBytes = 0xFFFFFFFFull - kHeaderSize;

// Decodes into output (replaced only on success); pcmLimit lowers the
// size limit for tests.
Result Decode(const void* data, uint32_t size, std::vector<uint8_t>& output, uint64_t pcmLimit = kMaxPcmBytes);

// The memory source the decoder reads through (exposed for tests).
struct MemoryStream {
  const uint8_t* base;
  uint32_t size;
  uint32_t position;
};
size_t Read(void* destination, size_t elementSize, size_t count, void* stream);
int Seek(void* stream, int64_t offset, int origin);
long Tell(void* stream);

}  // namespace OggDecode
