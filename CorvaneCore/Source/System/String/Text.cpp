// Bounded text functions and the hexadecimal tables.

#include <cstring>

#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/String.h"

namespace Corvane {

const char kHexDigits[17] = "0123456789ABCDEF";

// The 256 entries cover every value of an unsigned byte, so a lookup needs no range check. A
// character that is not a digit gives 0, the same as '0', and a caller who must tell them apart
// has to check first.
const uint8_t kHexValues[256] = {
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0,
    0, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

namespace {
// The result is unsigned so that bytes above 127 sort after ASCII. Folding goes to upper case,
// which decides the order against signs between the two alphabets: '_' (95) sorts after 'a', which
// becomes 65.
inline uint8_t Fold(char c) { return static_cast<uint8_t>(String::ToUpperAscii(c)); }
}  // namespace

void MemFill(void* dest, size_t count, uint8_t value) {
  if (dest && count) std::memset(dest, value, count);
}

void MemCopy(void* dest, const void* source, size_t count) {
  // memmove allows the two ranges to overlap.
  if (dest && source && count) std::memmove(dest, source, count);
}

namespace String {

size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

// Returns the number of characters written, without the terminator, so cut text is not reported as
// such. Size 0 leaves the destination untouched, and a null source makes it empty.
size_t Copy(char* dest, const char* source, size_t size) {
  if (!dest || size == 0) return 0;
  if (!source) {
    dest[0] = 0;
    return 0;
  }
  size_t i = 0;
  // Stopping at size - 1 keeps a byte for the terminator: with size 4 and "abcdef" the loop ends
  // at i = 3.
  while (i + 1 < size && source[i]) {
    dest[i] = source[i];
    ++i;
  }
  dest[i] = 0;
  return i;
}

size_t Append(char* dest, const char* source, size_t size) {
  if (!dest || size == 0) return 0;
  // The end is searched within size only, so an unterminated buffer is not read beyond it.
  // Returning size marks that case, since a terminated result is at most size - 1 long.
  const void* end = std::memchr(dest, 0, size);
  if (!end) return size;
  const size_t len = static_cast<size_t>(static_cast<const char*>(end) - dest);
  if (!source) return len;
  // The room left is at least 1, so Copy can place its terminator. For "ab" in 8 bytes it is 6, up
  // to five characters are added, and the result is at most 7.
  return len + Copy(dest + len, source, size - len);
}

// Meant for two passes. With a null base it only adds each length plus terminator to the offset;
// the caller then gets a block of that total, sets the offset back and calls again in the same
// order. Nothing here checks the block's size, so the texts must not grow between the passes. Null
// text takes no space.
const char* PackInto(char* base, size_t* offset, const char* text) {
  if (!text || !offset) return nullptr;
  const size_t len = std::strlen(text);
  const char* result = text;
  if (base) {
    char* d = base + *offset;
    std::memmove(d, text, len + 1);
    result = d;
  }
  *offset += len + 1;
  return result;
}

// The copy comes from Memory::Allocate, so it has to go back through Memory::Free. The file and
// line are handed on to the allocator.
char* Duplicate(const char* text, const char* file, uint32_t line) {
  if (!text) return nullptr;
  const size_t len = std::strlen(text);
  char* copy = static_cast<char*>(Memory::Allocate(len + 1, 0, file, line, "String::Duplicate"));
  std::memcpy(copy, text, len + 1);
  return copy;
}

char* Duplicate(const char* text) { return Duplicate(text, "String", 128); }

int Compare(const char* a, const char* b) {
  // Testing for the same pointer first also makes two nulls equal, so the next two lines deal with
  // a single null, which sorts before any text.
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  const int r = std::strcmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int CompareN(const char* a, const char* b, size_t n) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  // The value of strncmp is passed on as it is, so callers may rely on its sign but not on -1 or
  // 1.
  return std::strncmp(a, b, n);
}

int CompareNoCase(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  for (;; ++a, ++b) {
    const uint8_t x = Fold(*a);
    const uint8_t y = Fold(*b);
    // Testing for a difference before the end lets a shorter text sort first, as its terminator 0
    // is below any other byte. If the bytes are equal and 0, both texts have ended.
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

int CompareNoCaseN(const char* a, const char* b, size_t n) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = Fold(a[i]);
    const uint8_t y = Fold(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    if (!x) return 0;
  }
  return 0;
}

// Null equals nothing here, not even another null, although Compare returns 0 for that pair.
bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool EqualN(const char* a, const char* b, size_t n) { return a && b && std::strncmp(a, b, n) == 0; }
bool EqualNoCase(const char* a, const char* b) { return a && b && CompareNoCase(a, b) == 0; }
bool EqualNoCaseN(const char* a, const char* b, size_t n) { return a && b && CompareNoCaseN(a, b, n) == 0; }

void ToLowerInPlace(char* text) {
  for (; text && *text; ++text) *text = ToLowerAscii(*text);
}

void ToUpperInPlace(char* text) {
  for (; text && *text; ++text) *text = ToUpperAscii(*text);
}

const char* FindCharN(const char* text, char c, size_t n) {
  if (!text || c == 0) return nullptr;
  for (size_t i = 0; i < n && text[i]; ++i) {
    if (text[i] == c) return text + i;
  }
  return nullptr;
}

const char* FindLastChar(const char* text, char c, size_t n) {
  if (!text || c == 0) return nullptr;
  const char* found = nullptr;
  for (size_t i = 0; i < n && text[i]; ++i) {
    if (text[i] == c) found = text + i;
  }
  return found;
}

namespace {
template <bool kNoCase>
const char* FindIn(const char* text, const char* needle, size_t n) {
  if (!text || !needle) return nullptr;
  // Cutting the text to n first means a match must lie wholly inside. With n = 10 "Hello World"
  // has 10 usable characters, so "World" at index 6 would need one more and is not found.
  const size_t len = strnlen(text, n);
  const size_t nlen = std::strlen(needle);
  if (nlen > len) return nullptr;
  for (size_t i = 0; i + nlen <= len; ++i) {
    size_t j = 0;
    if (kNoCase) {
      while (j < nlen && Fold(text[i + j]) == Fold(needle[j])) ++j;
    } else {
      while (j < nlen && text[i + j] == needle[j]) ++j;
    }
    // An empty needle arrives here at once with j = 0 and so matches at the start of the text.
    if (j == nlen) return text + i;
  }
  return nullptr;
}
}  // namespace

const char* FindSubstringBounded(const char* text, const char* needle, size_t n) {
  return FindIn<false>(text, needle, n);
}
// Ignores case, as does FindSubstringAlt; FindSubstringBounded is the one that compares exact
// bytes.
const char* FindSubstring(const char* text, const char* needle, size_t n) { return FindIn<true>(text, needle, n); }
const char* FindSubstringAlt(const char* text, const char* needle, size_t n) { return FindIn<true>(text, needle, n); }

const char* FindWhitespaceN(size_t n, const char* text) {
  if (!text || !*text || n < 1) return nullptr;
  for (size_t i = 0; i < n && text[i]; ++i) {
    if (text[i] == ' ' || text[i] == '\t') return text + i;
  }
  return nullptr;
}

// Walks both strings once and remembers just the last '*'. After a mismatch that star takes one
// more character and matching resumes behind it. For "abcbc" and "a*bc" the first try uses up the
// pattern at index 3, so the star grows from nothing to "bc" and the second "bc" matches up to the
// end.
bool WildcardMatch(const char* text, const char* pattern) {
  if (!text || !pattern) return false;
  const char* t = text;
  const char* p = pattern;
  const char* starP = nullptr;  // pattern just after the last '*'
  const char* starT = nullptr;  // text position that '*' last matched up to
  while (*t) {
    if (*p == '*') {
      while (*p == '*') ++p;
      // An earlier star can be forgotten, because giving it more text could not help any match
      // that the newest star cannot reach.
      starP = p;
      starT = t;
      continue;
    }
    if (*p == '?') {
      ++p;
      ++t;
      continue;
    }
    char pc = *p;
    const char* next = p + 1;
    // Reached after the tests for '*' and '?', so an escaped one is compared as a plain character.
    // A backslash that ends the pattern stands for itself.
    if (pc == '\\' && p[1]) {
      pc = p[1];
      next = p + 2;
    }
    // pc is 0 when the pattern has ended while text remains. That is a mismatch and goes to the
    // retry below.
    if (pc && Fold(pc) == Fold(*t)) {
      p = next;
      ++t;
      continue;
    }
    if (!starP) return false;
    p = starP;
    t = ++starT;
  }
  while (*p == '*') ++p;
  // The text is used up, so what remains of the pattern may only have been stars, which can match
  // nothing.
  return *p == 0;
}

}  // namespace String
}  // namespace Corvane
