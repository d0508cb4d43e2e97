#pragma once
// The repack pipeline's steps on the core job system: a read job fetches an
// archived file's stored bytes, a decompress job expands them, an Ogg job
// turns Ogg Vorbis into WAV, a patch job applies a binary patch, a
// block-entry job passes stored bytes on for a copy without recompression, a
// compress job compresses for the target archive, and a write job hands the
// result to the repack target. A patch set-up job builds and assigns a
// second work order once the patch bytes are in memory (JobChains.h).
//
// A job that fails reports one status into the installer state's status
// queue (ReportStatus) and returns false; the job system then completes its
// consumers without running them, so one failed file gives one report.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Corvane/Sys/Jobs.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerStatus.h"
#include "Engine/TQXArchive.h"
#include "Repack/RepackRecords.h"
#include "Tessel/GrFile.h"
#include "Tessel/IO/MemoryBuffer.h"

class RepackTarget;

// --- job data --------------------------------------------------------------------

// One archive-library file handle; closed with the data.
class HGrFileJobData : public Corvane::Jobs::JobData {
 public:
  HGrFileJobData() = default;
  ~HGrFileJobData() override;
  GrFileHandle Get() const { return handle_; }
  // Takes over the handle (an earlier one is closed).
  void Set(GrFileHandle handle);
  void Close();

 private:
  GrFileHandle handle_ = nullptr;
};

// Bytes moving between jobs. With an IO unit the bytes are the stored form
// of that unit's entry (compressed or raw as the entry says); without one
// they are plain file content. Sizes are 32-bit; a size the pipeline cannot
// hold is refused, never allocated.
class ManagedBuffer : public Corvane::Jobs::JobData {
 public:
  // The largest buffer: what the patch code and the allocator allow.
  static constexpr uint64_t kMaxSize = 0xFFFFFFEFull;

  ManagedBuffer() = default;
  ~ManagedBuffer() override;

  // Keeps the first min(old, new) bytes; new bytes read as zero. False (and
  // nothing changed) above kMaxSize or when the memory cannot be had.
  bool Resize(uint64_t size);
  uint32_t Size() const { return static_cast<uint32_t>(memory_.Size()); }
  uint8_t* Data() { return memory_.Data(); }
  const uint8_t* Data() const { return memory_.Data(); }
  // What a memory IO unit over these bytes reads and writes.
  System_Tessel::MemoryBuffer& Memory() { return memory_; }

  // A new reference to the unit of `file` (an earlier one is released).
  void SetIOUnit(GrFileHandle file);
  GrFileHandle GetIOUnit() const { return unit_; }

 private:
  // The unit goes before the bytes: a unit that still points at them must
  // never outlive them.
  System_Tessel::MemoryBuffer memory_;
  GrFileHandle unit_ = nullptr;
};

struct PatchJobParams : Corvane::Jobs::JobData {
  std::string name;  // the file being patched, for the error texts
};

struct RepackTargetData : Corvane::Jobs::JobData {
  RepackTarget* target = nullptr;
  GrFileHandle handle = nullptr;  // the output, once the write job opened it
};

// What a patch set-up job needs to build the patch work order.
struct PatchSetupData : Corvane::Jobs::JobData {
  struct Input {
    std::string name;
    uint32_t channel = 0;
    FileVariantSelector view{};
  };
  Input inputs[8];
  // Where each input is looked up, taken when the chain was built.
  InputSearch searches[8];
  uint32_t patchIndex = 0;
  RepackTarget* target = nullptr;
  std::string to;
  std::string options;
  float weight = 0;
};

// --- jobs ---------------------------------------------------------------------------

class InstallerJob : public Corvane::Jobs::Job {
 public:
  // Reports go to the installer state's status queue.
  InstallerJob(int32_t inputCount, uint32_t fileListLine);
  ~InstallerJob() override;

  uint32_t GetFileListLine() const { return fileListLine_; }
  // Hands a failure (WARNING or worse) to the install thread.
  void ReportStatus(const InstallerStatus& status);

 private:
  Corvane::Jobs::RefPtr<InstallerJobData> report_;
  uint32_t fileListLine_;
};

class ReadJob : public InstallerJob {
 public:
  explicit ReadJob(uint32_t line) : InstallerJob(1, line) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallerJobController::kRead; }
};

class DecompressJob : public InstallerJob {
 public:
  explicit DecompressJob(uint32_t line) : InstallerJob(2, line) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallerJobController::kDecompress; }
};

class CompressJob : public InstallerJob {
 public:
  explicit CompressJob(uint32_t line) : InstallerJob(2, line) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallerJobController::kCompress; }
};

class PatchJob : public InstallerJob {
 public:
  explicit PatchJob(uint32_t line) : InstallerJob(3, line) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallerJobController::kPatch; }
};

class OggVorbisToWavJob : public InstallerJob {
 public:
  explicit OggVorbisToWavJob(uint32_t line) : InstallerJob(1, line) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallerJobController::kOggToWave; }
};

class BlockEntryJob : public InstallerJob {
 public:
  explicit BlockEntryJob(uint32_t line) : InstallerJob(2, line) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallerJobController::kBlockCopy; }
};

class WriteJob : public InstallerJob {
 public:
  WriteJob(uint32_t line, std::string to, std::string sourcePath, std::string options, float weight)
      : InstallerJob(2, line),
        to_(std::move(to)),
        sourcePath_(std::move(sourcePath)),
        options_(std::move(options)),
        weight_(weight) {}
  bool Execute() override;
  uint32_t GetType() const override { return InstallerJobController::kWrite; }

 private:
  std::string to_;
  std::string sourcePath_;
  std::string options_;
  float weight_;
};

class PatchSetupJob : public InstallerJob {
 public:
  explicit PatchSetupJob(uint32_t line) : InstallerJob(2, line) {}
  bool Execute() override;  // JobChains.cpp
  uint32_t GetType() const override { return InstallerJobController::kPatchSetup; }
};

// --- the read job's retries ------------------------------------------------------------

// A failing read is tried twice at once; after that only while the
// installer's disc is missing and the user supplies it, for 60 seconds after
// the first retry, and once more at the 50th attempt.
class ReadRetryPolicy {
 public:
  using Clock = int64_t (*)();  // seconds

  bool ShouldRetry(const InstallerStatus& last, bool mediaPromptAllowed, bool& mediaChanged);
  // Seconds for the 60-second window (Corvane::Time::GetSeconds by default).
  static void SetClock(Clock clock);

 private:
  uint32_t attempts_ = 0;
  int64_t firstRetry_ = 0;
};

// Asks for the installer's disc ("{Win32_InstallerData}" = file:label:path)
// when it is not in a drive; true when the user supplied it.
bool PromptForInstallerMedia(bool allowed, bool& mediaChanged);

// "InstallerErrors.log" in "Corvane\InstallerErrors" under the all-users
// application data; built once per process, from any thread.
const char* GetInstallerErrorsLogPath();
// One line into that log (core log 0).
void WriteInstallerErrorsLog(const char* line);
