#pragma once
// The resources of a Windows program or library file (PE32 or PE32+), read as
// data: the headers, the section table and the three-level resource tree
// (type, name, language) are decoded from the file's bytes through the core
// File functions. Nothing is mapped and no code of the file ever runs.
//
// The file is outside input: every offset, count, RVA and size is checked
// against the file before it is read or allocated, a directory that points
// back into the walk is refused, and a malformed part answers false instead
// of being guessed at.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::Resources {

// Predefined resource types.
constexpr uint16_t kTypeCursor = 1;
constexpr uint16_t kTypeBitmap = 2;
constexpr uint16_t kTypeIcon = 3;
constexpr uint16_t kTypeString = 6;
constexpr uint16_t kTypeGroupCursor = 12;
constexpr uint16_t kTypeGroupIcon = 14;
constexpr uint16_t kTypeVersion = 16;

constexpr uint16_t kLanguageNeutral = 0;

// Cap on the bytes Read hands out unless the caller names another.
constexpr uint32_t kDefaultMaxResourceBytes = 64u << 20;

// A type or name in the resource tree: a 16-bit number or a UTF-16 text.
// Texts compare case-blind, as the resource compiler stores them upper-cased
// and lookups by name ignore case.
class ResourceName {
 public:
  ResourceName() = default;  // the number 0
  static ResourceName Number(uint16_t id);
  static ResourceName Text(std::u16string text);
  static ResourceName Text(std::string_view utf8);

  bool IsNumber() const { return isNumber_; }
  uint16_t Id() const { return id_; }
  const std::u16string& Name() const { return name_; }
  // The text in UTF-8, or "#<number>" for a number.
  std::string ToString() const;
  bool Matches(const ResourceName& other) const;

 private:
  bool isNumber_ = true;
  uint16_t id_ = 0;
  std::u16string name_;
};

// One resource found in the tree.
struct ResourceLocation {
  ResourceName type;
  ResourceName name;
  uint16_t language = 0;
  uint32_t rva = 0;
  uint32_t size = 0;
  uint32_t codePage = 0;
  uint64_t fileOffset = 0;  // where its bytes lie in the file (checked to lie inside it)
};

class ModuleFile {
 public:
  ModuleFile();
  ~ModuleFile();
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  // Opens a file (Windows-form path, read access sharing reading) and
  // decodes its headers; false when it cannot be opened or is no PE file.
  bool Open(const char* path);
  // The same over bytes in memory, which must outlive the object.
  bool OpenMemory(const void* data, size_t size);
  void Close();

  bool IsOpen() const;
  bool IsPe32Plus() const;
  uint16_t Machine() const;
  uint64_t FileSize() const;
  // True when the file has a resource directory (it may still be malformed).
  bool HasResources() const;

  // The resource of this type and name in exactly this language.
  bool FindExact(const ResourceName& type, const ResourceName& name, uint16_t language, ResourceLocation* out) const;
  // The resource of this type and name: language neutral when the file has
  // it, else the first language listed.
  bool Find(const ResourceName& type, const ResourceName& name, ResourceLocation* out) const;
  // The bytes of a found resource. False when they do not lie in one
  // section's file data or are more than maxBytes.
  bool Read(const ResourceLocation& where, std::vector<uint8_t>* out,
            uint32_t maxBytes = kDefaultMaxResourceBytes) const;
  // Find, then Read.
  bool Load(const ResourceName& type, const ResourceName& name, std::vector<uint8_t>* out,
            uint32_t maxBytes = kDefaultMaxResourceBytes) const;

  // The names listed under a type, in the order of the tree.
  bool ListNames(const ResourceName& type, std::vector<ResourceName>* out) const;
  // Every resource in the order of the tree. False when any part of the tree
  // is malformed (out then holds what was read before the fault).
  bool ListAll(std::vector<ResourceLocation>* out) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace Platform::Resources
