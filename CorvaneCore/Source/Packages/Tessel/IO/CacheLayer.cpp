// Cache layer (0x080, IOAlignUnit): a write-back cache of four 1 MiB blocks on
// a 1 MiB grid. Small and unaligned transfers go through the blocks; whole
// blocks go straight below in one request. It sits on the verification layer,
// which needs whole 1 MiB chunks at 1 MiB boundaries.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "IO/IOErrors.h"
#include "IO/IOLayers.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
namespace {

constexpr int kBlockCount = 4;
constexpr uint32_t kBlockSize = 0x100000;
constexpr uint32_t kBufferAlignment = 0x10000;

struct CacheSlot {
  int64_t position = -1;  // -1: empty
  bool dirty = false;
  uint8_t* data = nullptr;
};

struct CacheState {
  int64_t base = 0;
  int64_t logicalSize = 0;  // size seen through the cache, data still in blocks included
  int64_t sizeBelow = 0;    // bytes the layers below hold
  uint32_t blockSize = kBlockSize;
  CacheSlot slots[kBlockCount];  // most recently used first
  uint8_t* memory = nullptr;
};

CacheState* StateOf(IORequest* r) { return static_cast<CacheState*>(r->unit->cacheState); }

bool ReadBelow(IOLayer* layer, IORequest* caller, void* buffer, int64_t position, uint32_t count, uint32_t* delivered) {
  IORequest r;
  r.operation = kIoReadAt;
  r.unit = caller->unit;
  r.buffer = buffer;
  r.position = position;
  r.count = count;
  if (!IoPassDown(layer, &r)) return false;
  *delivered = r.count;
  return true;
}

bool WriteBelow(IOLayer* layer, IORequest* caller, const void* buffer, int64_t position, uint32_t count) {
  IORequest r;
  r.operation = kIoWriteAt;
  r.unit = caller->unit;
  r.buffer = const_cast<void*>(buffer);
  r.position = position;
  r.count = count;
  return IoPassDown(layer, &r);
}

// Reads [position, position + count) straight from below. Bytes at or beyond
// the size below were never written and read as zeroes; fewer bytes than the
// layers below should hold is a failure, not a shorter file.
bool ReadRange(IOLayer* layer, IORequest* caller, CacheState* s, uint8_t* buffer, int64_t position, uint32_t count) {
  int64_t stored = std::clamp<int64_t>(s->sizeBelow - position, 0, count);
  if (stored > 0) {
    uint32_t got = 0;
    if (!ReadBelow(layer, caller, buffer, position, static_cast<uint32_t>(stored), &got)) return false;
    if (got < stored) return false;
  }
  if (stored < count) std::memset(buffer + stored, 0, count - stored);
  return true;
}

void MoveToFront(CacheState* s, int i) {
  CacheSlot slot = s->slots[i];
  for (int j = i; j > 0; --j) s->slots[j] = s->slots[j - 1];
  s->slots[0] = slot;
}

// Empties the slots that match (their data is discarded) and moves them to
// the back, keeping the order of the others.
template <typename Pred>
void DropSlots(CacheState* s, Pred drop) {
  auto keep = [&](const CacheSlot& slot) { return slot.position < 0 || !drop(slot); };
  // Empty slots stay where they are relative to each other; dropped ones join them at the back.
  std::stable_partition(std::begin(s->slots), std::end(s->slots),
                        [&](const CacheSlot& slot) { return slot.position >= 0 && keep(slot); });
  for (auto& slot : s->slots)
    if (slot.position >= 0 && drop(slot)) slot = CacheSlot{-1, false, slot.data};
}

void EnsureMemory(CacheState* s) {
  if (s->memory) return;
  s->memory = static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, size_t{kBlockCount} * kBlockSize));
  if (!s->memory) std::abort();
  for (int i = 0; i < kBlockCount; ++i)
    s->slots[i] = CacheSlot{-1, false, s->memory + static_cast<size_t>(i) * kBlockSize};
}

void FreeMemory(CacheState* s) {
  std::free(s->memory);
  s->memory = nullptr;
  for (auto& slot : s->slots) slot = CacheSlot{};
}

