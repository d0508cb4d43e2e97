#pragma once
// The piece state of one download, over the byte space of its Storage: which
// pieces are had, where each piece's data lies (a piece need not sit at its
// own position), which blocks are still to be requested, which pieces were
// verified in this run and how often they failed. It checks the data on disk
// at start (or restores the state from the resume block), hands out block
// requests, places, writes and verifies arriving blocks, serves blocks for
// uploading and finishes the download.
//
// No lock of its own: the session thread calls it inside the session step,
// the streaming path under the session's step lock. Blocks, requests and
// block digests come from peers and are checked before anything changes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Bitfield.h"
#include "Sha1Digest.h"
#include "storagewrapper/PieceReportCounters.h"
#include "storagewrapper/StorageWrapperSession.h"

class Storage;
namespace Corvane {
struct FileHandle;
}

// One queued block of a piece. (1, 0) alone in a queue marks a piece that
// has not been cut into blocks yet.
struct PieceRequest {
  int32_t begin = 0;
  int32_t length = 0;
  bool IsUnsplit() const { return begin == 1 && length == 0; }
  bool operator==(const PieceRequest& other) const { return begin == other.begin && length == other.length; }
};

// Bad-copy and loss bookkeeping of one piece; lives for one run.
struct PieceRecord {
  Sha1Digest lastBadDigest;   // the last bad copy from HTTP direct
  int32_t httpFailCount = 0;  // times HTTP direct was blocked for it
  int32_t lossCount = 0;      // times it was had and found broken
  uint32_t httpRetryAt = 0;   // low 32 bits of the millisecond clock
};

// Piece-sized buffers for pieces whose blocks are still being collected.
// Buffers are reused and freed only with the pool.
class BufferPool {
 public:
  explicit BufferPool(int32_t bufferSize);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Frees the free buffers when the size changes.
  void SetBufferSize(int32_t bufferSize);
  int32_t BufferSize() const { return bufferSize_; }
  uint8_t* Get();
  void Give(uint8_t* buffer);
  size_t FreeCount() const { return free_.size(); }
  size_t AllocatedCount() const { return allocated_; }

 private:
  int32_t bufferSize_;
  std::vector<uint8_t*> free_;
  size_t allocated_ = 0;
};

enum DeliverySource : int32_t {
  kDeliveryPeers = 0,
  kDeliveryHttp = 1,
  kDeliveryStreaming = 2,
};

// Pieces completed from each source while logging is on, for every download
// of the process.
struct PieceSourceCounts {
  static PieceSourceCounts& Instance();
  std::atomic<int32_t> fromStreaming{0};
  std::atomic<int32_t> fromPeers{0};
  std::atomic<int32_t> fromHttp{0};
};

class StorageWrapper {
 public:
  using SleepFunction = std::function<void(uint32_t milliseconds)>;
  using ClockFunction = std::function<uint32_t()>;  // low 32 bits of the millisecond clock

  static constexpr int32_t kInitialBufferSize = 262144;
  static constexpr int32_t kDefaultRequestSize = 16384;
  static constexpr int32_t kUnsplitRequestCount = 100;
  // Read flags handed to Storage as they are.
  static constexpr uint32_t kReadVerify = 1;
  static constexpr uint32_t kReadStreamingCheck = 2;
  static constexpr uint32_t kReadUpload = 0x8002;
  static constexpr uint32_t kHttpBlockMs = 3600000;         // one hour
  static constexpr uint32_t kHttpRepeatBlockMs = 10800000;  // three more hours
  // Failed copies kept per piece until a good copy shows which peer differed.
  static constexpr size_t kMaxFailedCopies = 4;

  StorageWrapper();
  ~StorageWrapper();
  StorageWrapper(const StorageWrapper&) = delete;
  StorageWrapper& operator=(const StorageWrapper&) = delete;

  // `hashes` (one per piece), the session, the storage, the stop flag and the
  // report stay the caller's and must outlive this object; stopFlag and
  // report may be null. `slow` sets both slow switches.
  void Initialize(StorageWrapperSession* session, Storage* storage, int32_t requestSize,
                  const std::vector<Sha1Digest>* hashes, int32_t pieceLength, bool checkHashes,
                  const std::atomic<uint8_t>* stopFlag, bool slow, bool metaEnabled, PieceReportCounters* report);

