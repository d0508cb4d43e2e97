// The Defender stand-in's state file is read back from disk: anything must
// parse or be refused, and what parses writes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/Defender/Defender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Platform::Defender::ClientSetup setup;
  if (!Platform::Defender::ParseClientState(text, &setup)) return 0;
  Platform::Defender::ClientSetup again;
  if (!Platform::Defender::ParseClientState(Platform::Defender::FormatClientState(setup), &again) || !(again == setup))
    std::abort();
  return 0;
}
