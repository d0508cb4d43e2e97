// A translator's text as a format: the checked formatter must never read an
// argument it was not given, whatever the text, and its result stays within
// the cut on a character boundary.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Engine/LocalizedText.h"

namespace {

// Well-formed UTF-8 (overlong forms and surrogates are not looked for: the
// pieces here come whole from the format and the arguments).
bool IsWellFormed(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::u16string wide = u"wide \u20AC";
  int local = 0;
  std::string out;
  switch (selector % 4) {
    case 0:
      out = StringPrintf(format);
      break;
    case 1:
      out = StringPrintf(format, "text", 5, 3.25, &local, int64_t{77});
      break;
    case 2:
      out = StringPrintf(format, uint64_t{1} << 63, wide, 'c', std::string(5000, 'x'));
      break;
    default: {
      InstallerLocalization::Instance().Set("Value", format);
      out = LocalizedText("{Value}", "C:\\a.txt", 7u, int64_t{-9});
      break;
    }
  }
  if (out.size() > kFormattedTextMax) std::abort();
  // Whole characters in, whole characters out: the cut never splits one.
  // ("%c" prints any byte of a number, so formats with a 'c' are not judged.)
  if (format.find('c') == std::string::npos && IsWellFormed(format) && !IsWellFormed(out)) std::abort();
  return 0;
}
