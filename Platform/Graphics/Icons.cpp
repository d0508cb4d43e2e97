// Icon objects, their drawing, icon images of resources and the icons of
// program files.

#include "Platform/Graphics/Icons.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "Corvane/Sys/String.h"
#include "Images/ImageCommon.h"
#include "Objects.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Resources/Icons.h"
#include "Platform/Resources/VersionInfo.h"

namespace Platform::Graphics {

using namespace Detail;

namespace {

constexpr int32_t kLargeIcon = 32;
constexpr int32_t kSmallIcon = 16;

// Nearest-pixel scaling by pixel centres, as the blits do: from 32 to 16 pixels, columns 0 and 1
// take source columns 1 and 3. Colours are not blended, so alpha values are carried over as they
// are. The image must not be empty unless it already has the requested size.
Image Scaled(const Image& image, int32_t w, int32_t h) {
  if (image.width == w && image.height == h) return image;
  Image out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    const int32_t sy = static_cast<int32_t>((2 * int64_t{y} + 1) * image.height / (2 * int64_t{h}));
    for (int32_t x = 0; x < w; ++x) {
      const int32_t sx = static_cast<int32_t>((2 * int64_t{x} + 1) * image.width / (2 * int64_t{w}));
      out.pixels[static_cast<size_t>(y) * w + x] = image.pixels[static_cast<size_t>(sy) * image.width + sx];
    }
  }
  return out;
}

// The running program's own icon: either ready images or a function that supplies them on demand.
// The mutex guards all three.
struct ProgramIcon {
  std::mutex mutex;
  Image large;
  Image small;
  std::function<bool(Image*, Image*)> source;
};

ProgramIcon& RunningProgramIcon() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static ProgramIcon* icon = new ProgramIcon;
  return *icon;
}

void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool Fail(DecodeReport* report, const char* why) {
  if (report) report->error = why;
  return false;
}

}  // namespace

HICON CreateIconFromPixels(int32_t width, int32_t height, const Pixel* pixels) {
  // Refuses the size before the multiplication below, which determines how many pixels are read
  // from the caller's buffer.
  if (!BitmapSizeAllowed(width, height) || pixels == nullptr) return {};
  auto icon = std::make_shared<IconObject>();
  icon->width = width;
  icon->height = height;
  // The icon owns a copy, so the caller may free or change its buffer afterwards.
  icon->pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
  return HICON{ObjectTable::Instance().Add(icon)};
}

HICON CreateIconFromImage(const Image& image) {
  // The pixel count must match the size, or the copy would read past the end of the vector.
  // Negative sizes count as 0 here and are left to CreateIconFromPixels to judge.
  if (image.pixels.size() != static_cast<size_t>(std::max(0, image.width)) * std::max(0, image.height)) return {};
  return CreateIconFromPixels(image.width, image.height, image.pixels.data());
}

HICON CopyIcon(HICON icon) {
  auto i = GetIcon(icon);
  // The copy is an object of its own under a new handle; destroying either leaves the other
  // usable.
  return i ? CreateIconFromPixels(i->width, i->height, i->pixels.data()) : HICON{};
}

bool DestroyIcon(HICON icon) {
  if (!GetIcon(icon)) return false;
  return ObjectTable::Instance().Remove(icon.Value());
}

SIZE GetIconDimensions(HICON icon) {
  auto i = GetIcon(icon);
  return i ? SIZE{i->width, i->height} : SIZE{};
}

bool ReadIconPixels(HICON icon, std::vector<Pixel>* out, SIZE* size) {
  auto i = GetIcon(icon);
  if (!i || out == nullptr) return false;
  *out = i->pixels;
  if (size) *size = {i->width, i->height};
  return true;
}

