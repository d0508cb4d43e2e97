#pragma once
// The peer connections of one download session. The Connecter opens the
// session's listening port and its outgoing connections through the
// connection glue, receives every glue event for them, keeps one
// PeerConnection per connected handle, holds the connection limit, throttles
// uploads to the configured rate, keeps a short history of closed connections
// for the status display and writes the connection dump. It is the host of
// its connections: the settings they read, the choker, the piece state and
// the download side are reached through it.
//
// Threads: the glue's worker calls GlueCallback, the session thread calls
// everything else. The Connecter's lock (re-entrant) guards the connections,
// the history, the seen peer ids and the dirty list; callbacks hold it for
// the whole handler. Lock order: the registry's lock (released before the
// Connecter's is taken), the Connecter's, then the glue's. The piece
// downloader, choker and piece state must outlive the Connecter.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConnectionInfo.h"
#include "Corvane/Sys/Mutex.h"
#include "PeerWireHost.h"

class Choker;
class PeerSetSession;
class PieceDownloader;
class RateMeasure;
class StorageWrapper;

// What the status list shows of the HTTP direct download.
class HttpDirectFigures {
 public:
  virtual ~HttpDirectFigures() = default;
  virtual uint64_t GetBytes() const = 0;
  // Integer part of the current rate, bytes per second.
  virtual uint32_t GetRate() = 0;
  virtual std::string GetCurrentServer() const = 0;
};

struct ConnecterSettings {
  // Identity, piece count, time-outs, message limit, connections per peer
  // id, and the rate period and fudge of each connection's upload rate.
  PeerWireSettings wire;
  uint32_t maxUploadRate = 0;    // bytes per second; 0 no limit
  uint32_t maxConnections = 55;  // maxAllowIn
  // The status list's name of the HTTP direct download (the downloader's
  // text "HTTPDirectDownload").
  std::string httpDirectName = "HTTP Direct Download";
};

// The session's upload measures; any may be null.
struct UploadMeasures {
  RateMeasure* all = nullptr;           // every uploaded byte; the throttle reads it
  RateMeasure* toLocalPeers = nullptr;  // bytes to peers local discovery knows
  RateMeasure* whileFast = nullptr;     // bytes while "[DownloaderFast]" is in force
};

class Connecter : public PeerWireHost {
 public:
  // address text to an IPv4 address in network order, 0 when unknown; null
  // asks for this computer's own.
  using Resolver = std::function<uint32_t(const char* host)>;
  using SleepFunction = std::function<void(uint32_t milliseconds)>;

  static constexpr uint32_t kConnectTimeoutMs = 12500;
  static constexpr uint32_t kAttemptWindowMs = 60000;
  static constexpr uint32_t kFailureWindowMs = 600000;
  static constexpr uint32_t kHistoryPurgeSeconds = 15;

  Connecter(PeerSetSession& session, PieceDownloader& downloader, Choker& choker, StorageWrapper& storage,
            const ConnecterSettings& settings, const UploadMeasures& measures);
  ~Connecter() override;
  Connecter(const Connecter&) = delete;
  Connecter& operator=(const Connecter&) = delete;

  // On the port itself with exactPort, else on port + 1.
  bool Listen(uint16_t port, bool exactPort);
  // Re-opens the stored port after a pause.
  void Resume();
  // Waits until no callback is inside; never from a callback.
  void Stop();
  // Leaves the live registry, stops and retires the callback context: no
  // callback enters afterwards. The destructor does it; a subclass must do it
  // first in its own destructor, before its part of the object is gone.
  void Retire();
  void CloseAll();
  void StartConnection(const std::string& address, uint16_t port, const std::string& peerId);
  bool IsFull(uint32_t count) const;
  uint32_t GetPeerLimit() const;
  void SetMaxConnections(uint32_t count);
  void EnforceMaxConnections();
  void SetMaxUploadRate(uint32_t bytesPerSecond) { maxUploadRate_.store(bytesPerSecond); }
  void SetDownloadRateCap(uint32_t value) { downloadRateCap_.store(value); }
  // False when a connection's step failed while the piece state reports a
  // failure or asks for a restart.
  bool Process();
  std::vector<ConnectionInfo> GetConnectionInfos(bool includeHttpDirect, HttpDirectFigures* httpDirect);
  // Totals; the outs, when given, split them into public and private
  // addresses.
  uint32_t CountConnections(uint32_t* nonPrivate, uint32_t* privateCount);
  uint32_t CountIncoming(uint32_t* nonPrivate, uint32_t* privateCount);
  uint32_t CountInterested();
  void StepChoker();
  void DumpConnectionInfo();

  bool IncomingSeen() const { return incomingSeen_.load(); }
  bool IsUploadThrottled() const { return uploadThrottled_.load(); }
  uint32_t ThrottleEnd() const { return throttleEnd_.load(); }
  bool IsStopping() const { return stopping_.load(); }
  bool IsListening() const { return listening_.load(); }
  uint16_t GetListenPort() const { return listenPort_.load(); }
  uint32_t KeepAliveInterval() const { return settings_.wire.keepAliveInterval; }
  uint32_t MaxUploadRate() const { return maxUploadRate_.load(); }
  Corvane::Mutex& Lock() { return lock_; }
  // Callbacks inside this Connecter now.
  uint32_t BusyCount() const { return busy_.load(); }

