// IMA ADPCM decoder (masks 0x40 mono, 0x80 stereo). Payload: an unread byte,
// the shift, one little-endian start sample per channel, then one code byte
// per sample, channels taking turns.

#include "Compression/Codecs.h"

namespace Corvane::System_GrComp {
namespace {

// Turns ADPCM codes into 16-bit little-endian samples, for one channel or for two interleaved.
// Both public entry points pass their channel count to DecodeAdpcm, which keeps a predicted sample
// and a step index per channel and sends its output through SampleWriter. A full output buffer
// ends decoding with success, so callers must look at the returned length.
constexpr int16_t kStepTable[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Indexed by the low five bits of a code: even values lower the step index by one, odd ones keep
// or raise it.
constexpr int8_t kIndexChange[32] = {-1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
                                     -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8};

class SampleWriter {
 public:
  SampleWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
  bool Put(int sample) {
    // The position never passes the capacity, so the subtraction cannot wrap, and a sample is
    // written whole or not at all.
    if (capacity_ - pos_ < 2) return false;
    out_[pos_++] = static_cast<uint8_t>(sample & 0xFF);
    out_[pos_++] = static_cast<uint8_t>((sample >> 8) & 0xFF);
    return true;
  }
  size_t Position() const { return pos_; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t pos_ = 0;
};

bool DecodeAdpcm(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, int channels) {
  const size_t header = 2 + 2 * static_cast<size_t>(channels);
  if (inLength < header) return false;
  const unsigned shift = in[1];
  if (shift > 31) return false;  // no meaningful step survives; reject rather than shift out of range
  int sample[2] = {0, 0};
  int index[2] = {44, 44};
  SampleWriter w(out, length);
  for (int c = 0; c < channels; ++c) {
    // The cast restores the sign: bytes FF FF become -1, not 65535.
    sample[c] = static_cast<int16_t>(in[2 + 2 * c] | (in[3 + 2 * c] << 8));
    if (!w.Put(sample[c])) {
      length = w.Position();
      return true;
    }
  }
  int c = 0;
  for (size_t i = header; i < inLength; ++i) {
    const uint8_t b = in[i];
    if (b & 0x80) {
      if (b == 0x80) {
        // Code 0x80 repeats the last sample and lets the step shrink by one place.
        if (index[c] != 0) --index[c];
        if (!w.Put(sample[c])) break;
      } else if (b == 0x81) {
        index[c] = index[c] + 8 > 88 ? 88 : index[c] + 8;
        continue;  // the same channel's turn again
      } else if (b == 0x82) {
        index[c] = index[c] < 8 ? 0 : index[c] - 8;
        continue;
      }
    } else {
      const int step = kStepTable[index[c]];
      // At index 44 the step is 494; with shift 2, code 0x05 gives 123 + 494 + 123 = 740, and code
      // 0x45 subtracts the same amount. The index then moves by 2 to 46.
      int delta = step >> shift;
      for (int bit = 0; bit < 6; ++bit)
        if (b & (1 << bit)) delta += step >> bit;
      int s = (b & 0x40) ? sample[c] - delta : sample[c] + delta;
      // Clamping keeps the prediction within 16 bits, so the next delta starts from the value
      // actually written.
      sample[c] = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
      if (!w.Put(sample[c])) break;
      int next = index[c] + kIndexChange[b & 0x1F];
      index[c] = next < 0 ? 0 : next > 88 ? 88 : next;
    }
    if (channels == 2) c ^= 1;
  }
  length = w.Position();
  return true;
}

}  // namespace

bool DecompressAdpcmMono(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength) {
  return DecodeAdpcm(out, length, in, inLength, 1);
}

bool DecompressAdpcmStereo(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength) {
  return DecodeAdpcm(out, length, in, inLength, 2);
}

}  // namespace Corvane::System_GrComp
