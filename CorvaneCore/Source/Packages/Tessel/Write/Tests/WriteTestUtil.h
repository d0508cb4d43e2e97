/*
 * Creates and fills archives for the writing tests and turns what they hold into forms that
 * compare easily. A handle from Create goes to WriteFile, and once the archive is reopened, Lines
 * and Enumerated give its names as sets, so order does not matter. Paths are Windows ones; HostOf
 * maps them for tests that read raw bytes.
 */
#pragma once
// Helpers of the archive writing tests.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Corvane/Sys/File.h"
#include "Tests/TqxTestUtil.h"
#include "Write/ArchiveWrite.h"

namespace TqxWriteTest {

inline bool WriteFile(uint32_t archive, const std::string& name, const std::string& data, uint32_t flags,
                      size_t chunk = 0) {
  System_Tessel::IOUnitHandle* f = nullptr;
  if (!GrFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &f)) return false;
  bool ok = true;
  // 0 means one single chunk. With chunk 4000, 10000 bytes go out as 4000, 4000 and 2000.
  if (chunk == 0) chunk = data.size() ? data.size() : 1;
  for (size_t p = 0; p < data.size() && ok; p += chunk) {
    const size_t n = std::min(chunk, data.size() - p);
    ok = GrFileWriteFile(f, data.data() + p, static_cast<uint32_t>(n));
  }
  // The close comes first in the expression, so the handle is closed even after a failed write.
  return GrFileCloseFile(f) && ok;
}

inline std::string HostOf(const std::string& win) { return Platform::Paths::ToHostPath(win).value_or(""); }
inline bool Exists(const std::string& win) { return Corvane::File::GetPathType(win.c_str()) != 0; }

inline uint32_t Create(const std::string& path, uint32_t sector = 4096, uint32_t userData = 0,
                       bool compressTables = false) {
  TesselCreateInfo ci;
  ci.sectorSize = sector;
  ci.compressTables = compressTables ? 1 : 0;
  uint32_t h = 0;
  EXPECT_TRUE(GrFileCreateArchive(path.c_str(), 0, userData, &h, &ci)) << GrFileGetLastError();
  return h;
}

inline std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    out.insert(text.substr(at, end - at));
    // Skips the line break. A last line without one sets end to the text size, and this step then
    // ends the loop.
    at = end + 2;
  }
  return out;
}

// Names the enumerator lists (files only, recursively), specials left out.
inline std::set<std::string> Enumerated(uint32_t archive) {
  std::set<std::string> out;
  Corvane::Tessel::Enumerator* e = nullptr;
  if (!GrFileOpenArchiveEnumerator(archive, "", GRFILE_ENUM_RECURSIVE | GRFILE_ENUM_FILES, &e)) return out;
  char name[600];
  for (;;) {
    uint32_t r = GrFileEnumeratorNext(e, name, sizeof name);
    if (r == GRFILE_ENUM_END || r == GRFILE_ENUM_END_INCOMPLETE) break;
    if (r == GRFILE_ENUM_FILE && name[0] != '(') out.insert(name);
  }
  GrFileCloseEnumerator(e);
  return out;
}

}  // namespace TqxWriteTest
