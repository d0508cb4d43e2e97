/*
 * Lays out a Windows program file in two passes: Build first groups the resources into a tree and
 * works out each offset, then writes headers, sections, tree and data into one zero-filled string.
 * Both passes walk types, names and languages in the same order, and running indexes tie the
 * second to the offsets of the first. The offsets also go into Layout as file positions, in the
 * caller's order of resources. The version and icon functions only make the bytes and keys of
 * resources, which a caller then hands to Build.
 */
#include "TestSupport/Pe/PeBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace TestSupport::Pe {

namespace {

// Sections start at multiples of 0x200 in the file and of 0x1000 in memory, so one section has two
// different addresses.
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr size_t kPeOffset = 0x80;
constexpr size_t kSectionHeaderSize = 40;

// Rounds by whole division: 0x210 at 0x200 gives 0x40F / 0x200 = 2, so 0x400. A multiple stays as
// it is. The alignment must not be zero.
uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Only ever enlarges, and fills with zeros, so fields can be written in any order and the gaps
// between them read as zero.
void Grow(std::string& bytes, size_t size) {
  if (bytes.size() < size) bytes.resize(size, '\0');
}

void PutLE64(std::string& bytes, size_t offset, uint64_t value) {
  PutLE32(bytes, offset, static_cast<uint32_t>(value));
  PutLE32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

void AppendLE16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void AppendLE32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Each byte becomes one UTF-16 unit, without UTF-8 decoding, and a terminator always follows: n
// characters take 2n + 2 bytes.
void AppendText16(std::string& out, std::string_view ascii) {
  for (char c : ascii) AppendLE16(out, static_cast<uint8_t>(c));
  AppendLE16(out, 0);
}

// Counts from the start of this string. That matches the whole version block only because
// VersionNode pads before it appends a child.
void PadTo4(std::string& out) {
  while (out.size() % 4) out.push_back('\0');
}

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c; }

// Texts sort before numbers. Two texts that differ just in ASCII case count as equal, and the
// stable sorts in Build then keep their given order.
bool KeyLess(const Key& a, const Key& b) {
  if (a.IsName() != b.IsName()) return a.IsName();
  if (!a.IsName()) return a.id < b.id;
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [](char16_t x, char16_t y) { return Upper(x) < Upper(y); });
}

// Compares case, unlike KeyLess, so "abc" and "ABC" become two nodes of the tree.
bool SameKey(const Key& a, const Key& b) { return a.id == b.id && a.name == b.name; }

struct LanguageNode {
  uint16_t language;
  // Index into Build's input. It leads from the sorted tree back to the resource's data and to its
  // place in the layout.
  size_t resource;
};
struct NameNode {
  Key key;
  std::vector<LanguageNode> languages;
};
struct TypeNode {
  Key key;
  std::vector<NameNode> names;
};

// A version-block node: header, key, value, children, each on a 32-bit
// boundary of the block.
std::string VersionNode(std::string_view key, const std::string& value, uint16_t valueLength, uint16_t type,
                        const std::vector<std::string>& children) {
  // The length comes first but is known last, so a zero holds its place until the children are in.
  // It counts the node's inner padding but not the padding a parent adds after it. The
  // "Translation" node, for example, has 6 bytes of header and 24 of key, is padded from 30 to 32,
  // and with its 4-byte value is 36 long.
  std::string out;
  AppendLE16(out, 0);
  AppendLE16(out, valueLength);
  AppendLE16(out, type);
  AppendText16(out, key);
  PadTo4(out);
  out += value;
  for (const std::string& child : children) {
    PadTo4(out);
    out += child;
  }
  // The length field has 16 bits, so a longer node would be written with a wrong length.
  if (out.size() > 0xFFFF) throw std::length_error("version block node over 64 KiB");
  out[0] = static_cast<char>(out.size() & 0xFF);
  out[1] = static_cast<char>(out.size() >> 8);
  return out;
}

}  // namespace

Key Key::Id(uint16_t id) { return Key{id, {}}; }

