/*
 * Puts test layers on top of the file stack for the length of a scope: one counts calls, one makes
 * chosen calls fail, one kills the process at a chosen change. The base class copies a template,
 * enters the copy and its owner in a table and publishes it. Requests then arrive at a static Slot
 * function, which finds its object through Owner and normally hands the request on with
 * PassThrough. Layers must end in the reverse order of their creation, otherwise the destructor
 * aborts.
 */
#include "TestSupport/FileLayers/FileLayers.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Corvane/Sys/ErrorContext.h"

using namespace Corvane;

namespace TestSupport {
namespace {

constexpr int kMaxLayers = 16;
std::mutex g_ownersLock;
// The same index in both arrays forms one entry, and a null layer marks it as free. g_ownersLock
// guards both.
const FileStackLayer* g_layers[kMaxLayers] = {};
ScopedFileLayer* g_owners[kMaxLayers] = {};

// Puts one function in every slot, so a layer sees all operations and tells them apart by the
// request. Being constexpr, it lets the templates be ready before any static constructor runs.
constexpr FileStackLayer MakeTemplate(const FileStackLayer* identity, FileSlot slot) {
  FileStackLayer layer{};
  layer.identity = identity;
  layer.below = nullptr;
  for (auto& s : layer.slots) s = slot;
  return layer;
}

}  // namespace

ScopedFileLayer::ScopedFileLayer(const FileStackLayer* layerTemplate) {
  // Registered before it is reachable: the slots find their owner at once.
  FileStackLayer* record = FileStack::CopyTemplate(layerTemplate);
  {
    std::lock_guard<std::mutex> lock(g_ownersLock);
    int i = 0;
    while (i < kMaxLayers && g_layers[i]) ++i;
    if (i == kMaxLayers) {
      std::fputs("too many test file layers\n", stderr);
      std::abort();
    }
    g_layers[i] = record;
    g_owners[i] = this;
  }
  FileStack::EnsureBuilt();
  // The link down must be in place before the publish, because requests can come through the
  // record as soon as it is on top.
  record->below = FileStack::Top();
  layer_ = record;
  FileStack::PublishTop(record);
}

ScopedFileLayer::~ScopedFileLayer() {
  FileStackLayer* record = layer_;
  // The table entry is cleared only after the pop, so requests find their owner while the layer is
  // still on the stack.
  if (!FileStack::PopLayer(record)) {
    std::fputs("test file layer is not the top of the stack at the end of its scope\n", stderr);
    std::abort();
  }
  std::lock_guard<std::mutex> lock(g_ownersLock);
  for (int i = 0; i < kMaxLayers; ++i) {
    if (g_layers[i] == record) g_layers[i] = nullptr, g_owners[i] = nullptr;
  }
}

// Gives null for a layer not in the table; the Slot functions then just pass the request on. The
// lock covers only the lookup, not the file operation that follows.
ScopedFileLayer* ScopedFileLayer::Owner(const FileStackLayer* layer) {
  std::lock_guard<std::mutex> lock(g_ownersLock);
  for (int i = 0; i < kMaxLayers; ++i) {
    if (g_layers[i] == layer) return g_owners[i];
  }
  return nullptr;
}

// --- Counting ---------------------------------------------------------------

constinit const FileStackLayer CountingFileLayer::kTemplate =
    MakeTemplate(&CountingFileLayer::kTemplate, &CountingFileLayer::Slot);

CountingFileLayer::CountingFileLayer() : ScopedFileLayer(&kTemplate) {}
CountingFileLayer::~CountingFileLayer() = default;

uint32_t CountingFileLayer::Calls(uint32_t operation) const {
  const uint32_t slot = FileSlotForOp(operation);
  return slot < kFileSlotCount ? calls_[slot].load() : 0;
}

void CountingFileLayer::Reset() {
  for (auto& c : calls_) c = 0;
  bytesRead_ = 0;
  bytesWritten_ = 0;
  last_ = nullptr;
}

bool CountingFileLayer::Slot(FileStackLayer* layer, FileRequest* request) {
  auto* self = static_cast<CountingFileLayer*>(Owner(layer));
  const uint32_t slot = FileSlotForOp(request->operation);
  if (self && slot < kFileSlotCount) {
    // Counted before the call, so failed calls are included, whereas bytes are added only after
    // success.
    self->calls_[slot].fetch_add(1, std::memory_order_relaxed);
    self->last_.store(request, std::memory_order_relaxed);
  }
  const bool ok = FileStack::PassThrough(layer, request);
  if (self && ok) {
    const uint32_t op = request->operation;
    if (op == kFileOpRead || op == kFileOpReadAt) self->bytesRead_.fetch_add(request->count, std::memory_order_relaxed);
    if (op == kFileOpWrite || op == kFileOpWriteAt)
      self->bytesWritten_.fetch_add(request->count, std::memory_order_relaxed);
  }
  return ok;
}

// --- Faults -----------------------------------------------------------------

constinit const FileStackLayer FaultFileLayer::kTemplate =
    MakeTemplate(&FaultFileLayer::kTemplate, &FaultFileLayer::Slot);

FaultFileLayer::FaultFileLayer() : ScopedFileLayer(&kTemplate) {}
FaultFileLayer::~FaultFileLayer() = default;

// Counts Read and ReadAt together: 1 fails the next one, 0 switches the fault off.
void FaultFileLayer::FailNthRead(uint32_t n) { readCountdown_ = n; }
void FaultFileLayer::FailNthWrite(uint32_t n, uint32_t bytesWritten) {
  // Set before the countdown, so that a write on another thread that trips it already finds the
  // right partial size. FailNth stores its code first for the same reason.
  partialWrite_ = bytesWritten;
  writeCountdown_ = n;
}
void FaultFileLayer::FailNth(uint32_t operation, uint32_t n, uint32_t code) {
  const uint32_t slot = FileSlotForOp(operation);
  if (slot >= kFileSlotCount) return;
  code_[slot] = code;
  countdown_[slot] = n;
}
void FaultFileLayer::LimitReads(uint32_t maxBytes) { readLimit_ = maxBytes; }

// Counts a call down; true when this call is the one that fails.
static bool CountDown(std::atomic<uint32_t>& countdown) {
  // Starting from 3, the third call gets true and the counter then rests at 0, so each arming
  // fails one call. The exchange lets just one thread take the step from 1 to 0; a failed exchange
  // reloads the value and tries again.
  uint32_t value = countdown.load();
  while (value != 0) {
    if (countdown.compare_exchange_weak(value, value - 1)) return value == 1;
  }
  return false;
}

bool FaultFileLayer::Slot(FileStackLayer* layer, FileRequest* request) {
  auto* self = static_cast<FaultFileLayer*>(Owner(layer));
  if (!self) return FileStack::PassThrough(layer, request);
  const uint32_t op = request->operation;
  const uint32_t slot = FileSlotForOp(op);
  // Checked first, so a read or write failed here does not use up the read or write countdown
  // below.
  if (slot < kFileSlotCount && CountDown(self->countdown_[slot])) {
    self->injected_.fetch_add(1);
    ErrorContext::SetLastError(self->code_[slot].load());
    return false;
  }
  if (op == kFileOpRead || op == kFileOpReadAt) {
    if (CountDown(self->readCountdown_)) {
      self->injected_.fetch_add(1);
      request->count = 0;
      ErrorContext::SetLastError(kErrorReadFailed);
      return false;
    }
    const uint32_t limit = self->readLimit_.load();
    // A longer read is shortened, not failed: with a limit of 10, a 100-byte read goes down as 10
    // bytes.
    if (limit != 0 && request->count > limit) request->count = limit;
  }
  if ((op == kFileOpWrite || op == kFileOpWriteAt) && CountDown(self->writeCountdown_)) {
    self->injected_.fetch_add(1);
    const uint32_t wanted = request->count;
    // Never more than was asked for. With a partial size of 30, a 100-byte write sends 30 bytes
    // down, reports a count of 30 and still fails.
    const uint32_t partial = self->partialWrite_.load() < wanted ? self->partialWrite_.load() : wanted;
    request->count = partial;
    if (partial != 0 && !FileStack::PassThrough(layer, request)) request->count = 0;
    // Set after the partial write, so it replaces any error code left by the layers below.
    ErrorContext::SetLastError(kErrorWriteFailed);
    return false;
  }
  return FileStack::PassThrough(layer, request);
}

// --- Kill points ------------------------------------------------------------

constinit const FileStackLayer KillFileLayer::kTemplate = MakeTemplate(&KillFileLayer::kTemplate, &KillFileLayer::Slot);

KillFileLayer::KillFileLayer() : ScopedFileLayer(&kTemplate) {}
KillFileLayer::~KillFileLayer() = default;

// Counts from now: after 10 changes, 3 arms change 13. Change numbers start at 1, so a stored 0
// matches none and disarms it.
void KillFileLayer::KillAtChange(uint64_t n) { killAt_ = n == 0 ? 0 : changes_.load() + n; }

// An open counts whatever its mode, since only the operation code is looked at.
bool KillFileLayer::IsChange(uint32_t operation) {
  switch (operation) {
    case kFileOpOpen:
    case kFileOpWrite:
    case kFileOpWriteAt:
    case kFileOpFlush:
    case kFileOpSetEndOfFile:
    case kFileOpSetInfo:
    case kFileOpMove:
    case kFileOpCopy:
    case kFileOpDelete:
    case kFileOpCreateDirectory:
    case kFileOpRemoveDirectory:
      return true;
    default:
      return false;
  }
}

bool KillFileLayer::Slot(FileStackLayer* layer, FileRequest* request) {
  auto* self = static_cast<KillFileLayer*>(Owner(layer));
  if (self && IsChange(request->operation)) {
    const uint64_t number = self->changes_.fetch_add(1) + 1;
    if (number == self->killAt_.load()) {
      // The kill comes before the request is passed on, so the chosen change is not carried out.
      // SIGKILL cannot be caught: no destructors or exit handlers run, and buffered data is not
      // flushed.
      kill(getpid(), SIGKILL);
      // Keeps this thread from going on to PassThrough before the signal takes effect.
      for (;;) pause();
    }
  }
  return FileStack::PassThrough(layer, request);
}

}  // namespace TestSupport
