// Arriving blocks on real files: placement, the write cache, verification,
// blocks that do not fit their piece, serving uploads and the end of the
// download.

#include <climits>

#include "Corvane/Sys/File.h"
#include "storagewrapper/Tests/PieceStateFixture.h"

using namespace PieceTest;

namespace {

// Empties a piece's request queue, which leaves its blocks handed out until they are delivered or
// reported lost. The tests build on this: they take requests, feed blocks cut from the reference
// data to PieceCameIn, then compare places, holes, counters and the bytes on disk. File layers
// created partway through a test record or break just the file operations that follow, so where
// one is created decides what is measured.
std::vector<PieceRequest> TakeAll(StorageWrapper& w, int32_t piece) {
  std::vector<PieceRequest> out;
  while (w.HasRequests(piece)) out.push_back(w.NewRequest(piece));
  return out;
}

// Sends the right bytes for the request; tests that need bad data call PieceCameIn themselves. The
// default sender 1 stands for a peer, since 0 means that no peer sent the data.
bool Send(StorageWrapper& w, const Download& d, int32_t piece, const PieceRequest& r, SenderToken sender = 1) {
  const std::string data = d.Piece(piece).substr(static_cast<size_t>(r.begin), static_cast<size_t>(r.length));
  return w.PieceCameIn(piece, r.begin, data.data(), r.length, false, sender);
}

// Requests every block of a piece and delivers them in order; the last answer.
bool Deliver(StorageWrapper& w, const Download& d, int32_t piece, SenderToken sender = 1) {
  // Stays false when the piece has no requests left, so a true answer also shows that there was
  // something to deliver.
  bool ok = false;
  for (const PieceRequest& r : TakeAll(w, piece)) ok = Send(w, d, piece, r, sender);
  return ok;
}

// Reads by position in the file, not by piece: position 2 starts at byte 80 with pieces of 40,
// whichever piece is stored there.
std::string At(const std::string& bytes, int32_t position, int32_t length, int32_t pieceLength = 40) {
  return bytes.substr(static_cast<size_t>(position) * static_cast<size_t>(pieceLength), static_cast<size_t>(length));
}

// Copies the holes in their order, because the tests check which hole is next as well as which
// ones exist.
std::vector<int32_t> HoleList(const StorageWrapper& w) { return {w.Holes().begin(), w.Holes().end()}; }

// Five pieces of 40 bytes in one file, requests of 16 bytes (16, 16, 8).
class ArrivalTest : public PieceStateTest {
 protected:
  void SetUp() override { d = MakeDownload({{"a.bin", 200}}, 40); }
  // Without preallocation the file grows as positions are filled, and pieces may be stored away
  // from home. With it the pieces go straight to their own positions, which keeps the expected
  // writes simple.
  void Start(bool preallocate = false) {
    storage = OpenStorage(d, preallocate);
    ASSERT_TRUE(storage);
    Init(w, *storage, d, true, true, 16);
  }
  Download d;
  std::unique_ptr<Storage> storage;
  // Declared after storage and therefore destroyed before it, so the storage it was initialised
  // with outlives it.
  StorageWrapper w;
};

}  // namespace

