#pragma once
// Local peers of a download and the queue of peers to connect. Each engine
// object announces itself on the local network as a "_qvdn._tcp" instance
// whose name carries the download's info-hash checksum and the object's
// peer id; instances of the same download are queued at the front of the
// peer queue and their peer ids remembered as local peers. The tracker's
// peers join the queue at its back; the manager thread connects them.
//
//   LocalPeerDiscovery local(log);
//   local.RegisterLocalService(checksum, peerId, listenPort, &queue, &figures);
//   if (local.HasLocalDiscovery()) local.Browse();
//   every step: local.Poll();
//   queue.ConnectQueuedPeers(connector, stopRequested, &trackerReady, maxPerPeerId);

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Corvane/Sys/Mutex.h"
#include "Network/DnsSd.h"

class LogTarget;
class Connecter;

constexpr const char* kLocalServiceType = "_qvdn._tcp";
// Longest instance name DNS-SD holds.
constexpr size_t kMaxLocalServiceName = 63;

// "QVDN<checksum>-<base64 of the escaped peer id>". A name that would not
// fit 63 bytes has its base64 cut at a group of four, so what is left still
// decodes (to the start of the id).
std::string BuildLocalServiceName(const std::string& escapedPeerId, uint32_t checksum);
// False for anything BuildLocalServiceName would not make the start of.
bool ParseLocalServiceName(const char* name, uint32_t* checksum, std::string* peer);

struct QueuedPeer {
  std::string host;
  uint32_t port = 0;
  std::string peerId;  // empty when unknown
};

// Where queued peers go: the Connecter in a session, a recorder in tests.
class QueuedPeerConnector {
 public:
  virtual ~QueuedPeerConnector() = default;
  // The live connection count (outgoing plus incoming), read atomically.
  virtual uint32_t ConnectionCount() = 0;
  virtual bool IsFull(uint32_t count) = 0;
  virtual void StartConnection(const std::string& host, uint16_t port, const std::string& peerId) = 0;
};

class PeerQueue {
 public:
  // The engine object's peer lock: the tracker's request thread appends
  // under it, the manager thread connects under it.
  Corvane::Mutex& Lock() { return lock_; }

  // A port of 0 or above 65535 is not queued (no peer listens there).
  void QueuePeer(const std::string& host, uint32_t port, bool atFront, const std::string& peerId = {});
  // Connects the front peer connectionsPerPeer times and drops it; nothing
  // while stopping, while trackerReady (when given) is clear, when the queue
  // is empty or the connector is full.
  void ConnectQueuedPeers(QueuedPeerConnector& connector, const std::atomic<bool>& stopRequested,
                          const std::atomic<bool>* trackerReady, uint32_t connectionsPerPeer);
  size_t Size();
  std::deque<QueuedPeer> Snapshot();

 private:
  Corvane::Mutex lock_;
  std::deque<QueuedPeer> queue_;
};

// The report's figures that local discovery keeps.
struct LocalDiscoveryFigures {
  std::atomic<uint8_t> localDiscoveryFound{0};
  std::atomic<uint32_t> localPeersMax{0};
};

class LocalPeerDiscovery {
 public:
  // log: the engine object's log file (the registration line and the
  // level-2 lines); sessionLog: the engine object's Log (the outcome of the
  // registration). Either may be empty.
  explicit LocalPeerDiscovery(const LogTarget* log, std::function<void(const std::string&)> sessionLog = {})
      : log_(log), sessionLog_(std::move(sessionLog)) {}
  ~LocalPeerDiscovery();
  LocalPeerDiscovery(const LocalPeerDiscovery&) = delete;
  LocalPeerDiscovery& operator=(const LocalPeerDiscovery&) = delete;

  // (Re)creates the discovery object and registers this object's instance;
  // true when the library took it.
  bool RegisterLocalService(uint32_t infoHashChecksum, const std::string& peerId, uint16_t listenPort, PeerQueue* queue,
                            LocalDiscoveryFigures* figures, uint64_t nowMs = 0);
  bool HasLocalDiscovery() const { return localPeers_ && localPeers_->Registered(); }
  // Sets the peer callback and browses for the service type.
  bool Browse();
  bool Poll() { return localPeers_ ? localPeers_->Poll() : true; }
  void Shutdown();

  static void LocalPeerCallback(const LocalPeerRecord& record, const char* host, uint32_t port, int found,
                                void* context);
  void OnLocalPeer(const std::string& name, const char* host, uint32_t port, int found);
  bool IsPeerByDNSSD(const std::string& peerId);

  const std::string& ServiceName() const { return serviceName_; }
  bool LocalPeersChanged() const { return localPeersChanged_ != 0; }
  void ClearLocalPeersChanged() { localPeersChanged_ = 0; }
  const std::map<std::string, uint8_t>& LocalPeerIds() const { return localPeerIds_; }
  DnsSdPeers* Peers() { return localPeers_.get(); }
  uint64_t RegisteredAt() const { return localRegisteredAt_; }

 private:
  void Log(const std::string& text) const;
  void LogLevel2(const std::string& text) const;

  const LogTarget* log_;
  std::function<void(const std::string&)> sessionLog_;
  std::unique_ptr<DnsSdPeers> localPeers_;
  uint64_t localRegisteredAt_ = 0;
  uint8_t localPeersChanged_ = 0;
  std::map<std::string, uint8_t> localPeerIds_;
  uint32_t infoHashChecksum_ = 0;
  std::string serviceName_;
  PeerQueue* queue_ = nullptr;
  LocalDiscoveryFigures* figures_ = nullptr;
};

// The Connecter as the queue's connector; its count is the status record's
// outgoing plus incoming connections, handed in atomically.
class ConnecterPeerConnector : public QueuedPeerConnector {
 public:
  ConnecterPeerConnector(Connecter& connecter, const std::atomic<uint32_t>& outgoing,
                         const std::atomic<uint32_t>& incoming)
      : connecter_(connecter), outgoing_(outgoing), incoming_(incoming) {}
  uint32_t ConnectionCount() override;
  bool IsFull(uint32_t count) override;
  void StartConnection(const std::string& host, uint16_t port, const std::string& peerId) override;

 private:
  Connecter& connecter_;
  const std::atomic<uint32_t>& outgoing_;
  const std::atomic<uint32_t>& incoming_;
};
