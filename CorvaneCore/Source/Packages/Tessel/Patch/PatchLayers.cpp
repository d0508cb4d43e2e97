// The patch detection layer (0x200) and the patch layer (0x400).

#include "Patch/PatchLayers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Archive/ArchiveRecord.h"
#include "Archive/ReadHandlers.h"
#include "Corvane/Sys/ByteOrder.h"
#include "Corvane/Sys/Md5.h"
#include "IO/IOStack.h"
#include "Tessel/GrFile.h"
#include "Util/Patch/Patch.h"
#include "Write/ArchiveWrite.h"
#include "Write/WriteState.h"

namespace System_Tessel {

namespace {

using Corvane::Patch::kChunkMd5;
using Corvane::Patch::kChunkPtch;
using Corvane::Patch::kMaxPatchBuffer;

// Null means no hook is set. PatchInto loads it once into a local, so the pointer it tests is the
// pointer it calls even if another thread swaps the hook in between.
std::atomic<PatchOnDemandHook> g_onDemand{nullptr};
// Nesting of base opens on this thread (each base that is a patch opens its own).
thread_local int t_chainDepth = 0;

// State the patch layer hangs on IOUnit::patchState. Reading uses patchLength, patched and base;
// writing uses written, claimed, sizes and the two digests. FreeState is the one place that
// deletes it, together with the patched buffer and the base box it owns.
struct PatchState {
  uint32_t patchLength = 0;
  int64_t patchedSize = 0;
  bool written = false;
  bool raw = false;  // the archive was opened for raw patch access
  uint8_t* patched = nullptr;
  uint32_t patchedBufferSize = 0;
  IOUnit* unit = nullptr;
  IOUnitHandle* base = nullptr;
  // Absolute position of the patch info header in the archive's file, or -1 until the first write
  // claims space. While the layer is active, the unit's entry points kPatchInfoSize bytes further
  // on, at the patch data.
  int64_t headerPosition = -1;
  // Bytes claimed by PatchWriteAt, header included. It stays 0 when the entry already had a place,
  // and PatchClose then leaves the archive's data end alone.
  uint64_t claimed = 0;
  uint32_t sizes[2] = {};
  uint8_t baseMd5[16] = {};
  uint8_t patchedMd5[16] = {};
};

PatchState* StateOf(IOUnit* unit) { return static_cast<PatchState*>(unit->patchState); }

using Corvane::LoadLE32;
using Corvane::StoreLE32;

// The patch layer record of a unit's live stack (the lowest layer with the bit).
IOLayer* PatchLayerOf(IOUnit* unit) {
  // Where several layers in a row carry the patch bit, the lowest one matches, so a ReadBelow from
  // it reaches the stored patch data and not patched content.
  for (IOLayer* l = unit->top; l; l = l->below)
    if ((l->layerBits & kLayerPatch) && !(l->below && (l->below->layerBits & kLayerPatch))) return l;
  return nullptr;
}

// Reads the patch data (as stored, below the patch layer) exactly.
bool ReadBelow(IOLayer* layer, IOUnit* unit, void* buffer, int64_t position, uint32_t count) {
  if (!layer) return false;
  IORequest r;
  r.operation = kIoReadAt;
  r.unit = unit;
  r.buffer = buffer;
  r.position = position;
  r.count = count;
  // The layers below report the bytes they delivered in r.count, so a short read counts as a
  // failure.
  return IoPassDown(layer, &r) && r.count == count;
}

// The chunk walk over patch data read 8 bytes at a time, from position 0.
bool FindChunkBelow(IOLayer* layer, IOUnit* unit, uint32_t length, uint32_t tag, uint64_t* at) {
  // A PTCH chunk is stepped over by its fixed 16 bytes, other chunks by their own length field,
  // which counts from the start of the chunk. With PTCH at 0 and MD5 right behind it, a search for
  // MD5 looks at 0, then at 16, and returns 16.
  uint64_t position = 0;
  for (;;) {
    if (position + 8 > length) return false;
    uint8_t header[8];
    if (!ReadBelow(layer, unit, header, static_cast<int64_t>(position), 8)) return false;
    const uint32_t t = LoadLE32(header);
    if (t == tag) {
      *at = position;
      return true;
    }
    if (t == kChunkPtch) {
      position += 16;
      continue;
    }
    const uint32_t n = LoadLE32(header + 4);
    // A zero length would keep the walk on the same chunk forever.
    if (n == 0) return false;
    position += n;
  }
}

// The same walk over the bytes of one write.
bool FindChunkIn(const uint8_t* data, uint64_t length, uint32_t tag, uint64_t* at) {
  // The bound is the length of this one write, so a chunk that starts in a later write is not
  // found.
  uint64_t position = 0;
  for (;;) {
    if (position + 8 > length) return false;
    const uint32_t t = LoadLE32(data + position);
    if (t == tag) {
      *at = position;
      return true;
    }
    if (t == kChunkPtch) {
      position += 16;
      continue;
    }
    const uint32_t n = LoadLE32(data + position + 4);
    if (n == 0) return false;
    position += n;
  }
}

// Allocated with malloc because unit names are released with std::free. A null name becomes an
// empty string.
char* CopyName(const char* text) {
  const char* t = text ? text : "";
  const size_t n = std::strlen(t) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (!copy) std::abort();
  std::memcpy(copy, t, n);
  return copy;
}

bool ArchiveIsRaw(ArchiveRecord* a) { return a && (a->openFlags & GRFILE_OPEN_PATCH_ALONE); }

// Freeing the base box may close the base unit, which frees that unit's own state in turn, and so
// on down the chain. A second call finds a null patchState and does nothing.
void FreeState(IOUnit* unit) {
  PatchState* s = StateOf(unit);
  if (!s) return;
  delete[] s->patched;
  if (s->base) IOUnitHandle::Free(s->base);
  delete s;
  unit->patchState = nullptr;
}

// --- detection ---

bool IsPatchInfo(const uint8_t* h, uint32_t got) {
  // The whole header is needed: its length field is used.
  return got >= kPatchInfoSize && h[2] == 0 && LoadLE32(h + 4) == kPatchInfoFlags;
}

}  // namespace

// Turns a unit that still has the detection layer on top into a patch unit. With another top layer
// it returns true at once, so DetectOpen, DetectReadAt and OpenBase can all call it without
// checking first.
bool DetectPatch(IOUnit* unit) {
  if (!unit || !unit->top || !(unit->top->layerBits & kLayerPatchDetect)) return true;
  ArchiveRecord* owner = unit->ownerArchive;
  bool ok = owner && owner->fileUnit && unit->entry.storedSize >= kPatchInfoSize;
  uint8_t header[256] = {};
  uint32_t got = 0;
  if (ok) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof header, unit->entry.storedSize));
    // Reads through the archive's own unit, not through this one, whose read would come straight
    // back here through DetectReadAt.
    ok = IOUnit::ReadAt(owner->fileUnit, header, static_cast<int64_t>(unit->entry.dataPosition), want, &got) &&
         IsPatchInfo(header, got);
  }
  if (ok) {
    // The patch data must lie inside what the file stores.
    const uint64_t length = LoadLE32(header + 8);
    // Cannot wrap, since storedSize was checked against kPatchInfoSize above. With 100 bytes left
    // after the header, a patch length of 150 is refused for uncompressed data but accepted for
    // compressed data, which may unpack to more than it stores.
    const uint64_t stored = unit->entry.storedSize - kPatchInfoSize;
    const bool compressed = unit->entry.blockFlags & kBlockAnyCompression;
    if (length > kMaxPatchBuffer || (!compressed && length > stored) || (compressed && length != 0 && stored == 0))
      ok = false;
  }
  if (!ok) {
    // Not a readable patch file: every later operation fails.
    IORequest close;
    close.operation = kIoClose;
    // Close must go out before the stack is replaced, because it is dispatched to whatever stack
    // is on top at that moment.
    IoDispatch(unit, &close);
    unit->top = IOStackManager::GetStack(0);
    return false;
  }
  // Exchanges only the detection bit for the patch bit and keeps the other layers. The second Open
  // then carries 0x10000, which marks the unit as already filled in, and the header in its buffer,
  // by which PatchOpen knows an existing patch from a new one.
  const uint32_t mask = (unit->top->layerBits & ~kLayerPatchDetect) | kLayerPatch;
  unit->top = IOStackManager::GetStack(mask);
  IORequest open;
  open.operation = kIoOpen;
  open.name = unit->name;
  open.openFlags = 0x10000;
  open.fileEntry = &unit->entry;
  open.blockIndex = unit->blockIndex;
  open.buffer = header;
  return IoDispatch(unit, &open);
}

