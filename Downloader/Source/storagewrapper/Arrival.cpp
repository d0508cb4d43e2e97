// Arriving blocks: placement in the byte space, the write cache of pieces
// in progress, verification, serving blocks for uploading and the end of the
// download.

#include <algorithm>
#include <cstring>
#include <set>

#include "DownloaderLog.h"
#include "btsession/DownloadStatus.h"
#include "storage.h"
#include "storagewrapper.h"

namespace {

constexpr uint32_t kSlowMovePauseMs = 100;
constexpr uint32_t kSlowFillPauseMs = 20;
constexpr uint32_t kRecheckPauseMs = 10;
constexpr uint32_t kSlowRecheckPauseMs = 250;
// FinishDownload goes through at most this many pieces between two status updates, however large
// the download is.
constexpr uint32_t kMaxRecheckInterval = 50;

}  // namespace

// The flag is raised before the write and stays raised when the write fails, because a failed
// write may still have changed part of the data.
bool StorageWrapper::WriteData(int64_t offset, const void* data, int32_t length) {
  dataWritten_ = true;
  return storage_->Write(offset, data, length);
}

// Takes one block through placement, the accounting of its delivery source, WriteBlock and, once
// nothing of the piece is queued or outstanding, the hash check and Complete. False means that the
// block was refused, that the piece has to be fetched again, or that FinishDownload did not
// succeed. True may also mean that the block is only waiting in the piece buffer.
bool StorageWrapper::PieceCameIn(int32_t index, int32_t begin, const void* data, int32_t length, bool alreadyStored,
                                 SenderToken sender) {
  // Blocks come from peers: one that does not lie inside its piece is refused
  // before anything changes (the piece buffer is only piece-sized).
  if (!Valid(index) || begin < 0 || length <= 0 || !data || static_cast<int64_t>(begin) + length > PieceLength(index)) {
    return false;
  }
  // A late duplicate of a piece already had counts as success and leaves the disk, the counters
  // and the sender records untouched.
  if (have_.Get(index)) return true;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const int32_t pieceLen = PieceLength(index);

  if (!alreadyStored && places_.find(index) == places_.end() && !Place(index)) {
    // The request is not answered after all: it goes back to the queue, so
    // the piece can still be completed once the storage takes writes again.
    if (deliverySource_ == kDeliveryPeers) RequestLost(index, begin, length);
    return false;
  }

  switch (deliverySource_) {
    case kDeliveryPeers: {
      // Counted down before WriteBlock, which takes an empty queue with no outstanding requests as
      // the sign that the piece is whole. With three blocks outstanding and none queued the count
      // goes 2, 1, 0, and the third block triggers the store.
      --numActive_[static_cast<size_t>(index)];
      if (sender != 0) {
        std::vector<BlockOrigin>& origins = blockSenders_[index];
        // One record per start offset: a block sent twice overwrites the earlier bytes in the
        // piece buffer, so the later sender has to replace the earlier one here too.
        auto same =
            std::find_if(origins.begin(), origins.end(), [&](const BlockOrigin& o) { return o.begin == begin; });
        if (same != origins.end())
          *same = {begin, length, sender};
        else
          origins.push_back({begin, length, sender});
      }
      break;
    }
    case kDeliveryHttp: {
      const Sha1Digest d = Sha1Digest::Of(bytes, static_cast<size_t>(length));
      PieceRecord& record = pieceRecords_[static_cast<size_t>(index)];
      // The same bad answer as last time is recognised by its digest and refused before it is
      // written. The digest passed on equals the stored one, which makes OnBadPiece mark this
      // piece as bad for HTTP.
      if (d == record.lastBadDigest) {
        Status().AddNotice(DownloadStatus::kNoticeBadPieces);
        OnBadPiece(index, record.lastBadDigest);
        return false;
      }
      // HTTP has to deliver whole pieces. As begin plus length was checked against the piece, a
      // full length also means that begin is 0.
      if (length != pieceLen) {
        OnBadPiece(index, d);
        return false;
      }
      break;
    }
    case kDeliveryStreaming:
      break;
  }

  // The arguments were checked above, so a zero comes from StorePiece, which has already put the
  // piece back in the queue through PieceFailed or RequeuePiece.
  if (!alreadyStored && WriteBlock(index, bytes, begin, length) == 0) return false;

  const std::deque<PieceRequest>& queue = inactiveRequests_[index];
  // WriteBlock flushes its buffer on the same conditions, so a block that went through it finds
  // the whole piece in storage when this is true.
  const bool complete = (queue.empty() && numActive_[static_cast<size_t>(index)] <= 0) || length == pieceLen;
  if (!complete) {
    session_->CheckDiskSpace();
    return true;
  }

  const uint8_t* verified = nullptr;
  if (alreadyStored) {
    // The streaming layer wrote this data itself; the copy in hand is
    // checked before the piece is shared with peers.
    const Sha1Digest d = Sha1Digest::Of(bytes, static_cast<size_t>(length));
    if (length != pieceLen || d != (*hashes_)[static_cast<size_t>(index)]) {
      PieceFailed(index, d, bytes);
      return false;
    }
    PiecePassed(index, bytes);
  } else if (!storage_->IsStreaming()) {
    // The piece is read back and hashed, so that it counts as had for what is on disk and not for
    // what was sent. Streaming storage skips this because StorePiece hashes the bytes before
    // writing them.
    auto place = places_.find(index);
    const int32_t position = place != places_.end() ? place->second : index;
    if (!ReadWhole(position, pieceLen, kReadVerify)) {
      // What cannot be read back is a storage fault, not the sender's.
      storageFailed_ = true;
      RequeuePiece(index);
      return false;
    }
    const Sha1Digest d = Sha1Digest::Of(scratch_.data(), static_cast<size_t>(pieceLen));
    if (d != (*hashes_)[static_cast<size_t>(index)]) {
      PieceFailed(index, d, scratch_.data());
      return false;
    }
    verified = scratch_.data();
    PiecePassed(index, verified);
  }

  Complete(index, verified);
  // Complete has already lowered amountLeft_, so the last piece leads straight to the end of the
  // download. False can therefore be returned after this piece itself was stored and counted.
  if (amountLeft_ == 0 && !FinishDownload()) return false;
  session_->CheckDiskSpace();
  return true;
}

