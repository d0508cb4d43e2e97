#pragma once
// Writes Windows program files (PE32 and PE32+) byte by byte for tests: the
// DOS and PE headers, a code section, and a resource tree (type, name,
// language) with its data in the same or in a second section. Written from
// the published file layout alone, so a file it makes checks a reader from
// the outside; Layout names where each field landed, so a test can damage
// exactly one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TestSupport::Pe {

// A type or name of the resource tree: a number, or a text when name is set.
struct Key {
  uint16_t id = 0;
  std::u16string name;

  static Key Id(uint16_t id);
  static Key Name(std::string_view ascii);
  bool IsName() const { return !name.empty(); }
};

struct Resource {
  Key type;
  Key name;
  uint16_t language = 0;
  std::string data;
  uint32_t codePage = 0;
};

struct Options {
  bool pe32Plus = false;
  // The resource bytes in a section of their own (".rsrc2") after the tree.
  bool dataInSecondSection = false;
  // Named entries first in upper-cased name order, then numbers ascending,
  // as resource compilers write them; false keeps the order given.
  bool sortEntries = true;
};

// File offsets of the fields a test may want to damage.
struct Layout {
  size_t lfanewField = 0x3C;
  size_t peHeader = 0;
  size_t optionalHeader = 0;
  size_t numberOfRvaAndSizes = 0;
  size_t resourceDirectoryRva = 0;  // the RVA field of data directory 2
  size_t sectionTable = 0;
  size_t rootDirectory = 0;
  uint32_t resourceRva = 0;
  struct Section {
    std::string name;
    uint32_t rva = 0;
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
  };
  std::vector<Section> sections;
  // Per resource, in the order given to Build.
  struct Entry {
    size_t typeEntry = 0;  // the 8-byte entries {name field, data field}
    size_t typeDirectory = 0;
    size_t nameEntry = 0;
    size_t nameDirectory = 0;
    size_t languageEntry = 0;
    size_t languageDirectory = 0;
    size_t dataEntry = 0;   // the 16-byte data entry {RVA, size, code page, 0}
    size_t typeString = 0;  // 0 for a number
    size_t nameString = 0;
    size_t data = 0;
    uint32_t dataRva = 0;
  };
  std::vector<Entry> entries;
};

struct Image {
  std::string bytes;
  Layout layout;
};

Image Build(const std::vector<Resource>& resources, const Options& options = {});

// A VS_VERSIONINFO block.
struct VersionInfo {
  uint16_t file[4] = {1, 0, 0, 0};
  uint16_t product[4] = {1, 0, 0, 0};
  // StringFileInfo entries of the table "040904b0"; none writes no
  // StringFileInfo.
  std::vector<std::pair<std::string, std::string>> strings;
  // The root value's length: 52 is a whole fixed file information, fewer
  // bytes write a cut one.
  uint16_t fixedInfoLength = 52;
  uint32_t fileType = 1;  // application
};
std::string VersionBlock(const VersionInfo& info);
Resource VersionResource(const VersionInfo& info, uint16_t language = 0x0409);

// An icon image in the form an icon resource holds: a 32-bit DIB (header,
// XOR pixels bottom-up, AND mask) of one colour (0xAARRGGBB).
std::string IconDib(uint8_t width, uint8_t height, uint32_t argb);

struct Icon {
  uint16_t id = 1;
  uint8_t width = 16;
  uint8_t height = 16;
  uint32_t argb = 0xFF0000FF;
  std::string data;  // empty: IconDib(width, height, argb)
};
// An RT_GROUP_ICON resource listing the icons.
std::string IconGroup(const std::vector<Icon>& icons);
// Appends the group and its icons (type 14 under group, type 3 per icon).
void AddIconGroup(std::vector<Resource>& resources, const Key& group, const std::vector<Icon>& icons,
                  uint16_t language = 0x0409);

void PutLE16(std::string& bytes, size_t offset, uint16_t value);
void PutLE32(std::string& bytes, size_t offset, uint32_t value);

}  // namespace TestSupport::Pe
