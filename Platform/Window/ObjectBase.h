#pragma once
// The layer's reference-counted objects (private).

#include <atomic>
#include <cstdint>

#include "Platform/Window/Objects.h"

namespace Platform::Window::Internal {

std::atomic<int64_t>& LiveObjects();
// The injected failure for the kind, consumed, or S_OK.
HRESULT TakeObjectFault(ObjectFault fault);

// Counts references for every interface the object has; the last Release
// deletes it. The object starts with one reference.
template <class... Interfaces>
class Object : public Interfaces... {
 public:
  Object() { LiveObjects()++; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() { LiveObjects()--; }

  // Answers `self` as the interface asked for when it is among `ids`.
  HRESULT Answer(void** out, void* self) {
    if (!out) return E_POINTER;
    *out = self;
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<uint32_t> references_{1};
};

}  // namespace Platform::Window::Internal
