// Checksum layer (0x008): CRC-32 and/or MD5 of an archived file while it is
// written (or read) sequentially, stored into the unit's entry and, through
// the archive, into its block list once the whole file has passed.

#include <zlib.h>

#include <atomic>

#include "Corvane/Sys/Md5.h"
#include "IO/IOLayers.h"
#include "IO/IOUnitInternal.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
namespace {

std::atomic<uint32_t> g_ownerlessFlags{kChecksumCrc32 | kChecksumMd5};

struct ChecksumState {
  uint32_t crc = 0;
  Corvane::Md5Context md5;
  uint64_t hashed = 0;
  uint32_t flags = 0;
  bool finished = false;
};

ChecksumState* StateOf(IORequest* r) { return static_cast<ChecksumState*>(r->unit->checksumState); }

void Update(ChecksumState* s, const uint8_t* data, uint32_t length) {
  if (s->flags & kChecksumCrc32) s->crc = static_cast<uint32_t>(crc32(s->crc, data, length));
  if (s->flags & kChecksumMd5) Corvane::Md5Update(&s->md5, data, length);
}

void FinishSums(ChecksumState* s, IOUnit* unit) {
  s->finished = true;
  if (s->flags & kChecksumMd5) Corvane::Md5Final(&s->md5, unit->entry.md5);
  if (s->flags & kChecksumCrc32) unit->entry.crc32 = s->crc;
  const IOArchiveHooks& hooks = GetIOArchiveHooks();
  if (unit->ownerArchive && unit->blockIndex != kNoWriteBackBlock && hooks.storeEntry)
    hooks.storeEntry(unit->ownerArchive, unit);
}

bool ChecksumOpen(IOLayer* layer, IORequest* r) {
  if (!IoPassDown(layer, r)) return false;
  auto* s = new ChecksumState;
  const IOArchiveHooks& hooks = GetIOArchiveHooks();
  IOUnit* unit = r->unit;
  s->flags =
      unit->ownerArchive && hooks.checksumFlags ? hooks.checksumFlags(unit->ownerArchive) : g_ownerlessFlags.load();
  s->flags &= kChecksumCrc32 | kChecksumMd5;
  Corvane::Md5Init(&s->md5);
  unit->checksumState = s;
  return true;
}

bool ChecksumClose(IOLayer* layer, IORequest* r) {
  delete StateOf(r);
  r->unit->checksumState = nullptr;
  return IoPassDown(layer, r);
}

// Hashes the part of a transfer at `at` that continues the bytes hashed so far.
void Hash(ChecksumState* s, IOUnit* unit, const void* buffer, int64_t at, uint32_t count) {
  if (!s || s->finished || at < 0) return;
  const uint64_t q = static_cast<uint64_t>(at);
  if (q > s->hashed || q + count <= s->hashed) return;  // a gap, or already hashed
  const uint64_t skip = s->hashed - q;
  Update(s, static_cast<const uint8_t*>(buffer) + skip, static_cast<uint32_t>(count - skip));
  s->hashed += count - skip;
  if (s->hashed >= unit->entry.fileSize) FinishSums(s, unit);
}

bool ChecksumRead(IOLayer* layer, IORequest* r) {
  const int64_t at = r->unit->position;
  if (!IoPassDown(layer, r)) return false;
  Hash(StateOf(r), r->unit, r->buffer, at, r->count);
  return true;
}

bool ChecksumWrite(IOLayer* layer, IORequest* r) {
  const int64_t at = r->unit->position;
  if (!IoPassDown(layer, r)) return false;
  Hash(StateOf(r), r->unit, r->buffer, at, r->count);
  return true;
}

const IOLayer kChecksumTemplate = {
    kLayerChecksum,
    nullptr,
    {ChecksumOpen, ChecksumClose, ChecksumRead, ChecksumWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

const IOLayer& ChecksumLayerTemplate() { return kChecksumTemplate; }

void SetOwnerlessChecksumFlags(uint32_t flags) { g_ownerlessFlags.store(flags); }

}  // namespace System_Tessel
