/*
 * Finds peers of the same download on the local network and passes queued peers to a connector.
 * RegisterLocalService announces a name built from the checksum and the escaped peer id, and
 * Browse works only after that registration succeeded. Results arrive through LocalPeerCallback in
 * OnLocalPeer, which parses the name, compares checksums and puts a match at the front of the
 * PeerQueue. ConnectQueuedPeers takes at most one peer per call from that front. The queue's
 * contents are guarded by its lock; LocalPeerDiscovery's own fields take no lock here.
 */
#include "LocalPeers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Connecter.h"
#include "Corvane/Sys/Time.h"
#include "DownloaderLog.h"
#include "TextUtilities.h"

std::string BuildLocalServiceName(const std::string& escapedPeerId, uint32_t checksum) {
  // Room for every group: twice the text's length (enough for any real
  // peer id) would drop the last group of a text of four bytes.
  const size_t capacity = std::max(escapedPeerId.size() * 2, (escapedPeerId.size() + 2) / 3 * 4 + 1);
  // The extra byte keeps a zero behind whatever the encoder writes within capacity, because the
  // buffer is read back as a C string.
  std::vector<char> encoded(capacity + 1, '\0');
  Base64EncodeText(escapedPeerId.c_str(), encoded.data(), capacity);
  char prefix[32];
  std::snprintf(prefix, sizeof(prefix), "QVDN%u-", checksum);
  std::string text = encoded.data();
  const size_t prefixLength = std::strlen(prefix);
  // With a ten-digit checksum the prefix takes 15 bytes and leaves 48 characters, which hold the
  // first 36 bytes of the id. With a one-digit checksum it takes 6, and the 57 left are rounded
  // down to 56.
  if (prefixLength + text.size() > kMaxLocalServiceName) {
    const size_t room = kMaxLocalServiceName > prefixLength ? kMaxLocalServiceName - prefixLength : 0;
    text.resize(room / 4 * 4);
  }
  return prefix + text;
}

// checksum may be null, peer may not. The checksum is stored before the encoded part is checked,
// so it can have changed even when the answer is false; peer is written only on success.
bool ParseLocalServiceName(const char* name, uint32_t* checksum, std::string* peer) {
  if (!name || std::strlen(name) < 4 || std::strncmp(name, "QVDN", 4) != 0) return false;
  const std::string rest = name + 4;
  if (rest.empty()) return false;
  // The checksum is written as plain digits, so the first dash ends it.
  const size_t dash = rest.find('-');
  if (dash == std::string::npos) return false;
  if (checksum) *checksum = static_cast<uint32_t>(std::strtoul(rest.substr(0, dash).c_str(), nullptr, 10));
  const std::string encoded = rest.substr(dash + 1);
  if (encoded.empty()) return false;
  std::vector<char> decoded(encoded.size() + 1, '\0');
  Base64DecodeText(encoded.c_str(), decoded.data(), encoded.size());
  // The buffer started zero-filled, so a zero first byte means that no text came out of the
  // decoder.
  if (decoded[0] == '\0') return false;
  *peer = decoded.data();
  return true;
}

// --- Peer queue ----------------------------------------------------------------

void PeerQueue::QueuePeer(const std::string& host, uint32_t port, bool atFront, const std::string& peerId) {
  if (port == 0 || port > 65535) return;
  Corvane::ScopedLock hold(lock_);
  QueuedPeer entry{host, port, peerId};
  if (atFront)
    queue_.push_front(std::move(entry));
  else
    queue_.push_back(std::move(entry));
}

void PeerQueue::ConnectQueuedPeers(QueuedPeerConnector& connector, const std::atomic<bool>& stopRequested,
                                   const std::atomic<bool>* trackerReady, uint32_t connectionsPerPeer) {
  Corvane::ScopedLock hold(lock_);
  // Asked again under the lock: shutdown clears the flag under it before the
  // connector goes away.
  if (trackerReady && !trackerReady->load()) return;
  if (stopRequested.load() || queue_.empty() || connector.IsFull(connector.ConnectionCount())) return;
  const QueuedPeer front = queue_.front();
  // IsFull was asked once, before the first attempt, so all attempts for this peer go out
  // together; with connectionsPerPeer 0 the peer is dropped untried. The cast to 16 bits loses
  // nothing because QueuePeer refuses ports above 65535.
  for (uint32_t i = 0; i < connectionsPerPeer; ++i)
    connector.StartConnection(front.host, static_cast<uint16_t>(front.port), front.peerId);
  queue_.pop_front();
}

size_t PeerQueue::Size() {
  Corvane::ScopedLock hold(lock_);
  return queue_.size();
}

// Returns a copy, so the caller can walk it without holding the lock.
std::deque<QueuedPeer> PeerQueue::Snapshot() {
  Corvane::ScopedLock hold(lock_);
  return queue_;
}

uint32_t ConnecterPeerConnector::ConnectionCount() { return outgoing_.load() + incoming_.load(); }
bool ConnecterPeerConnector::IsFull(uint32_t count) { return connecter_.IsFull(count); }
void ConnecterPeerConnector::StartConnection(const std::string& host, uint16_t port, const std::string& peerId) {
  connecter_.StartConnection(host, port, peerId);
}

