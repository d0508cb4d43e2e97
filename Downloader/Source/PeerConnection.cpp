/*
 * Runs one BitTorrent peer connection on top of a host object that owns the socket, the storage
 * and the session state. DataReceived only buffers bytes; Step does the work: it exchanges
 * handshakes, applies the timeouts and limits, then takes one complete message per pass and hands
 * it to HandleMessage. Messages are checked for size and piece index there before upload_ or host_
 * hears of them. Close sets closed_ and asks the host to end the connection; the object stays
 * usable, and the senders and Step test that flag.
 */
#include "PeerConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "Glue/ConnectionLayer.h"
#include "SessionConfig.h"
#include "TextUtilities.h"

namespace PeerWire {

// Integers on the wire are big-endian whatever the machine: 13 becomes 00 00 00 0D.
void PutUint32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t GetUint32(const uint8_t* in) {
  // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 128 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 | static_cast<uint32_t>(in[2]) << 8 |
         static_cast<uint32_t>(in[3]);
}

// Layout: name length at 0, name from 1, reserved bytes 20-27, info hash 28-47, peer id 48-67. A
// peer id shorter than 20 bytes is padded with zeros, a longer one is cut.
std::vector<uint8_t> Handshake(const Sha1Digest& infoHash, const std::string& peerId) {
  std::vector<uint8_t> bytes(kHandshakeLength, 0);
  bytes[0] = kProtocolNameLength;
  std::memcpy(bytes.data() + 1, kProtocolName, kProtocolNameLength);
  // Bytes 20-27 stay zero: this side offers no extensions.
  std::memcpy(bytes.data() + 28, infoHash.bytes.data(), 20);
  std::memcpy(bytes.data() + 48, peerId.data(), std::min<size_t>(peerId.size(), 20));
  return bytes;
}

// The length prefix counts the id and the payload but not its own four bytes, so a message without
// payload is 00 00 00 01 and the id. The payload may be null when length is 0.
std::vector<uint8_t> Message(uint8_t id, const uint8_t* payload, uint32_t length) {
  std::vector<uint8_t> bytes(5 + static_cast<size_t>(length));
  PutUint32(bytes.data(), length + 1);
  bytes[4] = id;
  if (length) std::memcpy(bytes.data() + 5, payload, length);
  return bytes;
}

// Three values, as in a request, give 17 bytes with a prefix of 13.
std::vector<uint8_t> Message(uint8_t id, std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes(5 + 4 * values.size());
  PutUint32(bytes.data(), static_cast<uint32_t>(1 + 4 * values.size()));
  bytes[4] = id;
  size_t at = 5;
  for (uint32_t v : values) {
    PutUint32(bytes.data() + at, v);
    at += 4;
  }
  return bytes;
}

// Room for two of the largest messages with their prefixes, and a handshake. Anything less than
// one whole message would leave Step waiting for bytes that DataReceived has no room to take.
size_t ReceiveCapacity(uint32_t maxMessageLength) {
  return 2 * (4 + static_cast<size_t>(maxMessageLength)) + kHandshakeLength;
}

}  // namespace PeerWire

namespace {

using namespace PeerWire;

std::string Join3(uint32_t a, uint32_t b, uint32_t c) {
  return FormatUnsigned(a) + "," + FormatUnsigned(b) + "," + FormatUnsigned(c);
}

// Printable bytes as they are, a backslash doubled, every other byte "\xHH".
std::string Printable(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c >= 32 && c < 127) {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += HexByte(c);
    }
  }
  return text;
}

// Seconds from then to now of a wrapping clock; 0 when then lies ahead.
uint32_t Elapsed(uint32_t now, uint32_t then) {
  // The signed difference survives the wrap: from 0xFFFFFFFE to 3 is 5 seconds, while from 10 to 8
  // is -2 and gives 0.
  const int32_t d = static_cast<int32_t>(now - then);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

}  // namespace

