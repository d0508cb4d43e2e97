/*
 * Sets up the piece state of a download, finds which pieces the files already hold, and then hands
 * out the blocks still to be fetched. Initialize resets everything, and either the resume block or
 * a hash scan of the disk fills in the had pieces and their positions. Both feed MarkGot, which
 * lowers the byte totals that decide progress, endgame and completion. A piece number and a
 * position are different things here: places_ maps piece to position, placeOwners_ maps back, and
 * holes_ lists positions the scan found not on disk. Initialize must run before the methods that
 * use the session or the storage.
 */
#include "storagewrapper.h"

#include <algorithm>

#include "Corvane/Sys/Memory.h"
#include "Corvane/Sys/Sha1.h"
#include "Corvane/Sys/Thread.h"
#include "Corvane/Sys/Time.h"
#include "DownloaderLog.h"
#include "TextUtilities.h"
#include "btsession/DownloadStatus.h"
#include "storage.h"

namespace {

constexpr char kInitLogName[] = "storageinit.log";
constexpr uint32_t kCheckPauseMs = 1;
constexpr uint32_t kSlowCheckPauseMs = 250;

// Cannot be mistaken for a real block, because MakeInactive cuts no block of length 0 from a piece
// that has bytes.
const PieceRequest kUnsplit{1, 0};

}  // namespace

Sha1Digest Sha1Digest::Of(const void* data, size_t length) {
  Sha1Digest d;
  Corvane::Sha1Compute(d.bytes.data(), data, length);
  return d;
}

// --- BufferPool ----------------------------------------------------------------

BufferPool::BufferPool(int32_t bufferSize) : bufferSize_(bufferSize) {}

// Frees only the buffers lying in the pool; one still handed out must be given back first, as the
// StorageWrapper destructor does.
BufferPool::~BufferPool() {
  for (uint8_t* b : free_) Corvane::Memory::Free(b, 0, __FILE__, __LINE__, "BufferPool");
}

void BufferPool::SetBufferSize(int32_t bufferSize) {
  if (bufferSize == bufferSize_) return;
  for (uint8_t* b : free_) Corvane::Memory::Free(b, 0, __FILE__, __LINE__, "BufferPool");
  // Only the buffers just freed leave the count, so those still handed out stay in it.
  allocated_ -= free_.size();
  free_.clear();
  bufferSize_ = bufferSize;
}

// The buffer given back last is reused first, with its old contents; a new one is not cleared
// either, so callers must not read bytes they have not written.
uint8_t* BufferPool::Get() {
  if (!free_.empty()) {
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }
  ++allocated_;
  return static_cast<uint8_t*>(
      Corvane::Memory::Allocate(static_cast<uint64_t>(std::max(bufferSize_, 1)), 0, __FILE__, __LINE__, "BufferPool"));
}

void BufferPool::Give(uint8_t* buffer) {
  if (buffer) free_.push_back(buffer);
}

// One object for the whole process, created on first use; its counters are atomic because
// downloads on different threads may share them.
PieceSourceCounts& PieceSourceCounts::Instance() {
  static PieceSourceCounts counts;
  return counts;
}

// --- Life ----------------------------------------------------------------------

StorageWrapper::StorageWrapper()
    : bufferPool_(kInitialBufferSize),
      sleep_([](uint32_t ms) { Corvane::Thread::Sleep(ms); }),
      clock_([] { return static_cast<uint32_t>(Corvane::Time::GetMilliseconds()); }) {}

// Piece buffers go back before the pool, a member, is destroyed and frees them. The logged counts
// cover every download of the process, not just this one.
StorageWrapper::~StorageWrapper() {
  for (auto& [index, buffer] : pieceBuffers_) bufferPool_.Give(buffer);
  pieceBuffers_.clear();
  if (session_ && DownloaderLog::Instance().Enabled()) {
    const PieceSourceCounts& c = PieceSourceCounts::Instance();
    session_->LogTo(0, DownloaderLogPath(),
                    "\n<Summary about downloading>\nFrom Streaming: " + FormatInt(c.fromStreaming.load()) +
                        ", From P2P: " + FormatInt(c.fromPeers.load()) +
                        ", From HttpDirect: " + FormatInt(c.fromHttp.load()) + "\n");
  }
}

