#pragma once
// The engine object of one download. Its session thread makes it,
// initialises it (download location and its lock across processes, identity,
// logs, files, storage, piece state, components, listening port), runs it in
// 10 ms steps, shuts it down and deletes it. It owns every component of the
// download and answers what they ask of it (PeerSetSession for the peer
// side, StorageWrapperSession for the piece state, ProfileComponents for a
// tuning-profile switch).
//
// Threads: the session thread runs Initialize, Run (every Step under
// stepLock) and Shutdown; the glue's worker reaches the peer side under the
// Connecter's lock; the streaming bridge's worker hands streamed pieces on
// under stepLock; a tracker request thread reads the peer id and the flags.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Choker.h"
#include "Connecter.h"
#include "Corvane/Sys/Mutex.h"
#include "DownloaderLog.h"
#include "LoadResponse.h"
#include "MachineFacts.h"
#include "PeerSetSession.h"
#include "PieceDownloader.h"
#include "PiecePicker.h"
#include "RateMeasure.h"
#include "SessionConfig.h"
#include "Sha1Digest.h"
#include "btsession/DownloadStatus.h"
#include "btsession/EngineSeams.h"
#include "storage.h"
#include "storagewrapper.h"

namespace Corvane {
struct FileHandle;
}

// One report of the streaming layer, with its file already resolved to the
// download's byte space (the handle may be closed before the report is
// handled).
struct StreamingEvent {
  uint32_t type = 0;  // 0 request, 1 data
  int64_t position = 0;
  uint32_t length = 0;
};

class BtSession : public StorageWrapperSession, public PeerSetSession, public ProfileComponents {
 public:
  // Initialize and Run results.
  static constexpr uint32_t kReady = 0;
  static constexpr uint32_t kFailed = 1;
  static constexpr uint32_t kStoppedComplete = 2;
  static constexpr uint32_t kStoppedIncomplete = 3;

  using StatusCallback = std::function<void(const DownloadStatus&, void* context)>;
  using LogCallback = std::function<void(const std::string& text, void* context)>;
  // Fills the buffer with the chosen path; false when there is no chooser or
  // the user declined.
  using AskCallback = std::function<bool(std::string* path, void* context)>;
  using FirewallCallback = std::function<void(uint32_t port, int32_t state, void* context)>;
  using PortMappingCallback = std::function<void(const std::string& address, int32_t port, void* context)>;

  BtSession(StatusCallback statusCallback, LogCallback logCallback, AskCallback askFolder, AskCallback askFile,
            uint32_t modeWord, CReportParameter* report, FirewallCallback firewallCallback,
            PortMappingCallback portMappingCallback, void* context);
  ~BtSession() override;
  BtSession(const BtSession&) = delete;
  BtSession& operator=(const BtSession&) = delete;

  uint32_t Initialize(const SessionConfig& config, std::atomic<uint8_t>* stopRequested,
                      std::atomic<uint8_t>* engineFlag, std::atomic<uint8_t>* allowFlag,
                      std::atomic<uint8_t>* controlFlag, const ResponseInfo& response, const ProfileSettings* settings,
                      uint32_t profile, const char* metaPath);
  uint32_t Run();
  void Step();
  void Shutdown();

  // Set by the session after construction when its download is one of several.
  void SetMultiSession(bool multi) { multiSession_ = multi; }
  // Replaces the clocks, pauses, free space and network state (tests).
  void SetEnvironment(EngineEnvironment* environment) { env_ = environment; }
  void SetLogPrefix(const std::string& prefix) { logPrefix_ = prefix; }
  // The facade's pause and direct-download switches while the download runs
  // (the session writes them under the step lock).
  void SetDirectDownloadDisabled(bool disabled) { values_.config.directDownloadDisabled = disabled; }
  void SetDownloadPaused(bool paused) { values_.config.downloadPaused = paused; }
  // Replaces the streaming layer's answers for the storage made by Initialize (tests).
  void SetStorageQueriesForTesting(const Storage::StreamingQueries& queries) {
    storageQueries_ = queries;
    storageQueriesSet_ = true;
  }

