#include "Memory/StackedAllocator.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/Module.h"
#include "Corvane/Sys/Mutex.h"

namespace Corvane::Memory {
namespace {

constexpr const char* kSource = "StackedAllocator";

// Writes without allocating: the heap may be what failed.
[[noreturn]] void Fatal(const char* message) {
  ssize_t ignored = ::write(2, message, std::strlen(message));
  ignored = ::write(2, "\n", 1);
  (void)ignored;
  std::abort();
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// ---------------------------------------------------------------------------
// The allocator's lock. The layers beneath it keep no shared state of their
// own (the run-time heap is thread-safe), so ordinary requests hold it shared
// and run side by side; tearing the stack down, and a fork, hold it
// exclusively and so wait for every request in flight. Both modes are
// re-entrant on one thread (a Free through the stack asks GetSize through the
// stack). Shared entry costs one atomic add on a counter that is, in the
// common case, private to the thread's cache line. The lock is
// constant-initialised and lives as long as the process, so requests that
// race with the teardown find it intact.

thread_local uint32_t t_sharedDepth = 0;
thread_local uint32_t t_shard = UINT32_MAX;
thread_local char t_threadToken;

inline uintptr_t ThreadToken() { return reinterpret_cast<uintptr_t>(&t_threadToken); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

class AllocatorLock {
 public:
  static constexpr uint32_t kShards = 64;

  void EnterShared() {
    if (t_sharedDepth++ > 0) return;
    if (exclusiveOwner_.load(std::memory_order_relaxed) == ThreadToken()) return;
    std::atomic<uint32_t>& readers = shards_[Shard()].readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (exclusive_.load(std::memory_order_seq_cst) == 0) return;
      // An exclusive holder is coming or there: step aside until it is done.
      readers.fetch_sub(1, std::memory_order_seq_cst);
      uint32_t state;
      while ((state = exclusive_.load(std::memory_order_acquire)) != 0) FutexWait(&exclusive_, state);
    }
  }

  void LeaveShared() {
    if (--t_sharedDepth > 0) return;
    if (exclusiveOwner_.load(std::memory_order_relaxed) == ThreadToken()) return;
    shards_[t_shard].readers.fetch_sub(1, std::memory_order_release);
  }

  void EnterExclusive() {
    uintptr_t self = ThreadToken();
    if (exclusiveOwner_.load(std::memory_order_relaxed) == self) {
      ++exclusiveDepth_;
      return;
    }
    uint32_t expected = 0;
    while (!exclusive_.compare_exchange_weak(expected, 1, std::memory_order_seq_cst)) {
      FutexWait(&exclusive_, expected);
      expected = 0;
    }
    exclusiveOwner_.store(self, std::memory_order_relaxed);
    exclusiveDepth_ = 1;
    // Wait for the requests in flight; this thread's own, if it is inside
    // one, stays counted.
    uint32_t own = t_sharedDepth > 0 ? 1 : 0;
    for (int round = 0; SharedHolders() != own; ++round) {
      if (round < 1000) {
        CpuRelax();
      } else {
        sched_yield();
      }
    }
  }

  void LeaveExclusive() {
    if (--exclusiveDepth_ > 0) return;
    exclusiveOwner_.store(0, std::memory_order_relaxed);
    exclusive_.store(0, std::memory_order_seq_cst);
    FutexWakeAll(&exclusive_);
  }

 private:
  uint32_t Shard() {
    if (t_shard == UINT32_MAX) t_shard = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    return t_shard;
  }

  uint32_t SharedHolders() const {
    uint32_t total = 0;
    for (const Shard_& s : shards_) total += s.readers.load(std::memory_order_seq_cst);
    return total;
  }

  struct alignas(64) Shard_ {
    std::atomic<uint32_t> readers{0};
  };
  Shard_ shards_[kShards];
  std::atomic<uint32_t> nextShard_{0};
  alignas(64) std::atomic<uint32_t> exclusive_{0};  // 1 while held or wanted
  std::atomic<uintptr_t> exclusiveOwner_{0};
  uint32_t exclusiveDepth_ = 0;  // touched only by the exclusive holder
};

constinit AllocatorLock g_lock;
// Set under the lock when the stack is torn down; requests that were already
// on their way wait for the lock and then find it set instead of freed layers.
std::atomic<bool> g_stackGone{false};

// ---------------------------------------------------------------------------
// The process-wide stacks. Every stack the process has used stays in the table
// for good: a block remembers the number of the stack that made it, and its
// free, resize and size go back to that stack even after a layer was pushed
// or popped. Number 0 is the default stack, whose work the public calls do
// themselves (the fast path below); g_current names the stack new blocks come
// from and is changed only by publishing a whole stack.

constexpr uint32_t kMaxStacks = 65536;
constexpr uint32_t kDefaultStack = 0;
constexpr uint32_t kStackLazy = 0xFFFFFFFEu;  // not built: the first request builds it
constexpr uint32_t kStackGone = 0xFFFFFFFFu;  // torn down

constinit std::atomic<AllocatorLayer*> g_stacks[kMaxStacks] = {};
constinit std::atomic<uint32_t> g_stackCount{0};
constinit std::atomic<uint32_t> g_current{kStackLazy};

enum BuildState : int { kNotBuilt, kBuilding, kBuilt, kTornDown };
constinit std::atomic<int> g_buildState{kNotBuilt};

void DropBuilderUse() { Using::Release("Corvane::Memory"); }
void ForkPrepare() { g_lock.EnterExclusive(); }
void ForkParent() { g_lock.LeaveExclusive(); }

// The first request of the process builds the stack. That happens during
// static initialisation on the main thread; late callers on other threads wait.
void BuildStackOnce() {
  int expected = kNotBuilt;
  if (g_buildState.compare_exchange_strong(expected, kBuilding, std::memory_order_acq_rel)) {
    Using::Acquire("Corvane::Memory");
    g_stacks[kDefaultStack].store(BuildDefaultStack(), std::memory_order_relaxed);
    g_stackCount.store(1, std::memory_order_relaxed);
    g_current.store(kDefaultStack, std::memory_order_release);
    g_buildState.store(kBuilt, std::memory_order_release);
    // These may allocate themselves, so only once the stack serves requests.
    std::atexit(&DropBuilderUse);
    // A fork while another thread holds the lock must not leave the child's
    // allocator locked forever.
    pthread_atfork(&ForkPrepare, &ForkParent, &ForkParent);
    return;
  }
  while (g_buildState.load(std::memory_order_acquire) == kBuilding) sched_yield();
}

// The stack new blocks come from, built on first use; kStackGone after the
// teardown.
inline uint32_t CurrentStack() {
  uint32_t current = g_current.load(std::memory_order_acquire);
  if (current == kStackLazy) {
    BuildStackOnce();
    current = g_current.load(std::memory_order_acquire);
  }
  return current;
}

inline AllocatorLayer* TopOf(uint32_t stack) {
  return stack < kMaxStacks ? g_stacks[stack].load(std::memory_order_acquire) : nullptr;
}

// ---------------------------------------------------------------------------
// HeapLayer: the run-time heap.

constexpr uint64_t kHeapLimit = uint64_t{1} << 32;

bool HeapAllocate(AllocatorLayer*, AllocatorRequest* r) {
  if (r->size >= kHeapLimit) Fatal("malloc cannot allocate a block this big");
  r->pointer = std::malloc(r->size);
  return r->pointer != nullptr;
}

bool HeapGetSize(AllocatorLayer*, AllocatorRequest* r) {
  r->size = UINT64_MAX;  // -1: the heap does not tell
  return true;
}

bool HeapFree(AllocatorLayer*, AllocatorRequest* r) {
  r->oldSize = -1;
  std::free(r->pointer);
  return r->pointer != nullptr;
}

bool HeapReallocate(AllocatorLayer*, AllocatorRequest* r) {
  if (r->size >= kHeapLimit) Fatal("realloc cannot allocate a block this big");
  r->oldSize = -1;
  r->oldPointer = r->pointer;
  void* p = std::realloc(r->pointer, r->size);
  if (p == nullptr) return false;
  r->pointer = p;
  return true;
}

bool ReturnTrue(AllocatorLayer*, AllocatorRequest*) { return true; }

// ---------------------------------------------------------------------------
// SizeHeaderLayer: 16 bytes in front of every block hold the size the caller
// asked for, the distance back to the start of the heap block (16, or more
// for blocks aligned beyond 16 bytes) and the number of the stack that made
// the block (written by the public calls; 0 for the default stack). Heap
// blocks are 16-byte aligned, so every block handed out is too.

struct BlockHeader {
  uint64_t size;
  uint32_t offset;
  uint32_t stack;
};
static_assert(sizeof(BlockHeader) == kHeaderSize);

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

void* PlaceBlock(void* raw, uint64_t size, uint64_t alignment) {
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + kHeaderSize;
  uintptr_t block = (start + (alignment - 1)) & ~uintptr_t(alignment - 1);
  BlockHeader* h = reinterpret_cast<BlockHeader*>(block) - 1;
  h->size = size;
  // Below 2^32: larger alignments make the request too big for the heap.
  h->offset = static_cast<uint32_t>(block - reinterpret_cast<uintptr_t>(raw));
  h->stack = kDefaultStack;
  return reinterpret_cast<void*>(block);
}

uint64_t EffectiveAlignment(uint64_t alignment) {
  if (alignment <= kHeaderSize) return kHeaderSize;
  if ((alignment & (alignment - 1)) != 0) Fatal("allocation alignment is not a power of two");
  return alignment;
}

bool SizeHeaderAllocate(AllocatorLayer* layer, AllocatorRequest* r) {
  uint64_t size = r->size;
  uint64_t alignment = EffectiveAlignment(r->alignment);
  // A 16-byte aligned heap block leaves the aligned address at most
  // `alignment` bytes in, header included.
  r->size = SaturatingAdd(size, alignment);
  bool ok = Forward(layer, r);
  r->size = size;
  if (!ok) return false;
  r->pointer = PlaceBlock(r->pointer, size, alignment);
  return true;
}

bool SizeHeaderGetSize(AllocatorLayer*, AllocatorRequest* r) {
  if (r->pointer == nullptr) return false;
  r->size = HeaderOf(r->pointer)->size;
  return true;
}

bool SizeHeaderFree(AllocatorLayer* layer, AllocatorRequest* r) {
  void* block = r->pointer;
  BlockHeader* h = HeaderOf(block);
  uint64_t size = h->size;
  r->pointer = static_cast<char*>(block) - h->offset;
  bool ok = Forward(layer, r);
  r->pointer = block;
  r->oldSize = static_cast<int64_t>(size);
  return ok;
}

bool SizeHeaderReallocate(AllocatorLayer* layer, AllocatorRequest* r) {
  void* block = r->pointer;
  uint64_t size = r->size;
  uint64_t oldSize = 0;
  uint64_t offset = kHeaderSize;
  if (block != nullptr) {
    oldSize = HeaderOf(block)->size;
    offset = HeaderOf(block)->offset;
  }
  if (offset != kHeaderSize) {
    // Over-aligned block: the run-time heap cannot resize it in place without
    // losing the placement, so move it into an ordinary block.
    AllocatorRequest a = *r;
    a.op = kOpAllocate;
    a.size = SaturatingAdd(size, kHeaderSize);
    a.pointer = nullptr;
    if (!Forward(layer, &a)) return false;
    void* moved = PlaceBlock(a.pointer, size, kHeaderSize);
    std::memcpy(moved, block, oldSize < size ? oldSize : size);
    AllocatorRequest f = *r;
    f.op = kOpFree;
    f.pointer = static_cast<char*>(block) - offset;
    Forward(layer, &f);
    r->pointer = moved;
    r->oldPointer = block;
    r->oldSize = static_cast<int64_t>(oldSize);
    return true;
  }
  r->pointer = block ? static_cast<char*>(block) - kHeaderSize : nullptr;
  r->size = SaturatingAdd(size, kHeaderSize);
  bool ok = Forward(layer, r);
  r->size = size;
  if (!ok) {
    r->pointer = block;
    return false;
  }
  r->pointer = PlaceBlock(r->pointer, size, kHeaderSize);
  r->oldPointer = r->oldPointer ? static_cast<char*>(r->oldPointer) + kHeaderSize : nullptr;
  r->oldSize = static_cast<int64_t>(oldSize);
  return true;
}

// ---------------------------------------------------------------------------
// DebugFillLayer: zero fill on request, and debug patterns for flag 0x04.

inline void Fill(void* at, int value, uint64_t count) {
  if (count >= (uint64_t{1} << 32)) Fatal("MemFill currently cannot handle a block this big");
  std::memset(at, value, count);
}

void FillNew(void* at, uint32_t flags, uint64_t count) {
  if (flags & kZeroFill) {
    Fill(at, 0, count);
  } else if (flags & kDebugFill) {
    Fill(at, 0xDD, count);
  }
}

bool DebugFillAllocate(AllocatorLayer* layer, AllocatorRequest* r) {
  if (!Forward(layer, r)) return false;
  FillNew(r->pointer, r->flags, r->size);
  return true;
}

bool DebugFillFree(AllocatorLayer* layer, AllocatorRequest* r) {
  // The size is only needed for the fill, so it is only asked for then.
  if ((r->flags & kDebugFill) && r->pointer != nullptr) Fill(r->pointer, 0xBB, GetSize(r->pointer));
  return Forward(layer, r);
}

bool DebugFillReallocate(AllocatorLayer* layer, AllocatorRequest* r) {
  if (!Forward(layer, r)) return false;
  if (r->oldSize >= 0 && r->size > static_cast<uint64_t>(r->oldSize)) {
    FillNew(static_cast<char*>(r->pointer) + r->oldSize, r->flags, r->size - static_cast<uint64_t>(r->oldSize));
  }
  return true;
}

// ---------------------------------------------------------------------------
// LockLayer: every request under the one lock.

bool Locked(AllocatorLayer* layer, AllocatorRequest* r) {
  g_lock.EnterShared();
  bool ok = !g_stackGone.load(std::memory_order_relaxed) && Forward(layer, r);
  g_lock.LeaveShared();
  return ok;
}

bool LockShutdown(AllocatorLayer* layer, AllocatorRequest* r) {
  g_lock.EnterExclusive();
  bool ok = Forward(layer, r);
  g_lock.LeaveExclusive();
  return ok;
}

// ---------------------------------------------------------------------------
// Module wiring.

Mutex g_allocatorStacksLock;

void ShutdownAllocatorStacks() { Mutex::Destroy(g_allocatorStacksLock); }

struct MemoryRegistration {
  MemoryRegistration() {
    Using::Acquire("Corvane::Memory");
    Using::SetShutdownRoutine("Corvane::Memory", &Memory::Shutdown);
    Using::AddDependency("Corvane::Memory", "Corvane::Debug");
    Using::Acquire("Corvane::AllocatorStacks");
    Mutex::Create(g_allocatorStacksLock);
    Using::SetShutdownRoutine("Corvane::AllocatorStacks", &ShutdownAllocatorStacks);
    Using::AddDependency("Corvane::AllocatorStacks", "Corvane::Memory");
  }
  ~MemoryRegistration() {
    Using::Release("Corvane::AllocatorStacks");
    Using::Release("Corvane::Memory");
  }
};

MemoryRegistration g_registration;
Using::ScopedUse g_secondUse("Corvane::Memory");

}  // namespace

// ---------------------------------------------------------------------------
// Templates and stack building.

const AllocatorLayer kHeapLayer = {
    &kHeapLayer, nullptr, {&HeapAllocate, &HeapGetSize, &HeapFree, &HeapReallocate, &ReturnTrue}};
const AllocatorLayer kSizeHeaderLayer = {
    &kSizeHeaderLayer,
    nullptr,
    {&SizeHeaderAllocate, &SizeHeaderGetSize, &SizeHeaderFree, &SizeHeaderReallocate, nullptr}};
const AllocatorLayer kDebugFillLayer = {
    &kDebugFillLayer, nullptr, {&DebugFillAllocate, nullptr, &DebugFillFree, &DebugFillReallocate, nullptr}};
const AllocatorLayer kLockLayer = {&kLockLayer, nullptr, {&Locked, &Locked, &Locked, &Locked, &LockShutdown}};

namespace {
bool NoLayerBeneath(AllocatorLayer*, AllocatorRequest*) { return false; }
}  // namespace

AllocatorLayer* PushLayer(AllocatorLayer* top, const AllocatorLayer& layerTemplate) {
  auto* layer = static_cast<AllocatorLayer*>(std::malloc(sizeof(AllocatorLayer)));
  if (layer == nullptr) Fatal("allocation failed");
  *layer = layerTemplate;
  layer->next = top;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (layer->slots[i] == nullptr) layer->slots[i] = top ? top->slots[i] : &NoLayerBeneath;
  }
  return layer;
}

AllocatorLayer* BuildDefaultStack() {
  AllocatorLayer* top = nullptr;
  top = PushLayer(top, kHeapLayer);
  top = PushLayer(top, kSizeHeaderLayer);
  top = PushLayer(top, kDebugFillLayer);
  top = PushLayer(top, kLockLayer);
  return top;
}

void ReleaseStack(AllocatorLayer* top) {
  while (top != nullptr) {
    AllocatorLayer* next = top->next;
    std::free(top);
    top = next;
  }
}

// ---------------------------------------------------------------------------
// Pushing and popping layers of the process-wide stack.

namespace {
uint32_t Publish(AllocatorLayer* top) {
  const uint32_t number = g_stackCount.load(std::memory_order_relaxed);
  if (number >= kMaxStacks) Fatal("allocator: too many layer changes");
  g_stacks[number].store(top, std::memory_order_release);
  g_stackCount.store(number + 1, std::memory_order_relaxed);
  g_current.store(number, std::memory_order_release);
  return number;
}

// Numbers of the stacks in the table, by their top record.
uint32_t NumberOf(AllocatorLayer* top) {
  const uint32_t count = g_stackCount.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i) {
    if (g_stacks[i].load(std::memory_order_relaxed) == top) return i;
  }
  return kStackGone;
}
}  // namespace

