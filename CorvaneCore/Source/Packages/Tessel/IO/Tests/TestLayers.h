#pragma once
// Private IO stacks for tests, and a fault layer that can fail or corrupt
// what passes through it.

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "IO/IOLayers.h"
#include "IO/IOStack.h"
#include "IO/IOUnitInternal.h"
#include "Tessel/GrFile.h"
#include "Tessel/IO/IOUnit.h"

namespace IoTest {

using namespace System_Tessel;

// What the fault layer does; one process-wide set, reset by each test.
struct Faults {
  std::atomic<bool> failWrites{false};
  std::atomic<bool> failFlush{false};
  std::atomic<bool> flipReadBit{false};  // flips bit 0 of the first byte of every read
  std::atomic<bool> shortReads{false};   // delivers half of what was asked
  std::atomic<int> opens{0}, closes{0}, reads{0}, writes{0};
  std::atomic<uint64_t> bytesRead{0}, bytesWritten{0};
  void Reset() {
    failWrites = failFlush = flipReadBit = shortReads = false;
    opens = closes = reads = writes = 0;
    bytesRead = bytesWritten = 0;
  }
};
Faults& TheFaults();
inline constexpr uint32_t kFaultBit = 0x80000000u;
const IOLayer& FaultLayerTemplate();

// A stack built from templates, bottom first; owns its layers.
class PrivateStack {
 public:
  PrivateStack(std::initializer_list<const IOLayer*> bottomFirst) {
    top_ = IOStackManager::BaseTemplate();
    for (const IOLayer* t : bottomFirst) IOStackManager::PushLayer(&top_, t);
  }
  ~PrivateStack() { IOStackManager::FreeLayers(&top_); }
  PrivateStack(const PrivateStack&) = delete;
  PrivateStack& operator=(const PrivateStack&) = delete;
  IOLayer* Top() { return &top_; }

 private:
  IOLayer top_;
};

// Opens a unit on a private stack; memory bottoms get `buffer` (may be null).
inline IOUnitHandle* OpenOn(PrivateStack& stack, void* buffer = nullptr, const char* name = "",
                            uint32_t openFlags = 0) {
  IOOpenParams p;
  p.top = stack.Top();
  p.name = name;
  p.buffer = buffer;
  p.openFlags = openFlags;
  IOUnitHandle* h = nullptr;
  return OpenUnit(p, &h) ? h : nullptr;
}

}  // namespace IoTest