// Turns a piece into a had one and brings buffer, queue, byte counts, status and bad-piece marks
// in line. Nothing here checks the data, so the hash must have matched before the call.
void StorageWrapper::Complete(int32_t index, const uint8_t* /*data*/) {
  ReleasePieceBuffer(index);
  have_.Set(index, true);
  DownloadStatus& status = Status();
  status.pieceEvents.push_back(index);
  // Blocks still queued (a whole piece from HTTP direct or streaming) are no
  // longer to be handed out.
  amountInactive_ -= QueuedBytes(index);
  // Cleared only after QueuedBytes has read the queue, or amountInactive_ would go on counting
  // these bytes.
  inactiveRequests_[index].clear();
  // The hash has just matched, so GetPiece and the final check need not read the whole piece
  // again.
  wasChecked_[static_cast<size_t>(index)] = 1;
  amountLeft_ -= PieceLength(index);
  status.bytesLeft = status.bytesLeftCopy = static_cast<uint64_t>(amountLeft_);
  UpdateProgress();
  ClearBadPieceMarks(index);
  if (DownloaderLog::Instance().Enabled()) {
    PieceSourceCounts& counts = PieceSourceCounts::Instance();
    switch (deliverySource_) {
      case kDeliveryPeers:
        counts.fromPeers.fetch_add(1);
        break;
      case kDeliveryHttp:
        counts.fromHttp.fetch_add(1);
        break;
      case kDeliveryStreaming:
        counts.fromStreaming.fetch_add(1);
        break;
    }
  }
}