void StorageWrapper::SetSleepFunction(SleepFunction sleep) { sleep_ = std::move(sleep); }

void StorageWrapper::SetClock(ClockFunction clock) { clock_ = std::move(clock); }

// An empty function is skipped, since calling an empty std::function throws.
void StorageWrapper::Pause(uint32_t milliseconds) const {
  if (sleep_) sleep_(milliseconds);
}

uint32_t StorageWrapper::Now() const { return clock_ ? clock_() : 0; }

void StorageWrapper::Log(const std::string& text) const {
  if (session_) session_->LogTo(0, DownloaderLogPath(), text);
}

// Unlike Log, this does not test session_, so it may be used only after Initialize has set it.
DownloadStatus& StorageWrapper::Status() const { return session_->Status(); }

void StorageWrapper::PublishStatus() const { session_->PublishStatus(); }

// The storage must already know its total length, which is read here. Per-piece tables are sized
// before LoadMetaData or the scan runs, because both work on them, and the completion step comes
// last because it depends on what they found.
void StorageWrapper::Initialize(StorageWrapperSession* session, Storage* storage, int32_t requestSize,
                                const std::vector<Sha1Digest>* hashes, int32_t pieceLength, bool checkHashes,
                                const std::atomic<uint8_t>* stopFlag, bool slow, bool metaEnabled,
                                PieceReportCounters* report) {
  session_ = session;
  storage_ = storage;
  // A request size below one byte would never cut a piece into blocks.
  requestSize_ = requestSize > 0 ? requestSize : kDefaultRequestSize;
  hashes_ = hashes;
  pieceLength_ = pieceLength;
  checkHashes_ = checkHashes;
  stopFlag_ = stopFlag;
  slowWrites_ = slowChecks_ = slow;
  metaEnabled_ = metaEnabled;
  report_ = report;
  numPieces_ = hashes ? static_cast<uint32_t>(hashes->size()) : 0;
  totalLength_ = static_cast<int64_t>(storage->GetTotalLength());
  // amountLeft_ counts bytes of pieces not yet had. amountInactive_ counts bytes not yet handed
  // out as requests, so it also falls in NewRequest and rises again in RequestLost.
  amountLeft_ = amountInactive_ = totalLength_;
  endgame_ = storageFailed_ = restartRequested_ = recheckNeeded_ = false;
  httpBadCount_ = lostPieceCount_ = httpBadRun_ = 0;
  deliverySource_ = kDeliveryPeers;
  dataWritten_ = false;

  const size_t n = numPieces_;
  numActive_.assign(n, 0);
  failCounts_.assign(n, 0);
  wasChecked_.assign(n, checkHashes ? 1 : 0);
  pieceRecords_.assign(n, PieceRecord{});
  have_ = Bitfield(static_cast<int32_t>(n));
  inactiveRequests_.clear();
  for (uint32_t i = 0; i < numPieces_; ++i) inactiveRequests_[static_cast<int32_t>(i)] = {kUnsplit};
  places_.clear();
  holes_.clear();
  placeOwners_.assign(n, -1);
  inHoles_.assign(n, 0);
  blockSenders_.clear();
  failedCopies_.clear();
  Status().numPieces = numPieces_;

  // Without hashes there is nothing to place or check, so completion is reported at once and the
  // geometry test below never sees a piece count of 0.
  if (numPieces_ == 0) {
    session_->OnDownloadComplete();
    return;
  }
  // Every piece but the last is pieceLength bytes and the last one at least
  // one; anything else would place pieces outside the byte space.
  const int64_t tailStart = static_cast<int64_t>(numPieces_ - 1) * pieceLength_;
  // With 16384-byte pieces and 49252 bytes in all, 4 pieces pass: the tail starts at 49152 and has
  // 100 bytes. 3 pieces fail, as 16484 bytes would remain for the last, and 5 fail, as the tail
  // would start at 65536.
  if (pieceLength_ <= 0 || tailStart >= totalLength_ || totalLength_ - tailStart > pieceLength_) {
    storageFailed_ = true;
    return;
  }
  bufferPool_.SetBufferSize(pieceLength_);
  // Holds the longest possible piece; ReadWhole refuses anything larger than this buffer.
  scratch_.assign(static_cast<size_t>(pieceLength_), 0);

  Status().state = DownloadStatus::kChecking;
  // The scan reads and hashes the files, so it runs only when no resume state could be restored.
  if (!LoadMetaData()) CheckExistingData();

  // If a stop was requested, the files are not finalized and completion is not reported, even when
  // no bytes are left.
  if (amountLeft_ == 0 && !(stopFlag_ && stopFlag_->load())) {
    UpdateProgress();
    // A download whose files cannot take their final names is not complete.
    if (!storage_->Finalize()) {
      storageFailed_ = true;
      return;
    }
    session_->MarkComplete();
    session_->OnDownloadComplete();
  }
}

