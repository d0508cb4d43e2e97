/*
 * Finds and reads the resources of a PE image, held in an open file or in the caller's memory, by
 * parsing its bytes. Opening fills a State: DecodeHeaders checks the headers and records the
 * sections and the address of the resource directory, and the State is kept only when that
 * succeeds. A lookup then walks three directory levels, type, name and language, down to a data
 * entry, whose address MapRva turns into a file offset. Sizes taken from the image are checked
 * against it before a buffer of that size is made. Queries before a successful open answer false
 * or zero.
 */
#include "Platform/Resources/ModuleResources.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "Corvane/Sys/ByteOrder.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/String.h"

namespace Platform::Resources {

namespace {

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kLfanewField = 0x3C;
constexpr uint32_t kPeHeaderSize = 24;  // signature and file header
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kSectionHeaderSize = 40;
// The resource table is the third data directory, so a header with fewer than three has no
// resources.
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kDirectoryHeaderSize = 16;
constexpr uint32_t kDirectoryEntrySize = 8;
constexpr uint32_t kDataEntrySize = 16;
// In a dataField: when set, the low 31 bits are the tree offset of a further directory; when
// clear, the field is the tree offset of a data entry.
constexpr uint32_t kSubdirectoryBit = 0x80000000u;
// The same bit value, but in a nameField: when set, the low 31 bits are the tree offset of a
// stored string; when clear, the low 16 bits are a number.
constexpr uint32_t kNameBit = 0x80000000u;

// The part of a section header that mapping needs. The raw size, not the virtual size, bounds a
// section here, because only bytes present in the file can be read.
struct Section {
  uint32_t virtualAddress;
  uint32_t rawSize;
  uint32_t rawOffset;
};

// Both fields stay as stored, top bit included, so users test the bit and mask it off before
// taking the rest as an offset.
struct DirectoryEntry {
  uint32_t nameField;
  uint32_t dataField;
};

// Folds the letters of the scripts resource names are written in, so
// "Davedad" finds "DAVEDAD" as the resource compiler stored it.
char16_t FoldUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  // Latin-1 capitals lie 0x20 below their small letters (0xE9 to 0xC9). 0xF7 is the division sign,
  // not a letter, and 0xFF is left out because its capital is not in this block.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  // Greek small letters. Final sigma, 0x3C2, is skipped because no capital lies 0x20 below it; it
  // therefore matches only itself.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  // The second Cyrillic range lies 0x50 above its capitals, not 0x20: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// Folding maps one unit to one unit, so names of different lengths cannot match and are refused at
// once.
bool EqualFolded(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldUnit(a[i]) != FoldUnit(b[i])) return false;
  }
  return true;
}

}  // namespace

ResourceName ResourceName::Number(uint16_t id) {
  ResourceName n;
  n.isNumber_ = true;
  n.id_ = id;
  return n;
}

ResourceName ResourceName::Text(std::u16string text) {
  ResourceName n;
  n.isNumber_ = false;
  n.name_ = std::move(text);
  return n;
}

ResourceName ResourceName::Text(std::string_view utf8) {
  // UTF-16 never needs more units than the UTF-8 text has bytes, so this buffer is large enough,
  // with one unit to spare; it is trimmed to the written length afterwards.
  std::u16string wide(utf8.size() + 1, u'\0');
  size_t written = 0;
  Corvane::String::ConvertUTF8ToUTF16(wide.data(), wide.size(), utf8.data(), utf8.size(), &written, nullptr);
  wide.resize(written);
  return Text(std::move(wide));
}

std::string ResourceName::ToString() const {
  if (isNumber_) return "#" + std::to_string(id_);
  // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair takes four bytes for its
  // two units, which also fits.
  std::string out(name_.size() * 3 + 1, '\0');
  size_t written = 0;
  Corvane::String::ConvertUTF16ToUTF8(out.data(), out.size(), name_.data(), name_.size(), &written, nullptr);
  out.resize(written);
  return out;
}

