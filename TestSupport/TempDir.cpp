/*
 * Gives tests a directory of their own that is removed with the object, and whole-file reads and
 * writes that throw on failure. A second class points the platform's data root at such a directory
 * for its lifetime and maps data paths to host paths.
 */
#include "TestSupport/TempDir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Platform/Config.h"

namespace TestSupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  // Rewrites the X characters in place, so the path is taken from the pattern only afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into a code because a destructor must not throw; removal is tried even if the walk
  // stops early.
  std::error_code ec;
  // Make read-only leftovers removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so a link could alter a file outside the directory.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::WriteFile(std::string_view relative, std::string_view contents) const {
  std::string p = Join(relative);
  WriteHostFile(p, contents);
  return p;
}

std::string TempDir::ReadFile(std::string_view relative) const { return ReadHostFile(Join(relative)); }

ScopedDataRoot::ScopedDataRoot() { Platform::Config::SetDataRoot(dir_.Path()); }

// The body runs before the directory member is destroyed, so the setting is reset while the
// directory still exists.
ScopedDataRoot::~ScopedDataRoot() { Platform::Config::ResetToDefaults(); }

std::string ScopedDataRoot::Host(std::string_view relative) const {
  std::string r(relative);
  for (char& c : r) {
    // Turns "\a\b.txt" into "/a/b.txt"; the leading slash is then dropped before joining.
    if (c == '\\') c = '/';
  }
  while (!r.empty() && r.front() == '/') r.erase(r.begin());
  return dir_.Path() + "/" + r;
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteHostFile(const std::string& path, std::string_view contents) {
  fs::path p(path);
  // Missing parents are created, so a nested path works in an empty directory.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("short write to " + path);
}

}  // namespace TestSupport