// Walks positions, not pieces. Data found at a position may belong to another piece: if position 2
// is not on disk but position 0 holds piece 2's bytes, piece 2 is recorded as had at position 0
// and position 2 becomes a hole.
void StorageWrapper::CheckExistingData() {
  // Only pieces whose own position is not on disk are looked for elsewhere; the others are judged
  // at their own position. Pieces with equal content share a digest, hence a list for each.
  std::map<Sha1Digest, std::vector<int32_t>> targets;
  for (uint32_t i = 0; i < numPieces_; ++i) {
    if (!IsPieceOnDisk(static_cast<int32_t>(i))) targets[(*hashes_)[i]].push_back(static_cast<int32_t>(i));
  }
  const int32_t last = static_cast<int32_t>(numPieces_ - 1);
  const int32_t lastLength = PieceLength(last);
  const Sha1Digest& lastHash = (*hashes_)[static_cast<size_t>(last)];
  LogTarget log;
  log.Open(session_->LogSubfolder().c_str(), kInitLogName);

  for (uint32_t u = 0; u < numPieces_; ++u) {
    // Positions after the break get neither a place nor a hole entry.
    if (stopFlag_ && stopFlag_->load()) break;
    const int32_t i = static_cast<int32_t>(u);
    const int32_t length = PieceLength(i);
    const Sha1Digest& own = (*hashes_)[u];
    if (!IsPieceOnDisk(i)) {
      holes_.push_back(i);
      inHoles_[u] = 1;
      continue;
    }
    // With hash checks off, being on disk is enough: the piece counts as had but is marked
    // unchecked.
    if (!checkHashes_ && !storage_->IsStreaming()) {
      SetPlace(i, i);
      MarkGot(i, false);
      continue;
    }
    // There are no earlier contents to read, so the piece gets its own position and stays to be
    // requested.
    if (!storage_->HasExistingData()) {
      SetPlace(i, i);
      continue;
    }
    // Streamed pieces are only accepted at their own position, so no search by digest is made.
    // With hash checks off they are placed but not marked as had.
    if (storage_->IsStreaming()) {
      SetPlace(i, i);
      // Only a piece read in full can be had: what a short read leaves in
      // the buffer is not its data.
      if (checkHashes_ && ReadWhole(i, length, kReadStreamingCheck) &&
          Sha1Digest::Of(scratch_.data(), static_cast<size_t>(length)) == own) {
        MarkGot(i, true);
      }
    } else {
      // The pause comes before every piece read, so the scan does not keep the disk and processor
      // busy without a break.
      Pause(slowChecks_ ? kSlowCheckPauseMs : kCheckPauseMs);
      if (!ReadWhole(i, length, 0)) {
        SetPlace(i, i);
      } else {
        // One pass: the digest over the last piece's length is taken on the
        // way, so a short last piece is found at any position.
        Corvane::Sha1Context ctx;
        Corvane::Sha1Init(&ctx);
        // With a 100-byte last piece and 16384-byte pieces, the first 100 bytes give sp and the
        // remaining 16284 are added for s. At the last position itself head equals length and both
        // digests agree.
        const size_t head = static_cast<size_t>(std::min(lastLength, length));
        Corvane::Sha1Update(&ctx, scratch_.data(), head);
        // Sha1Final ends a context, so a copy is finished and the original goes on to the full
        // length.
        Corvane::Sha1Context partial = ctx;
        Sha1Digest sp, s;
        Corvane::Sha1Final(&partial, sp.bytes.data());
        Corvane::Sha1Update(&ctx, scratch_.data() + head, static_cast<size_t>(length) - head);
        Corvane::Sha1Final(&ctx, s.bytes.data());
        log.Write(FormatInt(i) + "\t" + HexText(own.bytes.data(), 20) + " " + HexText(s.bytes.data(), 20) + " " +
                  HexText(sp.bytes.data(), 20));

        auto found = targets.find(s);
        // The piece's own hash is tried first, so data already in the right position is not given
        // to a missing piece with the same content.
        if (s == own) {
          SetPlace(i, i);
          MarkGot(i, checkHashes_);
        } else if (found != targets.end() && !found->second.empty() && PieceLength(found->second.back()) == length) {
          // Taking j off the list keeps it from being marked as had twice when another position
          // holds the same bytes. Piece i itself is left without a place, since its position now
          // holds j.
          const int32_t j = found->second.back();
          found->second.pop_back();
          SetPlace(j, i);
          MarkGot(j, checkHashes_);
        } else if (!have_.Get(last) && sp == lastHash && (i == last || !IsPieceOnDisk(last))) {
          // Reached only while the last piece is not had, because MarkGot would subtract its
          // length a second time.
          MarkGotAt(last, i, checkHashes_);
        } else {
          // The bytes match no piece being looked for; the position stays with its own piece,
          // which must be downloaded.
          SetPlace(i, i);
        }
      }
    }
    if (checkHashes_) {
      UpdateProgress();
      PublishStatus();
    }
  }
}

