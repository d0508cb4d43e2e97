/*
 * Control runs in a loop between the wire and a model of its owner. The glue's events enter
 * through Callback, which creates, feeds or closes the PeerConnection of a handle; Pump or StepOne
 * later runs Step, and the connection answers by calling the PeerWireHost overrides. Those
 * overrides record the call, update the piece and download state, and may queue new requests on
 * the same connection. They take no lock themselves, so they depend on the caller already holding
 * it. A connection that is dropped leaves a record in closed_ for later checks.
 */
#pragma once
// A connection set of one download for the peer wire's tests: it stands in
// for the Connecter, the session, the choker, the piece state and the
// download side behind PeerWireHost, over real glue connections on
// 127.0.0.1. The download side is a small model of the real one (a backlog
// of requests per unchoked peer, blocks matched by index, begin and length,
// pieces checked by SHA-1, the sender of a bad piece's last block blamed);
// the choker unchokes every interested peer. Every call is recorded. The
// benchmark of the wire uses it too.
//
// The harness lock is the Connecter's lock: the glue's callbacks and every
// Step run under it, and tests read the state through Locked().

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Glue/Conn-test.h"
#include "Glue/ConnGlue.h"
#include "Glue/ConnectionLayer.h"
#include "PeerConnection.h"
#include "PeerWireHost.h"
#include "SessionConfig.h"
#include "Sha1Digest.h"
#include "TextUtilities.h"

namespace WireTest {

using Clock = std::chrono::steady_clock;

// Polls every millisecond and takes no lock, so the condition must do its own synchronisation. The
// condition is tested before the clock, so one that already holds succeeds even with a bound of 0
// seconds.
inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 60) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writes the high half of a byte first, so 0x3a becomes "3a". A size of 0 gives an empty text
// without reading data.
inline std::string ToHex(const void* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }
inline std::string ToHex(const std::string& bytes) { return ToHex(bytes.data(), bytes.size()); }

// Reads two digits per byte and ignores an odd digit at the end: "0a1" gives the one byte 0x0a. A
// pair that is no number at all, such as "zz", makes std::stoi throw.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline Sha1Digest DigestOf(const void* data, size_t size) {
  Sha1Digest d;
  d.bytes = Sha1Of(data, size);
  return d;
}

// The content of a download: pieces of one length (the last may be shorter)
// filled from a seeded generator.
struct Torrent {
  int32_t pieceLength = 0;
  int32_t numPieces = 0;
  int64_t totalLength = 0;
  std::vector<uint8_t> content;
  std::vector<Sha1Digest> hashes;
  Sha1Digest infoHash;

  // The same arguments give the same download each time, so two harnesses can be built as both
  // ends of one transfer without sharing data.
  static Torrent Make(int32_t pieceLength, int32_t numPieces, int32_t lastPieceLength, uint32_t seed) {
    Torrent t;
    t.pieceLength = pieceLength;
    t.numPieces = numPieces;
    // The cast makes the product 64 bits wide. With pieceLength 32768, 3 pieces and a last piece
    // of 10000, the total is 65536 + 10000 = 75536.
    t.totalLength = static_cast<int64_t>(pieceLength) * (numPieces - 1) + lastPieceLength;
    t.content.resize(static_cast<size_t>(t.totalLength));
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t at = 0; at < t.content.size(); at += 8) {
      // splitmix64: every 8 bytes differ, so a block in the wrong place shows.
      uint64_t z = (x += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      // The last copy is cut to what is left: 20 bytes of content are filled as 8, 8 and 4.
      std::memcpy(t.content.data() + at, &z, std::min<size_t>(8, t.content.size() - at));
    }
    // PieceLen reads numPieces and totalLength, so both must be set before this loop.
    for (int32_t i = 0; i < numPieces; ++i)
      t.hashes.push_back(DigestOf(t.content.data() + Offset(t, i), static_cast<size_t>(t.PieceLen(i))));
    // The info hash depends on the seed alone. Two downloads that must be told apart need
    // different seeds, even when their sizes differ.
    const std::string name = "torrent:" + std::to_string(seed);
    t.infoHash = DigestOf(name.data(), name.size());
    return t;
  }
  // The download a metainfo file describes, with its content.
  static Torrent FromMetainfo(const Sha1Digest& infoHash, int64_t pieceLength, const std::string& pieces,
                              std::vector<uint8_t> content) {
    // The pieces string is a row of 20-byte SHA-1 digests, so 60 bytes describe 3 pieces. The
    // content is not compared with the digests or with the piece count here; the caller must pass
    // matching values.
    Torrent t;
    t.pieceLength = static_cast<int32_t>(pieceLength);
    t.numPieces = static_cast<int32_t>(pieces.size() / 20);
    // The size is read before the move below, which leaves content unspecified.
    t.totalLength = static_cast<int64_t>(content.size());
    t.content = std::move(content);
    for (int32_t i = 0; i < t.numPieces; ++i) t.hashes.push_back(Sha1Digest::FromBytes(pieces.data() + 20 * i));
    t.infoHash = infoHash;
    return t;
  }
  // Computed in 64 bits, because offsets can pass the range of int32_t: piece 40000 of 65536 bytes
  // starts at 2621440000.
  static int64_t Offset(const Torrent& t, int32_t index) { return static_cast<int64_t>(t.pieceLength) * index; }
  int32_t PieceLen(int32_t index) const {
    // An index outside the download has length 0, so no block of positive length can fit into it.
    if (index < 0 || index >= numPieces) return 0;
    if (index == numPieces - 1) return static_cast<int32_t>(totalLength - Offset(*this, index));
    return pieceLength;
  }
};