TEST_F(ArrivalTest, FirstPieceTakesTheFirstFreePositionAndPiecesMoveHomeLater) {
  Start();
  ASSERT_EQ(HoleList(w), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // Piece 1 first: position 0 is free, and its own position stays a hole.
  ASSERT_TRUE(Deliver(w, d, 1));
  EXPECT_EQ(w.Places(), (std::map<int32_t, int32_t>{{1, 0}}));
  EXPECT_EQ(HoleList(w), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_TRUE(w.HavePiece(1));
  EXPECT_EQ(At(OnDisk(d), 0, 40), d.Piece(1));
  // Piece 4: hole 1 is piece 1's own position, so piece 1 goes home and
  // piece 4 takes the position it left.
  ASSERT_TRUE(Deliver(w, d, 4));
  EXPECT_EQ(w.Places(), (std::map<int32_t, int32_t>{{1, 1}, {4, 0}}));
  EXPECT_EQ(HoleList(w), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(At(OnDisk(d), 1, 40), d.Piece(1));
  EXPECT_EQ(At(OnDisk(d), 0, 40), d.Piece(4));
  // Piece 0: its own position holds piece 4, which moves to the next hole.
  ASSERT_TRUE(Deliver(w, d, 0));
  EXPECT_EQ(w.Places(), (std::map<int32_t, int32_t>{{0, 0}, {1, 1}, {4, 2}}));
  EXPECT_EQ(HoleList(w), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(At(OnDisk(d), 2, 40), d.Piece(4));
  // The rest: everything ends at its own position.
  ASSERT_TRUE(Deliver(w, d, 3));
  // Piece 3 finds its own position at the front of the holes. Piece 2 finds piece 4 at position 2,
  // and piece 4 moves to the last hole, 4, which is its home.
  ASSERT_TRUE(Deliver(w, d, 2));
  EXPECT_EQ(w.GetAmountLeft(), 0);
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(w.Places().at(i), i);
  // The finished file is read under its final name; until then the data is in a.bin.part.
  EXPECT_EQ(Get("a.bin"), d.data);
  EXPECT_EQ(session.events, (std::vector<std::string>{"complete", "mark"}));
  EXPECT_EQ(session.status.pieceEvents, (std::vector<int32_t>{1, 4, 0, 3, 2}));
  EXPECT_EQ(session.diskChecks, 15);  // one per block
}

// The loss is discovered by the move: piece 4 needs a position, piece 1 is read from position 0 to
// go home, and the bytes read no longer match its digest. The arriving piece itself is fine, so
// its delivery still succeeds.
TEST_F(ArrivalTest, HadPieceWhoseMovedDataIsBrokenIsLost) {
  Start();
  ASSERT_TRUE(Deliver(w, d, 1));  // at position 0
  // Its bytes at position 0 change behind the download's back.
  Patch("a.bin.part", 4, "XXXX");
  session.logs.clear();
  ASSERT_TRUE(Deliver(w, d, 4));
  EXPECT_FALSE(w.HavePiece(1));
  EXPECT_TRUE(session.status.HasNotice(DownloadStatus::kNoticeDataLost));
  EXPECT_EQ(session.status.pieceEvents.back(), 4);
  // The loss of piece 1 is recorded as -2, ahead of the arrival of piece 4, because the move comes
  // before piece 4 is complete.
  EXPECT_EQ(session.status.pieceEvents[1], -2);
  EXPECT_EQ(session.requestedAgain, std::vector<int32_t>{1});
  EXPECT_TRUE(session.Logged("A broken piece is found(1)...\n"));
  EXPECT_EQ(w.Places().at(1), 1);  // moved all the same
  EXPECT_EQ(w.CountRequests(1), 100);
  // Piece 1 counts as left again and piece 4 no longer does: 160 bytes before this delivery and
  // 160 after it.
  EXPECT_EQ(w.GetAmountLeft(), 200 - 40);
  EXPECT_TRUE(w.RecheckNeeded());
  // With this switch off, SaveMetaData clears the resume block instead of describing a download in
  // which data went bad.
  EXPECT_FALSE(w.MetaEnabled());
  EXPECT_EQ(report.lostPieces, 1);
  // Downloaded again, it is had and the loss is forgotten.
  ASSERT_TRUE(Deliver(w, d, 1));
  EXPECT_TRUE(w.HavePiece(1));
  EXPECT_FALSE(session.status.HasNotice(DownloadStatus::kNoticeDataLost));
  EXPECT_EQ(w.LostPieceCount(), 0);
}

// Piece 1 of two arrives first and gets position 0, which does not exist in the file yet. The
// 40000 bytes are filled as 16384 + 16384 + 7232 before the piece's own data is written over them.
TEST_F(ArrivalTest, FillingAFreshPositionWritesRequestSizedChunksOfFF) {
  d = MakeDownload({{"a.bin", 80000}}, 40000);
  storage = OpenStorage(d);
  Init(w, *storage, d, true, true, 16384);
  w.SetSlowWrites(true);
  // Created after Init, so the writes counted below belong to the delivery alone.
  RecordingFileLayer io;
  ASSERT_TRUE(Deliver(w, d, 1));
  const std::vector<std::pair<int64_t, uint32_t>> writes = io.Writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0], (std::pair<int64_t, uint32_t>{0, 16384}));
  EXPECT_EQ(writes[1], (std::pair<int64_t, uint32_t>{16384, 16384}));
  EXPECT_EQ(writes[2], (std::pair<int64_t, uint32_t>{32768, 7232}));
  // The blocks of the piece reach the file in one write when the last is in.
  EXPECT_EQ(writes[3], (std::pair<int64_t, uint32_t>{0, 40000}));
  // In slow mode each of the three fill chunks is followed by a pause of 20, and the write of the
  // whole piece by one of 100.
  EXPECT_EQ(pauses, (std::vector<uint32_t>{20, 20, 20, 100}));
  // Between the fill and the piece the position held 0xFF.
  EXPECT_EQ(Get("a.bin.part"), d.Piece(1));
}

TEST_F(ArrivalTest, BlocksOutOfOrderAreWrittenOnceWhenNoRequestIsOut) {
  Start(true);  // preallocated: no filling
  RecordingFileLayer io;
  const std::vector<PieceRequest> blocks = TakeAll(w, 2);
  ASSERT_EQ(blocks.size(), 3u);
  // The last block (bytes 32 to 39) comes first and then the first one. Both wait in one piece
  // buffer, since the middle block is still out.
  EXPECT_TRUE(Send(w, d, 2, blocks[2]));
  EXPECT_TRUE(Send(w, d, 2, blocks[0]));
  EXPECT_TRUE(io.Writes().empty());
  EXPECT_EQ(w.PieceBufferCount(), 1u);
  EXPECT_FALSE(w.HavePiece(2));
  EXPECT_TRUE(Send(w, d, 2, blocks[1]));
  // Piece 2 sits at its own position, so its single write starts at 2 * 40 = 80.
  EXPECT_EQ(io.Writes(), (std::vector<std::pair<int64_t, uint32_t>>{{80, 40}}));
  EXPECT_TRUE(w.HavePiece(2));
  EXPECT_EQ(w.PieceBufferCount(), 0u);
  // Read back once, for its verification.
  EXPECT_EQ(io.Reads(), (std::vector<std::pair<int64_t, uint32_t>>{{80, 40}}));
  // A request still out keeps the piece in memory even with the queue empty.
  const std::vector<PieceRequest> more = TakeAll(w, 3);
  EXPECT_TRUE(Send(w, d, 3, more[0]));
  EXPECT_TRUE(Send(w, d, 3, more[2]));
  // Puts the middle block back in the queue, so the piece is still incomplete and nothing is
  // written. NewRequest then hands out that same block, and its arrival completes the piece.
  w.RequestLost(3, more[1].begin, more[1].length);
  EXPECT_EQ(io.Writes().size(), 1u);
  EXPECT_TRUE(Send(w, d, 3, w.NewRequest(3)));
  EXPECT_EQ(io.Writes().size(), 2u);
  EXPECT_TRUE(w.HavePiece(3));
  // Buffers are reused: two pieces, one buffer.
  EXPECT_EQ(w.Pool().AllocatedCount(), 1u);
}

// The answer is true although the bytes are junk: a late or duplicate block is no error and is
// dropped without being compared or stored.
TEST_F(ArrivalTest, BlockOfAPieceAlreadyHadChangesNothing) {
  Start(true);
  ASSERT_TRUE(Deliver(w, d, 0));
  RecordingFileLayer io;
  const int64_t left = w.GetAmountLeft();
  const size_t events = session.status.pieceEvents.size();
  const std::string junk(16, 'j');
  EXPECT_TRUE(w.PieceCameIn(0, 0, junk.data(), 16, false, 1));
  EXPECT_TRUE(io.Writes().empty());
  EXPECT_EQ(w.GetAmountLeft(), left);
  EXPECT_EQ(session.status.pieceEvents.size(), events);
  EXPECT_EQ(At(OnDisk(d), 0, 40), d.Piece(0));
}

// Blocks that do not lie inside their piece are refused before anything
// changes (run under ASan: nothing is copied past the piece buffer).
constexpr int32_t kPieceCount = INT32_MIN;  // stands for the download's piece count

// The table of cases is built before a download exists, so the piece count cannot be written in
// it; the test puts the real number in place of the marker.
struct HostileCase {
  const char* name;
  int32_t index;
  int32_t begin;
  int32_t length;
};

class ArrivalHostile : public ArrivalTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ArrivalHostile, IsRefusedAndNothingIsWritten) {
  const HostileCase& c = GetParam();
  d = MakeDownload({{"a.bin", 65536 + 20000}}, 65536);  // pieces of 64 KiB and 20000 bytes
  storage = OpenStorage(d, true);
  Init(w, *storage, d, true, true, 16384);
  // One request is out for each piece, so that a refused block which wrongly settled a request
  // would show in the active counts.
  w.NewRequest(0);
  w.NewRequest(1);
  const int64_t inactive = w.AmountInactive();
  const std::map<int32_t, int32_t> places = w.Places();
  const std::vector<int32_t> holes = HoleList(w);
  RecordingFileLayer io;
  // Long enough for the 128 KiB answers, but far shorter than the length in SumPast32Bits, which
  // has to be refused before the data is read.
  const std::string data(131072 + 16, 'h');
  // The marker becomes 2 here, the first index past the two pieces.
  const int32_t index = c.index == kPieceCount ? w.NumPieces() : c.index;
  EXPECT_FALSE(w.PieceCameIn(index, c.begin, data.data(), c.length, false, 1));
  EXPECT_TRUE(io.Writes().empty());
  EXPECT_TRUE(io.Reads().empty());
  EXPECT_EQ(w.Places(), places);
  EXPECT_EQ(HoleList(w), holes);
  EXPECT_EQ(w.ActiveRequests(0), 1);
  EXPECT_EQ(w.ActiveRequests(1), 1);
  EXPECT_EQ(w.AmountInactive(), inactive);
  EXPECT_EQ(w.PieceBufferCount(), 0u);
  EXPECT_FALSE(w.StorageFailed());
  // A block that does not fit is no failed piece check: neither the piece's fail count nor the
  // sender is charged.
  EXPECT_EQ(w.FailCount(0) + w.FailCount(1), 0);
  EXPECT_TRUE(session.badSenders.empty());
}

// The limits are exact: 49152 + 16384 = 65536 would just fit piece 0 and 16384 + 3616 = 20000
// would just fit piece 1, so 16385 and 3617 are one byte too long. In SumPast32Bits the sum is
// 0xFFFFFFE0, which reads as -32 in a signed 32-bit integer and would pass a plain comparison with
// the piece length.
INSTANTIATE_TEST_SUITE_P(Cases, ArrivalHostile,
                         ::testing::Values(HostileCase{"IndexIsThePieceCount", kPieceCount, 0, 16384},
                                           HostileCase{"NegativeIndex", -1, 0, 16384},
                                           HostileCase{"BeginMinusOne", 0, -1, 16384},
                                           HostileCase{"LengthZero", 0, 0, 0},
                                           HostileCase{"NegativeLength", 0, 0, -16384},
                                           HostileCase{"Answer128KiBAtTheFirstBlock", 0, 0, 131072},
                                           HostileCase{"Answer128KiBAtTheLastBlock", 0, 49152, 131072},
                                           HostileCase{"OneBytePastThePiece", 0, 49152, 16385},
                                           HostileCase{"OneBytePastTheShortLastPiece", 1, 16384, 3617},
                                           HostileCase{"BeginPastThePiece", 1, 20000, 1},
                                           HostileCase{"SumPast32Bits", 0, 0x7FFFFFF0, 0x7FFFFFF0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArrivalTest, HttpCopyLikeTheLastBadOneIsRefusedBeforeAnythingIsWritten) {
  Start(true);
  w.SetDeliverySource(kDeliveryHttp);
  std::string bad = d.Piece(2);
  bad[7] ^= 1;
  EXPECT_FALSE(w.PieceCameIn(2, 0, bad.data(), 40, false));
  // The digest of the bad copy is kept for comparison with the next one. A first bad copy does not
  // yet count against HTTP for this piece, so HTTP may be tried again.
  EXPECT_EQ(w.Record(2).lastBadDigest, Sha1Digest::Of(bad.data(), 40));
  EXPECT_EQ(w.Record(2).httpFailCount, 0);
  EXPECT_TRUE(w.MayUseHttp(2));
  EXPECT_EQ(w.HttpBadCount(), 1);
  EXPECT_EQ(report.badFromHttp, 1);
  EXPECT_TRUE(w.HasFailedBefore(2));
  RecordingFileLayer io;
  // The same bytes again match the kept digest, which is enough to refuse them without touching
  // the file. The repeat raises httpFailCount and ends the use of HTTP for this piece.
  EXPECT_FALSE(w.PieceCameIn(2, 0, bad.data(), 40, false));
  EXPECT_TRUE(io.Writes().empty());
  EXPECT_TRUE(session.status.HasNotice(DownloadStatus::kNoticeBadPieces));
  EXPECT_EQ(w.Record(2).httpFailCount, 1);
  EXPECT_FALSE(w.MayUseHttp(2));
  EXPECT_EQ(report.badFromHttp, 2);
  // A good copy is taken.
  EXPECT_TRUE(w.PieceCameIn(2, 0, d.Piece(2).data(), 40, false));
  w.SetDeliverySource(kDeliveryPeers);
  EXPECT_TRUE(w.HavePiece(2));
  // A good copy clears the piece's HTTP failures and, as no other piece is bad, the notice too.
  EXPECT_EQ(w.Record(2).httpFailCount, 0);
  EXPECT_EQ(w.HttpBadCount(), 0);
  EXPECT_FALSE(session.status.HasNotice(DownloadStatus::kNoticeBadPieces));
}

TEST_F(ArrivalTest, HttpBlockShorterThanThePieceIsBad) {
  Start(true);
  w.SetDeliverySource(kDeliveryHttp);
  RecordingFileLayer io;
  // An HTTP delivery has to be the whole piece, so 39 of 40 bytes is a bad piece, whereas a short
  // block from a peer is just one part of it.
  EXPECT_FALSE(w.PieceCameIn(1, 0, d.Piece(1).data(), 39, false));
  EXPECT_TRUE(io.Writes().empty());
  EXPECT_EQ(w.FailCount(1), 1);
  EXPECT_EQ(report.badFromHttp, 1);
  // The digest covers the 39 bytes that came, not the piece's full length.
  EXPECT_EQ(w.Record(1).lastBadDigest, Sha1Digest::Of(d.Piece(1).data(), 39));
  EXPECT_TRUE(session.Logged("Bad piece(1) was found from HTTP.\n"));
}

// Piece 4 arrives without a single request having been made for it. Its 40 bytes must still leave
// the amount to hand out, or the end game could not start once the other 160 are taken.
TEST_F(ArrivalTest, WholePieceFromHttpIsNoLongerHandedOut) {
  Start(true);
  const int64_t before = w.AmountInactive();
  w.SetDeliverySource(kDeliveryHttp);
  ASSERT_TRUE(w.PieceCameIn(4, 0, d.Piece(4).data(), 40, false));
  w.SetDeliverySource(kDeliveryPeers);
  EXPECT_EQ(w.AmountInactive(), before - 40);
  EXPECT_FALSE(w.HasRequests(4));
  // Every other block handed out: the end game starts.
  for (int32_t i = 0; i < 4; ++i) TakeAll(w, i);
  EXPECT_TRUE(w.IsEndgame());
}

class StreamingArrival : public ArrivalTest {
 protected:
  void SetUp() override {
    ArrivalTest::SetUp();
    // The file exists at full size under its final name but holds zeros, not the download's data.
    Put("a.bin", std::string(200, '\0'));
    storage = std::make_unique<Storage>();
    Storage::StreamingQueries queries;
    queries.isInitialized = [] { return true; };
    queries.blockSize = [] { return 40; };
    queries.isStreamedFile = [](Corvane::FileHandle*) { return false; };
    storage->SetStreamingQueries(queries);
    ASSERT_TRUE(storage->SetStreamingMode(40, 40));
    ASSERT_TRUE(storage->Open(Entries(d.files), true, false));
    Init(w, *storage, d, false, true, 16);
  }
};

// Nothing writes piece 3 to the file in this test, so having it afterwards shows that the check
// used the delivered bytes. The last argument, true, says that the data is already stored, hence
// no write either.
TEST_F(StreamingArrival, PieceStoredByStreamingIsCheckedInMemoryAndNotReadBack) {
  RecordingFileLayer io;
  w.SetDeliverySource(kDeliveryStreaming);
  EXPECT_TRUE(w.PieceCameIn(3, 0, d.Piece(3).data(), 40, true));
  EXPECT_TRUE(io.Reads().empty());
  EXPECT_TRUE(io.Writes().empty());
  EXPECT_TRUE(w.HavePiece(3));
  EXPECT_TRUE(w.WasChecked(3));
  // A bad copy counts against streaming and is not had.
  std::string bad = d.Piece(1);
  bad[0] ^= 1;
  EXPECT_FALSE(w.PieceCameIn(1, 0, bad.data(), 40, true));
  EXPECT_FALSE(w.HavePiece(1));
  EXPECT_EQ(report.badFromStreaming, 1);
  w.SetDeliverySource(kDeliveryPeers);
}

TEST_F(StreamingArrival, BlocksFromPeersAreVerifiedBeforeTheyAreWritten) {
  RecordingFileLayer io;
  const std::vector<PieceRequest> blocks = TakeAll(w, 2);
  std::string bad = d.Piece(2);
  bad[20] ^= 1;
  for (const PieceRequest& r : blocks) {
    // Sent directly because Send would cut the block from the good data. The flipped byte 20 lies
    // in the second block (16 to 31), but the damage shows when the third one completes the piece.
    w.PieceCameIn(2, r.begin, bad.data() + r.begin, r.length, false, 5);
  }
  EXPECT_TRUE(io.Writes().empty());
  EXPECT_EQ(w.FailCount(2), 1);
  // Peer 5 sent three blocks of the bad piece and is charged once.
  EXPECT_EQ(session.badSenders, std::vector<SenderToken>{5});
  ASSERT_TRUE(Deliver(w, d, 2));
  EXPECT_EQ(io.Writes(), (std::vector<std::pair<int64_t, uint32_t>>{{80, 40}}));
  // The check in memory came before the write, so the piece is not read back as it is outside
  // streaming mode.
  EXPECT_TRUE(io.Reads().empty());
}

// A piece restored from the resume block is verified before its first upload.
class UploadTest : public ArrivalTest {
 protected:
  void SetUp() override {
    ArrivalTest::SetUp();
    // 120 bytes are pieces 0 to 2; pieces 3 and 4 remain to be downloaded.
    Put("a.bin.part", d.data.substr(0, 120));
    {
      auto first = OpenStorage(d);
      StorageWrapper check;
      Init(check, *first, d);
      // SaveMetaData builds a block just in the running state. The inner scope then closes this
      // storage before Start opens the same file again.
      session.status.state = DownloadStatus::kRunning;
      ASSERT_TRUE(check.SaveMetaData());
    }
    Start();
    ASSERT_TRUE(w.HavePiece(0));
    // Shows that piece 0 came back from the resume block, not from a check of the file at start.
    ASSERT_FALSE(w.WasChecked(0));
  }
};

TEST_F(UploadTest, RestoredPieceIsVerifiedWholeOnceThenServedFromDisk) {
  RecordingFileLayer io;
  char out[16];
  ASSERT_TRUE(w.GetPiece(1, 8, 16, out));
  EXPECT_EQ(std::string(out, 16), d.Piece(1).substr(8, 16));
  // 16 bytes were asked for, but the digest covers the whole piece, so all 40 are read at 40. The
  // next upload reads just its own 16 bytes, at 40 + 24 = 64.
  EXPECT_EQ(io.Reads(), (std::vector<std::pair<int64_t, uint32_t>>{{40, 40}}));
  EXPECT_TRUE(w.WasChecked(1));
  io.Clear();
  ASSERT_TRUE(w.GetPiece(1, 24, 16, out));
  EXPECT_EQ(std::string(out, 16), d.Piece(1).substr(24, 16));
  EXPECT_EQ(io.Reads(), (std::vector<std::pair<int64_t, uint32_t>>{{64, 16}}));
}

TEST_F(UploadTest, RestoredPieceWithBrokenDataIsLostNotServed) {
  // Byte 90 is offset 10 of piece 2, which spans bytes 80 to 119.
  Patch("a.bin.part", 90, "broken");
  char out[16];
  EXPECT_FALSE(w.GetPiece(2, 0, 16, out));
  EXPECT_FALSE(w.HavePiece(2));
  EXPECT_TRUE(session.status.HasNotice(DownloadStatus::kNoticeDataLost));
  EXPECT_EQ(session.requestedAgain, std::vector<int32_t>{2});
  EXPECT_TRUE(w.RecheckNeeded());
}

struct UploadCase {
  const char* name;
  int32_t index;
  int32_t begin;
  int32_t length;
};

class UploadRefused : public UploadTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadRefused, AnswersFalse) {
  const UploadCase& c = GetParam();
  std::vector<char> out(64);
  EXPECT_FALSE(w.GetPiece(c.index, c.begin, c.length, out.data()));
  // A request that cannot be answered says nothing about the stored data, so the piece must not be
  // treated as lost.
  EXPECT_TRUE(w.HavePiece(0));
}

// 25 + 16 = 41 is one byte past the piece. Piece 3 is a valid index but was not in the 120
// restored bytes, while 5 is the first index past the download.
INSTANTIATE_TEST_SUITE_P(Cases, UploadRefused,
                         ::testing::Values(UploadCase{"OneBytePastThePiece", 0, 25, 16},
                                           UploadCase{"NegativeBegin", 0, -1, 16}, UploadCase{"LengthZero", 0, 0, 0},
                                           UploadCase{"PieceNotHad", 3, 0, 16}, UploadCase{"IndexOutside", 5, 0, 16},
                                           UploadCase{"IndexNegative", -1, 0, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, FailedReadForAnUploadSendsNothing) {
  char out[16];
  // Done before the faults are set, so that they hit the 16-byte upload reads and not the
  // verification of the whole piece.
  ASSERT_TRUE(w.GetPiece(0, 0, 16, out));  // verified now
  TestSupport::FaultFileLayer faults;
  faults.FailNthRead(1);
  EXPECT_FALSE(w.GetPiece(0, 0, 16, out));
  // A read that stops after 8 of 16 bytes is refused like a failed one. The limit of 0 below lifts
  // the restriction.
  faults.LimitReads(8);
  EXPECT_FALSE(w.GetPiece(0, 0, 16, out));
  faults.LimitReads(0);
  EXPECT_TRUE(w.GetPiece(0, 0, 16, out));
  // Failed reads are not proof of broken data: the piece stays had and is served once reads work.
  EXPECT_TRUE(w.HavePiece(0));
}

TEST_F(UploadTest, FinalRecheckWithNothingLostEndsAtAHundredPercent) {
  // A broken piece found while downloading asks for the final re-check.
  Patch("a.bin.part", 90, "broken");
  char out[16];
  ASSERT_FALSE(w.GetPiece(2, 0, 16, out));
  ASSERT_TRUE(Deliver(w, d, 2));
  ASSERT_TRUE(Deliver(w, d, 3));
  // Reset just before the last piece, so that what is recorded belongs to the end of the download
  // and not to the earlier loss.
  session.published = 0;
  session.publishedStates.clear();
  session.publishedRecheck.clear();
  ASSERT_TRUE(Deliver(w, d, 4));
  EXPECT_EQ(report.finalRechecks, 1);
  EXPECT_FALSE(session.status.HasNotice(DownloadStatus::kNoticeDataLost));
  EXPECT_EQ(session.status.recheckPercent, 100u);
  // Five pieces make steps of 20 percent, starting with 0 when the re-check begins.
  EXPECT_EQ(session.publishedRecheck, (std::vector<uint32_t>{0, 20, 40, 60, 80, 100}));
  EXPECT_EQ(session.publishedStates.front(), DownloadStatus::kFinalCheck);
  EXPECT_EQ(session.events, (std::vector<std::string>{"complete", "mark"}));
  EXPECT_EQ(Get("a.bin"), d.data);
}

// The last piece is good, yet its final block answers false, because completing it starts the
// re-check and that finds piece 1 broken. The blocks ending at 16 and 32 answer true; the one
// ending at 40 does not.
TEST_F(UploadTest, FinalRecheckThatLosesPiecesGoesOnDownloading) {
  char out[16];
  ASSERT_TRUE(w.GetPiece(0, 0, 16, out));  // piece 0 verified; 1 stays unverified
  w.ResetPiece(2, false, true);            // lost quietly: the re-check is due
  // Piece 1's bytes change before the end.
  Patch("a.bin.part", 50, "broken");
  ASSERT_TRUE(Deliver(w, d, 2));
  ASSERT_TRUE(Deliver(w, d, 3));
  // The last block completes the download, and the re-check finds piece 1 broken.
  for (const PieceRequest& r : TakeAll(w, 4)) EXPECT_EQ(Send(w, d, 4, r), r.begin + r.length < 40);
  EXPECT_FALSE(w.HavePiece(1));
  EXPECT_TRUE(w.HavePiece(4));
  EXPECT_FALSE(w.IsEndgame());
  // Just piece 1 is missing: piece 4 stays had although its last block answered false.
  EXPECT_EQ(w.GetAmountLeft(), 40);
  EXPECT_TRUE(session.status.HasNotice(DownloadStatus::kNoticeDataLost));
  // Completion is not reported while a piece is missing; it follows once piece 1 has been
  // delivered again.
  EXPECT_TRUE(session.events.empty());
  EXPECT_TRUE(w.HasRequests(1));
  ASSERT_TRUE(Deliver(w, d, 1));
  EXPECT_EQ(session.events, (std::vector<std::string>{"complete", "mark"}));
}

// --- Storage faults ------------------------------------------------------------

TEST_F(ArrivalTest, FilesThatCannotTakeTheirNamesAreAStorageFailure) {
  d = MakeDownload({{"a.bin", 40}}, 40);
  Start(true);
  TestSupport::FaultFileLayer faults;
  // The one piece completes the download, and the move of the file to its final name then fails.
  // The data itself is good, so the piece stays had and the sender is not charged, but completion
  // is not reported.
  faults.FailNth(Corvane::kFileOpMove, 1, Corvane::kErrorWriteFailed);
  EXPECT_FALSE(Deliver(w, d, 0));
  EXPECT_TRUE(w.StorageFailed());
  EXPECT_TRUE(session.events.empty());
  EXPECT_TRUE(w.HavePiece(0));
  EXPECT_TRUE(session.badSenders.empty());
}

// Piece 4 needs piece 1 to move home first, and that read returns 10 of 40 bytes. The move is
// given up before places, holes or the file change, so piece 1 is still whole at position 0.
TEST_F(ArrivalTest, ShortReadWhileMovingIsAStorageFailureAndThePositionStaysFree) {
  Start();
  ASSERT_TRUE(Deliver(w, d, 1));  // at position 0; moved home by the next piece
  const std::string before = OnDisk(d);
  const std::vector<PieceRequest> blocks = TakeAll(w, 4);
  {
    TestSupport::FaultFileLayer faults;
    faults.LimitReads(10);
    EXPECT_FALSE(Send(w, d, 4, blocks[0]));
  }
  EXPECT_TRUE(w.StorageFailed());
  EXPECT_EQ(HoleList(w), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(w.Places(), (std::map<int32_t, int32_t>{{1, 0}}));
  EXPECT_TRUE(w.HavePiece(1));
  EXPECT_EQ(OnDisk(d), before);  // nothing written under the had piece
  // The block is to be requested again; the other two are still out.
  EXPECT_EQ(w.ActiveRequests(4), 2);
  EXPECT_EQ(w.CountRequests(4), 1);
  // Reads work again: the piece goes in.
  EXPECT_TRUE(Send(w, d, 4, blocks[1]));
  EXPECT_TRUE(Send(w, d, 4, blocks[2]));
  EXPECT_TRUE(Send(w, d, 4, w.NewRequest(4)));
  EXPECT_TRUE(w.HavePiece(4));
  EXPECT_EQ(w.Places().at(1), 1);
  EXPECT_EQ(At(OnDisk(d), 1, 40), d.Piece(1));
}

TEST_F(ArrivalTest, FailedReadBackIsAStorageFailureNotTheSendersFault) {
  Start(true);
  const std::vector<PieceRequest> blocks = TakeAll(w, 0);
  EXPECT_TRUE(Send(w, d, 0, blocks[0], 7));
  EXPECT_TRUE(Send(w, d, 0, blocks[1], 7));
  {
    TestSupport::FaultFileLayer faults;
    faults.FailNthRead(1);
    // The last block writes the piece, and the first read after that is its verification. A failed
    // read cannot tell good data from bad, so peer 7 is not charged.
    EXPECT_FALSE(Send(w, d, 0, blocks[2], 7));
  }
  EXPECT_TRUE(w.StorageFailed());
  EXPECT_FALSE(w.HavePiece(0));
  EXPECT_EQ(w.FailCount(0), 0);
  EXPECT_TRUE(session.badSenders.empty());
  EXPECT_EQ(w.CountRequests(0), 100);
  // All 200 bytes are to be handed out again: the piece is fetched anew in full, not just its last
  // block.
  EXPECT_EQ(w.AmountInactive(), 200);
  ASSERT_TRUE(Deliver(w, d, 0));
  EXPECT_TRUE(w.HavePiece(0));
}

TEST_F(ArrivalTest, FailedWriteLeavesThePieceToBeDownloadedAgain) {
  Start(true);
  const std::vector<PieceRequest> blocks = TakeAll(w, 3);
  EXPECT_TRUE(Send(w, d, 3, blocks[0]));
  EXPECT_TRUE(Send(w, d, 3, blocks[1]));
  {
    TestSupport::FaultFileLayer faults;
    faults.FailNthWrite(1, 7);  // a full disk after 7 bytes
    // The first two blocks were kept in memory, so the failure surfaces at the third, when the
    // whole piece is written.
    EXPECT_FALSE(Send(w, d, 3, blocks[2]));
  }
  EXPECT_TRUE(w.StorageFailed());
  EXPECT_EQ(storage->GetLastWriteError(), Corvane::kErrorWriteFailed);
  EXPECT_EQ(w.PieceBufferCount(), 0u);
  EXPECT_EQ(w.CountRequests(3), 100);
  // The full 40 bytes count as lost, because the buffer is released and the 7 bytes on disk are
  // not relied on.
  EXPECT_EQ(session.lostBytes, 40);
  EXPECT_TRUE(session.badSenders.empty());
  // Space came back.
  ASSERT_TRUE(Deliver(w, d, 3));
  EXPECT_TRUE(w.HavePiece(3));
  EXPECT_EQ(At(OnDisk(d), 3, 40), d.Piece(3));
}

TEST_F(ArrivalTest, FailedFillIsAStorageFailureAndTheHoleStays) {
  Start();
  const std::vector<PieceRequest> blocks = TakeAll(w, 2);
  {
    TestSupport::FaultFileLayer faults;
    faults.FailNthWrite(1);
    // Position 0 has to be filled before the block can be taken, and that is the write that fails.
    // The block returns to the queue, leaving two requests out and one to hand out.
    EXPECT_FALSE(Send(w, d, 2, blocks[0]));
  }
  EXPECT_TRUE(w.StorageFailed());
  EXPECT_EQ(HoleList(w), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(w.Places().empty());
  EXPECT_EQ(w.ActiveRequests(2), 2);
  EXPECT_EQ(w.CountRequests(2), 1);
}
