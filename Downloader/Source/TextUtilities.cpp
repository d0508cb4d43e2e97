/*
 * Converts bytes to hexadecimal, URL, file-name and base64 texts, decodes base64, parses and
 * formats numbers, splits and joins texts and computes SHA-1 digests. No function keeps state
 * between calls. The NUL-terminated base64 forms measure their input and pass it to the counted
 * forms, and ProfileValue reads its number through ParseInt64. The base64 functions write into the
 * caller's buffer and stop early when it is too small, so the answered count is the only sign of a
 * cut result.
 */
#include "TextUtilities.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Corvane/Sys/Sha1.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// The "=" at index 64 is out of reach of the 6-bit lookups; the encoder writes its padding
// directly.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// "%" is not kept, so it becomes "%25" and each "%" in an encoded text starts an escape.
bool KeptInUrl(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
         c == '-' || c == '/';
}

bool ReplacedInFileName(uint8_t c, bool strict) {
  // Has to come before the strchr test: strchr also finds the terminating NUL, so a 0 byte would
  // otherwise count as one of the listed characters.
  if (c < 32 || c > 126) return true;
  return strict && std::strchr("\"*/:<>?\\|", c) != nullptr;
}

uint8_t Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  // "=" ends up here as well, so the decoder cannot tell padding or a foreign character from "A".
  return 0;
}

}  // namespace

std::string HexByte(uint8_t byte) {
  const char text[2] = {kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
  // The array has no NUL, hence the explicit length.
  return std::string(text, 2);
}

std::string HexText(const void* bytes, int64_t count) {
  std::string text;
  // Checked while the count is still signed; a negative one would turn into a huge size in the
  // reserve below.
  if (count < 1) return text;
  const auto* p = static_cast<const uint8_t*>(bytes);
  text.reserve(static_cast<size_t>(count) * 2);
  for (int64_t i = 0; i < count; ++i) {
    text += kHexDigits[p[i] >> 4];
    text += kHexDigits[p[i] & 0xF];
  }
  return text;
}

std::string UrlEncode(const void* bytes, size_t count) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string text;
  text.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    if (KeptInUrl(p[i])) {
      text += static_cast<char>(p[i]);
    } else {
      text += '%';
      text += kHexDigits[p[i] >> 4];
      text += kHexDigits[p[i] & 0xF];
    }
  }
  return text;
}

