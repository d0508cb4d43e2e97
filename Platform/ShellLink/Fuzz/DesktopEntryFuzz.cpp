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
  // Control characters other than tab, LF and CR do not survive the first
  // write (they become U+FFFD, and the URL follows the target): from then on
  // writing and reading agree.
  S::Link again, third;
  std::string againName, thirdName;
  if (!S::ParseDesktopEntry(S::FormatDesktopEntry(name, link), &again, &againName)) std::abort();
  const std::string formatted = S::FormatDesktopEntry(againName, again);
  if (!S::ParseDesktopEntry(formatted, &third, &thirdName) || !(third == again) || thirdName != againName) std::abort();
  if (S::FormatDesktopEntry(thirdName, third) != formatted) std::abort();
  return 0;
}
