#pragma once
// The status record of one download: figures, counts and the notice codes
// that say what stands in the download's way. The engine object keeps one,
// the piece-state layer and the tracker client write into it, and copies go
// to the session and the facade.
//
// The tracker client's request thread changes the notices, the tracker's
// address for this peer and the tracker failure count while the session
// thread changes and copies the record, so those three live behind the
// record's own small lock, which every copy takes too. Every other field is
// written by the session thread (or under its step lock) only.

#include <cstdint>
#include <string>
#include <vector>

#include "ConnectionInfo.h"
#include "Corvane/Sys/Mutex.h"

// Every field but the three the tracker thread shares, copied as they are.
struct DownloadFigures {
  float progress = 0;  // percent present
  uint8_t complete = 0;
  uint32_t state = 0;  // DownloadStatus::kCreated ... kFinalCheck
  uint8_t byte4 = 1;
  uint32_t timeLeft = 0;  // seconds; 0xFFFFFFFF unknown
  uint32_t createdAt = 0;
  uint8_t rateSufficient = 0;
  uint32_t phaseStart = 0;
  uint32_t completedAt = 0;
  uint64_t bytesUploaded = 0;
  uint64_t bytesDownloaded = 0;
  uint64_t word12 = 0;
  uint64_t totalLength = 0;
  uint64_t bytesLeft = 0;
  uint64_t bytesLeftCopy = 0;
  uint32_t downloadRate = 0;
  uint32_t uploadRate = 0;
  uint32_t peakUploadRate = 0;
  uint32_t peakDownloadRate = 0;
  std::string peerIdText;
  std::string rootPath;
  std::string label;
  std::string text23;
  std::string infoHashText;
  uint32_t listenPort = 0;
  std::string localAddress;
  uint32_t word27 = 0;
  uint32_t outgoingConnections = 0;
  uint32_t incomingConnections = 0;
  uint32_t peakOutgoing = 0;
  uint32_t peakIncoming = 0;
  uint32_t incomingPublic = 0;
  uint32_t outgoingPublic = 0;
  uint32_t incomingPrivate = 0;
  uint32_t outgoingPrivate = 0;
  uint32_t peakIncomingPublic = 0;
  uint32_t peakOutgoingPublic = 0;
  uint32_t peakIncomingPrivate = 0;
  uint32_t peakOutgoingPrivate = 0;
  uint32_t peerIdsSeen = 0;
  uint32_t historySize = 0;
  uint32_t downloadCap = 0;
  uint32_t uploadCap = 0;
  uint32_t words37[2] = {0, 0};
  // From the connection layer's snapshot, around the tracker failure count.
  uint32_t outgoingMade = 0;
  uint32_t movedToClosing = 0;
  uint32_t accepted = 0;
  uint32_t listenersOpened = 0;
  uint32_t connectFailures = 0;
  uint32_t acceptFailures = 0;
  uint32_t activeNotPending = 0;
  uint32_t pendingConnections = 0;
  uint32_t closingCount = 0;
  // The record's own copy: the connection layer frees its text at its next
  // snapshot.
  std::string glueText;
  uint32_t glueSnapshotNumber = 0;
  std::vector<ConnectionInfo> connections;
  uint32_t queuedPeers = 0;
  uint32_t words43[6] = {0, 0, 0, 0, 0, 0};
  uint32_t numPieces = 0;
  // A piece that became present, or -(index + 1) for one lost; only grows.
  std::vector<int32_t> pieceEvents;
  uint32_t firstNotice = 0;
  uint32_t secondNotice = 0;
  uint32_t noticeLevel = 0;
  uint32_t profile = 0;
  uint32_t recheckPercent = 0;
  uint64_t bytesDownP2p = 0;
  uint64_t bytesDownB = 0;
  uint64_t bytesUpI = 0;
  uint64_t bytesDownI = 0;
};

struct DownloadStatus : DownloadFigures {
  // state
  static constexpr uint32_t kCreated = 0;
  static constexpr uint32_t kInitializing = 1;
  static constexpr uint32_t kChecking = 2;
  static constexpr uint32_t kRunning = 3;
  static constexpr uint32_t kComplete = 4;
  static constexpr uint32_t kFailed = 5;
  static constexpr uint32_t kFinalCheck = 6;

  // Notice codes.
  static constexpr uint32_t kNoticeNoIncoming = 1;  // no incoming connection for 300 s
  static constexpr uint32_t kNoticeTrackerUnreachable = 2;
  static constexpr uint32_t kNoticeNoListenPort = 4;
  static constexpr uint32_t kNoticeBadPieces = 5;  // repeated hash failures, bad direct copies
  static constexpr uint32_t kNoticePeerTrafficOff = 6;
  static constexpr uint32_t kNoticeDataLost = 10;  // a piece had was found broken
  static constexpr uint32_t kNoticeBadTrackerData = 11;
  static constexpr uint32_t kNoticeNotAuthorized = 12;  // a server refused this download
  static constexpr uint32_t kNoticeExpired = 13;
  static constexpr uint32_t kNoticeBadRequest = 14;
  static constexpr uint32_t kNoticeOffline = 15;
  static constexpr uint32_t kNoticeLowDisk = 16;         // uploading goes on
  static constexpr uint32_t kNoticeDiskFullPaused = 17;  // downloading paused

  DownloadStatus();
  DownloadStatus(const DownloadStatus& other);
  DownloadStatus& operator=(const DownloadStatus& other);
  ~DownloadStatus() = default;

  // Notices: each code at most once, in the order raised.
  void AddNotice(uint32_t code);
  void RemoveNotice(uint32_t code);
  bool HasNotice(uint32_t code) const;
  std::vector<uint32_t> Notices() const;
  // noticeLevel, firstNotice and secondNotice from the notices.
  void UpdateNoticeSummary();

  void SetTrackerAddress(const std::string& address);
  std::string TrackerAddress() const;
  void AddTrackerFailure();
  void SetTrackerFailures(uint32_t count);
  uint32_t TrackerFailures() const;

 private:
  mutable Corvane::Mutex lock_;  // guards the three below
  std::string trackerAddress_;
  uint32_t trackerFailures_ = 0;
  std::vector<uint32_t> notices_;
};
