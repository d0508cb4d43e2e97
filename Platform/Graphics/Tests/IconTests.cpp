#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Canvas.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/SystemInfo.h"
#include "Platform/Graphics/Drawing.h"
#include "Platform/Graphics/Icons.h"
#include "Platform/Graphics/Images.h"
#include "TestSupport/Pe/PeBuilder.h"
#include "TestSupport/TempDir.h"

namespace Platform::Graphics {
namespace {

namespace Pe = TestSupport::Pe;

// One UTF-8 byte yields at most one UTF-16 unit, so size + 1 units are enough; the string is then
// cut to the count the converter reports.
std::u16string Wide(const std::string& s) {
  std::u16string out(s.size() + 1, 0);
  size_t written = 0, read = 0;
  Corvane::String::ConvertUTF8ToUTF16(out.data(), out.size(), s.data(), s.size(), &written, &read);
  out.resize(written);
  return out;
}

Pixel Argb(uint32_t argb) { return argb; }  // the builder's 0xAARRGGBB is our pixel form

// An 8-bit icon DIB: left half colour 1, right half colour 2, the top-left
// quarter masked out by the AND mask.
std::string PalettedIconDib(int32_t side) {
  std::string b(40, '\0');
  Pe::PutLE32(b, 0, 40);
  Pe::PutLE32(b, 4, static_cast<uint32_t>(side));
  // The height field counts the colour rows and the mask rows together, so a side of 8 is stored
  // as 16.
  Pe::PutLE32(b, 8, static_cast<uint32_t>(side * 2));
  Pe::PutLE16(b, 12, 1);
  Pe::PutLE16(b, 14, 8);
  Pe::PutLE32(b, 32, 3);
  const uint32_t palette[3] = {0x000000, 0x0000FF, 0x00FF00};  // B G R 0: blue, green
  for (uint32_t c : palette) {
    std::string e(4, '\0');
    Pe::PutLE32(e, 0, c);
    b += e;
  }
  // Rows are padded to four bytes: a side of 8 gives 8 colour bytes per row and, below, 4 mask
  // bytes. The whole DIB is then 40 + 12 + 64 + 32 = 148 bytes.
  const int32_t stride = (side + 3) / 4 * 4;
  for (int32_t row = 0; row < side; ++row) {  // bottom-up
    std::string r(stride, '\0');
    for (int32_t x = 0; x < side; ++x) r[x] = static_cast<char>(x < side / 2 ? 1 : 2);
    b += r;
  }
  const int32_t maskStride = (side + 31) / 32 * 4;
  for (int32_t row = 0; row < side; ++row) {
    const int32_t y = side - 1 - row;
    std::string r(maskStride, '\0');
    for (int32_t x = 0; x < side; ++x) {
      // Mask bits run from the high bit down, so x = 1 sets 0x40 in byte 0. A set bit makes the
      // pixel transparent.
      if (x < side / 2 && y < side / 2) r[x / 8] = static_cast<char>(r[x / 8] | (0x80 >> (x % 8)));
    }
    b += r;
  }
  return b;
}

TEST(GraphicsIcons, IconImagesOfResources) {
  {
    const std::string dib = Pe::IconDib(16, 16, 0x80445566);
    Image image;
    DecodeReport report;
    ASSERT_TRUE(DecodeIconImage(reinterpret_cast<const uint8_t*>(dib.data()), dib.size(), &image, &report))
        << report.error;
    EXPECT_EQ(image.width, 16);
    EXPECT_EQ(image.height, 16);
    for (Pixel p : image.pixels) EXPECT_EQ(p, Argb(0x80445566));
  }
  {
    const std::string dib = PalettedIconDib(8);
    Image image;
    ASSERT_TRUE(DecodeIconImage(reinterpret_cast<const uint8_t*>(dib.data()), dib.size(), &image));
    ASSERT_EQ(image.width, 8);
    EXPECT_EQ(image.pixels[0] >> 24, 0u);                  // masked quarter
    // Row 5, column 1 lies below the masked quarter, so the palette colour comes back with full
    // alpha.
    EXPECT_EQ(image.pixels[5 * 8 + 1], Argb(0xFF0000FF));  // left half: blue
    EXPECT_EQ(image.pixels[1 * 8 + 6], Argb(0xFF00FF00));  // right half: green, unmasked
  }
  {
    // The same entry point must also take an icon image stored as a PNG rather than a DIB.
    std::vector<Pixel> px(4, 0xFF102030);
    std::vector<uint8_t> png;
    ASSERT_TRUE(EncodePng(px.data(), 2, 2, true, &png));
    Image image;
    ASSERT_TRUE(DecodeIconImage(png.data(), png.size(), &image));
    EXPECT_EQ(image.pixels[3], 0xFF102030u);
  }
  // Outside input: every damaged header gives no image.
  const std::string good = PalettedIconDib(8);
  // Each case overwrites four bytes at one offset and then, if keep is not 0, cuts the data to
  // keep bytes. The cut cases write the header size 40 over itself, so the missing bytes are their
  // only damage.
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    size_t keep;
  };
  const Case cases[] = {
      {"odd doubled height", 8, 15, 0},
      {"height 0", 8, 0, 0},
      {"65536 wide", 4, 65536, 0},
      {"negative width", 4, 0xFFFFFFF8u, 0},
      {"palette past the bit count", 32, 1000000, 0},
      {"compressed", 16, 1, 0},
      {"cut in the colour rows", 0, 40, 40 + 12 + 20},
      {"cut in the mask", 0, 40, good.size() - 4},
      {"header only", 0, 40, 40},
      {"header size 12", 0, 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    Pe::PutLE32(bad, c.at, c.value);
    // Cutting comes after the patch, so the patch offset lies inside the full-length data.
    if (c.keep) bad.resize(c.keep);
    Image image;
    DecodeReport report;
    EXPECT_FALSE(DecodeIconImage(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &image, &report));
    EXPECT_TRUE(image.pixels.empty());
    // 64 KiB at most, even where the header claims a width of 65536.
    EXPECT_LE(report.largestAllocation, uint64_t{1} << 16);
  }
}

// Gives each test its own data root, since gtest constructs a new fixture object for every test.
class ProgramFileIcons : public ::testing::Test {
 protected:
  std::u16string Write(const std::string& name, const std::string& bytes) {
    TestSupport::WriteHostFile(root_.Host(name), bytes);
    return Wide("C:\\" + name);
  }
  // Returns the pixels and passes the icon's size out through the second argument.
  static std::vector<Pixel> PixelsOf(HICON icon, SIZE* size) {
    std::vector<Pixel> p;
    ReadIconPixels(icon, &p, size);
    return p;
  }
  TestSupport::ScopedDataRoot root_;
};

TEST_F(ProgramFileIcons, FirstGroupGivesLargeAndSmall) {
  std::vector<Pe::Resource> resources;
  Pe::AddIconGroup(
      resources, Pe::Key::Id(101),
      {Pe::Icon{1, 16, 16, 0xFF112233, {}}, Pe::Icon{2, 32, 32, 0xFF445566, {}}, Pe::Icon{3, 48, 48, 0xFF778899, {}}});
  Pe::AddIconGroup(resources, Pe::Key::Id(102), {Pe::Icon{4, 64, 64, 0xFFABCDEF, {}}});
  const std::u16string path = Write("game.exe", Pe::Build(resources).bytes);

  // Index -1 asks for a count. It counts groups, so the four images in two groups give 2.
  EXPECT_EQ(ExtractIconExW(path.c_str(), -1, nullptr, nullptr, 0), 2u);
  HICON large, small;
  // One large and one small icon from the same group count as 1, not 2.
  ASSERT_EQ(ExtractIconExW(path.c_str(), 0, &large, &small, 1), 1u);
  SIZE s;
  auto lp = PixelsOf(large, &s);
  EXPECT_EQ(s, (SIZE{32, 32}));
  EXPECT_EQ(lp[0], 0xFF445566u);  // the 32 x 32 image itself
  auto sp = PixelsOf(small, &s);
  EXPECT_EQ(s, (SIZE{16, 16}));
  EXPECT_EQ(sp[0], 0xFF112233u);
  DestroyIcon(large);
  DestroyIcon(small);

  // A group without the sizes: its nearest larger image, scaled.
  ASSERT_EQ(ExtractIconExW(path.c_str(), 1, &large, &small, 1), 1u);
  // Group 102 holds a single 64 x 64 image of one colour, so both sizes are scaled from it and the
  // colour survives the scaling.
  EXPECT_EQ(GetIconDimensions(large), (SIZE{32, 32}));
  EXPECT_EQ(GetIconDimensions(small), (SIZE{16, 16}));
  EXPECT_EQ(PixelsOf(small, &s)[0], 0xFFABCDEFu);
  DestroyIcon(large);
  DestroyIcon(small);
  // Index 2 is one past the last group. The large handle must be cleared, as it still holds the
  // value destroyed just above.
  EXPECT_EQ(ExtractIconExW(path.c_str(), 2, &large, &small, 1), 0u);
  EXPECT_FALSE(large);
}

TEST_F(ProgramFileIcons, FilesWithoutIconsGiveNone) {
  std::vector<Pe::Resource> noIcons{Pe::VersionResource({})};
  const struct {
    const char* name;
    std::u16string path;
  } cases[] = {
      {"program without icon groups", Write("plain.exe", Pe::Build(noIcons).bytes)},
      {"not a program file", Write("readme.txt", "just text, no headers at all")},
      {"missing file", Wide("C:\\missing.exe")},
      {"empty path", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from non-null values shows that a failed call clears both outputs itself.
    HICON large{7}, small{7};
    EXPECT_EQ(ExtractIconExW(c.path.c_str(), 0, &large, &small, 1), 0u);
    EXPECT_FALSE(large);
    EXPECT_FALSE(small);
  }
  // A group whose only image is damaged: no icon rather than a guess.
  std::vector<Pe::Resource> broken;
  // The image data is 30 bytes long, less than the 40 of a bitmap header.
  Pe::AddIconGroup(broken, Pe::Key::Id(1), {Pe::Icon{1, 32, 32, 0, std::string(30, '\x01')}});
  const std::u16string path = Write("broken.exe", Pe::Build(broken).bytes);
  HICON large, small;
  EXPECT_EQ(ExtractIconExW(path.c_str(), 0, &large, &small, 1), 0u);
}

TEST_F(ProgramFileIcons, RunningProgramAnswersItsRegisteredIcon) {
  char self[1024];
  ASSERT_TRUE(Corvane::Path::GetModuleFile(self, sizeof self));
  const std::u16string path = Wide(self);
  // Different colours for the two sizes would reveal a mix-up between large and small.
  Image large{32, 32, std::vector<Pixel>(32 * 32, 0xFF0000C0)};
  Image small{16, 16, std::vector<Pixel>(16 * 16, 0xFFC00000)};
  SetRunningProgramIcon(large, small);
  HICON l, s;
  ASSERT_EQ(ExtractIconExW(path.c_str(), 0, &l, &s, 1), 1u);
  SIZE size;
  EXPECT_EQ(PixelsOf(l, &size)[0], 0xFF0000C0u);
  EXPECT_EQ(PixelsOf(s, &size)[0], 0xFFC00000u);
  DestroyIcon(l);
  DestroyIcon(s);
  // Empty images remove the registration. It is shared by the whole process, so leaving it set
  // would affect later lookups of this program's path.
  SetRunningProgramIcon({}, {});
  EXPECT_EQ(ExtractIconExW(path.c_str(), 0, &l, &s, 1), 0u);
}

TEST(GraphicsIcons, DrawingBlendsAlphaAndScales) {
  // Left column opaque red, right column half-transparent blue, bottom row clear.
  const Pixel px[6] = {0xFFFF0000, 0x800000FF, 0xFFFF0000, 0x800000FF, 0x00000000, 0x00000000};
  HICON icon = CreateIconFromPixels(2, 3, px);
  ASSERT_TRUE(icon);
  Testing::Canvas c(6, 8, 0xFFFFFF);
  // Width and height 0 draw the icon at its own 2 x 3 size.
  ASSERT_TRUE(DrawIconEx(c.Dc(), 0, 0, icon, 0, 0, 0, {}, DI_NORMAL));
  EXPECT_EQ(c.At(0, 0), 0x0000FFu);                                    // red
  // Red and green are 255 * (255 - 128) / 255 = 127 = 0x7F, while blue is 255 in both layers and
  // stays 0xFF.
  EXPECT_EQ(c.At(1, 0), Rgb(0x7F, 0x7F, 0xFF));                        // blue at 128/255 over white
  EXPECT_EQ(c.At(0, 2), 0xFFFFFFu);                                    // clear: untouched
  ASSERT_TRUE(DrawIconEx(c.Dc(), 2, 0, icon, 4, 6, 0, {}, DI_IMAGE));  // doubled
  // The doubled icon starts at x = 2, so canvas (3, 3) shows source pixel (0, 1), red, and (5, 5)
  // shows (1, 2), clear.
  EXPECT_EQ(c.At(2, 0), 0x0000FFu);
  EXPECT_EQ(c.At(3, 3), 0x0000FFu);
  EXPECT_EQ(c.At(5, 5), 0xFFFFFFu);
  Testing::Canvas m(2, 3, 0xFFFFFF);
  DrawIconEx(m.Dc(), 0, 0, icon, 0, 0, 0, {}, DI_MASK);
  // The mask is black wherever the icon has ink, half-transparent pixels included, and white where
  // it is clear.
  EXPECT_EQ(m.At(1, 0), 0x000000u);
  EXPECT_EQ(m.At(1, 2), 0xFFFFFFu);
  // A copy has its own lifetime: it still draws after the original is destroyed, while the old
  // handle is refused by both calls.
  HICON copy = CopyIcon(icon);
  EXPECT_NE(copy, icon);
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_FALSE(DrawIcon(c.Dc(), 0, 0, icon));
  EXPECT_TRUE(DrawIcon(c.Dc(), 0, 0, copy));
  DestroyIcon(copy);
}

}  // namespace
}  // namespace Platform::Graphics
