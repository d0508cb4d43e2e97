#pragma once
// Icon groups (RT_GROUP_ICON) and icon images (RT_ICON) of program and
// library files. A group lists the images of one icon in several sizes and
// depths; each image is its own resource of type RT_ICON, named by the
// number the group gives. The image bytes are what an icon file holds per
// image (a DIB header with XOR and AND masks, or a PNG stream).

#include <cstdint>
#include <vector>

#include "Platform/Resources/ModuleResources.h"

namespace Platform::Resources {

// Icon groups and images are small; larger resources are refused.
constexpr uint32_t kMaxIconGroupBytes = 64u << 10;
constexpr uint32_t kMaxIconImageBytes = 16u << 20;

struct IconGroupEntry {
  uint8_t width = 0;  // 0 means 256
  uint8_t height = 0;
  uint8_t colorCount = 0;
  uint8_t reserved = 0;
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  uint32_t bytesInRes = 0;
  uint16_t id = 0;  // the RT_ICON resource holding the image
};

struct IconGroup {
  uint16_t type = 0;  // 1 icons, 2 cursors
  std::vector<IconGroupEntry> entries;
};

struct IconImage {
  IconGroupEntry entry;
  std::vector<uint8_t> data;
};

// Decodes an RT_GROUP_ICON resource; false when it is cut short.
bool ParseIconGroup(const uint8_t* data, size_t size, IconGroup* out);

// The icon group of this name (language neutral first, else the first).
bool LoadIconGroup(const ModuleFile& module, const ResourceName& name, IconGroup* out);
// The first icon group in the order of the tree, with its name.
bool LoadFirstIconGroup(const ModuleFile& module, IconGroup* out, ResourceName* name = nullptr);
// The image of an RT_ICON resource by number (language neutral first, else
// the first).
bool LoadIconImage(const ModuleFile& module, uint16_t id, std::vector<uint8_t>* out,
                   uint32_t maxBytes = kMaxIconImageBytes);
// Every image of a group that can be read, in the group's order; false when
// the group has none.
bool LoadIconImages(const ModuleFile& module, const IconGroup& group, std::vector<IconImage>* out);

}  // namespace Platform::Resources
