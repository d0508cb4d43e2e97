/*
 * Checks the BMP, JPEG and PNG decoders against files made on the spot, and the PNG writer against
 * the reader. Most well-formed files carry one small picture whose pixels are computed from their
 * position, so the expected result is computed again instead of being stored. JPEG is lossy and
 * uses flat blocks compared within a tolerance. The last test damages such files one field at a
 * time and requires an error, an emptied image, a small largest allocation and no leftover bitmap
 * object.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"
#include "TestSupport/TempDir.h"

#if defined(__SANITIZE_ADDRESS__)
// Under ASan any single allocation above the decoders' cap (256 MiB) fails
// the test, whichever library makes it.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=300"; }
#endif

namespace Platform::Graphics {
namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, as BMP fields are. Neither helper grows the buffer, so the bytes written must
// already exist.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The test picture: 5 x 3, every pixel its own colour, with alpha.
constexpr int kW = 5, kH = 3;
// No channel leaves its byte within 5 x 3, so the shifted parts do not overlap. For example (2, 1)
// has alpha 0x70, red 0x50, green 0x58 and blue 0xCE, which gives 0x705058CE.
Pixel TestPixel(int x, int y) {
  return (static_cast<Pixel>(0x40 + 0x30 * y) << 24) | (static_cast<Pixel>(0x20 * x + 0x10) << 16) |
         (static_cast<Pixel>(0x50 * y + 0x08) << 8) | static_cast<Pixel>(0xF0 - 0x11 * x);
}

// The tests fill this with brace lists, so the order of the fields matters: bits, topDown,
// bitFields, headerSize.
struct BmpLayout {
  int bits = 24;
  bool topDown = false;
  bool bitFields = false;  // 16 and 32 bits: explicit masks (565 and with alpha)
  int headerSize = 40;
};

// A bitmap file of the test picture, written field by field; palettes
// hold the picture's colours in order (indexes x + 5y).
Bytes MakeBmp(const BmpLayout& s) {
  // One palette entry per pixel, 5 * 3 = 15. The highest index, 14, still fits the 4-bit format.
  const uint32_t paletteCount = s.bits <= 8 ? 15 : 0;
  // A 40-byte header has no mask fields, so the four masks follow it as 16 extra bytes; a longer
  // header contains them.
  const bool masksAfter = s.bitFields && s.headerSize == 40;
  const uint32_t maskBytes = masksAfter ? 16 : 0;
  // Rows are rounded up to 32 bits: at 24 bits, 5 pixels take 120 bits, (120 + 31) / 32 = 4 words,
  // so 16 bytes with one of padding.
  const uint32_t stride = ((kW * s.bits + 31) / 32) * 4;
  // With 24 bits and a 40-byte header the pixels start at 54; a palette of 15 entries moves them
  // to 114.
  const uint32_t offset = 14 + s.headerSize + maskBytes + paletteCount * 4;
  Bytes b(offset + stride * kH, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(b.size()));
  Put32(b, 10, offset);
  Put32(b, 14, s.headerSize);
  Put32(b, 18, kW);
  // A negative height marks a file whose first stored row is the top one.
  Put32(b, 22, static_cast<uint32_t>(s.topDown ? -kH : kH));
  Put16(b, 26, 1);
  Put16(b, 28, s.bits);
  // Value 6 announces red, green, blue and alpha masks behind the short header, and 3 is used with
  // the long header, which has its own mask fields.
  Put32(b, 30, s.bitFields ? (s.headerSize == 40 ? 6 : 3) : 0);
  Put32(b, 46, paletteCount);
  const uint32_t masks16[4] = {0xF800, 0x07E0, 0x001F, 0};
  // The masks are listed red, green, blue, alpha. This unusual byte order only decodes correctly
  // if the reader follows the masks instead of assuming a layout.
  const uint32_t masks32[4] = {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF};  // B G R A order reversed
  const uint32_t* masks = s.bits == 16 ? masks16 : masks32;
  if (s.bitFields) {
    // Both branches come to 54: right behind a 40-byte header, or the mask fields inside a longer
    // one.
    const size_t at = masksAfter ? 14 + 40 : 54;
    for (int i = 0; i < 4; ++i) Put32(b, at + 4 * i, masks[i]);
  }
  for (uint32_t i = 0; i < paletteCount; ++i) {
    const Pixel p = TestPixel(static_cast<int>(i % kW), static_cast<int>(i / kW));
    // The fourth byte of a palette entry is left 0, so paletted files carry no alpha and are
    // expected to decode as opaque.
    Put32(b, 14 + s.headerSize + maskBytes + 4 * i, p & 0x00FFFFFF);
  }
  for (int y = 0; y < kH; ++y) {
    // Bottom-up files store picture row 0 last: y = 0 goes to stored row 2, y = 2 to stored row 0.
    const size_t row = offset + static_cast<size_t>(s.topDown ? y : kH - 1 - y) * stride;
    for (int x = 0; x < kW; ++x) {
      const Pixel p = TestPixel(x, y);
      const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, bl = p & 0xFF, a = p >> 24;
      const uint32_t index = static_cast<uint32_t>(x + kW * y);
      switch (s.bits) {
        case 4:
          // The left pixel of a pair takes the high half of the byte. The OR relies on the buffer
          // having been filled with zeros.
          b[row + x / 2] |= static_cast<uint8_t>(index << (x % 2 ? 0 : 4));
          break;
        case 8:
          b[row + x] = static_cast<uint8_t>(index);
          break;
        case 16: {
          // With masks, green keeps 6 bits and red starts at bit 11; without them each channel has
          // 5 bits and red starts at bit 10.
          const uint32_t v = s.bitFields ? ((r >> 3) << 11) | ((g >> 2) << 5) | (bl >> 3)
                                         : ((r >> 3) << 10) | ((g >> 3) << 5) | (bl >> 3);
          Put16(b, row + 2 * x, v);
          break;
        }
        case 24:
          b[row + 3 * x] = static_cast<uint8_t>(bl);
          b[row + 3 * x + 1] = static_cast<uint8_t>(g);
          b[row + 3 * x + 2] = static_cast<uint8_t>(r);
          break;
        case 32:
          if (s.bitFields) {
            // Must agree with masks32 above: blue on top, then green, red, and alpha in the lowest
            // byte.
            Put32(b, row + 4 * x, (bl << 24) | (r << 8) | (g << 16) | a);
          } else {
            Put32(b, row + 4 * x, (a << 24) | (r << 16) | (g << 8) | bl);
          }
          break;
      }
    }
  }
  return b;
}

// Works out what a decoder should return for a pixel after the losses of the chosen format.
Pixel Expected(const BmpLayout& s, int x, int y) {
  const Pixel p = TestPixel(x, y);
  const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  // Widens a value of a few bits to 0..255 with rounding. Red 0x50 is stored in 5 bits as 10 and
  // comes back as (10 * 255 + 15) / 31 = 82, not the original 80.
  auto scale = [](uint32_t v, int bits) { return (v * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1); };
  if (s.bits == 16) {
    const int gb = s.bitFields ? 6 : 5;
    return 0xFF000000u | (scale(r >> 3, 5) << 16) | (scale(g >> (8 - gb), gb) << 8) | scale(b >> 3, 5);
  }
  // Only explicit masks make alpha count. The plain 32-bit file also stores alpha in its top byte,
  // but the result must be opaque.
  if (s.bits == 32 && s.bitFields) return p;  // alpha kept
  return 0xFF000000u | (p & 0x00FFFFFF);
}

TEST(GraphicsImages, BmpDepthsAndOrientations) {
  const struct {
    const char* name;
    BmpLayout layout;
  } cases[] = {
      {"4 bits bottom-up", {4, false, false, 40}},
      {"8 bits bottom-up", {8, false, false, 40}},
      {"8 bits top-down", {8, true, false, 40}},
      {"16 bits 555", {16, false, false, 40}},
      {"16 bits 565 fields", {16, true, true, 40}},
      {"24 bits bottom-up", {24, false, false, 40}},
      {"24 bits top-down", {24, true, false, 40}},
      {"32 bits plain", {32, false, false, 40}},
      {"32 bits fields with alpha", {32, false, true, 40}},
      {"32 bits fields in a v5 header", {32, true, true, 124}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = MakeBmp(c.layout);
    Image image;
    DecodeReport report;
    ASSERT_TRUE(DecodeBmp(file.data(), file.size(), &image, &report)) << report.error;
    ASSERT_EQ(image.width, kW);
    ASSERT_EQ(image.height, kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        EXPECT_EQ(image.pixels[y * kW + x], Expected(c.layout, x, y)) << std::hex << x << "," << y;
      }
    }
    // Exactly the 5 * 3 * 4 = 60 bytes of the finished image, so no reported allocation may be
    // larger than the result itself.
    EXPECT_EQ(report.largestAllocation, uint64_t{kW * kH * 4});
  }
}

// Expects tightly packed rows, three bytes per pixel or one for gray. The standard error manager
// ends the process on a libjpeg error, so no failure is returned.
Bytes EncodeJpeg(int w, int h, const std::vector<uint8_t>& rgb, bool gray) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // A null buffer with size 0 makes jpeg_mem_dest allocate the output and enlarge it as needed.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = gray ? 1 : 3;
  info.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  // Has to follow the input colour space, which it reads, and come before the sampling factors,
  // which it would overwrite.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  for (int i = 0; i < info.num_components; ++i) {
    info.comp_info[i].h_samp_factor = 1;  // no chroma subsampling: flat blocks come back exactly
    info.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + static_cast<size_t>(info.next_scanline) * w * (gray ? 1 : 3));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The library leaves the malloc'ed output to the caller, so it is copied and then released with
  // free.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// 16 x 16: four flat 8 x 8 blocks.
Bytes QuadrantJpeg(bool gray) {
  // Each colour fills one whole 8 x 8 block, the unit JPEG transforms, so there are no edges
  // inside a block to blur.
  const uint8_t colours[4][3] = {{0xFF, 0xC0, 0x00}, {0x20, 0x40, 0xE0}, {0x00, 0xA0, 0x30}, {0xF0, 0xF0, 0xF0}};
  std::vector<uint8_t> data;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Picks the quadrant: x = 12, y = 3 gives 0 * 2 + 1 = 1, the top-right colour.
      const uint8_t* c = colours[(y / 8) * 2 + x / 8];
      if (gray) {
        // The gray picture takes the middle byte of each colour, so its top-left block is 0xC0.
        data.push_back(c[1]);
      } else {
        data.insert(data.end(), c, c + 3);
      }
    }
  }
  return EncodeJpeg(16, 16, data, gray);
}

// Allows each colour channel to be off by 3 because of JPEG rounding, but alpha must be exactly
// 0xFF.
bool Near(Pixel p, uint32_t r, uint32_t g, uint32_t b) {
  // Subtracts the smaller from the larger, as an unsigned difference the other way round would
  // wrap to a huge number.
  auto close = [](uint32_t a, uint32_t e) { return (a > e ? a - e : e - a) <= 3; };
  return close((p >> 16) & 0xFF, r) && close((p >> 8) & 0xFF, g) && close(p & 0xFF, b) && (p >> 24) == 0xFF;
}

TEST(GraphicsImages, JpegWrittenByLibjpeg) {
  const Bytes colour = QuadrantJpeg(false);
  Image image;
  DecodeReport report;
  ASSERT_TRUE(DecodeJpeg(colour.data(), colour.size(), &image, &report)) << report.error;
  ASSERT_EQ(image.width, 16);
  ASSERT_EQ(image.height, 16);
  // The samples lie well inside their quadrants, at row and column 3 or 12.
  EXPECT_TRUE(Near(image.pixels[3 * 16 + 3], 0xFF, 0xC0, 0x00)) << std::hex << image.pixels[3 * 16 + 3];
  EXPECT_TRUE(Near(image.pixels[3 * 16 + 12], 0x20, 0x40, 0xE0)) << std::hex << image.pixels[3 * 16 + 12];
  EXPECT_TRUE(Near(image.pixels[12 * 16 + 3], 0x00, 0xA0, 0x30)) << std::hex << image.pixels[12 * 16 + 3];
  EXPECT_TRUE(Near(image.pixels[12 * 16 + 12], 0xF0, 0xF0, 0xF0));
  const Bytes gray = QuadrantJpeg(true);
  // DecodeImage is not told the format. It also gets the image and report of the previous decode,
  // which it has to replace.
  ASSERT_TRUE(DecodeImage(gray.data(), gray.size(), &image, &report)) << report.error;
  EXPECT_TRUE(Near(image.pixels[0], 0xC0, 0xC0, 0xC0)) << std::hex << image.pixels[0];
}

// colourType is one of libpng's PNG_COLOR_TYPE values. The writer below emits one byte per palette
// index, so a palette needs depth 8.
struct PngLayout {
  int colourType;
  int depth;
  bool interlaced;
};

Bytes EncodePngWithLibpng(const PngLayout& s) {
  struct Writer {
    Bytes out;
    // libpng hands over the file in pieces; the pointer registered with png_set_write_fn leads
    // back to the buffer that collects them.
    static void Write(png_structp p, png_bytep d, png_size_t n) {
      auto* w = static_cast<Writer*>(png_get_io_ptr(p));
      w->out.insert(w->out.end(), d, d + n);
    }
    static void Flush(png_structp) {}
  } writer;
  // No error handlers and no setjmp here, so a libpng error aborts the test program instead of
  // returning.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &writer, Writer::Write, Writer::Flush);
  png_set_IHDR(png, info, kW, kH, s.depth, s.colourType, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_byte> alpha;
    for (int i = 0; i < kW * kH; ++i) {
      const Pixel p = TestPixel(i % kW, i / kW);
      palette.push_back({static_cast<png_byte>(p >> 16), static_cast<png_byte>(p >> 8), static_cast<png_byte>(p)});
      alpha.push_back(static_cast<png_byte>(p >> 24));
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    // Palette transparency is a separate list with one alpha value per entry, and must be set
    // before png_write_info writes the chunks ahead of the pixels.
    png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
  }
  png_write_info(png, info);
  if (s.depth == 16) png_set_swap(png);  // rows below are little-endian 16-bit values
  // Returns 7 for Adam7 and 1 otherwise. Each pass is given all full rows, and libpng picks the
  // pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < kH; ++y) {
      std::vector<uint8_t> row;
      for (int x = 0; x < kW; ++x) {
        const Pixel p = TestPixel(x, y);
        const uint8_t r = p >> 16, g = p >> 8, b = p, a = p >> 24;
        auto put = [&](uint8_t v) {
          row.push_back(v);
          // Doubling the byte lets a 16-bit sample reduce to 8 bits exactly: 0x50 becomes 0x5050 =
          // 0x50 * 257.
          if (s.depth == 16) row.push_back(v);  // v * 257, either byte order
        };
        switch (s.colourType) {
          case PNG_COLOR_TYPE_RGB:
            put(r), put(g), put(b);
            break;
          case PNG_COLOR_TYPE_RGB_ALPHA:
            put(r), put(g), put(b), put(a);
            break;
          case PNG_COLOR_TYPE_GRAY:
            // Gray files carry the green channel, which the test then expects in all three
            // colours.
            put(g);
            break;
          case PNG_COLOR_TYPE_PALETTE:
            row.push_back(static_cast<uint8_t>(x + kW * y));
            break;
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return writer.out;
}

TEST(GraphicsImages, PngWrittenByLibpng) {
  const struct {
    const char* name;
    PngLayout layout;
  } cases[] = {
      {"rgb 8", {PNG_COLOR_TYPE_RGB, 8, false}},
      {"rgba 8", {PNG_COLOR_TYPE_RGB_ALPHA, 8, false}},
      {"rgba 16 interlaced", {PNG_COLOR_TYPE_RGB_ALPHA, 16, true}},
      {"gray 8", {PNG_COLOR_TYPE_GRAY, 8, false}},
      {"palette with alpha", {PNG_COLOR_TYPE_PALETTE, 8, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = EncodePngWithLibpng(c.layout);
    Image image;
    DecodeReport report;
    ASSERT_TRUE(DecodeImage(file.data(), file.size(), &image, &report)) << report.error;
    ASSERT_EQ(image.width, kW);
    ASSERT_EQ(image.height, kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const Pixel p = TestPixel(x, y);
        const uint32_t g = (p >> 8) & 0xFF;
        // Colour with alpha and palette files must return the picture unchanged; RGB loses its
        // alpha and gray its colour as well.
        Pixel want = p;
        if (c.layout.colourType == PNG_COLOR_TYPE_RGB) want = p | 0xFF000000u;
        if (c.layout.colourType == PNG_COLOR_TYPE_GRAY) want = 0xFF000000u | (g << 16) | (g << 8) | g;
        EXPECT_EQ(image.pixels[y * kW + x], want) << std::hex << x << "," << y;
      }
    }
  }
}

TEST(GraphicsImages, PngWriterRoundTripsThroughTheReader) {
  std::vector<Pixel> pixels(kW * kH);
  for (int i = 0; i < kW * kH; ++i) pixels[i] = TestPixel(i % kW, i / kW);
  Bytes rgb, rgba;
  // The flag decides whether alpha is written. Without it the pixels must read back as opaque.
  ASSERT_TRUE(EncodePng(pixels.data(), kW, kH, false, &rgb));
  ASSERT_TRUE(EncodePng(pixels.data(), kW, kH, true, &rgba));
  Image a, b;
  ASSERT_TRUE(DecodePng(rgb.data(), rgb.size(), &a));
  ASSERT_TRUE(DecodePng(rgba.data(), rgba.size(), &b));
  for (int i = 0; i < kW * kH; ++i) {
    EXPECT_EQ(a.pixels[i], pixels[i] | 0xFF000000u);
    EXPECT_EQ(b.pixels[i], pixels[i]);
  }
  TestSupport::TempDir dir;
  HBITMAP bm = CreateBitmapFromPixels(kW, kH, pixels.data());
  ASSERT_TRUE(SaveBitmapAsPng(bm, dir.Join("shot.png")));
  const std::string saved = TestSupport::ReadHostFile(dir.Join("shot.png"));
  // Saving a bitmap gives the same bytes as encoding its pixels without alpha.
  EXPECT_EQ(Bytes(saved.begin(), saved.end()), rgb);
  // A missing folder is not created; the call reports failure.
  EXPECT_FALSE(SaveBitmapAsPng(bm, dir.Join("missing/folder/shot.png")));
  DeleteObject(bm);
}

// ---- Hostile files ------------------------------------------------------------

uint32_t Crc(const uint8_t* data, size_t n) { return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n))); }

// A PNG whose header chunk declares w x h, followed by a tiny IDAT.
Bytes PngWithHeader(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Appends one chunk: big-endian length of the payload alone, type, payload, checksum.
  auto chunk = [&](const char* type, const Bytes& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    Bytes body(type, type + 4);
    body.insert(body.end(), payload.begin(), payload.end());
    b.insert(b.end(), body.begin(), body.end());
    // The checksum covers type and payload but not the length. It is correct here, so a reader
    // cannot reject the file for that and has to judge the declared size.
    const uint32_t crc = Crc(body.data(), body.size());
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  };
  Bytes ihdr(13, 0);
  for (int i = 0; i < 4; ++i) {
    // Big-endian, width in bytes 0 to 3 and height in 4 to 7: a width of 65536 sets only byte 1.
    ihdr[3 - i] = static_cast<uint8_t>(w >> (8 * i));
    ihdr[7 - i] = static_cast<uint8_t>(h >> (8 * i));
  }
  ihdr[8] = 8;  // depth
  ihdr[9] = 6;  // RGBA
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return b;
}

TEST(GraphicsImages, HostileFilesGiveNoImageAndNoLargeAllocation) {
  const Bytes good24 = MakeBmp({24, false, false, 40});
  const Bytes good8 = MakeBmp({8, false, false, 40});
  const Bytes jpeg = QuadrantJpeg(false);
  const Bytes png = EncodePngWithLibpng({PNG_COLOR_TYPE_RGB, 8, false});
  struct Case {
    std::string name;
    Bytes data;
  };
  std::vector<Case> cases;
  // Takes the base file by value, so patches do not add up between cases. A width of 2 is for the
  // bit count at offset 28, where a four-byte write would also change the compression field at 30.
  auto bmp = [&](std::string name, Bytes base, size_t at, uint32_t value, int width = 4) {
    if (width == 2) {
      Put16(base, at, value);
    } else {
      Put32(base, at, value);
    }
    cases.push_back({std::move(name), std::move(base)});
  };
  bmp("bmp width 0", good24, 18, 0);
  bmp("bmp negative width", good24, 18, static_cast<uint32_t>(-5));
  bmp("bmp height 0", good24, 22, 0);
  // The smallest 32-bit int has no positive counterpart, so flipping its sign as for a top-down
  // file would overflow.
  bmp("bmp height of the smallest int", good24, 22, 0x80000000u);
  {
    Bytes b = good24;
    // 65536 * 65536 is 2^32, which becomes 0 in 32-bit arithmetic and would look harmless there.
    Put32(b, 18, 65536);
    Put32(b, 22, 65536);
    cases.push_back({"bmp 65536 x 65536", b});
  }
  {
    Bytes b = good24;
    // 2^28 pixels, or 1 GiB at four bytes each.
    Put32(b, 18, 16384);
    Put32(b, 22, 16384);  // each side allowed, the pixel total is not
    cases.push_back({"bmp 16384 x 16384", b});
  }
  bmp("bmp bit count 7", good24, 28, 7, 2);
  bmp("bmp bit count 0", good24, 28, 0, 2);
  bmp("bmp offset past the end", good24, 10, static_cast<uint32_t>(good24.size() + 100));
  // Adding the 48 bytes of rows to this offset in 32 bits would wrap round to 0x20, inside the
  // file.
  bmp("bmp offset far past the end", good24, 10, 0xFFFFFFF0u);
  bmp("bmp 10^6 palette entries", good8, 46, 1000000);
  // One entry more than an 8-bit index can reach.
  bmp("bmp 257 palette entries", good8, 46, 257);
  bmp("bmp header size huge", good24, 14, 0x7FFFFFFF);
  bmp("bmp header size 39", good24, 14, 39);
  bmp("bmp run-length compression", good8, 30, 1);
  // The last row ends in one padding byte, so losing three bytes also loses colour data.
  cases.push_back({"bmp truncated rows", Bytes(good24.begin(), good24.end() - 3)});
  // 54 bytes of headers plus 6 leave one and a half of the 15 palette entries.
  cases.push_back({"bmp truncated palette", Bytes(good8.begin(), good8.begin() + 60)});
  cases.push_back({"bmp only the file header", Bytes(good24.begin(), good24.begin() + 14)});
  cases.push_back({"jpeg truncated", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2)});
  {
    Bytes b = jpeg;
    // Changes every seventh byte of the second half but spares the last two, so the end marker
    // stays in place.
    for (size_t i = b.size() / 2; i < b.size() - 2; i += 7) b[i] ^= 0x5A;  // scrambled entropy data
    cases.push_back({"jpeg corrupt scan", b});
  }
  {
    // The frame header's size fields: find SOF0 (FFC0) and declare 65500 x 65500.
    Bytes b = jpeg;
    for (size_t i = 0; i + 8 < b.size(); ++i) {
      if (b[i] == 0xFF && b[i + 1] == 0xC0) {
        // Behind the marker come two length bytes and one of precision, then height and width as
        // big-endian pairs; 0xFFDC is 65500.
        b[i + 5] = 0xFF, b[i + 6] = 0xDC, b[i + 7] = 0xFF, b[i + 8] = 0xDC;
        break;
      }
    }
    cases.push_back({"jpeg 65500 x 65500", b});
  }
  cases.push_back({"jpeg signature only", Bytes{0xFF, 0xD8, 0xFF, 0xE0}});
  cases.push_back({"png huge IHDR", PngWithHeader(0x7FFFFFFF, 0x7FFFFFFF)});
  cases.push_back({"png 65536 x 65536", PngWithHeader(65536, 65536)});
  cases.push_back({"png 16384 x 16384", PngWithHeader(16384, 16384)});
  cases.push_back({"png width 0", PngWithHeader(0, 5)});
  // The closing IEND chunk takes 12 bytes, so cutting 20 also reaches the end of the image data
  // before it.
  cases.push_back({"png truncated", Bytes(png.begin(), png.end() - 20)});
  {
    Bytes b = png;
    // Byte 20 is the top byte of the height, so the declared height changes too, from 3 to
    // 0x01000003.
    b[20] ^= 0x01;  // header chunk's CRC no longer matches
    cases.push_back({"png bad header CRC", b});
  }
  // The first two bytes are the BMP signature, but the data ends long before a header would.
  cases.push_back({"random bytes", Bytes{0x42, 0x4D, 0x13, 0x37, 0x00, 0xFF, 0x10, 0x20}});
  cases.push_back({"empty", Bytes{}});

  // Compared again at the end as a difference, because bitmaps from elsewhere in the process may
  // be alive.
  const size_t bitmaps = LiveObjectCount(ObjectKind::Bitmap);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    // A non-zero start shows that a failed decode resets the image.
    image.width = 99;
    DecodeReport report;
    EXPECT_FALSE(DecodeImage(c.data.data(), c.data.size(), &image, &report));
    EXPECT_FALSE(report.error.empty());
    EXPECT_EQ(image.width, 0);
    EXPECT_TRUE(image.pixels.empty());
    // Nothing of the declared size was ever allocated.
    EXPECT_LE(report.largestAllocation, uint64_t{1} << 20) << report.largestAllocation;
    // The path that creates a bitmap object must refuse the same data with a null handle.
    EXPECT_FALSE(LoadBitmapFromImageData(c.data.data(), c.data.size()));
  }
  EXPECT_EQ(LiveObjectCount(ObjectKind::Bitmap), bitmaps);
}

}  // namespace
}  // namespace Platform::Graphics
