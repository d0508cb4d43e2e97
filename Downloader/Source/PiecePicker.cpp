/*
 * Every incomplete piece sits in the bucket numbered by its peer count, and positions_ holds its
 * index there, so a move between buckets needs no search. GotHave and LostHave shift a piece one
 * bucket up or down, Complete takes it out and sets its count to -1, and Uncomplete puts it back.
 * Next only reads these lists; a piece becomes started, and so preferred, through Requested.
 * Streaming pieces wait in the pending list until FlushPriority moves them to the list Next scans.
 */
#include "PiecePicker.h"

#include <algorithm>

#include "Random.h"

namespace {

// Above any real peer count, so the first wanted started piece becomes the best so far.
constexpr int32_t kNoCandidateCount = 0x40000000;

void RemoveAll(std::vector<int32_t>& list, int32_t piece) {
  list.erase(std::remove(list.begin(), list.end(), piece), list.end());
}

}  // namespace

PiecePicker::PiecePicker(int32_t pieceCount, int32_t rarestFirstCutoff)
    : pieceCount_(std::max(pieceCount, 0)), cutoff_(rarestFirstCutoff) {
  const size_t n = static_cast<size_t>(pieceCount_);
  buckets_.emplace_back();
  buckets_[0].reserve(n);
  positions_.resize(n);
  peerCounts_.assign(n, 0);
  scrambled_.resize(n);
  for (int32_t i = 0; i < pieceCount_; ++i) {
    buckets_[0].push_back(i);
    positions_[static_cast<size_t>(i)] = i;
    scrambled_[static_cast<size_t>(i)] = i;
  }
  for (size_t i = n; i > 1; --i) {
    std::swap(scrambled_[i - 1], scrambled_[RandomBelow(static_cast<uint32_t>(i))]);
  }
  inPriority_.assign(n, 0);
  inPending_.assign(n, 0);
}

// The bucket's last piece fills the hole, so no other piece moves: taking 4 out of {4, 7, 9}
// leaves {9, 7}. The removed piece keeps a stale position until a caller sets it.
void PiecePicker::RemoveFromBucket(int32_t piece, int32_t bucket) {
  std::vector<int32_t>& b = buckets_[static_cast<size_t>(bucket)];
  const int32_t at = positions_[static_cast<size_t>(piece)];
  const int32_t last = b.back();
  b[static_cast<size_t>(at)] = last;
  positions_[static_cast<size_t>(last)] = at;
  b.pop_back();
}

void PiecePicker::ShiftOver(int32_t piece, int32_t from, int32_t to) {
  RemoveFromBucket(piece, from);
  std::vector<int32_t>& t = buckets_[static_cast<size_t>(to)];
  const uint32_t size = static_cast<uint32_t>(t.size());
  // A random slot, the end included, keeps equally common pieces in random order; the piece that
  // held the slot goes to the end.
  const uint32_t k = RandomBelow(size + 1);
  if (k == size) {
    positions_[static_cast<size_t>(piece)] = static_cast<int32_t>(size);
    t.push_back(piece);
    return;
  }
  const int32_t moved = t[k];
  positions_[static_cast<size_t>(moved)] = static_cast<int32_t>(size);
  t.push_back(moved);
  t[k] = piece;
  positions_[static_cast<size_t>(piece)] = static_cast<int32_t>(k);
}

void PiecePicker::GotHave(int32_t piece) {
  if (!Valid(piece) || IsComplete(piece)) return;
  const int32_t count = peerCounts_[static_cast<size_t>(piece)];
  // ShiftOver indexes bucket count + 1, so it must exist first.
  if (count == static_cast<int32_t>(buckets_.size()) - 1) buckets_.emplace_back();
  peerCounts_[static_cast<size_t>(piece)] = count + 1;
  ShiftOver(piece, count, count + 1);
}

void PiecePicker::LostHave(int32_t piece) {
  if (!Valid(piece) || IsComplete(piece)) return;
  const int32_t count = peerCounts_[static_cast<size_t>(piece)];
  // A count below zero means complete, so 0 is the floor.
  if (count == 0) return;
  peerCounts_[static_cast<size_t>(piece)] = count - 1;
  ShiftOver(piece, count, count - 1);
}

