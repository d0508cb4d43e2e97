#pragma once
// One TCP connection to another peer of the same download: the handshake,
// the nine standard messages, the cutting of the received stream into
// messages, the limits every message is checked against, the time-outs, and
// the connection's own log ("10.0.0.5-6881.log" in the downloader's log
// folder). Message contents go to the download side and the upload side;
// everything else of the download is reached through the PeerWireHost.
//
// Wire integers are unsigned 32-bit big-endian. Used only under the
// Connecter's lock: DataReceived from the glue's worker thread inside the
// Connecter's data handler, everything else from the session thread.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionInfo.h"
#include "DownloaderLog.h"
#include "PeerUpload.h"
#include "PeerWireHost.h"

// The wire's constants and the encoding of what this side sends.
namespace PeerWire {
constexpr uint32_t kHandshakeLength = 68;
constexpr uint8_t kProtocolNameLength = 19;
constexpr char kProtocolName[] = "BitTorrent protocol";
constexpr uint32_t kHandshakeTimeout = 30;  // seconds
constexpr int64_t kMinUploadByteCap = 2097152;
constexpr uint32_t kMaxBadPieces = 5;

enum MessageId : uint8_t {
  kChoke = 0,
  kUnchoke = 1,
  kInterested = 2,
  kNotInterested = 3,
  kHave = 4,
  kBitfield = 5,
  kRequest = 6,
  kPiece = 7,
  kCancel = 8,
};

void PutUint32(uint8_t* out, uint32_t value);
uint32_t GetUint32(const uint8_t* in);
std::vector<uint8_t> Handshake(const Sha1Digest& infoHash, const std::string& peerId);
// L, the id and the payload.
std::vector<uint8_t> Message(uint8_t id, const uint8_t* payload, uint32_t length);
std::vector<uint8_t> Message(uint8_t id, std::initializer_list<uint32_t> values);
// Bytes the receive buffer holds at most: two of the longest messages and a
// handshake, so a complete message always fits behind a partial one.
size_t ReceiveCapacity(uint32_t maxMessageLength);
}  // namespace PeerWire

class PeerConnection {
 public:
  PeerConnection(PeerWireHost& host, uint32_t netConn);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Takes bytes while the buffer has room and stores the count taken; the
  // glue keeps the rest (and stops reading the socket while much waits).
  void DataReceived(const uint8_t* data, uint32_t* count);
  // False only when the piece state failed or asks for a restart.
  bool Step();

  void SendChoke();
  void SendUnchoke();
  void SendInterested();
  void SendNotInterested();
  void SendHave(uint32_t index);
  void SendBitfield(const std::vector<uint8_t>& packed);
  void SendRequest(uint32_t index, uint32_t begin, uint32_t length);
  void SendCancel(uint32_t index, uint32_t begin, uint32_t length);
  void SendPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length);
  void SendHandshake();
  // The download side's requests; one goes out per pass of Step.
  void QueueRequest(uint32_t index, uint32_t begin, uint32_t length);
  void Close();
  // False while uploads are throttled or the glue still holds bytes to send.
  bool IsFlushed();
  ConnectionInfo GetInfo();
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
  bool IsPrivateAddress() const;

  PeerUpload& Upload() { return *upload_; }
  const PeerUpload& Upload() const { return *upload_; }
  PeerDownload* Download() const { return download_; }
  uint32_t NetConnHandle() const { return netConn_; }
  bool IsClosed() const { return closed_; }
  bool IsLocallyInitiated() const { return locallyInitiated_; }
  bool IsLocalPeer() const { return localPeer_; }
  bool HandshakeReceived() const { return handshakeReceived_; }
  // Raw 20 bytes; empty until the handshake was accepted.
  const std::string& PeerId() const { return peerId_; }
  const std::string& AddressText() const { return addressText_; }
  uint32_t RemoteAddress() const { return remoteAddress_; }  // host order
  uint16_t RemotePort() const { return remotePort_; }
  int64_t BytesUploaded() const { return bytesUploaded_; }
  int64_t BytesDownloaded() const { return bytesDownloaded_; }
  uint32_t SecondsConnected() const;
  uint32_t StartTime() const { return connectionStart_; }
  // Seconds on the host's clock when bytes last came in.
  uint32_t LastDataReceived() const { return lastDataReceived_; }
  int64_t UploadByteCap() const { return uploadByteCap_; }
  const LogTarget& Log() const { return log_; }

  // Received bytes not yet handled, and the requests waiting to go out.
  size_t BufferedBytes() const { return receive_.size() - consumed_; }
  size_t QueuedRequestCount() const { return requestQueue_.size(); }

 private:
  struct QueuedRequest {
    uint32_t index;
    uint32_t begin;
    uint32_t length;
  };
  void Write(const std::string& line) const;
  void SendBytes(const void* data, size_t length);
  void SendMessage(uint8_t id, std::initializer_list<uint32_t> values);
  bool AcceptHandshake(const uint8_t* bytes);
  void HandleMessage(const uint8_t* message, uint32_t length);
  void HandlePiece(const uint8_t* message, uint32_t length);
  // Drops a handled prefix; the rest moves to the front only when the
  // buffer takes new bytes.
  void Consume(size_t count);
  uint32_t Now() const { return host_.NowSeconds(); }

  PeerWireHost& host_;
  const PeerWireSettings& settings_;
  LogTarget log_;
  std::string addressText_;
  std::string peerId_;
  uint32_t netConn_;
  std::vector<uint8_t> receive_;
  size_t consumed_ = 0;
  size_t receiveCapacity_;
  std::deque<QueuedRequest> requestQueue_;
  uint32_t remoteAddress_ = 0;
  uint16_t remotePort_ = 0;
  uint16_t localPort_ = 0;
  bool locallyInitiated_ = false;
  std::unique_ptr<PeerUpload> upload_;
  PeerDownload* download_ = nullptr;
  bool handshakeSent_ = false;
  bool handshakeReceived_ = false;
  bool closed_ = false;
  uint32_t connectionStart_;
  uint32_t lastPieceReceived_;
  uint32_t lastDataReceived_;
  uint32_t lastKeepAliveSent_;
  int64_t uploadByteCap_ = PeerWire::kMinUploadByteCap;
  int64_t bytesUploaded_ = 0;
  int64_t bytesDownloaded_ = 0;
  bool localPeer_ = false;
};
