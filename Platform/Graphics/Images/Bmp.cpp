// Windows bitmap files, read field by field with every length checked
// against the data before it is used.

#include <algorithm>
#include <bit>

#include "Images/ImageCommon.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Images.h"

namespace Platform::Graphics {
namespace {

constexpr uint32_t kRgb = 0;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;

// One colour channel of a masked pixel. `max` is the channel's largest value after the shift: for
// 0x7C00 the shift is 10 and `max` is 31. A zero mask leaves `max` at 0, so Take has to test for
// it before dividing.
struct Mask {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit Mask(uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  // The channel scaled to 0..255; `absent` for a zero mask.
  uint32_t Take(uint32_t v, uint32_t absent) const {
    if (mask == 0) return absent;
    const uint64_t c = (v & mask) >> shift;
    // Adding half of `max` rounds to the nearest: a 5-bit 16 gives (4080 + 15) / 31 = 132. The
    // product is 64-bit because a wide mask lets c * 255 pass 32 bits.
    return static_cast<uint32_t>((c * 255 + max / 2) / max);
  }
};

bool Fail(DecodeReport* report, const char* why) {
  if (report) report->error = why;
  return false;
}

}  // namespace

// Works in two phases. Up to Reserve it only reads and checks, so a failure after the reset leaves
// `*out` empty; the row loop then indexes `data` directly and relies on those checks. Width and
// height are stored last.
bool DecodeBmp(const uint8_t* data, size_t size, Image* out, DecodeReport* report) {
  using namespace Detail;
  if (out == nullptr) return false;
  *out = Image{};
  ByteReader r(data, size);
  if (size < 18 || data[0] != 'B' || data[1] != 'M') return Fail(report, "not a bitmap file");
  const uint32_t pixelOffset = r.U32(10);
  const uint32_t headerSize = r.U32(14);
  // 64-bit, so that negating the lowest 32-bit height below cannot overflow.
  int64_t width = 0, height = 0;
  uint32_t bitCount = 0, compression = kRgb, coloursUsed = 0;
  size_t paletteEntrySize = 4;
  uint32_t masks[4] = {};
  bool haveMasks = false;
  size_t afterHeader = 14 + static_cast<size_t>(headerSize);
  if (headerSize == 12) {
    if (!r.Has(14, 12)) return Fail(report, "truncated header");
    width = r.U16(18);
    // The sign is kept so that a 12-byte header can mark top-down rows too; its width stays
    // unsigned.
    height = static_cast<int16_t>(r.U16(20));
    bitCount = r.U16(24);
    paletteEntrySize = 3;
  } else if (headerSize >= 40 && headerSize <= 4096) {
    if (!r.Has(14, headerSize)) return Fail(report, "truncated header");
    width = r.I32(18);
    height = r.I32(22);
    bitCount = r.U16(28);
    compression = r.U32(30);
    coloursUsed = r.U32(46);
    if (headerSize >= 52) {
      masks[0] = r.U32(54);
      masks[1] = r.U32(58);
      masks[2] = r.U32(62);
      haveMasks = compression == kBitFields || compression == kAlphaBitFields;
    }
    if (headerSize >= 56) masks[3] = r.U32(66);
    // A 40-byte header has no room for masks, so they follow it from offset 54, the same place
    // where the longer headers hold them.
    if (headerSize == 40 && (compression == kBitFields || compression == kAlphaBitFields)) {
      const size_t count = compression == kAlphaBitFields ? 4 : 3;
      if (!r.Has(afterHeader, count * 4)) return Fail(report, "truncated bit fields");
      for (size_t i = 0; i < count; ++i) masks[i] = r.U32(afterHeader + 4 * i);
      afterHeader += count * 4;
      haveMasks = true;
    }
  } else {
    return Fail(report, "unknown header size");
  }

  const bool topDown = height < 0;
  const int64_t rows = topDown ? -height : height;
  if (width <= 0 || rows <= 0) return Fail(report, "empty or negative size");
  if (!BitmapSizeAllowed(width, rows)) return Fail(report, "too large");
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32) {
    return Fail(report, "unsupported bit count");
  }
  if (compression != kRgb &&
      !((compression == kBitFields || compression == kAlphaBitFields) && (bitCount == 16 || bitCount == 32))) {
    return Fail(report, "unsupported compression");
  }

