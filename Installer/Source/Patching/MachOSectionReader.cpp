/*
 * Finds one fixed section of a Mach-O executable and reports where its bytes lie in the file.
 * FindExecutableSection settles on an image, choosing one architecture when the file is a
 * universal binary, and takes the header width and byte order from the magic. The header parser
 * then walks the load commands and hands segment commands to a segment parser, which searches
 * their sections. They share one BinaryFileStream and its read position, so a segment parser
 * starts exactly where the header parser stopped. The stream reads a file through a small buffer,
 * or memory that the caller owns.
 */
#include "Patching/MachOSectionReader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Corvane/Sys/ByteOrder.h"
#include "Corvane/Sys/Debug.h"
#include "Corvane/Sys/File.h"

namespace {

// Both the size of the buffered window and the limit from which Read bypasses the buffer.
constexpr size_t kStreamBufferSize = 4096;

// Each byte is widened before the shift; a plain int would overflow for a first byte of 0x80 or
// more.
uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Here swapped means that the file is big-endian. Values are put together from bytes, so the
// result does not depend on the host.
uint32_t Field32(const uint8_t* p, bool swapped) { return swapped ? LoadBE32(p) : Corvane::LoadLE32(p); }

uint64_t Field64(const uint8_t* p, bool swapped) {
  // In big-endian order the high half comes first, at p, and the low half at p + 4.
  return swapped ? (uint64_t{LoadBE32(p)} << 32) | LoadBE32(p + 4) : Corvane::LoadLE64(p);
}

// No terminator is added: a name of 16 characters fills the field, so it must not be treated as a
// C string.
void Name16(char (&out)[16], const uint8_t* p) { std::memcpy(out, p, 16); }

// Names are compared on their first 16 characters, as the fields hold.
bool SameName16(const char (&field)[16], const char* wanted) { return std::strncmp(field, wanted, 16) == 0; }

void Print(const char* text) { Corvane::Debug::PrintToStderr(text); }

}  // namespace

// --- the stream -------------------------------------------------------------

BinaryFileStream::BinaryFileStream() = default;
BinaryFileStream::~BinaryFileStream() { Close(); }

// Any earlier source is closed first, and after a failure the stream is closed and reads return 0.
bool BinaryFileStream::Open(const char* path) {
  Close();
  if (!path || !*path) return false;
  if (!Corvane::File::Open(path, Corvane::kFileRead | Corvane::kFileShareRead | Corvane::kFileMustExist, &file_)) {
    // Close and Read both test file_, so it must be null whatever the failed call left in it.
    file_ = nullptr;
    return false;
  }
  Corvane::FileInfo info{};
  // size_ is unsigned, so a negative size would turn into a huge one and defeat the range checks
  // in Seek and Read.
  if (!Corvane::File::GetInfoByHandle(file_, &info) || info.size < 0) {
    Close();
    return false;
  }
  size_ = static_cast<uint64_t>(info.size);
  buffer_ = std::make_unique<uint8_t[]>(kStreamBufferSize);
  open_ = true;
  return true;
}

// The bytes are not copied; the caller must keep them alive until Close. Null with size 0 is
// accepted as an empty stream, and Read returns before touching the pointer.
bool BinaryFileStream::OpenMemory(const void* data, size_t size) {
  Close();
  if (!data && size) return false;
  memory_ = static_cast<const uint8_t*>(data);
  size_ = size;
  open_ = true;
  return true;
}

void BinaryFileStream::Close() {
  if (file_) Corvane::File::Close(file_);
  file_ = nullptr;
  memory_ = nullptr;
  open_ = false;
  size_ = position_ = bufferStart_ = 0;
  bufferLength_ = 0;
  buffer_.reset();
}

bool BinaryFileStream::IsOpen() const { return open_; }

// The end itself is a valid position, from which Read returns 0. The buffer is kept, so going back
// inside its window costs no file access.
bool BinaryFileStream::Seek(uint64_t position) {
  if (!open_ || position > size_) return false;
  position_ = position;
  return true;
}

// Loads the window that starts at position, which must not lie past size_ or the subtraction
// wraps. Read calls it just while bytes are left.
bool BinaryFileStream::Fill(uint64_t position) {
  const uint64_t left = size_ - position;
  uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(left, kStreamBufferSize));
  bufferStart_ = position;
  // The window is emptied before the read, so a failure cannot leave old bytes listed under the
  // new start.
  bufferLength_ = 0;
  if (!Corvane::File::ReadAt(file_, buffer_.get(), static_cast<int64_t>(position), &count)) return false;
  bufferLength_ = count;
  return count > 0;
}

