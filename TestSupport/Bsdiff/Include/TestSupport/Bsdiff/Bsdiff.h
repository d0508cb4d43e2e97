#pragma once
// Test helpers around Debian's bsdiff/bspatch and the patch containers:
// running the tools, turning bsdiff's output (bzip2-compressed blocks,
// 64-bit control values) into the uncompressed "BSDIFF40" layout the patch
// code applies (32-bit sign-and-magnitude control values) and back, the run
// packer of "BSD0" data, and builders of legacy and v2 patches.

#include <cstdint>
#include <string>
#include <vector>

#include "Corvane/Sys/Md5.h"

namespace TestSupport::Bsdiff {

using Bytes = std::vector<uint8_t>;

// Starts a program (found through PATH) with its arguments; -1 when it
// cannot be started. WaitProcess reaps it: true for exit status 0.
int SpawnProcess(const std::vector<std::string>& argv);
bool WaitProcess(int pid);
bool RunProcess(const std::vector<std::string>& argv);  // spawn and wait

struct Triple {
  int64_t add;
  int64_t copy;
  int64_t seek;
};

// One BSDiff difference in the clear.
struct Difference {
  std::vector<Triple> control;
  Bytes difference;
  Bytes extra;
  int64_t targetSize = 0;
};

// bsdiff's file format.
bool ParseBsdiffFile(const Bytes& file, Difference* out, std::string* error);
Bytes WriteBsdiffFile(const Difference& d);  // bzip2 level 9, as bsdiff writes it
// The uncompressed layout with 32-bit control values (fails on values that
// need more than 31 bits).
bool WriteContainer(const Difference& d, Bytes* out);
// bsdiff output -> the uncompressed layout.
bool ConvertBsdiff(const Bytes& bsdiffFile, Bytes* container, std::string* error);

// Runs: zero runs of up to 128 bytes, literal runs of up to 128 bytes.
Bytes PackRuns(const Bytes& data);

Bytes LegacyPatch(uint8_t flag, uint32_t sourceCrc, uint32_t sourceSize, uint32_t targetSize,
                  const Bytes& transformData);
Bytes V2Patch(uint32_t type, uint32_t sourceSize, uint32_t targetSize, const Corvane::Md5Digest& sourceMd5,
              const Corvane::Md5Digest& targetMd5, const Bytes& transformData);

enum class Container { LegacyBsdp, LegacyBsd0, V2Bsdp, V2Bsd0 };
const char* ContainerName(Container c);
// A complete patch of the given container around an uncompressed BSDiff.
Bytes WrapBsDiff(Container c, const Bytes& source, const Bytes& target, const Bytes& bsdiff);

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& data);

}  // namespace TestSupport::Bsdiff
