#pragma once
// The download side of a session: which blocks each peer is asked for, the
// requests outstanding per peer, the data that comes back, and the moves of
// requests from one peer to another when a peer chokes this side or goes.
// One PieceDownloader per session holds the session-wide limits and every
// PeerDownload; one PeerDownload per connection holds what its peer has,
// whether the peer chokes this side, whether this side said it is
// interested, and the requests sent to it. Blocks are handed out by the
// piece state, pieces chosen by the picker, requests carried by the peer's
// connection.
//
// No lock of its own. Everything reached through a connection runs under the
// Connecter's lock; the calls the engine object makes from outside a
// connection (RequestPieceAgain, CountBadPiece, UpdateTimeLeft, the limit
// setters) take that lock themselves once the Connecter has handed it over
// (SetGuard), because the glue's worker thread adds downloads under it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Bitfield.h"
#include "RateMeasure.h"
#include "storagewrapper/StorageWrapperSession.h"

namespace Corvane {
class Mutex;
}
class PeerConnection;
class PeerSetSession;
class PiecePicker;
class StorageWrapper;
class PieceDownloader;

// One block asked of a peer. Sets of them are ordered by (index, begin); the
// length takes no part in the order, so one (index, begin) is held once.
struct BlockRequest {
  int32_t index = 0;
  int32_t begin = 0;
  int32_t length = 0;
};
struct ByPosition {
  bool operator()(const BlockRequest& a, const BlockRequest& b) const {
    return a.index != b.index ? a.index < b.index : a.begin < b.begin;
  }
};
using RequestSet = std::set<BlockRequest, ByPosition>;

// The session's download measures; any may be null.
struct DownloadMeasures {
  RateMeasure* all = nullptr;             // every downloaded byte
  RateMeasure* fromPeers = nullptr;       // bytes from peers
  RateMeasure* fromLocalPeers = nullptr;  // bytes from peers local discovery knows
  RateMeasure* whileFast = nullptr;       // bytes while "[DownloaderFast]" is in force
  TimeLeftEstimator* timeLeft = nullptr;
};

struct DownloadLimits {
  uint32_t requestBacklog = 5;  // requests outstanding per peer
  int32_t maxRequests = 200;    // requests outstanding over all peers
  double ratePeriod = 20;       // seconds, for each peer's download rate
  int32_t snubTime = 30;        // seconds without a block before a peer counts as snubbed
};

class PeerDownload {
 public:
  PeerDownload(PieceDownloader& downloader, PeerConnection& connection, SenderToken token);
  PeerDownload(const PeerDownload&) = delete;
  PeerDownload& operator=(const PeerDownload&) = delete;

  void GotChoke();
  void GotUnchoke();
  // index lies below the piece count.
  void GotHave(int32_t index);
  // Only the difference to what the peer had before reaches the picker.
  void GotBitfield(const Bitfield& have);
  // A block inside its piece; taken only when a request of that (index,
  // begin) and length is active. True when the piece is now complete.
  bool GotPiece(int32_t index, int32_t begin, int32_t length, const uint8_t* data);
  // The connection goes: the picker forgets the peer's pieces, the requests
  // go to other peers. Once only.
  void Lost();
  // Hints are taken from the back; a hint the peer cannot serve is skipped.
  void RequestMore(std::vector<int32_t> hints);
  void FixEndgame();
  void LetGo();
  void RequestWholePiece(int32_t index);
  bool HasWanted(int32_t index) const;
  bool IsSnubbed() const;

  bool IsChoked() const { return choked_; }
  bool IsInterested() const { return interested_; }
  uint32_t ActiveCount() const { return static_cast<uint32_t>(active_.size()); }
  uint32_t BadPieces() const { return badPieces_; }
  // Whole bytes per second.
  double GetRate();
  bool PeerIsComplete() const { return have_.MissingCount() == 0; }
  double Fraction() const;
  SenderToken Token() const { return token_; }
  PeerConnection& Connection() { return connection_; }
  const RequestSet& ActiveRequests() const { return active_; }
  const Bitfield& Have() const { return have_; }
  int32_t ExampleInterest() const { return exampleInterest_; }
  uint32_t LastPieceTime() const { return lastPieceTime_; }
  RateMeasure& DownloadRate() { return rate_; }

 private:
  friend class PieceDownloader;
  void SetInterested();
  void SetNotInterested();
  bool HasAnyOf(const std::vector<int32_t>& pieces) const;

  PieceDownloader& downloader_;
  PeerConnection& connection_;
  SenderToken token_;
  bool choked_ = true;
  bool interested_ = false;
  bool lost_ = false;
  RequestSet active_;
  RateMeasure rate_;
  Bitfield have_;
  uint32_t lastPieceTime_;
  int32_t exampleInterest_ = -1;
  uint32_t badPieces_ = 0;
};

class PieceDownloader {
 public:
  // A raw 32-bit random value for the shuffles.
  using RandomSource = std::function<uint32_t()>;

  PieceDownloader(PeerSetSession& session, StorageWrapper& storage, PiecePicker& picker, const DownloadLimits& limits,
                  int32_t numPieces, const DownloadMeasures& measures);
  ~PieceDownloader();
  PieceDownloader(const PieceDownloader&) = delete;
  PieceDownloader& operator=(const PieceDownloader&) = delete;

  PeerDownload* MakeDownload(PeerConnection& connection);
  // Gives back the download's requests first when the connection did not.
  void DeleteDownload(PeerDownload* download);
  void SetRequestBacklog(uint32_t backlog);
  void SetMaxRequests(uint32_t maxRequests);
  // Bytes that came by other means (HTTP direct, streaming).
  void UpdateTimeLeft(int32_t bytes);
  bool IsDownloadAllowed() const;
  // The piece was had and is broken: the first download takes every block.
  void RequestPieceAgain(int32_t index);
  int32_t TotalActive() const;
  // The downloads whose peer does not choke this side, in creation order.
  std::vector<PeerDownload*> UnchokedDownloads() const;
  // The piece state found a bad block of this peer; a peer that is gone is
  // no harm.
  void CountBadPiece(SenderToken sender);
  PeerDownload* Find(SenderToken token) const;

  // The Connecter's lock, taken by the calls from outside a connection.
  void SetGuard(Corvane::Mutex* guard) { guard_ = guard; }
  void SetRandomSource(RandomSource random);

  uint32_t RequestBacklog() const { return backlog_; }
  int32_t MaxRequests() const { return maxRequests_; }
  int32_t NumPieces() const { return numPieces_; }
  const RequestSet& EndgameRequests() const { return endgame_; }
  std::vector<PeerDownload*> Downloads() const;
  StorageWrapper& Storage() { return storage_; }
  PiecePicker& Picker() { return picker_; }

 private:
  friend class PeerDownload;
  template <class T>
  void Shuffle(std::vector<T>& list);
  uint32_t Now() const;
  void CountDownloaded(int32_t bytes, bool localPeer);

  PeerSetSession& session_;
  StorageWrapper& storage_;
  PiecePicker& picker_;
  uint32_t backlog_;
  int32_t maxRequests_;
  double ratePeriod_;
  int32_t numPieces_;
  DownloadMeasures measures_;
  int32_t snubTime_;
  // Creation order; the token names a download to the piece state.
  std::map<SenderToken, std::unique_ptr<PeerDownload>> downloads_;
  SenderToken nextToken_ = 1;
  RequestSet endgame_;
  RandomSource random_;
  Corvane::Mutex* guard_ = nullptr;
};