bool WriteBack(IOLayer* layer, IORequest* caller, CacheState* s, CacheSlot& slot) {
  if (slot.position < 0 || !slot.dirty) return true;
  int64_t length = std::min<int64_t>(s->blockSize, s->logicalSize - slot.position);
  if (length <= 0) {  // entirely cut off by a SetSize
    slot.dirty = false;
    return true;
  }
  if (!WriteBelow(layer, caller, slot.data, slot.position, static_cast<uint32_t>(length))) return false;
  s->sizeBelow = std::max(s->sizeBelow, slot.position + length);
  slot.dirty = false;
  return true;
}

bool WriteBackAll(IOLayer* layer, IORequest* caller, CacheState* s) {
  if (!s->memory) return true;
  std::sort(std::begin(s->slots), std::end(s->slots),
            [](const CacheSlot& a, const CacheSlot& b) { return a.position < b.position; });
  bool ok = true;
  for (auto& slot : s->slots) ok = WriteBack(layer, caller, s, slot) && ok;
  return ok;
}

// Writes back the dirty blocks that overlap [from, to).
bool WriteBackRange(IOLayer* layer, IORequest* caller, CacheState* s, int64_t from, int64_t to) {
  if (!s->memory) return true;
  for (auto& slot : s->slots)
    if (slot.position >= 0 && slot.dirty && slot.position < to && slot.position + s->blockSize > from)
      if (!WriteBack(layer, caller, s, slot)) return false;
  return true;
}

uint8_t* GetBlock(IOLayer* layer, IORequest* caller, CacheState* s, int64_t position, bool markDirty) {
  EnsureMemory(s);
  int found = -1;
  for (int i = 0; i < kBlockCount; ++i)
    if (s->slots[i].position == position) found = i;
  if (found >= 0) {
    MoveToFront(s, found);
  } else {
    CacheSlot& victim = s->slots[kBlockCount - 1];
    if (!WriteBack(layer, caller, s, victim)) return nullptr;
    victim.position = -1;
    victim.dirty = false;
    if (!ReadRange(layer, caller, s, victim.data, position, s->blockSize)) return nullptr;
    victim.position = position;
    MoveToFront(s, kBlockCount - 1);
  }
  if (markDirty) s->slots[0].dirty = true;
  return s->slots[0].data;
}

bool CacheOpen(IOLayer* layer, IORequest* r) {
  int64_t size = 0;
  if (!IoOpenBelowWithSize(layer, r, &size)) return false;
  auto* s = new CacheState;
  s->logicalSize = s->sizeBelow = size;
  r->unit->cacheState = s;
  return true;
}

bool CacheClose(IOLayer* layer, IORequest* r) {
  CacheState* s = StateOf(r);
  bool ok = true;
  if (s) {
    ok = WriteBackAll(layer, r, s);
    FreeMemory(s);
    delete s;
    r->unit->cacheState = nullptr;
  }
  // The layers below are closed even when the write-back failed, and the
  // failure is the result.
  bool closed = IoPassDown(layer, r);
  return ok && closed;
}

bool CacheRead(IOLayer* layer, IORequest* r) {
  CacheState* s = StateOf(r);
  if (!s) return false;
  int64_t p = r->position;
  if (p < s->base) {
    ReportIoError(10, "IOAlignUnit::Read - Range Error");
    return false;
  }
  if (r->count == 0) return true;
  if (p >= s->logicalSize) {
    if (p == s->logicalSize) {
      r->count = 0;
      return true;
    }
    ReportIoError(10, "IOAlignUnit::Read - Range Error");
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(r->count, s->logicalSize - p));
  auto* out = static_cast<uint8_t*>(r->buffer);
  const int64_t bs = s->blockSize;
  int64_t cur = p;
  uint32_t done = 0;

  int64_t offset = (cur - s->base) % bs;
  if (offset) {
    uint8_t* block = GetBlock(layer, r, s, cur - offset, false);
    if (!block) return false;
    uint32_t k = static_cast<uint32_t>(std::min<int64_t>(bs - offset, n));
    std::memcpy(out, block + offset, k);
    cur += k;
    done += k;
  }
  while (done < n) {
    uint32_t rem = n - done;
    if (cur + rem == s->logicalSize || rem >= bs) {
      // To the end of the file, or whole blocks: straight from below, after
      // writing back what the cache holds newer than the disk.
      uint32_t len = (cur + rem == s->logicalSize) ? rem : static_cast<uint32_t>(rem / bs * bs);
      if (!WriteBackRange(layer, r, s, cur, cur + len)) return false;
      if (!ReadRange(layer, r, s, out + done, cur, len)) return false;
      // Clean blocks in the range are as current as the disk, dirty ones
      // were just written: nothing to merge.
      cur += len;
      done += len;
      continue;
    }
    uint8_t* block = GetBlock(layer, r, s, cur, false);
    if (!block) return false;
    std::memcpy(out + done, block, rem);
    cur += rem;
    done += rem;
  }
  r->count = n;
  return true;
}