namespace {

// --- detection layer ---

bool DetectOpen(IOLayer*, IORequest* r) {
  IOUnit* unit = r->unit;
  // First Open: copy the entry and name and take the archive reference. With 0x10000 the unit
  // already has all three, and a second reference would never be matched by a release.
  if (!(r->openFlags & 0x10000)) {
    if (!r->fileEntry || !unit->ownerArchive) return false;
    unit->entry = *r->fileEntry;
    unit->blockIndex = r->blockIndex;
    unit->position = 0;
    std::free(unit->name);
    unit->name = CopyName(r->name);
    AddArchiveReference(unit->ownerArchive);
  }
  // Raw access needs the patch length from the start, so detection runs now. Otherwise it waits
  // for the first read, and merely opening a file does not search for its base.
  if (ArchiveIsRaw(unit->ownerArchive)) return DetectPatch(unit);
  return true;
}

bool DetectReadAt(IOLayer*, IORequest* r) {
  if (!DetectPatch(r->unit)) return false;
  // DetectPatch has put the new stack on the unit, so the same request now starts again at its top
  // and reaches PatchReadAt instead of this function.
  return IoDispatch(r->unit, r);
}

bool DetectGetSize(IOLayer*, IORequest* r) {
  // Before detection the entry still holds the patched size, the same value PatchGetSize reports
  // later for a unit that is not raw.
  r->position = static_cast<int64_t>(r->unit->entry.fileSize);
  return true;
}

const IOLayer kDetectLayer = {
    kLayerPatchDetect,
    nullptr,
    {DetectOpen, nullptr, DetectReadAt, nullptr, nullptr, DetectGetSize, nullptr, nullptr, nullptr, nullptr}};

// --- patch layer ---

void FailOpen(IOLayer* layer, IOUnit* unit) {
  // Close is sent from below the patch layer, so PatchClose does not run for a unit that never
  // finished opening.
  IORequest close;
  close.operation = kIoClose;
  close.unit = unit;
  IoPassDown(layer, &close);
  FreeState(unit);
  unit->top = IOStackManager::GetStack(0);
}

// Finds the base by the source digest of the patch data and opens it (and,
// when it is a patch itself, its own base, and so on).
bool OpenBase(IOLayer* layer, IOUnit* unit, PatchState* s) {
  // The MD5 chunk is an 8-byte chunk header, the 16-byte digest of the base, then the 16-byte
  // digest of the patched content. Equal digests are refused, as the patch would name its own
  // result as its base.
  uint64_t at = 0;
  uint8_t digests[32];
  if (!FindChunkBelow(layer, unit, s->patchLength, kChunkMd5, &at) ||
      !ReadBelow(layer, unit, digests, static_cast<int64_t>(at + 8), 32) || std::memcmp(digests, digests + 16, 16) == 0)
    return false;
  // Detecting a base that is a patch comes back into OpenBase on the same thread. The depth limit
  // ends chains that are too long or whose digests lead round in a circle.
  if (t_chainDepth >= kMaxPatchChain) return false;
  Corvane::Md5Digest source;
  std::memcpy(source.bytes, digests, 16);
  ++t_chainDepth;
  GrFileHandle base = nullptr;
  bool ok = OpenFile(0, unit->name, &source, 0, &base) != 0 && base;
  if (ok) {
    // Stored before the base is detected, so that FreeState releases it when detection fails.
    s->base = base;
    ok = DetectPatch(base->unit);
  }
  --t_chainDepth;
  return ok;
}

// What applying a patch takes: the patch data, the base and the patched
// content. None of it may be more than the data and the base that exist can
// supply (no transform makes more than 128 bytes per patch byte, or more than
// a copy of the base), and together it must fit the budget of the larger of
// the two archives.
bool PatchFitsBudget(IOUnit* unit, PatchState* s) {
  ArchiveRecord* owner = unit->ownerArchive;
  IOUnit* base = s->base ? s->base->unit : nullptr;
  if (!owner || !base) return false;
  const int64_t baseSize = IOUnit::QuerySize(s->base);
  if (baseSize < 0 || s->patchedSize < 0) return false;
  const uint64_t patched = static_cast<uint64_t>(s->patchedSize);
  const uint64_t length = s->patchLength;
  // A patched size of 5000 over a base of 6000 passes here however small the patch data is; above
  // the base size, the patch data must account for it.
  if (patched > std::max<uint64_t>(Corvane::Patch::MaxUnpackedSize(length), static_cast<uint64_t>(baseSize)))
    return false;
  uint64_t budget = owner->ReadBudget();
  if (base->ownerArchive) budget = std::max(budget, base->ownerArchive->ReadBudget());
  // With budgets of 100 for the owner and 300 for the base's archive, lengths of 60, 100 and 120
  // for patch, patched content and base add up to 280 and pass. Patch data of 120 would fail,
  // since it must also fit the owner's budget alone.
  return length <= owner->ReadBudget() && length + patched + static_cast<uint64_t>(baseSize) <= budget;
}

bool PatchOpen(IOLayer* layer, IORequest* r) {
  IOUnit* unit = r->unit;
  if (!r->buffer) {
    // A new patch file.
    if (!IoPassDown(layer, r)) return false;
    auto* s = new PatchState;
    s->unit = unit;
    s->patchedSize = static_cast<int64_t>(unit->entry.fileSize);
    // An entry without a place yet gives -1, which makes the first write claim space.
    s->headerPosition = unit->entry.dataPosition == kDataEndUnset ? -1 : static_cast<int64_t>(unit->entry.dataPosition);
    unit->patchState = s;
    return true;
  }
  const auto* header = static_cast<const uint8_t*>(r->buffer);
  auto* s = new PatchState;
  s->unit = unit;
  s->patchLength = LoadLE32(header + 8);
  // The patched size and header position must be saved before the entry is rewritten below to
  // describe the patch data.
  s->patchedSize = static_cast<int64_t>(unit->entry.fileSize);
  s->headerPosition = static_cast<int64_t>(unit->entry.dataPosition);
  s->raw = ArchiveIsRaw(unit->ownerArchive);
  unit->patchState = s;
  // From here on the unit's entry describes the patch data.
  unit->entry.dataPosition += kPatchInfoSize;
  unit->entry.storedSize -= kPatchInfoSize;
  unit->entry.fileSize = s->patchLength;
  // The patch data is a file of its own: it must fit where it is stored.
  if (unit->ownerArchive && !EntryFitsArchive(unit->entry, unit->ownerArchive)) {
    FailOpen(layer, unit);
    return false;
  }
  if (unit->handler) unit->handler->SetBase();
  if (!IoPassDown(layer, r)) {
    FailOpen(layer, unit);
    return false;
  }
  // The base is opened before the budget check because that check needs its size. A raw unit needs
  // neither, as its reads return the patch data itself.
  if (!s->raw && !OpenBase(layer, unit, s)) {
    FailOpen(layer, unit);
    return false;
  }
  if (!s->raw && !PatchFitsBudget(unit, s)) {
    FailOpen(layer, unit);
    return false;
  }
  return true;
}

bool ReadWhole(IOUnitHandle* h, std::vector<uint8_t>* out) {
  const int64_t size = IOUnit::QuerySize(h);
  if (size < 0 || static_cast<uint64_t>(size) > kMaxPatchBuffer) return false;
  out->assign(static_cast<size_t>(size), 0);
  uint32_t got = 0;
  return IOUnit::ReadAt(h, out->data(), 0, static_cast<uint32_t>(size), &got) && got == size;
}

bool ApplyOne(PatchState* s, const uint8_t* base, uint64_t baseSize, uint8_t* out) {
  std::vector<uint8_t> patch(s->patchLength);
  if (!ReadBelow(PatchLayerOf(s->unit), s->unit, patch.data(), 0, s->patchLength)) return false;
  const uint32_t crc = s->base && s->base->unit ? s->base->unit->entry.crc32 : 0;
  return Corvane::Patch::PatchHook(patch.data(), patch.size(), out, static_cast<uint64_t>(s->patchedSize), base,
                                   baseSize, crc);
}

// Builds the patched content in a loop instead of reading each base through its own patch layer.
// If A patches B and B patches C, the chain is {A, B}: C is read whole, B is made in a temporary
// buffer, and A goes straight into out.
bool PatchInto(IOUnit* unit, PatchState* s, uint8_t* out) {
  std::vector<PatchState*> chain{s};
  for (;;) {
    PatchState* last = chain.back();
    IOUnit* b = last->base ? last->base->unit : nullptr;
    if (!b || !StateOf(b) || StateOf(b)->raw) break;
    if (chain.size() > static_cast<size_t>(kMaxPatchChain)) return false;
    chain.push_back(StateOf(b));
  }
  // Every size in the chain is checked before any content buffer is allocated.
  for (PatchState* c : chain)
    if (c->patchedSize < 0 || static_cast<uint64_t>(c->patchedSize) > kMaxPatchBuffer) return false;
  std::vector<uint8_t> current;
  if (!chain.back()->base || !ReadWhole(chain.back()->base, &current)) return false;
  for (size_t i = chain.size(); i-- > 0;) {
    PatchState* c = chain[i];
    if (i == 0) {
      if (!ApplyOne(c, current.data(), current.size(), out)) return false;
    } else {
      std::vector<uint8_t> next(static_cast<size_t>(c->patchedSize));
      if (!ApplyOne(c, current.data(), current.size(), next.data())) return false;
      current.swap(next);
    }
  }
  if (PatchOnDemandHook hook = g_onDemand.load()) {
    // The box lives on the stack, so its reference is dropped with Release; IOUnitHandle::Free
    // would also try to free the box. Box and content belong to this call, so a hook that works on
    // later must take its own copies, as PatchOnDemand::Cache::Submit does.
    IOUnitHandle box{unit};
    IOUnit::AddRef(&box);
    hook(out, static_cast<uint64_t>(s->patchedSize), &box);
    IOUnit::Release(unit);
  }
  return true;
}

bool PatchReadAt(IOLayer* layer, IORequest* r) {
  IOUnit* unit = r->unit;
  PatchState* s = StateOf(unit);
  if (!s || s->raw) return IoPassDown(layer, r);
  // A read exactly at the end succeeds with 0 bytes, one beyond it fails. For a size of 100, a
  // read of 50 at position 90 is cut to 10.
  if (r->position < 0 || r->position > s->patchedSize) return false;
  const uint64_t left = static_cast<uint64_t>(s->patchedSize - r->position);
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(r->count, left));
  auto* out = static_cast<uint8_t*>(r->buffer);
  // One read of the whole content is patched directly into the caller's buffer and nothing is
  // kept. Any other read builds the full content once in s->patched, and later reads copy from
  // there.
  if (!s->patched && r->position == 0 && count == s->patchedSize) {
    if (!PatchInto(unit, s, out)) return false;
  } else {
    if (!s->patched) {
      if (static_cast<uint64_t>(s->patchedSize) > kMaxPatchBuffer) return false;
      auto* buffer = new uint8_t[s->patchedSize ? s->patchedSize : 1];
      if (!PatchInto(unit, s, buffer)) {
        delete[] buffer;
        return false;
      }
      // Kept only after patching succeeded, so a failed attempt leaves no half-made content and
      // the next read tries again.
      s->patched = buffer;
      s->patchedBufferSize = static_cast<uint32_t>(s->patchedSize);
    }
    if (count) std::memcpy(out, s->patched + r->position, count);
  }
  unit->position = r->position + count;
  r->count = count;
  return true;
}

