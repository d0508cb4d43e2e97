#pragma once
// A download folder "C:\dl" in a fresh data root, the storage log in a
// temporary log folder, and helpers that look at the host files directly.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "LoadResponse.h"
#include "TestSupport/TempDir.h"
#include "Tests/LogFixture.h"
#include "storage.h"

namespace StorageTest {

namespace fs = std::filesystem;

// Name (relative to the download folder) and length of each file.
using FileList = std::vector<std::pair<std::string, int64_t>>;

inline std::string Win(const std::string& relative) {
  std::string r = relative;
  for (char& c : r) {
    if (c == '/') c = '\\';
  }
  return "C:\\dl\\" + r;
}

inline std::vector<ResponseFileEntry> Entries(const FileList& files) {
  std::vector<ResponseFileEntry> out;
  for (const auto& [name, length] : files) out.push_back({Win(name), length});
  return out;
}

// A byte pattern that differs per seed and per position.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Usable on its own where a test needs a fresh folder per round.
class StorageFolder {
 public:
  std::string Host(const std::string& relative) const { return root_.Host("dl/" + relative); }
  void Put(const std::string& relative, const std::string& content) const {
    TestSupport::WriteHostFile(Host(relative), content);
  }
  std::string Get(const std::string& relative) const { return TestSupport::ReadHostFile(Host(relative)); }
  bool Exists(const std::string& relative) const { return fs::exists(Host(relative)); }
  int64_t SizeOf(const std::string& relative) const {
    std::error_code ec;
    const auto size = fs::file_size(Host(relative), ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }

  // Every entry below a host folder: files with their sizes, folders as -1.
  static std::map<std::string, int64_t> Listing(const std::string& hostFolder) {
    std::map<std::string, int64_t> out;
    std::error_code ec;
    if (!fs::exists(hostFolder, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(hostFolder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = fs::relative(it->path(), hostFolder).generic_string();
      out[name] = it->is_directory() ? -1 : static_cast<int64_t>(it->file_size());
    }
    return out;
  }
  std::map<std::string, int64_t> DownloadListing() const { return Listing(Host("")); }
  std::map<std::string, int64_t> RootListing() const { return Listing(root_.HostRoot()); }

  std::vector<std::string> InitLog() const { return logs_.Lines("Logs/storageinitlog.log"); }

  TestSupport::ScopedDataRoot root_;
  ScopedLogFolder logs_;
};

class StorageFixture : public ::testing::Test, public StorageFolder {};

}  // namespace StorageTest
