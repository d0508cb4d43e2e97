#pragma once
// A disk file opened through the archive library, whose every operation
// answers with a status record carrying a localized text that names the
// file, its disk and the failing method. Sizes are 32-bit at this layer:
// files of 4 GiB or more are refused.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Tessel/GrFile.h"

class InstallerFile {
 public:
  InstallerFile() = default;
  virtual ~InstallerFile();
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  // Open while a path is remembered (also after Release).
  bool IsOpen() const { return !path_.empty(); }
  // Opens an existing file for reading and writing, else for reading only.
  InstallerStatus Open(std::string_view path);
  // No resource forks here: always an ERROR.
  InstallerStatus OpenRF(std::string_view path);
  // Creates a new file; an existing one is left alone and is an ERROR.
  InstallerStatus Create(std::string_view path);
  // The native path, "<unknown>" while closed.
  std::string GetPath() const { return path_.empty() ? std::string("<unknown>") : path_; }

  InstallerStatus Resize(uint32_t size);
  // 0xFFFFFFFF and a WARNING for a file of 4 GiB or more.
  InstallerStatus GetFileSize(uint32_t& size);
  // Reads exactly `count` bytes at the current position; a short read is a
  // read failure.
  InstallerStatus Read(uint32_t count, void* buffer);
  // Writes at the current position.
  InstallerStatus Overwrite(uint32_t count, const void* bytes);
  // Kept for the callers' sake; nothing to set on this platform.
  InstallerStatus SetTypeAndCreator(uint32_t type, uint32_t creator);
  InstallerStatus SetFinderFlags(uint16_t flags);

  // Closes the file and merges a close failure into the status.
  virtual void Close(InstallerStatus& status);
  InstallerStatus Close() {
    InstallerStatus status;
    Close(status);
    return status;
  }
  // Closes the handle without a status and forgets it; the path stays.
  void Release();

  GrFileHandle GetHandle() const { return handle_; }

 private:
  InstallerStatus NotOpen(const char* method) const;

  std::string path_;
  GrFileHandle handle_ = nullptr;
};

// Open, size, read whole, close. A failed read leaves the buffer empty.
InstallerStatus ReadDiskFile(std::string_view path, std::vector<uint8_t>& buffer);
