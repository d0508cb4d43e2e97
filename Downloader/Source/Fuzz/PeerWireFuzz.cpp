// The peer wire over arbitrary bytes after a valid handshake, with a host
// that answers from memory and checks every call: no index at or above the
// piece count reaches the download side, the upload side or the piece state;
// no block given to the download side leaves its piece; no block read for a
// request is longer than the longest slice (that read is the one allocation a
// peer's numbers size); the receive buffer never holds more than its
// capacity.
//
// Input: byte 0 is the piece count less one, byte 1 switches (1 the choker
// unchokes interested peers, 2 uploads are throttled, 4 downloading is paused
// for disk space, 8 the upload share rule applies), the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DownloaderLog.h"
#include "PeerConnection.h"
#include "PeerWireHost.h"
#include "SessionConfig.h"

namespace {

constexpr int32_t kPieceLength = 32768;

void Check(bool condition) {
  if (!condition) std::abort();
}

class MemoryHost : public PeerWireHost {
 public:
  MemoryHost(int32_t pieces, uint8_t switches) {
    settings_.peerId = "CRV-fuzzing-peer-id-";
    settings_.numPieces = pieces;
    for (size_t i = 0; i < settings_.infoHash.bytes.size(); ++i) settings_.infoHash.bytes[i] = static_cast<uint8_t>(i);
    unchoke_ = switches & 1;
    throttled_ = switches & 2;
    diskPaused_ = switches & 4;
    config_.fastProfileA = switches & 8;
  }

  void Index(int32_t index) const { Check(index >= 0 && index < settings_.numPieces); }

  const PeerWireSettings& WireSettings() const override { return settings_; }
  uint16_t ListenPort() const override { return 3724; }
  uint32_t MaxConnections() const override { return 4; }
  uint32_t PeerLimit() const override { return 1; }
  uint32_t SeenPeerIdCount() const override { return 3; }
  void AddSeenPeerId(const std::string& id) override { Check(id.size() == 20); }
  void RemoveSeenPeerId(const std::string& id) override { Check(id.size() == 20); }
  uint32_t CountPeerId(const std::string&) const override { return 0; }
  bool IsDirty(const std::string&) const override { return false; }
  void AddDirty(const std::string&) override {}
  void SetIncomingSeen() override {}
  bool UploadThrottled() const override { return throttled_; }
  uint32_t DownloadRateCap() const override { return 0; }
  void AccountUpload(int32_t bytes, bool) override {
    Check(bytes > 0 && static_cast<uint32_t>(bytes) <= settings_.maxMessageLength);
  }
  void SendHaveToAll(int32_t index) override {
    Index(index);
    connection->SendHave(static_cast<uint32_t>(index));
  }

  const SessionConfig& Config() const override { return config_; }
  bool SessionStopping() const override { return false; }
  bool LocalPeersChanged() const override { return false; }
  bool IsPeerByDNSSD(const std::string&) override { return false; }
  bool DiskSpacePaused() const override { return diskPaused_; }
  double DownloadRate() override { return 0; }
  uint32_t WaitingPeerCount() const override { return 7; }
  void NoteDataArrived() override {}
  void SessionLog(const std::string&) override {}

  void ConnectionMade(PeerConnection&) override {}
  void InterestChanged(PeerConnection& c) override {
    if (!unchoke_) return;
    if (c.Upload().IsInterested())
      c.Upload().Unchoke();
    else
      c.Upload().Choke();
  }

  int64_t AmountLeft() const override { return TotalLength() / 2; }
  int64_t TotalLength() const override { return static_cast<int64_t>(settings_.numPieces) * kPieceLength; }
  int32_t PieceLength(int32_t index) const override {
    Index(index);
    return kPieceLength;
  }
  std::vector<uint8_t> HaveBytes() const override {
    return std::vector<uint8_t>((static_cast<size_t>(settings_.numPieces) + 7) / 8, 0xAA);
  }
  bool GetPiece(int32_t index, int32_t begin, int32_t length, void* out) override {
    Index(index);
    Check(length > 0 && static_cast<uint32_t>(length) <= settings_.maxMessageLength);
    if (begin < 0 || static_cast<int64_t>(begin) + length > kPieceLength || index % 2) return false;
    std::memset(out, index & 0xFF, static_cast<size_t>(length));
    return true;
  }
  bool StorageFailed() const override { return false; }
  bool RestartRequested() const override { return false; }