// The resize both pads and cuts to the 20 bytes of a peer id: "peer" gives "CRVpeer" and 13
// dashes. Tags longer than 17 characters lose their end, so ids that must differ need to differ
// before that.
inline std::string MakePeerId(const std::string& tag) {
  std::string id = "CRV" + tag;
  id.resize(20, '-');
  return id;
}

// Since mutex_ is not recursive, code that already runs under it (an override, or a function given
// to Locked or WaitFor) must not call Pump, StepOne, DropClosed, Locked or WaitFor again, or it
// deadlocks.
class Harness : public PeerWireHost {
 public:
  static constexpr int32_t kBlock = 16384;

  // What the download side knows of one peer. Here choked means that the peer chokes this side,
  // and interested that this side has sent its interest; nothing in the model sets interested back
  // to false.
  struct Download {
    Bitfield have;
    bool choked = true;
    bool interested = false;
    // Requests sent and not yet answered. While a block is listed here it is absent from its
    // piece's unrequested list, so no second peer is asked for it.
    std::map<std::pair<int32_t, int32_t>, int32_t> active;  // (index, begin) -> length
    uint32_t badPieces = 0;
    int64_t blocksReceived = 0;
  };
  // Copies of the values worth checking after a connection is gone, since the PeerConnection
  // itself is deleted.
  struct ClosedConnection {
    std::string address;
    std::string logPath;
    std::string peerId;
    ConnectionInfo info;
  };
  // A block the piece state was given: where it went.
  struct Write {
    int32_t index;
    int32_t begin;
    int32_t length;
  };

  // The initial pieces must be valid, distinct indices: each entry is copied and subtracted from
  // amountLeft_ as it comes. Their blocks stay in the unrequested lists, but Wanted passes them
  // over because have_ is set.
  Harness(Torrent torrent, const std::vector<int32_t>& initialPieces) : torrent_(std::move(torrent)) {
    settings_.infoHash = torrent_.infoHash;
    settings_.peerId = MakePeerId("ours");
    settings_.numPieces = torrent_.numPieces;
    store_.assign(torrent_.content.size(), 0);
    have_ = Bitfield(torrent_.numPieces);
    // ResetPiece indexes blocks_, so the list gets its full size before the loop below.
    blocks_.resize(static_cast<size_t>(torrent_.numPieces));
    amountLeft_ = torrent_.totalLength;
    for (int32_t i = 0; i < torrent_.numPieces; ++i) ResetPiece(i);
    for (int32_t i : initialPieces) {
      std::memcpy(store_.data() + Torrent::Offset(torrent_, i), torrent_.content.data() + Torrent::Offset(torrent_, i),
                  static_cast<size_t>(torrent_.PieceLen(i)));
      have_.Set(i, true);
      amountLeft_ -= torrent_.PieceLen(i);
    }
  }

  // Shutdown can run twice, as it does when a fixture has called it before: by then the thread is
  // joined, listening_ is false and connections_ is empty.
  ~Harness() override { Shutdown(); }

