#pragma once
// The skin archive: the TQX archive that holds the skinned dialogs' pictures.
// Start-up looks for it inside the installer's data archive and, failing
// that, in the archive appended to the installer's own program file. Message
// dialogs load their pictures on the thread that shows them, so reads, opens
// and the close are serialised by the record's lock.

#include <atomic>
#include <cstdint>
#include <string>

#include "Corvane/Sys/Mutex.h"

class SkinArchive {
 public:
  // The one record of the process, made on first use.
  static SkinArchive& Instance();

  // A null or empty name restores "QVskin.tqx"; longer names are cut to 259
  // characters.
  void SetArchiveName(const char* name);
  // Opens "<folderPrefix><name>" inside the parent archive (the name alone
  // without a prefix), then falls back to the program's own archive; true
  // when the skin archive is open afterwards.
  bool Open(uint32_t parentArchive, const char* folderPrefix);
  bool OpenFallback();
  // The whole named file in a new buffer; true when one was produced.
  bool LoadFile(const char* name, void** outBuffer, uint64_t* outSize);
  static void FreeBuffer(void* buffer);
  // Closes the archive (at shutdown); a later Open may open it again.
  void Close();

  bool IsOpen() const { return opened_.load() != 0; }
  uint32_t GetArchiveHandle() const { return handle_.load(); }
  std::string GetArchiveName() const;
  // The path under which the archive was last sought.
  std::string GetArchivePath() const;
  // Files read so far (tests see which requests reached the archive).
  uint64_t LoadCount() const { return loads_.load(); }

 private:
  SkinArchive() = default;

  bool OpenFallbackLocked();

  mutable Corvane::Mutex lock_;
  char path_[260] = {};
  char name_[260] = {};
  std::atomic<uint8_t> opened_{0};
  std::atomic<uint32_t> handle_{0};
  std::atomic<uint64_t> loads_{0};
};

// The name the skin archive has until one is set.
inline constexpr const char* kDefaultSkinArchiveName = "QVskin.tqx";