// A number and a text never match, even when the text spells the number: the text "10" is not the
// number 10.
bool ResourceName::Matches(const ResourceName& other) const {
  if (isNumber_ != other.isNumber_) return false;
  return isNumber_ ? id_ == other.id_ : EqualFolded(name_, other.name_);
}

// What is known of an open image. Bytes come from memory when that is set and otherwise from file,
// which the State owns and closes when it is destroyed.
struct ModuleFile::State {
  Corvane::FileHandle* file = nullptr;
  // Borrowed from the caller of OpenMemory and not copied: the buffer must stay alive until the
  // module is closed or opened again.
  const uint8_t* memory = nullptr;
  uint64_t size = 0;
  bool pe32Plus = false;
  uint16_t machine = 0;
  std::vector<Section> sections;
  // Zero means the image has no resource directory; the lookups and listings test this before they
  // touch the tree.
  uint32_t resourceRva = 0;

  ~State() {
    if (file) Corvane::File::Close(file);
  }

  // Compares against the remaining bytes instead of adding, since position + count could wrap. The
  // first test has to come first, or size - position could go below zero.
  bool Fits(uint64_t position, uint64_t count) const { return position <= size && count <= size - position; }

  bool ReadAt(uint64_t position, void* buffer, uint32_t count) const {
    if (!Fits(position, count)) return false;
    if (count == 0) return true;
    if (memory) {
      std::memcpy(buffer, memory + position, count);
      return true;
    }
    return Corvane::File::ReadAtExact(file, buffer, static_cast<int64_t>(position), count);
  }

  // The file offset of [rva, rva + count): the range must lie in one
  // section's data in the file.
  bool MapRva(uint32_t rva, uint32_t count, uint64_t* fileOffset) const {
    for (const Section& s : sections) {
      if (rva < s.virtualAddress) continue;
      const uint64_t delta = uint64_t{rva} - s.virtualAddress;
      // The start must lie inside the section's data, except that an empty range may sit exactly
      // at its end. With an address of 0x1000 and a raw size of 0x200, rva 0x1200 passes for a
      // count of 0 and fails for a count of 1.
      if (delta >= s.rawSize && !(delta == s.rawSize && count == 0)) continue;
      // delta is at most rawSize here, so the subtraction cannot wrap. In the same section, rva
      // 0x11FC with a count of 8 fails because only 4 bytes are left.
      if (count > s.rawSize - delta) continue;
      const uint64_t offset = uint64_t{s.rawOffset} + delta;
      // A section header can claim more data than the file holds. Such a section is passed over,
      // and a later one covering the same address may still answer.
      if (offset > size || count > size - offset) continue;
      *fileOffset = offset;
      return true;
    }
    return false;
  }

  // Takes 64-bit values so that callers can add resourceRva and a tree offset without wrapping; a
  // sum beyond 32 bits is refused, not cut down to some other address.
  bool RvaFits(uint64_t rva, uint64_t count) const {
    uint64_t offset = 0;
    return rva <= 0xFFFFFFFFu && count <= 0xFFFFFFFFu &&
           MapRva(static_cast<uint32_t>(rva), static_cast<uint32_t>(count), &offset);
  }

  bool ReadRva(uint64_t rva, void* buffer, uint32_t count) const {
    if (rva > 0xFFFFFFFFu) return false;
    uint64_t offset = 0;
    return MapRva(static_cast<uint32_t>(rva), count, &offset) && ReadAt(offset, buffer, count);
  }

  // Tree offsets are relative to the start of the resource directory.
  bool ReadTree(uint32_t treeOffset, void* buffer, uint32_t count) const {
    return ReadRva(uint64_t{resourceRva} + treeOffset, buffer, count);
  }