// --- Queries -------------------------------------------------------------------

int32_t StorageWrapper::PieceLength(int64_t index) const {
  if (!Valid(index)) return 0;
  if (index < static_cast<int64_t>(numPieces_) - 1) return pieceLength_;
  // The last piece takes what is left: 49252 - 3 * 16384 = 100 bytes.
  return static_cast<int32_t>(totalLength_ - static_cast<int64_t>(pieceLength_) * index);
}

int64_t StorageWrapper::GetTotalLength() const {
  return storage_ ? static_cast<int64_t>(storage_->GetTotalLength()) : 0;
}

bool StorageWrapper::HavePiece(int32_t index) const { return Valid(index) && have_.Get(index); }

bool StorageWrapper::HasRequests(int32_t index) const {
  auto found = inactiveRequests_.find(index);
  return found != inactiveRequests_.end() && !found->second.empty();
}

int32_t StorageWrapper::CountRequests(int32_t index) const {
  auto found = inactiveRequests_.find(index);
  if (found == inactiveRequests_.end()) return 0;
  const std::deque<PieceRequest>& q = found->second;
  if (q.size() == 1 && q.front().IsUnsplit()) return kUnsplitRequestCount;
  return static_cast<int32_t>(q.size());
}

int32_t StorageWrapper::ActiveRequests(int32_t index) const {
  return Valid(index) ? numActive_[static_cast<size_t>(index)] : 0;
}

bool StorageWrapper::HasFailedBefore(int32_t index) const {
  return Valid(index) && failCounts_[static_cast<size_t>(index)] > 0;
}

bool StorageWrapper::IsPieceOnDisk(int32_t position) const {
  if (!Valid(position)) return false;
  return storage_->IsRangeOnDisk(Offset(position), PieceLength(position));
}

