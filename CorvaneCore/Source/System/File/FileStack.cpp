// The file stack: top pointer, bootstrap, the null and throttle layers, and
// stack management.

#include "Corvane/Sys/FileStack.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Corvane/Sys/Atomic.h"
#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/Time.h"
#include "File/FileMemory.h"

namespace Corvane::FileStack {
namespace {

// Puts one function in every slot, so any operation with a slot reaches it. Being constexpr, it
// lets the templates be constant-initialised, before any constructor runs.
constexpr FileStackLayer MakeUniform(const FileStackLayer* identity, FileSlot slot) {
  FileStackLayer layer{};
  layer.identity = identity;
  layer.below = nullptr;
  for (auto& s : layer.slots) s = slot;
  return layer;
}

bool NullSlot(FileStackLayer*, FileRequest*);
bool NullShutdown(FileStackLayer*, FileRequest*);
bool ThrottledTransfer(FileStackLayer* layer, FileRequest* request);

// Constant-initialised, so a file call from any static initialiser finds a
// complete bootstrap record.
extern const FileStackLayer g_bootstrap;
constinit const FileStackLayer g_bootstrap = MakeUniform(&g_bootstrap, &Bootstrap);

// The cast only gives the pointer the type of g_top. The object is const and must not be written,
// which is why ResolveSlots and ResolveSlot leave it alone.
FileStackLayer* BootstrapRecord() { return const_cast<FileStackLayer*>(&g_bootstrap); }
// Holds the bootstrap record before the first use, a heap copy of a layer while the stack is up,
// and null after Shutdown.
constinit std::atomic<FileStackLayer*> g_top{const_cast<FileStackLayer*>(&g_bootstrap)};
CallOnceGuard g_buildOnce;
std::atomic<FileStackLayer*> g_native{nullptr};
std::atomic<const FileStackLayer*> g_streamingTemplate{nullptr};

bool NullSlot(FileStackLayer*, FileRequest*) { return false; }
bool NullShutdown(FileStackLayer*, FileRequest*) { return true; }

// Throttle: transfers paced to 56888 bytes per second.
constexpr double kThrottleBytesPerSecond = 56888.0;
std::atomic<uint32_t> g_throttleLatencyMs{0};
// Nanoseconds by which throttled transfers are ahead of the allowed rate; negative means credit
// from slow ones. All throttled layers share it.
std::atomic<int64_t> g_throttleDebtNs{0};

int64_t WallClockNs() { return Time::GetSystemTime(); }

void SleepMs(int64_t ms) {
  // For example, 2500 ms becomes 2 s and 500000000 ns. nanosleep writes the unslept rest back into
  // the same variable, so a sleep broken by a signal resumes instead of starting over.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

bool ThrottledTransfer(FileStackLayer* layer, FileRequest* request) {
  const int64_t start = WallClockNs();
  const bool result = PassThrough(layer, request);
  const int64_t elapsed = WallClockNs() - start;
  // Slept after elapsed was taken, so the latency comes on top of the pacing and earns no credit.
  if (uint32_t latency = g_throttleLatencyMs.load(std::memory_order_relaxed); latency > 0) SleepMs(latency);
  // count is read after the transfer, when it holds what the layers below left there. 56888 bytes
  // are due 1 s; if the transfer took 0.2 s, 800000000 ns of debt is added, and from a zero
  // balance the code sleeps 800 ms.
  const int64_t due = static_cast<int64_t>(static_cast<double>(request->count) * 1e9 / kThrottleBytesPerSecond);
  int64_t debt = g_throttleDebtNs.load(std::memory_order_relaxed) + due - elapsed;
  // Credit is capped at one second, so after a slow spell at most about 56888 bytes pass unpaced.
  // Debt up to 10 ms is carried forward, not slept. Above that only whole milliseconds are paid:
  // 12345678 ns sleeps 12 ms and keeps 345678.
  if (debt < -1000000000) {
    debt = -1000000000;
  } else if (debt > 10000000) {
    const int64_t ms = debt / 1000000;
    SleepMs(ms);
    debt -= ms * 1000000;
  }
  g_throttleDebtNs.store(debt, std::memory_order_relaxed);
  return result;
}

// Only the two read operations are paced; writes and the rest go straight to the layer below.
constexpr FileStackLayer MakeThrottle() {
  FileStackLayer layer = MakeUniform(&FileStack_Throttle, &PassThrough);
  layer.slots[FileSlotForOp(kFileOpRead)] = &ThrottledTransfer;
  layer.slots[FileSlotForOp(kFileOpReadAt)] = &ThrottledTransfer;
  layer.slots[FileSlotForOp(kFileOpShutdown)] = &NullShutdown;
  return layer;
}

// Bottom of the stack: every operation that gets this far fails, except shutdown, which succeeds.
constexpr FileStackLayer MakeNull() {
  FileStackLayer layer = MakeUniform(&FileStack_Null, &NullSlot);
  layer.slots[FileSlotForOp(kFileOpShutdown)] = &NullShutdown;
  return layer;
}

void ResolveSlotsOf(FileStackLayer* top) {
  // An empty slot forwards the request to the layer below, the same as a
  // slot that a layer leaves to its neighbour.
  for (auto& slot : top->slots) {
    // One function serves every slot because PassThrough works out the slot again from the
    // request. This writes to the layer, so it needs a heap copy, not a const template.
    if (!slot) slot = &PassThrough;
  }
}

void Build(void*) {
  FileStackLayer* null = CopyTemplate(&FileStack_Null);
  FileStackLayer* native = CopyTemplate(&FileStack_Win32);
  native->below = null;
  ResolveSlotsOf(native);
  g_native.store(native, std::memory_order_release);
  // Published only now, complete: no caller ever sees the null layer on top.
  FileStackLayer* expected = BootstrapRecord();
  // Swaps only if the bootstrap record is still on top, so a Shutdown that has already set the top
  // to null is not undone.
  g_top.compare_exchange_strong(expected, native, std::memory_order_acq_rel);
}

// The module "Corvane::File": one use held for the life of the process
// image; modules that still touch files while they shut down declare a
// dependency on it, so the stack outlives them.
struct UseFile {
  UseFile() {
    Using::Acquire("Corvane::File");
    Using::SetShutdownRoutine("Corvane::File", &Shutdown);
    Using::AddDependency("Corvane::File", "Corvane::Memory");
    Using::AddDependency("Corvane::File", "Corvane::ThreadLocalStorage");
  }
  ~UseFile() { Using::Release("Corvane::File"); }
} g_useFile;

}  // namespace

constinit const FileStackLayer FileStack_Null = MakeNull();
constinit const FileStackLayer FileStack_Throttle = MakeThrottle();

FileStackLayer* Top() { return g_top.load(std::memory_order_acquire); }

// Returns false once Shutdown has run, since the top is then null and nothing rebuilds the stack.
bool EnsureBuilt() {
  if (Top() == BootstrapRecord()) CallOnce(g_buildOnce, &Build, nullptr);
  FileStackLayer* top = Top();
  return top != nullptr && top != BootstrapRecord();
}

// Sits in every slot of the bootstrap record. The first call builds the stack; a caller that
// loaded the old top just before the swap also lands here and finds the build done. Both forward
// to the native layer, and a null top means the stack has been shut down.
bool Bootstrap(FileStackLayer*, FileRequest* request) {
  CallOnce(g_buildOnce, &Build, nullptr);
  FileStackLayer* native = g_native.load(std::memory_order_acquire);
  if (!native || Top() == nullptr) return false;
  return CallSlot(native, request);
}

// Never returns null. PopLayer and Shutdown release layers with std::free, so the allocation here
// must stay malloc.
FileStackLayer* CopyTemplate(const FileStackLayer* layerTemplate) {
  auto* layer = static_cast<FileStackLayer*>(std::malloc(sizeof(FileStackLayer)));
  if (!layer) {
    std::fputs("allocation failed\n", stderr);
    std::abort();
  }
  std::memcpy(layer, layerTemplate, sizeof(FileStackLayer));
  // The template's address is the key that FindLayer compares.
  layer->identity = layerTemplate;
  layer->below = nullptr;
  return layer;
}

void PublishTop(FileStackLayer* layer) { g_top.store(layer, std::memory_order_release); }

// The layer is linked and its slots filled before it is published, because other threads may call
// through it at once. Keep the returned pointer for PopLayer.
FileStackLayer* PushLayer(const FileStackLayer* layerTemplate) {
  if (!EnsureBuilt()) return nullptr;
  FileStackLayer* layer = CopyTemplate(layerTemplate);
  layer->below = Top();
  ResolveSlotsOf(layer);
  PublishTop(layer);
  return layer;
}

// Succeeds only for the current top layer; one deeper in the stack is left alone. After true the
// memory is gone and the pointer must not be used.
bool PopLayer(FileStackLayer* layer) {
  FileStackLayer* expected = layer;
  if (!layer || !g_top.compare_exchange_strong(expected, layer->below, std::memory_order_acq_rel)) return false;
  std::free(layer);
  return true;
}

void ResolveSlots() {
  FileStackLayer* top = Top();
  if (top && top != BootstrapRecord()) ResolveSlotsOf(top);
}

// Returns the top layer, not the slot, or null when the operation has no slot.
FileStackLayer* ResolveSlot(uint32_t operation) {
  FileStackLayer* top = Top();
  if (!top || top == BootstrapRecord()) return top;
  const uint32_t slot = FileSlotForOp(operation);
  if (slot >= kFileSlotCount) return nullptr;
  if (!top->slots[slot]) top->slots[slot] = &PassThrough;
  return top;
}

void SetStreamingTemplate(const FileStackLayer* streamingTemplate) {
  g_streamingTemplate.store(streamingTemplate, std::memory_order_release);
}

FileStackLayer* FindLayer(const FileStackLayer* layerTemplate) {
  if (!layerTemplate) return nullptr;
  for (FileStackLayer* layer = Top(); layer && layer != BootstrapRecord(); layer = layer->below) {
    if (layer->identity == layerTemplate) return layer;
  }
  return nullptr;
}

FileStackLayer* FindStreamingLayer() { return FindLayer(g_streamingTemplate.load(std::memory_order_acquire)); }

void Shutdown() {
  // Taking the top away first makes later calls fail in CallSlot and a second Shutdown return
  // early. The shutdown request must then go to the saved pointer, as Dispatch would find null.
  FileStackLayer* top = g_top.exchange(nullptr, std::memory_order_acq_rel);
  if (!top) return;
  if (top == BootstrapRecord()) return;
  FileRequest request{};
  request.operation = kFileOpShutdown;
  CallSlot(top, &request);
  while (top) {
    // Read before the free, since the link lives in the block being released.
    FileStackLayer* below = top->below;
    std::free(top);
    top = below;
  }
}

bool PassThrough(FileStackLayer* layer, FileRequest* request) {
  FileStackLayer* below = layer->below;
  if (!below) return false;
  const uint32_t slot = FileSlotForOp(request->operation);
  if (slot >= kFileSlotCount || !below->slots[slot]) return false;
  // Passes below, not layer, so the called function continues from its own place in the stack.
  return below->slots[slot](below, request);
}

bool CallSlot(FileStackLayer* layer, FileRequest* request) {
  if (!layer) return false;
  const uint32_t slot = FileSlotForOp(request->operation);
  if (request->operation < 8 || slot >= kFileSlotCount || !layer->slots[slot]) return false;
  return layer->slots[slot](layer, request);
}

bool Dispatch(FileRequest* request) { return CallSlot(Top(), request); }

// The extra bytes follow the record in the same zeroed block, so a single FreeHandle releases
// both. The system handle becomes -1 because the zero fill would leave 0, which can be a real
// descriptor.
FileHandle* AllocateHandle(size_t extraBytes) {
  auto* handle = static_cast<FileHandle*>(FileMemory::AllocateZeroed(sizeof(FileHandle) + extraBytes));
  handle->systemHandle = -1;
  return handle;
}

void FreeHandle(FileHandle* handle) { FileMemory::Free(handle); }

void SetThrottleLatency(uint32_t milliseconds) { g_throttleLatencyMs.store(milliseconds, std::memory_order_relaxed); }

}  // namespace Corvane::FileStack
