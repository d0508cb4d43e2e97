// Decoder for the PKWARE Data Compression Library "implode" format: an LZ77
// stream with fixed prefix codes, read least significant bit first.

#include <cstring>

#include "Compression/Codecs.h"
#include "Tessel/Compression/Compression.h"

namespace Corvane {
namespace {

// Unpacks an imploded stream, either between caller-supplied read and write callbacks or from one
// buffer to another. Exploder pulls input in chunks, decodes literals and length-distance pairs
// into a 4096-byte window, and hands the window to the writer whenever it fills and once more at
// the end. The prefix codes it decodes with are computed at compile time by MakeCode. The buffer
// version is the same decoder with BufferRead and BufferWrite sharing a BufferIo through the
// opaque parameter.
constexpr int kMaxCodeBits = 13;

// Code lengths in run-length form: (repeat - 1) << 4 | length.
constexpr uint8_t kLiteralLengths[] = {
    11, 124, 8,  7,  28, 7,  188, 13,  76,  4,   10,  8,   12, 10, 12, 10, 8,  23, 8,  9,  7,  6,  7,  8,  7,
    6,  55,  8,  23, 24, 12, 11,  7,   9,   11,  12,  6,   7,  22, 5,  7,  24, 6,  11, 9,  6,  7,  22, 7,  11,
    38, 7,   9,  8,  25, 11, 8,   11,  9,   12,  8,   12,  5,  38, 5,  38, 5,  11, 7,  5,  6,  21, 6,  10, 53,
    8,  7,   24, 10, 27, 44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};
// A copy length is the base plus the extra bits: symbol 8 has base 10 and one extra bit, so it
// means 10 or 11.
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Canonical code: count of codes per length and symbols in code order.
struct PrefixCode {
  uint16_t count[kMaxCodeBits + 1];
  uint16_t symbol[256];
};

constexpr PrefixCode MakeCode(const uint8_t* rle, size_t rleCount, int symbols) {
  PrefixCode code{};
  uint8_t lengths[256]{};
  int n = 0;
  for (size_t i = 0; i < rleCount; ++i) {
    int len = rle[i] & 15;
    // The upper four bits hold the repeat count less one: 35 is 2 << 4 | 3, which gives three
    // symbols a length of three bits.
    for (int r = (rle[i] >> 4) + 1; r > 0 && n < symbols; --r) lengths[n++] = static_cast<uint8_t>(len);
  }
  for (int s = 0; s < symbols; ++s) code.count[lengths[s]]++;
  uint16_t offset[kMaxCodeBits + 2]{};
  for (int len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = offset[len] + code.count[len];
  for (int s = 0; s < symbols; ++s)
    if (lengths[s]) code.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  return code;
}

constexpr PrefixCode kLiteralCode = MakeCode(kLiteralLengths, sizeof kLiteralLengths, 256);
constexpr PrefixCode kLengthCode = MakeCode(kLengthLengths, sizeof kLengthLengths, 16);
constexpr PrefixCode kDistanceCode = MakeCode(kDistanceLengths, sizeof kDistanceLengths, 64);

struct InputEnded {};

class Exploder {
 public:
  Exploder(ExplodeReadFn read, ExplodeWriteFn write, void* param) : read_(read), write_(write), param_(param) {}

  // A failure may come after full windows have already reached the writer, so output received
  // before an error code is incomplete.
  int Run() {
    int literalMode, dictBits;
    if (!Byte(literalMode) || !Byte(dictBits)) return kExplodeInputEnded;
    if (literalMode > 1) return kExplodeBadLiteralMode;
    if (dictBits < 4 || dictBits > 6) return kExplodeBadDictionary;
    for (;;) {
      int flag;
      if (!Bits(1, flag)) return kExplodeInputEnded;
      if (flag) {
        int sym, extra;
        if (!Decode(kLengthCode, sym) || !Bits(kLengthExtra[sym], extra)) return kExplodeInputEnded;
        unsigned len = kLengthBase[sym] + static_cast<unsigned>(extra);
        // The last length symbol with all extra bits set gives 264 + 255 = 519, which is the end
        // marker and not a copy.
        if (len == 519) break;
        // Two-byte copies take only two low distance bits, so they reach back at most 63 * 4 + 3 +
        // 1 = 256 bytes. With six bits the reach is 4096, exactly the window.
        int shift = len == 2 ? 2 : dictBits;
        int dsym, low;
        if (!Decode(kDistanceCode, dsym) || !Bits(shift, low)) return kExplodeInputEnded;
        size_t dist = (static_cast<size_t>(dsym) << shift) + static_cast<size_t>(low) + 1;
        // Until the window has filled once, a distance beyond next_ would point at bytes never
        // written.
        if (!wrapped_ && dist > next_) return kExplodeBadDistance;
        // Adding the window size first keeps the unsigned value from wrapping: position 10 with
        // distance 20 reads from 4086.
        size_t from = (next_ + kWindow - dist) % kWindow;
        // Copying byte by byte lets a copy read what it has just written: distance 1 repeats the
        // last byte len times.
        while (len--) {
          window_[next_++] = window_[from];
          from = (from + 1) % kWindow;
          if (next_ == kWindow && !Flush()) return kExplodeOutputRefused;
        }
      } else {
        int value;
        bool ok = literalMode ? Decode(kLiteralCode, value) : Bits(8, value);
        if (!ok) return kExplodeInputEnded;
        window_[next_++] = static_cast<uint8_t>(value);
        if (next_ == kWindow && !Flush()) return kExplodeOutputRefused;
      }
    }
    if (next_ && !write_(window_, next_, param_)) return kExplodeOutputRefused;
    return kExplodeOk;
  }

 private:
  static constexpr size_t kWindow = 4096;

  bool Flush() {
    if (!write_(window_, next_, param_)) return false;
    // Only the position is reset. The old bytes stay as history for later distances, which is why
    // wrapped_ turns off the distance check.
    next_ = 0;
    wrapped_ = true;
    return true;
  }

  bool Fill() {
    if (ended_) return false;
    size_t n = read_(&data_, param_);
    if (n == 0) {
      // Remembered so that the reader is not called again after it has reported the end.
      ended_ = true;
      return false;
    }
    left_ = n;
    return true;
  }

  bool Byte(int& value) {
    if (left_ == 0 && !Fill()) return false;
    value = *data_++;
    --left_;
    return true;
  }

  bool Bits(int need, int& value) {
    // Requests are for at most 8 bits, so the buffer never holds more than 15. A request for 0
    // bits succeeds without touching the input.
    while (bitCount_ < need) {
      int b;
      if (!Byte(b)) return false;
      bitBuffer_ |= static_cast<uint32_t>(b) << bitCount_;
      bitCount_ += 8;
    }
    value = static_cast<int>(bitBuffer_ & ((1u << need) - 1));
    bitBuffer_ >>= need;
    bitCount_ -= need;
    return true;
  }

  // Stream bits arrive inverted, most significant code bit first.
  bool Decode(const PrefixCode& code, int& symbol) {
    // Here first is the lowest code of the current length and index the place of its symbol. In
    // the length code, stream bits 1, 0, 1 invert to 010: nothing matches at one or two bits, then
    // at three first is 2 and index is 1, giving symbol 1, a copy length of 2.
    int value = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      int bit;
      if (!Bits(1, bit)) return false;
      value |= bit ^ 1;
      int count = code.count[len];
      if (value - first < count) {
        symbol = code.symbol[index + value - first];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    // No code is longer than 13 bits: such a bit string is not in the code.
    // Report it as an incomplete stream; nothing valid can follow.
    return false;
  }

  ExplodeReadFn read_;
  ExplodeWriteFn write_;
  void* param_;
  const uint8_t* data_ = nullptr;
  size_t left_ = 0;
  bool ended_ = false;
  uint32_t bitBuffer_ = 0;
  int bitCount_ = 0;
  uint8_t window_[kWindow];
  size_t next_ = 0;
  bool wrapped_ = false;
};

struct BufferIo {
  const uint8_t* in;
  size_t inLength;
  bool given;
  uint8_t* out;
  size_t capacity;
  size_t produced;
};

size_t BufferRead(const uint8_t** data, void* param) {
  auto* io = static_cast<BufferIo*>(param);
  // The whole input goes out in one piece; the second call returns 0, which the decoder takes as
  // the end.
  if (io->given) return 0;
  io->given = true;
  *data = io->in;
  return io->inLength;
}

bool BufferWrite(const uint8_t* data, size_t size, void* param) {
  auto* io = static_cast<BufferIo*>(param);
  if (size == 0) return true;  // the output may be no buffer at all
  // Comparing with the room left avoids a sum that could overflow.
  if (size > io->capacity - io->produced) return false;
  std::memcpy(io->out + io->produced, data, size);
  io->produced += size;
  return true;
}

}  // namespace

int GrCompExplode(ExplodeReadFn read, ExplodeWriteFn write, void* param) {
  Exploder exploder(read, write, param);
  return exploder.Run();
}

bool GrCompExplodeBuffer(void* out, size_t& outLength, const void* in, size_t inLength) {
  BufferIo io{static_cast<const uint8_t*>(in), inLength, false, static_cast<uint8_t*>(out), outLength, 0};
  // On failure outLength keeps the capacity, even if some windows were already copied to the
  // output.
  if (GrCompExplode(BufferRead, BufferWrite, &io) != kExplodeOk) return false;
  outLength = io.produced;
  return true;
}

namespace System_GrComp {

void CompressImplode(uint8_t*, size_t& length, const uint8_t*, size_t inLength, uint32_t& extra, uint8_t) {
  // Never offered for writing: the produced length equals the input, so the
  // entry always loses.
  extra = 0;
  // Compress offers less room than the input length, so RunCodec rejects this value.
  length = inLength;
}

bool DecompressImplode(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength) {
  if (inLength == length) {
    // Stored as it is; an empty input may come without a buffer.
    if (inLength) std::memmove(out, in, inLength);
    return true;
  }
  return GrCompExplodeBuffer(out, length, in, inLength);
}

}  // namespace System_GrComp
}  // namespace Corvane