bool DrawIconEx(HDC dc, int32_t x, int32_t y, HICON icon, int32_t cx, int32_t cy, uint32_t, HBRUSH brush,
                uint32_t flags) {
  auto d = GetDc(dc);
  auto i = GetIcon(icon);
  if (!d || !d->target || !i || cx < 0 || cy < 0 || (flags & DI_NORMAL) == 0) return false;
  // A zero size means the icon's own size, for each axis separately.
  const int32_t w = cx ? cx : i->width, h = cy ? cy : i->height;
  // The brush fills the whole rectangle first, so the icon's transparent pixels show it. This runs
  // before the target's mutex is taken below, and with the caller's coordinates, as the origin is
  // added only afterwards.
  if (brush && !FillRect(dc, {x, y, x + w, y + h}, brush)) return false;
  const POINT o = d->Origin();
  const RECT area{x + o.x, y + o.y, x + o.x + w, y + o.y + h};
  const bool maskOnly = (flags & DI_NORMAL) == DI_MASK;
  std::lock_guard lock(d->target->mutex);
  auto& t = *d->target;
  for (const RECT& c : d->ClipRects()) {
    RECT r;
    if (!IntersectRect(&r, c, area)) continue;
    for (int32_t yy = r.top; yy < r.bottom; ++yy) {
      // The row is measured from the unclipped area, so an icon that is partly clipped keeps its
      // scale and position.
      const int32_t sy = static_cast<int32_t>((2 * int64_t{yy - area.top} + 1) * i->height / (2 * int64_t{h}));
      Pixel* row = t.pixels.data() + static_cast<size_t>(yy) * t.width;
      for (int32_t xx = r.left; xx < r.right; ++xx) {
        const int32_t sx = static_cast<int32_t>((2 * int64_t{xx - area.left} + 1) * i->width / (2 * int64_t{w}));
        const Pixel s = i->pixels[static_cast<size_t>(sy) * i->width + sx];
        const uint32_t a = s >> 24;
        // Fully transparent pixels leave the target alone in both modes. In mask-only mode any
        // other alpha, however small, paints solid black.
        if (a == 0) continue;
        Pixel& p = row[xx];
        if (maskOnly) {
          p = 0xFF000000u;
          continue;
        }
        if (a == 255) {
          p = s;
          continue;
        }
        // Blends one colour channel in place; adding 127 rounds to nearest. White over black at
        // alpha 128 gives (255 * 128 + 127) / 255 = 128. The icon's colours must not be multiplied
        // by alpha beforehand, since that happens here.
        auto mix = [&](int shift) {
          return ((((s >> shift) & 0xFF) * a + ((p >> shift) & 0xFF) * (255 - a) + 127) / 255) << shift;
        };
        p = 0xFF000000u | mix(16) | mix(8) | mix(0);
      }
    }
  }
  return true;
}

bool DrawIcon(HDC dc, int32_t x, int32_t y, HICON icon) { return DrawIconEx(dc, x, y, icon, 0, 0, 0, {}, DI_NORMAL); }

