#pragma once
// Corvane::Using: the process-wide registry that orders the shutdown of the
// core's modules and of the objects leaning on them.
//
// A module is a name with a use count, a shutdown routine and the list of the
// modules it uses (each entry holds one use of the used module). Every release
// runs a shutdown pass: modules nobody uses any more are shut down, once
// each, and drop what they used, until nothing changes. The registry lives in
// fixed static tables, so the allocator can itself be one of its modules;
// overflowing a table ends the program with a message.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace Corvane::Using {

using ShutdownRoutine = void (*)();

constexpr uint16_t kMaxModules = 32;
constexpr uint32_t kNamePoolSize = 1024;
constexpr uint32_t kIndexSlots = 64;
constexpr uint16_t kMaxDependencies = 128;
constexpr uint16_t kNoNode = 0xFFFF;

// FNV-1a over the name's bytes, started from the FNV prime rather than the
// offset basis; 0 becomes 1 (0 marks an empty index slot).
uint32_t HashName(const char* name);

struct UsingModuleRecord {
  const char* name;          // into the name pool
  uint16_t id;               // index of the record
  int32_t useCount;          // signed: a release below zero still shuts down
  ShutdownRoutine shutdown;  // null once shut down
  uint16_t dependencyCount;
  uint16_t firstDependency;  // node index, kNoNode when empty
};

// One registry's tables. The process-wide one is Global(); tests make their
// own. Constant-initialised, so it works before any static constructor runs.
class Registry {
 public:
  constexpr Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  UsingModuleRecord* FindOrAdd(const char* name);
  UsingModuleRecord* Acquire(const char* name);
  void Release(const char* name);
  void AddDependency(const char* user, const char* used);
  void SetShutdownRoutine(const char* name, ShutdownRoutine routine);
  void ShutdownPass();
  bool FindId(const char* name, uint16_t* id);
  bool NextModule(uint32_t* cursor, uint16_t* id);

  // Introspection for diagnostics and tests.
  const UsingModuleRecord* Record(uint16_t id) const { return id < count_ ? &records_[id] : nullptr; }
  uint16_t ModuleCount() const { return count_; }
  bool IsShutDown(uint16_t id) const { return id < count_ && records_[id].shutdown == nullptr; }

 private:
  struct Slot {
    uint32_t hash;
    uint16_t id;
  };
  struct DependencyNode {
    uint16_t id;
    uint16_t next;
  };

  UsingModuleRecord* FindLocked(const char* name, uint32_t hash, uint32_t* emptySlot);
  UsingModuleRecord* FindOrAddLocked(const char* name);

  UsingModuleRecord records_[kMaxModules] = {};
  char pool_[kNamePoolSize] = {};
  Slot index_[kIndexSlots] = {};
  DependencyNode nodes_[kMaxDependencies] = {};
  uint16_t count_ = 0;
  uint32_t poolUsed_ = 0;
  uint16_t nodesUsed_ = 0;
  // Re-entrant: shutdown routines may release other modules.
  pthread_mutex_t lock_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

Registry& Global();

// The process-wide registry.
inline UsingModuleRecord* FindOrAdd(const char* name) { return Global().FindOrAdd(name); }
inline UsingModuleRecord* Acquire(const char* name) { return Global().Acquire(name); }
inline void Release(const char* name) { Global().Release(name); }
inline void AddDependency(const char* user, const char* used) { Global().AddDependency(user, used); }
inline void SetShutdownRoutine(const char* name, ShutdownRoutine routine) {
  Global().SetShutdownRoutine(name, routine);
}
inline void ShutdownPass() { Global().ShutdownPass(); }
inline bool FindId(const char* name, uint16_t* id) { return Global().FindId(name, id); }
inline bool NextModule(uint32_t* cursor, uint16_t* id) { return Global().NextModule(cursor, id); }

// Holds one use of a module for the object's lifetime; derived classes add
// their dependencies in their constructors.
class ScopedUse {
 public:
  explicit ScopedUse(const char* name, Registry& registry = Global()) : name_(name), registry_(&registry) {
    registry_->Acquire(name_);
  }
  ~ScopedUse() { registry_->Release(name_); }
  ScopedUse(const ScopedUse&) = delete;
  ScopedUse& operator=(const ScopedUse&) = delete;

  const char* ModuleName() const { return name_; }

 protected:
  const char* name_;  // first data word: the module name
  Registry* registry_;
};

}  // namespace Corvane::Using
