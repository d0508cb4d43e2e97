/*
 * Decides which blocks to ask of which peer and takes in the blocks that arrive. Haves, bitfields
 * and unchokes lead to interest or to RequestMore, which reserves blocks in the storage, notes
 * them in active_ and queues them on the connection; GotPiece takes them out, stores the data and
 * asks for more. A choke or a lost peer gives its blocks back through LetGo, which offers them to
 * the others. In end game the open blocks are pooled in endgame_ and FixEndgame asks them of
 * several peers. The downloads share one PieceDownloader, so a call on one can send messages for
 * others.
 */
#include "PieceDownloader.h"

#include <algorithm>
#include <optional>

#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Time.h"
#include "PeerConnection.h"
#include "PeerSetSession.h"
#include "PiecePicker.h"
#include "Random.h"
#include "SessionConfig.h"
#include "storagewrapper.h"

namespace {

// Holds the Connecter's lock when one was handed over.
class Guard {
 public:
  explicit Guard(Corvane::Mutex* mutex) : mutex_(mutex) {
    if (mutex_) Corvane::Mutex::Enter(*mutex_);
  }
  ~Guard() {
    if (mutex_) Corvane::Mutex::Leave(*mutex_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Corvane::Mutex* mutex_;
};

uint32_t CoreSeconds() { return static_cast<uint32_t>(Corvane::Time::GetSeconds()); }

}  // namespace

// --- PeerDownload --------------------------------------------------------------

PeerDownload::PeerDownload(PieceDownloader& downloader, PeerConnection& connection, SenderToken token)
    : downloader_(downloader),
      connection_(connection),
      token_(token),
      rate_(downloader.ratePeriod_, 1.0),
      have_(std::max(downloader.numPieces_, 0)),
      // From creation, not 0: on a clock counting from boot a peer would
      // otherwise be snubbed before it could send anything.
      lastPieceTime_(downloader.Now()) {}

void PeerDownload::SetInterested() {
  interested_ = true;
  connection_.SendInterested();
}

void PeerDownload::SetNotInterested() {
  interested_ = false;
  connection_.SendNotInterested();
}

// Looks at what the peer has, not at what is still to be requested: RequestMore passes pieces
// whose last free block has just been taken, for which HasWanted would be false.
bool PeerDownload::HasAnyOf(const std::vector<int32_t>& pieces) const {
  for (int32_t p : pieces) {
    if (p >= 0 && p < have_.Length() && have_.Get(p)) return true;
  }
  return false;
}

double PeerDownload::GetRate() { return static_cast<double>(static_cast<int64_t>(rate_.GetRate(0))); }

double PeerDownload::Fraction() const {
  if (downloader_.numPieces_ <= 0) return 1.0;
  return 1.0 - static_cast<double>(have_.MissingCount()) / downloader_.numPieces_;
}

bool PeerDownload::HasWanted(int32_t index) const {
  return index >= 0 && index < have_.Length() && have_.Get(index) && downloader_.storage_.HasRequests(index);
}

// The unsigned difference stays right when the clock wraps, and the cast makes it comparable with
// the signed limit. With a limit of 30, a peer is not yet snubbed 30 seconds after its last block,
// but is after 31.
bool PeerDownload::IsSnubbed() const {
  return static_cast<int32_t>(downloader_.Now() - lastPieceTime_) > downloader_.snubTime_;
}

// A repeated choke changes nothing. choked_ is set before LetGo so that UnchokedDownloads leaves
// this peer out when the blocks are offered round.
void PeerDownload::GotChoke() {
  if (choked_) return;
  choked_ = true;
  LetGo();
}

void PeerDownload::GotUnchoke() {
  if (!choked_) return;
  choked_ = false;
  if (interested_) RequestMore({});
}

// A repeated have is dropped, since the picker would count the peer twice for the piece. Outside
// end game, a new one is requested at once from an unchoked peer; a choking peer is told of this
// side's interest, so that it may unchoke.
void PeerDownload::GotHave(int32_t index) {
  if (index < 0 || index >= have_.Length() || have_.Get(index)) return;
  have_.Set(index, true);
  PiecePicker& picker = downloader_.picker_;
  picker.GotHave(index);
  if (picker.AmIComplete() && PeerIsComplete()) {
    connection_.Close();
    return;
  }
  StorageWrapper& storage = downloader_.storage_;
  if (storage.IsEndgame()) {
    FixEndgame();
    return;
  }
  if (!storage.HasRequests(index) || !downloader_.IsDownloadAllowed()) return;
  if (!choked_)
    RequestMore({index});
  else if (!interested_)
    SetInterested();
}

void PeerDownload::GotBitfield(const Bitfield& have) {
  // A repeated bitfield replaces the earlier one: the picker hears only what
  // changed, so its counts stay those of one bitfield per peer.
  PiecePicker& picker = downloader_.picker_;
  const int32_t count = have_.Length();
  // Pieces beyond a shorter bitfield count as missing and bits beyond the piece count are ignored:
  // for 12 pieces, a bitfield of 8 clears pieces 8 to 11.
  const int32_t given = std::min(have.Length(), count);
  for (int32_t i = 0; i < count; ++i) {
    const bool now = i < given && have.Get(i);
    if (now == have_.Get(i)) continue;
    have_.Set(i, now);
    if (now)
      picker.GotHave(i);
    else
      picker.LostHave(i);
  }
  if (picker.AmIComplete() && PeerIsComplete()) {
    connection_.Log().Write("closing cuz i'm a seed and so is this guy");
    connection_.Close();
    return;
  }
  if (!downloader_.IsDownloadAllowed()) return;
  StorageWrapper& storage = downloader_.storage_;
  if (storage.IsEndgame()) {
    for (const BlockRequest& r : downloader_.endgame_) {
      if (have_.Get(r.index)) {
        if (!interested_) SetInterested();
        return;
      }
    }
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (have_.Get(i) && storage.HasRequests(i)) {
      if (!interested_) SetInterested();
      return;
    }
  }
}

// Returns true just when this block completed a piece the storage now has. A block not asked of
// this peer is dropped before it is counted or stored, but it has already renewed lastPieceTime_
// and so keeps the peer from being snubbed.
bool PeerDownload::GotPiece(int32_t index, int32_t begin, int32_t length, const uint8_t* data) {
  PieceDownloader& d = downloader_;
  lastPieceTime_ = d.Now();
  // The set finds a request by index and begin, so the length here is a filler and the real one is
  // compared below.
  const auto found = active_.find(BlockRequest{index, begin, 0});
  // A block of the right place but another length was not asked for: a peer
  // answering 16 KiB with 128 KiB would otherwise be copied past its block.
  if (found == active_.end() || found->length != length) return false;

  rate_.Update(length);
  d.CountDownloaded(length, connection_.IsLocalPeer());
  active_.erase(found);
  StorageWrapper& storage = d.storage_;
  PiecePicker& picker = d.picker_;
  const bool endgame = storage.IsEndgame();
  // Taken out of the pool before the others run FixEndgame, or they would ask for this block
  // again.
  if (endgame) d.endgame_.erase(BlockRequest{index, begin, 0});

  if (storage.PieceCameIn(index, begin, data, length, false, token_)) {
    if (storage.RestartRequested()) return false;
    const bool whole = storage.HavePiece(index);
    if (whole) picker.Complete(index);
    if (endgame) {
      for (PeerDownload* other : d.Downloads()) {
        if (other == this || !other->interested_) continue;
        if (other->choked_) {
          other->FixEndgame();
          continue;
        }
        const auto duplicate = other->active_.find(BlockRequest{index, begin, 0});
        if (duplicate == other->active_.end()) continue;
        const BlockRequest r = *duplicate;
        other->active_.erase(duplicate);
        other->connection_.SendCancel(static_cast<uint32_t>(r.index), static_cast<uint32_t>(r.begin),
                                      static_cast<uint32_t>(r.length));
        other->FixEndgame();
      }
    }
    RequestMore({});
    if (picker.AmIComplete()) {
      for (PeerDownload* other : d.Downloads()) {
        if (other->PeerIsComplete()) other->connection_.Close();
      }
    }
    return whole;
  }

  // The piece failed its check or could not be stored. Bad senders are
  // counted by the piece state (CountBadPiece), not here.
  if (storage.RestartRequested()) return false;
  if (!storage.IsEndgame()) {
    picker.Bump(index);
    // The failed piece is offered to the unchoked peers as a hint, in random order so that the
    // first in the map is not favoured.
    std::vector<PeerDownload*> unchoked = d.UnchokedDownloads();
    d.Shuffle(unchoked);
    for (PeerDownload* other : unchoked) other->RequestMore({index});
    return false;
  }
  // In end game requests come from the pool, not the storage, so the failed piece's blocks are
  // moved into endgame_ before FixEndgame runs on the downloads.
  while (storage.HasRequests(index)) {
    const PieceRequest r = storage.NewRequest(index);
    if (r.length <= 0) break;
    d.endgame_.insert(BlockRequest{index, r.begin, r.length});
  }
  for (PeerDownload* other : d.Downloads()) other->FixEndgame();
  return false;
}

// lost_ keeps a second call from taking this peer's pieces out of the picker's counts twice. The
// counts go down before LetGo, so the other peers choose pieces without this peer in them.
void PeerDownload::Lost() {
  if (lost_) return;
  lost_ = true;
  PiecePicker& picker = downloader_.picker_;
  for (int32_t i = 0; i < have_.Length(); ++i) {
    if (have_.Get(i)) picker.LostHave(i);
  }
  LetGo();
}

// Asks for blocks until the peer's backlog or the shared limit is full. Hints are taken from the
// back, one block each, and after the last of them the picker chooses; if none of the hints left
// is wanted, the loop ends without the picker. With hints {4, 9}, both wanted, and room for three,
// piece 9 is asked first, then 4, then the picker's choice.
void PeerDownload::RequestMore(std::vector<int32_t> hints) {
  PieceDownloader& d = downloader_;
  if (connection_.IsClosed()) return;
  if (!d.IsDownloadAllowed()) {
    SetNotInterested();
    return;
  }
  if (active_.size() >= d.backlog_ || d.TotalActive() >= d.maxRequests_) return;
  StorageWrapper& storage = d.storage_;
  PiecePicker& picker = d.picker_;
  if (storage.IsEndgame()) {
    FixEndgame();
    return;
  }

  // Pieces whose last free block this call takes; other peers may have been interested for their
  // sake.
  std::vector<int32_t> lostInterest;
  const auto wanted = [this](int32_t piece) { return HasWanted(piece); };
  while (active_.size() < d.backlog_) {
    if (d.TotalActive() >= d.maxRequests_) break;
    int32_t piece = -1;
    if (!hints.empty()) {
      while (!hints.empty()) {
        const int32_t hint = hints.back();
        hints.pop_back();
        if (HasWanted(hint)) {
          piece = hint;
          break;
        }
      }
      if (piece < 0) break;
    } else {
      piece = picker.Next(wanted, PeerIsComplete());
      if (piece < 0) break;
    }
    const PieceRequest r = storage.NewRequest(piece);
    if (r.length <= 0) break;
    if (!interested_) SetInterested();
    exampleInterest_ = piece;
    picker.Requested(piece, PeerIsComplete());
    active_.insert(BlockRequest{piece, r.begin, r.length});
    connection_.QueueRequest(static_cast<uint32_t>(piece), static_cast<uint32_t>(r.begin),
                             static_cast<uint32_t>(r.length));
    if (!storage.HasRequests(piece)) lostInterest.push_back(piece);
  }
  if (active_.empty() && interested_) SetNotInterested();

  if (!lostInterest.empty()) {
    // Just idle, interested peers that have an exhausted piece matter here. One whose example
    // piece has run out gets another from the picker, or loses interest if there is none.
    for (PeerDownload* other : d.Downloads()) {
      if (!other->active_.empty() || !other->interested_) continue;
      if (other->exampleInterest_ != -1 && storage.HasRequests(other->exampleInterest_)) continue;
      if (!other->HasAnyOf(lostInterest)) continue;
      const auto otherWanted = [other](int32_t p) { return other->HasWanted(p); };
      const int32_t next = picker.Next(otherWanted, other->PeerIsComplete());
      if (next == -1)
        other->SetNotInterested();
      else
        other->exampleInterest_ = next;
    }
  }

  // Taking the last free block can start the end game. The pool is filled from the open requests
  // of all downloads before the first FixEndgame, which reads it.
  if (storage.IsEndgame()) {
    const std::vector<PeerDownload*> all = d.Downloads();
    for (PeerDownload* other : all) d.endgame_.insert(other->active_.begin(), other->active_.end());
    for (PeerDownload* other : all) other->FixEndgame();
  }
}

void PeerDownload::FixEndgame() {
  PieceDownloader& d = downloader_;
  std::vector<BlockRequest> wanted;
  for (const BlockRequest& r : d.endgame_) {
    if (r.index >= 0 && r.index < have_.Length() && have_.Get(r.index) && active_.find(r) == active_.end())
      wanted.push_back(r);
  }
  if (interested_ && active_.empty() && wanted.empty()) {
    SetNotInterested();
    return;
  }
  if (!interested_ && !wanted.empty()) SetInterested();
  if (choked_) return;
  d.Shuffle(wanted);
  // Signed, because SetRequestBacklog can lower the limit below what is open: a backlog of 5 with
  // 8 open gives -3, and nothing is sent.
  const int64_t room = std::min<int64_t>(static_cast<int64_t>(d.backlog_) - static_cast<int64_t>(active_.size()),
                                         static_cast<int64_t>(d.maxRequests_) - d.TotalActive());
  const size_t n = room > 0 ? std::min(wanted.size(), static_cast<size_t>(room)) : 0;
  for (size_t i = 0; i < n; ++i) {
    const BlockRequest& r = wanted[i];
    active_.insert(r);
    // End-game requests go out at once, not through the connection's queue.
    connection_.SendRequest(static_cast<uint32_t>(r.index), static_cast<uint32_t>(r.begin),
                            static_cast<uint32_t>(r.length));
  }
}

void PeerDownload::LetGo() {
  PieceDownloader& d = downloader_;
  if (active_.empty()) return;
  StorageWrapper& storage = d.storage_;
  // In end game the blocks stay in endgame_ for other peers, so nothing goes back to the storage.
  if (storage.IsEndgame()) {
    active_.clear();
    return;
  }
  std::vector<int32_t> lost;
  for (const BlockRequest& r : active_) {
    storage.RequestLost(r.index, r.begin, r.length);
    if (std::find(lost.begin(), lost.end(), r.index) == lost.end()) lost.push_back(r.index);
  }
  // Cleared before the others ask, so TotalActive no longer counts these requests against the
  // shared limit.
  active_.clear();

  std::vector<PeerDownload*> unchoked = d.UnchokedDownloads();
  d.Shuffle(unchoked);
  for (PeerDownload* other : unchoked) {
    if (other != this) other->RequestMore(lost);
  }
  const bool allowed = d.IsDownloadAllowed();
  // Unchoked peers were handled above; these may now have a reason for interest, since the storage
  // has free blocks again.
  for (PeerDownload* other : d.Downloads()) {
    if (other == this || !other->choked_ || other->interested_) continue;
    if (!allowed) {
      other->SetNotInterested();
      continue;
    }
    for (int32_t p : lost) {
      if (other->HasWanted(p)) {
        other->SetInterested();
        break;
      }
    }
  }
}

void PeerDownload::RequestWholePiece(int32_t index) {
  PieceDownloader& d = downloader_;
  StorageWrapper& storage = d.storage_;
  d.picker_.Uncomplete(index);
  while (storage.HasRequests(index)) {
    const PieceRequest r = storage.NewRequest(index);
    if (r.length <= 0) break;
    d.picker_.Requested(index, PeerIsComplete());
    active_.insert(BlockRequest{index, r.begin, r.length});
    connection_.QueueRequest(static_cast<uint32_t>(index), static_cast<uint32_t>(r.begin),
                             static_cast<uint32_t>(r.length));
  }
}

// --- PieceDownloader -----------------------------------------------------------

PieceDownloader::PieceDownloader(PeerSetSession& session, StorageWrapper& storage, PiecePicker& picker,
                                 const DownloadLimits& limits, int32_t numPieces, const DownloadMeasures& measures)
    : session_(session),
      storage_(storage),
      picker_(picker),
      backlog_(limits.requestBacklog),
      maxRequests_(limits.maxRequests),
      ratePeriod_(limits.ratePeriod),
      numPieces_(numPieces),
      measures_(measures),
      snubTime_(limits.snubTime),
      random_([] { return DownloaderRandom::Instance().Next(); }) {}

PieceDownloader::~PieceDownloader() = default;

uint32_t PieceDownloader::Now() const { return CoreSeconds(); }

void PieceDownloader::SetRandomSource(RandomSource random) {
  random_ = random ? std::move(random) : RandomSource([] { return DownloaderRandom::Instance().Next(); });
}

// Fisher-Yates from the back: for three entries, slot 2 is swapped with one of 0 to 2, then slot 1
// with 0 or 1. Lists of none or one stay as they are.
template <class T>
void PieceDownloader::Shuffle(std::vector<T>& list) {
  for (size_t i = list.size(); i > 1; --i) {
    const size_t j = random_() % i;
    std::swap(list[i - 1], list[j]);
  }
}

// The map owns the download; the returned pointer is good until DeleteDownload or the end of this
// object. The token comes from a running counter, so a late CountBadPiece for a lost peer does not
// hit a newer one.
PeerDownload* PieceDownloader::MakeDownload(PeerConnection& connection) {
  Guard hold(guard_);
  const SenderToken token = nextToken_++;
  auto download = std::make_unique<PeerDownload>(*this, connection, token);
  PeerDownload* made = download.get();
  downloads_.emplace(token, std::move(download));
  return made;
}

void PieceDownloader::DeleteDownload(PeerDownload* download) {
  if (!download) return;
  Guard hold(guard_);
  auto found = downloads_.find(download->token_);
  if (found == downloads_.end() || found->second.get() != download) return;
  // Its requests and the picker's counts of its pieces go back first, so
  // nothing is left waiting on a peer that is gone.
  download->Lost();
  downloads_.erase(found);
}

void PieceDownloader::SetRequestBacklog(uint32_t backlog) {
  Guard hold(guard_);
  backlog_ = backlog;
}

void PieceDownloader::SetMaxRequests(uint32_t maxRequests) {
  Guard hold(guard_);
  // Capped because maxRequests_ is signed: 4294967295 becomes 2147483647, not -1.
  maxRequests_ = static_cast<int32_t>(std::min<uint32_t>(maxRequests, INT32_MAX));
}

void PieceDownloader::UpdateTimeLeft(int32_t bytes) {
  Guard hold(guard_);
  if (measures_.timeLeft) measures_.timeLeft->Update(bytes);
}

bool PieceDownloader::IsDownloadAllowed() const { return !session_.Config().downloadPaused; }

void PieceDownloader::RequestPieceAgain(int32_t index) {
  Guard hold(guard_);
  if (index < 0 || index >= numPieces_) return;
  for (PeerDownload* download : Downloads()) download->RequestWholePiece(index);
}

int32_t PieceDownloader::TotalActive() const {
  int64_t total = 0;
  for (const auto& [token, download] : downloads_) total += static_cast<int64_t>(download->active_.size());
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

std::vector<PeerDownload*> PieceDownloader::UnchokedDownloads() const {
  std::vector<PeerDownload*> list;
  for (const auto& [token, download] : downloads_) {
    if (!download->choked_) list.push_back(download.get());
  }
  return list;
}

std::vector<PeerDownload*> PieceDownloader::Downloads() const {
  std::vector<PeerDownload*> list;
  list.reserve(downloads_.size());
  for (const auto& [token, download] : downloads_) list.push_back(download.get());
  return list;
}

PeerDownload* PieceDownloader::Find(SenderToken token) const {
  auto found = downloads_.find(token);
  return found == downloads_.end() ? nullptr : found->second.get();
}

void PieceDownloader::CountBadPiece(SenderToken sender) {
  Guard hold(guard_);
  if (PeerDownload* download = Find(sender)) ++download->badPieces_;
}

// Takes no lock of its own, unlike UpdateTimeLeft: it runs inside GotPiece. A block from a local
// peer counts in fromPeers as well as in fromLocalPeers.
void PieceDownloader::CountDownloaded(int32_t bytes, bool localPeer) {
  if (measures_.timeLeft) measures_.timeLeft->Update(bytes);
  if (measures_.all) measures_.all->Update(bytes);
  if (measures_.fromPeers) measures_.fromPeers->Update(bytes);
  if (localPeer && measures_.fromLocalPeers) measures_.fromLocalPeers->Update(bytes);
  if (session_.GetProfile() == kProfileFast && measures_.whileFast) measures_.whileFast->Update(bytes);
}