// Gives a new piece a position by taking the first hole, and moves other pieces towards their own
// positions on the way. With holes 0, 1, 2, piece 2 goes to position 0. Piece 0 then takes hole 1:
// piece 2 moves from 0 to 1 and piece 0 goes home. Piece 1 takes hole 2: piece 2 moves home from
// 1, which leaves position 1 for piece 1. A piece away from home must keep its own position among
// the holes, a rule that MetaBlock::Parse enforces too.
bool StorageWrapper::Place(int32_t index) {
  if (holes_.empty()) return false;
  const int32_t n = PopHoleFront();
  auto nPlace = places_.find(n);
  if (nPlace != places_.end()) {
    // Position n holds nothing yet; piece n's data lies at oldpos and goes
    // home first, which frees oldpos.
    const int32_t oldpos = nPlace->second;
    if (!MovePiece(n, oldpos, n, PieceLength(n), true)) {
      storageFailed_ = true;
      // The hole goes back to the front, so that a later try starts with the same position and
      // none drops out of the bookkeeping.
      PushHoleFront(n);
      return false;
    }
    // If index equals oldpos the piece is home at once. If its own position is still a hole, it
    // waits at oldpos until that hole is taken.
    if (index == oldpos || inHoles_[static_cast<size_t>(index)]) {
      SetPlace(index, oldpos);
    } else {
      const int32_t p = PieceAt(index);
      if (p < 0) {
        SetPlace(index, index);
        PushHoleFront(oldpos);
      } else if (!MovePiece(p, index, oldpos, PieceLength(index), false)) {
        // Piece n is home now; oldpos holds a stale copy and is free again.
        storageFailed_ = true;
        PushHoleFront(oldpos);
        return false;
      } else {
        SetPlace(index, index);
      }
    }
  } else if (index == n || inHoles_[static_cast<size_t>(index)]) {
    if (!IsPieceOnDisk(n) && !FillPosition(n)) {
      storageFailed_ = true;
      PushHoleFront(n);
      return false;
    }
    SetPlace(index, n);
  } else {
    // The piece's own position is no hole, so another piece may be lodged there. That one moves on
    // to n, and the new piece goes straight home.
    const int32_t p = PieceAt(index);
    if (p < 0) {
      SetPlace(index, index);
      PushHoleFront(n);
    } else if (!MovePiece(p, index, n, PieceLength(n), false)) {
      storageFailed_ = true;
      PushHoleFront(n);
      return false;
    } else {
      SetPlace(index, index);
    }
  }
  if (slowWrites_) Pause(kSlowMovePauseMs);
  return true;
}

// Copies a piece through scratch_ and records the new position only after the write succeeds, so a
// failed read or write leaves it registered at its old position.
bool StorageWrapper::MovePiece(int32_t piece, int32_t from, int32_t to, int32_t length, bool toOwnPosition) {
  if (slowWrites_) Pause(kSlowMovePauseMs);
  // A short read would put zeros under a piece that counts as had.
  if (!ReadWhole(from, length, 0)) return false;
  // A had piece is hashed on its way home. After a mismatch it counts as missing, yet the move
  // goes on, so that positions and holes stay consistent while it is fetched again. A piece still
  // in progress is moved unchecked.
  if (toOwnPosition && have_.Get(piece) &&
      Sha1Digest::Of(scratch_.data(), static_cast<size_t>(PieceLength(piece))) !=
          (*hashes_)[static_cast<size_t>(piece)]) {
    Status().AddNotice(DownloadStatus::kNoticeDataLost);
    ResetPiece(piece, false, false);
  }
  if (slowWrites_ && toOwnPosition) Pause(kSlowMovePauseMs);
  if (!WriteData(Offset(to), scratch_.data(), length)) return false;
  SetPlace(piece, to);
  return true;
}

// Writes 0xFF over a whole position in chunks of at most requestSize_. For 40 bytes and a request
// size of 16 the writes are 16, 16 and 8 bytes; the last is cut so that it does not run into the
// next position.
bool StorageWrapper::FillPosition(int32_t position) {
  const int32_t length = PieceLength(position);
  const int32_t chunk = std::min(requestSize_, length);
  const std::vector<uint8_t> ones(static_cast<size_t>(chunk), 0xFF);
  for (int32_t done = 0; done < length; done += chunk) {
    if (slowWrites_) Pause(kSlowFillPauseMs);
    if (!WriteData(Offset(position) + done, ones.data(), std::min(chunk, length - done))) return false;
  }
  return true;
}

