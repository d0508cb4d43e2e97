// Fuzz target: the Mach-O and universal-file section search over arbitrary
// bytes.

#include <cstddef>
#include <cstdint>

#include "Patching/MachOSectionReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BinaryFileStream file;
  if (!file.OpenMemory(data, size)) return 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  if (FindExecutableSection(file, &offset, &length) && (offset > size || length > size - offset)) __builtin_trap();
  return 0;
}
