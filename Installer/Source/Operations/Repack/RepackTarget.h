#pragma once
// Where repacked outputs go: files inside an archive of the system's own
// format (TQXTarget), plain files below the target folder (FileTarget), or
// the data fork of plain files named "DF.x" / "RF.x" (ForkTarget). Every
// output is written at the staging path the conflict manager gave it, never
// at its final name.
//
// `repack_into` makes one target per phase walk and makes it the installer
// state's current target; its end releases it (ReleaseTarget), which for an
// archive is where the archive is finished, and the target destroys itself.
//
// Open, Write, Close and Abort run on the install thread (converters) or on
// the write pool's one thread (write jobs); ReleaseTarget runs on the
// install thread after waiting for every job.

#include <cstdint>
#include <string>
#include <string_view>

#include "Corvane/Sys/Mutex.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/InstallerStatus.h"
#include "Operations/ConflictSettings.h"
#include "Tessel/GrFile.h"

class RepackTarget : public ReleasableTarget {
 public:
  // Add-file flag: store compressed.
  static constexpr uint32_t kCompressFlag = 0x200;
  // Open flag of the write jobs: the bytes that follow may already be in an
  // archive entry's stored form (the entry is copied onto the output).
  static constexpr uint32_t kWriteJobFlag = 0x400;

  RepackTarget(const ConflictResolution& conflict, const UninstallInfo& uninstall);
  ~RepackTarget() override;

  virtual bool WritesWholeFiles() const = 0;
  virtual bool CanCompress() const { return false; }
  // Registers one output with the conflict manager (file targets).
  virtual InstallerStatus ConflictCheckFile(std::string_view name) = 0;
  // Registers what the target as a whole writes (the archive).
  virtual InstallerStatus ConflictCheck() = 0;
  // The add-file flags for an output of this name.
  virtual uint32_t GetFileFlags(std::string_view /*name*/, uint32_t flags) { return flags; }
  // Opens one output for `size` bytes; the handle is what Write, Close and
  // Abort take.
  virtual InstallerStatus Open(std::string_view name, std::string_view sourcePath, uint32_t size,
                               std::string_view options, uint32_t flags, GrFileHandle& handle) = 0;
  virtual InstallerStatus Write(GrFileHandle handle, const void* bytes, uint32_t count) = 0;
  virtual InstallerStatus Close(GrFileHandle handle) = 0;
  // Drops an output that was not written completely.
  virtual InstallerStatus Abort(GrFileHandle handle) = 0;
  virtual InstallerStatus PreflightFile(std::string_view name) = 0;
  virtual InstallerStatus PostflightFile(std::string_view name) = 0;
  virtual InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, GrFileHandle& handle);
  virtual float GetDurationFactor() const = 0;
  virtual float GetDiskSpaceFactor() const = 0;
  virtual InstallerStatus DoTQXCopy(GrFileHandle source, std::string_view name);
  virtual InstallerStatus GetTQXArchive(uint32_t& archive);

  const ConflictResolution& GetConflictResolution() const { return conflict_; }
  const UninstallInfo& GetUninstallInfo() const { return uninstall_; }

  // The options text: "key/value/key/value...", read pair by pair until the
  // first empty key or value; calls visit(key, value) for each pair.
  template <class Visit>
  static void WalkOptions(std::string_view options, Visit&& visit);

 protected:
  static InstallerStatus NotAnArchive(const char* method);

 private:
  ConflictResolution conflict_;
  // The `repack_into` operation's, which lives for the run (the conflict
  // manager keeps a reference to it as well).
  const UninstallInfo& uninstall_;
};

// Destination archive of the system's format: the outputs become files of
// the archive at the target path + the block's container, opened at the
// first need and finished when the target is released.
class TQXTarget : public RepackTarget {
 public:
  // The archive path is the final (confined) path.
  TQXTarget(std::string_view archivePath, const ConflictResolution& conflict, const UninstallInfo& uninstall);
  ~TQXTarget() override;