PeerConnection::PeerConnection(PeerWireHost& host, uint32_t netConn)
    : host_(host),
      settings_(host.WireSettings()),
      netConn_(netConn),
      receiveCapacity_(ReceiveCapacity(settings_.maxMessageLength)) {
  NetAddressPair pair{};
  if (host_.ConnectionAddresses(netConn_, &pair)) {
    // Kept in host byte order, which the shifts in IsPrivateAddress rely on; it is turned back for
    // the address text below.
    remoteAddress_ = ntohl(AddressOf(pair.remote, &remotePort_));
    AddressOf(pair.local, &localPort_);
  }
  addressText_ = ::AddressText(MakeSocketAddress(htonl(remoteAddress_), remotePort_));
  // An accepted connection has the listening port as its local port, so any other port means that
  // this side opened it.
  locallyInitiated_ = localPort_ != host_.ListenPort();
  // A tenth of the torrent's total, but at least the fixed minimum. Step applies it only while
  // other peers wait for a place.
  uploadByteCap_ = std::max(host_.TotalLength() / 10, kMinUploadByteCap);

  std::string name = addressText_;
  // Windows does not allow a colon in a file name.
  std::replace(name.begin(), name.end(), ':', '-');
  name += ".log";
  log_.Open(nullptr, name.c_str());
  Write("Local port is " + FormatUnsigned(localPort_));

  upload_ =
      std::make_unique<PeerUpload>(*this, host_, settings_.maxMessageLength, settings_.ratePeriod, settings_.rateFudge);
  download_ = host_.MakeDownload(*this);
  const uint32_t now = Now();
  // All timers start at the connection, so that none of the timeouts in Step measures from zero.
  connectionStart_ = lastPieceReceived_ = lastDataReceived_ = lastKeepAliveSent_ = now;
  host_.SessionLog("connected to: " + addressText_);
}

PeerConnection::~PeerConnection() {
  // peerId_ is filled only once AcceptHandshake has passed every check and registered the id, so a
  // refused peer takes nothing out of the host's count.
  if (!peerId_.empty()) host_.RemoveSeenPeerId(peerId_);
  // The host is told first, while the upload side still exists.
  host_.LoseConnection(*this);
  download_ = nullptr;
  upload_.reset();
}

void PeerConnection::Write(const std::string& line) const {
  if (!log_.Path().empty()) log_.Write(line);
}

uint32_t PeerConnection::SecondsConnected() const { return Elapsed(Now(), connectionStart_); }

// On return count holds the bytes taken, and the caller has to offer the rest again. With a
// capacity of 100 and 90 bytes buffered, an offer of 30 takes 10.
void PeerConnection::DataReceived(const uint8_t* data, uint32_t* count) {
  if (!count) return;
  const uint32_t offered = *count;
  if (offered == 0 || !data) {
    *count = 0;
    return;
  }
  // Set before the room is known: a peer whose bytes do not fit yet is not idle.
  lastDataReceived_ = Now();
  if (closed_) return;  // taken and dropped: nothing more is read from a closed peer
  const size_t buffered = BufferedBytes();
  const size_t room = receiveCapacity_ > buffered ? receiveCapacity_ - buffered : 0;
  const uint32_t take = static_cast<uint32_t>(std::min<size_t>(offered, room));
  if (take) {
    // Bytes already read are dropped here rather than after each message, which saves moving the
    // rest every time. This shifts the buffer, so it must not run while Step holds a pointer to a
    // message.
    if (consumed_) {
      receive_.erase(receive_.begin(), receive_.begin() + static_cast<std::ptrdiff_t>(consumed_));
      consumed_ = 0;
    }
    receive_.insert(receive_.end(), data, data + take);
  }
  *count = take;
}

// Only moves the read position; the storage is emptied once everything is read. A pointer to the
// message is not to be used afterwards.
void PeerConnection::Consume(size_t count) {
  consumed_ += count;
  if (consumed_ >= receive_.size()) {
    receive_.clear();
    consumed_ = 0;
  }
}

