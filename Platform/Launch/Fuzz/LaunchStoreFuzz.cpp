// The launch recorder's store text: every record read back is whole, and a
// record written from it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/Launch/Launch.h"
#include "Platform/StateFiles/StateFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Platform::Launch::LaunchRecord& record : Platform::Launch::ParseLaunches(text)) {
    const std::string line = "launch " + Platform::StateFiles::Quote(record.program) + " " +
                             Platform::StateFiles::Quote(record.arguments) + " " +
                             Platform::StateFiles::Quote(record.verb) + " started\n";
    const auto again = Platform::Launch::ParseLaunches(line);
    if (again.size() != 1 || again[0].program != record.program || again[0].arguments != record.arguments ||
        again[0].verb != record.verb)
      std::abort();
  }
  return 0;
}