  bool ReadDirectory(uint32_t treeOffset, std::vector<DirectoryEntry>* out) const {
    uint8_t header[kDirectoryHeaderSize];
    if (!ReadTree(treeOffset, header, sizeof header)) return false;
    // The header counts named and numbered entries apart, and the table holds both. The sum is at
    // most 131070 entries, a table just under 1 MiB.
    const uint32_t count = uint32_t{Corvane::LoadLE16(header + 12)} + Corvane::LoadLE16(header + 14);
    const uint64_t entriesOffset = uint64_t{treeOffset} + kDirectoryHeaderSize;
    const uint64_t tableSize = uint64_t{count} * kDirectoryEntrySize;
    // Tested before the allocation, so a false count cannot ask for memory the image does not
    // back.
    if (entriesOffset > 0xFFFFFFFFu || !RvaFits(uint64_t{resourceRva} + entriesOffset, tableSize)) return false;
    std::vector<uint8_t> raw(tableSize);
    // The whole table must be in the file before it is decoded.
    if (!ReadTree(static_cast<uint32_t>(entriesOffset), raw.data(), static_cast<uint32_t>(raw.size()))) return false;
    // The output is first changed here, after the last step that can fail, so a false return
    // leaves it as it was.
    out->resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      (*out)[i].nameField = Corvane::LoadLE32(raw.data() + i * kDirectoryEntrySize);
      (*out)[i].dataField = Corvane::LoadLE32(raw.data() + i * kDirectoryEntrySize + 4);
    }
    return true;
  }

  bool ReadEntryName(uint32_t nameField, ResourceName* out) const {
    if (!(nameField & kNameBit)) {
      *out = ResourceName::Number(static_cast<uint16_t>(nameField & 0xFFFF));
      return true;
    }
    // A stored name is a 16-bit count of units followed by that many little-endian units, with no
    // terminator.
    const uint32_t offset = nameField & ~kNameBit;
    uint8_t lengthBytes[2];
    if (!ReadTree(offset, lengthBytes, 2)) return false;
    const uint32_t length = Corvane::LoadLE16(lengthBytes);
    if (!RvaFits(uint64_t{resourceRva} + offset + 2, uint64_t{length} * 2)) return false;
    std::vector<uint8_t> raw(size_t{length} * 2);
    if (!ReadRva(uint64_t{resourceRva} + offset + 2, raw.data(), static_cast<uint32_t>(raw.size()))) return false;
    std::u16string text(length, u'\0');
    for (uint32_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(Corvane::LoadLE16(raw.data() + 2 * i));
    *out = ResourceName::Text(std::move(text));
    return true;
  }

  // The entry itself is found by tree offset, but the address it holds is relative to the image,
  // hence MapRva and not ReadTree. The first fields of out are already written when the mapping
  // fails, so the caller must discard them on false.
  bool ReadDataEntry(uint32_t treeOffset, ResourceLocation* out) const {
    uint8_t raw[kDataEntrySize];
    if (!ReadTree(treeOffset, raw, sizeof raw)) return false;
    out->rva = Corvane::LoadLE32(raw);
    out->size = Corvane::LoadLE32(raw + 4);
    out->codePage = Corvane::LoadLE32(raw + 8);
    return MapRva(out->rva, out->size, &out->fileOffset);
  }

  // The entry of a directory whose name matches; false when none does or
  // the directory cannot be read.
  bool FindEntry(uint32_t directory, const ResourceName& key, DirectoryEntry* out) const {
    std::vector<DirectoryEntry> entries;
    if (!ReadDirectory(directory, &entries)) return false;
    for (const DirectoryEntry& e : entries) {
      const bool named = (e.nameField & kNameBit) != 0;
      // Entries of the other kind are dropped before any name is read from the image.
      if (named == key.IsNumber()) continue;
      if (!named) {
        if ((e.nameField & 0xFFFF) == key.Id()) {
          *out = e;
          return true;
        }
        continue;
      }
      ResourceName name;
      // An unreadable name rules out only its own entry and the search goes on; ListNames and
      // ListAll give up in the same situation. The scan is linear and does not rely on the entries
      // being sorted.
      if (!ReadEntryName(e.nameField, &name)) continue;
      if (name.Matches(key)) {
        *out = e;
        return true;
      }
    }
    return false;
  }

  // The language directory of a type and name, refusing a tree that points
  // back at a directory already on the way down.
  bool FindLanguageDirectory(const ResourceName& type, const ResourceName& name, uint32_t* out) const {
    DirectoryEntry typeEntry{}, nameEntry{};
    if (!FindEntry(0, type, &typeEntry) || !(typeEntry.dataField & kSubdirectoryBit)) return false;
    const uint32_t typeDirectory = typeEntry.dataField & ~kSubdirectoryBit;
    // Tree offset 0 is the root. The descent has a fixed depth, so a loop could not run on; these
    // tests keep the entries of one level from being taken for those of another.
    if (typeDirectory == 0) return false;
    if (!FindEntry(typeDirectory, name, &nameEntry) || !(nameEntry.dataField & kSubdirectoryBit)) return false;
    const uint32_t nameDirectory = nameEntry.dataField & ~kSubdirectoryBit;
    if (nameDirectory == 0 || nameDirectory == typeDirectory) return false;
    *out = nameDirectory;
    return true;
  }

  // Works on a local copy because ReadDataEntry may fail halfway; out changes only once the data
  // is known to map into the file.
  bool MakeLocation(const ResourceName& type, const ResourceName& name, const DirectoryEntry& language,
                    ResourceLocation* out) const {
    // The third level holds data entries only.
    if (language.dataField & kSubdirectoryBit) return false;
    ResourceLocation location;
    location.type = type;
    location.name = name;
    location.language = static_cast<uint16_t>(language.nameField & 0xFFFF);
    if (!ReadDataEntry(language.dataField, &location)) return false;
    *out = std::move(location);
    return true;
  }
};