AllocatorLayer* PushProcessLayer(const AllocatorLayer& layerTemplate) {
  ScopedLock changing(g_allocatorStacksLock);
  const uint32_t current = CurrentStack();
  if (current == kStackGone) Fatal("allocation failed");
  AllocatorLayer* layer = PushLayer(TopOf(current), layerTemplate);
  Publish(layer);
  return layer;
}

bool PopProcessLayer(AllocatorLayer* layer) {
  ScopedLock changing(g_allocatorStacksLock);
  const uint32_t current = CurrentStack();
  if (current == kStackGone || layer == nullptr || TopOf(current) != layer || current == kDefaultStack) return false;
  // The stack beneath is one the table already holds: the one the layer was
  // pushed onto. The layer's record stays, serving the blocks it made.
  const uint32_t beneath = NumberOf(layer->next);
  if (beneath == kStackGone) return false;
  g_current.store(beneath, std::memory_order_release);
  return true;
}

uint32_t CurrentStackNumber() { return CurrentStack(); }

uint32_t StackNumberOf(const void* block) { return HeaderOf(const_cast<void*>(block))->stack; }

// ---------------------------------------------------------------------------
// Public operations. On the default stack, with no debug fill asked for, the
// calls do the size header's and the heap's work themselves: the same bytes
// and answers as the walk through the four layers, without the walk and
// without the lock round trip. Everything else walks the stack that made the
// block (or, for new blocks, the current one).

