// Pieces that fail their check, had pieces found broken, and the blocks on
// HTTP direct after bad copies.

#include "TextUtilities.h"
#include "btsession/DownloadStatus.h"
#include "storagewrapper.h"

namespace {

constexpr char kTestModeLog[] = "Logs/downloader-testmode.log";
// The count is compared after it is raised, so the notice appears with the fourth failure of a
// piece.
constexpr int32_t kBadPieceNoticeFailures = 3;
constexpr int32_t kHttpBadRunLimit = 3;
constexpr int32_t kHttpRepeatedFailures = 2;

}  // namespace

// Puts a whole piece back in the queue. A piece that was not had is only reported as lost to the
// session; a had one is also taken out of the had pieces, added to amountLeft_ and requested
// again, and the final check is switched on.
void StorageWrapper::ResetPiece(int32_t index, bool neverHad, bool quiet) {
  if (!Valid(index)) return;
  const int32_t length = PieceLength(index);
  // Whatever was still queued is replaced, not counted twice.
  amountInactive_ += length - QueuedBytes(index);
  inactiveRequests_[index] = {PieceRequest{1, 0}};
  // Only a piece that is had can be lost; any other goes back to downloading.
  if (neverHad || !have_.Get(index)) {
    session_->PieceLost(length);
    return;
  }
  DownloadStatus& status = Status();
  // Losses share the list with arrivals, which push the plain index. The extra 1 keeps piece 0
  // distinct: its loss is -1, and the loss of piece 5 is -6.
  status.pieceEvents.push_back(-(index + 1));
  amountLeft_ += length;
  status.bytesLeft = status.bytesLeftCopy = static_cast<uint64_t>(amountLeft_);
  UpdateProgress();
  have_.Set(index, false);
  if (!quiet) {
    if (session_->RestartOnBrokenPiece()) {
      restartRequested_ = true;
      Log("A broken piece is found. restarting(" + FormatInt(index) + ")...\n");
    } else {
      Log("A broken piece is found(" + FormatInt(index) + ")...\n");
    }
  }
  session_->RequestPieceAgain(index);
  metaEnabled_ = false;
  recheckNeeded_ = true;
  PieceRecord& record = pieceRecords_[static_cast<size_t>(index)];
  // lostPieceCount_ counts pieces and not losses, so only the first loss raises it.
  // ClearBadPieceMarks lowers it once when the piece is in again.
  if (++record.lossCount == 1) ++lostPieceCount_;
  if (report_) ++report_->lostPieces;
}

// For storage faults: the collected blocks and their senders are dropped and the piece is queued
// afresh, without raising failure counts or notices.
void StorageWrapper::RequeuePiece(int32_t index) {
  ReleasePieceBuffer(index);
  amountInactive_ += PieceLength(index) - QueuedBytes(index);
  inactiveRequests_[index] = {PieceRequest{1, 0}};
  session_->PieceLost(PieceLength(index));
}

void StorageWrapper::OnBadPiece(int32_t index, const Sha1Digest& digest) {
  if (!Valid(index)) return;
  DownloadStatus& status = Status();
  if (++failCounts_[static_cast<size_t>(index)] > kBadPieceNoticeFailures) {
    status.AddNotice(DownloadStatus::kNoticeBadPieces);
  }
  ResetPiece(index, true, false);
  if (session_->TestMode()) session_->LogTo(1, kTestModeLog, "Bad piece " + FormatInt(index) + "\n");
  switch (deliverySource_) {
    case kDeliveryPeers:
      if (report_) ++report_->badFromPeers;
      break;
    case kDeliveryHttp: {
      Log("Bad piece(" + FormatInt(index) + ") was found from HTTP.\n");
      PieceRecord& record = pieceRecords_[static_cast<size_t>(index)];
      // A digest that differs from the last one is recorded and counted towards the run limit,
      // which marks all pieces once reached. The same digest again marks only this piece.
      if (digest != record.lastBadDigest) {
        record.lastBadDigest = digest;
        ++httpBadCount_;
        if (++httpBadRun_ >= kHttpBadRunLimit) {
          Log("Found many of bad pieces through HttpDirect...\n");
          for (uint32_t i = 0; i < numPieces_; ++i) {
            // The reference returned lets the loop raise each count a second time, so a piece with
            // no earlier marks goes from 0 to 2.
            ++MarkHttpBad(static_cast<int32_t>(i));
          }
          httpBadRun_ = 0;
        }
      } else {
        MarkHttpBad(index);
      }
      if (report_) ++report_->badFromHttp;
      break;
    }
    case kDeliveryStreaming:
      if (report_) ++report_->badFromStreaming;
      break;
  }
  ReleasePieceBuffer(index);
}

// Sets the time before which MayUseHttp refuses the piece, with a longer wait once the count was
// above the limit before this mark. An index out of range yields a spare counter, so the caller
// can still write through the reference.
int32_t& StorageWrapper::MarkHttpBad(int32_t index) {
  if (!Valid(index)) return outsideCount_ = 0;
  PieceRecord& record = pieceRecords_[static_cast<size_t>(index)];
  record.httpRetryAt = Now() + kHttpBlockMs;
  if (record.httpFailCount > kHttpRepeatedFailures) {
    record.httpRetryAt += kHttpRepeatBlockMs;
    Log("The bad piece(" + FormatInt(index) + ") was found three times and more from the HTTP direct server...\n");
  }
  ++record.httpFailCount;
  return record.httpFailCount;
}

bool StorageWrapper::MayUseHttp(int32_t index) const {
  if (!Valid(index)) return false;
  const PieceRecord& record = pieceRecords_[static_cast<size_t>(index)];
  // The clock's low 32 bits wrap every 49.7 days: compared by difference.
  return record.httpFailCount <= 0 || static_cast<int32_t>(Now() - record.httpRetryAt) >= 0;
}

void StorageWrapper::ClearBadPieceMarks(int32_t index) {
  if (!Valid(index)) return;
  PieceRecord& record = pieceRecords_[static_cast<size_t>(index)];
  DownloadStatus& status = Status();
  if (record.httpFailCount != 0) {
    record.httpFailCount = 0;
    if (httpBadCount_ != 0) --httpBadCount_;
    if (httpBadCount_ == 0) status.RemoveNotice(DownloadStatus::kNoticeBadPieces);
  }
  // The notice goes only when the last lost piece is in again, as other pieces may still be
  // missing.
  if (record.lossCount != 0) {
    record.lossCount = 0;
    if (lostPieceCount_ != 0) --lostPieceCount_;
    if (lostPieceCount_ == 0) status.RemoveNotice(DownloadStatus::kNoticeDataLost);
  }
}