// --- Local discovery -------------------------------------------------------------

LocalPeerDiscovery::~LocalPeerDiscovery() { Shutdown(); }

void LocalPeerDiscovery::Log(const std::string& text) const {
  if (sessionLog_) sessionLog_(text);
}

void LocalPeerDiscovery::LogLevel2(const std::string& text) const {
  if (log_) log_->WriteLevel(2, text.c_str());
}

// A repeated call finds localPeers_ empty and returns, so both the destructor and
// RegisterLocalService can call this without checking first.
void LocalPeerDiscovery::Shutdown() {
  if (!localPeers_) return;
  localPeers_->Stop();
  localPeers_.reset();
}

// queue and figures may be null; they are kept as plain pointers and must outlive the callbacks
// that use them. On failure localPeers_ stays set, but HasLocalDiscovery() answers false and
// Browse() refuses.
bool LocalPeerDiscovery::RegisterLocalService(uint32_t infoHashChecksum, const std::string& peerId, uint16_t listenPort,
                                              PeerQueue* queue, LocalDiscoveryFigures* figures, uint64_t nowMs) {
  Shutdown();
  localPeers_ = std::make_unique<DnsSdPeers>();
  infoHashChecksum_ = infoHashChecksum;
  queue_ = queue;
  figures_ = figures;
  serviceName_ = BuildLocalServiceName(EscapeFileName(peerId, false), infoHashChecksum);
  if (log_) log_->Write("registering bonjour peer... : " + serviceName_);
  localPeers_->Register(serviceName_.c_str(), kLocalServiceType, listenPort);
  // A nowMs of 0 means the current clock.
  localRegisteredAt_ = nowMs ? nowMs : Corvane::Time::GetMilliseconds();
  if (localPeers_->Registered()) {
    Log("Found Bonjour service and registering a local peer.");
    if (figures_) figures_->localDiscoveryFound.store(1);
    return true;
  }
  Log("Not found Bonjour service.");
  if (figures_) figures_->localDiscoveryFound.store(0);
  return false;
}

bool LocalPeerDiscovery::Browse() {
  if (!HasLocalDiscovery()) return false;
  // The callback is static and finds its object through this context pointer, so both are set
  // before browsing can deliver a result.
  localPeers_->SetPeerCallback(&LocalPeerDiscovery::LocalPeerCallback, this);
  return localPeers_->Browse(kLocalServiceType);
}

void LocalPeerDiscovery::LocalPeerCallback(const LocalPeerRecord& record, const char* host, uint32_t port, int found,
                                           void* context) {
  if (!context) return;
  static_cast<LocalPeerDiscovery*>(context)->OnLocalPeer(record.name, host, port, found);
}

void LocalPeerDiscovery::OnLocalPeer(const std::string& name, const char* host, uint32_t port, int found) {
  const std::string hostText = host ? host : "";
  uint32_t checksum = 0;
  std::string peer;
  char line[1024];
  if (!ParseLocalServiceName(name.c_str(), &checksum, &peer)) {
    LogLevel2("Bonjour AddRemovePeer : decoding name failed. : " + name);
    return;
  }
  if (checksum != infoHashChecksum_) {
    std::snprintf(line, sizeof(line), "Bonjour AddRemovePeer : not matched with my torrent %s : %s : %u != %u",
                  hostText.c_str(), name.c_str(), checksum, infoHashChecksum_);
    LogLevel2(line);
    return;
  }
  std::snprintf(line, sizeof(line), "Bonjour AddRemovePeer : matched with my torrent %s : %s : %u == %u",
                hostText.c_str(), name.c_str(), checksum, infoHashChecksum_);
  LogLevel2(line);
  if (found) {
    std::snprintf(line, sizeof(line), "Bonjour AddPeerToQueue %s (%d): %s", hostText.c_str(), static_cast<int>(port),
                  name.c_str());
    LogLevel2(line);
    // The peer id isn't handed to the queue, only remembered below. Finding the same peer again
    // queues it again but adds no second id.
    if (queue_) queue_->QueuePeer(hostText, port, true);
    localPeerIds_[peer] = 1;
  } else {
    LogLevel2("Bonjour Remove Peer " + peer);
    // Only the remembered id goes; an entry still waiting in the queue stays there.
    localPeerIds_.erase(peer);
  }
  localPeersChanged_ = 1;
  if (figures_) {
    // The figure is a peak, one above the number of remembered ids: two ids give 3, and when one
    // leaves, the new count of 2 doesn't replace it.
    const uint32_t count = static_cast<uint32_t>(localPeerIds_.size()) + 1;
    if (count > figures_->localPeersMax.load()) figures_->localPeersMax.store(count);
  }
}

bool LocalPeerDiscovery::IsPeerByDNSSD(const std::string& peerId) {
  // The map's keys were decoded from instance names, which carry the id in escaped form, so the id
  // is escaped the same way before the lookup.
  const std::string key = EscapeFileName(peerId, false);
  auto it = localPeerIds_.find(key);
  const bool local = it != localPeerIds_.end() && it->second != 0;
  LogLevel2("Bonjour IsPeerByDNSSD " + key + " returns " + (local ? "true" : "false"));
  return local;
}
