// Fuzz target: the parser of an install's "Components.txt" over arbitrary
// text; every row it keeps must expand inside the install folder.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Patching/PatchPlan.h"
#include "Patching/ProductLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<ArchiveTableEntry> table;
  (void)ParseComponentTable(std::string_view(reinterpret_cast<const char*>(data), size), table);
  for (const ArchiveTableEntry& row : table) {
    const std::string expanded = ExpandArchivePattern(row.pattern, "enUS", "2147483647");
    if (expanded.size() > ProductLayout::kMaxExpandedPattern || !IsContainedPatchName(row.pattern)) __builtin_trap();
  }
  return 0;
}
