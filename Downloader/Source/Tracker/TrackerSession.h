#pragma once
// What the tracker client asks of its engine object: the download's identity,
// the figures an announce carries, the status record, the session's flags and
// marks, its logs, its queue of peers to connect and its HTTP direct
// download. The engine object implements it; tests give a recording one.
//
// Threads: the calls marked "session thread" come from the engine object's
// own thread (TrackerClient::Announce builds the announce address there, so
// the figures are read where they are written); the others come from a
// request thread of the tracker client and must be safe against the session
// thread (atomics, or the lock the call names).

#include <cstdint>
#include <string>
#include <vector>

#include "LoadResponse.h"

struct DownloadStatus;

class TrackerSession {
 public:
  virtual ~TrackerSession() = default;

  // --- Session thread --------------------------------------------------------
  // The 20 bytes of the info hash.
  virtual std::string InfoHash() const = 0;
  // The peer id (its first 20 bytes are sent) and the announce key (its first
  // 8 bytes are sent).
  virtual std::string PeerId() const = 0;
  virtual std::string AnnounceKey() const = 0;
  virtual uint16_t ListenPort() const = 0;
  // No incoming connection came for a long time: the announce carries
  // "&shroud=1".
  virtual bool NoIncomingRaised() const = 0;
  // Bytes of pieces stored from HTTP direct download.
  virtual uint64_t HttpDirectBytes() const = 0;
  // The Connecter's counts, for the announce interval.
  virtual uint32_t CountConnections() = 0;
  virtual uint32_t CountInterested() = 0;

  // The status record. The session thread reads its figures and sets the
  // peaks back; the request thread only adds and removes notices, sets the
  // tracker's address for this peer and counts tracker failures, which the
  // record guards with its own lock.
  virtual DownloadStatus& Status() = 0;

  // --- Request thread ----------------------------------------------------------
  // A text for the session's log callback.
  virtual void LogCallback(const std::string& text) = 0;
  // One line for the engine object's own log file.
  virtual void LogFile(const std::string& line) = 0;
  // The session's control flag: peer traffic is on.
  virtual bool ControlFlag() const = 0;
  // The session asked the engine object to stop.
  virtual bool StopRequested() const = 0;
  // Ends the engine object's run loop (a tracker that does not know the
  // download while the first announce is delayed).
  virtual void SetStopLoop() = 0;
  // The "completed" announce: owed once the download completed, in flight
  // once sent.
  virtual bool CompletionInFlight() const = 0;
  virtual void ClearCompletionOwed() = 0;
  virtual void ClearCompletionInFlight() = 0;
  // Appends to the end of the queue of peers to connect, under the engine
  // object's peer-queue lock.
  virtual void QueuePeers(const std::vector<PeerEntry>& peers) = 0;
  // The tracker refused the key: a new peer id and key are to be made from
  // the configuration's download folder, on the session thread at its next
  // step (the announce address reads them there).
  virtual void RenewPeerIdAndKey() = 0;
  // The tracker's server list for HTTP direct download (HttpDirectDownloader::SetServerList).
  virtual void SetDirectServerList(std::vector<ServerEntry> servers) = 0;
  // The tracker's threshold: HttpDirectDownloader::SetLimit(threshold), and
  // the engine object's direct-download threshold =
  // HttpDirectDownloader::ClampThreshold(threshold).
  virtual void SetDirectDownloadLimit(uint32_t threshold) = 0;
};
