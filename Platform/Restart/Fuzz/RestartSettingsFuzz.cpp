// The restart setting's reader over any bytes: what it takes must format
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Restart/Restart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Platform::Restart::RestartSettings settings;
  if (Platform::Restart::ParseSettings(text, &settings)) {
    Platform::Restart::RestartSettings again;
    if (!Platform::Restart::ParseSettings(Platform::Restart::FormatSettings(settings), &again) ||
        again.command != settings.command || again.arguments != settings.arguments) {
      std::abort();
    }
  }
  return 0;
}