// Returns fewer bytes than asked at the end of the data or on a read error. For example, at
// position 4000 with bytes 0 to 4095 buffered, a read of 10000 takes 96 from the buffer and the
// remaining 9904 directly from the file.
size_t BinaryFileStream::Read(void* buffer, size_t count) {
  if (!open_) return 0;
  // Seek and the loop keep position_ within size_, so the subtraction cannot wrap.
  count = static_cast<size_t>(std::min<uint64_t>(count, size_ - position_));
  auto* out = static_cast<uint8_t*>(buffer);
  if (count == 0) return 0;
  if (!file_) {
    std::memcpy(out, memory_ + position_, count);
    position_ += count;
    return count;
  }
  size_t done = 0;
  while (done < count) {
    // With bufferLength_ at 0 the window matches no position, which forces a Fill or a direct
    // read.
    if (position_ >= bufferStart_ && position_ < bufferStart_ + bufferLength_) {
      const size_t at = static_cast<size_t>(position_ - bufferStart_);
      const size_t take = std::min(count - done, bufferLength_ - at);
      std::memcpy(out + done, buffer_.get() + at, take);
      done += take;
      position_ += take;
    } else if (count - done >= kStreamBufferSize) {
      // Large reads go straight to the file.
      uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(count - done, 1u << 30));
      // chunk goes in as the wanted count and comes back as the count read. Zero must end the
      // loop, or it would repeat forever.
      if (!Corvane::File::ReadAt(file_, out + done, static_cast<int64_t>(position_), &chunk) || chunk == 0) break;
      done += chunk;
      position_ += chunk;
    } else if (!Fill(position_)) {
      break;
    }
  }
  return done;
}

// --- structures -------------------------------------------------------------

load_command load_command::Decode(const uint8_t* b, bool swapped) {
  return load_command{Field32(b, swapped), Field32(b + 4, swapped)};
}

mach_header mach_header::Decode(const uint8_t* b, bool s) {
  mach_header h;
  // The magic is read as little-endian whatever s says, matching how FindExecutableSection reads
  // it.
  h.magic = Corvane::LoadLE32(b);
  h.cputype = Field32(b + 4, s);
  h.cpusubtype = Field32(b + 8, s);
  h.filetype = Field32(b + 12, s);
  h.ncmds = Field32(b + 16, s);
  h.sizeofcmds = Field32(b + 20, s);
  h.flags = Field32(b + 24, s);
  return h;
}

mach_header_64 mach_header_64::Decode(const uint8_t* b, bool s) {
  mach_header_64 h;
  h.magic = Corvane::LoadLE32(b);
  h.cputype = Field32(b + 4, s);
  h.cpusubtype = Field32(b + 8, s);
  h.filetype = Field32(b + 12, s);
  h.ncmds = Field32(b + 16, s);
  h.sizeofcmds = Field32(b + 20, s);
  h.flags = Field32(b + 24, s);
  h.reserved = Field32(b + 28, s);
  return h;
}

// b points just behind cmd and cmdsize, which the header parser has already consumed, so offset 0
// is the segment name.
segment_command segment_command::Decode(const uint8_t* b, bool s) {
  segment_command c;
  Name16(c.segname, b);
  // The order of the pointers is the order in the file: nsects has index 6 and is read at 16 + 24
  // = 40.
  uint32_t* fields[] = {&c.vmaddr, &c.vmsize, &c.fileoff, &c.filesize, &c.maxprot, &c.initprot, &c.nsects, &c.flags};
  for (size_t i = 0; i < 8; ++i) *fields[i] = Field32(b + 16 + 4 * i, s);
  return c;
}

segment_command_64 segment_command_64::Decode(const uint8_t* b, bool s) {
  segment_command_64 c;
  Name16(c.segname, b);
  // Four fields are eight bytes wide here, which moves nsects to offset 56.
  c.vmaddr = Field64(b + 16, s);
  c.vmsize = Field64(b + 24, s);
  c.fileoff = Field64(b + 32, s);
  c.filesize = Field64(b + 40, s);
  c.maxprot = Field32(b + 48, s);
  c.initprot = Field32(b + 52, s);
  c.nsects = Field32(b + 56, s);
  c.flags = Field32(b + 60, s);
  return c;
}