// Reads either a PNG or the headerless bitmap of icon files: header, palette, colour rows, then a
// mask of one bit per pixel. For a 32 x 32 image of 4 bits with a 40-byte header, the palette
// takes 64 bytes, colours start at 104 and the mask at 616, and the whole is 744 bytes.
bool DecodeIconImage(const uint8_t* data, size_t size, Image* out, DecodeReport* report) {
  if (out == nullptr) return false;
  *out = Image{};
  if (DetectImageFormat(data, size) == ImageFormat::Png) return DecodePng(data, size, out, report);
  ByteReader r(data, size);
  const uint32_t headerSize = r.U32(0);
  if (headerSize < 40 || headerSize > 4096 || !r.Has(0, headerSize)) return Fail(report, "truncated icon header");
  const int32_t width = r.I32(4), doubled = r.I32(8);
  const uint32_t bitCount = r.U16(14), compression = r.U32(16), coloursUsed = r.U32(32);
  // The stored height counts colour and mask rows together, so it must be even. Negative heights,
  // which mark top-down bitmaps, are refused, and the loops below rely on bottom-up rows.
  if (width <= 0 || doubled <= 0 || doubled % 2 != 0) return Fail(report, "bad icon size");
  const int32_t height = doubled / 2;
  if (!BitmapSizeAllowed(width, height)) return Fail(report, "too large");
  if (compression != 0) return Fail(report, "unsupported icon compression");
  uint64_t paletteBytes = 0;
  if (bitCount <= 8) {
    const uint64_t maxEntries = uint64_t{1} << std::min<uint32_t>(bitCount, 8);
    // A colour count of 0 means the full palette: 16 entries for 4 bits.
    const uint64_t entries = coloursUsed ? coloursUsed : maxEntries;
    if (entries > maxEntries) return Fail(report, "palette larger than the bit count allows");
    paletteBytes = entries * 4;
  }
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits and take 16 bytes, their mask row
  // takes 4. The 64-bit arithmetic keeps large headers from wrapping before the length checks.
  const uint64_t colourStride = ((uint64_t{static_cast<uint32_t>(width)} * bitCount + 31) / 32) * 4;
  const uint64_t maskStride = ((uint64_t{static_cast<uint32_t>(width)} + 31) / 32) * 4;
  const uint64_t colourAt = headerSize + paletteBytes;
  const uint64_t maskAt = colourAt + colourStride * static_cast<uint64_t>(height);
  if (!r.Has(colourAt, colourStride * static_cast<uint64_t>(height))) return Fail(report, "truncated icon pixels");
  // Only 32-bit images may come without a mask, because they can carry alpha instead.
  const bool haveMask = r.Has(maskAt, maskStride * static_cast<uint64_t>(height));
  if (!haveMask && bitCount != 32) return Fail(report, "truncated icon mask");

  // The colour part is an ordinary bitmap of half the height: decode it as
  // one behind a file header of our own.
  std::vector<uint8_t> bmp(14 + static_cast<size_t>(maskAt), 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  PutLE32(bmp, 2, static_cast<uint32_t>(bmp.size()));
  PutLE32(bmp, 10, static_cast<uint32_t>(14 + colourAt));
  std::memcpy(bmp.data() + 14, data, static_cast<size_t>(maskAt));
  // Overwrites the doubled height in the copied header; otherwise the decoder would expect twice
  // as many rows as were copied.
  PutLE32(bmp, 14 + 8, static_cast<uint32_t>(height));
  NoteAllocation(report, bmp.size());
  if (!DecodeBmp(bmp.data(), bmp.size(), out, report)) return false;

  bool anyAlpha = false;
  if (bitCount == 32) {
    // 32-bit images carry their own alpha; older ones leave it 0 and rely on the mask.
    for (int32_t y = 0; y < height; ++y) {
      // Reads the alpha from the original bytes, as row 0 of the decoded image is the last one
      // stored.
      const uint8_t* row = data + colourAt + static_cast<uint64_t>(height - 1 - y) * colourStride;
      for (int32_t x = 0; x < width; ++x) {
        const uint32_t a = row[4 * x + 3];
        anyAlpha |= a != 0;
        Pixel& p = out->pixels[static_cast<size_t>(y) * width + x];
        p = (p & 0x00FFFFFF) | (a << 24);
      }
    }
  }
  // Reached for lower bit depths and for 32-bit images whose alpha is 0 throughout. A set mask bit
  // means transparent, with the leftmost pixel in the highest bit. Without a mask the image
  // becomes opaque; otherwise it would be invisible.
  if (!anyAlpha) {
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = haveMask ? data + maskAt + static_cast<uint64_t>(height - 1 - y) * maskStride : nullptr;
      for (int32_t x = 0; x < width; ++x) {
        const bool transparent = row != nullptr && (row[x / 8] & (0x80 >> (x % 8))) != 0;
        Pixel& p = out->pixels[static_cast<size_t>(y) * width + x];
        p = (p & 0x00FFFFFF) | (transparent ? 0u : 0xFF000000u);
      }
    }
  }
  return true;
}

