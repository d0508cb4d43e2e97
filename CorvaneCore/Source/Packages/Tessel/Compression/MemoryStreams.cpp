/*
 * Moves bytes between a caller's buffer and a coder through a position that only goes forward. The
 * reference count governs the stream object alone; the buffer stays the caller's and must outlive
 * it. Reads shrink to what is left, while output that does not fit is refused whole and sets a
 * flag that stays set.
 */
#include "Compression/MemoryStreams.h"

#include <cstring>

namespace Corvane {

int32_t MemoryStreamBase::QueryInterface(const InterfaceId& iid, void** object) {
  if (iid == kIidUnknown) {
    *object = this;
    AddRef();
    return kStreamOk;
  }
  *object = nullptr;
  return kStreamNoInterface;
}

uint32_t MemoryStreamBase::AddRef() { return ++references_; }

uint32_t MemoryStreamBase::Release() {
  // The count is a plain integer, so one stream must not be shared between threads without
  // locking.
  uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

CInStreamMemory* CInStreamMemory::Create(const void* buffer, uint64_t size) {
  return new CInStreamMemory(buffer, size);
}

int32_t CInStreamMemory::Read(void* data, uint32_t size, uint32_t* processed) {
  // With 2 bytes left a request for 5 yields 2; at the end it yields 0, still with kStreamOk.
  uint64_t n = size_ - position_;
  if (n > size) n = size;
  if (n) std::memcpy(data, buffer_ + position_, static_cast<size_t>(n));
  position_ += n;
  if (processed) *processed = static_cast<uint32_t>(n);
  return kStreamOk;
}

COutStreamMemory* COutStreamMemory::Create(void* buffer, uint64_t capacity) {
  return new COutStreamMemory(buffer, capacity);
}

int32_t COutStreamMemory::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  // Comparing with the remaining room avoids the wrap that position_ + size could have.
  if (size > capacity_ - position_) {
    overflow_ = true;
    return kStreamFail;
  }
  if (size) std::memcpy(buffer_ + position_, data, size);
  position_ += size;
  if (processed) *processed = size;
  return kStreamOk;
}

int32_t COutStreamMemory::WriteRepeated(uint8_t value, uint64_t count) {
  if (count > capacity_ - position_) {
    overflow_ = true;
    return kStreamFail;
  }
  if (count) std::memset(buffer_ + position_, value, static_cast<size_t>(count));
  position_ += count;
  return kStreamOk;
}

bool COutStreamMemory::Advance(uint64_t count) {
  if (count > capacity_ - position_) {
    overflow_ = true;
    return false;
  }
  position_ += count;
  return true;
}

}  // namespace Corvane