section section::Decode(const uint8_t* b, bool s) {
  section c;
  Name16(c.sectname, b);
  Name16(c.segname, b + 16);
  // The table follows the file layout after two 16-byte names, so offset, at index 2, is read at
  // 40.
  uint32_t* fields[] = {&c.addr,   &c.size,  &c.offset,    &c.align,    &c.reloff,
                        &c.nreloc, &c.flags, &c.reserved1, &c.reserved2};
  for (size_t i = 0; i < 9; ++i) *fields[i] = Field32(b + 32 + 4 * i, s);
  return c;
}

section_64 section_64::Decode(const uint8_t* b, bool s) {
  section_64 c;
  Name16(c.sectname, b);
  Name16(c.segname, b + 16);
  c.addr = Field64(b + 32, s);
  c.size = Field64(b + 40, s);
  // The 32-bit fields start at 48, after the wide addr and size, and the eighth ends at byte 80.
  uint32_t* fields[] = {&c.offset, &c.align, &c.reloff, &c.nreloc, &c.flags, &c.reserved1, &c.reserved2, &c.reserved3};
  for (size_t i = 0; i < 8; ++i) *fields[i] = Field32(b + 48 + 4 * i, s);
  return c;
}

// --- parsers ----------------------------------------------------------------

template <typename Command, typename Section>
bool SegmentParserTemplate<Command, Section>::Parse(BinaryFileStream& file, const char* segmentName,
                                                    const char* sectionName, uint32_t* offset, uint32_t* size,
                                                    bool* found, const load_command& command, bool swapped) {
  *found = false;
  // One buffer serves the segment and then its sections, so it takes the larger of the two sizes.
  uint8_t raw[Section::kSize > Command::kSize ? Section::kSize : Command::kSize];
  if (!file.ReadExact(raw, Command::kSize)) {
    Print("Unable to read segment header\n");
    return false;
  }
  const Command segment = Command::Decode(raw, swapped);
  // Another segment is no error: true with found still false tells the header parser to go on.
  if (!SameName16(segment.segname, segmentName)) return true;
  // The sections lie inside the command; a count that runs past it is a
  // damaged file, not a longer read.
  const uint64_t room = command.cmdsize >= load_command::kSize + Command::kSize
                            ? command.cmdsize - load_command::kSize - Command::kSize
                            : 0;
  // Dividing the room avoids an overflowing product. In a 32-bit file with cmdsize 192, the 56
  // bytes of command leave 136, enough for two sections of 68 bytes.
  if (segment.nsects > room / Section::kSize) {
    Print("Unable to read section header\n");
    return false;
  }
  for (uint32_t i = 0; i < segment.nsects; ++i) {
    if (!file.ReadExact(raw, Section::kSize)) {
      Print("Unable to read section header\n");
      return false;
    }
    const Section s = Section::Decode(raw, swapped);
    // A section carries its own segment name, so both names must match.
    if (SameName16(s.sectname, sectionName) && SameName16(s.segname, segmentName)) {
      *offset = s.offset;
      *size = static_cast<uint32_t>(s.size);
      *found = true;
      return true;
    }
  }
  return true;
}

// Returns false both for a damaged file and for a missing section. The outputs are written just
// before success.
template <typename Header>
bool HeaderParserTemplate<Header>::Parse(BinaryFileStream& file, const char* segmentName, const char* sectionName,
                                         uint32_t* offset, uint32_t* size, bool swapped, uint64_t imageOffset) {
  uint8_t raw[Header::kSize];
  if (!file.Seek(imageOffset) || !file.ReadExact(raw, sizeof raw)) {
    Print("Unable to read Mach header\n");
    return false;
  }
  const Header header = Header::Decode(raw, swapped);
  // Start of the next command, kept apart from the stream position because a segment parser may
  // stop anywhere inside its command.
  uint64_t position = file.Tell();
  for (uint32_t i = 0; i < header.ncmds; ++i) {
    uint8_t commandBytes[load_command::kSize];
    if (!file.Seek(position) || !file.ReadExact(commandBytes, sizeof commandBytes)) {
      Print("Unable to read command header\n");
      return false;
    }
    const load_command command = load_command::Decode(commandBytes, swapped);
    // A command shorter than its header would be read again and again; one
    // past the end of the file is damage.
    if (command.cmdsize < load_command::kSize || command.cmdsize > file.Size() - position) {
      Print("Load command size out of range\n");
      return false;
    }
    // Advanced before the switch, because the default case continues directly with the next round.
    position += command.cmdsize;
    std::unique_ptr<SegmentParser> parser;
    // In Mach-O the top bit is a flag and not part of the command number.
    switch (command.cmd & 0x7FFFFFFFu) {
      case kLoadCommandSegment:
        parser = std::make_unique<SegmentParserTemplate<segment_command, section>>();
        break;
      case kLoadCommandSegment64:
        parser = std::make_unique<SegmentParserTemplate<segment_command_64, section_64>>();
        break;
      default:
        continue;
    }
    bool found = false;
    uint32_t sectionOffset = 0, sectionSize = 0;
    // The stream now stands right behind the command header, where the segment parser expects it.
    if (!parser->Parse(file, segmentName, sectionName, &sectionOffset, &sectionSize, &found, command, swapped)) {
      return false;
    }
    // A section whose bytes are not in the file is not the one looked for.
    if (found && uint64_t{sectionOffset} + sectionSize <= file.Size() - std::min(imageOffset, file.Size())) {
      *offset = sectionOffset;
      *size = sectionSize;
      return true;
    }
  }
  const std::string message =
      std::string("Couldn't find requested segment/section ") + segmentName + "/" + sectionName + "\n";
  Print(message.c_str());
  return false;
}

