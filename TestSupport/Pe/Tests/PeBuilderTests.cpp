/*
 * Compares the bytes of built PE images and resource blocks with the offsets and sizes reported
 * for them. The first test builds one image with resource data beside the directory tree and one
 * with it split off, then follows the layout's offsets back into the bytes. The other two check a
 * version block and an icon group without building an image.
 */
#include <gtest/gtest.h>

#include "TestSupport/Pe/PeBuilder.h"

namespace TestSupport::Pe {
namespace {

uint32_t LE32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte, so 78 56 34 12 reads as 0x12345678. The cast keeps bytes of 0x80
  // and above from sign-extending over the bits already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The layout names the very bytes a damaging test will change.
TEST(PeBuilder, LayoutPointsAtTheFieldsItNames) {
  for (bool split : {false, true}) {
    Options options;
    options.dataInSecondSection = split;
    const std::vector<Resource> resources = {VersionResource(VersionInfo{}),
                                             Resource{Key::Name("ABC"), Key::Name("DEF"), 0, "payload", 0}};
    const Image image = Build(resources, options);
    const std::string& b = image.bytes;
    EXPECT_EQ(b.substr(0, 2), "MZ");
    EXPECT_EQ(LE32(b, image.layout.lfanewField), image.layout.peHeader);
    EXPECT_EQ(b.substr(image.layout.peHeader, 4), std::string("PE\0\0", 4));
    EXPECT_EQ(LE32(b, image.layout.resourceDirectoryRva), image.layout.resourceRva);
    EXPECT_EQ(image.layout.sections.size(), split ? 3u : 2u);
    for (size_t i = 0; i < resources.size(); ++i) {
      const Layout::Entry& e = image.layout.entries[i];
      EXPECT_EQ(b.substr(e.data, resources[i].data.size()), resources[i].data);
      EXPECT_EQ(LE32(b, e.dataEntry), e.dataRva);
      EXPECT_EQ(LE32(b, e.dataEntry + 4), resources[i].data.size());
      // Directory offsets count from the root directory, not from the file start. The high bit is
      // clear here because a language entry leads to data; a type entry sets it to mark a
      // subdirectory.
      EXPECT_EQ(LE32(b, e.languageEntry + 4), e.dataEntry - image.layout.rootDirectory);
      EXPECT_EQ(LE32(b, e.typeEntry + 4), 0x80000000u | (e.typeDirectory - image.layout.rootDirectory));
    }
    const Layout::Entry& named = image.layout.entries[1];
    EXPECT_EQ(LE32(b, named.typeEntry), 0x80000000u | (named.typeString - image.layout.rootDirectory));
    // A 16-bit character count, then UTF-16 text: 2 + 3 * 2 = 8 bytes. The literal is broken after
    // \x00 because the hex escape would otherwise take in the D.
    EXPECT_EQ(b.substr(named.nameString, 8), std::string("\x03\x00"
                                                         "D\0E\0F\0",
                                                         8));
    // Split data lies in the last section, beyond the tree's section.
    const Layout::Section& tree = image.layout.sections[1];
    EXPECT_EQ(named.data >= tree.rawOffset + tree.rawSize, split);
  }
}

TEST(PeBuilder, VersionBlockLengthsAddUp) {
  VersionInfo info;
  info.file[3] = 90;
  info.strings = {{"ProductName", "Velmora II"}};
  const std::string block = VersionBlock(info);
  EXPECT_EQ(static_cast<uint8_t>(block[0]) | (static_cast<uint8_t>(block[1]) << 8), block.size());
  EXPECT_EQ(block[2], 52);
  // The fixed information follows "VS_VERSION_INFO" and its padding.
  EXPECT_EQ(LE32(block, 40), 0xFEEF04BDu);
  // The 6-byte header and 32 bytes of terminated UTF-16 key end at 38, padded to 40. The fourth
  // version part is the low half of the word at 12.
  EXPECT_EQ(LE32(block, 40 + 12), 90u);
  info.fixedInfoLength = 51;
  EXPECT_EQ(VersionBlock(info)[2], 51);
}

TEST(PeBuilder, IconGroupListsEachImage) {
  std::vector<Resource> resources;
  AddIconGroup(resources, Key::Id(1), {Icon{5, 16, 16, 0xFFFF0000, {}}, Icon{6, 0, 0, 0xFF00FF00, "png bytes"}});
  ASSERT_EQ(resources.size(), 3u);
  const std::string& group = resources[0].data;
  ASSERT_EQ(group.size(), 6u + 2 * 14);
  EXPECT_EQ(group[4], 2);
  EXPECT_EQ(LE32(group, 6 + 8), IconDib(16, 16, 0).size());
  EXPECT_EQ(LE32(group, 6 + 14 + 8), 9u);
  EXPECT_EQ(resources[2].data, "png bytes");
  EXPECT_EQ(resources[2].name.id, 6);
  // Header, four bytes per pixel, then a one-bit mask whose 16 rows are each padded to 4 bytes:
  // 1128 in all.
  EXPECT_EQ(IconDib(16, 16, 0).size(), 40u + 16 * 16 * 4 + 16 * 4);
}

}  // namespace
}  // namespace TestSupport::Pe
