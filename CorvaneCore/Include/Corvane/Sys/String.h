#pragma once
// Text handling of the core: UTF-8 everywhere, NUL-terminated, in caller-owned
// buffers whose size in bytes is passed. Conversions to and from UTF-16 and
// the ANSI code page (Windows-1252), bounded copy/append/compare/search, and
// the core formatter with numbered arguments ("%2$s").
//
// Almost every function accepts a null text and treats it as documented
// instead of failing.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvane {

// ---------------------------------------------------------------------------
// Memory and hexadecimal helpers
// ---------------------------------------------------------------------------

void MemFill(void* dest, size_t count, uint8_t value);
// Overlapping ranges are moved safely.
void MemCopy(void* dest, const void* source, size_t count);

extern const char kHexDigits[17];      // "0123456789ABCDEF"
extern const uint8_t kHexValues[256];  // '0'-'9' -> 0-9, 'A'-'F'/'a'-'f' -> 10-15, else 0

inline char HexDigit(uint32_t value) { return kHexDigits[value & 0xF]; }
inline uint8_t HexValue(char c) { return kHexValues[static_cast<uint8_t>(c)]; }

namespace String {

// Source length meaning "up to and including the terminator".
constexpr size_t kUntilNul = static_cast<size_t>(-1);

// ---------------------------------------------------------------------------
// Conversions. Sizes are in units of the destination (bytes for UTF-8/ANSI,
// 16-bit units for UTF-16).
//
// ConvertUTF8ToUTF16 status:
//   0  terminator reached (written and counted in unitsWritten, not in bytesRead)
//   1  destination full
//  -1  source used up without a terminator (also for an empty bounded source)
//  -N  a sequence of N bytes would run past the end of a bounded source
// Malformed input (bad continuation, overlong form, encoded surrogate, code
// point above U+10FFFF, stray continuation byte) becomes U+FFFD; decoding
// never reads past the terminator or the given length.
//
// ConvertUTF16ToUTF8 status:
//   0  terminator written
//   1  no room for the terminator
//   N  (2..4, or 1) the next character needs N bytes that do not fit
//  -1  source used up (also a high surrogate in the last unit of a bounded source)
// Partial output is terminated whenever a byte of room is left, but only
// status 0 means the whole text was converted.
// ---------------------------------------------------------------------------
int ConvertUTF8ToUTF16(char16_t* dest, size_t destUnits, const char* source, size_t sourceBytes, size_t* unitsWritten,
                       size_t* bytesRead);
int ConvertUTF16ToUTF8(char* dest, size_t destBytes, const char16_t* source, size_t sourceUnits, size_t* bytesWritten,
                       size_t* unitsRead);
// ConvertUTF16ToUTF8 with kUntilNul and no out arguments; returns the status.
int CopyUTF16ToUTF8(char* dest, size_t destBytes, const char16_t* source);

// Length of a NUL-terminated UTF-16 text; 0 for null.
size_t Length16(const char16_t* text);

// UTF-16 copy of a UTF-8 text for a system call: 300 units inline, heap beyond.
class WideBuffer {
 public:
  static constexpr uint32_t kInlineUnits = 300;
  WideBuffer() = default;
  explicit WideBuffer(const char* text) { Construct(text); }
  ~WideBuffer() { Reset(); }
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;

  // A null text gives the empty text. Always terminated.
  void Construct(const char* text);
  const char16_t* Get() const { return data_; }
  // Units of the text without its terminator.
  size_t Length() const { return Length16(data_); }
  size_t Capacity() const { return count_; }

 private:
  void Reset();
  size_t count_ = 0;  // UTF-8 byte length + 1
  char16_t* data_ = inline_;
  char16_t inline_[kInlineUnits] = {};
};

// ANSI (active code page) copy of a UTF-8 text; "_" for every character the
// code page cannot hold. 300 bytes inline, heap beyond.
class AnsiBuffer {
 public:
  static constexpr uint32_t kInlineBytes = 300;
  AnsiBuffer() = default;
  explicit AnsiBuffer(const char* text) { Construct(text); }
  ~AnsiBuffer() { Reset(); }
  AnsiBuffer(const AnsiBuffer&) = delete;
  AnsiBuffer& operator=(const AnsiBuffer&) = delete;

  void Construct(const char* text);
  const char* Get() const { return data_; }
  size_t Capacity() const { return count_; }