bool CacheWrite(IOLayer* layer, IORequest* r) {
  CacheState* s = StateOf(r);
  if (!s) return false;
  int64_t p = r->position;
  if (p < s->base) return false;
  if (r->count == 0) return true;
  const auto* in = static_cast<const uint8_t*>(r->buffer);
  const uint32_t c = r->count;
  const int64_t bs = s->blockSize;
  int64_t cur = p;
  uint32_t done = 0;

  int64_t offset = (cur - s->base) % bs;
  if (offset) {
    uint8_t* block = GetBlock(layer, r, s, cur - offset, true);
    if (!block) return false;
    uint32_t k = static_cast<uint32_t>(std::min<int64_t>(bs - offset, c));
    std::memcpy(block + offset, in, k);
    cur += k;
    done += k;
    s->logicalSize = std::max(s->logicalSize, cur);
  }
  if (c - done >= bs) {
    uint32_t bulk = static_cast<uint32_t>((c - done) / bs * bs);
    if (!WriteBelow(layer, r, in + done, cur, bulk)) return false;
    // Cached copies of these blocks are stale now; dropping them also keeps a
    // later write-back from overwriting the new data.
    if (s->memory)
      DropSlots(s, [&](const CacheSlot& slot) { return slot.position >= cur && slot.position < cur + bulk; });
    cur += bulk;
    done += bulk;
    s->logicalSize = std::max(s->logicalSize, cur);
    s->sizeBelow = std::max(s->sizeBelow, cur);
  }
  if (done < c) {
    uint8_t* block = GetBlock(layer, r, s, cur, true);
    if (!block) return false;
    std::memcpy(block, in + done, c - done);
    cur += c - done;
    s->logicalSize = std::max(s->logicalSize, cur);
  }
  return true;
}

bool CacheFlush(IOLayer* layer, IORequest* r) {
  CacheState* s = StateOf(r);
  bool ok = !s || WriteBackAll(layer, r, s);
  bool flushed = IoPassDown(layer, r);
  return ok && flushed;
}

bool CacheGetSize(IOLayer*, IORequest* r) {
  CacheState* s = StateOf(r);
  if (!s) return false;
  r->position = s->logicalSize;
  return true;
}

bool CacheSetSize(IOLayer* layer, IORequest* r) {
  CacheState* s = StateOf(r);
  if (!s) return false;
  const int64_t size = r->position;
  if (size < s->base) return false;
  if (!IoPassDown(layer, r)) return false;
  if (s->memory && size < s->logicalSize) {
    const int64_t bs = s->blockSize;
    // Block holding the last byte that stays; none when the file becomes empty.
    int64_t last = size > s->base ? s->base + (size - 1 - s->base) / bs * bs : s->base - bs;
    DropSlots(s, [&](const CacheSlot& slot) { return slot.position >= 0 && slot.position > last; });
    for (auto& slot : s->slots)
      if (slot.position >= 0 && slot.position == last)
        std::memset(slot.data + (size - last), 0, static_cast<size_t>(bs - (size - last)));
  }
  s->logicalSize = size;
  s->sizeBelow = size;
  return true;
}

bool CacheFinish(IOLayer* layer, IORequest* r) {
  if (CacheState* s = StateOf(r)) FreeMemory(s);
  return IoPassDown(layer, r);
}

const IOLayer kCacheTemplate = {kLayerCache,
                                nullptr,
                                {CacheOpen, CacheClose, CacheRead, CacheWrite, CacheFlush, CacheGetSize, CacheSetSize,
                                 nullptr, nullptr, CacheFinish}};

}  // namespace

const IOLayer& CacheLayerTemplate() { return kCacheTemplate; }

}  // namespace System_Tessel
