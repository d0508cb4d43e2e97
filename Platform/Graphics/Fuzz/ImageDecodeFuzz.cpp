// Every image decoder on arbitrary bytes: no crash, no allocation above the
// bitmap limit, and a decoded image always has the size it reports.

#include <cstdint>
#include <cstdlib>

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"

using namespace Platform::Graphics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (auto decode : {DecodeBmp, DecodeJpeg, DecodePng, DecodeImage}) {
    Image image;
    DecodeReport report;
    const bool ok = decode(data, size, &image, &report);
    if (report.largestAllocation > kMaxBitmapBytes) std::abort();
    if (ok && (!BitmapSizeAllowed(image.width, image.height) ||
               image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height))) {
      std::abort();
    }
    if (!ok && !image.pixels.empty()) std::abort();
  }
  return 0;
}
