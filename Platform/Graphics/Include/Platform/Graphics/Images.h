#pragma once
// Image files to pixels and bitmaps, and pixels to PNG files.
//
// Image files are outside input. Every decoder checks the declared size
// against the bitmap limits (each side at most 16384, at most 256 MiB of
// pixels) before it allocates, checks every offset and count against the
// data, and gives no image for truncated or corrupt data; no library error
// ends or unwinds the program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Graphics/Basics.h"

namespace Platform::Graphics {

// Decoded pixels: rows top-down, B, G, R, A bytes, straight alpha (255 where
// the format has none).
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Pixel> pixels;
};

// What a decode did: the largest single allocation it made or let its
// library make (pixel storage included), and why it failed.
struct DecodeReport {
  uint64_t largestAllocation = 0;
  std::string error;
};

enum class ImageFormat { Unknown, Bmp, Jpeg, Png };
ImageFormat DetectImageFormat(const uint8_t* data, size_t size);

// Windows bitmap files: 1, 4 and 8 bits with palettes, 16 and 32 bits with
// or without bit fields, 24 bits; bottom-up and top-down rows.
bool DecodeBmp(const uint8_t* data, size_t size, Image* out, DecodeReport* report = nullptr);
bool DecodeJpeg(const uint8_t* data, size_t size, Image* out, DecodeReport* report = nullptr);
bool DecodePng(const uint8_t* data, size_t size, Image* out, DecodeReport* report = nullptr);
// By the data's signature; unknown formats give no image.
bool DecodeImage(const uint8_t* data, size_t size, Image* out, DecodeReport* report = nullptr);

// A bitmap of a decoded image file, or none.
HBITMAP LoadBitmapFromImageData(const uint8_t* data, size_t size);

// An 8-bit RGB PNG of the pixels (alpha dropped) or, with alpha, RGBA.
bool EncodePng(const Pixel* pixels, int32_t width, int32_t height, bool withAlpha, std::vector<uint8_t>* out);
// Writes the PNG of a bitmap to a host path through a temporary file in the
// same folder, so that the file is either whole or absent.
bool SaveBitmapAsPng(HBITMAP bitmap, const std::string& hostPath);
bool SavePixelsAsPng(const Pixel* pixels, int32_t width, int32_t height, const std::string& hostPath);

}  // namespace Platform::Graphics