void PiecePicker::Requested(int32_t piece, bool seed) {
  // Ignored for a complete piece too: it would stay started forever, as only
  // Complete takes pieces off these lists.
  if (!Valid(piece) || IsComplete(piece)) return;
  if (std::find(started_.begin(), started_.end(), piece) == started_.end()) started_.push_back(piece);
  // A seed piece is in both lists, so a call of Next without seed can finish it too.
  if (seed && std::find(seedStarted_.begin(), seedStarted_.end(), piece) == seedStarted_.end()) {
    seedStarted_.push_back(piece);
  }
}

void PiecePicker::Complete(int32_t piece) {
  if (!Valid(piece) || IsComplete(piece)) return;
  ++piecesComplete_;
  // Must come before the count becomes -1, as the count names the bucket.
  RemoveFromBucket(piece, peerCounts_[static_cast<size_t>(piece)]);
  peerCounts_[static_cast<size_t>(piece)] = -1;
  RemoveAll(started_, piece);
  RemoveAll(seedStarted_, piece);
}

void PiecePicker::Uncomplete(int32_t piece) {
  if (!Valid(piece) || !IsComplete(piece)) return;
  const int32_t top = static_cast<int32_t>(buckets_.size()) - 1;
  std::vector<int32_t>& last = buckets_.back();
  // GotHave ignores complete pieces, so the count is set first. With top bucket 3 the piece ends
  // in a new bucket 4, behind all others. GotHave grows buckets_, so last is not valid after it.
  peerCounts_[static_cast<size_t>(piece)] = top;
  positions_[static_cast<size_t>(piece)] = static_cast<int32_t>(last.size());
  last.push_back(piece);
  GotHave(piece);
  --piecesComplete_;
}

void PiecePicker::Bump(int32_t piece) {
  if (!Valid(piece) || IsComplete(piece)) return;
  std::vector<int32_t>& b = buckets_[static_cast<size_t>(peerCounts_[static_cast<size_t>(piece)])];
  const size_t at = static_cast<size_t>(positions_[static_cast<size_t>(piece)]);
  // Erasing keeps the others in order, {4, 7, 9} becoming {7, 9, 4} for piece 4, so every position
  // from the hole on is rewritten.
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
  b.push_back(piece);
  for (size_t i = at; i < b.size(); ++i) positions_[static_cast<size_t>(b[i])] = static_cast<int32_t>(i);
}

int32_t PiecePicker::Next(Wanted wanted, bool seed) {
  int32_t best = kNoCandidateCount;
  candidates_.clear();
  for (int32_t piece : seed ? seedStarted_ : started_) {
    if (!wanted(piece)) continue;
    const int32_t count = peerCounts_[static_cast<size_t>(piece)];
    if (count < best) {
      candidates_.clear();
      best = count;
    }
    if (count == best) candidates_.push_back(piece);
  }
  if (!candidates_.empty()) return RandomPick(candidates_);

  if (piecesComplete_ < cutoff_) {
    for (int32_t piece : scrambled_) {
      if (!IsComplete(piece) && wanted(piece)) return piece;
    }
    return -1;
  }
  if (!priorityExhausted_) {
    for (int32_t piece : priority_) {
      if (!IsComplete(piece) && wanted(piece)) return piece;
    }
    priorityExhausted_ = true;
  }
  // Bucket 0 is skipped because no connected peer has its pieces; complete pieces are in no bucket
  // and need no test.
  for (size_t b = 1; b < buckets_.size(); ++b) {
    for (int32_t piece : buckets_[b]) {
      if (wanted(piece)) return piece;
    }
  }
  return -1;
}

void PiecePicker::AddPriority(int32_t piece) {
  if (!Valid(piece) || inPending_[static_cast<size_t>(piece)]) return;
  inPending_[static_cast<size_t>(piece)] = 1;
  pending_.push_back(piece);
}

void PiecePicker::FlushPriority() {
  if (pending_.empty()) return;
  // Newest first: the piece streaming asked for last is the one it waits on.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    // A piece queued by an earlier flush keeps its old place.
    if (inPriority_[static_cast<size_t>(*it)]) continue;
    inPriority_[static_cast<size_t>(*it)] = 1;
    priority_.push_back(*it);
  }
  for (int32_t piece : pending_) inPending_[static_cast<size_t>(piece)] = 0;
  pending_.clear();
  priorityExhausted_ = false;
}