  // --- Queries ---------------------------------------------------------------
  // 0 outside the download.
  int32_t PieceLength(int64_t index) const;
  int64_t GetAmountLeft() const { return amountLeft_; }
  int64_t GetTotalLength() const;
  int32_t NumPieces() const { return static_cast<int32_t>(numPieces_); }
  bool HavePiece(int32_t index) const;
  bool HaveAnything() const { return amountLeft_ < totalLength_; }
  bool IsEndgame() const { return endgame_; }
  bool StorageFailed() const { return storageFailed_; }
  bool RestartRequested() const { return restartRequested_; }
  // The unsplit marker counts as a request.
  bool HasRequests(int32_t index) const;
  // 100 while the piece is unsplit, else its queued blocks.
  int32_t CountRequests(int32_t index) const;
  // Requests handed out and not answered.
  int32_t ActiveRequests(int32_t index) const;
  bool HasFailedBefore(int32_t index) const;
  bool IsPieceOnDisk(int32_t position) const;
  // 8 pieces a byte, piece 0 in the most significant bit.
  std::vector<uint8_t> GetHaveBytes() const { return have_.ToBytes(); }

  // --- Requests --------------------------------------------------------------
  // The next block of a piece that HasRequests; (0, 0) for any other.
  PieceRequest NewRequest(int32_t index);
  // A request handed out that will not be answered: requested again after
  // the blocks queued before it.
  void RequestLost(int32_t index, int32_t begin, int32_t length);

  // --- Switches --------------------------------------------------------------
  void ClearRestartRequest() { restartRequested_ = false; }
  void SetSlowWrites(bool slow) { slowWrites_ = slow; }
  void SetSlowChecks(bool slow) { slowChecks_ = slow; }
  void FlushStorage();
  // Set by HTTP direct and the streaming path around one PieceCameIn.
  void SetDeliverySource(DeliverySource source) { deliverySource_ = source; }
  DeliverySource GetDeliverySource() const { return deliverySource_; }

  // --- Reading ---------------------------------------------------------------
  // length 0: the position's whole length. Answers Storage::ReadInto's result.
  int32_t ReadBlock(int32_t position, void* buffer, int64_t begin, int32_t length, uint32_t readFlags) const;
  std::vector<uint8_t> ReadPiece(int32_t position, int64_t begin, int32_t length, uint32_t readFlags) const;
  // Pieces over a range of one file, ascending; empty when the file is not
  // the download's or the length is 0 or less.
  std::vector<int32_t> GetPiecesInFileRange(Corvane::FileHandle* file, int64_t offset, int32_t length) const;

  // --- Bookkeeping -----------------------------------------------------------
  void MarkGot(int32_t index, bool checked);
  void MarkGotAt(int32_t index, int32_t position, bool checked);
  // Cuts the piece into blocks of the request size.
  void MakeInactive(int32_t index);
  void UpdateProgress();

  // --- Resume block ----------------------------------------------------------
  // Called once at shutdown; true when a new block went to Storage.
  bool SaveMetaData();
  bool LoadMetaData();
  // "<temp folder><resume name>-%08x.tmp"; false without a temporary folder.
  bool MakeTempName(char* buffer, size_t size) const;

  // --- Arrival and verification ----------------------------------------------
  // One block of a piece. `sender` names the peer of a block from peers.
  // False when the block was refused, could not be placed or written, was a
  // bad copy, its piece failed verification, or it completed the download
  // and the final re-check lost pieces; true otherwise, also for a piece
  // already had.
  bool PieceCameIn(int32_t index, int32_t begin, const void* data, int32_t length, bool alreadyStored,
                   SenderToken sender = 0);
  // length 0: the piece's length. Nonzero when the block is stored (or kept
  // until the rest of its piece is in).
  int32_t WriteBlock(int32_t index, const void* data, int64_t begin, int32_t length);
  int32_t StorePiece(int32_t index, int64_t offset, const void* data, int32_t length);
  void ReleasePieceBuffer(int32_t index);
  // A block of a had piece for uploading; false when it cannot be given.
  bool GetPiece(int32_t index, int32_t begin, int32_t length, void* out);
  // Called when the amount left reaches 0; false when the re-check lost
  // pieces or the files could not take their final names.
  bool FinishDownload();

  // --- Bad pieces and HTTP direct --------------------------------------------
  void OnBadPiece(int32_t index, const Sha1Digest& digest);
  void ResetPiece(int32_t index, bool neverHad, bool quiet);
  int32_t& MarkHttpBad(int32_t index);
  bool MayUseHttp(int32_t index) const;
  void ClearBadPieceMarks(int32_t index);

