// Fuzz target: the component description parser over arbitrary text.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Patching/ComponentDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<ComponentRecord> records;
  ParseComponentDescription("fuzz", reinterpret_cast<const char*>(data), size, &records);
  for (const ComponentRecord& r : records) {
    (void)r.product.ToText();
    (void)r.component.ToNumber();
  }
  return 0;
}