namespace {

constexpr uint64_t kFastLimit = kMaxRequest;  // larger requests take the walk, which reports them

[[gnu::noinline]] void* WalkAllocate(uint64_t size, uint64_t alignment, uint32_t flags, const char* file, uint32_t line,
                                     const char* tag) {
  const uint32_t stack = CurrentStack();
  AllocatorRequest r;
  r.op = kOpAllocate;
  r.size = size;
  r.flags = flags;
  r.file = file;
  r.line = line;
  r.tag = tag;
  r.alignment = alignment;
  if (!Dispatch(TopOf(stack), &r)) Fatal("allocation failed");
  HeaderOf(r.pointer)->stack = stack;
  return r.pointer;
}

// A block freed after the stack is torn down is dropped: its layers are gone
// and the process is ending. Threads still finishing at exit do that; the
// table keeps their blocks reachable, so a leak check at exit does not count
// memory its owner did give back.
constexpr size_t kKeptAfterTeardown = 4096;
std::atomic<void*> g_keptAfterTeardown[kKeptAfterTeardown];
std::atomic<size_t> g_keptCount{0};

void KeepAfterTeardown(void* block) {
  const size_t i = g_keptCount.fetch_add(1, std::memory_order_relaxed);
  if (i < kKeptAfterTeardown) g_keptAfterTeardown[i].store(block, std::memory_order_relaxed);
}

[[gnu::noinline]] void WalkFree(void* block, uint32_t flags, const char* file, uint32_t line, const char* tag) {
  AllocatorLayer* top = TopOf(HeaderOf(block)->stack);
  if (top == nullptr) {
    KeepAfterTeardown(block);
    return;
  }
  AllocatorRequest r;
  r.op = kOpFree;
  r.pointer = block;
  r.flags = flags;
  r.file = file;
  r.line = line;
  r.tag = tag;
  // Torn down while this request waited for the lock.
  if (!Dispatch(top, &r) && g_stackGone.load(std::memory_order_relaxed)) KeepAfterTeardown(block);
}

[[gnu::noinline]] void* WalkReallocate(void* block, uint64_t newSize, uint32_t flags, const char* file, uint32_t line,
                                       const char* tag) {
  const uint32_t current = CurrentStack();
  const uint32_t stack = block != nullptr && current != kStackGone ? HeaderOf(block)->stack : current;
  AllocatorRequest r;
  r.op = kOpReallocate;
  r.size = newSize;
  r.pointer = block;
  r.flags = flags;
  r.file = file;
  r.line = line;
  r.tag = tag;
  if (current == kStackGone || !Dispatch(TopOf(stack), &r)) Fatal("reallocation failed");
  HeaderOf(r.pointer)->stack = stack;
  return r.pointer;
}

}  // namespace

