// Memory layer (0x004): a unit's file is a growable byte buffer.

#include <cstdlib>
#include <cstring>

#include "IO/IOLayers.h"
#include "Tessel/IO/IOUnit.h"

namespace System_Tessel {

MemoryBuffer::~MemoryBuffer() { std::free(data_); }

// Grows by at least half to keep repeated appends cheap: with capacity 32768, a size of 32769
// allocates 49152, while 100000 allocates exactly that. Shrinking keeps the memory. Growing may
// move the data, so pointers from Data() don't survive it.
void MemoryBuffer::Resize(uint64_t size) {
  if (size > capacity_) {
    uint64_t grown = capacity_ + capacity_ / 2;
    uint64_t capacity = size > grown ? size : grown;
    auto* data = static_cast<uint8_t*>(std::realloc(data_, capacity ? capacity : 1));
    if (!data) std::abort();
    data_ = data;
    capacity_ = capacity;
  }
  // Bytes beyond the old size read as zeroes, also after a shrink and regrow.
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  size_ = size;
}

// The caller takes over the memory and must release it with std::free. The buffer is left empty
// and can grow again from null.
uint8_t* MemoryBuffer::Detach() {
  uint8_t* data = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return data;
}

namespace {

constexpr uint64_t kMemoryLimit = uint64_t{1} << 32;  // memory files stay below 4 GiB
constexpr uint64_t kDefaultSize = 0x8000;

struct MemoryHolder {
  MemoryBuffer* buffer;  // first: IOUnit::GetMemoryBuffer reads it
  bool owned;
};

MemoryBuffer* BufferOf(IORequest* r) {
  auto* holder = static_cast<MemoryHolder*>(r->unit->memoryHolder);
  return holder ? holder->buffer : nullptr;
}

// Only a buffer created here is marked as owned; MemClose leaves a caller's buffer and its
// contents alone.
bool MemOpen(IOLayer*, IORequest* r) {
  auto* holder = new MemoryHolder;
  if (r->buffer) {
    holder->buffer = static_cast<MemoryBuffer*>(r->buffer);
    holder->owned = false;
  } else {
    holder->buffer = new MemoryBuffer(kDefaultSize);
    holder->owned = true;
  }
  r->unit->memoryHolder = holder;
  r->unit->position = 0;
  return true;
}

bool MemClose(IOLayer*, IORequest* r) {
  auto* holder = static_cast<MemoryHolder*>(r->unit->memoryHolder);
  if (holder) {
    if (holder->owned) delete holder->buffer;
    delete holder;
    r->unit->memoryHolder = nullptr;
  }
  return true;
}

bool MemRead(IOLayer*, IORequest* r) {
  MemoryBuffer* b = BufferOf(r);
  // Reading exactly at the end succeeds with 0 bytes, but one byte further fails. In a 100-byte
  // file, position 100 is valid and 101 is not.
  if (!b || r->position < 0 || static_cast<uint64_t>(r->position) > b->Size()) return false;
  uint64_t left = b->Size() - static_cast<uint64_t>(r->position);
  if (r->count > left) r->count = static_cast<uint32_t>(left);
  if (r->count) std::memcpy(r->buffer, b->Data() + r->position, r->count);
  return true;
}

bool MemWrite(IOLayer*, IORequest* r) {
  MemoryBuffer* b = BufferOf(r);
  if (!b || r->position < 0) return false;
  uint64_t end = static_cast<uint64_t>(r->position) + r->count;
  if (end >= kMemoryLimit) return false;
  // A gap between the old end and the position is zeroed by Resize. Even an empty write extends
  // the file: position 50 with count 0 turns 10 bytes into 50.
  if (end > b->Size()) b->Resize(end);
  if (r->count) std::memcpy(b->Data() + r->position, r->buffer, r->count);
  return true;
}

bool MemGetSize(IOLayer*, IORequest* r) {
  MemoryBuffer* b = BufferOf(r);
  if (!b) return false;
  // The size travels back in the position field, where QuerySize picks it up.
  r->position = static_cast<int64_t>(b->Size());
  return true;
}

bool MemSetSize(IOLayer*, IORequest* r) {
  MemoryBuffer* b = BufferOf(r);
  if (!b || r->position < 0 || static_cast<uint64_t>(r->position) >= kMemoryLimit) return false;
  b->Resize(static_cast<uint64_t>(r->position));
  return true;
}

// Nothing to flush: a memory file is always complete.
bool MemFlush(IOLayer*, IORequest*) { return true; }

const IOLayer kMemoryTemplate = {
    kLayerMemory,
    nullptr,
    {MemOpen, MemClose, MemRead, MemWrite, MemFlush, MemGetSize, MemSetSize, nullptr, nullptr, nullptr}};

}  // namespace

const IOLayer& MemoryLayerTemplate() { return kMemoryTemplate; }

}  // namespace System_Tessel
