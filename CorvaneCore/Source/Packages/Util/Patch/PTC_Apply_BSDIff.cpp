// BSDiff apply over the uncompressed "BSDIFF40" layout: a 32-byte header,
// the control block of {add, copy, seek} triples, the difference block and
// the extra block. The three blocks are read through cursors, so the same
// loop runs over a patch in memory and over a patch read in windows.

#include <algorithm>
#include <cstring>
#include <memory>

#include "Util/Patch/Patch.h"

namespace Corvane::Patch {

namespace {

// Sign and magnitude in 32 bits: bit 31 the sign.
int64_t SignMagnitude32(const uint8_t* p) {
  // The bytes are little-endian: 05 00 00 80 gives w = 0x80000005 and so -5, while 00 00 00 80
  // gives plain 0.
  const uint32_t w = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  const int64_t magnitude = w & 0x7FFFFFFFu;
  return (w & 0x80000000u) ? -magnitude : magnitude;
}

// Hands out a whole request as one piece, pointing straight into the caller's bytes, which must
// outlive the cursor.
class MemoryCursor {
 public:
  MemoryCursor(const uint8_t* begin, uint64_t length) : p_(begin), remaining_(length) {}
  uint64_t Remaining() const { return remaining_; }
  // A contiguous piece of at most `want` bytes (want <= Remaining()).
  bool Next(uint64_t want, const uint8_t** piece, uint64_t* got) {
    // A request for zero bytes fails, so the loops that call this test that bytes are still due
    // before they ask.
    if (want == 0 || want > remaining_) return false;
    *piece = p_;
    *got = want;
    p_ += want;
    remaining_ -= want;
    return true;
  }

 private:
  const uint8_t* p_;
  uint64_t remaining_;
};

// Moves forward through one block with a single window. A piece points into that window and holds
// only until the following call, which may refill it.
class StreamCursor {
 public:
  static constexpr uint64_t kWindow = 256 * 1024;
  StreamCursor(IStream* stream, uint64_t begin, uint64_t length)
      : stream_(stream), position_(begin), end_(begin + length), window_(new uint8_t[kWindow]) {}
  uint64_t Remaining() const { return end_ - position_; }
  bool Next(uint64_t want, const uint8_t** piece, uint64_t* got) {
    if (want == 0 || position_ >= end_) return false;
    // Both window fields start at 0, so the first call always loads. The window stops at end_, so
    // a block never yields bytes of the next one: a block of 300000 bytes comes as 262144 and then
    // 37856.
    if (position_ >= windowStart_ + windowLength_) {
      const uint64_t length = std::min<uint64_t>(kWindow, end_ - position_);
      if (!stream_->Read(position_, window_.get(), static_cast<uint32_t>(length))) return false;
      windowStart_ = position_;
      windowLength_ = length;
    }
    const uint64_t offset = position_ - windowStart_;
    *piece = window_.get() + offset;
    *got = std::min(want, windowLength_ - offset);
    position_ += *got;
    return true;
  }