 private:
  void Reset();
  size_t count_ = 0;
  char* data_ = inline_;
  char inline_[kInlineBytes] = {};
};

// Active-code-page text to UTF-8; the status of the UTF-16 -> UTF-8 step
// (0 when the whole text fit). A null text gives "".
int ANSIToUTF8(char* dest, size_t destBytes, const char* ansiText);

// Single code-page conversions (Windows-1252): a byte to its UTF-16 unit, and
// a unit to its byte (0 when the code page has none).
char16_t AnsiToUnit(uint8_t byte);
uint8_t UnitToAnsi(char16_t unit);

// ---------------------------------------------------------------------------
// Bounded text functions. N bounds the bytes examined.
// ---------------------------------------------------------------------------
size_t Length(const char* text);  // 0 for null
// Copies at most size - 1 bytes and terminates; returns the length copied.
// size 0 or null dest: 0, nothing written; null source: dest becomes "".
size_t Copy(char* dest, const char* source, size_t size);
// Appends within size, terminated; returns the resulting length. When dest
// has no terminator within size, returns size and writes nothing.
size_t Append(char* dest, const char* source, size_t size);
// Two-pass packing of texts into one block: with a base, copies the text and
// its terminator to base + offset; always advances offset by length + 1.
// Returns the copy (the text itself without a base); null text: null.
const char* PackInto(char* base, size_t* offset, const char* text);
// Heap copy through the core allocator (free with Memory::Free); null for null.
char* Duplicate(const char* text, const char* file, uint32_t line);
char* Duplicate(const char* text);

int Compare(const char* a, const char* b);  // -1, 0, 1; null first
int CompareN(const char* a, const char* b, size_t n);
int CompareNoCase(const char* a, const char* b);
int CompareNoCaseN(const char* a, const char* b, size_t n);
bool Equal(const char* a, const char* b);  // false when either is null
bool EqualN(const char* a, const char* b, size_t n);
bool EqualNoCase(const char* a, const char* b);
bool EqualNoCaseN(const char* a, const char* b, size_t n);

void ToLowerInPlace(char* text);
void ToUpperInPlace(char* text);
inline char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

const char* FindCharN(const char* text, char c, size_t n);
const char* FindLastChar(const char* text, char c, size_t n);
// Case-sensitive; the occurrence must lie wholly within the first n bytes.
const char* FindSubstringBounded(const char* text, const char* needle, size_t n);
// As above, ignoring ASCII case.
const char* FindSubstring(const char* text, const char* needle, size_t n);
const char* FindSubstringAlt(const char* text, const char* needle, size_t n);
// First space or tab within n bytes.
const char* FindWhitespaceN(size_t n, const char* text);
// '*' any run, '?' one character, '\' takes the next pattern character
// literally; ASCII case ignored.
bool WildcardMatch(const char* text, const char* pattern);

// ---------------------------------------------------------------------------
// The core formatter. printf conversions d i o u x X c C D O U e E f F g G s S
// p P and %%, flags ' ' '#' '+' '-' '0', width and precision as digits,
// "ll" or "I64" for 64-bit integers, and numbered arguments "%N$..." (at most
// 64 directives and 64 arguments). 's' and 'p' take pointer-size
// arguments; 'S' takes a UTF-16 text, 'C' a UTF-16 unit; 'p'/'P' print the
// address in 16 upper-case hex digits. Any error ('*' width, 'h', 'L', a
// single 'l', an unknown conversion, clashing or unreferenced argument
// numbers) gives the empty text and 0. The result is always terminated;
// returns the number of characters written. size 0 writes nothing.
// There is no 'z' or single 'l': pass size_t and long values as 64-bit
// integers with %llu / %lld (or %I64u / %I64d).
// ---------------------------------------------------------------------------
size_t VFormat(char* dest, size_t size, const char* format, va_list args);
size_t Format(char* dest, size_t size, const char* format, ...);
// Formats into a 4096-byte buffer (null format gives "") and returns what the
// callback returns for the text.
using FormatCallback = int (*)(const char* text);
int FormatToCallback(FormatCallback callback, const char* format, ...);

}  // namespace String

// ---------------------------------------------------------------------------
// Orderings for maps keyed by texts.
// ---------------------------------------------------------------------------
struct CStringLess {
  bool operator()(const char* a, const char* b) const { return String::Compare(a, b) < 0; }
};
struct StringLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return String::Compare(a.c_str(), b.c_str()) < 0;
  }
};
struct StringLessNoCase {
  bool operator()(const char* a, const char* b) const { return String::CompareNoCase(a, b) < 0; }
  bool operator()(const std::string& a, const std::string& b) const {
    return String::CompareNoCase(a.c_str(), b.c_str()) < 0;
  }
  struct Reversed {
    bool operator()(const char* a, const char* b) const { return String::CompareNoCase(b, a) < 0; }
    bool operator()(const std::string& a, const std::string& b) const {
      return String::CompareNoCase(b.c_str(), a.c_str()) < 0;
    }
  };
};

}  // namespace Corvane