// Returns false only when the storage failed or a restart is requested. True covers the rest:
// waiting for more bytes, a stopping session and a closed connection. The loop goes on as long as
// complete messages are buffered.
bool PeerConnection::Step() {
  if (closed_) return true;
  for (;;) {
    if (host_.SessionStopping()) return true;
    if (!peerId_.empty() && host_.LocalPeersChanged()) localPeer_ = host_.IsPeerByDNSSD(peerId_);
    upload_->Flush();
    if (host_.IsConnectionClosed(netConn_)) {
      Write("Connection handle was closed.");
      Close();
      return true;
    }
    if (!handshakeSent_) {
      SendHandshake();
      // The protocol allows a bitfield only directly after the handshake, and it may be left out
      // when there is nothing to announce. It does not wait for the peer's handshake.
      if (host_.AmountLeft() < host_.TotalLength()) SendBitfield(host_.HaveBytes());
      handshakeSent_ = true;
    }
    const uint32_t now = Now();
    if (!handshakeReceived_) {
      // Tested before the buffer is looked at, so a handshake that is complete but too late is
      // refused as well.
      if (Elapsed(now, connectionStart_) >= kHandshakeTimeout) {
        Close();
        return true;
      }
      if (BufferedBytes() < kHandshakeLength) return true;
      handshakeReceived_ = true;
      if (!AcceptHandshake(receive_.data() + consumed_)) {
        Write("Invalid handshake");
        Close();
        return true;
      }
      host_.ConnectionMade(*this);
      Consume(kHandshakeLength);
      return true;  // what followed the handshake waits for the next step
    }

    // Measured from the last keep-alive, not from the last message: other traffic does not
    // postpone it.
    if (Elapsed(now, lastKeepAliveSent_) >= settings_.keepAliveInterval) {
      Write("sent keepalive");
      static const uint8_t kKeepAlive[4] = {0, 0, 0, 0};
      SendBytes(kKeepAlive, sizeof kKeepAlive);
      lastKeepAliveSent_ = now;
    }
    if (Elapsed(now, lastDataReceived_) > settings_.idleTimeout) {
      Close();
      return true;
    }
    // A peer that delivers no pieces loses its place only while the download is unfinished and
    // places are getting scarce. With 50 connections at most, that starts at 37 seen peer ids (150
    // / 4, rounded down).
    if (host_.AmountLeft() != 0 && host_.SeenPeerIdCount() >= 3 * host_.MaxConnections() / 4 &&
        Elapsed(now, lastPieceReceived_) > settings_.noPieceTimeout) {
      Close();
      return true;
    }
    // A complete peer has nothing to ask for. It is kept only while this side still downloads from
    // it and the configuration does not say otherwise.
    if (host_.PeerIsComplete(*this)) {
      const SessionConfig& config = host_.Config();
      if (host_.AmountLeft() == 0 || config.closeSeedToSeed || config.downloadPaused) {
        Close();
        return true;
      }
    }
    // At most one queued request leaves per pass, and it stays queued while the disk is short of
    // space or the download rate has reached its cap. A cap of 0 means no limit.
    if (!requestQueue_.empty() && !host_.DiskSpacePaused()) {
      const uint32_t cap = host_.DownloadRateCap();
      if (cap == 0 || host_.DownloadRate() < static_cast<double>(cap)) {
        const QueuedRequest r = requestQueue_.front();
        requestQueue_.pop_front();
        SendRequest(r.index, r.begin, r.length);
      }
    }

    if (BufferedBytes() < 4) return true;
    const uint8_t* message = receive_.data() + consumed_;
    const uint32_t length = GetUint32(message);
    // This has to come before the wait for the whole message: one larger than the buffer could
    // never become complete, and the connection would hang until the idle timeout.
    if (length > settings_.maxMessageLength) {
      Write("peer trying to send too much data:" + FormatUnsigned(length));
      Close();
      return true;
    }
    if (BufferedBytes() < 4 + static_cast<size_t>(length)) return true;
    // The handler reads straight from the receive buffer, so the message is consumed only after it
    // returns. A Close inside the handler leaves the buffer intact.
    HandleMessage(message + 4, length);
    Consume(4 + static_cast<size_t>(length));

    if (host_.StorageFailed() || host_.RestartRequested()) return false;
    if (host_.BadPieces(*this) > kMaxBadPieces) {
      Write("Peer sent too many bad pieces");
      // The entry is the text of address and port; AcceptHandshake refuses a later connection that
      // matches it.
      host_.AddDirty(addressText_);
      Close();
      return true;
    }
    if (closed_) return true;
    if (host_.Config().AnyModeFlag()) {
      const uint32_t waiting = host_.WaitingPeerCount();
      if (waiting != 0) {
        // The more peers wait for each allowed place, the shorter the stay. 10 waiting with a
        // limit of 40 give a ratio of 0.25 and 5.75 * 30 = 172 seconds; from five per place on, or
        // with a limit of 0, it is 30 seconds.
        const uint32_t limit = host_.PeerLimit();
        const double ratio = limit == 0 ? 5.0 : std::min(5.0, static_cast<double>(waiting) / limit);
        const uint32_t timeLimit = static_cast<uint32_t>((6.0 - ratio) * 30.0);
        if (bytesUploaded_ > uploadByteCap_ || Elapsed(now, connectionStart_) > timeLimit) {
          // The figures written are the limits, not what the peer used.
          Write("Peer got too many bytes or too long duration: bytes=" + FormatInt64(uploadByteCap_) +
                ", time=" + FormatUnsigned(timeLimit));
          Close();
          return true;
        }
      }
    }
    if (closed_) return true;
  }
}

