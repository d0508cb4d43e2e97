#pragma once
// Which piece a download asks a peer for next. For every piece not complete
// the picker counts the connected peers known to have it and keeps the
// pieces in buckets by that count, in a random order inside each bucket.
// The rule, in order: finish a started piece (the least common one, at
// random among equals); while fewer than the cutoff are complete, take pieces
// in an order scrambled at creation; then the pieces streaming asked for, in
// the order queued; then rarest first, never a piece no peer has. A complete
// piece is never answered.
//
// No lock of its own: the session makes its calls under the session lock,
// except AddPriority, which only the event bridge thread calls (and the
// pending list it fills is that thread's alone until it flushes under the
// session lock). Indexes outside 0 to count - 1 are ignored everywhere.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

class PiecePicker {
 public:
  // The caller's test of a piece (the peer has it and blocks of it are still
  // to be requested); a view of a callable that must outlive the call.
  class Wanted {
   public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Wanted>>>
    Wanted(F&& f)  // NOLINT: converts from any callable
        : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, int32_t piece) {
            return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(o))(piece));
          }) {}
    bool operator()(int32_t piece) const { return call_(object_, piece); }

   private:
    void* object_;
    bool (*call_)(void*, int32_t);
  };

  PiecePicker(int32_t pieceCount, int32_t rarestFirstCutoff);

  void GotHave(int32_t piece);
  void LostHave(int32_t piece);
  void Requested(int32_t piece, bool seed);
  void Complete(int32_t piece);
  void Uncomplete(int32_t piece);
  // After a failed hash check: the last choice among its equals.
  void Bump(int32_t piece);
  // -1 when nothing is wanted.
  int32_t Next(Wanted wanted, bool seed);
  bool AmIComplete() const { return piecesComplete_ == pieceCount_; }
  void AddPriority(int32_t piece);
  void FlushPriority();

  // The state, for tests and the connection display.
  int32_t PieceCount() const { return pieceCount_; }
  int32_t PiecesComplete() const { return piecesComplete_; }
  int32_t PeerCount(int32_t piece) const { return peerCounts_[static_cast<size_t>(piece)]; }
  int32_t Position(int32_t piece) const { return positions_[static_cast<size_t>(piece)]; }
  const std::vector<std::vector<int32_t>>& Buckets() const { return buckets_; }
  const std::vector<int32_t>& Started() const { return started_; }
  const std::vector<int32_t>& SeedStarted() const { return seedStarted_; }
  const std::vector<int32_t>& Scrambled() const { return scrambled_; }
  const std::vector<int32_t>& PriorityList() const { return priority_; }
  const std::vector<int32_t>& PendingPriority() const { return pending_; }
  bool PriorityExhausted() const { return priorityExhausted_; }

 private:
  bool Valid(int32_t piece) const { return piece >= 0 && piece < pieceCount_; }
  bool IsComplete(int32_t piece) const { return peerCounts_[static_cast<size_t>(piece)] < 0; }
  void ShiftOver(int32_t piece, int32_t from, int32_t to);
  void RemoveFromBucket(int32_t piece, int32_t bucket);

  int32_t pieceCount_;
  int32_t cutoff_;
  int32_t piecesComplete_ = 0;
  std::vector<std::vector<int32_t>> buckets_;
  std::vector<int32_t> positions_;
  std::vector<int32_t> peerCounts_;
  std::vector<int32_t> started_;
  std::vector<int32_t> seedStarted_;
  std::vector<int32_t> scrambled_;
  // In sequence order (a piece's sequence number is its index here); the
  // priority list never shrinks.
  std::vector<int32_t> priority_;
  std::vector<uint8_t> inPriority_;
  std::vector<int32_t> pending_;
  std::vector<uint8_t> inPending_;
  bool priorityExhausted_ = true;
  std::vector<int32_t> candidates_;
};