  // Palette: at most 2^bits entries, all inside the file.
  std::vector<Pixel> palette;
  if (bitCount <= 8) {
    const uint64_t maxEntries = uint64_t{1} << bitCount;
    // A stored count of 0 means the full palette: for 4 bits that is 16 entries, or 64 bytes at 4
    // bytes each.
    const uint64_t entries = coloursUsed == 0 ? maxEntries : coloursUsed;
    if (entries > maxEntries) return Fail(report, "palette larger than the bit count allows");
    if (!r.Has(afterHeader, entries * paletteEntrySize)) return Fail(report, "truncated palette");
    palette.resize(static_cast<size_t>(entries));
    for (size_t i = 0; i < palette.size(); ++i) {
      const size_t at = afterHeader + i * paletteEntrySize;
      // Entries are stored blue, green, red. A fourth byte, where there is one, is ignored and the
      // entry is made opaque.
      palette[i] = 0xFF000000u | (uint32_t{data[at + 2]} << 16) | (uint32_t{data[at + 1]} << 8) | data[at];
    }
  }

  Mask red, green, blue, alpha;
  if (bitCount == 16 || bitCount == 32) {
    if (haveMasks) {
      red = Mask(masks[0]);
      green = Mask(masks[1]);
      blue = Mask(masks[2]);
      // With no alpha mask Take answers 255, so the pixel is opaque. The default layouts below
      // leave `alpha` unset for the same result, which means the top byte of a plain 32-bit pixel
      // is ignored.
      alpha = Mask(compression == kAlphaBitFields || headerSize >= 56 ? masks[3] : 0);
      if (masks[0] == 0 && masks[1] == 0 && masks[2] == 0) return Fail(report, "no colour bit fields");
    } else if (bitCount == 16) {
      red = Mask(0x7C00);
      green = Mask(0x03E0);
      blue = Mask(0x001F);
    } else {
      red = Mask(0x00FF0000);
      green = Mask(0x0000FF00);
      blue = Mask(0x000000FF);
    }
  }

  // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // words, so 12 bytes. The size limit checked above keeps the product with `rows` from wrapping.
  const uint64_t stride = ((static_cast<uint64_t>(width) * bitCount + 31) / 32) * 4;
  if (pixelOffset >= size) return Fail(report, "pixel data offset past the end");
  if (!r.Has(pixelOffset, stride * static_cast<uint64_t>(rows))) return Fail(report, "truncated rows");

  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(rows);
  if (!Reserve(&out->pixels, w * h, report)) return Fail(report, "too large");
  for (size_t y = 0; y < h; ++y) {
    // The output is top-down whatever the file's order. In a bottom-up file of 3 rows, y = 0 reads
    // stored row 2.
    const uint8_t* row = data + pixelOffset + (topDown ? y : h - 1 - y) * stride;
    Pixel* dst = out->pixels.data() + y * w;
    for (size_t x = 0; x < w; ++x) {
      Pixel p = 0;
      switch (bitCount) {
        case 1:
        case 4:
        case 8: {
          const size_t bit = x * bitCount;
          // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by
          // 0. A palette shorter than the bit count allows can leave an index without an entry,
          // which becomes opaque black.
          const uint32_t index = (row[bit / 8] >> (8 - bitCount - bit % 8)) & ((1u << bitCount) - 1);
          p = index < palette.size() ? palette[index] : 0xFF000000u;
          break;
        }
        case 16:
        case 32: {
          const uint32_t v = bitCount == 16 ? uint32_t{row[2 * x]} | (uint32_t{row[2 * x + 1]} << 8)
                                            : uint32_t{row[4 * x]} | (uint32_t{row[4 * x + 1]} << 8) |
                                                  (uint32_t{row[4 * x + 2]} << 16) | (uint32_t{row[4 * x + 3]} << 24);
          p = (alpha.Take(v, 255) << 24) | (red.Take(v, 0) << 16) | (green.Take(v, 0) << 8) | blue.Take(v, 0);
          break;
        }
        case 24:
          p = 0xFF000000u | (uint32_t{row[3 * x + 2]} << 16) | (uint32_t{row[3 * x + 1]} << 8) | row[3 * x];
          break;
      }
      dst[x] = p;
    }
  }
  out->width = static_cast<int32_t>(width);
  out->height = static_cast<int32_t>(rows);
  return true;
}

}  // namespace Platform::Graphics
