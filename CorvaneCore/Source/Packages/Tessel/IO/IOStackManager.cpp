#include <atomic>
#include <mutex>

#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/Mutex.h"
#include "IO/IOLayers.h"
#include "IO/IOStack.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
namespace {

bool BaseFails(IOLayer*, IORequest*) { return false; }

const IOLayer kBaseTemplate = {
    0,
    nullptr,
    {BaseFails, BaseFails, BaseFails, BaseFails, BaseFails, BaseFails, BaseFails, BaseFails, BaseFails, BaseFails}};

struct IOStackRecord {
  uint32_t mask = 0;
  IOLayer top;
  std::atomic<IOStackRecord*> next{nullptr};
};

struct Manager {
  std::atomic<IOStackRecord*> head{nullptr};
  Corvane::Mutex lock;
};

std::atomic<Manager*> g_manager{nullptr};
std::once_flag g_started;

// Templates of layers that live elsewhere in the library, by bit index.
std::atomic<const IOLayer*> g_extraTemplates[32];

int BitIndex(uint32_t bit) {
  for (int i = 0; i < 32; ++i)
    if (bit == (1u << i)) return i;
  return -1;
}

IOStackRecord* BuildRecord(uint32_t mask) {
  auto* record = new IOStackRecord;
  record->mask = mask;
  record->top = kBaseTemplate;
  auto push = [&](uint32_t bit) {
    if (const IOLayer* t = IOStackManager::Template(bit)) IOStackManager::PushLayer(&record->top, t);
  };
  if (mask & kLayerArchived)
    push(kLayerArchived);
  else if (mask & kLayerMemory)
    push(kLayerMemory);
  else if (mask & kLayerDisk)
    push(kLayerDisk);
  if (mask & kLayerPatch) push(kLayerPatch);
  if (mask & kLayerChecksum) push(kLayerChecksum);
  if (mask & kLayerUnbuffered) push(kLayerUnbuffered);
  if (mask & kLayerVerify) {
    push(kLayerVerify);
    push(kLayerCache);
  }
  if (mask & kLayerPatchDetect) push(kLayerPatchDetect);
  // The cache keeps per-unit block state that two threads must never touch at
  // once, so a cached stack always gets the lock.
  if (mask & (kLayerLock | kLayerVerify)) push(kLayerLock);
  return record;
}

void FreeRecord(IOStackRecord* record) {
  IOStackManager::FreeLayers(&record->top);
  delete record;
}

constexpr const char* kModuleName = kIOStackModule;

void ShutdownModule() { IOStackManager::Destroy(); }

// The module's one use, held from the first GetStack to process exit; its
// release runs the shutdown (after the modules that depend on this one).
struct UseManager {
  UseManager() {
    Corvane::Using::Acquire(kModuleName);
    Corvane::Using::SetShutdownRoutine(kModuleName, &ShutdownModule);
    Corvane::Using::AddDependency(kModuleName, "Corvane::Memory");
    IOStackManager::Initialize();
  }
  ~UseManager() { Corvane::Using::Release(kModuleName); }
};

void StartOnce() { static UseManager use; }

}  // namespace

bool IoPassDown(IOLayer* layer, IORequest* request) {
  IOLayer* below = layer ? layer->below : nullptr;
  if (!below) return false;
  int slot = IoSlotOf(request->operation);
  if (slot < 0 || slot >= kIoSlotCount || !below->slots[slot]) return false;
  return below->slots[slot](below, request);
}

bool IoOpenBelowWithSize(IOLayer* layer, IORequest* open, int64_t* size) {
  if (!IoPassDown(layer, open)) return false;
  IORequest query;
  query.operation = kIoGetSize;
  query.unit = open->unit;
  if (!IoPassDown(layer, &query) || query.position < 0) {
    IORequest close;
    close.operation = kIoClose;
    close.unit = open->unit;
    IoPassDown(layer, &close);
    return false;
  }
  *size = query.position;
  return true;
}