bool PatchGetSize(IOLayer*, IORequest* r) {
  PatchState* s = StateOf(r->unit);
  if (!s) return false;
  r->position = s->raw ? static_cast<int64_t>(s->patchLength) : s->patchedSize;
  return true;
}

// Worst case of stored patch data, as the sector writer claims it.
uint64_t StoredBound(uint64_t length, uint32_t sectorSize, bool compressed) {
  // Past one sector, this allows 4 bytes for each of n + 2 table entries and 4 more per sector.
  // For 10000 bytes in 4096-byte sectors n is 3, giving 20 + 10000 + 12 = 10032.
  if (!compressed || sectorSize == 0) return length;
  const uint64_t n = length == 0 ? 0 : (length - 1) / sectorSize + 1;
  if (n <= 1) return length;
  return (n + 2) * 4 + length + n * 4;
}

bool PatchWriteAt(IOLayer* layer, IORequest* r) {
  IOUnit* unit = r->unit;
  PatchState* s = StateOf(unit);
  if (!s) return IoPassDown(layer, r);
  // The first write must hold the complete PTCH header (16 bytes) and MD5 chunk (40 bytes), since
  // sizes and digests are taken from it alone.
  if (!s->written) {
    const auto* data = static_cast<const uint8_t*>(r->buffer);
    uint64_t ptch = 0;
    uint64_t md5 = 0;
    if (!data || !FindChunkIn(data, r->count, kChunkPtch, &ptch) || ptch + 16 > r->count ||
        !FindChunkIn(data, r->count, kChunkMd5, &md5) || md5 + 40 > r->count)
      return false;
    s->sizes[0] = LoadLE32(data + ptch + 8);
    s->sizes[1] = LoadLE32(data + ptch + 12);
    std::memcpy(s->baseMd5, data + md5 + 8, 16);
    std::memcpy(s->patchedMd5, data + md5 + 24, 16);
    ArchiveRecord* owner = unit->ownerArchive;
    if (s->headerPosition < 0) {
      if (!owner) return false;
      const bool compressed = unit->entry.blockFlags & kBlockAnyCompression;
      // Space is claimed for the header plus the worst case of the whole file, not just of this
      // write, because later writes follow on from the same place.
      s->claimed = kPatchInfoSize +
                   std::max<uint64_t>(r->count, StoredBound(unit->entry.fileSize, owner->sectorSize, compressed));
      s->headerPosition = static_cast<int64_t>(ArchiveClaimSpace(owner, s->claimed));
    }
    // Leaves room for the header, which PatchClose writes once the layers below have closed.
    unit->entry.dataPosition = static_cast<uint64_t>(s->headerPosition) + kPatchInfoSize;
    if (unit->handler) unit->handler->SetBase();
  }
  if (!layer->below) {
    s->written = false;
    return false;
  }
  s->written = IoPassDown(layer, r);
  return s->written;
}

