// Fuzz target over what Open reads of a file on disk: the resume block's
// trailer at the end of the first file, whatever bytes lie there. The input
// is the first file's ".part" contents after a 4-byte length (the file's
// length in the download, at most 64 KiB). Besides not crashing: a block is
// held only when its trailer is valid, the file loses nothing below its
// length, and a held block is put back by Close and found again.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "DownloaderLog.h"
#include "Platform/Config.h"
#include "storage.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

std::string g_folder;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
  DownloaderLog::Instance().SetEnabled(false);
  char pattern[] = "/tmp/corvane-storage-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  Platform::Config::SetDataRoot(pattern);
  g_folder = std::string(pattern) + "/dl";
  std::filesystem::create_directories(g_folder);
  std::atexit([] { std::filesystem::remove_all(std::filesystem::path(g_folder).parent_path()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // At least 1: a file of length 0 has no place in the byte space and never
  // carries a block.
  const int64_t length = 1 + static_cast<int64_t>(Le32(data) % 65535);
  const std::string contents(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::string part = g_folder + "/a.bin.part";
  std::filesystem::remove_all(g_folder);
  std::filesystem::create_directories(g_folder);
  {
    std::ofstream out(part, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  const std::vector<ResponseFileEntry> files = {{"C:\\dl\\a.bin", length}, {"C:\\dl\\b.bin", 3}};

  std::vector<uint8_t> block;
  {
    Storage storage;
    Require(storage.Open(files, false, false));
    block = storage.GetMetaBlock();
    std::string expected = contents;
    if (!block.empty()) {
      // Only a valid trailer, and the block is the file's tail.
      Require(block.size() >= 8 && block.size() <= contents.size());
      Require(Le32(block.data() + block.size() - 8) == Storage::kMetaMagic);
      const int32_t v = static_cast<int32_t>(Le32(block.data() + block.size() - 4));
      Require(v <= 0 && static_cast<int64_t>(block.size()) == 8 - static_cast<int64_t>(v));
      Require(std::memcmp(block.data(), contents.data() + contents.size() - block.size(), block.size()) == 0);
      expected.resize(contents.size() - block.size());
    } else if (contents.size() >= 8 &&
               Le32(reinterpret_cast<const uint8_t*>(contents.data()) + contents.size() - 8) == Storage::kMetaMagic) {
      const int32_t v =
          static_cast<int32_t>(Le32(reinterpret_cast<const uint8_t*>(contents.data()) + contents.size() - 4));
      Require(v > 0 || 8 - static_cast<int64_t>(v) > static_cast<int64_t>(contents.size()));
    }
    if (static_cast<int64_t>(expected.size()) > length) expected.resize(static_cast<size_t>(length));
    Require(Slurp(part) == expected);
    Require(storage.IsRangeOnDisk(0, static_cast<int64_t>(expected.size())));
  }
  if (!block.empty()) {
    // Put back at close, found again by the next open.
    Storage again;
    Require(again.Open(files, false, false));
    Require(again.GetMetaBlock() == block);
  }
  return 0;
}
