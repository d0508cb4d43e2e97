#pragma once
// Version blocks (the RT_VERSION resource) of program and library files and
// the fixed file information at their root: what a version query for "\"
// answers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Resources/ModuleResources.h"

namespace Platform::Resources {

// The resource name of the version block.
constexpr uint16_t kVersionInfoId = 1;
// Bytes of the fixed file information; a root value of fewer bytes holds none.
constexpr uint32_t kFixedFileInfoSize = 52;
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// Version blocks are small; a larger resource is refused.
constexpr uint32_t kMaxVersionBlockBytes = 1u << 20;

struct FixedFileInfo {
  uint32_t signature = 0;
  uint32_t structVersion = 0;
  uint32_t fileVersionMS = 0;
  uint32_t fileVersionLS = 0;
  uint32_t productVersionMS = 0;
  uint32_t productVersionLS = 0;
  uint32_t fileFlagsMask = 0;
  uint32_t fileFlags = 0;
  uint32_t fileOS = 0;
  uint32_t fileType = 0;
  uint32_t fileSubtype = 0;
  uint32_t fileDateMS = 0;
  uint32_t fileDateLS = 0;
};

// The value of a version block's root: where it starts inside the block and
// its length in bytes. False when the block's own lengths do not fit it.
bool QueryVersionRoot(const uint8_t* block, size_t size, size_t* valueOffset, uint32_t* valueLength);
// The fixed file information of a version block; false when the root value
// is 51 bytes or shorter.
bool DecodeFixedFileInfo(const uint8_t* block, size_t size, FixedFileInfo* out);
// The version block of an open file (language neutral first, else the first).
bool ReadVersionBlock(const ModuleFile& module, std::vector<uint8_t>* out);

// The fixed file information of a file by path. The running program's own
// file answers the compiled-in program version.
bool ReadFixedFileInfo(const char* path, FixedFileInfo* out);

// The running program's version, fixed at build time.
struct ProgramVersion {
  uint16_t major, minor, release, build;
};
ProgramVersion GetProgramVersion();
// True when the path names the running program's file.
bool IsRunningProgramFile(const char* path);

}  // namespace Platform::Resources
