#pragma once
// What one peer connection needs of the rest of its download: the settings
// and bookkeeping of the session's connection set, the session's state and
// log, the choker, the piece state and the connection's download side. The
// Connecter implements it for its connections; tests implement it with
// recording doubles.
//
// Every call comes under the Connecter's lock: DataReceived's on the glue's
// worker thread, all others from the session thread.

#include <cstdint>
#include <string>
#include <vector>

#include "Bitfield.h"
#include "Glue/Conn-test.h"
#include "Sha1Digest.h"

class PeerConnection;
class PeerDownload;  // the download side of one connection
struct SessionConfig;

// Fixed for the life of the connection set.
struct PeerWireSettings {
  Sha1Digest infoHash;
  std::string peerId;  // this side's 20 bytes
  int32_t numPieces = 0;
  uint32_t keepAliveInterval = 40;  // seconds
  uint32_t idleTimeout = 60;        // seconds
  uint32_t noPieceTimeout = 300;    // seconds
  // The longest message accepted and the longest request served.
  uint32_t maxMessageLength = 0x20000;
  uint32_t maxConnectionsPerPeerId = 1;
  double ratePeriod = 20;  // seconds, for each connection's upload rate
  double rateFudge = 5;

  // The values of a session's configuration; identity and piece count stay
  // the caller's to fill in.
  static PeerWireSettings FromConfig(const SessionConfig& config);
};

// What the download side reports of one connection.
struct PeerDownloadFacts {
  bool choked = true;         // the peer chokes this side
  bool interested = false;    // this side has told the peer it is interested
  bool peerComplete = false;  // the peer has every piece
  double fraction = 0;        // of all pieces the peer has
  double rate = 0;            // whole bytes per second
  uint32_t activeRequests = 0;
  uint32_t badPieces = 0;
};

class PeerWireHost {
 public:
  virtual ~PeerWireHost() = default;

  // --- The connection set (Connecter) ----------------------------------------
  virtual const PeerWireSettings& WireSettings() const = 0;
  // Where this side listens: a connection on another local port was made by
  // this side.
  virtual uint16_t ListenPort() const = 0;
  // The most connections (maxAllowIn now) and the peer limit of the upload
  // share rule (Connecter::GetPeerLimit).
  virtual uint32_t MaxConnections() const = 0;
  virtual uint32_t PeerLimit() const = 0;
  // Peers whose handshake was accepted and whose connection still exists.
  virtual uint32_t SeenPeerIdCount() const = 0;
  virtual void AddSeenPeerId(const std::string& peerId) = 0;
  virtual void RemoveSeenPeerId(const std::string& peerId) = 0;
  // Connections of the set that carry this peer id (a connection whose
  // handshake is being checked has none yet).
  virtual uint32_t CountPeerId(const std::string& peerId) const = 0;
  // Address texts ("a.b.c.d:port") of peers that sent bad pieces.
  virtual bool IsDirty(const std::string& addressText) const = 0;
  virtual void AddDirty(const std::string& addressText) = 0;
  // A connection this side did not make, to a peer local discovery does not
  // know, was accepted.
  virtual void SetIncomingSeen() = 0;
  // While set no piece goes out (upload rate limit).
  virtual bool UploadThrottled() const = 0;
  // 0: no cap on the session's download rate.
  virtual uint32_t DownloadRateCap() const = 0;
  // Piece data sent; localPeer when the peer is known by local discovery.
  virtual void AccountUpload(int32_t bytes, bool localPeer) = 0;
  // A have for the piece on every connection of the set, the caller's too.
  virtual void SendHaveToAll(int32_t index) = 0;

  // --- The session -----------------------------------------------------------
  virtual const SessionConfig& Config() const = 0;
  virtual bool SessionStopping() const = 0;
  virtual bool LocalPeersChanged() const = 0;
  virtual bool IsPeerByDNSSD(const std::string& peerId) = 0;
  // Downloading paused for lack of disk space.
  virtual bool DiskSpacePaused() const = 0;
  // The session's download rate, bytes per second.
  virtual double DownloadRate() = 0;
  // Peers queued to be connected.
  virtual uint32_t WaitingPeerCount() const = 0;
  // A peer said it is interested.
  virtual void NoteDataArrived() = 0;
  // One line (without its line end) for the session's log.
  virtual void SessionLog(const std::string& line) = 0;

  // --- The choker ------------------------------------------------------------
  // The handshake was accepted.
  virtual void ConnectionMade(PeerConnection& connection) = 0;
  // The peer's interest changed.
  virtual void InterestChanged(PeerConnection& connection) = 0;

  // --- The piece state -------------------------------------------------------
  virtual int64_t AmountLeft() const = 0;
  virtual int64_t TotalLength() const = 0;
  // 0 outside the download.
  virtual int32_t PieceLength(int32_t index) const = 0;
  // This side's pieces, packed 8 a byte, piece 0 in the most significant bit.
  virtual std::vector<uint8_t> HaveBytes() const = 0;
  // A block of a had piece for uploading; false when it cannot be given (it
  // checks the range itself).
  virtual bool GetPiece(int32_t index, int32_t begin, int32_t length, void* out) = 0;
  virtual bool StorageFailed() const = 0;
  virtual bool RestartRequested() const = 0;

  // --- The connection's download side ----------------------------------------
  // Made when the connection is made, handed back when it is destroyed.
  virtual PeerDownload* MakeDownload(PeerConnection& connection) = 0;
  virtual void LoseConnection(PeerConnection& connection) = 0;
  virtual void GotChoke(PeerConnection& connection) = 0;
  virtual void GotUnchoke(PeerConnection& connection) = 0;
  // index is below the piece count.
  virtual void GotHave(PeerConnection& connection, int32_t index) = 0;
  // A bitfield of the piece count; a later one replaces the earlier.
  virtual void GotBitfield(PeerConnection& connection, const Bitfield& have) = 0;
  // A block lying inside its piece; true when the piece is now complete.
  // data lives only for the call.
  virtual bool GotPiece(PeerConnection& connection, int32_t index, int32_t begin, int32_t length,
                        const uint8_t* data) = 0;
  virtual bool PeerIsComplete(const PeerConnection& connection) = 0;
  virtual uint32_t BadPieces(const PeerConnection& connection) = 0;
  virtual PeerDownloadFacts DownloadFacts(const PeerConnection& connection) = 0;

  // --- Clock and socket ------------------------------------------------------
  // Seconds of the core monotonic clock.
  virtual uint32_t NowSeconds() const;
  // The connection's socket in the glue. Only harnesses without sockets
  // replace these.
  virtual bool ConnectionAddresses(uint32_t netConn, NetAddressPair* out);
  virtual bool IsConnectionClosed(uint32_t netConn);
  virtual void Send(uint32_t netConn, const void* data, uint32_t length);
  // Bytes the glue still holds to send; all bits set for a connection that
  // is gone.
  virtual uint64_t QueuedBytes(uint32_t netConn);
  virtual void RequestClose(uint32_t netConn);
};
