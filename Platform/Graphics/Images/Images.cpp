/*
 * Turns encoded image bytes into pixels or bitmaps, and writes pixels out as PNG files. Loading
 * picks a decoder from the leading bytes alone, then copies the decoded pixels into a new bitmap.
 * Saving encodes the whole PNG in memory first, so an encoding failure never touches the disk, and
 * then replaces the target through a temporary file.
 */
#include "Platform/Graphics/Images.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "Images/ImageCommon.h"
#include "Platform/Graphics/Drawing.h"

namespace Platform::Graphics {

ImageFormat DetectImageFormat(const uint8_t* data, size_t size) {
  if (data == nullptr) return ImageFormat::Unknown;
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') return ImageFormat::Bmp;
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return ImageFormat::Jpeg;
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::equal(kPng, kPng + 8, data)) return ImageFormat::Png;
  return ImageFormat::Unknown;
}

bool DecodeImage(const uint8_t* data, size_t size, Image* out, DecodeReport* report) {
  switch (DetectImageFormat(data, size)) {
    case ImageFormat::Bmp:
      return DecodeBmp(data, size, out, report);
    case ImageFormat::Jpeg:
      return DecodeJpeg(data, size, out, report);
    case ImageFormat::Png:
      return DecodePng(data, size, out, report);
    case ImageFormat::Unknown:
      break;
  }
  // Clears the output as the decoders do, so a caller sees no stale image after a failure.
  if (out) *out = Image{};
  if (report) report->error = "unknown image format";
  return false;
}

HBITMAP LoadBitmapFromImageData(const uint8_t* data, size_t size) {
  Image image;
  if (!DecodeImage(data, size, &image)) return {};
  return CreateBitmapFromPixels(image.width, image.height, image.pixels.data());
}

bool SavePixelsAsPng(const Pixel* pixels, int32_t width, int32_t height, const std::string& hostPath) {
  std::vector<uint8_t> png;
  if (hostPath.empty() || !EncodePng(pixels, width, height, false, &png)) return false;
  // Kept beside the target, so the rename stays within one directory and replaces the old file in
  // a single step.
  const std::string temporary = hostPath + ".part";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < png.size()) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    // A write interrupted by a signal before it moved any data is retried; a short write just
    // advances `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Data is flushed before the rename, so the final name is not given to contents still waiting to
  // be written.
  const bool written = done == png.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), hostPath.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool SaveBitmapAsPng(HBITMAP bitmap, const std::string& hostPath) {
  std::vector<Pixel> pixels;
  SIZE size;
  if (!ReadBitmapPixels(bitmap, &pixels, &size)) return false;
  return SavePixelsAsPng(pixels.data(), size.cx, size.cy, hostPath);
}

}  // namespace Platform::Graphics
