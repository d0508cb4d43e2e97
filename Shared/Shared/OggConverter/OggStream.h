#pragma once
// The memory source the decoder reads through.

#include <cstddef>
#include <cstdint>

namespace OggDecode {

struct MemoryStream {
  const uint8_t* base;
  uint32_t size;
  uint32_t position;
};

// fread-like: whole elements only.
size_t Read(void* destination, size_t elementSize, size_t count, void* stream);
// 0, or -1 (position kept) for a target before the start or past the end.
int Seek(void* stream, int64_t offset, int origin);
long Tell(void* stream);

}  // namespace OggDecode