void* Allocate(uint64_t size, uint32_t flags, const char* file, uint32_t line, const char* tag) {
  if (g_current.load(std::memory_order_acquire) == kDefaultStack && (flags & kDebugFill) == 0 && size < kFastLimit)
      [[likely]] {
    void* raw = std::malloc(size + kHeaderSize);
    if (raw == nullptr) [[unlikely]]
      Fatal("allocation failed");
    auto* h = static_cast<BlockHeader*>(raw);
    h->size = size;
    h->offset = kHeaderSize;
    h->stack = kDefaultStack;
    if (flags & kZeroFill) std::memset(h + 1, 0, size);
    return h + 1;
  }
  return WalkAllocate(size, 0, flags, file, line, tag);
}

void* AllocateAligned(uint64_t size, uint64_t alignment, uint32_t flags, const char* file, uint32_t line,
                      const char* tag) {
  if (alignment <= kHeaderSize) return Allocate(size, flags, file, line, tag);
  return WalkAllocate(size, alignment, flags, file, line, tag);
}

void Free(void* block, uint32_t flags, const char* file, uint32_t line, const char* tag) {
  if (block == nullptr) return;
  const uint32_t current = g_current.load(std::memory_order_acquire);
  if (current == kStackGone) [[unlikely]] {
    KeepAfterTeardown(block);
    return;
  }
  const BlockHeader* h = HeaderOf(block);
  if (h->stack == kDefaultStack && (flags & kDebugFill) == 0) [[likely]] {
    std::free(static_cast<char*>(block) - h->offset);
    return;
  }
  WalkFree(block, flags, file, line, tag);
}