namespace {

// The group's images in the order to try for an icon of `side` pixels: the
// exact size first, then larger ones from the smallest, then smaller ones
// from the largest; deeper colour first among equals.
std::vector<const Resources::IconImage*> Candidates(const std::vector<Resources::IconImage>& images, int32_t side) {
  std::vector<const Resources::IconImage*> out;
  for (const auto& i : images) out.push_back(&i);
  // The width field is one byte, so 256 is stored as 0.
  auto sideOf = [](const Resources::IconImage* i) { return i->entry.width == 0 ? 256 : int32_t{i->entry.width}; };
  auto rank = [&](const Resources::IconImage* i) {
    const int32_t s = sideOf(i);
    // The 1000 puts every smaller image behind every larger one, as sizes end at 256. For side 32,
    // the sizes 16, 32, 48 and 256 rank 1016, 0, 16 and 224.
    return s == side ? 0 : s > side ? s - side : 1000 + (side - s);
  };
  std::stable_sort(out.begin(), out.end(), [&](auto* a, auto* b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a->entry.bitCount > b->entry.bitCount;
  });
  return out;
}

HICON IconOfSide(const std::vector<Resources::IconImage>& images, int32_t side) {
  // An image that fails to decode does not end the search; the next best one is tried. The first
  // that decodes is scaled to exactly the requested side.
  for (const auto* candidate : Candidates(images, side)) {
    Image image;
    if (DecodeIconImage(candidate->data.data(), candidate->data.size(), &image)) {
      return CreateIconFromImage(Scaled(image, side, side));
    }
  }
  return {};
}

}  // namespace

void SetRunningProgramIconSource(std::function<bool(Image* large, Image* small)> source) {
  auto& icon = RunningProgramIcon();
  std::lock_guard lock(icon.mutex);
  icon.source = std::move(source);
}

// Images set here take precedence: the source function is asked only while both are empty.
void SetRunningProgramIcon(const Image& large, const Image& small) {
  auto& icon = RunningProgramIcon();
  std::lock_guard lock(icon.mutex);
  icon.large = large;
  icon.small = small;
}

uint32_t ExtractIconExW(const char16_t* file, int index, HICON* large, HICON* small, uint32_t count) {
  // Cleared before anything can fail, so callers may test the handles whatever is returned. At
  // most one icon of each size is written, however large count is.
  if (large) *large = {};
  if (small) *small = {};
  if (file == nullptr) return 0;
  char path[4096];
  if (Corvane::String::CopyUTF16ToUTF8(path, sizeof path, file) != 0) return 0;

  if (Resources::IsRunningProgramFile(path)) {
    Image big, little;
    {
      auto& icon = RunningProgramIcon();
      std::unique_lock lock(icon.mutex);
      if (!icon.large.pixels.empty() || !icon.small.pixels.empty()) {
        big = icon.large;
        little = icon.small;
      } else if (auto source = icon.source) {
        lock.unlock();  // the source takes locks of its own
        source(&big, &little);
      }
    }
    const bool have = !big.pixels.empty() || !little.pixels.empty();
    // Index -1 asks for the number of icons and creates none; the running program counts as having
    // one at most.
    if (index == -1) return have ? 1 : 0;
    if (!have || index != 0 || count == 0) return 0;
    // Counts icons, not handles: with both sizes created the result is still 1.
    uint32_t made = 0;
    if (large && !big.pixels.empty())
      made |= (*large = CreateIconFromImage(Scaled(big, kLargeIcon, kLargeIcon))) ? 1 : 0;
    if (small && !little.pixels.empty()) {
      made |= (*small = CreateIconFromImage(Scaled(little, kSmallIcon, kSmallIcon))) ? 1 : 0;
    }
    return made;
  }

  Resources::ModuleFile module;
  if (!module.Open(path)) return 0;
  std::vector<Resources::ResourceName> groups;
  if (!module.ListNames(Resources::ResourceName::Number(Resources::kTypeGroupIcon), &groups)) return 0;
  // The position in this list is the index callers use, not the resource's name or number.
  if (index == -1) return static_cast<uint32_t>(groups.size());
  if (index < 0 || static_cast<size_t>(index) >= groups.size() || count == 0) return 0;
  Resources::IconGroup group;
  std::vector<Resources::IconImage> images;
  if (!Resources::LoadIconGroup(module, groups[static_cast<size_t>(index)], &group) ||
      !Resources::LoadIconImages(module, group, &images)) {
    return 0;
  }
  uint32_t made = 0;
  // Each size picks its own best image from the group, so the two may come from different images,
  // and one may succeed without the other.
  if (large && (*large = IconOfSide(images, kLargeIcon))) made = 1;
  if (small && (*small = IconOfSide(images, kSmallIcon))) made = 1;
  return made;
}

}  // namespace Platform::Graphics