// Collects blocks in a buffer and writes the piece in one go when its last block is in; a block
// that covers the whole piece skips the buffer. Length 0 stands for the whole piece and then
// allows only begin 0. Returns 1 if the data was taken, even if it is only held in memory, and 0
// if it was refused or the store failed.
int32_t StorageWrapper::WriteBlock(int32_t index, const void* data, int64_t begin, int32_t length) {
  if (!Valid(index) || !data) return 0;
  const int32_t pieceLen = PieceLength(index);
  if (length == 0) length = pieceLen;
  if (begin < 0 || length < 0 || begin + length > pieceLen) return 0;
  auto place = places_.find(index);
  const int64_t base = Offset(place != places_.end() ? place->second : index);
  // Taken out before the store, so that a failed store may drop the piece.
  auto held = pieceBuffers_.find(index);
  if (length == pieceLen) {
    uint8_t* buffer = nullptr;
    if (held != pieceBuffers_.end()) {
      buffer = held->second;
      pieceBuffers_.erase(held);
    }
    const int32_t result = StorePiece(index, base, data, length);
    bufferPool_.Give(buffer);
    return result;
  }
  uint8_t* buffer = held != pieceBuffers_.end() ? held->second : (pieceBuffers_[index] = bufferPool_.Get());
  std::memcpy(buffer + begin, data, static_cast<size_t>(length));
  if (!inactiveRequests_[index].empty() || numActive_[static_cast<size_t>(index)] > 0) return 1;
  // A failing StorePiece ends in ReleasePieceBuffer, which would give this buffer to the pool a
  // second time if it were still in the map.
  pieceBuffers_.erase(index);
  const int32_t result = StorePiece(index, base, buffer, pieceLen);
  bufferPool_.Give(buffer);
  return result;
}

