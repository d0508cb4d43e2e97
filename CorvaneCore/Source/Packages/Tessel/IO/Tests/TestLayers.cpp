/*
 * Passes requests to the layer below while counting them in the process-wide TheFaults, whose
 * switches make reads short or corrupt and writes or flushes fail.
 */
#include "TestLayers.h"

namespace IoTest {
namespace {

bool FaultOpen(IOLayer* layer, IORequest* r) {
  ++TheFaults().opens;
  return IoPassDown(layer, r);
}

bool FaultClose(IOLayer* layer, IORequest* r) {
  ++TheFaults().closes;
  return IoPassDown(layer, r);
}

bool FaultRead(IOLayer* layer, IORequest* r) {
  ++TheFaults().reads;
  // Halves the request itself: 9 bytes asked become 4, and 1 becomes 0.
  if (TheFaults().shortReads) r->count /= 2;
  if (!IoPassDown(layer, r)) return false;
  TheFaults().bytesRead += r->count;
  if (TheFaults().flipReadBit && r->count) static_cast<uint8_t*>(r->buffer)[0] ^= 1;
  return true;
}

bool FaultWrite(IOLayer* layer, IORequest* r) {
  ++TheFaults().writes;
  // A refused write counts in writes but not in bytesWritten.
  if (TheFaults().failWrites) return false;
  TheFaults().bytesWritten += r->count;
  return IoPassDown(layer, r);
}

bool FaultFlush(IOLayer* layer, IORequest* r) {
  if (TheFaults().failFlush) return false;
  return IoPassDown(layer, r);
}

// Null slots leave the operation to lower layers.
const IOLayer kFault = {
    kFaultBit,
    nullptr,
    {FaultOpen, FaultClose, FaultRead, FaultWrite, FaultFlush, nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

Faults& TheFaults() {
  static Faults f;
  return f;
}

const IOLayer& FaultLayerTemplate() { return kFault; }

}  // namespace IoTest