bool PatchClose(IOLayer* layer, IORequest* r) {
  IOUnit* unit = r->unit;
  PatchState* s = StateOf(unit);
  // The layer below lets go of the owner archive: keep it for the header.
  ArchiveRecord* owner = unit->ownerArchive;
  if (owner) AddArchiveReference(owner);
  // Here fileSize is still the length of the patch data, which the header needs; it is replaced by
  // the patched size below.
  const uint64_t patchLength = unit->entry.fileSize;
  if (!IoPassDown(layer, r)) {
    FreeState(unit);
    if (owner) ReleaseArchive(owner);
    return false;
  }
  if (s && s->written && owner && owner->fileUnit && s->headerPosition >= 0) {
    uint8_t header[kPatchInfoSize];
    StoreLE32(header, kPatchInfoSize);
    StoreLE32(header + 4, kPatchInfoFlags);
    StoreLE32(header + 8, static_cast<uint32_t>(patchLength));
    std::memcpy(header + 12, unit->entry.md5, 16);
    const bool wrote = IOUnit::WriteAt(owner->fileUnit, header, s->headerPosition, kPatchInfoSize);
    // Reverses the shift made for writing: the entry stored in the archive starts at the header,
    // counts it in storedSize, and carries the size and digest of the patched content. The header
    // must be filled first, as it takes the entry's md5 before that is overwritten.
    TesselFileEntry& e = unit->entry;
    e.dataPosition = static_cast<uint64_t>(s->headerPosition);
    e.fileSize = s->sizes[1];
    std::memcpy(e.md5, s->patchedMd5, 16);
    e.storedSize += kPatchInfoSize;
    e.attributeFlag = 1;
    if (!wrote) e.blockFlags &= ~kBlockExists;  // a patch without its header is unreadable
    ArchiveStoreEntry(owner, unit->blockIndex, unit);
    if (!wrote) ArchiveRevertReplacement(owner, unit->blockIndex);
    // Passes both the claimed and the actually stored size, since the claim was a worst case.
    if (s->claimed) ArchiveAdjustDataEnd(owner, e.dataPosition, s->claimed, e.storedSize);
  }
  FreeState(unit);
  // Drops the reference taken at the top, last of all, since the header, entry and data end above
  // all go through owner.
  if (owner) ReleaseArchive(owner);
  return true;
}

const IOLayer kPatchLayer = {
    kLayerPatch,
    nullptr,
    {PatchOpen, PatchClose, PatchReadAt, PatchWriteAt, nullptr, PatchGetSize, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

void RegisterPatchLayers() {
  IOStackManager::SetTemplate(kLayerPatchDetect, &kDetectLayer);
  IOStackManager::SetTemplate(kLayerPatch, &kPatchLayer);
}

// Clearing the hook stops new calls, but a reader that has already loaded the pointer may still be
// inside it.
void SetPatchOnDemandHook(PatchOnDemandHook hook) { g_onDemand.store(hook); }
PatchOnDemandHook GetPatchOnDemandHook() { return g_onDemand.load(); }

}  // namespace System_Tessel
