#pragma once
// Ogg Vorbis audio, held whole in memory, decoded into a complete RIFF/WAVE
// image of 16-bit little-endian PCM:
//
//   "RIFF" total+36 "WAVE" "fmt " 16 {1, channels, rate, rate*channels*2,
//   channels*2, 16} "data" total, then the samples
//
// Streams of one or two channels only; a chained stream must keep one rate
// and channel count, and the image must fit its 32-bit sizes. The output is
// replaced only when decoding succeeded.

#include <cstdint>
#include <vector>

namespace OggDecode {

enum class Failure {
  kNone,
  kOpen,             // value: ov_open_callbacks' result
  kInfo,             // the decoder has no stream information
  kChannels,         // value: the channel count
  kRead,             // value: ov_read's result
  kTooLarge,         // value: PCM bytes decoded before the limit
  kRateChanged,      // value: the piece's rate, second: the stream's
  kChannelsChanged,  // value: the piece's channels, second: the stream's
};

struct Result {
  Failure failure = Failure::kNone;
  int64_t value = 0;
  int64_t second = 0;
};

inline constexpr uint32_t kHeaderSize = 44;
// Bytes asked of the decoder per read.
inline constexpr uint32_t kReadSize = 8192;
// The most PCM bytes an image may hold: total + 44 must fit 32 bits.
inline constexpr uint64_t kMaxPcmBytes = 0xFFFFFFFFull - kHeaderSize;

// pcmLimit lowers the size limit (tests).
Result Decode(const void* data, uint32_t size, std::vector<uint8_t>& output, uint64_t pcmLimit = kMaxPcmBytes);

}  // namespace OggDecode

// True on success.
bool ogg_to_wav(const void* data, uint32_t size, std::vector<uint8_t>& output);