ModuleFile::ModuleFile() = default;
ModuleFile::~ModuleFile() = default;

// Destroying the State closes a file opened by path; a memory image remains the caller's. Closing
// an unopened module does nothing.
void ModuleFile::Close() { state_.reset(); }

bool ModuleFile::IsOpen() const { return state_ != nullptr; }
bool ModuleFile::IsPe32Plus() const { return state_ && state_->pe32Plus; }
uint16_t ModuleFile::Machine() const { return state_ ? state_->machine : 0; }
uint64_t ModuleFile::FileSize() const { return state_ ? state_->size : 0; }
bool ModuleFile::HasResources() const { return state_ && state_->resourceRva != 0; }

namespace {

// Fills s step by step, so after a false return it is half set and must be dropped, as both
// callers do. An image without a resource directory still succeeds, with resourceRva left at zero.
bool DecodeHeaders(ModuleFile::State& s) {
  uint8_t dos[kDosHeaderSize];
  if (!s.ReadAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  const uint64_t peOffset = Corvane::LoadLE32(dos + kLfanewField);
  uint8_t pe[kPeHeaderSize];
  if (!s.ReadAt(peOffset, pe, sizeof pe)) return false;
  if (std::memcmp(pe, "PE\0\0", 4) != 0) return false;
  s.machine = Corvane::LoadLE16(pe + 4);
  const uint32_t sectionCount = Corvane::LoadLE16(pe + 6);
  const uint32_t optionalSize = Corvane::LoadLE16(pe + 20);

  const uint64_t optionalOffset = peOffset + kPeHeaderSize;
  // Two bytes are the least that hold the magic, which decides the layout of the rest.
  if (optionalSize < 2 || !s.Fits(optionalOffset, optionalSize)) return false;
  std::vector<uint8_t> optional(optionalSize);
  if (!s.ReadAt(optionalOffset, optional.data(), optionalSize)) return false;
  const uint16_t magic = Corvane::LoadLE16(optional.data());
  uint32_t countField = 0;
  if (magic == kMagicPe32) {
    // Offset of the directory count in the optional header. PE32+ has it 16 bytes later because of
    // its wider fields, so the directories begin at 96 or at 112.
    countField = 92;
  } else if (magic == kMagicPe32Plus) {
    countField = 108;
    s.pe32Plus = true;
  } else {
    return false;
  }
  const uint32_t directoriesOffset = countField + 4;
  if (optionalSize >= directoriesOffset) {
    // Only the directories the header both counts and holds exist.
    const uint32_t counted = Corvane::LoadLE32(optional.data() + countField);
    const uint32_t held = (optionalSize - directoriesOffset) / 8;
    // A PE32 optional header of 224 bytes holds (224 - 96) / 8 = 16 directories; if it counts only
    // 2, the smaller number wins and there are no resources. Taking the minimum also keeps the
    // load below inside the buffer.
    if (std::min(counted, held) > kResourceDirectoryIndex) {
      s.resourceRva = Corvane::LoadLE32(optional.data() + directoriesOffset + 8 * kResourceDirectoryIndex);
    }
  }

  // The section table follows the optional header at its stated size, not at the usual size for
  // the format.
  const uint64_t tableOffset = optionalOffset + optionalSize;
  if (!s.Fits(tableOffset, uint64_t{sectionCount} * kSectionHeaderSize)) return false;
  std::vector<uint8_t> table(size_t{sectionCount} * kSectionHeaderSize);
  if (!s.ReadAt(tableOffset, table.data(), static_cast<uint32_t>(table.size()))) return false;
  s.sections.resize(sectionCount);
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const uint8_t* h = table.data() + i * kSectionHeaderSize;
    s.sections[i].virtualAddress = Corvane::LoadLE32(h + 12);
    s.sections[i].rawSize = Corvane::LoadLE32(h + 16);
    s.sections[i].rawOffset = Corvane::LoadLE32(h + 20);
  }
  return true;
}

}  // namespace