  bool WritesWholeFiles() const override { return true; }
  bool CanCompress() const override { return true; }
  InstallerStatus ConflictCheckFile(std::string_view) override { return InstallerStatus::Success(); }
  InstallerStatus ConflictCheck() override;
  uint32_t GetFileFlags(std::string_view name, uint32_t flags) override;
  InstallerStatus Open(std::string_view name, std::string_view sourcePath, uint32_t size, std::string_view options,
                       uint32_t flags, GrFileHandle& handle) override;
  InstallerStatus Write(GrFileHandle handle, const void* bytes, uint32_t count) override;
  InstallerStatus Close(GrFileHandle handle) override;
  InstallerStatus Abort(GrFileHandle handle) override;
  InstallerStatus PreflightFile(std::string_view) override { return InstallerStatus::Success(); }
  InstallerStatus PostflightFile(std::string_view) override { return InstallerStatus::Success(); }
  InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, GrFileHandle& handle) override;
  InstallerStatus ReleaseTarget() override;
  float GetDurationFactor() const override { return 6.0f; }
  float GetDiskSpaceFactor() const override { return 0.5f; }
  InstallerStatus DoTQXCopy(GrFileHandle source, std::string_view name) override;
  InstallerStatus GetTQXArchive(uint32_t& archive) override;

  const std::string& GetArchivePath() const { return archivePath_; }

 private:
  // Native form of archive path + " : " + name.
  std::string EntryText(std::string_view name) const;
  InstallerStatus ReportConsumedDiskSpace(System_Tessel::IOUnitHandle* unit);

  std::string archivePath_;
  // Written once, at the first need, on whichever thread needs it first (the
  // install thread, or the read thread of a patch set-up job); the lock keeps
  // two first needs from opening the archive twice.
  Corvane::Mutex openLock_;
  uint32_t archive_ = 0;
  int64_t sizeAtOpen_ = 0;
};

// Plain files below the current target folder, one open at a time.
class FileTarget : public RepackTarget {
 public:
  FileTarget(const ConflictResolution& conflict, const UninstallInfo& uninstall);
  ~FileTarget() override;

  bool WritesWholeFiles() const override { return true; }
  InstallerStatus ConflictCheckFile(std::string_view name) override;
  InstallerStatus ConflictCheck() override { return InstallerStatus::Success(); }
  InstallerStatus Open(std::string_view name, std::string_view sourcePath, uint32_t size, std::string_view options,
                       uint32_t flags, GrFileHandle& handle) override;
  InstallerStatus Write(GrFileHandle handle, const void* bytes, uint32_t count) override;
  InstallerStatus Close(GrFileHandle handle) override;
  InstallerStatus Abort(GrFileHandle handle) override;
  InstallerStatus PreflightFile(std::string_view name) override;
  InstallerStatus PostflightFile(std::string_view) override { return InstallerStatus::Success(); }
  InstallerStatus ReleaseTarget() override;
  float GetDurationFactor() const override { return 1.0f; }
  float GetDiskSpaceFactor() const override { return 1.0f; }

  // The sleep of PreflightFile's wait (Corvane::Thread::Sleep by default).
  using SleepFunction = void (*)(uint32_t milliseconds);
  static void SetSleepFunction(SleepFunction sleep);

 protected:
  // The staged path of an output (target path + name, confined).
  static InstallerStatus StagedPathOf(std::string_view name, std::string& full, std::string& staged);
  static void AddConsumed(uint32_t bytes);

  InstallerFile file_;
  uint32_t bytesWritten_ = 0;
};

// The data fork of plain files whose names carry "DF." (data) or "RF."
// (resource, which this platform does not have); a data fork may end in a
// 32-byte ":VER" trailer that carries its type, creator and finder flags.
class ForkTarget : public FileTarget {
 public:
  static constexpr uint32_t kTrailerSize = 32;
  static constexpr uint32_t kTrailerMagic = 0x5245563A;  // ":VER"

  ForkTarget(const ConflictResolution& conflict, const UninstallInfo& uninstall);

  bool WritesWholeFiles() const override { return false; }
  InstallerStatus Open(std::string_view name, std::string_view sourcePath, uint32_t size, std::string_view options,
                       uint32_t flags, GrFileHandle& handle) override;
  InstallerStatus Write(GrFileHandle handle, const void* bytes, uint32_t count) override;
  InstallerStatus Close(GrFileHandle handle) override;
  InstallerStatus PreflightFile(std::string_view) override { return InstallerStatus::Success(); }

  // What a trailer at the end of `count` bytes says; false when there is none.
  struct Trailer {
    uint32_t flags = 0;
    uint32_t type = 0;
    uint32_t creator = 0;
  };
  static bool ReadTrailer(const uint8_t* bytes, uint32_t count, Trailer& trailer);

 private:
  enum Fork : uint32_t { kDataFork = 0, kResourceFork = 1 };
  uint32_t fork_ = kDataFork;
  uint32_t byteCount_ = 0;
};

// --- inline ------------------------------------------------------------------

template <class Visit>
void RepackTarget::WalkOptions(std::string_view options, Visit&& visit) {
  size_t at = 0;
  while (at <= options.size()) {
    const size_t keyEnd = options.find('/', at);
    if (keyEnd == std::string_view::npos) return;
    const std::string_view key = options.substr(at, keyEnd - at);
    size_t valueEnd = options.find('/', keyEnd + 1);
    if (valueEnd == std::string_view::npos) valueEnd = options.size();
    const std::string_view value = options.substr(keyEnd + 1, valueEnd - keyEnd - 1);
    if (key.empty() || value.empty()) return;
    visit(key, value);
    at = valueEnd + 1;
  }
}