// Needs a full handshake in the buffer. The peer is registered only after the last check, so each
// refusal leaves the host's records unchanged.
bool PeerConnection::AcceptHandshake(const uint8_t* bytes) {
  Write("processing handshake");
  // The protocol name and the reserved bytes are not examined.
  if (bytes[0] != kProtocolNameLength) return false;
  if (Sha1Digest::FromBytes(bytes + 28).NotEquals(settings_.infoHash)) return false;
  // Built with an explicit length, since a peer id may contain zero bytes.
  std::string id(reinterpret_cast<const char*>(bytes + 48), 20);
  Write("PeerID: " + Printable(id));
  // The connection itself is not counted yet: with a limit of 1 the first finds 0 and passes, the
  // second finds 1 and is refused.
  if (host_.CountPeerId(id) >= settings_.maxConnectionsPerPeerId) {
    Write("already connected to this peer");
    return false;
  }
  if (host_.IsDirty(addressText_)) {
    Write("dirty peer! peer sent bad data before");
    return false;
  }
  peerId_ = std::move(id);
  localPeer_ = host_.IsPeerByDNSSD(peerId_);
  host_.AddSeenPeerId(peerId_);
  // Only a connection opened from the other side by a peer that is not local counts as incoming.
  if (!localPeer_ && !locallyInitiated_) host_.SetIncomingSeen();
  return true;
}

// The message starts at the id byte and length includes it, without the four bytes of the prefix.
// A wrong size, a piece index out of range or an unknown id closes the connection.
void PeerConnection::HandleMessage(const uint8_t* message, uint32_t length) {
  if (length == 0) return;  // keep-alive
  // A negative piece count becomes 0, so that every index is refused; cast directly it would turn
  // into a huge limit.
  const uint32_t numPieces = static_cast<uint32_t>(std::max(settings_.numPieces, 0));
  switch (message[0]) {
    case kChoke:
      Write("recv choke");
      host_.GotChoke(*this);
      return;
    case kUnchoke:
      Write("recv unchoke");
      host_.GotUnchoke(*this);
      return;
    case kInterested:
      Write("recv interested");
      upload_->GotInterested();
      host_.NoteDataArrived();
      return;
    case kNotInterested:
      Write("recv not interested");
      upload_->GotNotInterested();
      return;
    case kHave: {
      // One byte of id and four of index.
      if (length != 5) {
        Write("Invalid size for a have msg:" + FormatUnsigned(length));
        Close();
        return;
      }
      const uint32_t index = GetUint32(message + 1);
      Write("recv have " + FormatUnsigned(index));
      if (index >= numPieces) {
        Write("peer sent a HAVE for a piece > numPieces!");
        Close();
        return;
      }
      host_.GotHave(*this, static_cast<int32_t>(index));
      return;
    }
    case kBitfield: {
      Write("recv bitfield");
      const uint32_t bytes = length - 1;
      // Compared in 64 bits, so that the multiplication cannot wrap. For 10 pieces one byte covers
      // only 8 and is refused; two are enough.
      if (static_cast<uint64_t>(bytes) * 8 < numPieces) {
        Write("bitfield received was too small!");
        Close();
        return;
      }
      // Bytes past the last piece carry nothing; they are not kept.
      const uint32_t used = std::min(bytes, (numPieces + 7) / 8);
      const Bitfield have(static_cast<int32_t>(numPieces), message + 1, static_cast<int32_t>(used));
      Write("peer missing total: " + FormatInt(have.MissingCount()) + " of " + FormatInt(have.Length()));
      host_.GotBitfield(*this, have);
      return;
    }
    case kRequest: {
      // One byte of id and three integers of four bytes.
      if (length != 13) {
        Write("Invalid size for a request msg:" + FormatUnsigned(length));
        Close();
        return;
      }
      const uint32_t index = GetUint32(message + 1);
      const uint32_t begin = GetUint32(message + 5);
      const uint32_t blockLength = GetUint32(message + 9);
      Write("recv request: " + Join3(index, begin, blockLength));
      if (index >= numPieces) {
        Write("Request asked for piece > numPieces:" + FormatUnsigned(index));
        Close();
        return;
      }
      upload_->GotRequest(index, begin, blockLength);
      return;
    }
    case kPiece:
      HandlePiece(message, length);
      return;
    case kCancel: {
      if (length != 13) {
        Write("Invalid size for a cancel msg:" + FormatUnsigned(length));
        Close();
        return;
      }
      const uint32_t index = GetUint32(message + 1);
      const uint32_t begin = GetUint32(message + 5);
      const uint32_t blockLength = GetUint32(message + 9);
      if (index >= numPieces) {
        Write("Cancel index > numPieces:" + FormatUnsigned(index));
        Close();
        return;
      }
      Write("recv cancel: " + Join3(index, begin, blockLength));
      upload_->GotCancel(index, begin, blockLength);
      return;
    }
    default:
      Write("got unknown message");
      Close();
      return;
  }
}