// An empty text leaves the name empty, and IsName() then takes the key for the number 0.
Key Key::Name(std::string_view ascii) {
  Key k;
  // The cast keeps bytes from 0x80 up in the range 0x80 to 0xFF where char is signed; without it
  // they would turn into units such as 0xFF80.
  for (char c : ascii) k.name.push_back(static_cast<uint8_t>(c));
  return k;
}

// Writing past the end lengthens the string instead of failing, so a wrong offset shows as a
// longer file.
void PutLE16(std::string& bytes, size_t offset, uint16_t value) {
  Grow(bytes, offset + 2);
  bytes[offset] = static_cast<char>(value & 0xFF);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}

void PutLE32(std::string& bytes, size_t offset, uint32_t value) {
  Grow(bytes, offset + 4);
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Works with no resources too: the tree is then an empty root directory.
Image Build(const std::vector<Resource>& resources, const Options& options) {
  // The tree, grouped by type, name and language.
  std::vector<TypeNode> types;
  for (size_t i = 0; i < resources.size(); ++i) {
    const Resource& r = resources[i];
    auto type = std::find_if(types.begin(), types.end(), [&](const TypeNode& t) { return SameKey(t.key, r.type); });
    // insert returns an iterator to the new node. One taken before the insertion could be left
    // dangling when the vector grows.
    if (type == types.end()) type = types.insert(types.end(), TypeNode{r.type, {}});
    auto name =
        std::find_if(type->names.begin(), type->names.end(), [&](const NameNode& n) { return SameKey(n.key, r.name); });
    if (name == type->names.end()) name = type->names.insert(type->names.end(), NameNode{r.name, {}});
    // Resources with the same type, name and language aren't merged; each keeps its own entry and
    // data.
    name->languages.push_back(LanguageNode{r.language, i});
  }
  if (options.sortEntries) {
    std::stable_sort(types.begin(), types.end(),
                     [](const TypeNode& a, const TypeNode& b) { return KeyLess(a.key, b.key); });
    for (TypeNode& t : types) {
      std::stable_sort(t.names.begin(), t.names.end(),
                       [](const NameNode& a, const NameNode& b) { return KeyLess(a.key, b.key); });
      for (NameNode& n : t.names) {
        std::stable_sort(n.languages.begin(), n.languages.end(),
                         [](const LanguageNode& a, const LanguageNode& b) { return a.language < b.language; });
      }
    }
  }

  // Tree offsets: directories breadth first, then data entries, strings and
  // (in the same section) the data.
  struct Placed {
    // Offsets from the start of the resource tree, not of the file. In the string fields 0 means
    // no string, which is never a real place because the root directory is there.
    uint32_t typeDirectory = 0, nameDirectory = 0, languageDirectory = 0;
    uint32_t typeEntry = 0, nameEntry = 0, languageEntry = 0;
    uint32_t dataEntry = 0, typeString = 0, nameString = 0, data = 0;
  };
  std::vector<Placed> placed(resources.size());
  // A directory takes 16 bytes and 8 more per entry. ProgramFile has two types with one name and
  // one language each: the root ends at 32, the type directories are at 32 and 56, the name
  // directories at 80 and 104, and the data entries at 128 and 144.
  uint32_t cursor = 16 + 8 * static_cast<uint32_t>(types.size());
  std::vector<uint32_t> typeDirectories, nameDirectories;
  for (const TypeNode& t : types) {
    typeDirectories.push_back(cursor);
    cursor += 16 + 8 * static_cast<uint32_t>(t.names.size());
  }
  for (const TypeNode& t : types) {
    for (const NameNode& n : t.names) {
      nameDirectories.push_back(cursor);
      cursor += 16 + 8 * static_cast<uint32_t>(n.languages.size());
    }
  }
  std::vector<uint32_t> dataEntries;
  for (const TypeNode& t : types) {
    for (const NameNode& n : t.names) {
      for (size_t l = 0; l < n.languages.size(); ++l) {
        dataEntries.push_back(cursor);
        cursor += 16;
      }
    }
  }
  // A zero stays for numbered keys. nameStrings has one slot per name, numbered or not, so it
  // shares its index with nameDirectories.
  std::vector<uint32_t> typeStrings(types.size(), 0);
  std::vector<uint32_t> nameStrings(nameDirectories.size(), 0);
  {
    size_t nameIndex = 0;
    for (size_t ti = 0; ti < types.size(); ++ti) {
      if (types[ti].key.IsName()) {
        typeStrings[ti] = cursor;
        // A string is a 16-bit count and its units, with no terminator. In the ProgramFile example
        // the 16-character type name takes 34 bytes from 160, the equal resource name follows at
        // 194, and the tree ends at 228.
        cursor += 2 + 2 * static_cast<uint32_t>(types[ti].key.name.size());
      }
      for (const NameNode& n : types[ti].names) {
        if (n.key.IsName()) {
          nameStrings[nameIndex] = cursor;
          cursor += 2 + 2 * static_cast<uint32_t>(n.key.name.size());
        }
        ++nameIndex;
      }
    }
  }
  cursor = AlignUp(cursor, 4);
  const uint32_t treeSize = cursor;
  std::vector<uint32_t> dataOffsets(resources.size());
  // Data offsets count from the start of the section that holds the data, so they start at 0 in a
  // second section and behind the tree in a shared one.
  uint32_t dataCursor = options.dataInSecondSection ? 0 : treeSize;
  for (size_t i = 0; i < resources.size(); ++i) {
    // Blobs go in input order, not tree order, each at a multiple of 8. After a tree of 228 bytes
    // the first is at 232.
    dataCursor = AlignUp(dataCursor, 8);
    dataOffsets[i] = dataCursor;
    dataCursor += static_cast<uint32_t>(resources[i].data.size());
  }
  const uint32_t rsrcSize = options.dataInSecondSection ? treeSize : std::max(treeSize, dataCursor);
  const uint32_t rsrc2Size = options.dataInSecondSection ? dataCursor : 0;

  // Headers and sections.
  Image image;
  Layout& layout = image.layout;
  std::string& b = image.bytes;
  const uint32_t sectionCount = options.dataInSecondSection ? 3 : 2;
  const uint32_t optionalSize = options.pe32Plus ? 240 : 224;
  layout.peHeader = kPeOffset;
  layout.optionalHeader = kPeOffset + 24;
  layout.sectionTable = layout.optionalHeader + optionalSize;
  // Comes to 0x200 in all four variants. The largest, PE32+ with three sections, fills it exactly:
  // 128 + 24 + 240 + 3 * 40 = 512. Another section header would move the start of the first
  // section to 0x400.
  const uint32_t headersSize =
      AlignUp(static_cast<uint32_t>(layout.sectionTable + sectionCount * kSectionHeaderSize), kFileAlignment);

  // Section fields are name, address in memory, file offset and file size. Code is at 0x1000 in
  // memory and 0x200 in the file, and the tree at 0x2000 and 0x400.
  Layout::Section text{".text", kSectionAlignment, headersSize, kFileAlignment};
  Layout::Section rsrc{".rsrc", 2 * kSectionAlignment, text.rawOffset + text.rawSize,
                       std::max(AlignUp(rsrcSize, kFileAlignment), kFileAlignment)};
  // The address depends on how large the tree is in memory, the file offset on its padded size in
  // the file. Counting at least one byte gives an empty section a page and a file block of its
  // own.
  Layout::Section rsrc2{".rsrc2", AlignUp(rsrc.rva + std::max(rsrcSize, 1u), kSectionAlignment),
                        rsrc.rawOffset + rsrc.rawSize, AlignUp(std::max(rsrc2Size, 1u), kFileAlignment)};
  layout.sections = {text, rsrc};
  if (options.dataInSecondSection) layout.sections.push_back(rsrc2);
  const Layout::Section& last = layout.sections.back();
  const uint32_t lastVirtual = options.dataInSecondSection ? rsrc2Size : rsrcSize;
  // The image ends at the page boundary after the last section: a .rsrc of 0x300 bytes as the last
  // section gives 0x3000.
  const uint32_t imageSize = AlignUp(last.rva + std::max(lastVirtual, 1u), kSectionAlignment);
  layout.resourceRva = rsrc.rva;
  // The full size is set before anything is written. Later writes stay inside it, and fields not
  // mentioned below remain zero.
  Grow(b, last.rawOffset + last.rawSize);

  // DOS header.
  b[0] = 'M';
  b[1] = 'Z';
  PutLE16(b, 2, 0x90);  // bytes on the last page
  PutLE16(b, 4, 3);     // pages
  PutLE16(b, 8, 4);     // header paragraphs
  PutLE16(b, 0x18, 0x40);
  PutLE32(b, layout.lfanewField, static_cast<uint32_t>(kPeOffset));

  // PE signature and file header.
  b.replace(kPeOffset, 4, std::string("PE\0\0", 4));
  // The machine type, the optional header size and its magic number must all follow pe32Plus,
  // because a reader picks its field offsets by them.
  PutLE16(b, kPeOffset + 4, options.pe32Plus ? 0x8664 : 0x014C);
  PutLE16(b, kPeOffset + 6, static_cast<uint16_t>(sectionCount));
  PutLE16(b, kPeOffset + 20, static_cast<uint16_t>(optionalSize));
  PutLE16(b, kPeOffset + 22, options.pe32Plus ? 0x0022 : 0x0102);  // executable, large-address or 32-bit machine

  // Optional header.
  const size_t o = layout.optionalHeader;
  PutLE16(b, o, options.pe32Plus ? 0x20B : 0x10B);
  b[o + 2] = 14;  // linker version
  PutLE32(b, o + 4, text.rawSize);
  PutLE32(b, o + 8, rsrc.rawSize + (options.dataInSecondSection ? rsrc2.rawSize : 0));
  PutLE32(b, o + 16, text.rva);  // entry point
  PutLE32(b, o + 20, text.rva);  // base of code
  // PE32+ has no base of data; its 8-byte image base takes that place too. Both forms end at o +
  // 32, so the fields after this share their offsets.
  if (options.pe32Plus) {
    PutLE64(b, o + 24, 0x140000000ull);
  } else {
    PutLE32(b, o + 24, rsrc.rva);  // base of data
    PutLE32(b, o + 28, 0x400000);
  }
  PutLE32(b, o + 32, kSectionAlignment);
  PutLE32(b, o + 36, kFileAlignment);
  PutLE16(b, o + 40, 6);  // operating system 6.0
  PutLE16(b, o + 48, 6);  // least Windows version for the program: 6.0
  PutLE32(b, o + 56, imageSize);
  PutLE32(b, o + 60, headersSize);
  PutLE16(b, o + 68, 2);  // Windows GUI
  size_t directories = 0;
  // Stack and heap sizes, reserved and committed, take 8 bytes each in PE32+ and 4 in PE32. That
  // moves the directories from o + 96 to o + 112, and the 128 bytes of 16 directories then end at
  // 224 or 240, the sizes given in the file header.
  if (options.pe32Plus) {
    PutLE64(b, o + 72, 0x100000);
    PutLE64(b, o + 80, 0x1000);
    PutLE64(b, o + 88, 0x100000);
    PutLE64(b, o + 96, 0x1000);
    layout.numberOfRvaAndSizes = o + 108;
    directories = o + 112;
  } else {
    PutLE32(b, o + 72, 0x100000);
    PutLE32(b, o + 76, 0x1000);
    PutLE32(b, o + 80, 0x100000);
    PutLE32(b, o + 84, 0x1000);
    layout.numberOfRvaAndSizes = o + 92;
    directories = o + 96;
  }
  PutLE32(b, layout.numberOfRvaAndSizes, 16);
  layout.resourceDirectoryRva = directories + 8 * 2;
  PutLE32(b, layout.resourceDirectoryRva, rsrc.rva);
  // Covers .rsrc alone, even when the data is in the second section.
  PutLE32(b, layout.resourceDirectoryRva + 4, rsrcSize);

  // Section table.
  const uint32_t virtualSizes[3] = {1, rsrcSize, rsrc2Size};
  const uint32_t characteristics[3] = {0x60000020, 0x40000040, 0x40000040};
  for (size_t i = 0; i < layout.sections.size(); ++i) {
    const Layout::Section& s = layout.sections[i];
    const size_t h = layout.sectionTable + i * kSectionHeaderSize;
    // Replaces as many bytes as the name has, so the file keeps its length and the rest of the
    // 8-byte field stays zero.
    b.replace(h, s.name.size(), s.name);
    PutLE32(b, h + 8, virtualSizes[i]);
    PutLE32(b, h + 12, s.rva);
    PutLE32(b, h + 16, s.rawSize);
    PutLE32(b, h + 20, s.rawOffset);
    PutLE32(b, h + 36, characteristics[i]);
  }
  b[text.rawOffset] = static_cast<char>(0xC3);  // a lone return; never run

  // The resource tree.
  const size_t base = rsrc.rawOffset;
  layout.rootDirectory = base;
  // Writes just the two counts at the end of the 16-byte header.
  auto directory = [&](uint32_t at, uint16_t named, uint16_t numbered) {
    PutLE16(b, base + at + 12, named);
    PutLE16(b, base + at + 14, numbered);
  };
  // The top bit of the first field marks a string offset instead of a number, and that of the
  // second marks a directory instead of a data entry; callers set the second themselves. The named
  // type of ProgramFile gets 0x800000A0, its string at 160, and 0x80000020, its directory at 32.
  auto entry = [&](uint32_t at, const Key& key, uint32_t string, uint32_t data) {
    PutLE32(b, base + at, key.IsName() ? (0x80000000u | string) : key.id);
    PutLE32(b, base + at + 4, data);
  };
  auto countNamed = [](const auto& nodes) {
    return static_cast<uint16_t>(
        std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.key.IsName(); }));
  };
  directory(0, countNamed(types), static_cast<uint16_t>(types.size() - countNamed(types)));
  // These run on across types and must advance exactly as the offsets were collected above. A loop
  // changed in one place alone would pair nodes with the wrong offsets.
  size_t nameIndex = 0, leafIndex = 0;
  for (size_t ti = 0; ti < types.size(); ++ti) {
    const TypeNode& t = types[ti];
    const uint32_t typeEntry = 16 + 8 * static_cast<uint32_t>(ti);
    entry(typeEntry, t.key, typeStrings[ti], 0x80000000u | typeDirectories[ti]);
    directory(typeDirectories[ti], countNamed(t.names), static_cast<uint16_t>(t.names.size() - countNamed(t.names)));
    if (t.key.IsName()) {
      PutLE16(b, base + typeStrings[ti], static_cast<uint16_t>(t.key.name.size()));
      for (size_t c = 0; c < t.key.name.size(); ++c) PutLE16(b, base + typeStrings[ti] + 2 + 2 * c, t.key.name[c]);
    }
    for (size_t ni = 0; ni < t.names.size(); ++ni, ++nameIndex) {
      const NameNode& n = t.names[ni];
      const uint32_t nameEntry = typeDirectories[ti] + 16 + 8 * static_cast<uint32_t>(ni);
      const uint32_t nameDirectory = nameDirectories[nameIndex];
      entry(nameEntry, n.key, nameStrings[nameIndex], 0x80000000u | nameDirectory);
      directory(nameDirectory, 0, static_cast<uint16_t>(n.languages.size()));
      if (n.key.IsName()) {
        const uint32_t s = nameStrings[nameIndex];
        PutLE16(b, base + s, static_cast<uint16_t>(n.key.name.size()));
        for (size_t c = 0; c < n.key.name.size(); ++c) PutLE16(b, base + s + 2 + 2 * c, n.key.name[c]);
      }
      for (size_t li = 0; li < n.languages.size(); ++li, ++leafIndex) {
        const LanguageNode& l = n.languages[li];
        const uint32_t languageEntry = nameDirectory + 16 + 8 * static_cast<uint32_t>(li);
        const uint32_t dataEntry = dataEntries[leafIndex];
        // No top bit on the offset here: the language level is the last, and its entry leads to
        // data.
        entry(languageEntry, Key::Id(l.language), 0, dataEntry);
        const Resource& r = resources[l.resource];
        const Layout::Section& holder = options.dataInSecondSection ? rsrc2 : rsrc;
        const uint32_t dataRva = holder.rva + dataOffsets[l.resource];
        // Unlike the offsets inside the tree, this is an address in the loaded image. A blob at
        // 232 in a shared section gets 0x2000 + 0xE8 = 0x20E8, while its bytes are at 0x4E8 in the
        // file.
        PutLE32(b, base + dataEntry, dataRva);
        PutLE32(b, base + dataEntry + 4, static_cast<uint32_t>(r.data.size()));
        PutLE32(b, base + dataEntry + 8, r.codePage);
        const size_t dataFile = holder.rawOffset + dataOffsets[l.resource];
        b.replace(dataFile, r.data.size(), r.data);

        Placed& p = placed[l.resource];
        p.typeEntry = typeEntry;
        p.typeDirectory = typeDirectories[ti];
        p.nameEntry = nameEntry;
        p.nameDirectory = nameDirectory;
        p.languageEntry = languageEntry;
        p.dataEntry = dataEntry;
        p.typeString = t.key.IsName() ? typeStrings[ti] : 0;
        p.nameString = n.key.IsName() ? nameStrings[nameIndex] : 0;
        // Takes effect for the first leaf only. Sizing by the input lets leaves be filled in tree
        // order.
        layout.entries.resize(resources.size());
        Layout::Entry& e = layout.entries[l.resource];
        e.typeEntry = base + typeEntry;
        e.typeDirectory = base + typeDirectories[ti];
        e.nameEntry = base + nameEntry;
        e.nameDirectory = base + nameDirectory;
        e.languageEntry = base + languageEntry;
        // The same directory as the name's: the language entry is in it, and no deeper one exists.
        e.languageDirectory = base + nameDirectory;
        e.dataEntry = base + dataEntry;
        e.typeString = p.typeString ? base + p.typeString : 0;
        e.nameString = p.nameString ? base + p.nameString : 0;
        e.data = dataFile;
        e.dataRva = dataRva;
      }
    }
  }
  return image;
}

