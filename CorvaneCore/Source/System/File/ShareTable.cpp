// Share modes between handles of the process. Windows refuses an open whose
// access an open handle does not share, or whose sharing does not allow an
// open handle's access; a file open in the process cannot be deleted or
// renamed (no handle shares deletion).

#include <map>
#include <utility>

#include "Corvane/Sys/Mutex.h"
#include "File/NativeLayer.h"

namespace Corvane::NativeLayer {
namespace {

struct Entry {
  dev_t dev;
  ino_t ino;
  uint32_t access;
  uint32_t share;
};

Mutex g_lock;
std::multimap<std::pair<dev_t, ino_t>, Entry*>& Table() {
  static auto* table = new std::multimap<std::pair<dev_t, ino_t>, Entry*>();  // lives to the end
  return *table;
}

bool Conflicts(const Entry& open, uint32_t access, uint32_t share) {
  if ((access & kFileRead) && !(open.share & kFileShareRead)) return true;
  if ((access & kFileWrite) && !(open.share & kFileShareWrite)) return true;
  if ((open.access & kFileRead) && !(share & kFileShareRead)) return true;
  if ((open.access & kFileWrite) && !(share & kFileShareWrite)) return true;
  return false;
}

}  // namespace

void* AcquireShare(dev_t dev, ino_t ino, uint32_t access, uint32_t share) {
  access &= kFileRead | kFileWrite;
  share &= kFileShareRead | kFileShareWrite;
  ScopedLock lock(g_lock);
  auto& table = Table();
  auto range = table.equal_range({dev, ino});
  for (auto it = range.first; it != range.second; ++it) {
    if (Conflicts(*it->second, access, share)) return nullptr;
  }
  auto* entry = new Entry{dev, ino, access, share};
  table.emplace(std::make_pair(dev, ino), entry);
  return entry;
}

void ReleaseShare(void* token) {
  if (!token) return;
  auto* entry = static_cast<Entry*>(token);
  ScopedLock lock(g_lock);
  auto& table = Table();
  auto range = table.equal_range({entry->dev, entry->ino});
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == entry) {
      table.erase(it);
      break;
    }
  }
  delete entry;
}

bool IsShareOpen(dev_t dev, ino_t ino) {
  ScopedLock lock(g_lock);
  return Table().count({dev, ino}) != 0;
}

}  // namespace Corvane::NativeLayer
