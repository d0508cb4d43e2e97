/*
 * Builds pictures for the skin tests: complete BMP, JPEG and PNG files held in strings, and ready
 * bitmaps. Pixels come from one colour or from a function of the position, so a test can compute
 * what it expects at a point without stored reference files. Colours are COLORREF values with red
 * in the lowest byte and have to be put into each format's own order.
 */
#pragma once
// Picture files and skin archives for the skin tests.

#include <jpeglib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Graphics/Basics.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"

namespace SkinTests {

namespace G = Platform::Graphics;

// A 32-bit top-down BMP file; colour(x, y) is a COLORREF.
inline std::string MakeBmp(int32_t width, int32_t height, const std::function<G::COLORREF(int, int)>& colour) {
  // 14 bytes of file header, 40 of info header, then four bytes a pixel. Rows of 32-bit pixels are
  // already multiples of four bytes, so they need no padding.
  std::string file(54 + static_cast<size_t>(width) * height * 4, '\0');
  // Copied with memcpy because fields such as the size at offset 2 are not aligned. The bytes go
  // in host order, which fits the format on a little-endian machine.
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&file[at], &v, 2); };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<uint32_t>(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  // A negative height says that the first stored row is the top one; a positive height would turn
  // the picture upside down.
  put32(22, static_cast<uint32_t>(-height));
  put16(26, 1);
  put16(28, 32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const G::COLORREF c = colour(x, y);
      const size_t at = 54 + (static_cast<size_t>(y) * width + x) * 4;
      // Blue is the first byte in the file but the third in a COLORREF: 0x00A0FF is stored as 00
      // A0 FF, then FF.
      file[at] = static_cast<char>((c >> 16) & 0xFF);  // B
      file[at + 1] = static_cast<char>((c >> 8) & 0xFF);
      file[at + 2] = static_cast<char>(c & 0xFF);
      file[at + 3] = static_cast<char>(0xFF);
    }
  }
  return file;
}

// A BMP whose header declares width x height (and holds no pixels).
inline std::string DeclaredBmp(int32_t width, int32_t height) {
  // Only the two size fields of a valid one-pixel file are overwritten, so the file stays 58 bytes
  // long whatever it declares.
  std::string file = MakeBmp(1, 1, [](int, int) { return 0; });
  std::memcpy(&file[18], &width, 4);
  std::memcpy(&file[22], &height, 4);
  return file;
}

// A JPEG of one flat colour (no chroma subsampling, quality 100).
inline std::string MakeJpeg(int32_t width, int32_t height, G::COLORREF colour) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // Has to be in place before jpeg_create_compress, which can already report errors. The standard
  // handler ends the process on a fatal error, so no call below returns one to check.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Reads in_color_space, so that is set before. Quality and sampling factors are set after it,
  // since it would overwrite them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  for (int i = 0; i < info.num_components; ++i) {
    info.comp_info[i].h_samp_factor = 1;
    info.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  // The rows are all alike, so one is built and written again for each scanline.
  for (int x = 0; x < width; ++x) {
    row[x * 3] = colour & 0xFF;
    row[x * 3 + 1] = (colour >> 8) & 0xFF;
    row[x * 3 + 2] = (colour >> 16) & 0xFF;
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  // jpeg_destroy_compress leaves the memory destination's buffer alone; it came from malloc and is
  // freed here, after the copy.
  free(buffer);
  return out;
}

// A bitmap of colour(x, y).
inline G::HBITMAP MakeBitmap(int32_t width, int32_t height, const std::function<G::COLORREF(int, int)>& colour) {
  std::vector<G::Pixel> pixels(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = G::PixelFromColor(colour(x, y));
  // The caller owns the bitmap and ends it with DeleteObject.
  return G::CreateBitmapFromPixels(width, height, pixels.data());
}

// A PNG file of one colour.
inline std::string MakePngFile(int32_t width, int32_t height) {
  std::vector<G::Pixel> pixels(static_cast<size_t>(width) * height, G::PixelFromColor(0x00FF00));
  std::vector<uint8_t> out;
  G::EncodePng(pixels.data(), width, height, false, &out);
  return std::string(out.begin(), out.end());
}

inline G::COLORREF Solid(G::COLORREF c, int, int) { return c; }

}  // namespace SkinTests
