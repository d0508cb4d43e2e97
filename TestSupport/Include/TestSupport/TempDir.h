#pragma once
// Temporary folders for tests, removed with everything in them at the end of
// their scope, and a scope that points drive C: at such a folder.

#include <string>
#include <string_view>

namespace TestSupport {

class TempDir {
 public:
  TempDir();  // a fresh folder under $TMPDIR (or /tmp)
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }  // host path, no trailing '/'
  std::string Join(std::string_view relative) const { return path_ + "/" + std::string(relative); }
  // Writes a host file below the folder (creating parents); returns its path.
  std::string WriteFile(std::string_view relative, std::string_view contents) const;
  std::string ReadFile(std::string_view relative) const;

 private:
  std::string path_;
};

// Points the data root (drive C:) at a fresh temporary folder for the scope
// and restores the platform defaults afterwards.
class ScopedDataRoot {
 public:
  ScopedDataRoot();
  ~ScopedDataRoot();
  const std::string& HostRoot() const { return dir_.Path(); }
  // Host path of "C:\relative\path" (relative given with either separator).
  std::string Host(std::string_view relative) const;

 private:
  TempDir dir_;
};

// Reads a whole host file; throws std::runtime_error when it cannot.
std::string ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, std::string_view contents);

}  // namespace TestSupport
