// The grant record is read back from disk: anything must parse or be refused,
// and what parses writes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/FolderAccess/FolderAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Platform::FolderAccess::Grant> grants;
  if (!Platform::FolderAccess::ParseGrantRecord(text, &grants) || grants.empty()) return 0;
  std::string again = "corvane-folder-access 1\n";
  for (const auto& g : grants) again += Platform::FolderAccess::FormatGrant(g);
  std::vector<Platform::FolderAccess::Grant> back;
  if (!Platform::FolderAccess::ParseGrantRecord(again, &back) || back != grants) std::abort();
  return 0;
}
