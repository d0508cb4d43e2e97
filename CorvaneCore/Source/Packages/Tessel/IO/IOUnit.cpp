/*
 * Creates file units, routes operations on them through a stack of layers and ends them by
 * reference count. An opener turns its flags into a layer mask, fetches the matching stack and
 * goes through OpenUnit, which sends Open and wraps the unit in a box holding one reference. Later
 * calls go from the box to the unit, then either use a field directly or send an IORequest whose
 * fields also carry results back. The last Release sends Close and frees the memory. Archive
 * records are reached through hooks, so these have to be installed before archived units are
 * opened.
 */
#include "Tessel/IO/IOUnit.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "IO/IOLayers.h"
#include "IO/IOUnitInternal.h"

namespace System_Tessel {
namespace {

// What the units know of the rest of the library, and the process path slot.
struct UnitContext {
  IOArchiveHooks hooks;
  std::atomic<char*> processPathSlot{nullptr};
};

// Allocated once and never deleted, so the hooks stay usable for units that are released while
// static objects are being destroyed.
UnitContext& Units() {
  static UnitContext* const context = new UnitContext;
  return *context;
}

// Rounds the unit's size up to a multiple of 16 so the space behind it starts aligned: a size of
// 200 would give 208.
constexpr size_t kUnitSpan = (sizeof(IOUnit) + 15) & ~size_t{15};

// One zeroed block holds the unit and its extra bytes. The constructor touches just the unit, so
// the extra space still reads as zeroes when Open runs. Running out of memory aborts, which is why
// callers don't test for null.
IOUnit* AllocateUnit(uint64_t extraBytes) {
  void* memory = std::calloc(1, kUnitSpan + extraBytes);
  if (!memory) std::abort();
  return new (memory) IOUnit();
}

// The unit was built by placement new in calloc memory, so it needs an explicit destructor call
// and free; delete would not match.
void FreeUnit(IOUnit* unit) {
  unit->~IOUnit();
  std::free(unit);
}

IOUnit* UnitOf(IOUnitHandle* h) { return h ? h->unit : nullptr; }

bool Send(IOUnit* unit, IORequest& request) { return IoDispatch(unit, &request); }

bool OpenDisk(const char* path, const char* openPath, uint32_t mode, uint32_t mask, bool handOut, IOUnitHandle** out) {
  IOOpenParams p;
  p.top = IOStackManager::GetStack(mask);
  p.name = path;
  p.openPath = openPath;
  p.openFlags = mode;
  p.handOutOnFailure = handOut;
  return OpenUnit(p, out);
}

}  // namespace

// A plain struct copy without a lock: install the hooks before other threads use units.
void SetIOArchiveHooks(const IOArchiveHooks& hooks) { Units().hooks = hooks; }
const IOArchiveHooks& GetIOArchiveHooks() { return Units().hooks; }

void* ExtraSpace(IOUnit* unit) { return reinterpret_cast<uint8_t*>(unit) + kUnitSpan; }

// Clears outHandle first, so a failed open leaves null there unless handOutOnFailure is set. In
// that case the result is false and the caller still owns a box to release.
bool OpenUnit(const IOOpenParams& params, IOUnitHandle** outHandle) {
  if (outHandle) *outHandle = nullptr;
  if (!params.top) return false;
  IOUnit* unit = AllocateUnit(params.extraBytes);
  // These fields are set before Open is sent, so the layers can already use them while opening.
  unit->top = params.top;
  unit->ownerArchive = params.owner;
  unit->blockIndex = params.blockIndex;

  IORequest request;
  request.operation = kIoOpen;
  request.name = params.name;
  request.openPath = params.openPath;
  request.openFlags = params.openFlags;
  request.fileEntry = params.fileEntry;
  request.blockIndex = params.blockIndex;
  request.buffer = params.buffer;
  bool ok = Send(unit, request);
  if (!ok && !params.handOutOnFailure) {
    FreeUnit(unit);
    return false;
  }
  auto* box = new IOUnitHandle;
  box->unit = unit;
  // The count is 0 during Open; this is the reference the new box owns. Without an outHandle
  // nobody could release it, so the box is freed at once, which closes the unit again.
  Corvane::Atomic::Increment(unit->referenceCount);
  if (outHandle)
    *outHandle = box;
  else
    IOUnitHandle::Free(box);
  return ok;
}

bool OpenIOUnit(const char* path, uint32_t openMode, IOUnitHandle** outHandle) {
  uint32_t mask = kLayerDisk | ((openMode & 0x40) ? kLayerUnbuffered : 0);
  return OpenDisk(path, nullptr, openMode, mask, true, outHandle);
}

// For example, createFlags 0x21 gives mode 0x407 on a disk stack with the lock layer. The two
// unnamed arguments are ignored.
bool CreateIOUnit(const char* path, uint32_t createFlags, uint32_t, uint32_t, IOUnitHandle** outHandle) {
  uint32_t mode = (createFlags & 0x1) ? 0x407 : 0xC07;
  uint32_t mask = kLayerDisk | ((createFlags & 0x20) ? kLayerLock : 0);
  return OpenDisk(path, nullptr, mode, mask, false, outHandle);
}

bool OpenArchiveIOUnit(const char* path, uint32_t archiveFlags, const char* openPath, uint32_t,
                       IOUnitHandle** outHandle) {
  // Flag 0x40 goes into the mode as well as the mask. Flags 0x44 give mode 0x247 and the disk,
  // unbuffered and cache layers; flags 0 give mode 0x1005 and the disk layer alone.
  uint32_t mode = (archiveFlags & 0x40) | ((archiveFlags & 0x4) ? 0x207 : 0x1005);
  uint32_t mask = kLayerDisk;
  if (archiveFlags & 0x20) mask |= kLayerLock;
  if (archiveFlags & 0x40) mask |= kLayerUnbuffered | kLayerCache;
  if (archiveFlags & 0x80) mask |= kLayerVerify;
  return OpenDisk(path, openPath, mode, mask, false, outHandle);
}

bool OpenMemoryIOUnit(IOUnitHandle** outHandle, MemoryBuffer* buffer) {
  IOOpenParams p;
  p.top = IOStackManager::GetStack(kLayerMemory);
  p.name = "";
  // Travels as void* and is cast back to MemoryBuffer* by the memory layer, so no other type may
  // be passed here.
  p.buffer = buffer;
  return OpenUnit(p, outHandle);
}

bool OpenArchivedFileIOUnit(const char* name, const TesselFileEntry* entry, ArchiveRecord* archive, uint32_t openFlags,
                            uint32_t blockIndex, IOUnitHandle** outHandle) {
  uint32_t mask = kLayerArchived;
  if (openFlags & 0x20) mask |= kLayerLock;
  if (entry && (entry->blockFlags & 0x00F00000)) mask |= kLayerPatchDetect;
  IOOpenParams p;
  p.top = IOStackManager::GetStack(mask);
  p.name = name;
  p.openFlags = openFlags;
  p.fileEntry = entry;
  p.blockIndex = blockIndex;
  p.owner = archive;
  // The hook gets the same name, entry and flags as the Open request, so the size it computes fits
  // the file being opened. Without the hook there is no extra space.
  p.extraBytes = Units().hooks.archivedUnitSpace ? Units().hooks.archivedUnitSpace(name, entry, openFlags) : 0;
  return OpenUnit(p, outHandle);
}

bool OpenCompressorIOUnit(const TesselFileEntry* entry, ArchiveRecord* archive, uint32_t openFlags,
                          IOUnitHandle** outHandle) {
  uint32_t mask = kLayerArchived;
  uint32_t sums = (archive && Units().hooks.checksumFlags) ? Units().hooks.checksumFlags(archive) : 0;
  if (sums & (kChecksumCrc32 | kChecksumMd5)) mask |= kLayerChecksum;
  if (openFlags & 0x20) mask |= kLayerLock;
  // Narrower than the test in OpenArchivedFileIOUnit: an entry with flag 0x200000 gets the patch
  // detection layer there but no patch layer here.
  if (entry && (entry->blockFlags & 0x100000)) mask |= kLayerPatch;
  IOOpenParams p;
  p.top = IOStackManager::GetStack(mask);
  p.name = "";
  p.openFlags = openFlags;
  p.fileEntry = entry;
  p.blockIndex = 0xFFFFFFFFu;
  p.owner = archive;
  p.extraBytes = Units().hooks.archivedUnitSpace ? Units().hooks.archivedUnitSpace("", entry, openFlags) : 0;
  if (!OpenUnit(p, outHandle)) return false;
  // The box is read back here, so outHandle must not be null, although OpenUnit itself accepts
  // that.
  IOUnit* unit = (*outHandle)->unit;
  // The compressor writes nothing back into any block table.
  if (unit->ownerArchive && Units().hooks.releaseArchive) Units().hooks.releaseArchive(unit->ownerArchive);
  // Cleared so that the reference just dropped is not dropped a second time, for instance by
  // DetachUnitArchive.
  unit->ownerArchive = nullptr;
  return true;
}

// --- unit operations ---

bool IOUnit::ReadAt(IOUnitHandle* h, void* buffer, int64_t position, uint32_t count, uint32_t* outCount) {
  IOUnit* unit = UnitOf(h);
  if (!unit) return false;
  IORequest r;
  r.operation = kIoReadAt;
  r.buffer = buffer;
  r.position = position;
  r.count = count;
  if (!Send(unit, r)) return false;
  if (outCount) *outCount = r.count;
  return true;
}

bool IOUnit::WriteAt(IOUnitHandle* h, const void* buffer, int64_t position, uint32_t count) {
  IOUnit* unit = UnitOf(h);
  if (!unit) return false;
  IORequest r;
  r.operation = kIoWriteAt;
  // The request has one buffer pointer for reads and writes, hence the cast.
  r.buffer = const_cast<void*>(buffer);
  r.position = position;
  r.count = count;
  return Send(unit, r);
}

bool IOUnit::Flush(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  if (!unit) return true;
  IORequest r;
  r.operation = kIoFlush;
  return Send(unit, r);
}

// Asks the layers for the current size, whereas GetFileSize returns the stored size kept in the
// unit's entry.
int64_t IOUnit::QuerySize(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  if (!unit) return -1;
  IORequest r;
  r.operation = kIoGetSize;
  return Send(unit, r) ? r.position : -1;
}

bool IOUnit::SetSize(IOUnitHandle* h, int64_t size) {
  IOUnit* unit = UnitOf(h);
  if (!unit) return true;
  IORequest r;
  r.operation = kIoSetSize;
  r.position = size;
  return Send(unit, r);
}

void IOUnit::Finish(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  // Finish throws away unwritten data: only the last holder may decide that.
  if (!unit || unit->referenceCount.load() != 1) return;
  IORequest r;
  r.operation = kIoFinish;
  Send(unit, r);
}

bool IOUnit::Reopen(IOUnit* unit) {
  if (!unit) return false;
  IORequest r;
  r.operation = kIoReopen;
  // The request carries the name, so the unit's own name is handed back to its layers.
  r.name = unit->name;
  return Send(unit, r);
}

const char* IOUnit::GetName(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit ? unit->name : nullptr;
}

const char* IOUnit::GetNameOrEmpty(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit && unit->name ? unit->name : "";
}

int64_t IOUnit::GetFileSize(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit ? static_cast<int64_t>(unit->entry.storedSize) : -1;
}

uint64_t IOUnit::GetFileTime(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit ? unit->entry.fileTime : 0;
}

uint32_t IOUnit::GetFlags(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit ? unit->entry.blockFlags : 0;
}

uint32_t IOUnit::GetCrc32(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit ? unit->entry.crc32 : 0;
}

int64_t IOUnit::GetPosition(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit ? unit->position : -1;
}

void IOUnit::SetPosition(IOUnitHandle* h, int64_t position) {
  if (IOUnit* unit = UnitOf(h)) unit->position = position;
}

IoFileHandle IOUnit::GetFileHandle(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit ? unit->fileHandle : nullptr;
}

IoFileHandle IOUnit::GetArchiveFileHandle(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  if (!unit || !unit->ownerArchive || !Units().hooks.archiveFileUnit) return nullptr;
  // The box is borrowed from the archive and must not be freed here.
  IOUnitHandle* own = Units().hooks.archiveFileUnit(unit->ownerArchive);
  return GetFileHandle(own);
}

IoFileHandle IOUnit::GetBackingFileHandle(IOUnitHandle* h) {
  IoFileHandle own = GetFileHandle(h);
  return own ? own : GetArchiveFileHandle(h);
}

int64_t IOUnit::GetDataPosition(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  return unit ? static_cast<int64_t>(unit->entry.dataPosition) : -1;
}

MemoryBuffer* IOUnit::GetMemoryBuffer(IOUnitHandle* h) {
  IOUnit* unit = UnitOf(h);
  if (!unit || !unit->memoryHolder) return nullptr;
  // Relies on the buffer pointer being the first member of the memory layer's MemoryHolder; moving
  // it would make this cast read something else.
  return *static_cast<MemoryBuffer**>(unit->memoryHolder);
}

void IOUnit::SetSubArchive(IOUnitHandle* h, uint32_t archive) {
  if (IOUnit* unit = UnitOf(h)) unit->subArchive = archive;
}

void IOUnit::AddRef(IOUnitHandle* h) {
  if (IOUnit* unit = UnitOf(h)) Corvane::Atomic::Increment(unit->referenceCount);
}

// Overwrites the target without releasing what it held, so the target should be empty. An empty
// source empties the target and adds no reference.
void IOUnit::CopyRef(IOUnitHandle* target, IOUnitHandle* source) {
  if (!target) return;
  target->unit = UnitOf(source);
  AddRef(target);
}

IOUnitHandle* IOUnit::CopyRef(IOUnitHandle* source) {
  if (!UnitOf(source)) return nullptr;
  auto* box = new IOUnitHandle;
  CopyRef(box, source);
  return box;
}

// Acts on the count the decrement returned, so just one caller sees 0 and closes. From a count of
// 2, the first call returns 1 and reports true; the second returns 0, reports the Close result and
// frees the unit even if Close failed.
int32_t IOUnit::Release(IOUnit* unit, bool* closeResult) {
  if (closeResult) *closeResult = true;
  if (!unit) return 0;
  int32_t left = Corvane::Atomic::Decrement(unit->referenceCount);
  if (left == 0) {
    IORequest r;
    r.operation = kIoClose;
    bool ok = Send(unit, r);
    if (closeResult) *closeResult = ok;
    FreeUnit(unit);
  }
  return left;
}

bool IOUnitHandle::Free(IOUnitHandle* h) {
  if (!h) return true;
  bool ok = true;
  if (h->unit) IOUnit::Release(h->unit, &ok);
  h->unit = nullptr;
  delete h;
  return ok;
}

// With distanceHigh, the sign of distance is dropped because it is merely the low half: high 0 and
// distance -1 move forward by 4294967295. Without it, -1 moves back one byte. Origins other than 1
// and 2 count from the start.
int64_t MoveFilePointer(IOUnitHandle* file, int32_t distance, int32_t* distanceHigh, uint32_t origin) {
  int64_t move = distance;
  if (distanceHigh)
    move = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                static_cast<uint32_t>(distance));
  int64_t base = 0;
  if (origin == 1)
    base = IOUnit::GetPosition(file);
  else if (origin == 2)
    base = IOUnit::QuerySize(file);
  // A move to before the start stops at 0: base 100 and move -150 give 0. There is no upper limit,
  // so the position may lie past the end.
  int64_t position = (move < 0 && -move > base) ? 0 : base + move;
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit) return -1;
  unit->position = position;
  if (distanceHigh) *distanceHigh = static_cast<int32_t>(static_cast<uint64_t>(position) >> 32);
  return position;
}

