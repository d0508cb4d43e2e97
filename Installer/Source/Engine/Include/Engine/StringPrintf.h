#pragma once
// The engine's printf: typed arguments checked against every conversion of
// the format, so a format that comes from a data file (a translator's text)
// can reorder its arguments ("%2$s ... %1$d") but can never read what the
// call did not pass. A conversion that names a missing argument, wants
// another kind of argument, or is "%n" or uses "*" is copied to the output
// as it stands and reads nothing.
//
//   std::string text = StringPrintf("%s has %d files", name, count);
//
// Results hold at most kFormattedTextMax bytes; a longer result is cut at a
// character boundary, so a cut never leaves half a UTF-8 sequence behind.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// Longest formatted text: what fits a 4096-byte buffer with its terminator.
inline constexpr size_t kFormattedTextMax = 4095;

// One argument of StringPrintf, with its kind. Holds views only: it lives
// for the duration of one call.
class FormatArgument {
 public:
  enum class Kind : uint8_t { kNone, kSigned, kUnsigned, kFloat, kText, kWideText, kPointer };

  FormatArgument() = default;

  template <class T>
  requires std::is_integral_v<T> FormatArgument(T value) {  // NOLINT: implicit by design
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      signed_ = value;
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = value;
    }
    wide_ = sizeof(T) > 4;
  }
  template <class T>
  requires std::is_enum_v<T> FormatArgument(T value) : FormatArgument(static_cast<std::underlying_type_t<T>>(value)) {}
  FormatArgument(double value) : kind_(Kind::kFloat), float_(value) {}
  FormatArgument(float value) : kind_(Kind::kFloat), float_(value) {}

  FormatArgument(const char* text)
      : kind_(Kind::kText), text_(text), length_(text ? std::char_traits<char>::length(text) : 0), fromPointer_(true) {}
  FormatArgument(char* text) : FormatArgument(static_cast<const char*>(text)) {}
  FormatArgument(const std::string& text) : kind_(Kind::kText), text_(text.data()), length_(text.size()) {}
  FormatArgument(std::string_view text) : kind_(Kind::kText), text_(text.data()), length_(text.size()) {}
  FormatArgument(const char16_t* text)
      : kind_(Kind::kWideText),
        wideText_(text),
        length_(text ? std::char_traits<char16_t>::length(text) : 0),
        fromPointer_(true) {}
  FormatArgument(char16_t* text) : FormatArgument(static_cast<const char16_t*>(text)) {}
  FormatArgument(const std::u16string& text) : kind_(Kind::kWideText), wideText_(text.data()), length_(text.size()) {}
  FormatArgument(std::u16string_view text) : kind_(Kind::kWideText), wideText_(text.data()), length_(text.size()) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, char16_t>)
      FormatArgument(T* pointer)
      : kind_(Kind::kPointer), pointer_(pointer) {}
  FormatArgument(std::nullptr_t) : kind_(Kind::kPointer), pointer_(nullptr) {}

  Kind GetKind() const { return kind_; }
  bool IsWide() const { return wide_; }  // an integer of more than 32 bits
  int64_t Signed() const { return signed_; }
  uint64_t Unsigned() const { return unsigned_; }
  double Float() const { return float_; }
  // Null for a null text pointer.
  const char* Text() const { return text_; }
  const char16_t* WideText() const { return wideText_; }
  size_t Length() const { return length_; }
  // The address a "%p" shows: the pointer, or a text given by pointer.
  const void* Address() const;
  bool HasAddress() const { return kind_ == Kind::kPointer || fromPointer_; }

 private:
  Kind kind_ = Kind::kNone;
  bool wide_ = false;
  union {
    int64_t signed_ = 0;
    uint64_t unsigned_;
    double float_;
    const char* text_;
    const char16_t* wideText_;
    const void* pointer_;
  };
  size_t length_ = 0;
  bool fromPointer_ = false;
};

// Formats with the checked arguments; the format ends at its first NUL.
std::string FormatWithArguments(std::string_view format, std::span<const FormatArgument> arguments);

template <class... Args>
std::string StringPrintf(std::string_view format, const Args&... args) {
  const FormatArgument list[sizeof...(Args) + 1] = {FormatArgument(args)..., FormatArgument()};
  return FormatWithArguments(format, std::span<const FormatArgument>(list, sizeof...(Args)));
}

// Cuts a text to at most `limit` bytes without splitting a UTF-8 sequence
// (a malformed tail is cut at the limit itself).
void CutAtCharacter(std::string& text, size_t limit = kFormattedTextMax);
