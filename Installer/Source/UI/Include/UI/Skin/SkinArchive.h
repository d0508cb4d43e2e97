#pragma once
// The skin archive: the TQX archive that holds the skinned dialogs' pictures.
// Start-up looks for it inside the installer's data archive and, failing
// that, in the archive appended to the installer's own program file. UI
// thread only; no lock.

#include <cstdint>
#include <string>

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

  bool IsOpen() const { return opened_ != 0; }
  uint32_t GetArchiveHandle() const { return handle_; }
  std::string GetArchiveName() const { return name_; }
  // The path under which the archive was last sought.
  std::string GetArchivePath() const { return path_; }
  // Files read so far (tests see which requests reached the archive).
  uint64_t LoadCount() const { return loads_; }

 private:
  SkinArchive() = default;

  char path_[260] = {};
  char name_[260] = {};
  uint8_t opened_ = 0;
  uint32_t handle_ = 0;
  uint64_t loads_ = 0;
};

// The name the skin archive has until one is set.
inline constexpr const char* kDefaultSkinArchiveName = "QVskin.tqx";
