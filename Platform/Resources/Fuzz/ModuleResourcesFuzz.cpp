// Fuzz target: the PE resource reader over arbitrary bytes. Every query a
// caller makes runs on the input: the whole tree, the version block, the
// description resource and the icon groups with their images.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Resources/Icons.h"
#include "Platform/Resources/ModuleResources.h"
#include "Platform/Resources/VersionInfo.h"

using namespace Platform::Resources;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ModuleFile module;
  if (!module.OpenMemory(data, size)) return 0;
  std::vector<ResourceLocation> all;
  module.ListAll(&all);
  std::vector<uint8_t> bytes;
  for (const ResourceLocation& where : all) module.Read(where, &bytes, 1u << 20);

  FixedFileInfo info;
  if (ReadVersionBlock(module, &bytes)) DecodeFixedFileInfo(bytes.data(), bytes.size(), &info);
  const ResourceName description = ResourceName::Text("DAVEDADOVADADIZE");
  module.Load(description, description, &bytes, 1u << 20);

  IconGroup group;
  std::vector<IconImage> images;
  if (LoadFirstIconGroup(module, &group)) LoadIconImages(module, group, &images);
  std::vector<ResourceName> names;
  module.ListNames(ResourceName::Number(kTypeIcon), &names);
  return 0;
}