// Closes the previous image first, so a failed open leaves the module closed and not on the old
// file.
bool ModuleFile::Open(const char* path) {
  Close();
  if (!path || !*path) return false;
  auto s = std::make_unique<State>();
  if (!Corvane::File::Open(path, Corvane::kFileRead | Corvane::kFileShareRead | Corvane::kFileMustExist, &s->file)) {
    // Keeps ~State from closing a handle that was not opened. On the later failures the handle is
    // real, and destroying s closes it.
    s->file = nullptr;
    return false;
  }
  Corvane::FileInfo info{};
  if (!Corvane::File::GetInfoByHandle(s->file, &info) || info.size < 0) return false;
  s->size = static_cast<uint64_t>(info.size);
  if (!DecodeHeaders(*s)) return false;
  state_ = std::move(s);
  return true;
}

bool ModuleFile::OpenMemory(const void* data, size_t size) {
  Close();
  // Null with a size of zero gets past this test but still fails, as DecodeHeaders cannot read 64
  // bytes from it.
  if (!data && size) return false;
  auto s = std::make_unique<State>();
  s->memory = static_cast<const uint8_t*>(data);
  s->size = size;
  if (!DecodeHeaders(*s)) return false;
  state_ = std::move(s);
  return true;
}

// Answers for the given language alone; unlike Find, it does not fall back to another.
bool ModuleFile::FindExact(const ResourceName& type, const ResourceName& name, uint16_t language,
                           ResourceLocation* out) const {
  if (!state_ || !state_->resourceRva || !out) return false;
  uint32_t languages = 0;
  DirectoryEntry entry{};
  if (!state_->FindLanguageDirectory(type, name, &languages)) return false;
  if (!state_->FindEntry(languages, ResourceName::Number(language), &entry)) return false;
  return state_->MakeLocation(type, name, entry, out);
}

bool ModuleFile::Find(const ResourceName& type, const ResourceName& name, ResourceLocation* out) const {
  if (!state_ || !state_->resourceRva || !out) return false;
  uint32_t languages = 0;
  std::vector<DirectoryEntry> entries;
  if (!state_->FindLanguageDirectory(type, name, &languages) || !state_->ReadDirectory(languages, &entries)) {
    return false;
  }
  const DirectoryEntry* chosen = nullptr;
  for (const DirectoryEntry& e : entries) {
    if (e.nameField & kNameBit) continue;  // languages are numbers
    if ((e.nameField & 0xFFFF) == kLanguageNeutral) {
      chosen = &e;
      break;
    }
    // Remembers the first numbered language but keeps looking, since a neutral entry further on
    // takes precedence. If the chosen entry turns out to be damaged, no other language is tried.
    if (!chosen) chosen = &e;
  }
  return chosen && state_->MakeLocation(type, name, *chosen, out);
}