  // Stops the session thread, closes and deletes every connection and lets
  // no further callback reach this object.
  void Shutdown() {
    // The session thread goes first, and without the lock held: Pump needs the lock to finish, so
    // joining under it could wait forever.
    StopSessionThread();
    if (listening_) {
      SetListening(listenPort_, false, true);
      listening_ = false;
    }
    NetConn::RetireContext(this);
    // The worker may be inside a callback of ours: let it finish its pass.
    if (NetConn::IsStarted()) {
      // The first new count may belong to a pass that was already under way, so two are awaited.
      // The wait runs without mutex_, which a callback in progress may still need, and it gives up
      // after 10 seconds.
      const uint64_t target = NetConnGlue::PassCountForTesting() + 2;
      WaitUntil([&] { return NetConnGlue::PassCountForTesting() >= target; }, 10);
    }
    std::lock_guard lock(mutex_);
    for (auto& [handle, connection] : connections_) connection->Close();
    while (!connections_.empty()) DropLocked(connections_.begin());
  }

  // --- Glue ------------------------------------------------------------------
  bool Listen() {
    // UnusedPort releases its port before StartListening takes it, so another program can get in
    // between; hence up to 20 attempts with a fresh port. A harness that already listens keeps its
    // port and returns true.
    for (int attempt = 0; attempt < 20 && !listening_; ++attempt) {
      const uint16_t port = UnusedPort();
      if (port && StartListening(port, &Harness::Callback, this, false)) {
        listenPort_ = port;
        listening_ = true;
      }
    }
    return listening_;
  }
  uint32_t ConnectOut(uint16_t port) {
    // The raise here and the lowering after Connect form a pair; without the second call the count
    // would stay raised for later connects.
    NetConn::AddImmediateConnects(1);
    // No PeerConnection exists when this returns. Callback creates it on kNetConnConnected, so
    // Find gives null for the handle until then.
    const uint32_t handle =
        NetConn::Connect(MakeSocketAddress(htonl(INADDR_LOOPBACK), port), &Harness::Callback, this, nullptr, 0);
    NetConn::AddImmediateConnects(-1);
    return handle;
  }

  static uint16_t UnusedPort() {
    Corvane::SocketHandle s = Corvane::kInvalidSocket;
    // Port 0 lets the system choose a free port. The result is only a hint, as the socket is
    // closed again before the caller uses the number; 0 reports failure.
    if (!Corvane::Socket::Listen(0, &s, false, 1, -1, -1, INADDR_LOOPBACK)) return 0;
    const uint16_t port = Corvane::Socket::GetLocalPort(s);
    Corvane::Socket::Close(&s, false);
    return port;
  }

  static bool Callback(uint32_t handle, const NetAddressPair*, int32_t event, void* context, const uint8_t* data,
                       uint32_t* length) {
    auto* self = static_cast<Harness*>(context);
    std::lock_guard lock(self->mutex_);
    switch (event) {
      case kNetConnConnected:
        // A refused connection never enters connections_, so its later data and close events find
        // nothing and change no connection.
        if (!self->accepting_ || self->connections_.count(handle)) {
          ::RequestClose(handle);
          break;
        }
        self->connections_.emplace(handle, std::make_unique<PeerConnection>(*self, handle));
        break;
      // The object is closed but stays in the map until Pump, DropClosed or Shutdown removes it.
      // Tests can therefore still inspect it, and Find keeps returning it.
      case kNetConnClosed:
      case kNetConnConnectFailed: {
        auto it = self->connections_.find(handle);
        if (it != self->connections_.end()) it->second->Close();
        if (event == kNetConnConnectFailed) ++self->connectFailures_;
        break;
      }
      case kNetConnData: {
        auto it = self->connections_.find(handle);
        if (it == self->connections_.end()) break;  // consumed and dropped
        it->second->DataReceived(data, length);
        // The largest backlog of received bytes seen on a single connection, sampled after each
        // delivery and before a step can consume it.
        self->maxBuffered_ = std::max(self->maxBuffered_, it->second->BufferedBytes());
        break;
      }
      default:
        break;
    }
    // Wakes WaitFor, whose condition may depend on what this event changed.
    self->changed_.notify_all();
    return true;
  }

