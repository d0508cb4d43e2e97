// Unbuffered layer (0x040): lets a file opened without the page cache
// (O_DIRECT) take transfers of any address, length and position. Aligned
// transfers pass straight through; the rest go through a sector-aligned
// 1 MiB bounce buffer, reading back the edge sectors they only partly cover.
// The layer keeps the file's logical size: the physical file may be longer by
// the padding of its last sector, which always holds zeroes and is cut off
// at Close.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Corvane/Sys/FileStack.h"
#include "IO/IOLayers.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
namespace {

constexpr uint32_t kBounceSize = 0x100000;
constexpr uint32_t kUnknownSectorMask = 0xFFFF;  // 64 KiB when the volume does not tell

struct UnbufferedState {
  uint8_t* bounce = nullptr;
  uint32_t sectorMask = kUnknownSectorMask;
  int64_t logicalSize = 0;
};

UnbufferedState* StateOf(IORequest* r) { return static_cast<UnbufferedState*>(r->unit->unbufferedState); }

// The direct-IO alignment the file system asks for (offsets and memory).
uint32_t FindSectorMask(IOUnit* unit) {
  int fd = unit->fileHandle ? unit->fileHandle->systemHandle : -1;
  if (fd < 0) return kUnknownSectorMask;
#ifdef STATX_DIOALIGN
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
    uint32_t align = std::max(sx.stx_dio_offset_align, sx.stx_dio_mem_align);
    if (align && (align & (align - 1)) == 0 && align <= kBounceSize) return align - 1;
  }
#endif
  return kUnknownSectorMask;
}

bool Below(IOLayer* layer, IORequest* caller, uint32_t op, void* buffer, int64_t position, uint32_t count,
           uint32_t* delivered = nullptr) {
  IORequest r;
  r.operation = op;
  r.unit = caller->unit;
  r.buffer = buffer;
  r.position = position;
  r.count = count;
  if (!IoPassDown(layer, &r)) return false;
  if (delivered) *delivered = r.count;
  return true;
}

bool Aligned(const UnbufferedState* s, const void* buffer, int64_t position, uint32_t count) {
  return ((reinterpret_cast<uintptr_t>(buffer) | static_cast<uint64_t>(position) | count) & s->sectorMask) == 0;
}

// Reads the sector at `sector` (aligned) into `into`; bytes at or beyond the
// logical size come back as zeroes.
bool ReadSector(IOLayer* layer, IORequest* r, UnbufferedState* s, uint8_t* into, int64_t sector) {
  const uint32_t size = s->sectorMask + 1;
  uint32_t got = 0;
  if (!Below(layer, r, kIoReadAt, into, sector, size, &got)) return false;
  int64_t valid = std::clamp<int64_t>(s->logicalSize - sector, 0, got);
  std::memset(into + valid, 0, size - valid);
  return true;
}

bool UnbufferedOpen(IOLayer* layer, IORequest* r) {
  int64_t size = 0;
  if (!IoOpenBelowWithSize(layer, r, &size)) return false;
  auto* s = new UnbufferedState;
  s->logicalSize = size;
  s->sectorMask = FindSectorMask(r->unit);
  // At least page-aligned (64 KiB): a bounce buffer that merely meets a 512-byte
  // sector straddles pages, and the kernel then splits every transfer.
  s->bounce = static_cast<uint8_t*>(std::aligned_alloc(std::max<size_t>(s->sectorMask + 1, 0x10000), kBounceSize));
  r->unit->unbufferedState = s;
  r->unit->position = 0;
  return true;
}

bool UnbufferedClose(IOLayer* layer, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  bool ok = true;
  if (s) {
    std::free(s->bounce);
    // Cut the padding of the last sector.
    IORequest size;
    size.operation = kIoGetSize;
    size.unit = r->unit;
    if (IoPassDown(layer, &size) && size.position > s->logicalSize)
      ok = Below(layer, r, kIoSetSize, nullptr, s->logicalSize, 0);
    delete s;
    r->unit->unbufferedState = nullptr;
  }
  bool closed = IoPassDown(layer, r);
  return ok && closed;
}