void* Reallocate(void* block, uint64_t newSize, uint32_t flags, const char* file, uint32_t line, const char* tag) {
  if (block == nullptr) {
    if (g_current.load(std::memory_order_acquire) == kDefaultStack && (flags & kDebugFill) == 0) {
      return Allocate(newSize, flags, file, line, tag);
    }
    return WalkReallocate(block, newSize, flags, file, line, tag);
  }
  BlockHeader* h = HeaderOf(block);
  if (h->stack == kDefaultStack && h->offset == kHeaderSize && (flags & kDebugFill) == 0 && newSize < kFastLimit &&
      g_current.load(std::memory_order_acquire) != kStackGone) [[likely]] {
    const uint64_t oldSize = h->size;
    void* raw = std::realloc(h, newSize + kHeaderSize);
    if (raw == nullptr) [[unlikely]]
      Fatal("reallocation failed");
    h = static_cast<BlockHeader*>(raw);
    h->size = newSize;
    if ((flags & kZeroFill) && newSize > oldSize)
      std::memset(reinterpret_cast<char*>(h + 1) + oldSize, 0, newSize - oldSize);
    return h + 1;
  }
  return WalkReallocate(block, newSize, flags, file, line, tag);
}

uint64_t GetSize(const void* block) {
  const uint32_t current = g_current.load(std::memory_order_acquire);
  if (block != nullptr && current != kStackGone) {
    const BlockHeader* h = HeaderOf(const_cast<void*>(block));
    if (h->stack == kDefaultStack) [[likely]]
      return h->size;
  }
  AllocatorRequest r;
  r.op = kOpGetSize;
  r.pointer = const_cast<void*>(block);
  r.file = kSource;
  r.line = 264;
  AllocatorLayer* top =
      current == kStackGone ? nullptr : TopOf(block ? HeaderOf(const_cast<void*>(block))->stack : current);
  if (!Dispatch(top, &r)) Fatal("get size failed");
  return r.size;
}

