/*
 * Builds new strings from text and paths: separators, case, fields, XML escaping and conversion
 * between UTF-8 and UTF-16. The input is left unchanged; SplitString alone adds to a container of
 * the caller. GetParentFolder and GetVolumeRoot go through ToNativePath, so their paths have "\"
 * whichever slash came in, while StripTrailingSeparators keeps the slashes it does not cut off.
 */
#include "Engine/TextUtil.h"

#include <algorithm>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/String.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

std::string ToNativePath(std::string_view path) { return ReplaceChar(path, '/', '\\'); }

// The last separator stays: "C:/a/b.txt" gives "C:\a\", and a path that already ends in one keeps
// its last folder. Without a separator the result is empty.
std::string GetParentFolder(std::string_view path) {
  const size_t last = path.find_last_of("/\\");
  if (last == std::string_view::npos) return std::string();
  return ToNativePath(path.substr(0, last + 1));
}

std::string StripTrailingChar(std::string_view text, char c) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == c) --n;
  return std::string(text.substr(0, n));
}

// Roots are cut as well: "C:\" becomes "C:" and "/" becomes empty.
std::string StripTrailingSeparators(std::string_view path) {
  size_t n = path.size();
  while (n > 0 && IsSeparator(path[n - 1])) --n;
  return std::string(path.substr(0, n));
}

std::string EnsureTrailingChar(std::string_view text, char c) {
  std::string out(text);
  if (out.empty() || out.back() != c) out.push_back(c);
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Corvane::String::ToUpperAscii(c);
  return out;
}

std::string RemoveChar(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char b : text)
    if (b != c) out.push_back(b);
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replacement) {
  // An empty search text matches at every position without moving on, so the loop below would
  // never end.
  if (find.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (size_t hit = text.find(find); hit != std::string_view::npos; hit = text.find(find, i)) {
    out.append(text.substr(i, hit - i));
    out.append(replacement);
    // The search goes on behind the match in the original text, so replacements are not searched
    // again: "aaa" with "aa" to "b" gives "ba".
    i = hit + find.size();
  }
  out.append(text.substr(i));
  return out;
}

// The index counts from 0 and empty fields count too: in "a//b" field 1 is empty and field 2 is
// "b". An index past the last field also gives an empty string, so callers cannot tell the two
// apart.
std::string GetField(std::string_view text, char separator, size_t index) {
  size_t start = 0;
  for (size_t k = 0; k < index; ++k) {
    const size_t s = text.find(separator, start);
    if (s == std::string_view::npos) return std::string();
    start = s + 1;
  }
  const size_t end = text.find(separator, start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Empty pieces are skipped, so "a,,b" adds two strings. The return value is the size of the whole
// vector, including what it held before the call.
size_t SplitString(std::string_view text, char separator, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out.size();
}

std::string XmlEscape(std::string_view text) {
  // What XML 1.0 cannot hold (controls other than tab, LF and CR, bytes
  // that are no UTF-8, surrogates, U+FFFE and U+FFFF) is written as U+FFFD,
  // so a file made of escaped values always parses again.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("&quot;");
          break;
        case '&':
          out.append("&amp;");
          break;
        case '<':
          out.append("&lt;");
          break;
        case '>':
          out.append("&gt;");
          break;
        default:
          if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            out.append(kReplacement);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
    // A byte from 0x80 to 0xBF cannot start a sequence and has length 0; 0xF5 and above would lie
    // past U+10FFFF. The length test keeps the loop below from reading beyond the text.
    bool valid = length != 0 && c < 0xF5 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (valid) {
      // Rejects values written with more bytes than they need: C0 80 decodes to 0, below 0x80, and
      // comes out as two U+FFFD.
      const uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
      valid = code >= smallest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE &&
              code != 0xFFFF;
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // Skipping one byte, not the whole length, keeps a good character behind a broken sequence:
      // E2 82 41 gives U+FFFD twice, then "A".
      ++i;
    }
  }
  return out;
}

std::string GetVolumeRoot(std::string_view path) {
  const std::string native = ToNativePath(path);
  const uint32_t length = Corvane::File::GetRootLength(native.c_str());
  // Text for a message, not a usable path.
  if (length == 0) return "<unknown>";
  return native.substr(0, std::min<size_t>(length, native.size()));
}

std::u16string Utf8ToWide(std::string_view text) {
  // UTF-16 never needs more units than UTF-8 needs bytes (four bytes become two units), so the
  // text always fits.
  std::u16string out(text.size() + 1, u'\0');
  size_t written = 0;
  if (!text.empty())
    Corvane::String::ConvertUTF8ToUTF16(out.data(), out.size(), text.data(), text.size(), &written, nullptr);
  out.resize(std::min(written, text.size()));
  // An embedded NUL ends the text, and the converter counts it.
  if (!out.empty() && out.back() == u'\0') out.pop_back();
  return out;
}

std::u16string Utf8CStrToWide(const char* text) {
  // A string_view must not be built from a null pointer, so null is turned into empty text first.
  return Utf8ToWide(text ? std::string_view(text) : std::string_view());
}

std::string WideToUtf8(std::u16string_view text) {
  // One unit takes at most three bytes; a surrogate pair takes four for its two units.
  std::string out(text.size() * 3 + 1, '\0');
  size_t written = 0;
  if (!text.empty())
    Corvane::String::ConvertUTF16ToUTF8(out.data(), out.size(), text.data(), text.size(), &written, nullptr);
  out.resize(std::min(written, out.size() - 1));
  return out;
}

std::string WideCStrToUtf8(const char16_t* text) {
  return WideToUtf8(text ? std::u16string_view(text) : std::u16string_view());
}