std::string EscapeFileName(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (ReplacedInFileName(c, strict)) {
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string ToLowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Upper and lower case lie 32 apart in ASCII: "A" is 65 and "a" is 97.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

size_t Base64Encode(const void* bytes, size_t count, char* output, size_t capacity) {
  if (!output || capacity == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t written = 0;
  // Four characters and the NUL must fit before a group is started. With a capacity of 8 the first
  // group needs 5, the second would need 9, so the loop stops after 4 characters.
  for (size_t i = 0; i < count && written + 4 + 1 <= capacity; i += 3) {
    const size_t left = count - i;
    const uint32_t b0 = p[i];
    // Missing bytes of a short last group are taken as 0 and never read. "hi" gives the group
    // 0x686900, whose 6-bit parts 26, 6 and 36 are "a", "G" and "k"; the fourth place gets "=".
    const uint32_t b1 = left > 1 ? p[i + 1] : 0;
    const uint32_t b2 = left > 2 ? p[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    output[written++] = kBase64Alphabet[(group >> 18) & 63];
    output[written++] = kBase64Alphabet[(group >> 12) & 63];
    output[written++] = left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    output[written++] = left > 2 ? kBase64Alphabet[group & 63] : '=';
  }
  // Always in range, since the loop leaves one place free and a capacity of 0 was turned away
  // above.
  output[written] = 0;
  return written;
}

size_t Base64Decode(const char* text, size_t length, uint8_t* output, size_t capacity) {
  if (!text || !output) return 0;
  size_t written = 0;
  // The strict comparison leaves at least one byte unused after each group, which Base64DecodeText
  // needs for its NUL.
  for (size_t i = 0; i + 4 <= length && written + 3 < capacity; i += 4) {
    const uint32_t group = (uint32_t{Base64Value(text[i])} << 18) | (uint32_t{Base64Value(text[i + 1])} << 12) |
                           (uint32_t{Base64Value(text[i + 2])} << 6) | Base64Value(text[i + 3]);
    output[written++] = static_cast<uint8_t>(group >> 16);
    // The cast keeps the low 8 bits and so drops the bytes written before.
    output[written++] = static_cast<uint8_t>(group >> 8);
    output[written++] = static_cast<uint8_t>(group);
  }
  return written;
}

size_t Base64EncodeText(const char* text, char* output, size_t capacity) {
  // A null text is treated as empty: the output becomes an empty string and 0 is answered.
  return Base64Encode(text, text ? std::strlen(text) : 0, output, capacity);
}

size_t Base64DecodeText(const char* text, char* output, size_t capacity) {
  if (!output || capacity == 0) return 0;
  const size_t written = Base64Decode(text, text ? std::strlen(text) : 0, reinterpret_cast<uint8_t*>(output), capacity);
  output[written] = 0;
  return written;
}

std::string FormatInt(int32_t value) { return std::to_string(value); }
std::string FormatUnsigned(uint32_t value) { return std::to_string(value); }
std::string FormatInt64(int64_t value) { return std::to_string(value); }
std::string FormatUnsigned64(uint64_t value) { return std::to_string(value); }

int64_t ParseInt64(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  // Either sign is stepped over, but only "-" sets the flag.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulated as a negative number, whose range is the larger one.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  bool saturated = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // Tests the next step before doing it, as signed overflow is undefined. At -922337203685477580
    // the digit 8 still passes and gives exactly the minimum; for 9 the bound is
    // -922337203685477579, so the value saturates.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow; "9223372036854775808"
  // therefore gives the maximum.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  // An empty separator would be found at start again and again, and the loop below would never
  // end.
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The rest after the last separator, empty if the text ends with one. This is why at least one
  // piece is returned even for an empty text.
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string JoinTexts(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string result;
  for (const std::string& piece : pieces) {
    // Skipped pieces add no separator either: "", "a", "", "b" joined with "\" gives "a\b".
    if (piece.empty()) continue;
    const bool endsWithSeparator = std::string_view(result).ends_with(separator);
    if (!result.empty() && !endsWithSeparator && !std::string_view(piece).starts_with(separator)) result += separator;
    result += piece;
  }
  return result;
}

std::vector<int32_t> CountingList(int32_t n) {
  std::vector<int32_t> list;
  for (int32_t i = 0; i < n; ++i) list.push_back(i);
  return list;
}

int64_t ProfileValue(const ProfileSettings& settings, const char* key) {
  if (!key || !*key) return -1;
  auto found = settings.find(key);
  // A stored text of "-1" gives the same answer, so callers cannot tell the two apart.
  if (found == settings.end()) return -1;
  return ParseInt64(found->second.c_str());
}

UrlParts SplitUrl(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  UrlParts parts;
  const bool hasHttp = url.find(kHttp) != std::string_view::npos;
  size_t hostStart = 0;
  if (hasHttp) {
    parts.scheme = std::string(url.substr(0, kHttp.size()));
    hostStart = kHttp.size();
  }
  // The search starts behind the scheme, whose own slashes would otherwise end the host.
  const size_t slash = url.find('/', hostStart);
  if (slash == std::string_view::npos) {
    parts.path = std::string(url.substr(hasHttp ? hostStart : 0));
    return parts;
  }
  parts.host = std::string(url.substr(hostStart, slash - hostStart));
  parts.path = std::string(url.substr(slash + 1));
  return parts;
}

Sha1Bytes Sha1Of(const void* bytes, size_t count) {
  Sha1Bytes digest{};
  Corvane::Sha1Compute(digest.data(), bytes, count);
  return digest;
}

Sha1Bytes Sha1OfText(std::string_view text) { return Sha1Of(text.data(), text.size()); }