void PeerConnection::HandlePiece(const uint8_t* message, uint32_t length) {
  // The id, index and begin take 9 bytes, so a message of that size carries no data. The test also
  // protects the reads below.
  if (length <= 9) {
    Write("Invalid size for a piece msg:" + FormatUnsigned(length));
    Close();
    return;
  }
  const uint32_t index = GetUint32(message + 1);
  const uint32_t begin = GetUint32(message + 5);
  const uint32_t dataLength = length - 9;
  const std::string text = "recv piece: " + Join3(index, begin, dataLength);
  Write(text);
  host_.SessionLog(text);
  // The time and the byte count cover every block of a valid size, even one that is dropped
  // further down.
  lastPieceReceived_ = Now();
  bytesDownloaded_ += dataLength;
  if (index >= static_cast<uint32_t>(std::max(settings_.numPieces, 0))) {
    Write("Piece msg index > numPieces:" + FormatUnsigned(index));
    Close();
    return;
  }
  // A block reaching past its piece was never requested: dropped like any
  // unrequested block, and the connection stays.
  const int64_t pieceLength = host_.PieceLength(static_cast<int32_t>(index));
  // The sum is made in 64 bits because begin comes from the peer and could wrap 32. In a piece of
  // 32768 bytes, a block of 16384 at 16384 just fits; at 16385 it is dropped.
  if (static_cast<int64_t>(begin) + dataLength > pieceLength) return;
  if (host_.DiskSpacePaused()) return;
  // Other peers hear of the piece only when the host answers true.
  if (host_.GotPiece(*this, static_cast<int32_t>(index), static_cast<int32_t>(begin), static_cast<int32_t>(dataLength),
                     message + 9))
    host_.SendHaveToAll(static_cast<int32_t>(index));
}

void PeerConnection::SendBytes(const void* data, size_t length) {
  if (closed_) return;
  host_.Send(netConn_, data, static_cast<uint32_t>(length));
}

