#pragma once
// Helpers of the archive library tests: archives written into temporary
// folders and opened by their Windows-form paths.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Platform/Config.h"
#include "Tessel/GrFile.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tqx/TqxBuilder.h"

namespace TqxTest {

inline std::string Win(const std::string& hostPath) { return Platform::Paths::FromHostPath(hostPath); }

// Writes the bytes into the folder and returns the Windows path.
inline std::string Put(const TestSupport::TempDir& dir, const std::string& name, const std::string& bytes) {
  return Win(dir.WriteFile(name, bytes));
}

inline uint32_t Open(const std::string& path, int32_t priority = 0, uint32_t flags = 0) {
  uint32_t h = 0;
  EXPECT_TRUE(GrFileOpenArchive(path.c_str(), priority, flags, &h)) << path << " error " << GrFileGetLastError();
  return h;
}

// Whole content of a file by lookup; "<missing>" when it cannot be loaded.
inline std::string Load(uint32_t archive, const std::string& name, uint32_t flags = 0) {
  void* buffer = nullptr;
  uint64_t size = 0;
  if (!GrFileLoadFile(archive, name.c_str(), &buffer, &size, 0, flags)) return "<missing>";
  std::string s(static_cast<char*>(buffer), size);
  GrFileFreeBuffer(buffer);
  return s;
}

inline std::string RandomBytes(std::mt19937& rng, size_t n, bool compressible) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = compressible ? static_cast<char>("abcdefgh  \n"[rng() % 11]) : static_cast<char>(rng());
  return s;
}

}  // namespace TqxTest
