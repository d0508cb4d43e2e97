// Link files are read back from disk: anything must parse or be refused,
// and what parses writes back to an entry that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/ShellLink/ShellLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace S = Platform::ShellLink;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  S::Link link;
  std::string name;
  if (!S::ParseDesktopEntry(text, &link, &name)) return 0;
  S::Link again;
  std::string againName;
  const std::string formatted = S::FormatDesktopEntry(name, link);
  if (!S::ParseDesktopEntry(formatted, &again, &againName)) std::abort();
  // Control characters other than tab, LF and CR do not survive; the rest does.
  if (S::FormatDesktopEntry(againName, again) != formatted) std::abort();
  return 0;
}