void Shutdown() {
  g_lock.EnterExclusive();
  const uint32_t current = g_current.exchange(kStackGone, std::memory_order_acq_rel);
  g_buildState.store(kTornDown, std::memory_order_release);
  if (current < kMaxStacks) {
    AllocatorRequest r;
    r.op = kOpShutdown;
    r.file = kSource;
    Dispatch(TopOf(current), &r);
    g_stackGone.store(true, std::memory_order_relaxed);
    // Only the default stack's records go back: a pushed layer's record may
    // still be in use by a request above the lock. Nothing dispatches to the
    // table any more; it keeps the pushed records reachable.
    ReleaseStack(g_stacks[kDefaultStack].exchange(nullptr, std::memory_order_acq_rel));
  }
  g_lock.LeaveExclusive();
}

void* AllocateUntagged(uint64_t size) { return Allocate(size, 0, kSource, 140, ""); }
void* AllocateUntagged(uint64_t size, uint32_t flags) { return Allocate(size, flags, kSource, 145, ""); }
void FreeUntagged(void* block) { Free(block, 0, kSource, 178, ""); }
void FreeUntagged(void* block, uint32_t flags) { Free(block, flags, kSource, 183, ""); }
bool FreeThunk(void* block) {
  FreeUntagged(block);
  return true;
}