  // --- What the components call -------------------------------------------
  void GetInfoHash(uint8_t out[20]) const;
  const LogTarget& GetLog() const { return log_; }
  uint32_t GetErrorCode() const { return errorCode_.load(); }
  uint64_t GetErrorDetail() const { return errorDetail_.load(); }
  std::string GetPeerId() const;
  std::string GetAnnounceKey() const;
  void GetResumeFileName(std::string* out) const;
  void SetDownloadRateCap(uint32_t value);
  void SetMaxUploadRate(uint32_t value);
  bool CloseSeedToSeed() const { return values_.config.closeSeedToSeed; }
  bool NeedsRestart() const;
  void Log(const std::string& text);
  // Formats a line (at most 1023 characters), puts the session's prefix in
  // front and writes it as plain text to the core log and file.
  static void LogTo(BtSession* session, uint32_t logNumber, const char* fileName, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void ApplyProfile();
  void OnDownloadComplete() override;
  void CheckDiskSpace() override;
  bool HasEnoughDiskSpace();
  void CopyTotalsToReport();
  // The peer id and announce key made from the folder (a process-wide
  // counter moves on with every call).
  static void MakePeerId(std::string* peerId, std::string* announceKey, const std::string& folder);
  // Renews the peer id and key (a tracker rejected the key).
  void RenewPeerId();

  // What the tracker client's request thread asks for; the step takes it up.
  bool CompletionInFlight() const { return completedEventSent_.load(); }
  void ClearCompletionOwed() { completedEventPending_.store(false); }
  void ClearCompletionInFlight() { completedEventSent_.store(false); }
  void RenewPeerIdAtNextStep() { renewPeerId_.store(true); }
  void SetDirectThresholdAtNextStep(uint32_t threshold) { pendingThreshold_.store(threshold); }
  // Queued peers connected in one step at most.
  static constexpr uint32_t kPeersPerStep = 10;

  // Peers waiting to be connected.
  void QueuePeers(const std::vector<PeerEntry>& peers);
  // Starts connections to up to `count` queued peers.
  void ConnectQueuedPeers(uint32_t count);

  // --- The streaming link ------------------------------------------------------
  void OnStreamingEvent(const StreamingEvent& event);
  void FlushStreamingPriority();
  // A range of a file the streaming layer serves, in the download's byte
  // space; false when the file is none of this download's.
  bool ResolveStreamedRange(Corvane::FileHandle* file, int64_t offset, int64_t* position);
  uint32_t BridgeState() const { return publishedState_.load(); }
  uint32_t GetPublishedDownloadRate() const { return publishedRate_.load(); }
  uint64_t StreamedBytes() const { return streamedBytes_.load(); }

  // --- Read by other parts and by tests ---------------------------------------
  const DownloadStatus& GetStatus() const { return status_; }
  const SessionConfig& GetConfig() const { return values_.config; }
  uint32_t GetListenPort() const { return listenPort_; }
  uint32_t GetDirectDownloadThreshold() const { return values_.directDownloadThreshold; }
  void SetDirectDownloadThreshold(uint32_t value) { values_.directDownloadThreshold = value; }
  uint32_t GetDirectProbeDelay() const { return directProbeDelay_; }
  void RequestStopLoop() { stopLoop_.store(true); }
  bool NoIncomingRaised() const { return noIncomingRaised_.load(); }
  bool IsDiskLow() const { return diskLow_.load(); }
  bool TrackerReady() const { return trackerReady_.load(); }
  Corvane::Mutex& StepLock() { return stepLock_; }
  Corvane::Mutex& PeerLock() { return peerLock_; }
  const std::string& DiskPath() const { return diskPath_; }
  const std::string& LocationLockName() const { return locationName_; }
  std::vector<ResponseFileEntry> Files() const { return files_; }
  Connecter* GetConnecter() { return connecter_.get(); }
  StorageWrapper* GetStorageWrapper() { return storageWrapper_.get(); }
  Storage* GetStorage() { return storage_.get(); }
  PiecePicker* GetPicker() { return picker_.get(); }
  SessionTracker* GetTracker() { return tracker_.get(); }
  SessionDirect* GetDirect() { return httpDirect_.get(); }
  RateMeasure* GetMeasure(int index) { return measures_[index - 1].get(); }
  CReportParameter* GetReport() { return report_; }
  uint32_t NextTrackerCheck() const { return values_.nextTrackerCheck; }

  // --- StorageWrapperSession ---------------------------------------------------
  DownloadStatus& Status() override { return status_; }
  void PublishStatus() override;
  void MarkComplete() override;
  void LogTo(int32_t logNumber, const char* fileName, const std::string& text) override;
  void RequestPieceAgain(int32_t piece) override;
  void PieceLost(int32_t bytes) override;
  void CountBadPiece(SenderToken sender) override;
  Sha1Digest InfoHash() const override { return Sha1Digest::FromBytes(infoHash_.data()); }
  std::string ResumeFileName() const override;
  std::string LogSubfolder() const override { return logSubfolder_; }
  bool RestartOnBrokenPiece() const override { return values_.config.restartAllowed; }
  bool TestMode() const override { return values_.config.testMode; }

  // --- PeerSetSession -----------------------------------------------------------
  const SessionConfig& Config() const override { return values_.config; }
  bool IsStopping() const override;
  bool IsPaused() const override;
  bool IsFinished() const override { return completed_.load(); }
  uint32_t GetRateState() const override { return rateState_.load(); }
  uint32_t GetProfile() const override { return values_.profile; }
  bool IsPeerFiltered(uint32_t address) override;
  void SessionLog(const std::string& line) override { Log(line); }
  bool LocalPeersChanged() const override { return localPeersChanged_.load(); }
  bool IsPeerByDNSSD(const std::string& peerId) override;
  bool DiskSpacePaused() const override { return diskLow_.load(); }
  double GetDownloadRate() override;
  uint32_t WaitingPeerCount() const override;
  void NoteDataArrived() override;
  bool HasLocalDiscovery() const { return false; }

  // --- ProfileComponents ----------------------------------------------------------
  void SetSocketBufferSizes(uint32_t first, uint32_t second) override;
  void SetSlowWrites(bool slow) override;
  void SetSlowChecks(bool slow) override;
  void SetStorageSlowMode(bool slow) override;
  void SetUploadSlots(uint32_t maxUploads, uint32_t minUploads) override;
  void SetRequestLimits(uint32_t maxRequests, uint32_t requestBacklog) override;
  void SetMaxConnections(uint32_t maxAllowIn) override;
  void EnforceMaxConnections() override;

 private:
  uint32_t Fail(uint32_t code, bool failedState);
  bool ControlFlag() const { return controlRef_ && controlRef_->load() != 0; }
  bool StopRequested() const { return stopRef_ && stopRef_->load() != 0; }
  void SetState(uint32_t state);
  void StatisticsTick(uint32_t now);
  void AdaptiveTick();
  std::string WorkingDirectory() const;
  bool StartStorage(const ResponseInfo& response, const char* metaPath, uint32_t* result);
  void MakeComponents(const ResponseInfo& response);
  void OpenListenPort();

  DownloadStatus status_;
  StatusCallback statusCallback_;
  LogCallback logCallback_;
  AskCallback askFolder_;
  AskCallback askFile_;
  void* context_;
  std::atomic<bool> completed_{false};
  std::atomic<bool> stopLoop_{false};
  uint32_t runResult_ = 0;
  std::atomic<uint8_t>* stopRef_ = nullptr;
  std::atomic<uint8_t>* engineFlagRef_ = nullptr;
  std::atomic<uint8_t>* allowRef_ = nullptr;
  std::atomic<uint8_t>* controlRef_ = nullptr;
  uint64_t totalLength_ = 0;
  mutable Corvane::Mutex identityLock_;  // peerId_ and announceKey_ (renewed by a tracker request thread)
  std::string peerId_;
  std::string announceKey_;
  std::string localAddress_;
  std::array<uint8_t, 20> infoHash_{};
  uint32_t infoHashChecksum_ = 0;
  std::string infoHashText_;
  uint32_t listenPort_ = 0;
  LogTarget log_;
  std::string logSubfolder_;
  std::atomic<uint32_t> errorCode_{0};
  std::atomic<uint64_t> errorDetail_{0};
  std::atomic<bool> completedEventPending_{false};
  std::atomic<bool> completedEventSent_{false};
  EngineProfileValues values_;  // config, threshold, profile numbers, next tracker check

  std::unique_ptr<SessionTracker> tracker_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<StorageWrapper> storageWrapper_;
  std::unique_ptr<Choker> choker_;
  std::unique_ptr<RateMeasure> measures_[7];
  std::unique_ptr<TimeLeftEstimator> timeLeft_;
  std::unique_ptr<PiecePicker> picker_;
  std::unique_ptr<SessionDirect> httpDirect_;
  std::unique_ptr<PieceDownloader> pieceDownloader_;
  std::unique_ptr<Connecter> connecter_;
  std::vector<Sha1Digest> pieceHashes_;
  std::deque<PeerEntry> peerQueue_;

  std::atomic<uint32_t> rateState_{2};
  uint32_t nextStatusTick_ = 0;
  std::atomic<bool> noIncomingRaised_{false};
  mutable Corvane::Mutex peerLock_;  // peerQueue_ and trackerReady_
  NamedLockHandle* locationLock_ = nullptr;
  std::string locationName_;
  uint32_t modeWord_;
  std::string diskPath_;
  std::atomic<bool> diskLow_{false};
  const ProfileSettings* settings_ = nullptr;
  ProfileSettings emptySettings_;
  std::atomic<bool> localPeersChanged_{false};
  FirewallCallback firewallCallback_;
  PortMappingCallback portMappingCallback_;
  std::string logPrefix_;
  std::atomic<bool> trackerReady_{false};
  CReportParameter* report_;
  Corvane::Mutex stepLock_;
  std::atomic<uint64_t> streamedBytes_{0};
  bool multiSession_ = false;
  uint32_t directProbeDelay_ = 0;
  uint32_t directProbeStart_ = 0;

  std::vector<ResponseFileEntry> files_;
  std::string downloadFolder_;
  std::string rootPath_;
  std::string responseName_;
  std::atomic<uint32_t> publishedState_{0};
  std::atomic<uint32_t> publishedRate_{0};
  std::atomic<bool> renewPeerId_{false};
  std::atomic<int64_t> pendingThreshold_{-1};
  EngineEnvironment* env_;
  bool shutDown_ = false;
  Storage::StreamingQueries storageQueries_;
  bool storageQueriesSet_ = false;
};