int32_t StorageWrapper::PieceAt(int32_t position) const {
  return Valid(position) ? placeOwners_[static_cast<size_t>(position)] : -1;
}

const std::deque<PieceRequest>* StorageWrapper::Queue(int32_t index) const {
  auto found = inactiveRequests_.find(index);
  return found == inactiveRequests_.end() ? nullptr : &found->second;
}

bool StorageWrapper::WasChecked(int32_t index) const { return Valid(index) && wasChecked_[static_cast<size_t>(index)]; }

int32_t StorageWrapper::NumActive(int32_t index) const { return ActiveRequests(index); }

int32_t StorageWrapper::FailCount(int32_t index) const {
  return Valid(index) ? failCounts_[static_cast<size_t>(index)] : 0;
}

int64_t StorageWrapper::QueuedBytes(int32_t index) const {
  auto found = inactiveRequests_.find(index);
  if (found == inactiveRequests_.end()) return 0;
  int64_t sum = 0;
  // The unsplit marker has length 0 but stands for the whole piece, so the piece length is added
  // instead.
  for (const PieceRequest& r : found->second) sum += r.IsUnsplit() ? PieceLength(index) : r.length;
  return sum;
}

// --- Requests ------------------------------------------------------------------

PieceRequest StorageWrapper::NewRequest(int32_t index) {
  auto found = inactiveRequests_.find(index);
  if (!Valid(index) || found == inactiveRequests_.end() || found->second.empty()) return {0, 0};
  // The first request for a piece cuts it into blocks. The iterator stays valid because
  // MakeInactive refills the existing queue, and that queue is never left empty.
  if (found->second.size() == 1 && found->second.front().IsUnsplit()) MakeInactive(index);
  ++numActive_[static_cast<size_t>(index)];
  const PieceRequest r = found->second.front();
  found->second.pop_front();
  amountInactive_ -= r.length;
  // Endgame starts when the last unrequested byte is handed out; a later RequestLost raises the
  // amount again but does not end it.
  if (!endgame_ && amountInactive_ == 0) endgame_ = true;
  return r;
}

// Undoes one NewRequest, so it must be given the same block, once; otherwise the active count and
// amountInactive_ no longer match the queues.
void StorageWrapper::RequestLost(int32_t index, int32_t begin, int32_t length) {
  if (!Valid(index)) return;
  inactiveRequests_[index].push_back({begin, length});
  amountInactive_ += length;
  --numActive_[static_cast<size_t>(index)];
}

void StorageWrapper::FlushStorage() {
  if (storage_) storage_->FlushAll();
}

// --- Reading -------------------------------------------------------------------

int32_t StorageWrapper::ReadBlock(int32_t position, void* buffer, int64_t begin, int32_t length,
                                  uint32_t readFlags) const {
  // Takes a position, not a piece number; for a piece stored elsewhere the caller has to look up
  // its place first.
  if (!Valid(position)) return -1;
  if (length == 0) length = PieceLength(position);
  return storage_->ReadInto(Offset(position) + begin, buffer, length, readFlags);
}

std::vector<uint8_t> StorageWrapper::ReadPiece(int32_t position, int64_t begin, int32_t length,
                                               uint32_t readFlags) const {
  if (!Valid(position)) return {};
  if (length == 0) length = PieceLength(position);
  return storage_->Read(Offset(position) + begin, length, readFlags);
}

// Each call overwrites scratch_, so the caller must finish with one piece before reading the next.
// A short read returns false but may have changed the buffer.
bool StorageWrapper::ReadWhole(int32_t position, int32_t length, uint32_t flags) {
  if (length <= 0 || static_cast<size_t>(length) > scratch_.size()) return false;
  return storage_->ReadInto(Offset(position), scratch_.data(), length, flags) == length;
}

