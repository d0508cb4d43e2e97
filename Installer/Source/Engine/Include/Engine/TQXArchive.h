#pragma once
// Archive wrappers: an open archive, a file inside one (or inside any open
// archive), and a listing of an archive. Every operation answers with a
// status record whose localized text names the file, the archive and the
// failing method; a failed open leaves the object closed and usable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/Sys/Md5.h"
#include "Engine/InstallerStatus.h"
#include "Tessel/GrFile.h"

// Picks the variant of a name an archive lookup returns; all zero is the
// default.
using FileVariantSelector = Corvane::Md5Digest;

// The process-wide default view (all zero).
const FileVariantSelector& DefaultFileView();

// "<any>" for no archive, "<unknown>" when the library knows no name for it.
std::string GetArchiveDisplayName(uint32_t archive);

class TQXArchive {
 public:
  TQXArchive() = default;
  ~TQXArchive();
  TQXArchive(const TQXArchive&) = delete;
  TQXArchive& operator=(const TQXArchive&) = delete;

  InstallerStatus Open(std::string_view path, int32_t priority, uint32_t flags);
  // Opens the archive's own file as an IO unit first (read, shared read,
  // must exist, plus the two open-mode options, e.g. 0x40 unbuffered), then
  // the archive on it.
  InstallerStatus OpenOnIOUnit(std::string_view path, uint32_t ioOption, uint32_t ioOption2, int32_t priority,
                               uint32_t flags);
  bool IsOpen() const { return handle_ != 0; }
  std::string GetDisplayName() const { return GetArchiveDisplayName(handle_); }
  // SUCCESS on a closed object; the handle is cleared in every case.
  InstallerStatus Close();

  uint32_t GetHandle() const { return handle_; }
  // Gives up ownership: the archive stays open, this object is closed.
  uint32_t Detach() {
    const uint32_t h = handle_;
    handle_ = 0;
    return h;
  }

 private:
  InstallerStatus AlreadyOpen(std::string_view path, const char* method) const;
  uint32_t handle_ = 0;
};

class TQXFile {
 public:
  TQXFile() = default;
  ~TQXFile();
  TQXFile(const TQXFile&) = delete;
  TQXFile& operator=(const TQXFile&) = delete;

  // Opens the name in the archive, or (archive 0) in any open archive and
  // then on disk; archive becomes the archive the file was found in. The
  // handle is the caller's.
  static InstallerStatus OpenFromArchive(std::string_view name, const FileVariantSelector* view, uint32_t& archive,
                                         uint32_t flags, GrFileHandle& handle);
  InstallerStatus Open(std::string_view name, const FileVariantSelector* view, uint32_t archive);
  // In any open archive, with the view given as four words.
  InstallerStatus OpenWithView(std::string_view name, const uint32_t view[4]);
  InstallerStatus OpenDefaultView(std::string_view name, uint32_t archive);
  // A further handle of the same file for a decompress job.
  InstallerStatus OpenForDecompressJob(std::string_view name, const FileVariantSelector* view, uint32_t archive,
                                       uint32_t flags);

  bool IsOpen() const { return handle_ != nullptr; }
  // "" when the handle reports none.
  std::string GetName() const;
  // "<unknown>" when there is no archive.
  std::string GetArchiveName() const;
  uint32_t GetArchive() const { return archive_; }
  GrFileHandle GetHandle() const { return handle_; }
  // The caller takes over the handle.
  GrFileHandle DetachHandle() {
    GrFileHandle h = handle_;
    handle_ = nullptr;
    return h;
  }

  // Files of 4 GiB or more are an ERROR here.
  InstallerStatus GetFileSize(uint32_t& size);
  // Exactly `count` bytes at the current position; a short read fails.
  InstallerStatus Read(uint32_t count, void* buffer);
  // Remembers the archive when it holds the name; ERROR without a message
  // otherwise.
  InstallerStatus LocateInArchive(uint32_t archive, std::string_view name);
  InstallerStatus Close();

 private:
  uint32_t archive_ = 0;
  GrFileHandle handle_ = nullptr;
};

class TQXEnumerator {
 public:
  TQXEnumerator() = default;
  ~TQXEnumerator();
  TQXEnumerator(const TQXEnumerator&) = delete;
  TQXEnumerator& operator=(const TQXEnumerator&) = delete;

  // folder may be empty (the whole archive).
  InstallerStatus Open(uint32_t archive, std::string_view folder, uint32_t flags);
  bool IsOpen() const { return enumerator_ != nullptr; }
  // The next name; an empty name ends the listing. deleted tells a deletion
  // marker.
  InstallerStatus Enumerate(std::string& name, bool& deleted);
  InstallerStatus Next(std::string& name) {
    bool deleted = false;
    return Enumerate(name, deleted);
  }
  void Close();

 private:
  Corvane::Tessel::Enumerator* enumerator_ = nullptr;
  uint32_t archive_ = 0;
};

// Open with the default view, size, read whole, close; the worst status.
InstallerStatus ReadArchivedFile(std::string_view name, uint32_t archive, std::vector<uint8_t>& buffer);
InstallerStatus ReadArchivedFileAnyArchive(std::string_view name, std::vector<uint8_t>& buffer);
