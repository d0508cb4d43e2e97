// The core formatter: printf with numbered arguments.
//
// Formats may come from localized text files, so every directive is
// parsed and checked here and handed to the C library only in a canonical
// form it defines ("%[-+ #0][width][.precision][ll]conv"); the arguments are
// read from the list by their class, pointers as pointers.

#include <cstdio>
#include <cstring>
#include <string>

#include "Corvane/Sys/String.h"

namespace Corvane::String {
namespace {

constexpr int kMaxDirectives = 64;
constexpr int kMaxArgs = 64;
// Counted in the source text from the '%' through the conversion. The canonical form can be
// longer, as when "%p" becomes "%.16llX": five more characters and the terminator fit in the 8
// spare bytes of work.
constexpr size_t kMaxDirectiveLength = 63;
constexpr unsigned kMaxWidth = 65535;

enum class ArgClass : uint8_t { kNone, kInt32, kInt64, kDouble, kPointer };

struct Directive {
  const char* start;  // the '%'
  const char* end;    // one past the conversion
  int arg;            // 1-based; 0 for "%%"
  char conv;
  bool is64;
  char work[kMaxDirectiveLength + 8];  // canonical form for the C library
};

// Carries no tag of its own: the class recorded for the same argument number tells which member
// was filled.
union ArgValue {
  int32_t i32;
  long long i64;
  double d;
  const void* p;
};

bool IsFlag(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses one directive at p (the '%'); false on any error. `next` is the
// argument number a directive without N$ takes.
bool ParseDirective(const char* p, Directive* directive, int* next) {
  directive->start = p;
  const char* q = p + 1;
  if (*q == '%') {
    directive->end = q + 1;
    directive->arg = 0;
    directive->conv = '%';
    directive->is64 = false;
    std::strcpy(directive->work, "%%");
    return true;
  }
  // Numbered argument, directly after the '%'.
  int arg = 0;
  {
    // Look ahead with a second pointer, because digits mean an argument number only when a '$'
    // follows. For "%05d" the scan stops at 'd', q stays put and the digits are read again as flag
    // and width.
    const char* d = q;
    // The loop bound keeps n from overflowing on long digit runs; it can reach 10009 at most, far
    // above kMaxArgs.
    unsigned n = 0;
    while (IsDigit(*d) && n <= 1000) n = n * 10 + static_cast<unsigned>(*d++ - '0');
    if (d != q && *d == '$') {
      if (n < 1 || n > static_cast<unsigned>(kMaxArgs)) return false;
      arg = static_cast<int>(n);
      q = d + 1;
    }
  }
  // Counting resumes after an explicit number: "%2$s %s %1$d" takes arguments 2, 3 and 1.
  if (arg == 0)
    arg = (*next)++;
  else
    *next = arg + 1;
  // Catches counting past the end too: after "%64$d" a plain "%d" asks for 65, which would index
  // beyond the tables in VFormat.
  if (arg > kMaxArgs) return false;

  char* w = directive->work;
  *w++ = '%';
  // Flags, width, precision: only the canonical order is accepted.
  const auto tooLong = [&] { return q - p >= static_cast<ptrdiff_t>(kMaxDirectiveLength); };
  while (IsFlag(*q)) {
    if (tooLong()) return false;
    *w++ = *q++;
  }
  unsigned width = 0;
  while (IsDigit(*q)) {
    // width is at most 65535 before the multiplication, so the sum cannot overflow ahead of the
    // check.
    width = width * 10 + static_cast<unsigned>(*q - '0');
    if (width > kMaxWidth || tooLong()) return false;
    *w++ = *q++;
  }
  bool hasPrecision = false;
  if (*q == '.') {
    hasPrecision = true;
    *w++ = *q++;
    unsigned precision = 0;
    while (IsDigit(*q)) {
      precision = precision * 10 + static_cast<unsigned>(*q - '0');
      if (precision > kMaxWidth || tooLong()) return false;
      *w++ = *q++;
    }
  }
  bool is64 = false;
  // Both 64-bit prefixes end up as "ll". A single 'l' is left in place and reaches the switch as
  // the conversion, where it is refused.
  if (q[0] == 'l' && q[1] == 'l') {
    is64 = true;
    q += 2;
  } else if (q[0] == 'I' && q[1] == '6' && q[2] == '4') {
    is64 = true;
    q += 3;
  }
  const char conv = *q;
  // The format ended inside the directive; going on would put end past the terminator.
  if (!conv) return false;
  directive->end = q + 1;
  if (static_cast<size_t>(directive->end - p) > kMaxDirectiveLength) return false;
  directive->arg = arg;
  directive->conv = conv;
  directive->is64 = is64;
  switch (conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'D':
    case 'O':
    case 'U': {
      if (is64) {
        *w++ = 'l';
        *w++ = 'l';
      }
      // D, O and U are the platform's spellings of d, o and u.
      *w++ = conv == 'D' ? 'd' : conv == 'O' ? 'o' : conv == 'U' ? 'u' : conv;
      break;
    }
    case 'c':
    case 'C':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 's':
    case 'S':
      // The wide forms become 's' because VFormat converts their text to UTF-8 first; width and
      // precision therefore count bytes.
      if (is64) return false;
      *w++ = (conv == 'C' || conv == 'S') ? 's' : conv;
      break;
    case 'p':
    case 'P':
      if (is64) return false;
      // Sixteen upper-case hex digits, the platform's form of a 64-bit address.
      if (!hasPrecision) {
        *w++ = '.';
        *w++ = '1';
        *w++ = '6';
      }
      *w++ = 'l';
      *w++ = 'l';
      *w++ = 'X';
      break;
    default:
      return false;  // 'h', 'L', a single 'l', '*', 'n', anything else
  }
  *w = 0;
  return true;
}

// Characters (c and C) fall into the default and are read as 32-bit integers, since C promotes
// them to int when they pass through an ellipsis.
ArgClass ClassOf(const Directive& s) {
  switch (s.conv) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      return ArgClass::kDouble;
    case 's':
    case 'S':
    case 'p':
    case 'P':
      return ArgClass::kPointer;
    default:
      return s.is64 ? ArgClass::kInt64 : ArgClass::kInt32;
  }
}

// One unit yields at most three UTF-8 bytes, and a surrogate pair four for its two units, so units
// * 3 + 1 is enough for a bounded conversion. The string is then cut to what was written.
std::string Utf16ToUtf8(const char16_t* text, size_t units) {
  std::string out(units * 3 + 1, '\0');
  size_t written = 0;
  ConvertUTF16ToUTF8(out.data(), out.size(), text, units, &written, nullptr);
  out.resize(written);
  return out;
}

}  // namespace

// Works in three passes: parse the directives and settle a class for each argument, read the
// arguments, then write the text. A bad format is refused before any text is written, leaving ""
// and 0. The result counts the characters stored without the terminator, so cut output returns
// size - 1, not the length snprintf would report.
size_t VFormat(char* dest, size_t size, const char* format, va_list args) {
  if (!dest || size == 0) return 0;
  dest[0] = 0;
  if (!format) return 0;

  Directive directives[kMaxDirectives];
  int count = 0;
  ArgClass classes[kMaxArgs + 1] = {};
  int highest = 0;
  int next = 1;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      ++p;
      continue;
    }
    if (count == kMaxDirectives) return 0;
    Directive& s = directives[count++];
    if (!ParseDirective(p, &s, &next)) return 0;
    p = s.end;
    if (s.arg == 0) continue;
    const ArgClass c = ClassOf(s);
    // An argument is read once, so directives sharing it must agree on its class; "%1$d %1$s" is
    // refused.
    if (classes[s.arg] != ArgClass::kNone && classes[s.arg] != c) return 0;
    classes[s.arg] = c;
    if (s.arg > highest) highest = s.arg;
  }
  ArgValue values[kMaxArgs + 1];
  // va_arg moves through the list in order, so arguments are fetched from 1 upward whatever order
  // the directives name them in.
  for (int i = 1; i <= highest; ++i) {
    switch (classes[i]) {
      case ArgClass::kNone:
        return 0;  // a gap: the list cannot be walked past it
      case ArgClass::kInt32:
        values[i].i32 = va_arg(args, int32_t);
        break;
      case ArgClass::kInt64:
        values[i].i64 = va_arg(args, long long);
        break;
      case ArgClass::kDouble:
        values[i].d = va_arg(args, double);
        break;
      case ArgClass::kPointer:
        values[i].p = va_arg(args, const void*);
        break;
    }
  }

  size_t out = 0;
  const char* p = format;
  // Round k copies the literal text before directive k and then the directive itself; the extra
  // round at k == count copies the tail.
  for (int k = 0; k <= count && out + 1 < size; ++k) {
    const char* literalEnd = k < count ? directives[k].start : p + std::strlen(p);
    while (p < literalEnd && out + 1 < size) dest[out++] = *p++;
    if (k == count || out + 1 >= size) break;
    const Directive& s = directives[k];
    p = s.end;
    char* d = dest + out;
    const size_t room = size - out;
    int n = 0;
    if (s.arg == 0) {
      n = std::snprintf(d, room, "%%");
    } else {
      const ArgValue& v = values[s.arg];
      switch (s.conv) {
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          n = std::snprintf(d, room, s.work, v.d);
          break;
        case 's':
          n = std::snprintf(d, room, s.work, v.p ? static_cast<const char*>(v.p) : "(null)");
          break;
        case 'S': {
          const char16_t* w = static_cast<const char16_t*>(v.p);
          const std::string text = w ? Utf16ToUtf8(w, Length16(w)) : std::string("(null)");
          n = std::snprintf(d, room, s.work, text.c_str());
          break;
        }
        case 'C': {
          const char16_t unit = static_cast<char16_t>(v.i32);
          const std::string text = Utf16ToUtf8(&unit, 1);
          n = std::snprintf(d, room, s.work, text.c_str());
          break;
        }
        case 'p':
        case 'P':
          n = std::snprintf(d, room, s.work, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v.p)));
          break;
        default:
          if (s.is64)
            n = std::snprintf(d, room, s.work, v.i64);
          else
            n = std::snprintf(d, room, s.work, static_cast<int>(v.i32));
          break;
      }
    }
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what it stored, so the step is capped. With size
    // 8 and out 0, a ten-character string advances out by 7 and the loop ends.
    out += static_cast<size_t>(n) < room - 1 ? static_cast<size_t>(n) : room - 1;
  }
  dest[out] = 0;
  return out;
}

size_t Format(char* dest, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = VFormat(dest, size, format, args);
  va_end(args);
  return n;
}

// Text beyond 4095 characters is cut. The buffer lives on this stack frame, so the callback must
// copy what it wants to keep.
int FormatToCallback(FormatCallback callback, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  VFormat(buffer, sizeof buffer, format ? format : "", args);
  va_end(args);
  return callback ? callback(buffer) : 0;
}

}  // namespace Corvane::String
