// Lock layer (0x010): one re-entrant lock per unit, held for the whole of
// every operation including the layers below. It is the top of its stack.

#include "Corvane/Sys/Mutex.h"
#include "IO/IOLayers.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {
namespace {

bool LockOpen(IOLayer* layer, IORequest* r) {
  if (!IoPassDown(layer, r)) return false;
  r->unit->lock = new Corvane::Mutex;
  return true;
}

bool LockClose(IOLayer* layer, IORequest* r) {
  bool ok = IoPassDown(layer, r);
  delete static_cast<Corvane::Mutex*>(r->unit->lock);
  r->unit->lock = nullptr;
  return ok;
}

bool LockedPass(IOLayer* layer, IORequest* r) {
  auto* m = static_cast<Corvane::Mutex*>(r->unit->lock);
  if (!m) return IoPassDown(layer, r);
  Corvane::ScopedLock hold(*m);
  return IoPassDown(layer, r);
}

const IOLayer kLockTemplate = {kLayerLock,
                               nullptr,
                               {LockOpen, LockClose, LockedPass, LockedPass, LockedPass, LockedPass, LockedPass,
                                LockedPass, LockedPass, LockedPass}};

}  // namespace

const IOLayer& LockLayerTemplate() { return kLockTemplate; }

}  // namespace System_Tessel
