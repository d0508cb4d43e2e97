/*
 * Keeps a process-wide table of named modules with use counts, and runs a module's shutdown
 * routine once nothing uses it any more. Names are found by hash through a fixed index that leads
 * to records; a full table or pool aborts the process. Acquire and AddDependency raise use counts;
 * Release lowers one and then runs ShutdownPass, which lowers the counts of whatever a finished
 * module used. One mutex guards it all, and methods ending in Locked expect the caller to hold it.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Corvane/Sys/Module.h"

namespace Corvane::Using {
namespace {

// Constant initialisation makes the registry ready before constructors of other static objects
// run, so those may already register modules.
constinit Registry g_registry;

void DoNothing() {}

[[noreturn]] void Fatal(const char* message, const char* name) {
  std::fprintf(stderr, "Corvane::Using: %s (module \"%s\")\n", message, name ? name : "");
  std::abort();
}

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace

Registry& Global() { return g_registry; }

uint32_t HashName(const char* name) {
  uint32_t h = 16777619u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h ^ *p) * 16777619u;
  }
  // 0 marks a free index slot, so a name must never hash to it.
  return h == 0 ? 1 : h;
}

// Equal hashes are not enough: the names must match too, so a hash collision
// gives two modules instead of merging them.
UsingModuleRecord* Registry::FindLocked(const char* name, uint32_t hash, uint32_t* emptySlot) {
  // The mask works as a modulo only while kIndexSlots is a power of two; a clash moves on to the
  // next slot, from the last back to 0.
  uint32_t slot = hash & (kIndexSlots - 1);
  for (uint32_t probes = 0; probes < kIndexSlots; ++probes) {
    if (index_[slot].hash == 0) {
      if (emptySlot) *emptySlot = slot;
      return nullptr;
    }
    if (index_[slot].hash == hash && std::strcmp(records_[index_[slot].id].name, name) == 0) {
      return &records_[index_[slot].id];
    }
    slot = (slot + 1) & (kIndexSlots - 1);
  }
  if (emptySlot) *emptySlot = kIndexSlots;
  return nullptr;
}

UsingModuleRecord* Registry::FindOrAddLocked(const char* name) {
  if (name == nullptr) Fatal("null module name", "");
  uint32_t hash = HashName(name);
  uint32_t emptySlot = kIndexSlots;
  if (UsingModuleRecord* found = FindLocked(name, hash, &emptySlot)) return found;

  if (count_ >= kMaxModules || emptySlot >= kIndexSlots) Fatal("too many modules", name);
  size_t length = std::strlen(name);
  if (length + 1 > kNamePoolSize - poolUsed_) Fatal("module name pool full", name);

  uint16_t id = count_++;
  char* stored = pool_ + poolUsed_;
  std::memcpy(stored, name, length + 1);
  poolUsed_ += static_cast<uint32_t>(length + 1);

  UsingModuleRecord& r = records_[id];
  r.name = stored;
  r.id = id;
  r.useCount = 0;
  r.shutdown = &DoNothing;
  r.dependencyCount = 0;
  r.firstDependency = kNoNode;
  index_[emptySlot].hash = hash;
  index_[emptySlot].id = id;
  return &r;
}

UsingModuleRecord* Registry::FindOrAdd(const char* name) {
  Locked lock(&lock_);
  return FindOrAddLocked(name);
}

UsingModuleRecord* Registry::Acquire(const char* name) {
  Locked lock(&lock_);
  UsingModuleRecord* r = FindOrAddLocked(name);
  ++r->useCount;
  return r;
}

void Registry::Release(const char* name) {
  {
    Locked lock(&lock_);
    --FindOrAddLocked(name)->useCount;
  }
  ShutdownPass();
}

void Registry::AddDependency(const char* user, const char* used) {
  Locked lock(&lock_);
  UsingModuleRecord* u = FindOrAddLocked(user);
  UsingModuleRecord* d = FindOrAddLocked(used);
  // link ends on the field that holds kNoNode, either the list head or the last node's next, so
  // one assignment appends in both cases. A dependency already listed returns early and is not
  // counted twice.
  uint16_t* link = &u->firstDependency;
  while (*link != kNoNode) {
    if (nodes_[*link].id == d->id) return;
    link = &nodes_[*link].next;
  }
  if (nodesUsed_ >= kMaxDependencies) Fatal("too many module dependencies", user);
  uint16_t node = nodesUsed_++;
  nodes_[node].id = d->id;
  nodes_[node].next = kNoNode;
  *link = node;
  ++u->dependencyCount;
  ++d->useCount;
}

void Registry::SetShutdownRoutine(const char* name, ShutdownRoutine routine) {
  Locked lock(&lock_);
  FindOrAddLocked(name)->shutdown = routine;
}

// The routine runs without the registry lock held, so it may take other locks,
// join threads or release modules itself.
void Registry::ShutdownPass() {
  // Suppose A uses B and B's slot comes first: the first sweep skips B with count 1, runs A and
  // lowers B to 0, and the repeated sweep then shuts B down. The loop ends after a sweep that ran
  // nothing.
  bool changed = true;
  while (changed) {
    changed = false;
    for (uint32_t slot = 0; slot < kIndexSlots; ++slot) {
      ShutdownRoutine routine = nullptr;
      uint16_t id = 0;
      {
        Locked lock(&lock_);
        if (index_[slot].hash == 0) continue;
        UsingModuleRecord& r = records_[index_[slot].id];
        if (r.shutdown == nullptr || r.useCount > 0) continue;
        routine = r.shutdown;
        // Clearing the routine under the lock claims the module, so a concurrent or nested pass
        // cannot run it a second time.
        r.shutdown = nullptr;
        id = r.id;
      }
      routine();
      {
        Locked lock(&lock_);
        UsingModuleRecord& r = records_[id];
        for (uint16_t n = r.firstDependency; n != kNoNode; n = nodes_[n].next) --records_[nodes_[n].id].useCount;
        r.firstDependency = kNoNode;
        r.dependencyCount = 0;
      }
      changed = true;
    }
  }
}

bool Registry::FindId(const char* name, uint16_t* id) {
  Locked lock(&lock_);
  UsingModuleRecord* r = name ? FindLocked(name, HashName(name), nullptr) : nullptr;
  if (r && id) *id = r->id;
  return r != nullptr;
}

bool Registry::NextModule(uint32_t* cursor, uint16_t* id) {
  Locked lock(&lock_);
  // A walk starts with *cursor at 0. The order follows hash slots, not registration, and a module
  // added between calls is missed if its slot lies behind the cursor.
  for (uint32_t slot = *cursor; slot < kIndexSlots; ++slot) {
    if (index_[slot].hash != 0) {
      *id = index_[slot].id;
      *cursor = slot + 1;
      return true;
    }
  }
  *cursor = kIndexSlots;
  return false;
}

}  // namespace Corvane::Using
