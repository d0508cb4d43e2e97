// Sparse coder: u32 big-endian length, then runs. A byte with bit 7 set is
// followed by (byte & 0x7F) + 1 literal bytes; one with bit 7 clear stands
// for (byte & 0x7F) + 3 zero bytes. Every run is cut to the remaining length.

#include <cstring>

#include "Compression/Codecs.h"

namespace Corvane::System_GrComp {
namespace {

class SparseWriter {
 public:
  SparseWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}

  // A piece of n bytes fits while the total stays below the capacity.
  bool Room(size_t n) const { return n < capacity_ - pos_; }

  bool Literal(const uint8_t* data, size_t n) {
    while (n > 0) {
      size_t piece;
      if (n > 129)
        piece = 128;
      else if (n == 129)
        piece = 1;  // leaves 128 for one full piece
      else
        piece = n;
      if (!Room(piece + 1)) return false;
      out_[pos_++] = static_cast<uint8_t>(0x80 | (piece - 1));
      std::memcpy(out_ + pos_, data, piece);
      pos_ += piece;
      data += piece;
      n -= piece;
    }
    return true;
  }

  // n >= 3.
  bool Zeros(size_t n) {
    while (n > 0) {
      size_t piece;
      if (n > 133)
        piece = 130;
      else if (n > 130)
        piece = 3;  // the rest stays at least 3
      else
        piece = n;
      if (!Room(1)) return false;
      out_[pos_++] = static_cast<uint8_t>(piece - 3);
      n -= piece;
    }
    return true;
  }

  bool Header(uint32_t length) {
    if (!Room(4)) return false;
    for (int i = 3; i >= 0; --i) out_[pos_++] = static_cast<uint8_t>(length >> (8 * i));
    return true;
  }

  size_t Position() const { return pos_; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t pos_ = 0;
};

}  // namespace

// Zero runs of 3 or more bytes (a trailing one included) become zero runs;
// everything else is literal. Failure leaves length at the capacity.
void CompressSparse(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength, uint32_t& extra, uint8_t) {
  extra = 0;
  const size_t capacity = length;
  if (capacity < 5 || inLength > UINT32_MAX) return;
  SparseWriter w(out, capacity);
  if (!w.Header(static_cast<uint32_t>(inLength))) return;
  size_t literalStart = 0;
  size_t i = 0;
  while (i < inLength) {
    if (in[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < inLength && in[j] == 0) ++j;
    if (j - i >= 3) {
      if (!w.Literal(in + literalStart, i - literalStart) || !w.Zeros(j - i)) return;
      literalStart = j;
    }
    i = j;
  }
  if (!w.Literal(in + literalStart, inLength - literalStart)) return;
  length = w.Position();
}

bool DecompressSparse(uint8_t* out, size_t& length, const uint8_t* in, size_t inLength) {
  if (inLength < 5) return false;
  const size_t expected = (size_t{in[0]} << 24) | (size_t{in[1]} << 16) | (size_t{in[2]} << 8) | in[3];
  if (expected > length) return false;
  size_t pos = 4;
  size_t produced = 0;
  while (produced < expected) {
    if (pos >= inLength) return false;  // the runs end before the stored length
    uint8_t b = in[pos++];
    size_t left = expected - produced;
    if (b & 0x80) {
      size_t n = (b & 0x7F) + 1u;
      if (n > left) n = left;
      if (n > inLength - pos) return false;
      std::memcpy(out + produced, in + pos, n);
      pos += n;
      produced += n;
    } else {
      size_t n = (b & 0x7F) + 3u;
      if (n > left) n = left;
      std::memset(out + produced, 0, n);
      produced += n;
    }
  }
  length = expected;
  return true;
}

}  // namespace Corvane::System_GrComp