void PeerConnection::SendMessage(uint8_t id, std::initializer_list<uint32_t> values) {
  if (closed_) return;
  const std::vector<uint8_t> bytes = Message(id, values);
  host_.Send(netConn_, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void PeerConnection::SendChoke() {
  Write("sent choke");
  SendMessage(kChoke, {});
}

void PeerConnection::SendUnchoke() {
  Write("sent unchoke");
  SendMessage(kUnchoke, {});
}

void PeerConnection::SendInterested() {
  Write("sent interested");
  SendMessage(kInterested, {});
}

void PeerConnection::SendNotInterested() {
  Write("sent not interested");
  SendMessage(kNotInterested, {});
}

void PeerConnection::SendHave(uint32_t index) {
  Write("sent have: " + FormatUnsigned(index));
  SendMessage(kHave, {index});
}

void PeerConnection::SendBitfield(const std::vector<uint8_t>& packed) {
  Write("sent bitfield");
  if (closed_) return;
  const std::vector<uint8_t> bytes = Message(kBitfield, packed.data(), static_cast<uint32_t>(packed.size()));
  host_.Send(netConn_, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void PeerConnection::SendRequest(uint32_t index, uint32_t begin, uint32_t length) {
  Write("sent request: " + Join3(index, begin, length));
  SendMessage(kRequest, {index, begin, length});
}

void PeerConnection::SendCancel(uint32_t index, uint32_t begin, uint32_t length) {
  Write("sent cancel: " + Join3(index, begin, length));
  SendMessage(kCancel, {index, begin, length});
}

// Header and data go out as two sends, so the block need not be copied behind its header. The
// prefix counts id, index, begin and data: 16384 bytes give 16393.
void PeerConnection::SendPiece(uint32_t index, uint32_t begin, const uint8_t* data, uint32_t length) {
  Write("sent piece: " + Join3(index, begin, length));
  bytesUploaded_ += length;
  uint8_t header[13];
  PutUint32(header, length + 9);
  header[4] = kPiece;
  PutUint32(header + 5, index);
  PutUint32(header + 9, begin);
  SendBytes(header, sizeof header);
  SendBytes(data, length);
  host_.AccountUpload(static_cast<int32_t>(length), localPeer_);
  host_.SessionLog("sent piece " + Join3(index, begin, length) + " to " + addressText_);
}

void PeerConnection::SendHandshake() {
  Write("sent handshake");
  const std::vector<uint8_t> bytes = Handshake(settings_.infoHash, settings_.peerId);
  SendBytes(bytes.data(), bytes.size());
}

// Nothing is sent here: Step takes requests from the front when disk space and the rate cap allow.
void PeerConnection::QueueRequest(uint32_t index, uint32_t begin, uint32_t length) {
  requestQueue_.push_back({index, begin, length});
}

void PeerConnection::Close() {
  if (closed_) return;
  // Set before the host is called, so that a Close coming back from there returns at once and
  // nothing more is sent.
  closed_ = true;
  Write("closing connection...");
  if (!host_.IsConnectionClosed(netConn_))
    Write("closed m_hNetConn");
  else
    Write("connection was already closed");
  host_.RequestClose(netConn_);
}

// While uploads are throttled the answer is false even with an empty queue. A queue size the host
// cannot tell (UINT64_MAX, see GetInfo) is not 0 either and counts as unflushed.
bool PeerConnection::IsFlushed() {
  if (host_.UploadThrottled()) return false;
  return host_.QueuedBytes(netConn_) == 0;
}

ConnectionInfo PeerConnection::GetInfo() {
  ConnectionInfo info;
  info.address = addressText_;
  // Before the handshake is accepted peerId_ is empty and nothing is copied.
  std::memcpy(info.peerId.data(), peerId_.data(), std::min(peerId_.size(), info.peerId.size()));
  info.locallyInitiated = locallyInitiated_;
  const PeerDownloadFacts facts = host_.DownloadFacts(*this);
  info.peerChokesUs = facts.choked;
  info.weChokePeer = upload_->IsChoked();
  info.weAreInterested = facts.interested;
  info.peerIsInterested = upload_->IsInterested();
  info.bytesUploaded = bytesUploaded_;
  info.uploadRate = upload_->GetRate();
  info.bytesDownloaded = bytesDownloaded_;
  info.downloadRate = facts.rate;
  info.completion = facts.fraction;
  info.secondsConnected = SecondsConnected();
  info.startTime = connectionStart_;
  info.queuedUploadRequests = static_cast<uint32_t>(upload_->BufferedRequests());
  info.outstandingRequests = facts.activeRequests;
  info.badPieces = facts.badPieces;
  info.localPeer = localPeer_ ? 1 : 0;
  const uint64_t queued = host_.QueuedBytes(netConn_);
  // UINT64_MAX stands for no figure; cast directly it would show as -1.
  info.queuedSendBytes = queued == UINT64_MAX ? 0 : static_cast<int64_t>(queued);
  return info;
}

bool PeerConnection::IsPrivateAddress() const {
  const uint32_t a = remoteAddress_;
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}
