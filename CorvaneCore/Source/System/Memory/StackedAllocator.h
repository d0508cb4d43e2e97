#pragma once
// The allocator's layer stack. Each layer is a record of five operation slots
// copied from a static template; a request names its operation by the byte
// position of its slot (8 + 4 x slot index) and a layer either serves it or
// passes the same request to the layer beneath.

#include <cstdint>

namespace Corvane::Memory {

enum AllocatorOp : uint32_t {
  kOpAllocate = 8,
  kOpGetSize = 12,
  kOpFree = 16,
  kOpReallocate = 20,
  kOpShutdown = 24,
};
constexpr uint32_t kSlotCount = 5;
constexpr uint32_t SlotOf(uint32_t op) { return (op - 8) / 4; }

struct AllocatorRequest {
  uint32_t op = 0;
  uint64_t size = 0;        // requested size; result of GetSize
  void* pointer = nullptr;  // in: the block; out: the new block
  uint32_t flags = 0;
  const char* file = "";
  uint32_t line = 0;
  const char* tag = "";
  int64_t oldSize = -1;        // out of Free and Reallocate; -1 when unknown
  void* oldPointer = nullptr;  // out of Reallocate
  uint64_t alignment = 0;      // Allocate: 0..16 for the ordinary alignment
};

struct AllocatorLayer;
using AllocatorSlot = bool (*)(AllocatorLayer* layer, AllocatorRequest* request);

struct AllocatorLayer {
  const void* identity;  // the template the layer was copied from
  AllocatorLayer* next;  // the layer beneath; null at the bottom
  AllocatorSlot slots[kSlotCount];
};

inline bool Dispatch(AllocatorLayer* layer, AllocatorRequest* r) {
  uint32_t slot = SlotOf(r->op);
  if (layer == nullptr || r->op < 8 || slot >= kSlotCount || (r->op & 3) != 0) return false;
  return layer->slots[slot](layer, r);
}
inline bool Forward(AllocatorLayer* layer, AllocatorRequest* r) { return Dispatch(layer->next, r); }

// Templates of the default stack, bottom to top.
extern const AllocatorLayer kHeapLayer;
extern const AllocatorLayer kSizeHeaderLayer;
extern const AllocatorLayer kDebugFillLayer;
extern const AllocatorLayer kLockLayer;

// A copy of the template (run-time heap record) on top of `top`; empty slots
// take the slot of the same operation from the layer beneath.
AllocatorLayer* PushLayer(AllocatorLayer* top, const AllocatorLayer& layerTemplate);
// The default stack: heap, size header, debug fill, lock.
AllocatorLayer* BuildDefaultStack();
// Returns every layer record of a stack to the run-time heap.
void ReleaseStack(AllocatorLayer* top);

// The process-wide stack. A push puts a copy of the template on top of the
// current stack and publishes the result as a new stack, whole; a pop
// publishes again the stack the layer was pushed onto. Blocks remember the
// stack that made them, and their free, resize and size always go back to it,
// so a pushed layer sees exactly the blocks it made, before and after its pop
// (its record and its slots stay valid for the life of the process).
// A pushed layer hands out the block of the layers beneath unchanged: it may
// fill, count, check or record blocks, but not move them or add bytes in
// front. Pushes and pops may run while other threads allocate; requests that
// started on the old stack finish there.
AllocatorLayer* PushProcessLayer(const AllocatorLayer& layerTemplate);
// False (nothing changes) unless `layer` is the top of the current stack.
bool PopProcessLayer(AllocatorLayer* layer);
// The number of the current stack (0: the default stack) and of the stack
// that made a block.
uint32_t CurrentStackNumber();
uint32_t StackNumberOf(const void* block);

}  // namespace Corvane::Memory
