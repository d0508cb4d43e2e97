// The checked formatter. Each conversion is parsed here; a valid one whose
// argument has the right kind is handed to the core formatter in a
// canonical single-conversion form with exactly that one argument, so the
// core never sees a translator's text as a format.

#include "Engine/StringPrintf.h"

#include <algorithm>
#include <cstring>

#include "Corvane/Sys/String.h"

namespace {

// Widths and precisions beyond this only add bytes past the cut.
constexpr uint32_t kFieldCap = kFormattedTextMax + 5;
// Bytes kept before the cut: enough to see whether it splits a character.
constexpr size_t kKeep = kFormattedTextMax + 4;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Directive {
  size_t end = 0;         // one past the directive
  uint32_t position = 0;  // N of "%N$", 0 when absent
  bool badPosition = false;
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  int32_t width = -1;
  int32_t precision = -1;
  uint32_t sequentialStars = 0;
  bool star = false;
  char conversion = 0;  // 0 at the end of the format
};

uint32_t ReadNumber(std::string_view f, size_t* p) {
  uint64_t n = 0;
  while (*p < f.size() && IsDigit(f[*p])) {
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(f[*p] - '0'), 0xFFFFFFFFu);
    ++*p;
  }
  return static_cast<uint32_t>(n);
}

// A star's own argument number ("*3$") is skipped: stars are refused anyway.
void ReadStar(std::string_view f, size_t* p, Directive* d) {
  d->star = true;
  ++*p;
  size_t q = *p;
  ReadNumber(f, &q);
  if (q > *p && q < f.size() && f[q] == '$')
    *p = q + 1;
  else
    ++d->sequentialStars;
}

Directive Parse(std::string_view f, size_t percent) {
  Directive d;
  size_t p = percent + 1;
  if (p < f.size() && f[p] == '%') {
    d.conversion = '%';
    d.end = p + 1;
    return d;
  }
  {
    size_t q = p;
    const uint32_t n = ReadNumber(f, &q);
    if (q > p && q < f.size() && f[q] == '$') {
      d.position = n;
      d.badPosition = n == 0;
      p = q + 1;
    }
  }
  for (; p < f.size(); ++p) {
    const char c = f[p];
    if (c == '-')
      d.left = true;
    else if (c == '+')
      d.plus = true;
    else if (c == ' ')
      d.space = true;
    else if (c == '#')
      d.alternate = true;
    else if (c == '0')
      d.zero = true;
    else
      break;
  }
  if (p < f.size() && f[p] == '*') {
    ReadStar(f, &p, &d);
  } else if (p < f.size() && IsDigit(f[p])) {
    d.width = static_cast<int32_t>(std::min(ReadNumber(f, &p), kFieldCap));
  }
  if (p < f.size() && f[p] == '.') {
    ++p;
    if (p < f.size() && f[p] == '*')
      ReadStar(f, &p, &d);
    else
      d.precision = static_cast<int32_t>(std::min(ReadNumber(f, &p), kFieldCap));
  }
  // Length modifiers say nothing the typed argument does not already say.
  static const char* const kLengths[] = {"I64", "I32", "hh", "ll", "h", "l", "L", "q", "j", "z", "t", "I"};
  for (const char* m : kLengths) {
    const size_t n = std::strlen(m);
    if (f.compare(p, n, m) == 0) {
      p += n;
      break;
    }
  }
  if (p < f.size()) {
    d.conversion = f[p];
    d.end = p + 1;
  } else {
    d.end = f.size();
  }
  return d;
}

enum class Wants { kNothing, kInteger, kFloat, kText, kAddress, kUnknown };

Wants WantsOf(char conversion) {
  switch (conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'D':
    case 'O':
    case 'U':
    case 'c':
    case 'C':
      return Wants::kInteger;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      return Wants::kFloat;
    case 's':
    case 'S':
      return Wants::kText;
    case 'p':
    case 'P':
      return Wants::kAddress;
    case 'n':
      return Wants::kNothing;
    default:
      return Wants::kUnknown;
  }
}

bool Fits(Wants wants, const FormatArgument& a) {
  using K = FormatArgument::Kind;
  switch (wants) {
    case Wants::kInteger:
      return a.GetKind() == K::kSigned || a.GetKind() == K::kUnsigned;
    case Wants::kFloat:
      return a.GetKind() == K::kFloat;
    case Wants::kText:
      return a.GetKind() == K::kText || a.GetKind() == K::kWideText;
    case Wants::kAddress:
      return a.HasAddress();
    default:
      return false;
  }
}

// "%[flags][width][.precision][ll]<conversion>" for the core formatter.
void CanonicalDirective(const Directive& d, bool wide, char conversion, char* out) {
  char* w = out;
  *w++ = '%';
  if (d.left) *w++ = '-';
  if (d.plus) *w++ = '+';
  if (d.space) *w++ = ' ';
  if (d.alternate) *w++ = '#';
  if (d.zero) *w++ = '0';
  char digits[16];
  if (d.width >= 0) {
    const int n = std::snprintf(digits, sizeof digits, "%d", d.width);
    std::memcpy(w, digits, static_cast<size_t>(n));
    w += n;
  }
  if (d.precision >= 0) {
    const int n = std::snprintf(digits, sizeof digits, ".%d", d.precision);
    std::memcpy(w, digits, static_cast<size_t>(n));
    w += n;
  }
  if (wide) {
    *w++ = 'l';
    *w++ = 'l';
  }
  *w++ = conversion;
  *w = 0;
}