// For streaming storage the hash is checked before the write, so a bad piece does not reach it. In
// other cases PieceCameIn checks after reading back. A failed write requeues the piece without
// blaming a sender.
int32_t StorageWrapper::StorePiece(int32_t index, int64_t offset, const void* data, int32_t length) {
  if (!Valid(index) || !data || length <= 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (storage_->IsStreaming()) {
    const Sha1Digest d = Sha1Digest::Of(bytes, static_cast<size_t>(length));
    if (d != (*hashes_)[static_cast<size_t>(index)]) {
      PieceFailed(index, d, bytes);
      return 0;
    }
    PiecePassed(index, bytes);
  }
  if (!WriteData(offset, bytes, length)) {
    storageFailed_ = true;
    RequeuePiece(index);
    return 0;
  }
  return 1;
}

void StorageWrapper::ReleasePieceBuffer(int32_t index) {
  auto held = pieceBuffers_.find(index);
  if (held != pieceBuffers_.end()) {
    bufferPool_.Give(held->second);
    pieceBuffers_.erase(held);
  }
  // The copy being collected is gone, and with it the record of its senders.
  blockSenders_.erase(index);
}

// A single sender is counted at once, as all recorded blocks came from it. With several, the
// digest of each block is kept in failedCopies_ for PiecePassed to compare, and the oldest copy is
// dropped when the limit is reached.
void StorageWrapper::PieceFailed(int32_t index, const Sha1Digest& digest, const uint8_t* data) {
  auto origins = blockSenders_.find(index);
  if (origins != blockSenders_.end()) {
    std::set<SenderToken> senders;
    for (const BlockOrigin& o : origins->second) senders.insert(o.sender);
    if (senders.size() == 1) {
      session_->CountBadPiece(*senders.begin());
    } else if (senders.size() > 1 && data) {
      // Which peer sent the bad block shows only once a good copy is in.
      std::vector<FailedBlock> copy;
      for (const BlockOrigin& o : origins->second) {
        copy.push_back({o, Sha1Digest::Of(data + o.begin, static_cast<size_t>(o.length))});
      }
      std::vector<std::vector<FailedBlock>>& copies = failedCopies_[index];
      if (copies.size() >= kMaxFailedCopies) copies.erase(copies.begin());
      copies.push_back(std::move(copy));
    }
    blockSenders_.erase(origins);
  }
  OnBadPiece(index, digest);
}

// Settles who sent bad blocks in earlier failed copies. If peer A sent bytes 0 to 15 and peer B
// bytes 16 to 31, and only the second digest differs from the good data, only B is counted. The
// set limits this to one count per peer and failed copy, however many blocks differ.
void StorageWrapper::PiecePassed(int32_t index, const uint8_t* data) {
  auto copies = failedCopies_.find(index);
  if (copies != failedCopies_.end()) {
    const int32_t pieceLen = PieceLength(index);
    for (const std::vector<FailedBlock>& copy : copies->second) {
      std::set<SenderToken> differed;
      for (const FailedBlock& b : copy) {
        if (static_cast<int64_t>(b.origin.begin) + b.origin.length > pieceLen) continue;
        if (Sha1Digest::Of(data + b.origin.begin, static_cast<size_t>(b.origin.length)) != b.digest) {
          differed.insert(b.origin.sender);
        }
      }
      for (SenderToken s : differed) session_->CountBadPiece(s);
    }
    failedCopies_.erase(copies);
  }
  blockSenders_.erase(index);
}

// Serves a block of a had piece. The first request for an unchecked piece reads and hashes all of
// it; a mismatch or failed read resets the piece and hands out nothing. Later requests read only
// the block.
bool StorageWrapper::GetPiece(int32_t index, int32_t begin, int32_t length, void* out) {
  if (!Valid(index) || !have_.Get(index) || begin < 0 || length <= 0 || !out ||
      static_cast<int64_t>(begin) + length > PieceLength(index)) {
    return false;
  }
  auto place = places_.find(index);
  if (place == places_.end()) return false;
  if (!wasChecked_[static_cast<size_t>(index)]) {
    const int32_t pieceLen = PieceLength(index);
    if (!ReadWhole(place->second, pieceLen, 0) ||
        Sha1Digest::Of(scratch_.data(), static_cast<size_t>(pieceLen)) != (*hashes_)[static_cast<size_t>(index)]) {
      Status().AddNotice(DownloadStatus::kNoticeDataLost);
      ResetPiece(index, false, storage_->IsStreaming());
      return false;
    }
    wasChecked_[static_cast<size_t>(index)] = 1;
    std::memcpy(out, scratch_.data() + begin, static_cast<size_t>(length));
    return true;
  }
  // The peer gets exactly the bytes on disk or nothing.
  return ReadBlock(place->second, out, begin, length, kReadUpload) == length;
}

// Runs once nothing is left to fetch. If a had piece was lost along the way, the pieces not yet
// checked are hashed again before the files are finalized and the session is told.
bool StorageWrapper::FinishDownload() {
  if (recheckNeeded_ && !storage_->IsStreaming()) {
    DownloadStatus& status = Status();
    if (report_) ++report_->finalRechecks;
    status.state = DownloadStatus::kFinalCheck;
    status.recheckPercent = 0;
    // Fewer than 10 pieces: the percentage after every piece.
    const uint32_t interval = std::max<uint32_t>(1, std::min(numPieces_ / 10, kMaxRecheckInterval));
    for (uint32_t u = 0; u < numPieces_; ++u) {
      const int32_t i = static_cast<int32_t>(u);
      if (u % interval == 0) {
        // With 200 pieces the interval is 20, and piece 40 reports 20 percent. With 1000 pieces
        // the cap of 50 applies.
        status.recheckPercent = static_cast<uint32_t>(static_cast<double>(u) / numPieces_ * 100.0);
        PublishStatus();
        Pause(slowChecks_ ? kSlowRecheckPauseMs : kRecheckPauseMs);
      }
      if (wasChecked_[u]) continue;
      auto place = places_.find(i);
      const int32_t position = place != places_.end() ? place->second : i;
      const int32_t length = PieceLength(i);
      if (!ReadWhole(position, length, 0) ||
          Sha1Digest::Of(scratch_.data(), static_cast<size_t>(length)) != (*hashes_)[u]) {
        status.AddNotice(DownloadStatus::kNoticeDataLost);
        ResetPiece(i, false, false);
        UpdateProgress();
      }
    }
    // ResetPiece raises the flag again for a piece lost in the loop, so it is cleared only
    // afterwards. One pass is enough: a lost piece is verified when it arrives again.
    recheckNeeded_ = false;
    // Pieces lost in the check have raised amountLeft_ again, so the download goes on and the
    // files are not finalized yet.
    if (amountLeft_ != 0) {
      endgame_ = false;
      return false;
    }
    status.RemoveNotice(DownloadStatus::kNoticeDataLost);
    status.recheckPercent = 100;
    PublishStatus();
  }
  // Files that cannot take their final names are an I/O error, not a
  // complete download.
  if (!storage_->Finalize()) {
    storageFailed_ = true;
    return false;
  }
  session_->OnDownloadComplete();
  session_->MarkComplete();
  return true;
}