// Maps the address again and ignores where.fileOffset, so a location that came from another image
// is still checked against this one. A resource of exactly maxBytes is accepted, and out is
// unchanged on false.
bool ModuleFile::Read(const ResourceLocation& where, std::vector<uint8_t>* out, uint32_t maxBytes) const {
  if (!state_ || !out || where.size > maxBytes) return false;
  uint64_t offset = 0;
  // Checked against the file before the buffer is made.
  if (!state_->MapRva(where.rva, where.size, &offset) || !state_->Fits(offset, where.size)) return false;
  std::vector<uint8_t> data(where.size);
  if (!state_->ReadAt(offset, data.data(), where.size)) return false;
  *out = std::move(data);
  return true;
}

bool ModuleFile::Load(const ResourceName& type, const ResourceName& name, std::vector<uint8_t>* out,
                      uint32_t maxBytes) const {
  ResourceLocation where;
  return Find(type, name, &where) && Read(where, out, maxBytes);
}

// One unreadable name fails the whole listing. out is cleared at the start, so after a false
// return it may hold the names read up to that point.
bool ModuleFile::ListNames(const ResourceName& type, std::vector<ResourceName>* out) const {
  if (!state_ || !state_->resourceRva || !out) return false;
  out->clear();
  DirectoryEntry typeEntry{};
  if (!state_->FindEntry(0, type, &typeEntry) || !(typeEntry.dataField & kSubdirectoryBit)) return false;
  const uint32_t typeDirectory = typeEntry.dataField & ~kSubdirectoryBit;
  std::vector<DirectoryEntry> entries;
  if (typeDirectory == 0 || !state_->ReadDirectory(typeDirectory, &entries)) return false;
  for (const DirectoryEntry& e : entries) {
    ResourceName name;
    if (!state_->ReadEntryName(e.nameField, &name)) return false;
    out->push_back(std::move(name));
  }
  return true;
}

bool ModuleFile::ListAll(std::vector<ResourceLocation>* out) const {
  if (!state_ || !state_->resourceRva || !out) return false;
  out->clear();
  const State& s = *state_;
  // Every directory of a sound tree is reached once; a second way to one
  // (a loop or a shared subtree) is refused, which also bounds the walk by
  // the file's size.
  std::set<uint32_t> visited{0};
  // Steps into the directory an entry points to. Refuses a data entry at a directory level, and a
  // directory entered before; the root counts as entered from the start.
  auto enter = [&](const DirectoryEntry& e, uint32_t* directory) {
    if (!(e.dataField & kSubdirectoryBit)) return false;
    *directory = e.dataField & ~kSubdirectoryBit;
    return visited.insert(*directory).second;
  };
  std::vector<DirectoryEntry> types, names, languages;
  if (!s.ReadDirectory(0, &types)) return false;
  for (const DirectoryEntry& t : types) {
    ResourceName type;
    uint32_t typeDirectory = 0;
    if (!s.ReadEntryName(t.nameField, &type) || !enter(t, &typeDirectory)) return false;
    if (!s.ReadDirectory(typeDirectory, &names)) return false;
    for (const DirectoryEntry& n : names) {
      ResourceName name;
      uint32_t nameDirectory = 0;
      if (!s.ReadEntryName(n.nameField, &name) || !enter(n, &nameDirectory)) return false;
      if (!s.ReadDirectory(nameDirectory, &languages)) return false;
      for (const DirectoryEntry& l : languages) {
        ResourceLocation location;
        // Stricter than Find: a named language or one data entry that does not map ends the
        // listing with false, leaving the locations found so far in out.
        if ((l.nameField & kNameBit) || !s.MakeLocation(type, name, l, &location)) return false;
        out->push_back(std::move(location));
      }
    }
  }
  return true;
}

}  // namespace Platform::Resources