bool UnbufferedRead(IOLayer* layer, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  if (!s || r->position < 0) return false;
  const int64_t p = r->position;
  if (r->count == 0 || p >= s->logicalSize) {
    r->count = 0;
    return true;
  }
  // Never deliver the padding beyond the logical end.
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(r->count, s->logicalSize - p));
  if (Aligned(s, r->buffer, p, n)) {
    r->count = n;
    return IoPassDown(layer, r);
  }
  if (!s->bounce) return false;
  auto* out = static_cast<uint8_t*>(r->buffer);
  uint32_t done = 0;
  bool ok = true;
  while (done < n) {
    const int64_t cur = p + done;
    const int64_t start = cur & ~static_cast<int64_t>(s->sectorMask);
    const uint32_t offset = static_cast<uint32_t>(cur - start);
    const uint32_t take = std::min<uint32_t>(n - done, kBounceSize - offset);
    const uint32_t span = (offset + take + s->sectorMask) & ~s->sectorMask;
    uint32_t got = 0;
    if (!Below(layer, r, kIoReadAt, s->bounce, start, span, &got)) {
      ok = false;
      break;
    }
    const uint32_t usable = got > offset ? std::min(take, got - offset) : 0;
    std::memcpy(out + done, s->bounce + offset, usable);
    done += usable;
    if (usable < take) break;
  }
  r->count = done;
  return ok;
}

bool UnbufferedWrite(IOLayer* layer, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  if (!s || r->position < 0) return false;
  const int64_t p = r->position;
  const uint32_t c = r->count;
  if (c == 0) return true;
  if (Aligned(s, r->buffer, p, c)) {
    if (!IoPassDown(layer, r)) return false;
    s->logicalSize = std::max(s->logicalSize, p + c);
    return true;
  }
  if (!s->bounce) return false;
  const auto* in = static_cast<const uint8_t*>(r->buffer);
  const uint32_t sector = s->sectorMask + 1;
  uint32_t done = 0;
  bool ok = true;
  while (done < c) {
    const int64_t cur = p + done;
    const int64_t start = cur & ~static_cast<int64_t>(s->sectorMask);
    const uint32_t offset = static_cast<uint32_t>(cur - start);
    const uint32_t take = std::min<uint32_t>(c - done, kBounceSize - offset);
    const uint32_t end = offset + take;
    const uint32_t span = (end + s->sectorMask) & ~s->sectorMask;
    // Edge sectors only partly covered keep their other bytes; beyond the
    // logical end those are zeroes, so padding never carries stale data.
    const uint32_t tailSector = (end - 1) & ~s->sectorMask;
    if (offset) {
      if (start < s->logicalSize)
        ok = ReadSector(layer, r, s, s->bounce, start);
      else
        std::memset(s->bounce, 0, sector);
    }
    if (ok && (end & s->sectorMask) && !(offset && tailSector == 0)) {
      if (start + tailSector < s->logicalSize)
        ok = ReadSector(layer, r, s, s->bounce + tailSector, start + tailSector);
      else
        std::memset(s->bounce + tailSector, 0, sector);
    }
    if (!ok) break;
    std::memcpy(s->bounce + offset, in + done, take);
    if (!Below(layer, r, kIoWriteAt, s->bounce, start, span)) {
      ok = false;
      break;
    }
    done += take;
    s->logicalSize = std::max(s->logicalSize, cur + take);
  }
  return ok;
}

bool UnbufferedGetSize(IOLayer*, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  if (!s) return false;
  r->position = s->logicalSize;
  return true;
}

bool UnbufferedSetSize(IOLayer* layer, IORequest* r) {
  UnbufferedState* s = StateOf(r);
  const int64_t size = r->position;
  if (!s || size < 0) return false;
  const int64_t sectorStart = size & ~static_cast<int64_t>(s->sectorMask);
  if (size < s->logicalSize && size != sectorStart) {
    // The bytes cut off inside the new last sector become zeroes, so that
    // growing the file again shows zeroes there.
    if (!s->bounce) return false;
    const int64_t keep = s->logicalSize;
    s->logicalSize = size;
    bool ok = ReadSector(layer, r, s, s->bounce, sectorStart) &&
              Below(layer, r, kIoWriteAt, s->bounce, sectorStart, s->sectorMask + 1);
    if (!ok) {
      s->logicalSize = keep;
      return false;
    }
  }
  const int64_t physical = (size + s->sectorMask) & ~static_cast<int64_t>(s->sectorMask);
  r->position = physical;
  bool ok = IoPassDown(layer, r);
  r->position = size;
  if (ok) s->logicalSize = size;
  return ok;
}

const IOLayer kUnbufferedTemplate = {kLayerUnbuffered,
                                     nullptr,
                                     {UnbufferedOpen, UnbufferedClose, UnbufferedRead, UnbufferedWrite, nullptr,
                                      UnbufferedGetSize, UnbufferedSetSize, nullptr, nullptr, nullptr}};

}  // namespace

const IOLayer& UnbufferedLayerTemplate() { return kUnbufferedTemplate; }

uint32_t UnbufferedSectorSize(const IOUnit* unit) {
  auto* s = static_cast<const UnbufferedState*>(unit->unbufferedState);
  return s ? s->sectorMask + 1 : 0;
}

}  // namespace System_Tessel
