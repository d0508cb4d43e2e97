#pragma once
// Mach-O images and universal files written byte by byte for the section
// reader's tests, from the published layouts: a header, segment commands
// with their sections, optional other load commands, then the section bytes.
// Big-endian images write every field reversed.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace MachOBuilder {

constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX86_64 = 0x01000007;
constexpr uint32_t kCpuPowerPC = 18;
constexpr uint32_t kCpuPowerPC64 = 0x01000012;

struct Section {
  std::string name;
  std::string segment;  // empty: the segment's own name
  std::string data;
  // Damage: a different offset (relative to the image) or size.
  bool overrideOffset = false;
  uint32_t offset = 0;
  bool overrideSize = false;
  uint64_t size = 0;
};

struct Segment {
  std::string name;
  std::vector<Section> sections;
};

struct Image {
  bool is64 = false;
  bool bigEndian = false;
  uint32_t cpuType = kCpuX86;
  std::vector<Segment> segments;
  // Other load commands before the segments: {command code, payload}.
  std::vector<std::pair<uint32_t, std::string>> otherCommands;
};

struct Built {
  std::string bytes;
  // Where each section's bytes begin, relative to the image, in order.
  std::vector<uint32_t> sectionOffsets;
};

class Writer {
 public:
  explicit Writer(bool bigEndian) : big_(bigEndian) {}
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (big_ ? 24 - 8 * i : 8 * i)));
  }
  void U64(uint64_t v) {
    if (big_) {
      U32(static_cast<uint32_t>(v >> 32));
      U32(static_cast<uint32_t>(v));
    } else {
      U32(static_cast<uint32_t>(v));
      U32(static_cast<uint32_t>(v >> 32));
    }
  }
  void Name16(const std::string& name) {
    std::string field = name.substr(0, 16);
    field.resize(16, '\0');
    out += field;
  }
  std::string out;

 private:
  bool big_;
};

inline uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

inline Built Build(const Image& image) {
  const uint32_t headerSize = image.is64 ? 32 : 28;
  const uint32_t segmentSize = image.is64 ? 72 : 56;  // with the command header
  const uint32_t sectionSize = image.is64 ? 80 : 68;
  uint32_t commandsSize = 0;
  for (const auto& [code, payload] : image.otherCommands) commandsSize += 8 + static_cast<uint32_t>(payload.size());
  for (const Segment& s : image.segments)
    commandsSize += segmentSize + sectionSize * static_cast<uint32_t>(s.sections.size());

  // Section bytes after the commands, each on a 16-byte boundary.
  Built built;
  uint32_t cursor = AlignUp(headerSize + commandsSize, 16);
  std::vector<std::vector<uint32_t>> offsets;
  for (const Segment& s : image.segments) {
    offsets.emplace_back();
    for (const Section& c : s.sections) {
      offsets.back().push_back(cursor);
      built.sectionOffsets.push_back(cursor);
      cursor = AlignUp(cursor + static_cast<uint32_t>(c.data.size()), 16);
    }
  }
  const uint32_t total = std::max(cursor, AlignUp(headerSize + commandsSize, 16));

  Writer w(image.bigEndian);
  // The magic reads as the image's own order.
  w.U32(image.is64 ? 0xFEEDFACF : 0xFEEDFACE);
  w.U32(image.cpuType);
  w.U32(image.cpuType == kCpuX86 ? 3 : 0);  // subtype: all
  w.U32(2);                                 // an executable
  w.U32(static_cast<uint32_t>(image.otherCommands.size() + image.segments.size()));
  w.U32(commandsSize);
  w.U32(0);
  if (image.is64) w.U32(0);
  for (const auto& [code, payload] : image.otherCommands) {
    w.U32(code);
    w.U32(8 + static_cast<uint32_t>(payload.size()));
    w.out += payload;
  }
  uint64_t address = 0x1000;
  for (size_t si = 0; si < image.segments.size(); ++si) {
    const Segment& s = image.segments[si];
    const uint32_t first = s.sections.empty() ? total : offsets[si].front();
    const uint32_t last = s.sections.empty()
                              ? total
                              : AlignUp(offsets[si].back() + static_cast<uint32_t>(s.sections.back().data.size()), 16);
    w.U32(image.is64 ? 0x19 : 0x1);
    w.U32(segmentSize + sectionSize * static_cast<uint32_t>(s.sections.size()));
    w.Name16(s.name);
    if (image.is64) {
      w.U64(address);
      w.U64(last - first);
      w.U64(first);
      w.U64(last - first);
    } else {
      w.U32(static_cast<uint32_t>(address));
      w.U32(last - first);
      w.U32(first);
      w.U32(last - first);
    }
    w.U32(5);  // read, execute
    w.U32(5);
    w.U32(static_cast<uint32_t>(s.sections.size()));
    w.U32(0);
    for (size_t ci = 0; ci < s.sections.size(); ++ci) {
      const Section& c = s.sections[ci];
      const uint32_t offset = c.overrideOffset ? c.offset : offsets[si][ci];
      const uint64_t size = c.overrideSize ? c.size : c.data.size();
      w.Name16(c.name);
      w.Name16(c.segment.empty() ? s.name : c.segment);
      if (image.is64) {
        w.U64(address + (offsets[si][ci] - first));
        w.U64(size);
      } else {
        w.U32(static_cast<uint32_t>(address + (offsets[si][ci] - first)));
        w.U32(static_cast<uint32_t>(size));
      }
      w.U32(offset);
      w.U32(0);  // alignment 2^0
      w.U32(0);
      w.U32(0);
      w.U32(0);
      w.U32(0);
      w.U32(0);
      if (image.is64) w.U32(0);
    }
    address += 0x10000;
  }
  w.out.resize(total, '\0');
  size_t at = 0;
  for (size_t si = 0; si < image.segments.size(); ++si) {
    for (size_t ci = 0; ci < image.segments[si].sections.size(); ++ci, ++at) {
      const std::string& data = image.segments[si].sections[ci].data;
      w.out.replace(built.sectionOffsets[at], data.size(), data);
    }
  }
  built.bytes = std::move(w.out);
  return built;
}

struct FatEntry {
  uint32_t cpuType;
  std::string image;
};

// A universal file; images start on 4096-byte boundaries. Returns each
// image's offset through offsets when given.
inline std::string BuildFat(const std::vector<FatEntry>& entries, std::vector<uint32_t>* offsets = nullptr) {
  Writer w(true);
  w.U32(0xCAFEBABE);
  w.U32(static_cast<uint32_t>(entries.size()));
  uint32_t cursor = AlignUp(8 + 20 * static_cast<uint32_t>(entries.size()), 4096);
  std::vector<uint32_t> at;
  for (const FatEntry& e : entries) {
    at.push_back(cursor);
    w.U32(e.cpuType);
    w.U32(e.cpuType == kCpuX86 ? 3 : 0);
    w.U32(cursor);
    w.U32(static_cast<uint32_t>(e.image.size()));
    w.U32(12);
    cursor = AlignUp(cursor + static_cast<uint32_t>(e.image.size()), 4096);
  }
  w.out.resize(cursor, '\0');
  for (size_t i = 0; i < entries.size(); ++i) w.out.replace(at[i], entries[i].image.size(), entries[i].image);
  if (offsets) *offsets = at;
  return w.out;
}

}  // namespace MachOBuilder
