#pragma once
// Two-word text handle of the symbol tables: either an owned, reference-
// counted copy or a borrowed pointer to someone else's characters. The count
// is not atomic: one shared text is used by one thread at a time.
//
// The handle is a plain value; ownership moves only through the explicit
// operations (Copy raises the count, Release lowers it). `SharedStringRef`
// below wraps it for RAII use in standard containers.

#include <cstdint>
#include <string>

namespace Corvane {

class SharedString {
 public:
  SharedString() = default;

  // Owned copy with count 1; a null text gives an owned empty text.
  static SharedString FromText(const char* text);
  // Borrowed handles: no block, the characters stay the caller's.
  static SharedString BorrowText(const char* text);
  static SharedString BorrowString(const std::string& text);
  // Shares the block and raises its count; a borrowed handle stays borrowed.
  static SharedString Copy(const SharedString& other);

  // Lowers the count and frees the block at zero; nothing for a borrowed or
  // empty handle. The handle is empty afterwards.
  void Release();

  const char* CStr() const { return chars_ ? chars_ : ""; }
  bool IsOwned() const { return block_ != nullptr; }
  bool IsNull() const { return chars_ == nullptr; }
  uint32_t RefCount() const;  // 0 for a borrowed handle

  // Keys compare byte for byte.
  bool operator==(const SharedString& o) const;
  bool operator<(const SharedString& o) const;

 private:
  const char* chars_ = nullptr;
  uint32_t* block_ = nullptr;  // [count][characters][terminator]
};

// RAII holder: copies share, destruction releases.
class SharedStringRef {
 public:
  SharedStringRef() = default;
  explicit SharedStringRef(const char* text) : s_(SharedString::FromText(text)) {}
  // Takes over one reference of `s`.
  static SharedStringRef Adopt(SharedString s) {
    SharedStringRef r;
    r.s_ = s;
    return r;
  }
  static SharedStringRef Borrow(const char* text) { return Adopt(SharedString::BorrowText(text)); }
  SharedStringRef(const SharedStringRef& o) : s_(SharedString::Copy(o.s_)) {}
  SharedStringRef(SharedStringRef&& o) noexcept : s_(o.s_) { o.s_ = SharedString(); }
  SharedStringRef& operator=(const SharedStringRef& o) {
    if (this != &o) {
      SharedString n = SharedString::Copy(o.s_);
      s_.Release();
      s_ = n;
    }
    return *this;
  }
  SharedStringRef& operator=(SharedStringRef&& o) noexcept {
    if (this != &o) {
      s_.Release();
      s_ = o.s_;
      o.s_ = SharedString();
    }
    return *this;
  }
  ~SharedStringRef() { s_.Release(); }

  const char* CStr() const { return s_.CStr(); }
  const SharedString& Get() const { return s_; }
  bool operator==(const SharedStringRef& o) const { return s_ == o.s_; }
  bool operator<(const SharedStringRef& o) const { return s_ < o.s_; }

 private:
  SharedString s_;
};

}  // namespace Corvane