// Makes the root node with the fixed information as its value and up to two children, the strings
// and the translation. Without strings the translation is still written.
std::string VersionBlock(const VersionInfo& info) {
  std::string fixed;
  AppendLE32(fixed, 0xFEEF04BD);
  AppendLE32(fixed, 0x00010000);
  AppendLE32(fixed, (uint32_t{info.file[0]} << 16) | info.file[1]);
  AppendLE32(fixed, (uint32_t{info.file[2]} << 16) | info.file[3]);
  AppendLE32(fixed, (uint32_t{info.product[0]} << 16) | info.product[1]);
  AppendLE32(fixed, (uint32_t{info.product[2]} << 16) | info.product[3]);
  AppendLE32(fixed, 0x3F);     // flags mask
  AppendLE32(fixed, 0);        // flags
  AppendLE32(fixed, 0x40004);  // NT, 32-bit Windows
  AppendLE32(fixed, info.fileType);
  AppendLE32(fixed, 0);
  AppendLE32(fixed, 0);
  AppendLE32(fixed, 0);
  // The 13 numbers above make 52 bytes. A smaller fixedInfoLength cuts the end off, and a larger
  // one changes nothing. The root node then gives the length really written.
  fixed.resize(std::min<size_t>(fixed.size(), info.fixedInfoLength), '\0');

  std::vector<std::string> children;
  if (!info.strings.empty()) {
    std::vector<std::string> strings;
    for (const auto& [key, value] : info.strings) {
      std::string text;
      AppendText16(text, value);
      // A text value's length counts characters with the terminator, not bytes: "Velmora II" gives
      // 11 for 22 bytes.
      strings.push_back(VersionNode(key, text, static_cast<uint16_t>(value.size() + 1), 1, {}));
    }
    children.push_back(VersionNode("StringFileInfo", "", 0, 1, {VersionNode("040904b0", "", 0, 1, strings)}));
  }
  std::string translation;
  // The same language and code page as in the table name "040904b0". Change them together, since a
  // reader finds the string table through this pair.
  AppendLE16(translation, 0x0409);
  AppendLE16(translation, 0x04B0);
  // A binary value, so the 4 is in bytes.
  children.push_back(VersionNode("VarFileInfo", "", 0, 1, {VersionNode("Translation", translation, 4, 0, {})}));
  return VersionNode("VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), 0, children);
}

Resource VersionResource(const VersionInfo& info, uint16_t language) {
  return Resource{Key::Id(16), Key::Id(1), language, VersionBlock(info), 0};
}

std::string IconDib(uint8_t width, uint8_t height, uint32_t argb) {
  // An icon's size field is one byte, so 0 stands for 256.
  const uint32_t w = width ? width : 256;
  const uint32_t h = height ? height : 256;
  // The mask has one bit per pixel, with rows padded to 32 bits: a width of 16 gives 4 bytes, 48
  // gives 8. A 16 by 16 icon is then 40 + 1024 + 64 = 1128 bytes.
  const uint32_t maskRow = (w + 31) / 32 * 4;
  std::string out;
  AppendLE32(out, 40);
  AppendLE32(out, w);
  AppendLE32(out, 2 * h);  // colour and mask halves
  AppendLE16(out, 1);
  AppendLE16(out, 32);
  AppendLE32(out, 0);
  AppendLE32(out, w * h * 4 + maskRow * h);
  for (int i = 0; i < 4; ++i) AppendLE32(out, 0);
  // Pixels are stored blue, green, red, alpha, so 0xFF0000FF becomes FF 00 00 FF, opaque blue.
  // With one colour throughout, the bottom-up row order makes no difference.
  for (uint32_t i = 0; i < w * h; ++i) {
    out.push_back(static_cast<char>(argb & 0xFF));
    out.push_back(static_cast<char>((argb >> 8) & 0xFF));
    out.push_back(static_cast<char>((argb >> 16) & 0xFF));
    out.push_back(static_cast<char>((argb >> 24) & 0xFF));
  }
  // A zero mask bit hides nothing, so the alpha of the colour alone decides.
  out.append(size_t{maskRow} * h, '\0');
  return out;
}

// A 6-byte header and 14 bytes per icon, so two icons make 34. The images aren't in here; an entry
// refers to its image by id.
std::string IconGroup(const std::vector<Icon>& icons) {
  std::string out;
  AppendLE16(out, 0);
  AppendLE16(out, 1);
  AppendLE16(out, static_cast<uint16_t>(icons.size()));
  for (const Icon& icon : icons) {
    // Chooses the data just as AddIconGroup does. The two must agree, because the size written
    // below describes the resource added there.
    const std::string data = icon.data.empty() ? IconDib(icon.width, icon.height, icon.argb) : icon.data;
    out.push_back(static_cast<char>(icon.width));
    out.push_back(static_cast<char>(icon.height));
    out.push_back(0);  // colour count
    out.push_back(0);
    AppendLE16(out, 1);
    AppendLE16(out, 32);
    AppendLE32(out, static_cast<uint32_t>(data.size()));
    AppendLE16(out, icon.id);
  }
  return out;
}

void AddIconGroup(std::vector<Resource>& resources, const Key& group, const std::vector<Icon>& icons,
                  uint16_t language) {
  // Adds one resource for the group and one per icon, all in the same language. The icons need ids
  // of their own: the default is 1 for each, and equal ids would put two images under one name.
  resources.push_back(Resource{Key::Id(14), group, language, IconGroup(icons), 0});
  for (const Icon& icon : icons) {
    const std::string data = icon.data.empty() ? IconDib(icon.width, icon.height, icon.argb) : icon.data;
    resources.push_back(Resource{Key::Id(3), Key::Id(icon.id), language, data, 0});
  }
}

}  // namespace TestSupport::Pe