std::vector<int32_t> StorageWrapper::GetPiecesInFileRange(Corvane::FileHandle* file, int64_t offset,
                                                          int32_t length) const {
  std::vector<int32_t> pieces;
  int64_t o = 0;
  if (length <= 0 || pieceLength_ <= 0 || !storage_ || !storage_->FindOffset(file, offset, &o)) return pieces;
  // The last byte is at o + length - 1: with 16384-byte pieces, 1000 bytes from 16000 end at 16999
  // and touch pieces 0 and 1. The end is capped at the last piece.
  const int64_t first = o / pieceLength_;
  const int64_t last = std::min<int64_t>((o + length - 1) / pieceLength_, static_cast<int64_t>(numPieces_) - 1);
  for (int64_t p = first; p <= last; ++p) pieces.push_back(static_cast<int32_t>(p));
  return pieces;
}

// --- Bookkeeping ---------------------------------------------------------------

void StorageWrapper::SetPlace(int32_t piece, int32_t position) {
  auto found = places_.find(piece);
  // The old position is released only if this piece still owns it; another piece may have been
  // placed there since, and its entry must stay. The displaced piece keeps its old places_ entry,
  // so placeOwners_ tells whose data is there.
  if (found != places_.end() && placeOwners_[static_cast<size_t>(found->second)] == piece) {
    placeOwners_[static_cast<size_t>(found->second)] = -1;
  }
  places_[piece] = position;
  placeOwners_[static_cast<size_t>(position)] = piece;
}

void StorageWrapper::PushHoleFront(int32_t position) {
  holes_.push_front(position);
  inHoles_[static_cast<size_t>(position)] = 1;
}

// The caller must check that holes_ is not empty. The flag in inHoles_ changes together with the
// queue, here and in PushHoleFront.
int32_t StorageWrapper::PopHoleFront() {
  const int32_t n = holes_.front();
  holes_.pop_front();
  inHoles_[static_cast<size_t>(n)] = 0;
  return n;
}

// Must be called once for each piece gained, as there is no test for one already had. The full
// length also leaves amountInactive_, so all of the piece's bytes must be counted there at that
// moment.
void StorageWrapper::MarkGot(int32_t index, bool checked) {
  if (!Valid(index)) return;
  have_.Set(index, true);
  DownloadStatus& status = Status();
  status.pieceEvents.push_back(index);
  amountLeft_ -= PieceLength(index);
  amountInactive_ -= PieceLength(index);
  inactiveRequests_[index].clear();
  wasChecked_[static_cast<size_t>(index)] = checked ? 1 : 0;
  status.bytesLeft = static_cast<uint64_t>(amountLeft_);
}

void StorageWrapper::MarkGotAt(int32_t index, int32_t position, bool checked) {
  if (!Valid(index) || !Valid(position)) return;
  SetPlace(index, position);
  MarkGot(index, checked);
}

// Copies the byte count last set by MarkGot and computes a percentage: 12313 of 49252 bytes left
// gives 75. A download of length 0 counts as 100 and avoids the division.
void StorageWrapper::UpdateProgress() {
  DownloadStatus& status = Status();
  status.bytesLeftCopy = status.bytesLeft;
  status.progress =
      totalLength_ > 0
          ? static_cast<float>((1.0 - static_cast<double>(amountLeft_) / static_cast<double>(totalLength_)) * 100.0)
          : 100.0f;
}

// Drops whatever was queued and leaves amountInactive_ alone, since cutting does not change how
// many bytes are unrequested.
void StorageWrapper::MakeInactive(int32_t index) {
  if (!Valid(index)) return;
  const int32_t l = PieceLength(index);
  const int32_t r = requestSize_;
  std::deque<PieceRequest>& q = inactiveRequests_[index];
  q.clear();
  int32_t begin = 0;
  // The strict comparison leaves 1 to r bytes for the final block. 40000 bytes at 16384 give
  // blocks at 0, 16384 and 32768, the last of 7232; 32768 bytes give two full blocks and no empty
  // third. The 64-bit sum cannot overflow with a huge request size.
  while (static_cast<int64_t>(begin) + r < l) {
    q.push_back({begin, r});
    begin += r;
  }
  q.push_back({begin, l - begin});
}