 private:
  IStream* stream_;
  uint64_t position_;
  uint64_t end_;
  uint64_t windowStart_ = 0;
  uint64_t windowLength_ = 0;
  std::unique_ptr<uint8_t[]> window_;
};

template <class Cursor>
bool ReadExact(Cursor& cursor, uint8_t* out, uint64_t count) {
  // Joins pieces, since a triple may straddle two windows. A count of zero succeeds without
  // touching the cursor. On failure, part of `out` may already be filled.
  while (count > 0) {
    const uint8_t* piece = nullptr;
    uint64_t got = 0;
    if (!cursor.Next(count, &piece, &got)) return false;
    std::memcpy(out, piece, got);
    out += got;
    count -= got;
  }
  return true;
}

// target[j] = diff[j] + source[old + j] where the source index is in range.
void AddPiece(uint8_t* target, const uint8_t* diff, uint64_t count, const uint8_t* source, int64_t sourceSize,
              int64_t old) {
  const int64_t n = static_cast<int64_t>(count);
  // The piece splits in three: [0, lo) lies before the source, [lo, hi) overlaps it, [hi, n) lies
  // past its end. With count 10, old -3 and sourceSize 5, lo is 3 and hi is 8, so bytes 3 to 7 add
  // source[0..4] and the rest are plain copies of diff.
  int64_t lo = old < 0 ? -old : 0;
  int64_t hi = sourceSize - old;
  lo = std::min(lo, n);
  // The clamp needs lo <= n, hence the min before it. If old is past the source, hi would be
  // negative and becomes lo, leaving no overlap.
  hi = std::clamp<int64_t>(hi, lo, n);
  if (lo > 0) std::memcpy(target, diff, static_cast<size_t>(lo));
  if (hi > lo) {
    // Formed only when there is an overlap, so that no pointer outside the source is ever
    // computed.
    const uint8_t* s = source + (old + lo);
    for (int64_t j = lo; j < hi; ++j) target[j] = static_cast<uint8_t>(diff[j] + s[j - lo]);
  }
  if (hi < n) std::memcpy(target + hi, diff + hi, static_cast<size_t>(n - hi));
}

template <class Cursor>
bool ApplyBlocks(Cursor& control, Cursor& difference, Cursor& extra, uint8_t* target, int64_t targetSize,
                 const uint8_t* source, int64_t sourceSize) {
  int64_t written = 0;
  int64_t old = 0;
  while (written < targetSize) {
    // A triple may add and copy nothing, but it still uses up control bytes, so the loop ends even
    // when `written` stands still.
    if (control.Remaining() < kBsDiffTripleSize) return false;
    uint8_t triple[kBsDiffTripleSize];
    if (!ReadExact(control, triple, kBsDiffTripleSize)) return false;
    const int64_t add = SignMagnitude32(triple);
    const int64_t copy = SignMagnitude32(triple + 4);
    const int64_t seek = SignMagnitude32(triple + 8);
    if (add < 0 || copy < 0) return false;

    // Comparing with what is left, rather than adding to `written`, avoids overflow, and it
    // happens before this step writes anything.
    if (add > targetSize - written || static_cast<uint64_t>(add) > difference.Remaining()) return false;
    for (uint64_t left = static_cast<uint64_t>(add); left > 0;) {
      const uint8_t* piece = nullptr;
      uint64_t got = 0;
      if (!difference.Next(left, &piece, &got)) return false;
      AddPiece(target + written, piece, got, source, sourceSize, old);
      written += static_cast<int64_t>(got);
      // `old` moves with each piece, so a window boundary inside one add leaves the source aligned
      // with the difference bytes.
      old += static_cast<int64_t>(got);
      left -= got;
    }

    if (copy > targetSize - written || static_cast<uint64_t>(copy) > extra.Remaining()) return false;
    if (!ReadExact(extra, target + written, static_cast<uint64_t>(copy))) return false;
    written += copy;
    // The copy does not move `old`, and the seek counts from the end of the added stretch. From 0
    // and 0, the triple {100, 20, -40} leaves written at 120 and old at 60.
    old += seek;
  }
  // Leftover bytes in any block mean failure, although the target is full by then. After false the
  // target's contents must be discarded.
  return control.Remaining() == 0 && difference.Remaining() == 0 && extra.Remaining() == 0;
}

struct BsDiffLayout {
  int64_t controlLength;
  int64_t differenceLength;
  int64_t targetSize;
};

bool ParseHeader(const uint8_t* header, uint64_t patchSize, uint64_t targetCapacity, BsDiffLayout* layout) {
  // The size test comes first so that memcmp cannot run past a short patch in memory.
  if (patchSize < kBsDiffHeaderSize || std::memcmp(header, "BSDIFF40", 8) != 0) return false;
  // The fields stand 8 bytes apart, but only the low four bytes of each are read, sign included.
  layout->controlLength = SignMagnitude32(header + 8);
  layout->differenceLength = SignMagnitude32(header + 16);
  layout->targetSize = SignMagnitude32(header + 24);
  if (layout->controlLength < 0 || layout->differenceLength < 0 || layout->targetSize < 0) return false;
  // The capacity must equal the target size exactly; a larger buffer is refused too.
  if (static_cast<uint64_t>(layout->targetSize) != targetCapacity) return false;
  const uint64_t blocks =
      static_cast<uint64_t>(layout->controlLength) + static_cast<uint64_t>(layout->differenceLength);
  return blocks <= patchSize - kBsDiffHeaderSize;
}

}  // namespace

bool BsDiffApply(const void* patch, uint64_t patchSize, void* target, uint64_t targetCapacity, const void* source,
                 uint64_t sourceSize) {
  // Null is accepted only with a size of zero. The source size must fit a signed 64-bit value
  // because AddPiece works with signed offsets. Source and target must not overlap, since a seek
  // can return to source bytes after target bytes have been written.
  if (patch == nullptr || (target == nullptr && targetCapacity != 0) || (source == nullptr && sourceSize != 0) ||
      sourceSize > INT64_MAX)
    return false;
  const uint8_t* p = static_cast<const uint8_t*>(patch);
  BsDiffLayout layout{};
  if (!ParseHeader(p, patchSize, targetCapacity, &layout)) return false;
  const uint64_t controlEnd = kBsDiffHeaderSize + static_cast<uint64_t>(layout.controlLength);
  const uint64_t differenceEnd = controlEnd + static_cast<uint64_t>(layout.differenceLength);
  MemoryCursor control(p + kBsDiffHeaderSize, static_cast<uint64_t>(layout.controlLength));
  MemoryCursor difference(p + controlEnd, static_cast<uint64_t>(layout.differenceLength));
  // The extra block has no length of its own and takes all the rest. In a 100-byte patch with 24
  // control and 30 difference bytes it starts at 86 and has 14 bytes.
  MemoryCursor extra(p + differenceEnd, patchSize - differenceEnd);
  return ApplyBlocks(control, difference, extra, static_cast<uint8_t*>(target), layout.targetSize,
                     static_cast<const uint8_t*>(source), static_cast<int64_t>(sourceSize));
}

bool BsDiffApplyStream(IStream* patch, uint64_t patchSize, void* target, uint64_t targetCapacity, const void* source,
                       uint64_t sourceSize) {
  if (patch == nullptr || (target == nullptr && targetCapacity != 0) || (source == nullptr && sourceSize != 0) ||
      sourceSize > INT64_MAX)
    return false;
  uint8_t header[kBsDiffHeaderSize];
  if (patchSize < kBsDiffHeaderSize || !patch->Read(0, header, kBsDiffHeaderSize)) return false;
  BsDiffLayout layout{};
  if (!ParseHeader(header, patchSize, targetCapacity, &layout)) return false;
  const uint64_t controlEnd = kBsDiffHeaderSize + static_cast<uint64_t>(layout.controlLength);
  const uint64_t differenceEnd = controlEnd + static_cast<uint64_t>(layout.differenceLength);
  // The three cursors share the stream but have a window each, so their reads interleave. That
  // works because each Read names an absolute position.
  StreamCursor control(patch, kBsDiffHeaderSize, static_cast<uint64_t>(layout.controlLength));
  StreamCursor difference(patch, controlEnd, static_cast<uint64_t>(layout.differenceLength));
  StreamCursor extra(patch, differenceEnd, patchSize - differenceEnd);
  return ApplyBlocks(control, difference, extra, static_cast<uint8_t*>(target), layout.targetSize,
                     static_cast<const uint8_t*>(source), static_cast<int64_t>(sourceSize));
}

}  // namespace Corvane::Patch