bool IoDispatch(IOUnit* unit, IORequest* request) {
  IOLayer* top = unit->top;
  int slot = IoSlotOf(request->operation);
  if (!top || slot < 0 || slot >= kIoSlotCount || !top->slots[slot]) return false;
  request->unit = unit;
  return top->slots[slot](top, request);
}

const IOLayer& IOStackManager::BaseTemplate() { return kBaseTemplate; }

const IOLayer* IOStackManager::Template(uint32_t bit) {
  switch (bit) {
    case kLayerDisk:
      return &DiskLayerTemplate();
    case kLayerMemory:
      return &MemoryLayerTemplate();
    case kLayerChecksum:
      return &ChecksumLayerTemplate();
    case kLayerLock:
      return &LockLayerTemplate();
    case kLayerUnbuffered:
      return &UnbufferedLayerTemplate();
    case kLayerCache:
      return &CacheLayerTemplate();
    case kLayerVerify:
      return &VerifyLayerTemplate();
    default:
      break;
  }
  int i = BitIndex(bit);
  return i < 0 ? nullptr : g_extraTemplates[i].load(std::memory_order_acquire);
}

void IOStackManager::SetTemplate(uint32_t bit, const IOLayer* tmpl) {
  int i = BitIndex(bit);
  if (i >= 0) g_extraTemplates[i].store(tmpl, std::memory_order_release);
}

void IOStackManager::PushLayer(IOLayer* top, const IOLayer* tmpl) {
  auto* copy = new IOLayer(*top);
  *top = *tmpl;
  top->below = copy;
  top->layerBits |= copy->layerBits;
  ResolveSlots(top);
}

void IOStackManager::ResolveSlots(IOLayer* top) {
  // An operation the new top does not serve passes on unchanged. Every layer
  // function thus runs on its own layer, so a layer may send any operation
  // below (the verification layer reads back, the unbuffered layer reads edge
  // sectors) and reach the next layer that serves it.
  for (auto& slot : top->slots)
    if (!slot) slot = IoPassDown;
}

void IOStackManager::FreeLayers(IOLayer* top) {
  IOLayer* layer = top->below;
  top->below = nullptr;
  while (layer) {
    IOLayer* next = layer->below;
    delete layer;
    layer = next;
  }
}

void IOStackManager::Initialize() {
  if (g_manager.load()) return;
  g_manager.store(new Manager);
}

void IOStackManager::Destroy() {
  Manager* m = g_manager.exchange(nullptr);
  if (!m) return;
  IOStackRecord* r = m->head.load();
  while (r) {
    IOStackRecord* next = r->next.load();
    FreeRecord(r);
    r = next;
  }
  delete m;
}

IOLayer* IOStackManager::GetStack(uint32_t mask) {
  std::call_once(g_started, StartOnce);
  Manager* m = g_manager.load(std::memory_order_acquire);
  if (!m) return nullptr;

  // The list only grows at its end and a record is complete before it is
  // linked, so the lookup needs no lock.
  IOStackRecord* last = nullptr;
  for (IOStackRecord* r = m->head.load(std::memory_order_acquire); r; r = r->next.load(std::memory_order_acquire)) {
    if (r->mask == mask) return &r->top;
    last = r;
  }

  IOStackRecord* fresh = BuildRecord(mask);
  Corvane::ScopedLock hold(m->lock);
  IOStackRecord* head = m->head.load(std::memory_order_acquire);
  if (!head) {
    m->head.store(fresh, std::memory_order_release);
    return &fresh->top;
  }
  IOStackRecord* r = last ? last : head;
  for (;;) {
    if (r->mask == mask) {
      FreeRecord(fresh);
      return &r->top;
    }
    IOStackRecord* next = r->next.load(std::memory_order_acquire);
    if (!next) break;
    r = next;
  }
  r->next.store(fresh, std::memory_order_release);
  return &fresh->top;
}

}  // namespace System_Tessel
