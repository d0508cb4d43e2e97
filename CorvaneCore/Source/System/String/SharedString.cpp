// Shared text handles of the symbol tables.

#include "Corvane/Sys/SharedString.h"

#include <cstring>

#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/String.h"

namespace Corvane {

SharedString SharedString::FromText(const char* text) {
  const size_t len = String::Length(text);
  // [count u32][characters][terminator]: length + 8 bytes keeps the count aligned.
  auto* block = static_cast<uint32_t*>(Memory::Allocate(len + 8, 0, "StackedAllocator", 140, "SharedString"));
  // The returned handle owns this first reference.
  block[0] = 1;
  char* chars = reinterpret_cast<char*>(block + 1);
  if (len) std::memcpy(chars, text, len);
  chars[len] = 0;
  SharedString s;
  s.block_ = block;
  s.chars_ = chars;
  return s;
}

// No block is attached, so the handle counts and frees nothing, and text must outlive it.
SharedString SharedString::BorrowText(const char* text) {
  SharedString s;
  s.chars_ = text;
  return s;
}

SharedString SharedString::BorrowString(const std::string& text) { return BorrowText(text.c_str()); }

// The count sits in the block both handles share and is raised here by hand; a matching Release
// gives the reference back.
SharedString SharedString::Copy(const SharedString& other) {
  if (other.block_) ++other.block_[0];
  return other;
}

// Frees the block with the last reference. Both pointers are cleared, so a second Release on the
// same handle does nothing.
void SharedString::Release() {
  if (block_ && --block_[0] == 0) Memory::Free(block_, 0, "StackedAllocator", 140, "SharedString");
  block_ = nullptr;
  chars_ = nullptr;
}

uint32_t SharedString::RefCount() const { return block_ ? block_[0] : 0; }

// Compares the text, so handles with different blocks can be equal.
bool SharedString::operator==(const SharedString& o) const { return std::strcmp(CStr(), o.CStr()) == 0; }
bool SharedString::operator<(const SharedString& o) const { return std::strcmp(CStr(), o.CStr()) < 0; }

}  // namespace Corvane
