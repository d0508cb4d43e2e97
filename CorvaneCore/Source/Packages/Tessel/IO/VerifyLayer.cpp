// Write verification layer (0x100): every chunk written is read back from the
// layers below and compared. Writes must start on a chunk boundary and, unless
// they end at or beyond the end of the file, cover whole chunks.

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "IO/IOLayers.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
namespace {

constexpr uint32_t kChunkSize = 0x100000;
// The chunk size has to stay a multiple of this, as aligned_alloc expects; now it is 16 times as
// large.
constexpr size_t kBufferAlignment = 0x10000;  // page-aligned for direct reads below

struct VerifyState {
  int64_t base = 0;
  uint32_t chunkSize = kChunkSize;
  int64_t size = 0;  // the file's size as written
  uint8_t* buffer = nullptr;
};

VerifyState* StateOf(IORequest* r) { return static_cast<VerifyState*>(r->unit->verificationState); }

// Both sides of the comparison start from 0, so the sums are only good for comparing with each
// other.
uint32_t Adler(const uint8_t* data, uint32_t length) { return static_cast<uint32_t>(adler32(0, data, length)); }

// The state is created only once the layers below are open, so a failed open leaves nothing to
// free.
bool VerifyOpen(IOLayer* layer, IORequest* r) {
  int64_t size = 0;
  if (!IoOpenBelowWithSize(layer, r, &size)) return false;
  auto* s = new VerifyState;
  s->size = size;
  r->unit->verificationState = s;
  return true;
}

bool VerifyClose(IOLayer* layer, IORequest* r) {
  if (VerifyState* s = StateOf(r)) {
    std::free(s->buffer);
    delete s;
    r->unit->verificationState = nullptr;
  }
  return IoPassDown(layer, r);
}

bool VerifyWrite(IOLayer* layer, IORequest* r) {
  VerifyState* s = StateOf(r);
  if (!s) return false;
  const int64_t p = r->position;
  const uint32_t c = r->count;
  if (p < s->base || (p - s->base) % s->chunkSize != 0) return false;
  // Only a write reaching the end may finish with a partial chunk. In a file of 2.5 MiB, half a
  // MiB at 2 MiB passes, while half a MiB at 1 MiB is refused before anything is written.
  const bool extends = p + c >= s->size;
  if (!extends && c % s->chunkSize != 0) return false;
  if (!IoPassDown(layer, r)) return false;
  // Has to come before the loop, which derives each chunk's expected length from the new size.
  if (extends) s->size = p + c;

  // Allocated at the first write and kept until Close, so a unit that is only read never needs it.
  if (!s->buffer) {
    s->buffer = static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, s->chunkSize));
    if (!s->buffer) std::abort();
  }
  const auto* written = static_cast<const uint8_t*>(r->buffer);
  for (uint32_t done = 0; done < c; done += s->chunkSize) {
    const int64_t start = p + done;
    // For 1.5 MiB written at 0 into an empty file, the first pass compares 1 MiB and the second
    // 512 KiB.
    const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(s->chunkSize, s->size - start));
    const uint32_t mine = std::min(s->chunkSize, c - done);
    IORequest back;
    back.operation = kIoReadAt;
    back.unit = r->unit;
    back.buffer = s->buffer;
    back.position = start;
    back.count = length;
    // A short read-back counts as a failure. The data has already gone down by then, so a false
    // result does not mean the file is unchanged.
    if (!IoPassDown(layer, &back) || back.count != length || length != mine) return false;
    if (Adler(written + done, mine) != Adler(s->buffer, length)) return false;
  }
  return true;
}

bool VerifyGetSize(IOLayer*, IORequest* r) {
  VerifyState* s = StateOf(r);
  if (!s) return false;
  r->position = s->size;
  return true;
}

bool VerifySetSize(IOLayer* layer, IORequest* r) {
  VerifyState* s = StateOf(r);
  if (!s) return false;
  if (!IoPassDown(layer, r)) return false;
  // Relies on the layers below leaving the requested size in position; the unbuffered layer, for
  // one, rounds it up for its own pass down and then restores it.
  s->size = r->position;
  return true;
}

const IOLayer kVerifyTemplate = {kLayerVerify,
                                 nullptr,
                                 {VerifyOpen, VerifyClose, nullptr, VerifyWrite, IoPassDown, VerifyGetSize,
                                  VerifySetSize, nullptr, nullptr, nullptr}};

}  // namespace

const IOLayer& VerifyLayerTemplate() { return kVerifyTemplate; }

}  // namespace System_Tessel
