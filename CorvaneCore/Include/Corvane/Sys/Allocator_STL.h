#pragma once
// The allocator of the system's containers: every element block goes through
// the core allocator.

#include <cstddef>
#include <cstdint>

#include "Corvane/Sys/Memory.h"

namespace Corvane {

template <class T>
class Allocator_STL {
 public:
  using value_type = T;

  Allocator_STL() noexcept = default;
  template <class U>
  Allocator_STL(const Allocator_STL<U>&) noexcept {}

  T* allocate(std::size_t n) {
    // An element count whose byte size does not fit is passed on as the
    // largest size, which the allocator refuses with its message.
    uint64_t bytes = n > UINT64_MAX / sizeof(T) ? UINT64_MAX : uint64_t{n} * sizeof(T);
    if constexpr (alignof(T) > Memory::kHeaderSize) {
      return static_cast<T*>(Memory::AllocateAligned(bytes, alignof(T), 0, "Allocator_STL", 71, ""));
    } else {
      return static_cast<T*>(Memory::Allocate(bytes, 0, "Allocator_STL", 71, ""));
    }
  }
  void deallocate(T* p, std::size_t) noexcept { Memory::Free(p, 0, "Allocator_STL", 90, ""); }

  template <class U>
  bool operator==(const Allocator_STL<U>&) const noexcept {
    return true;
  }
};

}  // namespace Corvane
