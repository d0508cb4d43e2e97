#pragma once
// 32-bit atomic counters (full barriers) and the call-once guard.

#include <atomic>
#include <cstdint>

namespace Corvane {

using AtomicCounter = std::atomic<int32_t>;

namespace Atomic {
inline int32_t Increment(AtomicCounter& c) { return c.fetch_add(1, std::memory_order_seq_cst) + 1; }
inline int32_t Decrement(AtomicCounter& c) { return c.fetch_sub(1, std::memory_order_seq_cst) - 1; }
}  // namespace Atomic

struct CallOnceGuard {
  std::atomic<uint8_t> done{0};
  std::atomic<int32_t> entries{0};
};

// The first caller runs fn(arg); every other caller returns once it finished.
void CallOnce(CallOnceGuard& guard, void (*fn)(void*), void* arg);

}  // namespace Corvane