std::string WideToUtf8Text(const char16_t* text, size_t units) {
  std::string out(units * 3 + 1, '\0');
  size_t written = 0;
  Corvane::String::ConvertUTF16ToUTF8(out.data(), out.size(), text, units, &written, nullptr);
  out.resize(written);
  return out;
}

void AppendText(std::string& out, const Directive& d, const FormatArgument& a) {
  std::string converted;
  std::string_view text;
  if (a.GetKind() == FormatArgument::Kind::kWideText) {
    if (a.WideText()) {
      converted = WideToUtf8Text(a.WideText(), a.Length());
      text = converted;
    } else {
      text = "(null)";
    }
  } else {
    text = a.Text() ? std::string_view(a.Text(), a.Length()) : std::string_view("(null)");
  }
  // Texts end at a NUL as they would in a C buffer.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  if (d.precision >= 0 && text.size() > static_cast<size_t>(d.precision)) {
    std::string cut(text);
    CutAtCharacter(cut, static_cast<size_t>(d.precision));
    converted = std::move(cut);
    text = converted;
  }
  const size_t pad = d.width > 0 && text.size() < static_cast<size_t>(d.width) ? d.width - text.size() : 0;
  if (!d.left) out.append(pad, ' ');
  out.append(text);
  if (d.left) out.append(pad, ' ');
}

void AppendConversion(std::string& out, const Directive& d, const FormatArgument& a) {
  using K = FormatArgument::Kind;
  const Wants wants = WantsOf(d.conversion);
  if (wants == Wants::kText) {
    AppendText(out, d, a);
    return;
  }
  char directive[48];
  char buffer[kFormattedTextMax + 512];
  size_t n = 0;
  if (wants == Wants::kFloat) {
    CanonicalDirective(d, false, d.conversion, directive);
    n = Corvane::String::Format(buffer, sizeof buffer, directive, a.Float());
  } else if (wants == Wants::kAddress) {
    CanonicalDirective(d, false, d.conversion, directive);
    n = Corvane::String::Format(buffer, sizeof buffer, directive, a.Address());
  } else if (d.conversion == 'c' || d.conversion == 'C') {
    const int value = a.GetKind() == K::kSigned ? static_cast<int>(a.Signed()) : static_cast<int>(a.Unsigned());
    // A NUL character would end the text in a C buffer; here it adds nothing.
    if (d.conversion == 'c' && (value & 0xFF) == 0 && d.width <= 1) return;
    CanonicalDirective(d, false, d.conversion, directive);
    n = Corvane::String::Format(buffer, sizeof buffer, directive, value);
  } else if (a.IsWide()) {
    CanonicalDirective(d, true, d.conversion, directive);
    const long long value =
        a.GetKind() == K::kSigned ? static_cast<long long>(a.Signed()) : static_cast<long long>(a.Unsigned());
    n = Corvane::String::Format(buffer, sizeof buffer, directive, value);
  } else {
    CanonicalDirective(d, false, d.conversion, directive);
    const int32_t value = a.GetKind() == K::kSigned ? static_cast<int32_t>(a.Signed())
                                                    : static_cast<int32_t>(static_cast<uint32_t>(a.Unsigned()));
    n = Corvane::String::Format(buffer, sizeof buffer, directive, value);
  }
  // Bytes after an embedded NUL (a "%5c" of 0) are dropped like the rest of a C text.
  out.append(buffer, strnlen(buffer, n));
}

}  // namespace

const void* FormatArgument::Address() const {
  switch (kind_) {
    case Kind::kPointer:
      return pointer_;
    case Kind::kText:
      return text_;
    case Kind::kWideText:
      return wideText_;
    default:
      return nullptr;
  }
}

void CutAtCharacter(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t cut = limit;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  if ((byte(cut) & 0xC0) == 0x80) {
    size_t lead = cut;
    while (lead > 0 && cut - lead < 3 && (byte(lead) & 0xC0) == 0x80) --lead;
    const uint8_t b = byte(lead);
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (b >= 0xC0 && lead + length > cut) cut = lead;
  }
  text.resize(cut);
}

std::string FormatWithArguments(std::string_view format, std::span<const FormatArgument> arguments) {
  if (const size_t nul = format.find('\0'); nul != std::string_view::npos) format = format.substr(0, nul);
  std::string out;
  out.reserve(std::min<size_t>(format.size() + 64, kKeep + 1));
  size_t next = 0;  // index of the argument the next sequential conversion takes
  size_t i = 0;
  while (i < format.size() && out.size() < kKeep) {
    const size_t percent = format.find('%', i);
    const size_t literalEnd = percent == std::string_view::npos ? format.size() : percent;
    out.append(format.data() + i, std::min(literalEnd - i, kKeep - out.size()));
    if (percent == std::string_view::npos) break;
    const Directive d = Parse(format, percent);
    i = d.end;
    if (d.conversion == '%') {
      out.push_back('%');
      continue;
    }
    const Wants wants = WantsOf(d.conversion);
    // Argument numbers follow printf: a sequential conversion takes one for
    // each of its stars and one for itself, whether or not it is valid.
    size_t index = SIZE_MAX;
    if (d.position != 0) {
      index = d.position - 1;
    } else if (!d.badPosition && wants != Wants::kUnknown) {
      next += d.sequentialStars;
      index = next++;
    }
    const bool valid = !d.star && !d.badPosition && wants != Wants::kUnknown && wants != Wants::kNothing &&
                       index < arguments.size() && Fits(wants, arguments[index]);
    if (!valid) {
      out.append(format.data() + percent, d.end - percent);
      continue;
    }
    AppendConversion(out, d, arguments[index]);
  }
  CutAtCharacter(out);
  return out;
}