void* CMalloc(size_t size, const char* file, uint32_t line) { return Allocate(size, 0, file, line, "malloc"); }

void* CCalloc(size_t count, size_t size, const char* file, uint32_t line) {
  uint64_t total;
  if (__builtin_mul_overflow(uint64_t{count}, uint64_t{size}, &total)) total = UINT64_MAX;
  return Allocate(total, kZeroFill, file, line, "calloc");
}

void* CRealloc(void* block, size_t size, uint32_t line) { return Reallocate(block, size, 0, kSource, line, "realloc"); }

void CFree(void* block, const char* file, uint32_t line) { Free(block, 0, file, line, "free"); }

}  // namespace Corvane::Memory

// ---------------------------------------------------------------------------
// Tagged allocation.

namespace Corvane {

void* TaggedNew(size_t size, uint32_t flags, const char* file, uint32_t line, const char* tag) {
  return Memory::Allocate(size, flags | Memory::kFromOperatorNew, file, line, tag);
}

void TaggedDelete(void* block, uint32_t flags, const char* file, uint32_t line, const char* tag) {
  Memory::Free(block, flags | Memory::kFromOperatorNew, file, line, tag);
}

}  // namespace Corvane

void* operator new(size_t size, const Corvane::AllocationTag& t) {
  return Corvane::TaggedNew(size, t.flags, t.file, t.line, t.tag);
}
void* operator new[](size_t size, const Corvane::AllocationTag& t) {
  return Corvane::TaggedNew(size, t.flags, t.file, t.line, t.tag);
}
void operator delete(void* block, const Corvane::AllocationTag& t) noexcept {
  Corvane::TaggedDelete(block, t.flags, t.file, t.line, t.tag);
}
void operator delete[](void* block, const Corvane::AllocationTag& t) noexcept {
  Corvane::TaggedDelete(block, t.flags, t.file, t.line, t.tag);
}
