// The firewall store is read back from disk: anything must parse or be
// refused, and what parses writes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/Firewall/Firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Platform::Firewall::AuthorizedApplication> list;
  if (!Platform::Firewall::ParseStore(text, &list)) return 0;
  const std::string formatted = Platform::Firewall::FormatStore(list);
  std::vector<Platform::Firewall::AuthorizedApplication> again;
  if (!Platform::Firewall::ParseStore(formatted, &again) || again != list) std::abort();
  if (Platform::Firewall::FormatStore(again) != formatted) std::abort();
  Platform::Firewall::FirewallState state, reread;
  if (!Platform::Firewall::ParseState(text, &state)) std::abort();  // ParseStore accepted it
  const std::string whole = Platform::Firewall::FormatState(state);
  if (!Platform::Firewall::ParseState(whole, &reread) || !(reread == state)) std::abort();
  if (Platform::Firewall::FormatState(reread) != whole) std::abort();
  return 0;
}
