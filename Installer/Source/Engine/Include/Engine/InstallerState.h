#pragma once
// The state of the running install script: which archives are open on which
// channel, the current repack target, the current disc and paths, the
// nonfatal depth, the pass number, the uninstall records collected so far,
// and the job controller whose queue carries the jobs' results.
//
// One process-wide object (InstallerState::Instance()). The script's archives
// and paths are reset at the end of every phase loop (ResetArchives), and
// everything at the end of every pass (ResetForPass).
//
// Only the install thread (or the UI thread before it starts) touches the
// state; worker threads reach only the status queue inside the job
// controller and the consumed-bytes count.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/InstallerJobController.h"
#include "Engine/InstallerStatus.h"

// What the state knows of a repack target: it can be released. The
// operations' RepackTarget implements it; after ReleaseTarget the target has
// destroyed itself.
class ReleasableTarget {
 public:
  virtual ~ReleasableTarget() = default;
  virtual InstallerStatus ReleaseTarget() = 0;
};

// An archive opened by the script, with the sequence number it was opened
// under (0xFFFFFFFF for a reused archive). A null archive marks a failed
// open that still needs its pop.
struct ArchiveEntry {
  uint32_t archive = 0;
  uint32_t sequence = 0;
};

class InstallerState {
 public:
  static constexpr uint32_t kChannelCount = 8;
  static constexpr uint32_t kInitialSequence = 6000;
  static constexpr uint32_t kReusedSequence = 0xFFFFFFFF;

  static InstallerState& Instance();

  InstallerState();
  ~InstallerState();
  InstallerState(const InstallerState&) = delete;
  InstallerState& operator=(const InstallerState&) = delete;

  InstallerJobController& GetJobController() { return jobs_; }
  InstallerStatusQueue& GetStatusQueue() { return jobs_.GetStatusQueue(); }

  // --- Archive stacks --------------------------------------------------------
  // The caller keeps the channel below kChannelCount.
  void PushArchive(uint32_t channel, uint32_t archive);
  void AddReusedArchive(uint32_t archive);
  // Closes the newest archive over all channels.
  InstallerStatus PopArchive();
  // The newest entry over all channels, or null when every stack is empty.
  const ArchiveEntry* GetTopArchive() const;
  // The channel's archives oldest first, then every reused archive; valid
  // until the next push or pop.
  const std::vector<const ArchiveEntry*>& GetArchiveSearchList(uint32_t channel);
  // Closes every reused archive, newest first; stops at the first failure.
  InstallerStatus PopReusedArchives();
  size_t GetArchiveCount(uint32_t channel) const { return channels_[channel].size(); }
  size_t GetReusedArchiveCount() const { return reused_.size(); }

  // Adds 1 to the sequence counter and returns the new value: the priority
  // and sequence number of the next archive the script opens.
  uint32_t NextSequence() { return ++sequence_; }
  uint32_t GetSequence() const { return sequence_; }

  // --- Repack target ------------------------------------------------------------
  void SetRepackTarget(ReleasableTarget* target) { repackTarget_ = target; }
  ReleasableTarget* GetRepackTarget() const { return repackTarget_; }
  // Releases the current target (it destroys itself) and clears it; SUCCESS
  // when there is none.
  InstallerStatus ReleaseRepackTarget();
  const std::string& GetRepackTargetFilePath() const { return repackTargetFilePath_; }
  void SetRepackTargetFilePath(std::string_view path) { repackTargetFilePath_ = path; }

  // --- Disc ----------------------------------------------------------------------
  void SetDisc(std::string_view name, std::string_view title, std::string_view checkFile);
  void ClearDisc();
  const std::string& GetDiscName() const { return discName_; }
  const std::string& GetDiscTitle() const { return discTitle_; }
  const std::string& GetDiscCheckFile() const { return discCheckFile_; }

  // --- Locations and paths --------------------------------------------------------
  const std::string& GetInstallLocation() const { return installLocation_; }
  void SetInstallLocation(std::string_view path) { installLocation_ = path; }
  const std::string& GetSecondaryLocation() const { return secondaryLocation_; }
  void SetSecondaryLocation(std::string_view path) { secondaryLocation_ = path; }
  const std::string& GetSourcePath() const { return sourcePath_; }
  void SetSourcePath(std::string_view path) { sourcePath_ = path; }
  const std::string& GetBasePath() const { return basePath_; }
  void SetBasePath(std::string_view path) { basePath_ = path; }
  const std::string& GetTargetPath() const { return targetPath_; }
  void SetTargetPath(std::string_view path) { targetPath_ = path; }

