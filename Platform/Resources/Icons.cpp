/*
 * Turns the icon group resources of a module into entries and fetches the images they point to. A
 * group's bytes are loaded whole and decoded by ParseIconGroup, and the id in an entry then names
 * the separate resource that holds its image.
 */
#include "Platform/Resources/Icons.h"

#include "Corvane/Sys/ByteOrder.h"

namespace Platform::Resources {

namespace {
constexpr size_t kGroupHeaderSize = 6;
constexpr size_t kGroupEntrySize = 14;
}  // namespace

bool ParseIconGroup(const uint8_t* data, size_t size, IconGroup* out) {
  if (!data || !out || size < kGroupHeaderSize) return false;
  const size_t count = Corvane::LoadLE16(data + 4);
  // The count comes from the file, so it is checked before anything is allocated. With 34 bytes,
  // 28 remain after the header, which is room for 2 entries, and a count of 3 is refused.
  if (count > (size - kGroupHeaderSize) / kGroupEntrySize) return false;
  IconGroup group;
  group.type = Corvane::LoadLE16(data + 2);
  group.entries.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = data + kGroupHeaderSize + i * kGroupEntrySize;
    IconGroupEntry& entry = group.entries[i];
    entry.width = e[0];
    entry.height = e[1];
    entry.colorCount = e[2];
    entry.reserved = e[3];
    entry.planes = Corvane::LoadLE16(e + 4);
    entry.bitCount = Corvane::LoadLE16(e + 6);
    entry.bytesInRes = Corvane::LoadLE32(e + 8);
    entry.id = Corvane::LoadLE16(e + 12);
  }
  *out = std::move(group);
  return true;
}

bool LoadIconGroup(const ModuleFile& module, const ResourceName& name, IconGroup* out) {
  std::vector<uint8_t> data;
  return module.Load(ResourceName::Number(kTypeGroupIcon), name, &data, kMaxIconGroupBytes) &&
         ParseIconGroup(data.data(), data.size(), out);
}

bool LoadFirstIconGroup(const ModuleFile& module, IconGroup* out, ResourceName* name) {
  std::vector<ResourceName> names;
  if (!module.ListNames(ResourceName::Number(kTypeGroupIcon), &names) || names.empty()) return false;
  // Only the first group is tried; when it is malformed the call fails without moving on to the
  // next.
  if (!LoadIconGroup(module, names.front(), out)) return false;
  if (name) *name = names.front();
  return true;
}

bool LoadIconImage(const ModuleFile& module, uint16_t id, std::vector<uint8_t>* out, uint32_t maxBytes) {
  return module.Load(ResourceName::Number(kTypeIcon), ResourceName::Number(id), out, maxBytes);
}

bool LoadIconImages(const ModuleFile& module, const IconGroup& group, std::vector<IconImage>* out) {
  if (!out) return false;
  out->clear();
  for (const IconGroupEntry& entry : group.entries) {
    IconImage image;
    image.entry = entry;
    // An image that cannot be loaded is skipped, so the result can be shorter than the group and
    // its indexes need not match.
    if (LoadIconImage(module, entry.id, &image.data)) out->push_back(std::move(image));
  }
  return !out->empty();
}

}  // namespace Platform::Resources