  void SetResolver(Resolver resolver);
  void SetSleepFunction(SleepFunction sleep);

  // The glue's callback for every listener and connection; context is the
  // Connecter. Only a Connecter in the live registry is entered.
  static bool GlueCallback(uint32_t handle, const NetAddressPair* addresses, int32_t event, void* context,
                           const uint8_t* data, uint32_t* length);
  // Connecters alive in this process.
  static size_t LiveCount();

  // --- PeerWireHost ----------------------------------------------------------
  const PeerWireSettings& WireSettings() const override { return settings_.wire; }
  uint16_t ListenPort() const override { return listenPort_.load(); }
  uint32_t MaxConnections() const override { return maxConnections_.load(); }
  uint32_t PeerLimit() const override { return GetPeerLimit(); }
  uint32_t SeenPeerIdCount() const override;
  void AddSeenPeerId(const std::string& peerId) override;
  void RemoveSeenPeerId(const std::string& peerId) override;
  uint32_t CountPeerId(const std::string& peerId) const override;
  bool IsDirty(const std::string& addressText) const override;
  void AddDirty(const std::string& addressText) override;
  void SetIncomingSeen() override { incomingSeen_.store(true); }
  bool UploadThrottled() const override { return uploadThrottled_.load(); }
  uint32_t DownloadRateCap() const override { return downloadRateCap_.load(); }
  void AccountUpload(int32_t bytes, bool localPeer) override;
  void SendHaveToAll(int32_t index) override;
  const SessionConfig& Config() const override;
  bool SessionStopping() const override;
  bool LocalPeersChanged() const override;
  bool IsPeerByDNSSD(const std::string& peerId) override;
  bool DiskSpacePaused() const override;
  double DownloadRate() override;
  uint32_t WaitingPeerCount() const override;
  void NoteDataArrived() override;
  void SessionLog(const std::string& line) override;
  void ConnectionMade(PeerConnection& connection) override;
  void InterestChanged(PeerConnection& connection) override;
  int64_t AmountLeft() const override;
  int64_t TotalLength() const override;
  int32_t PieceLength(int32_t index) const override;
  std::vector<uint8_t> HaveBytes() const override;
  bool GetPiece(int32_t index, int32_t begin, int32_t length, void* out) override;
  bool StorageFailed() const override;
  bool RestartRequested() const override;
  PeerDownload* MakeDownload(PeerConnection& connection) override;
  void LoseConnection(PeerConnection& connection) override;
  void GotChoke(PeerConnection& connection) override;
  void GotUnchoke(PeerConnection& connection) override;
  void GotHave(PeerConnection& connection, int32_t index) override;
  void GotBitfield(PeerConnection& connection, const Bitfield& have) override;
  bool GotPiece(PeerConnection& connection, int32_t index, int32_t begin, int32_t length, const uint8_t* data) override;
  bool PeerIsComplete(const PeerConnection& connection) override;
  uint32_t BadPieces(const PeerConnection& connection) override;
  PeerDownloadFacts DownloadFacts(const PeerConnection& connection) override;

  // For tests: the connection of a handle, null when there is none.
  PeerConnection* FindConnection(uint32_t handle);
  const std::vector<ConnectionInfo>& History() const { return history_; }

 private:
  using ConnectionMap = std::map<uint32_t, std::unique_ptr<PeerConnection>>;

  void Connected(uint32_t handle, const NetAddressPair* addresses);
  void DataArrived(uint32_t handle, const uint8_t* data, uint32_t* length);
  void Closed(uint32_t handle);
  // Takes the connection out of the map and the choker and deletes it, after
  // its download side gave back its requests.
  ConnectionMap::iterator Drop(ConnectionMap::iterator at);
  void ReleaseUploads();
  void DownloaderLogLine(const std::string& line) const;
  uint32_t Seconds() const { return NowSeconds(); }

  PeerSetSession& session_;
  PieceDownloader& downloader_;
  Choker& choker_;
  StorageWrapper& storage_;
  const ConnecterSettings settings_;
  UploadMeasures measures_;

  std::atomic<uint32_t> maxUploadRate_;
  std::atomic<uint32_t> downloadRateCap_{0};
  std::atomic<uint16_t> listenPort_{0};
  std::atomic<bool> exactPort_{true};
  std::atomic<bool> uploadThrottled_{false};
  std::atomic<bool> incomingSeen_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> throttleEnd_{0};
  uint32_t nextPurge_ = 0;
  std::atomic<uint32_t> maxConnections_;

  mutable Corvane::Mutex lock_;
  ConnectionMap connections_;
  std::atomic<uint32_t> connectionCount_{0};
  std::vector<ConnectionInfo> history_;
  ConnectionInfo httpDirectEntry_;
  // Peer id to the number of connections that carry it.
  std::map<std::string, uint32_t> seenPeerIds_;
  std::set<std::string> dirty_;
  std::atomic<uint32_t> busy_{0};

  Resolver resolve_;
  SleepFunction sleep_;
};
