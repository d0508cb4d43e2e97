/*
 * Decides which peers are unchoked, over one ordered list of connections that it does not own.
 * Arrivals, losses, interest changes and the periodic round robin edit or rotate that list and,
 * where the slots may shift, run Rechoke. Rechoke ranks the interested peers by rate, then walks
 * the list once and chokes or unchokes every connection. List order matters throughout: it breaks
 * ties in the ranking and decides who gets the slots left over.
 */
#include "Choker.h"

#include <algorithm>

#include "PeerConnection.h"
#include "PeerSetSession.h"
#include "PieceDownloader.h"
#include "Random.h"

namespace {

Choker::RandomSource DefaultRandom() {
  return [] { return DownloaderRandom::Instance().Next(); };
}

}  // namespace

Choker::Choker(PeerSetSession& session, uint32_t maxUploads, int32_t minUploads)
    : session_(session), maxUploads_(maxUploads), minUploads_(minUploads), random_(DefaultRandom()) {}

void Choker::SetRandomSource(RandomSource random) { random_ = random ? std::move(random) : DefaultRandom(); }

void Choker::ConnectionMade(PeerConnection& connection) {
  const uint32_t n = static_cast<uint32_t>(connections_.size());
  // With 4 connections the draw is 0 to 6, so p runs from -2 to 4; -2, -1 and 0 all land at the
  // front and 4 appends.
  const int64_t p = static_cast<int64_t>(random_() % (n + 3)) - 2;
  connections_.insert(connections_.begin() + static_cast<std::ptrdiff_t>(std::max<int64_t>(p, 0)), &connection);
  Rechoke();
}

void Choker::ConnectionLost(PeerConnection& connection) {
  const auto found = std::find(connections_.begin(), connections_.end(), &connection);
  if (found == connections_.end()) return;
  connections_.erase(found);
  const PeerUpload& upload = connection.Upload();
  // A choked or uninterested peer held no counted slot, so its loss frees nothing to hand out.
  if (upload.IsInterested() && !upload.IsChoked()) Rechoke();
}

void Choker::InterestChanged(PeerConnection& connection) {
  if (!connection.Upload().IsChoked()) Rechoke();
}

void Choker::RoundRobin() {
  ++roundRobinCount_;
  if (roundRobinCount_ % 3 == 0) {
    const auto first = std::find_if(connections_.begin(), connections_.end(), [](PeerConnection* c) {
      return c->Upload().IsChoked() && c->Upload().IsInterested();
    });
    if (first != connections_.end()) std::rotate(connections_.begin(), first, connections_.end());
  }
  Rechoke();
}

void Choker::Rechoke() {
  const bool complete = session_.IsFinished();
  preferred_.clear();
  for (PeerConnection* c : connections_) {
    PeerDownload* download = c->Download();
    if (!complete && download && download->IsSnubbed()) continue;
    if (!c->Upload().IsInterested()) continue;
    double rate = 0;
    if (complete)
      rate = c->Upload().GetRate();
    else if (download)
      rate = download->GetRate();
    // Whole bytes only: rates of 900.2 and 900.7 tie, and the stable sort leaves them in list
    // order.
    preferred_.push_back({c, static_cast<int64_t>(rate)});
  }
  std::stable_sort(preferred_.begin(), preferred_.end(),
                   [](const Preferred& a, const Preferred& b) { return a.rate > b.rate; });
  // One slot stays for the connection at the random position.
  const size_t maxUploads = std::max<uint32_t>(maxUploads_, 1);
  // With a maximum of 4, six candidates are cut to 3, while three are kept as they are.
  if (preferred_.size() >= maxUploads) preferred_.resize(maxUploads - 1);

  int64_t count = static_cast<int64_t>(preferred_.size());
  bool hit = false;
  const size_t r = connections_.empty() ? 0 : random_() % connections_.size();
  const uint32_t rateState = session_.GetRateState();
  for (size_t i = 0; i < connections_.size(); ++i) {
    PeerConnection* c = connections_[i];
    PeerUpload& u = c->Upload();
    if (rateState == 0) {
      const bool isPreferred =
          std::any_of(preferred_.begin(), preferred_.end(), [c](const Preferred& p) { return p.connection == c; });
      if (isPreferred) {
        u.Unchoke();
      } else if (count < minUploads_) {
        u.Unchoke();
        // An uninterested peer is unchoked without using up the count, so a later interested one
        // still gets the slot.
        if (u.IsInterested()) {
          ++count;
          hit = true;
        }
      } else if (hit) {
        u.Choke();
      } else if (i == r) {
        u.Unchoke();
        if (u.IsInterested()) {
          ++count;
          hit = true;
        }
      } else {
        u.Choke();
      }
    } else if (rateState == 2) {
      if (!hit && i == r) {
        u.Unchoke();
        hit = true;
      } else {
        u.Choke();
      }
    } else {
      u.Choke();
    }
  }
}