  // --- The session's pass ----------------------------------------------------
  // Steps every connection in handle order and drops the closed ones, as
  // the Connecter's Process does.
  void Pump() {
    std::lock_guard lock(mutex_);
    PumpLocked();
  }
  // The caller holds mutex_. Dropping a connection invalidates the iterator, so the walk restarts
  // at the lowest handle, and earlier connections are stepped again in the same pass. With handles
  // 1, 2 and 3, where 2 closes, the order is 1, 2, 1, 3. The restarts end because each one removes
  // an entry.
  void PumpLocked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      // A held connection is neither stepped nor dropped, even when it is closed, which lets a
      // test freeze it.
      if (held_.count(it->first)) {
        ++it;
        continue;
      }
      // A false result is only counted; whether the connection is dropped depends on IsClosed.
      if (!it->second->Step()) ++stepFailures_;
      if (it->second->IsClosed()) {
        DropLocked(it);
        it = connections_.begin();
        continue;
      }
      ++it;
    }
    ++pumps_;
    changed_.notify_all();
  }
  // Steps one connection only.
  bool StepOne(uint32_t handle) {
    std::lock_guard lock(mutex_);
    // Ignores held_ and keeps the connection even if the step closed it, so the caller can examine
    // the outcome. False can mean a missing handle as well as a failed step.
    auto it = connections_.find(handle);
    if (it == connections_.end()) return false;
    const bool result = it->second->Step();
    changed_.notify_all();
    return result;
  }
  // Deletes the connections that are closed.
  void DropClosed() {
    // Unlike Pump, this steps nothing and also removes closed connections that are in held_.
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second->IsClosed()) {
        DropLocked(it);
        it = connections_.begin();
      } else {
        ++it;
      }
    }
  }

  void StartSessionThread(int periodMs = 1) {
    // Set before the thread starts, or its loop could end at once. Call this only when no session
    // thread is waiting to be joined: assigning over a joinable std::thread terminates the
    // program.
    running_ = true;
    session_ = std::thread([this, periodMs] {
      while (running_.load()) {
        Pump();
        // Sleeps outside the lock, so callbacks and tests get their turn between passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
      }
    });
  }
  // Must be called without mutex_, which the last Pump may be waiting for. It does nothing harmful
  // when no thread was started.
  void StopSessionThread() {
    running_ = false;
    if (session_.joinable()) session_.join();
  }

  // The result is returned by value. A PeerConnection pointer taken out this way can dangle as
  // soon as a running session thread drops the connection, so read what is needed inside f.
  template <class F>
  auto Locked(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }
  // The condition runs with mutex_ held and can use Find directly. It is checked again when
  // changed_ is notified and at the time limit, so a change made without a notification may be
  // noticed only at the end.
  bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), condition);
  }

  // The caller holds the lock, and the pointer is good only until the connection is dropped.
  PeerConnection* Find(uint32_t handle) {
    auto it = connections_.find(handle);
    return it == connections_.end() ? nullptr : it->second.get();
  }
  PeerConnection* FindByPort(uint16_t remotePort) {
    for (auto& [handle, c] : connections_)
      if (c->RemotePort() == remotePort) return c.get();
    return nullptr;
  }
  // Returns 0 for no match, which the fixture's WaitHandle reads as "not connected yet".
  uint32_t HandleByPort(uint16_t remotePort) {
    for (auto& [handle, c] : connections_)
      if (c->RemotePort() == remotePort) return handle;
    return 0;
  }
  const ClosedConnection* ClosedByPort(uint16_t remotePort) const {
    // The colon is part of the match, so port 881 does not match an address that ends in ":6881".
    const std::string suffix = ":" + std::to_string(remotePort);
    // The earliest match wins when a port was used more than once. The pointer leads into closed_,
    // and the next drop may move its elements.
    for (const ClosedConnection& c : closed_)
      if (c.address.size() > suffix.size() &&
          c.address.compare(c.address.size() - suffix.size(), suffix.size(), suffix) == 0)
        return &c;
    return nullptr;
  }
  // Calls recorded for a connection, in order ("GotHave 3", ...).
  std::vector<std::string> CallsOf(const PeerConnection* connection) const {
    auto it = calls_.find(connection ? connection->AddressText() : "");
    return it == calls_.end() ? std::vector<std::string>() : it->second;
  }
  std::vector<std::string> CallsOfPort(uint16_t remotePort) const {
    return CallsOfAddress("127.0.0.1:" + std::to_string(remotePort));
  }
  // Looks up by address text, so the calls can still be read after the connection was deleted. A
  // later connection from the same address adds to the same list.
  std::vector<std::string> CallsOfAddress(const std::string& address) const {
    auto it = calls_.find(address);
    return it == calls_.end() ? std::vector<std::string>() : it->second;
  }

  // Whether every piece this side holds equals the download's content, and
  // no block went outside its piece.
  bool StoreIsSound() const {
    if (outOfPieceWrites_ != 0) return false;
    for (int32_t i = 0; i < torrent_.numPieces; ++i) {
      // Pieces not held are skipped, since their part of store_ may contain zeros, some blocks or
      // data that failed its hash.
      if (!have_.Get(i)) continue;
      const int64_t at = Torrent::Offset(torrent_, i);
      if (std::memcmp(store_.data() + at, torrent_.content.data() + at, static_cast<size_t>(torrent_.PieceLen(i))) != 0)
        return false;
    }
    return true;
  }

  // --- PeerWireHost ----------------------------------------------------------
  const PeerWireSettings& WireSettings() const override { return settings_; }
  uint16_t ListenPort() const override { return listenPort_; }
  uint32_t MaxConnections() const override { return maxConnections_; }
  uint32_t PeerLimit() const override { return peerLimit_; }
  // extraSeen_ lets a test raise the count without inventing peer ids.
  uint32_t SeenPeerIdCount() const override { return static_cast<uint32_t>(seen_.size()) + extraSeen_; }
  void AddSeenPeerId(const std::string& peerId) override { seen_[peerId] = 1; }
  void RemoveSeenPeerId(const std::string& peerId) override { seen_.erase(peerId); }
  uint32_t CountPeerId(const std::string& peerId) const override {
    uint32_t n = 0;
    // Closed connections that were not dropped yet are counted too.
    for (const auto& [handle, c] : connections_)
      if (c->PeerId() == peerId) ++n;
    return n;
  }
  bool IsDirty(const std::string& addressText) const override { return dirty_.count(addressText) != 0; }
  void AddDirty(const std::string& addressText) override { dirty_.insert(addressText); }
  void SetIncomingSeen() override { incomingSeen_ = true; }
  bool UploadThrottled() const override { return uploadThrottled_; }
  uint32_t DownloadRateCap() const override { return downloadRateCap_; }
  void AccountUpload(int32_t bytes, bool localPeer) override {
    // Local bytes are counted in both totals, so the upload to other peers is uploaded_ minus
    // uploadedToLocal_.
    uploaded_ += bytes;
    if (localPeer) uploadedToLocal_ += bytes;
  }
  // GotPiece does not call this itself; it only reports a finished piece through its result.
  void SendHaveToAll(int32_t index) override {
    for (auto& [handle, c] : connections_) c->SendHave(static_cast<uint32_t>(index));
  }

  const SessionConfig& Config() const override { return config_; }
  bool SessionStopping() const override { return stopping_; }
  bool LocalPeersChanged() const override { return localPeersChanged_; }
  bool IsPeerByDNSSD(const std::string& peerId) override { return localPeerIds_.count(peerId) != 0; }
  bool DiskSpacePaused() const override { return diskSpacePaused_; }
  double DownloadRate() override { return downloadRate_; }
  uint32_t WaitingPeerCount() const override { return waitingPeers_; }
  void NoteDataArrived() override { ++dataArrivedNotes_; }
  void SessionLog(const std::string& line) override {
    if (keepSessionLog_) sessionLog_.push_back(line);
  }

  void ConnectionMade(PeerConnection& connection) override {
    Record(connection, "ConnectionMade");
    ApplyChoker(connection);
  }
  void InterestChanged(PeerConnection& connection) override {
    Record(connection, std::string("InterestChanged ") + (connection.Upload().IsInterested() ? "1" : "0"));
    ApplyChoker(connection);
  }

  int64_t AmountLeft() const override { return amountLeft_; }
  int64_t TotalLength() const override { return torrent_.totalLength; }
  int32_t PieceLength(int32_t index) const override { return torrent_.PieceLen(index); }
  std::vector<uint8_t> HaveBytes() const override { return have_.ToBytes(); }
  bool GetPiece(int32_t index, int32_t begin, int32_t length, void* out) override {
    // Counted before any check, so refused and failing reads are included, as they are in
    // maxGetPieceLength_.
    ++getPieceCalls_;
    maxGetPieceLength_ = std::max(maxGetPieceLength_, static_cast<int64_t>(length));
    // A test's source replaces the store completely, including the checks below, and can thus
    // serve pieces this side lacks or simulate a failed read.
    if (pieceSource_) return pieceSource_(index, begin, length, out);
    // The sum is made in 64 bits, so a begin near the top of int32_t cannot wrap past the limit.
    // On failure out is left untouched.
    if (index < 0 || index >= torrent_.numPieces || !have_.Get(index) || begin < 0 || length <= 0 ||
        static_cast<int64_t>(begin) + length > torrent_.PieceLen(index))
      return false;
    std::memcpy(out, store_.data() + Torrent::Offset(torrent_, index) + begin, static_cast<size_t>(length));
    return true;
  }
  bool StorageFailed() const override { return storageFailed_; }
  bool RestartRequested() const override { return false; }

  PeerDownload* MakeDownload(PeerConnection& connection) override {
    Download& d = downloads_[&connection];
    // The bitfield gets its full length here, so a single have can be noted for a peer that never
    // sends a bitfield.
    d.have = Bitfield(torrent_.numPieces);
    ++madeDownloads_;
    // There is no PeerDownload object to give out: the model lives in downloads_, and the
    // overrides find it by the connection's address.
    return nullptr;
  }
  void LoseConnection(PeerConnection& connection) override {
    auto it = downloads_.find(&connection);
    if (it == downloads_.end()) return;
    // Gives the unanswered blocks back before the entry goes; otherwise no peer would be asked for
    // them again and their pieces could never complete. Other peers pick them up when RequestMore
    // next runs for them.
    LetGo(it->second);
    downloads_.erase(it);
    ++lostDownloads_;
  }
  void GotChoke(PeerConnection& connection) override {
    Record(connection, "GotChoke");
    Download& d = downloads_[&connection];
    // A repeated choke is recorded but changes nothing.
    if (d.choked) return;
    d.choked = true;
    // Requests count as dropped once the peer chokes, so a block that still arrives afterwards is
    // counted in unrequestedBlocks_.
    LetGo(d);
  }
  void GotUnchoke(PeerConnection& connection) override {
    Record(connection, "GotUnchoke");
    Download& d = downloads_[&connection];
    if (!d.choked) return;
    d.choked = false;
    RequestMore(connection, d);
  }
  void GotHave(PeerConnection& connection, int32_t index) override {
    Record(connection, "GotHave " + std::to_string(index));
    if (index < 0 || index >= torrent_.numPieces) ++violations_;
    Download& d = downloads_[&connection];
    d.have.Set(index, true);
    // Interest comes before requests, because RequestMore does nothing for a peer whose interested
    // flag is not set.
    UpdateInterest(connection, d);
    RequestMore(connection, d);
  }
  void GotBitfield(PeerConnection& connection, const Bitfield& have) override {
    Record(connection,
           "GotBitfield " + std::to_string(have.Length()) + " missing " + std::to_string(have.MissingCount()));
    if (have.Length() != torrent_.numPieces) ++violations_;
    Download& d = downloads_[&connection];
    d.have = have;
    UpdateInterest(connection, d);
    RequestMore(connection, d);
  }
  // Returns true only for the block that completes a piece whose SHA-1 matches. A block passes
  // three gates: it lies within its piece, it answers an outstanding request of this peer, and,
  // once the piece is full, the whole piece is hashed.
  bool GotPiece(PeerConnection& connection, int32_t index, int32_t begin, int32_t length,
                const uint8_t* data) override {
    Record(connection,
           "GotPiece " + std::to_string(index) + "," + std::to_string(begin) + "," + std::to_string(length));
    Download& d = downloads_[&connection];
    if (index < 0 || index >= torrent_.numPieces || begin < 0 || length <= 0 ||
        static_cast<int64_t>(begin) + length > torrent_.PieceLen(index)) {
      ++outOfPieceWrites_;  // the wire let a block through that leaves its piece
      return false;
    }
    auto it = d.active.find({index, begin});
    // The length must match as well. On a mismatch the request stays in active and keeps its place
    // in the backlog.
    if (it == d.active.end() || it->second != length) {
      ++unrequestedBlocks_;
      return false;
    }
    d.active.erase(it);
    ++d.blocksReceived;
    PieceBlocks& p = blocks_[static_cast<size_t>(index)];
    // Stored before the hash is known. Until have_ is set, GetPiece does not serve these bytes,
    // and a new download of the piece overwrites them.
    std::memcpy(store_.data() + Torrent::Offset(torrent_, index) + begin, data, static_cast<size_t>(length));
    writes_.push_back({index, begin, length});
    p.received.insert(begin);
    bool complete = false;
    if (p.received.size() == p.count) {
      const Sha1Digest digest =
          DigestOf(store_.data() + Torrent::Offset(torrent_, index), static_cast<size_t>(torrent_.PieceLen(index)));
      if (digest == torrent_.hashes[static_cast<size_t>(index)]) {
        have_.Set(index, true);
        amountLeft_ -= torrent_.PieceLen(index);
        ++piecesCompleted_;
        complete = true;
      } else {
        // Only the sender of this last block is charged, even if another peer sent the bad bytes.
        ++d.badPieces;
        ++badPiecesSeen_;
        // All blocks of the piece have been received at this point, so none is outstanding and the
        // whole piece can be offered again.
        ResetPiece(index);
      }
    }
    // Runs after the hash check, so the blocks of a failed piece can be requested again at once,
    // even from the same peer.
    RequestMore(connection, d);
    return complete;
  }
  bool PeerIsComplete(const PeerConnection& connection) override {
    auto it = downloads_.find(&connection);
    return it != downloads_.end() && it->second.have.MissingCount() == 0;
  }
  uint32_t BadPieces(const PeerConnection& connection) override {
    auto it = downloads_.find(&connection);
    return it == downloads_.end() ? 0 : it->second.badPieces;
  }
  PeerDownloadFacts DownloadFacts(const PeerConnection& connection) override {
    PeerDownloadFacts f;
    auto it = downloads_.find(&connection);
    if (it == downloads_.end()) return f;
    const Download& d = it->second;
    f.choked = d.choked;
    f.interested = d.interested;
    f.peerComplete = d.have.MissingCount() == 0;
    // With 10 pieces and 3 missing the fraction is 0.7. A bitfield of length 0 gives 0 instead of
    // a division by zero.
    f.fraction = d.have.Length() ? 1.0 - static_cast<double>(d.have.MissingCount()) / d.have.Length() : 0;
    f.activeRequests = static_cast<uint32_t>(d.active.size());
    f.badPieces = d.badPieces;
    return f;
  }

  uint32_t NowSeconds() const override { return now_.load(); }

  // --- State (read and set under the lock once connections exist) ----------
  Torrent torrent_;
  PeerWireSettings settings_;
  SessionConfig config_;
  // A clock that moves only when a test sets it, so timeouts can be reached without waiting. It is
  // atomic and can be changed without the lock.
  std::atomic<uint32_t> now_{1000};
  uint16_t listenPort_ = 0;
  bool listening_ = false;
  bool accepting_ = true;
  uint32_t maxConnections_ = 55;
  uint32_t peerLimit_ = 55;
  uint32_t extraSeen_ = 0;
  uint32_t waitingPeers_ = 0;
  uint32_t downloadRateCap_ = 0;
  double downloadRate_ = 0;
  bool uploadThrottled_ = false;
  bool diskSpacePaused_ = false;
  bool stopping_ = false;
  bool storageFailed_ = false;
  bool localPeersChanged_ = false;
  bool incomingSeen_ = false;
  bool autoUnchoke_ = true;  // the choker unchokes every interested peer
  bool autoRequest_ = true;  // the download side asks unchoked peers for blocks
  uint32_t backlog_ = 5;
  bool keepSessionLog_ = false;
  std::set<std::string> localPeerIds_;
  std::set<std::string> dirty_;
  std::map<std::string, int> seen_;
  std::set<uint32_t> held_;  // handles Pump does not step
  // Called with index, begin, length and the output buffer; when empty, GetPiece reads from
  // store_.
  std::function<bool(int32_t, int32_t, int32_t, void*)> pieceSource_;

  std::map<uint32_t, std::unique_ptr<PeerConnection>> connections_;
  // Keyed by object address. An entry has to go with its connection, or a new one allocated at the
  // same address would inherit its state.
  std::map<const PeerConnection*, Download> downloads_;
  std::vector<ClosedConnection> closed_;
  std::map<std::string, std::vector<std::string>> calls_;  // by address text
  std::vector<std::string> sessionLog_;
  std::vector<Write> writes_;
  std::vector<uint8_t> store_;
  Bitfield have_;
  int64_t amountLeft_ = 0;
  int64_t uploaded_ = 0;
  int64_t uploadedToLocal_ = 0;
  int64_t outOfPieceWrites_ = 0;
  // The fixture's TearDown expects 0 here, so a bad call fails a test that does not look for it.
  int64_t violations_ = 0;  // calls with an index or a length the wire must never pass
  int64_t unrequestedBlocks_ = 0;
  int64_t badPiecesSeen_ = 0;
  int64_t piecesCompleted_ = 0;
  int64_t getPieceCalls_ = 0;
  int64_t maxGetPieceLength_ = 0;
  int64_t dataArrivedNotes_ = 0;
  int64_t stepFailures_ = 0;
  int64_t connectFailures_ = 0;
  int64_t madeDownloads_ = 0;
  int64_t lostDownloads_ = 0;
  uint64_t pumps_ = 0;
  size_t maxBuffered_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;

 private:
  // A block of a piece still being fetched is in one place at a time: unrequested here, active in
  // one peer's Download, or received here. Code that moves a block must take it out of the old
  // place.
  struct PieceBlocks {
    std::vector<int32_t> unrequested;  // begins, in order
    std::set<int32_t> received;
    size_t count = 0;
  };

  void Record(const PeerConnection& connection, const std::string& call) {
    calls_[connection.AddressText()].push_back(call);
  }

  void ApplyChoker(PeerConnection& connection) {
    if (!autoUnchoke_) return;
    if (connection.Upload().IsInterested())
      connection.Upload().Unchoke();
    else
      connection.Upload().Choke();
  }

  void ResetPiece(int32_t index) {
    PieceBlocks& p = blocks_[static_cast<size_t>(index)];
    p.unrequested.clear();
    p.received.clear();
    // A piece of 40000 bytes gives the begins 0, 16384 and 32768, so count is 3; the last block is
    // 7232 bytes long.
    for (int32_t b = 0; b < torrent_.PieceLen(index); b += kBlock) p.unrequested.push_back(b);
    p.count = p.unrequested.size();
  }

  // The last test fails once every block is requested or received, which makes RequestMore move on
  // to the next piece rather than ask two peers for one block.
  bool Wanted(const Download& d, int32_t index) const {
    return d.have.Get(index) && !have_.Get(index) && !blocks_[static_cast<size_t>(index)].unrequested.empty();
  }

  void UpdateInterest(PeerConnection& connection, Download& d) {
    // Interest is sent once for each Download. If all the useful blocks are with other peers now,
    // nothing is sent, and the question comes up again with the next have or bitfield.
    if (d.interested) return;
    for (int32_t i = 0; i < torrent_.numPieces; ++i) {
      if (Wanted(d, i)) {
        d.interested = true;
        connection.SendInterested();
        return;
      }
    }
  }

  void RequestMore(PeerConnection& connection, Download& d) {
    if (!autoRequest_ || d.choked || !d.interested || connection.IsClosed()) return;
    // Takes the lowest wanted piece and its lowest block. With a backlog of 5 and pieces of 40000
    // bytes, a first peer that has everything is asked for the three blocks of piece 0 and the
    // first two of piece 1.
    while (d.active.size() < backlog_) {
      int32_t piece = -1;
      for (int32_t i = 0; i < torrent_.numPieces && piece < 0; ++i)
        if (Wanted(d, i)) piece = i;
      if (piece < 0) return;
      PieceBlocks& p = blocks_[static_cast<size_t>(piece)];
      const int32_t begin = p.unrequested.front();
      p.unrequested.erase(p.unrequested.begin());
      const int32_t length = std::min(kBlock, torrent_.PieceLen(piece) - begin);
      d.active[{piece, begin}] = length;
      connection.QueueRequest(static_cast<uint32_t>(piece), static_cast<uint32_t>(begin),
                              static_cast<uint32_t>(length));
    }
  }

  void LetGo(Download& d) {
    for (const auto& [key, length] : d.active) {
      PieceBlocks& p = blocks_[static_cast<size_t>(key.first)];
      // Inserts at the sorted position, as RequestMore takes blocks from the front: returning
      // 16384 to {0, 32768} gives {0, 16384, 32768}.
      p.unrequested.insert(std::lower_bound(p.unrequested.begin(), p.unrequested.end(), key.second), key.second);
    }
    d.active.clear();
  }

  // The caller holds mutex_ and must not use the iterator afterwards. The record is filled before
  // the erase, which destroys the object that c refers to.
  void DropLocked(std::map<uint32_t, std::unique_ptr<PeerConnection>>::iterator it) {
    PeerConnection& c = *it->second;
    ClosedConnection record;
    record.address = c.AddressText();
    record.logPath = c.Log().Path();
    record.peerId = c.PeerId();
    record.info = c.GetInfo();
    closed_.push_back(record);
    connections_.erase(it);  // the destructor hands the download back
  }

  std::vector<PieceBlocks> blocks_;
  // Atomic because the session thread reads it without taking mutex_.
  std::atomic<bool> running_{false};
  std::thread session_;
};

}  // namespace WireTest
