/*
 * Decodes Ogg Vorbis bytes from memory into one WAV image. Decode wraps the input in a
 * MemoryStream that vorbisfile reads through the Read, Seek, Close and Tell callbacks, and gathers
 * the PCM in pieces. The header holds the total length, so it is built only after the last read.
 * The caller's vector is swapped in as the final step, which keeps it untouched on every failure.
 */
#include "OggConverter/OggConverter.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

#include "OggStream.h"

namespace OggDecode {
namespace {

// One read's samples with the format in force before it, kept so that the whole chain can be
// compared at the end.
struct Piece {
  uint32_t rate;
  uint32_t channels;
  std::vector<uint8_t> data;
};

// The bytes belong to the caller, so there is nothing to release.
int Close(void*) { return 0; }

void PutLE16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// Shifting makes the order independent of the host: 44100 (0xAC44) is stored as 44 AC 00 00.
void PutLE32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

Result Fail(Failure failure, int64_t value = 0, int64_t second = 0) { return Result{failure, value, second}; }

}  // namespace

size_t Read(void* destination, size_t elementSize, size_t count, void* source) {
  auto* stream = static_cast<MemoryStream*>(source);
  if (elementSize == 0 || count == 0) return 0;
  const int64_t left = static_cast<int64_t>(stream->size) - static_cast<int64_t>(stream->position);
  const uint64_t wanted = static_cast<uint64_t>(elementSize) * count;
  int64_t n = std::min<int64_t>(left, wanted > INT64_MAX ? INT64_MAX : static_cast<int64_t>(wanted));
  // Besides the end of the stream, this covers a null base, whose size Decode sets to 0.
  if (n <= 0) return 0;
  // Drops a partial element: with 6 bytes left and 3 elements of 4 wanted, n falls from 6 to 4 and
  // the result is 1. The position moves by 4 only.
  n -= n % static_cast<int64_t>(elementSize);
  std::memcpy(destination, stream->base + stream->position, static_cast<size_t>(n));
  stream->position += static_cast<uint32_t>(n);
  return static_cast<size_t>(n) / elementSize;
}

int Seek(void* source, int64_t offset, int origin) {
  auto* stream = static_cast<MemoryStream*>(source);
  // The stream is at most 4 GiB: only the low 32 bits of the offset count.
  const int64_t low = static_cast<int32_t>(static_cast<uint32_t>(offset));
  int64_t target;
  switch (origin) {
    case SEEK_SET:
      target = static_cast<uint32_t>(offset);
      break;
    case SEEK_CUR:
      target = static_cast<int64_t>(stream->position) + low;
      break;
    case SEEK_END:
      target = static_cast<int64_t>(stream->size) + low;
      break;
    default:
      return 0;
  }
  // The end itself is a valid target, which vorbisfile needs to find the length.
  if (target < 0 || target > static_cast<int64_t>(stream->size)) return -1;
  stream->position = static_cast<uint32_t>(target);
  return 0;
}

long Tell(void* source) { return static_cast<long>(static_cast<MemoryStream*>(source)->position); }

Result Decode(const void* data, uint32_t size, std::vector<uint8_t>& output, uint64_t pcmLimit) {
  MemoryStream stream{static_cast<const uint8_t*>(data), data ? size : 0, 0};
  const ov_callbacks callbacks{&Read, &Seek, &Close, &Tell};
  OggVorbis_File file;
  const int opened = ov_open_callbacks(&stream, &file, nullptr, 0, callbacks);
  // After a failed open vorbisfile has cleaned up by itself, so ov_clear is not due.
  if (opened != 0) return Fail(Failure::kOpen, opened);

  Result result;
  std::vector<Piece> pieces;
  uint32_t rate = 0, channels = 0;
  uint64_t total = 0;
  char buffer[kReadSize];
  for (;;) {
    const vorbis_info* info = ov_info(&file, -1);
    if (!info) {
      result = Fail(Failure::kInfo);
      break;
    }
    if (info->channels != 1 && info->channels != 2) {
      result = Fail(Failure::kChannels, info->channels);
      break;
    }
    // The maxima are compared with each piece after the loop. Pieces at 22050 and 44100 give
    // 44100, and the first one then fails.
    rate = std::max(rate, static_cast<uint32_t>(info->rate));
    channels = std::max(channels, static_cast<uint32_t>(info->channels));
    int link = 0;
    // Asks for little-endian, 2-byte, signed samples. The result is a byte count, often less than
    // the buffer, and 0 at the end.
    const long n = ov_read(&file, buffer, sizeof buffer, 0, 2, 1, &link);
    // A gap in the data is reported here too, so damaged streams fail instead of being decoded
    // with a piece missing.
    if (n < 0) {
      result = Fail(Failure::kRead, n);
      break;
    }
    if (n == 0) break;
    // Tested before storing, so a total exactly at the limit passes.
    if (total + static_cast<uint64_t>(n) > pcmLimit) {
      result = Fail(Failure::kTooLarge, static_cast<int64_t>(total));
      break;
    }
    // A read that crossed into the next stream of a chain: its samples have
    // that stream's rate and channels, not those asked for before the read.
    if (const vorbis_info* actual = ov_info(&file, link); actual && actual != info) {
      if (actual->rate != info->rate) {
        result = Fail(Failure::kRateChanged, actual->rate, info->rate);
        break;
      }
      if (actual->channels != info->channels) {
        result = Fail(Failure::kChannelsChanged, actual->channels, info->channels);
        break;
      }
    }
    pieces.push_back(Piece{static_cast<uint32_t>(info->rate), static_cast<uint32_t>(info->channels),
                           std::vector<uint8_t>(buffer, buffer + n)});
    total += static_cast<uint64_t>(n);
  }
  // The loop leaves by break, not return, so that this runs on every path after a successful open.
  ov_clear(&file);
  if (result.failure != Failure::kNone) return result;

  for (const Piece& piece : pieces) {
    if (piece.rate != rate) return Fail(Failure::kRateChanged, piece.rate, rate);
    if (piece.channels != channels) return Fail(Failure::kChannelsChanged, piece.channels, channels);
  }
  uint8_t h[kHeaderSize];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  PutLE32(h + 4, static_cast<uint32_t>(total + 36));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLE32(h + 16, 16);
  PutLE16(h + 20, 1);
  PutLE16(h + 22, channels);
  PutLE32(h + 24, rate);
  // Bytes per second: 44100 * 2 channels * 2 bytes = 176400.
  PutLE32(h + 28, rate * channels * 2);
  PutLE16(h + 32, channels * 2);
  PutLE16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  PutLE32(h + 40, static_cast<uint32_t>(total));
  std::vector<uint8_t> image;
  image.reserve(kHeaderSize + total);
  image.insert(image.end(), h, h + kHeaderSize);
  for (const Piece& piece : pieces) image.insert(image.end(), piece.data.begin(), piece.data.end());
  output.swap(image);
  return result;
}

}  // namespace OggDecode

bool ogg_to_wav(const void* data, uint32_t size, std::vector<uint8_t>& output) {
  return OggDecode::Decode(data, size, output).failure == OggDecode::Failure::kNone;
}