  PeerDownload* MakeDownload(PeerConnection&) override { return nullptr; }
  void LoseConnection(PeerConnection&) override {}
  void GotChoke(PeerConnection&) override {}
  void GotUnchoke(PeerConnection& c) override {
    for (uint32_t i = 0; i < 5; ++i) c.QueueRequest(i % static_cast<uint32_t>(settings_.numPieces), 0, 16384);
  }
  void GotHave(PeerConnection&, int32_t index) override { Index(index); }
  void GotBitfield(PeerConnection&, const Bitfield& have) override {
    Check(have.Length() == settings_.numPieces);
    Check(have.MissingCount() >= 0 && have.MissingCount() <= have.Length());
  }
  bool GotPiece(PeerConnection&, int32_t index, int32_t begin, int32_t length, const uint8_t* data) override {
    Index(index);
    Check(begin >= 0 && length > 0 && static_cast<int64_t>(begin) + length <= kPieceLength && data);
    volatile uint8_t sink = data[0] ^ data[length - 1];
    (void)sink;
    return (begin + length) % 3 == 0;
  }
  bool PeerIsComplete(const PeerConnection&) override { return false; }
  uint32_t BadPieces(const PeerConnection&) override { return 0; }
  PeerDownloadFacts DownloadFacts(const PeerConnection&) override { return {}; }

  uint32_t NowSeconds() const override { return now; }
  bool ConnectionAddresses(uint32_t, NetAddressPair* out) override {
    *out = NetAddressPair{};
    return true;
  }
  bool IsConnectionClosed(uint32_t) override { return closed; }
  void Send(uint32_t, const void* data, uint32_t length) override {
    Check(data != nullptr || length == 0);
    sent += length;
  }
  uint64_t QueuedBytes(uint32_t) override { return 0; }
  void RequestClose(uint32_t) override { closed = true; }

  PeerConnection* connection = nullptr;
  uint32_t now = 1000;
  bool closed = false;
  uint64_t sent = 0;

 private:
  PeerWireSettings settings_;
  SessionConfig config_;
  bool unchoke_ = false;
  bool throttled_ = false;
  bool diskPaused_ = false;
};

// Offers bytes as the glue does: what is not taken comes again with more.
void Feed(MemoryHost& host, PeerConnection& c, const uint8_t* data, size_t size) {
  const size_t capacity = PeerWire::ReceiveCapacity(host.WireSettings().maxMessageLength);
  std::vector<uint8_t> pending;
  size_t at = 0;
  for (int rounds = 0; rounds < 100000 && !c.IsClosed(); ++rounds) {
    const size_t more = std::min<size_t>(size - at, 997);
    pending.insert(pending.end(), data + at, data + at + more);
    at += more;
    uint32_t count = static_cast<uint32_t>(pending.size());
    if (count) c.DataReceived(pending.data(), &count);
    Check(count <= pending.size());
    pending.erase(pending.begin(), pending.begin() + count);
    Check(c.BufferedBytes() <= capacity);
    const size_t before = c.BufferedBytes();
    c.Step();
    if (at == size && count == 0 && c.BufferedBytes() == before) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Logging off: the lines would go to a file per run beside the program.
  DownloaderLog::Instance().SetEnabled(false);
  if (size < 2) return 0;
  MemoryHost host(1 + data[0], data[1]);
  PeerConnection connection(host, 1);
  host.connection = &connection;
  std::vector<uint8_t> handshake = PeerWire::Handshake(host.WireSettings().infoHash, "CRV-the-far-peer----");
  uint32_t count = static_cast<uint32_t>(handshake.size());
  connection.DataReceived(handshake.data(), &count);
  connection.Step();
  Check(connection.HandshakeReceived() && !connection.IsClosed());
  Feed(host, connection, data + 2, size - 2);
  // The time-outs and the keep-alive once time has passed.
  host.now += 41;
  connection.Step();
  (void)connection.GetInfo();
  return 0;
}