  // --- Blocks and passes ------------------------------------------------------------
  void BeginNonfatal() { ++nonfatalDepth_; }
  void EndNonfatal() { --nonfatalDepth_; }
  bool IsNonfatal() const { return nonfatalDepth_ > 0; }
  int32_t GetNonfatalDepth() const { return nonfatalDepth_; }
  int32_t GetPassNumber() const { return passNumber_; }
  void SetPassNumber(int32_t pass) { passNumber_ = pass; }

  bool GetDesktopShortcutFlag() const { return desktopShortcut_; }
  void SetDesktopShortcutFlag(bool on) { desktopShortcut_ = on; }

  // Bytes the repack targets wrote; added to by the write thread.
  uint64_t GetConsumedBytes() const { return consumedBytes_.load(std::memory_order_relaxed); }
  void AddConsumedBytes(uint64_t bytes) { consumedBytes_.fetch_add(bytes, std::memory_order_relaxed); }

  // --- Uninstall records --------------------------------------------------------------
  std::vector<std::string>& GetUninstallRecords() { return uninstallRecords_; }
  void AddUninstallRecord(std::string line) { uninstallRecords_.push_back(std::move(line)); }
  void ClearUninstallRecords() { uninstallRecords_.clear(); }

  // --- Patch planning and progress -------------------------------------------------------
  // Kept by no reset: the pass loop goes on while it is not 0.
  int32_t GetBundleState() const { return bundleState_; }
  void SetBundleState(int32_t state) { bundleState_ = state; }
  const std::string& GetProgressCaption() const { return progressCaption_; }
  void SetProgressCaption(std::string_view caption) { progressCaption_ = caption; }

  // --- Texts of the Games Explorer and file association operations -------------------------
  const std::string& GetGamesExplorerId() const { return gamesExplorerId_; }
  void SetGamesExplorerId(std::string_view id) { gamesExplorerId_ = id; }
  // The defaults each file association starts from.
  struct AssociationDefaults {
    std::string extension;
    std::string fileType;
    std::string executable;
    std::string iconIndex;
  };
  AssociationDefaults& GetAssociationDefaults() { return associationDefaults_; }

  // --- Execute counts -------------------------------------------------------------------
  void StartExecuteCount(uint32_t total) {
    operationTotal_ = total;
    executedCount_ = 0;
  }
  void CountExecutedOperation() { ++executedCount_; }
  uint32_t GetExecutedCount() const { return executedCount_; }
  uint32_t GetOperationTotal() const { return operationTotal_; }

  // --- Resets -------------------------------------------------------------------------
  // End of a phase loop: every stacked archive closed, the target released,
  // disc and paths cleared, sequence 6000, pass 0.
  void ResetArchives();
  // End of a pass: ResetArchives, locations, uninstall records, nonfatal
  // depth and consumed bytes cleared, reused archives closed.
  void ResetForPass();

 private:
  // The channel whose top is newest (a later channel only when strictly
  // newer); kChannelCount when every stack is empty.
  uint32_t NewestChannel() const;
  void MarkStaleIfCached(uint32_t channel);

  // First constructed and last destroyed: worker threads may still hold its
  // job data while the rest goes.
  InstallerJobController jobs_;
  std::array<std::vector<ArchiveEntry>, kChannelCount> channels_;
  std::vector<ArchiveEntry> reused_;
  std::vector<const ArchiveEntry*> searchList_;
  ReleasableTarget* repackTarget_ = nullptr;
  std::string repackTargetFilePath_;
  std::string discName_;
  std::string discTitle_;
  std::string discCheckFile_;
  std::string installLocation_;
  std::string secondaryLocation_;
  std::string sourcePath_;
  std::string basePath_;
  std::string targetPath_;
  bool desktopShortcut_ = true;
  uint32_t sequence_ = kInitialSequence;
  int32_t nonfatalDepth_ = 0;
  int32_t passNumber_ = 0;
  std::atomic<uint64_t> consumedBytes_{0};
  std::vector<std::string> uninstallRecords_;
  int32_t bundleState_ = 0;
  std::string progressCaption_;
  bool searchListStale_ = true;
  uint32_t searchListChannel_ = 0;
  std::string gamesExplorerId_;
  AssociationDefaults associationDefaults_;
  uint32_t executedCount_ = 0;
  uint32_t operationTotal_ = 0;
};