// The template bodies live in this source file, so the variants used elsewhere must be
// instantiated here.
template class SegmentParserTemplate<segment_command, section>;
template class SegmentParserTemplate<segment_command_64, section_64>;
template class HeaderParserTemplate<mach_header>;
template class HeaderParserTemplate<mach_header_64>;

// The offset returned counts from the start of the whole file, not of the chosen image. Both
// outputs stay untouched on failure.
bool FindExecutableSection(BinaryFileStream& file, uint64_t* offset, uint32_t* size) {
  static const char kSegment[] = "__TEXT";
  // The name has exactly 16 characters and fills its field without a terminator, hence the bounded
  // comparison in SameName16.
  static const char kSection[] = "DAVEDADOVADADIZE";
  uint8_t magic[4];
  if (!file.Seek(0) || !file.ReadExact(magic, 4)) {
    Print("Unable to read Mach magic value\n");
    return false;
  }
  uint64_t imageOffset = 0;
  // The universal header and its entries are big-endian whatever the byte order of the images
  // inside.
  if (LoadBE32(magic) == kFatMagic) {
    uint8_t fat[8];
    if (!file.Seek(0) || !file.ReadExact(fat, 8)) {
      Print("Unable to read universal binary header\n");
      return false;
    }
    const uint32_t count = LoadBE32(fat + 4);
    if (count == 0) {
      Print("Universal binary has no architectures\n");
      return false;
    }
    // The product is taken in 64 bits so that a huge count cannot wrap. A file of 48 bytes has
    // room for two entries of 20 after the 8-byte header.
    if (uint64_t{count} * 20 > file.Size() - 8) {
      Print("Unable to read fat architecture headers\n");
      return false;
    }
    bool haveX86 = false;
    uint32_t firstOffset = 0, x86Offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t arch[20];
      if (!file.ReadExact(arch, sizeof arch)) {
        Print("Unable to read fat architecture headers\n");
        return false;
      }
      if (i == 0) firstOffset = LoadBE32(arch + 8);
      // An x86 entry wins over the first entry, and if there are several the last one counts.
      if (LoadBE32(arch) == kCpuTypeX86) {
        haveX86 = true;
        x86Offset = LoadBE32(arch + 8);
      }
    }
    imageOffset = haveX86 ? x86Offset : firstOffset;
  }
  // For a plain file imageOffset is 0 and this reads the same four bytes again.
  if (!file.Seek(imageOffset) || !file.ReadExact(magic, 4)) {
    Print("Unable to read Mach magic\n");
    return false;
  }
  std::unique_ptr<HeaderParser> parser;
  bool swapped = false;
  // The swapped constants are what a big-endian image shows when its magic is read as
  // little-endian.
  switch (Corvane::LoadLE32(magic)) {
    case kMachMagic32:
      parser = std::make_unique<HeaderParserTemplate<mach_header>>();
      break;
    case kMachMagic32Swapped:
      parser = std::make_unique<HeaderParserTemplate<mach_header>>();
      swapped = true;
      break;
    case kMachMagic64:
      parser = std::make_unique<HeaderParserTemplate<mach_header_64>>();
      break;
    case kMachMagic64Swapped:
      parser = std::make_unique<HeaderParserTemplate<mach_header_64>>();
      swapped = true;
      break;
    default:
      return false;
  }
  uint32_t sectionOffset = 0, sectionSize = 0;
  if (!parser->Parse(file, kSegment, kSection, &sectionOffset, &sectionSize, swapped, imageOffset)) return false;
  *offset = imageOffset + sectionOffset;
  *size = sectionSize;
  return true;
}