// Finish has to come before Free, while this box still holds its reference. Unwritten cache data
// of a sole holder is dropped, so call Flush first to keep it.
bool CloseUnit(IOUnitHandle* file) {
  if (!file) return true;
  IOUnit::Finish(file);
  return IOUnitHandle::Free(file);
}

bool ReleaseUnit(IOUnitHandle* file) {
  if (!file || !file->unit) return true;
  bool ok = true;
  // The box itself stays allocated. At 0 the unit's memory is gone, so the pointer must not
  // survive.
  if (IOUnit::Release(file->unit, &ok) == 0) file->unit = nullptr;
  return ok;
}

// Lends the pointer without adding a reference to the archive.
ArchiveRecord* ArchiveOfUnit(IOUnitHandle* file) { return file && file->unit ? file->unit->ownerArchive : nullptr; }

void DetachUnitArchive(IOUnit* unit) {
  if (!unit || !unit->ownerArchive) return;
  if (GetIOArchiveHooks().releaseArchive) GetIOArchiveHooks().releaseArchive(unit->ownerArchive);
  unit->ownerArchive = nullptr;
}

bool SetUnitSource(IOUnitHandle* file, IOUnitHandle* source, uint32_t basePositionLow, uint32_t basePositionHigh) {
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit || !unit->handler || !GetIOArchiveHooks().setHandlerSource) return false;
  // High 1 and low 0x200 give base 0x100000200.
  int64_t base = static_cast<int64_t>((static_cast<uint64_t>(basePositionHigh) << 32) | basePositionLow);
  return GetIOArchiveHooks().setHandlerSource(unit->handler, source ? source->unit : nullptr, base);
}

void ResetArchiveIO(uint32_t archiveHandle) {
  // The lambda captures nothing, so it converts to the plain function pointer the hook expects.
  if (GetIOArchiveHooks().withArchiveUnit)
    GetIOArchiveHooks().withArchiveUnit(archiveHandle, [](IOUnit* u) { return IOUnit::Reopen(u); });
}

// Stores just the pointer, so the string has to outlive its use.
void StoreProcessPathSlot(char* path) { Units().processPathSlot.store(path); }

}  // namespace System_Tessel
