#pragma once
// Finds the file offset and size of a named section in a Mach-O image or in
// a universal ("fat") file holding several images. Only headers and load
// commands are read, through a small buffered stream over the core File
// functions; diagnostics go to the standard error stream. The structures are
// the published Mach-O and fat layouts, decoded field by field in the
// image's own byte order.
//
// The file is outside input: a load command shorter than its own header or
// reaching past the end of the file ends the search, and a section whose
// bytes do not lie in the file is not found.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Corvane {
struct FileHandle;
}

// A read-only binary stream with its own read-ahead buffer: open, seek,
// read, tell, close.
class BinaryFileStream {
 public:
  BinaryFileStream();
  ~BinaryFileStream();
  BinaryFileStream(const BinaryFileStream&) = delete;
  BinaryFileStream& operator=(const BinaryFileStream&) = delete;

  // Opens a file for reading (Windows-form path; case-blind lookup as the
  // file layer does it).
  bool Open(const char* path);
  // Reads bytes in memory instead, which must outlive the stream.
  bool OpenMemory(const void* data, size_t size);
  void Close();
  bool IsOpen() const;

  // Any position at or before the end of the file.
  bool Seek(uint64_t position);
  // Up to count bytes from the current position; the bytes read.
  size_t Read(void* buffer, size_t count);
  bool ReadExact(void* buffer, size_t count) { return Read(buffer, count) == count; }
  uint64_t Tell() const { return position_; }
  uint64_t Size() const { return size_; }

 private:
  bool Fill(uint64_t position);

  bool open_ = false;
  Corvane::FileHandle* file_ = nullptr;
  const uint8_t* memory_ = nullptr;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t bufferStart_ = 0;
  size_t bufferLength_ = 0;
};

// The load command every command starts with.
struct load_command {
  static constexpr size_t kSize = 8;
  uint32_t cmd = 0;
  uint32_t cmdsize = 0;
  static load_command Decode(const uint8_t* bytes, bool swapped);
};

struct mach_header {
  static constexpr size_t kSize = 28;
  uint32_t magic = 0, cputype = 0, cpusubtype = 0, filetype = 0, ncmds = 0, sizeofcmds = 0, flags = 0;
  static mach_header Decode(const uint8_t* bytes, bool swapped);
};

struct mach_header_64 {
  static constexpr size_t kSize = 32;
  uint32_t magic = 0, cputype = 0, cpusubtype = 0, filetype = 0, ncmds = 0, sizeofcmds = 0, flags = 0, reserved = 0;
  static mach_header_64 Decode(const uint8_t* bytes, bool swapped);
};

// A segment command after its load command header.
struct segment_command {
  static constexpr size_t kSize = 48;
  char segname[16] = {};
  uint32_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0, maxprot = 0, initprot = 0, nsects = 0, flags = 0;
  static segment_command Decode(const uint8_t* bytes, bool swapped);
};

struct segment_command_64 {
  static constexpr size_t kSize = 64;
  char segname[16] = {};
  uint64_t vmaddr = 0, vmsize = 0, fileoff = 0, filesize = 0;
  uint32_t maxprot = 0, initprot = 0, nsects = 0, flags = 0;
  static segment_command_64 Decode(const uint8_t* bytes, bool swapped);
};

struct section {
  static constexpr size_t kSize = 68;
  char sectname[16] = {};
  char segname[16] = {};
  uint32_t addr = 0, size = 0, offset = 0, align = 0, reloff = 0, nreloc = 0, flags = 0, reserved1 = 0, reserved2 = 0;
  static section Decode(const uint8_t* bytes, bool swapped);
};

struct section_64 {
  static constexpr size_t kSize = 80;
  char sectname[16] = {};
  char segname[16] = {};
  uint64_t addr = 0, size = 0;
  uint32_t offset = 0, align = 0, reloff = 0, nreloc = 0, flags = 0, reserved1 = 0, reserved2 = 0, reserved3 = 0;
  static section_64 Decode(const uint8_t* bytes, bool swapped);
};

// Magics as read in little-endian order.
constexpr uint32_t kMachMagic32 = 0xFEEDFACE;
constexpr uint32_t kMachMagic32Swapped = 0xCEFAEDFE;
constexpr uint32_t kMachMagic64 = 0xFEEDFACF;
constexpr uint32_t kMachMagic64Swapped = 0xCFFAEDFE;
// The fat header's magic, read big-endian.
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kCpuTypeX86 = 7;
constexpr uint32_t kLoadCommandSegment = 0x1;
constexpr uint32_t kLoadCommandSegment64 = 0x19;

class SegmentParser {
 public:
  virtual ~SegmentParser() = default;
  // Reads one segment command at the stream's position (just after its
  // command header). True with found set when the wanted section is in it;
  // true with found cleared when it is not; false only on a read error.
  virtual bool Parse(BinaryFileStream& file, const char* segmentName, const char* sectionName, uint32_t* offset,
                     uint32_t* size, bool* found, const load_command& command, bool swapped) = 0;
};

template <typename Command, typename Section>
class SegmentParserTemplate : public SegmentParser {
 public:
  bool Parse(BinaryFileStream& file, const char* segmentName, const char* sectionName, uint32_t* offset, uint32_t* size,
             bool* found, const load_command& command, bool swapped) override;
};

class HeaderParser {
 public:
  virtual ~HeaderParser() = default;
  // Walks the load commands of the image at imageOffset; the section's
  // offset is relative to the image.
  virtual bool Parse(BinaryFileStream& file, const char* segmentName, const char* sectionName, uint32_t* offset,
                     uint32_t* size, bool swapped, uint64_t imageOffset) = 0;
};

template <typename Header>
class HeaderParserTemplate : public HeaderParser {
 public:
  bool Parse(BinaryFileStream& file, const char* segmentName, const char* sectionName, uint32_t* offset, uint32_t* size,
             bool swapped, uint64_t imageOffset) override;
};

// The section "DAVEDADOVADADIZE" of the segment "__TEXT": its offset within
// the file (the image's offset added) and its size.
bool FindExecutableSection(BinaryFileStream& file, uint64_t* offset, uint32_t* size);