  // --- For tests and benchmarks ----------------------------------------------
  void SetSleepFunction(SleepFunction sleep);
  void SetClock(ClockFunction clock);
  const std::map<int32_t, int32_t>& Places() const { return places_; }
  const std::deque<int32_t>& Holes() const { return holes_; }
  // The piece whose data lies at a position, -1 for none.
  int32_t PieceAt(int32_t position) const;
  const std::deque<PieceRequest>* Queue(int32_t index) const;
  bool WasChecked(int32_t index) const;
  int32_t NumActive(int32_t index) const;
  int32_t FailCount(int32_t index) const;
  const PieceRecord& Record(int32_t index) const { return pieceRecords_[static_cast<size_t>(index)]; }
  int64_t AmountInactive() const { return amountInactive_; }
  int32_t HttpBadCount() const { return httpBadCount_; }
  int32_t LostPieceCount() const { return lostPieceCount_; }
  int32_t HttpBadRun() const { return httpBadRun_; }
  bool RecheckNeeded() const { return recheckNeeded_; }
  bool MetaEnabled() const { return metaEnabled_; }
  bool DataWritten() const { return dataWritten_; }
  size_t PieceBufferCount() const { return pieceBuffers_.size(); }
  const BufferPool& Pool() const { return bufferPool_; }

 private:
  struct BlockOrigin {
    int32_t begin;
    int32_t length;
    SenderToken sender;
  };
  struct FailedBlock {
    BlockOrigin origin;
    Sha1Digest digest;
  };

  bool Valid(int64_t index) const { return index >= 0 && index < static_cast<int64_t>(numPieces_); }
  int64_t Offset(int32_t position) const { return static_cast<int64_t>(position) * pieceLength_; }
  void Pause(uint32_t milliseconds) const;
  uint32_t Now() const;
  void Log(const std::string& text) const;
  DownloadStatus& Status() const;
  void PublishStatus() const;
  void SetPlace(int32_t piece, int32_t position);
  void PushHoleFront(int32_t position);
  int32_t PopHoleFront();
  int64_t QueuedBytes(int32_t index) const;
  // Reads a whole position into the scratch buffer; false unless every byte came.
  bool ReadWhole(int32_t position, int32_t length, uint32_t flags);
  bool WriteData(int64_t offset, const void* data, int32_t length);

  void CheckExistingData();
  bool Place(int32_t index);
  bool MovePiece(int32_t piece, int32_t from, int32_t to, int32_t length, bool checkHad);
  bool FillPosition(int32_t position);
  // A piece whose blocks all arrived but could not be stored or read back:
  // its blocks are to be requested again; nobody is blamed.
  void RequeuePiece(int32_t index);
  void PieceFailed(int32_t index, const Sha1Digest& digest, const uint8_t* data);
  void PiecePassed(int32_t index, const uint8_t* data);
  void Complete(int32_t index, const uint8_t* data);

  StorageWrapperSession* session_ = nullptr;
  Storage* storage_ = nullptr;
  int32_t requestSize_ = kDefaultRequestSize;
  int32_t pieceLength_ = 0;
  uint32_t numPieces_ = 0;
  int64_t totalLength_ = 0;
  int64_t amountInactive_ = 0;
  int64_t amountLeft_ = 0;
  bool endgame_ = false;
  bool storageFailed_ = false;
  bool restartRequested_ = false;
  std::vector<int32_t> numActive_;
  Bitfield have_;
  const std::vector<Sha1Digest>* hashes_ = nullptr;
  std::vector<uint8_t> wasChecked_;
  std::map<int32_t, std::deque<PieceRequest>> inactiveRequests_;
  std::map<int32_t, int32_t> places_;
  std::vector<int32_t> failCounts_;
  std::deque<int32_t> holes_;
  const std::atomic<uint8_t>* stopFlag_ = nullptr;
  bool slowWrites_ = false;
  bool slowChecks_ = false;
  bool metaEnabled_ = false;
  int32_t httpBadCount_ = 0;
  int32_t lostPieceCount_ = 0;
  int32_t httpBadRun_ = 0;
  bool recheckNeeded_ = false;
  std::vector<PieceRecord> pieceRecords_;
  DeliverySource deliverySource_ = kDeliveryPeers;
  PieceReportCounters* report_ = nullptr;
  std::map<int32_t, uint8_t*> pieceBuffers_;
  BufferPool bufferPool_;

  bool checkHashes_ = false;
  // Piece data reached the files in this run (a loaded block would be stale).
  bool dataWritten_ = false;
  // The piece at each position (-1 none) and whether a position is in holes_.
  std::vector<int32_t> placeOwners_;
  std::vector<uint8_t> inHoles_;
  // Senders of the blocks of the copy being collected, and failed copies.
  std::map<int32_t, std::vector<BlockOrigin>> blockSenders_;
  std::map<int32_t, std::vector<std::vector<FailedBlock>>> failedCopies_;
  std::vector<uint8_t> scratch_;
  int32_t outsideCount_ = 0;  // what MarkHttpBad answers for an index outside the download
  SleepFunction sleep_;
  ClockFunction clock_;
};
