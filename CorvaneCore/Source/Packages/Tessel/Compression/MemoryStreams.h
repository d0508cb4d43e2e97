#pragma once
// Reference-counted memory streams in the shape the LZMA coder interfaces
// use: an input stream over a caller's buffer and an output stream that
// refuses to run past its capacity.

#include <cstddef>
#include <cstdint>

namespace Corvane {

constexpr int32_t kStreamOk = 0;
constexpr int32_t kStreamFail = static_cast<int32_t>(0x80004005);         // E_FAIL
constexpr int32_t kStreamNoInterface = static_cast<int32_t>(0x80004002);  // E_NOINTERFACE

struct InterfaceId {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
  bool operator==(const InterfaceId&) const = default;
};
// {00000000-0000-0000-C000-000000000046}
constexpr InterfaceId kIidUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class MemoryStreamBase {
 public:
  MemoryStreamBase(const MemoryStreamBase&) = delete;
  MemoryStreamBase& operator=(const MemoryStreamBase&) = delete;
  // Answers only the base interface.
  int32_t QueryInterface(const InterfaceId& iid, void** object);
  uint32_t AddRef();
  uint32_t Release();  // deletes the stream at zero

 protected:
  MemoryStreamBase() = default;
  virtual ~MemoryStreamBase() = default;

 private:
  uint32_t references_ = 1;
};

class CInStreamMemory : public MemoryStreamBase {
 public:
  // Starts with one reference.
  static CInStreamMemory* Create(const void* buffer, uint64_t size);
  // Copies min(size, remaining) bytes and advances.
  int32_t Read(void* data, uint32_t size, uint32_t* processed);
  uint64_t Position() const { return position_; }

 private:
  CInStreamMemory(const void* buffer, uint64_t size) : buffer_(static_cast<const uint8_t*>(buffer)), size_(size) {}
  const uint8_t* buffer_;
  uint64_t size_;
  uint64_t position_ = 0;
};

class COutStreamMemory : public MemoryStreamBase {
 public:
  static COutStreamMemory* Create(void* buffer, uint64_t capacity);
  // Copies all bytes and advances, or sets the overflow flag and fails.
  int32_t Write(const void* data, uint32_t size, uint32_t* processed);
  // Writes one byte value count times, with the same overflow rule.
  int32_t WriteRepeated(uint8_t value, uint64_t count);
  uint64_t Position() const { return position_; }
  bool Overflowed() const { return overflow_; }
  // Where the next byte goes and how many still fit, for coders that write
  // into the buffer directly; Advance accounts for what they wrote.
  uint8_t* Cursor() const { return buffer_ + position_; }
  uint64_t Remaining() const { return capacity_ - position_; }
  bool Advance(uint64_t count);

 private:
  COutStreamMemory(void* buffer, uint64_t capacity) : buffer_(static_cast<uint8_t*>(buffer)), capacity_(capacity) {}
  uint8_t* buffer_;
  uint64_t capacity_;
  uint64_t position_ = 0;
  bool overflow_ = false;
};

}  // namespace Corvane
