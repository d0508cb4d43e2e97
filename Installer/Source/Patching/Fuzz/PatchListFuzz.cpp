// Fuzz target: the list-file readers over arbitrary text. The first byte
// picks the reader; the plan already holds a few records so the lookups of
// the later lists find something.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "Patching/PatchListFiles.h"

namespace {

// No archive has this handle: patch data sizes are never looked up on disk.
constexpr uint32_t kNoArchive = 0xFFFFFFF0u;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  PatchFileMap map;
  map.emplace("Units\\a.txt", MakePatchListRecord("p", "Units\\a.txt", "", 1, false, 0, false, "enUS"));
  PatchFileRecord disk = MakePatchListRecord("p", "x.dll", "", 1, false, 0, false, "base");
  disk.onDisk = true;
  map.emplace("x.dll", disk);
  OnDiskFileSet onDisk;
  KeepOnDiskNames keep;
  std::set<std::string> names;
  switch (data[0] % 6) {
    case 0:
      (void)ParsePatchList(text, "patch.lst", kNoArchive, map);
      break;
    case 1:
      (void)ParseExpansionList(text, "expansion1only.lst", map);
      break;
    case 2:
      (void)ParseRevertList(text, "revert.lst", map);
      break;
    case 3:
      (void)ParseHardDiskList(text, "hdfiles.lst", onDisk, keep, map);
      break;
    case 4:
      (void)ParseOptionalList(text, "optional.lst", map);
      break;
    default:
      (void)ParseDeleteList(text, "delete.lst", names);
      break;
  }
  for (const auto& [key, record] : map) {
    if (!IsContainedPatchName(key)) __builtin_trap();  // a refused name never reaches the plan
    (void)record.code.View();
  }
  return 0;
}
