// Icon images and the icon groups of program files from arbitrary bytes:
// the bytes as one icon image, and as a program file whose first icon
// group's images are decoded the way program icons are.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Resources/Icons.h"

using namespace Platform::Graphics;

namespace {

void Check(bool ok, const Image& image, const DecodeReport& report) {
  if (report.largestAllocation > kMaxBitmapBytes) std::abort();
  if (ok && (!BitmapSizeAllowed(image.width, image.height) ||
             image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image image;
  DecodeReport report;
  Check(DecodeIconImage(data, size, &image, &report), image, report);

  Platform::Resources::ModuleFile module;
  if (!module.OpenMemory(data, size)) return 0;
  Platform::Resources::IconGroup group;
  std::vector<Platform::Resources::IconImage> images;
  if (!Platform::Resources::LoadFirstIconGroup(module, &group) ||
      !Platform::Resources::LoadIconImages(module, group, &images)) {
    return 0;
  }
  for (const auto& i : images) {
    Image decoded;
    DecodeReport r;
    Check(DecodeIconImage(i.data.data(), i.data.size(), &decoded, &r), decoded, r);
  }
  return 0;
}
