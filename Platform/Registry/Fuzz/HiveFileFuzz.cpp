// Hive files are read back from disk: whatever they hold must parse or be
// refused without harm, and what parses must write back to a file that
// parses to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HiveData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using Platform::Registry::Hive;
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    Platform::Registry::HiveData parsed;
    if (!parsed.Parse(text, hive)) continue;
    const std::string once = parsed.Serialize(hive);
    Platform::Registry::HiveData again;
    if (!again.Parse(once, hive) || again.Serialize(hive) != once) std::abort();
  }
  return 0;
}
