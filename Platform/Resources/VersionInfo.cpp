/*
 * Finds the fixed file information in a version resource and decodes it, either from a block in
 * memory or from a module named by path. For a path, the running program is recognized first and
 * answered from its build constants; other files are opened, their version block loaded, its root
 * value located and the words read out. The decoding steps check the lengths stored in the block
 * against the real size before reading by them.
 */
#include "Platform/Resources/VersionInfo.h"

#include "Corvane/Sys/ByteOrder.h"
#include "Corvane/Sys/File.h"
#include "Corvane/Sys/String.h"
#include "Corvane/Sys/SystemInfo.h"

namespace Platform::Resources {

// Writes the two results only on success; the offset counts from the start of the block. Bytes
// after wLength are allowed and ignored, but a wLength beyond the given size is refused.
bool QueryVersionRoot(const uint8_t* block, size_t size, size_t* valueOffset, uint32_t* valueLength) {
  constexpr size_t kHeader = 6;  // wLength, wValueLength, wType
  if (!block || size < kHeader) return false;
  const size_t length = Corvane::LoadLE16(block);
  const uint32_t value = Corvane::LoadLE16(block + 2);
  if (length < kHeader || length > size) return false;
  // The key is a terminated UTF-16 text inside the block; the value follows
  // it on the next 32-bit boundary.
  size_t keyEnd = 0;
  for (size_t at = kHeader; at + 2 <= length; at += 2) {
    if (Corvane::LoadLE16(block + at) == 0) {
      keyEnd = at + 2;
      break;
    }
  }
  if (keyEnd == 0) return false;
  // Rounds up to a multiple of four: a key of 15 letters ends at 6 + 32 = 38, so its value starts
  // at 40.
  const size_t start = (keyEnd + 3) & ~size_t{3};
  // The first test must come before the subtraction, which would otherwise wrap around when the
  // padding runs past the end.
  if (start > length || value > length - start) return false;
  *valueOffset = start;
  *valueLength = value;
  return true;
}

// A value longer than the fixed info is accepted and read from its start. On failure the output
// keeps its old contents.
bool DecodeFixedFileInfo(const uint8_t* block, size_t size, FixedFileInfo* out) {
  size_t offset = 0;
  uint32_t length = 0;
  if (!out || !QueryVersionRoot(block, size, &offset, &length) || length < kFixedFileInfoSize) return false;
  const uint8_t* v = block + offset;
  // The order is that of the words in the block, since field i is read at byte 4 * i;
  // fileVersionMS, at index 2, comes from byte 8.
  uint32_t* fields[] = {&out->signature,        &out->structVersion,    &out->fileVersionMS, &out->fileVersionLS,
                        &out->productVersionMS, &out->productVersionLS, &out->fileFlagsMask, &out->fileFlags,
                        &out->fileOS,           &out->fileType,         &out->fileSubtype,   &out->fileDateMS,
                        &out->fileDateLS};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) *fields[i] = Corvane::LoadLE32(v + 4 * i);
  return true;
}

bool ReadVersionBlock(const ModuleFile& module, std::vector<uint8_t>* out) {
  return module.Load(ResourceName::Number(kTypeVersion), ResourceName::Number(kVersionInfoId), out,
                     kMaxVersionBlockBytes);
}

ProgramVersion GetProgramVersion() {
  return ProgramVersion{CORVANE_PROGRAM_VERSION_MAJOR, CORVANE_PROGRAM_VERSION_MINOR, CORVANE_PROGRAM_VERSION_RELEASE,
                        CORVANE_PROGRAM_VERSION_BUILD};
}

// Makes both paths absolute before comparing them without regard to case, so a relative spelling
// matches too. A path that cannot be resolved counts as another file.
bool IsRunningProgramFile(const char* path) {
  if (!path || !*path) return false;
  char self[Corvane::kFilePathBufferSize];
  char selfAbsolute[Corvane::kFilePathBufferSize];
  char absolute[Corvane::kFilePathBufferSize];
  if (!Corvane::Path::GetModuleFile(self, sizeof self)) return false;
  if (!Corvane::File::MakeAbsolutePath(self, selfAbsolute, sizeof selfAbsolute)) return false;
  if (!Corvane::File::MakeAbsolutePath(path, absolute, sizeof absolute)) return false;
  return Corvane::String::EqualNoCase(selfAbsolute, absolute);
}

bool ReadFixedFileInfo(const char* path, FixedFileInfo* out) {
  if (!out) return false;
  if (IsRunningProgramFile(path)) {
    const ProgramVersion v = GetProgramVersion();
    FixedFileInfo info;
    info.signature = kFixedFileInfoSignature;
    info.structVersion = 0x00010000;
    info.fileVersionMS = (uint32_t{v.major} << 16) | v.minor;
    info.fileVersionLS = (uint32_t{v.release} << 16) | v.build;
    info.productVersionMS = info.fileVersionMS;
    info.productVersionLS = info.fileVersionLS;
    info.fileOS = 0x40004;  // NT, 32-bit Windows
    info.fileType = 1;      // application
    *out = info;
    return true;
  }
  ModuleFile module;
  std::vector<uint8_t> block;
  if (!module.Open(path) || !ReadVersionBlock(module, &block)) return false;
  return DecodeFixedFileInfo(block.data(), block.size(), out);
}

}  // namespace Platform::Resources
