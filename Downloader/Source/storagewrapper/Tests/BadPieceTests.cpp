// Pieces that fail their check, had pieces found broken, the HTTP direct
// blocks on the injected clock, and which peers a bad piece counts against.

#include <algorithm>

#include "storagewrapper/Tests/PieceStateFixture.h"

using namespace PieceTest;

namespace {

// Feeds good and damaged copies of pieces to a StorageWrapper and checks what it counts, blocks,
// requeues and reports. The helpers drain a piece's requests and answer them block by block with a
// sender for each, or hand in the whole piece at once as an HTTP delivery. The effects are then
// read back from the wrapper and from the fixture's session and report counters, so a bad piece
// can be followed from its last block to the notice, log line or sender it ends in. Hour-long
// blocks are tested by moving the fixture's clock, not by waiting.
std::vector<PieceRequest> TakeAll(StorageWrapper& w, int32_t piece) {
  std::vector<PieceRequest> out;
  while (w.HasRequests(piece)) out.push_back(w.NewRequest(piece));
  return out;
}

// Ten pieces of 48 bytes (requests of 16: three blocks), preallocated, so
// every piece is placed at its own position and nothing is had.
class BadPieceTest : public PieceStateTest {
 protected:
  void SetUp() override {
    d = MakeDownload({{"a.bin", 480}}, 48);
    storage = OpenStorage(d, true);
    // A fatal failure here keeps the test body from running, so no test goes on with a null
    // storage.
    ASSERT_TRUE(storage);
    Init(w, *storage, d, true, true, 16);
  }
  // Every block of the piece from one sender; `bad` damages the block at that begin.
  bool FromPeer(int32_t piece, SenderToken sender, int32_t badBegin = -1) {
    return FromPeers(piece, {sender, sender, sender}, badBegin);
  }
  // Answers the piece's requests in the order they are handed out, taking the senders in turn: {A,
  // B} over three blocks gives A, B, A. badBegin is a byte offset within the piece, so 20 damages
  // the block at 16 and 40 the one at 32. The other blocks stay good.
  bool FromPeers(int32_t piece, const std::vector<SenderToken>& senders, int32_t badBegin = -1) {
    std::string data = d.Piece(piece);
    if (badBegin >= 0) data[static_cast<size_t>(badBegin)] ^= 0x20;
    bool ok = false;
    size_t k = 0;
    for (const PieceRequest& r : TakeAll(w, piece)) {
      // Only the last block completes the piece, so the value kept from the last call is the one
      // that tells whether the check passed.
      ok = w.PieceCameIn(piece, r.begin, data.data() + r.begin, r.length, false, senders[k++ % senders.size()]);
    }
    return ok;
  }
  // Hands over all 48 bytes in one delivery, without taking requests first. Equal variants give
  // byte-identical bad copies and different ones distinct copies, which the repeat rules below
  // depend on.
  bool FromHttp(int32_t piece, uint32_t variant) {
    std::string data = d.Piece(piece);
    data[0] = static_cast<char>(data[0] ^ variant);  // a bad copy per variant, the good one for 0
    w.SetDeliverySource(kDeliveryHttp);
    const bool ok = w.PieceCameIn(piece, 0, data.data(), static_cast<int32_t>(data.size()), false);
    // Put back at once, or later blocks from FromPeer would be counted as HTTP deliveries.
    w.SetDeliverySource(kDeliveryPeers);
    return ok;
  }
  Download d;
  // Members are destroyed in reverse order, so the wrapper goes before the storage it was
  // initialised with.
  std::unique_ptr<Storage> storage;
  StorageWrapper w;
};

}  // namespace

TEST_F(BadPieceTest, FourthFailureRaisesTheBadPieceNotice) {
  for (int n = 1; n <= 4; ++n) {
    EXPECT_FALSE(FromPeer(3, 9, 20));
    // The count grows with each failed copy of the same piece; the notice must stay away for the
    // first three.
    EXPECT_EQ(w.FailCount(3), n);
    EXPECT_EQ(session.status.HasNotice(DownloadStatus::kNoticeBadPieces), n == 4) << n;
    // Requeued whole at once, never given up.
    EXPECT_EQ(w.CountRequests(3), 100);
  }
  EXPECT_EQ(report.badFromPeers, 4);
  // A failed check costs the whole piece, not just the damaged block: 4 copies of 48 bytes make
  // 192.
  EXPECT_EQ(session.lostBytes, 4 * 48);
  EXPECT_EQ(w.AmountInactive(), 480);
  // A piece that was never had is not a loss, so failures alone neither ask for a recheck nor
  // switch the resume block off.
  EXPECT_FALSE(w.RecheckNeeded());
  EXPECT_TRUE(w.MetaEnabled());
  EXPECT_TRUE(FromPeer(3, 9));
  EXPECT_TRUE(w.HavePiece(3));
}

TEST_F(BadPieceTest, TestModeWritesEachBadPieceToItsLog) {
  session.testMode = true;
  FromPeer(4, 1, 0);
  ASSERT_FALSE(session.logs.empty());
  const RecordingSession::LogLine& line = session.logs.back();
  EXPECT_EQ(line.number, 1);
  EXPECT_EQ(line.file, "Logs/downloader-testmode.log");
  EXPECT_EQ(line.text, "Bad piece 4\n");
}

// --- HTTP direct -------------------------------------------------------------

TEST_F(BadPieceTest, SameBadCopyTwiceBlocksThePieceForAnHour) {
  EXPECT_FALSE(FromHttp(2, 'x'));
  // One bad copy is not held against the piece yet; only the identical copy below makes it a
  // block.
  EXPECT_EQ(w.Record(2).httpFailCount, 0);
  EXPECT_TRUE(w.MayUseHttp(2));
  EXPECT_FALSE(session.status.HasNotice(DownloadStatus::kNoticeBadPieces));
  EXPECT_FALSE(FromHttp(2, 'x'));
  EXPECT_TRUE(session.status.HasNotice(DownloadStatus::kNoticeBadPieces));
  EXPECT_EQ(w.Record(2).httpFailCount, 1);
  EXPECT_EQ(w.Record(2).httpRetryAt, clock + 3600000);
  // The end of the block is exact: 3599999 ms after the mark it still holds, and one millisecond
  // later it is over.
  clock += 3599999;
  EXPECT_FALSE(w.MayUseHttp(2));
  clock += 1;
  EXPECT_TRUE(w.MayUseHttp(2));
  EXPECT_EQ(report.badFromHttp, 2);
  EXPECT_EQ(report.badFromPeers, 0);
}

TEST_F(BadPieceTest, FourthBlockAddsThreeHours) {
  // Drops the lines of the start-up, so the size check below counts only what the marks log.
  session.logs.clear();
  for (int n = 1; n <= 4; ++n) {
    const int32_t count = w.MarkHttpBad(5);
    EXPECT_EQ(count, n);
    // The clock stands still, so each mark sets the time anew from now and does not add to the one
    // before. Marks 1 to 3 give 3600000 ms; the fourth gives 3600000 + 10800000 = 14400000 ms,
    // four hours.
    EXPECT_EQ(w.Record(5).httpRetryAt, clock + (n == 4 ? 3600000u + 10800000u : 3600000u)) << n;
  }
  // Four marks, one line: the first three log nothing.
  EXPECT_EQ(session.logs.size(), 1u);
  EXPECT_TRUE(session.Logged("The bad piece(5) was found three times and more from the HTTP direct server...\n"));
}

TEST_F(BadPieceTest, ThreeDistinctBadCopiesBlockEveryPiece) {
  w.MarkHttpBad(7);
  w.MarkHttpBad(7);
  w.MarkHttpBad(7);  // count 3: its next block is four hours
  EXPECT_FALSE(FromHttp(1, 'a'));
  EXPECT_FALSE(FromHttp(2, 'b'));
  EXPECT_EQ(w.HttpBadRun(), 2);
  // Two distinct bad copies block nothing yet. Piece 7 is left out because the marks above already
  // block it.
  for (int32_t i = 0; i < 10; ++i) EXPECT_TRUE(w.MayUseHttp(i) || i == 7) << i;
  EXPECT_FALSE(FromHttp(1, 'c'));  // another bad copy of piece 1: new, counts
  EXPECT_TRUE(session.Logged("Found many of bad pieces through HttpDirect...\n"));
  // The run starts again from zero once it has led to the general block.
  EXPECT_EQ(w.HttpBadRun(), 0);
  // Not the number of blocked pieces, which is ten by now.
  EXPECT_EQ(w.HttpBadCount(), 3);
  for (int32_t i = 0; i < 10; ++i) {
    EXPECT_FALSE(w.MayUseHttp(i)) << i;
    // The general block raises every count by two: piece 7 goes from 3 to 5, the others from 0 to
    // 2. Only piece 7 is then past the third mark, so it alone gets the four hours.
    EXPECT_EQ(w.Record(i).httpFailCount, i == 7 ? 5 : 2) << i;
    EXPECT_EQ(w.Record(i).httpRetryAt, clock + (i == 7 ? 3600000u + 10800000u : 3600000u)) << i;
  }
}

// The retry time lives in the low 32 bits of the millisecond clock, which
// wrap every 49.7 days.
struct WrapCase {
  const char* name;
  uint32_t markedAt;
  uint32_t askedAfter;  // milliseconds after the mark
  bool mayUse;
};

class BadPieceWrap : public BadPieceTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(BadPieceWrap, BlockEndsAnHourLaterAcrossTheWrap) {
  const WrapCase& c = GetParam();
  clock = c.markedAt;
  w.MarkHttpBad(0);
  // The sum is taken in 32 bits: 0xFFFFFF00 + 0x1000 becomes 0x0F00.
  clock = c.markedAt + c.askedAfter;
  EXPECT_EQ(w.MayUseHttp(0), c.mayUse);
}

// The retry time for a mark at 0xFFFFFF00 wraps to 3599744. Asked 0xF0 ms later the clock reads
// 0xFFFFFFF0, which is the larger number although the hour has hardly begun, so a plain comparison
// of the two values would end the block too early. The names become test names and must differ
// from each other.
INSTANTIATE_TEST_SUITE_P(Cases, BadPieceWrap,
                         ::testing::Values(WrapCase{"JustMarked", 5000, 0, false},
                                           WrapCase{"NearlyAnHour", 5000, 3599999, false},
                                           WrapCase{"AnHour", 5000, 3600000, true},
                                           WrapCase{"MarkedBeforeTheWrapAskedBeforeIt", 0xFFFFFF00u, 0xF0, false},
                                           WrapCase{"MarkedBeforeTheWrapAskedAfterIt", 0xFFFFFF00u, 0x1000, false},
                                           WrapCase{"RetryTimeWrappedNearlyAnHour", 0xFFFFFF00u, 3599999, false},
                                           WrapCase{"RetryTimeWrappedAnHour", 0xFFFFFF00u, 3600000, true},
                                           WrapCase{"RetryTimeWrappedDaysLater", 0xFFFFFF00u, 86400000, true},
                                           WrapCase{"MarkedAtTheTop", 0xFFFFFFFFu, 3600000, true},
                                           WrapCase{"MarkedAtTheTopNotYet", 0xFFFFFFFFu, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BadPieceTest, CompletionClearsTheMarksAndTheNoticesGoWithTheLastOne) {
  // Pieces 1 and 2 blocked after repeated copies: both keep an HTTP count.
  FromHttp(1, 'a');
  FromHttp(1, 'a');
  FromHttp(2, 'b');
  FromHttp(2, 'b');
  ASSERT_EQ(w.HttpBadCount(), 2);
  ASSERT_TRUE(session.status.HasNotice(DownloadStatus::kNoticeBadPieces));
  // Two had pieces lost.
  ASSERT_TRUE(FromPeer(5, 1));
  ASSERT_TRUE(FromPeer(6, 1));
  w.ResetPiece(5, false, true);
  w.ResetPiece(6, false, true);
  ASSERT_EQ(w.LostPieceCount(), 2);
  // Set by the test itself, so that the completions below have a notice to clear.
  session.status.AddNotice(DownloadStatus::kNoticeDataLost);

  // A good copy from a peer clears the mark that HTTP copies left; the source of the good copy
  // does not matter.
  ASSERT_TRUE(FromPeer(1, 1));
  EXPECT_EQ(w.HttpBadCount(), 1);
  EXPECT_TRUE(session.status.HasNotice(DownloadStatus::kNoticeBadPieces));
  ASSERT_TRUE(FromPeer(2, 1));
  EXPECT_EQ(w.HttpBadCount(), 0);
  EXPECT_FALSE(session.status.HasNotice(DownloadStatus::kNoticeBadPieces));
  // The clock has not moved, so the hour is not over: it is the completion that lifts the block.
  EXPECT_TRUE(w.MayUseHttp(1));

  ASSERT_TRUE(FromPeer(5, 1));
  EXPECT_EQ(w.LostPieceCount(), 1);
  EXPECT_TRUE(session.status.HasNotice(DownloadStatus::kNoticeDataLost));
  ASSERT_TRUE(FromPeer(6, 1));
  EXPECT_EQ(w.LostPieceCount(), 0);
  EXPECT_FALSE(session.status.HasNotice(DownloadStatus::kNoticeDataLost));
}

// --- Had pieces found broken -------------------------------------------------

struct BrokenCase {
  const char* name;
  bool restartSwitch;
  bool quiet;
  const char* line;  // nullptr: none
  bool restart;
};

class BadPieceBroken : public BadPieceTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BadPieceBroken, PieceIsMissingAgainAndNoBlockIsSaved) {
  const BrokenCase& c = GetParam();
  session.restartOnBroken = c.restartSwitch;
  ASSERT_TRUE(FromPeer(8, 1));
  const int64_t left = w.GetAmountLeft();
  session.logs.clear();
  // Quiet wins over the restart switch: the last case has the switch on and still gets neither a
  // log line nor a restart.
  w.ResetPiece(8, false, c.quiet);
  EXPECT_FALSE(w.HavePiece(8));
  // Piece 8 was the only one had: 432 bytes were left, now 480, and the progress falls back to 0.
  EXPECT_EQ(w.GetAmountLeft(), left + 48);
  EXPECT_EQ(session.status.bytesLeft, static_cast<uint64_t>(left + 48));
  EXPECT_EQ(session.status.bytesLeftCopy, static_cast<uint64_t>(left + 48));
  EXPECT_NEAR(session.status.progress, (1.0 - (left + 48) / 480.0) * 100, 1e-4);
  // The event for a lost piece is negative and one past its index, here -(8 + 1).
  EXPECT_EQ(session.status.pieceEvents.back(), -9);
  EXPECT_EQ(session.requestedAgain, std::vector<int32_t>{8});
  EXPECT_EQ(w.CountRequests(8), 100);
  EXPECT_EQ(w.RestartRequested(), c.restart);
  if (c.line) {
    ASSERT_EQ(session.logs.size(), 1u);
    EXPECT_EQ(session.logs[0].text, c.line);
    EXPECT_EQ(session.logs[0].file, DownloaderLogPath());
  } else {
    EXPECT_TRUE(session.logs.empty());
  }
  EXPECT_TRUE(w.RecheckNeeded());
  EXPECT_EQ(report.lostPieces, 1);
  // In the running state a block would normally be built, so the refusal below comes from the lost
  // piece. The planted block must go too, since it could claim a piece that is broken.
  session.status.state = DownloadStatus::kRunning;
  storage->SetMetaBlock(std::vector<uint8_t>(20, 1));
  EXPECT_FALSE(w.SaveMetaData());
  EXPECT_TRUE(storage->GetMetaBlock().empty());
  // Had again and lost again: one lost piece now, two losses reported.
  ASSERT_TRUE(FromPeer(8, 1));
  w.ResetPiece(8, false, true);
  // LostPieceCount counts pieces, so the second loss of piece 8 leaves it at 1, while the report
  // counts each loss.
  EXPECT_EQ(w.LostPieceCount(), 1);
  EXPECT_EQ(report.lostPieces, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPieceBroken,
    ::testing::Values(BrokenCase{"RestartOff", false, false, "A broken piece is found(8)...\n", false},
                      BrokenCase{"RestartOn", true, false, "A broken piece is found. restarting(8)...\n", true},
                      BrokenCase{"Quiet", true, true, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BadPieceTest, ResettingAPieceNotHadOnlyRequeuesIt) {
  const std::vector<PieceRequest> blocks = TakeAll(w, 4);
  ASSERT_EQ(w.AmountInactive(), 480 - 48);
  // One block is back in the queue while two are still out. The reset must return only those two:
  // adding all 48 bytes again would give 496, more than the download holds.
  w.RequestLost(4, blocks[2].begin, blocks[2].length);
  w.ResetPiece(4, false, false);
  EXPECT_EQ(w.AmountInactive(), 480);
  EXPECT_EQ(w.GetAmountLeft(), 480);
  // Unlike the loss of a had piece, this asks for nothing again and needs no recheck.
  EXPECT_TRUE(session.requestedAgain.empty());
  EXPECT_EQ(session.lostBytes, 48);
  EXPECT_FALSE(w.RecheckNeeded());
}

// --- Whom a bad piece counts against -----------------------------------------

TEST_F(BadPieceTest, PieceAllFromOnePeerCountsAgainstItAtOnce) {
  EXPECT_FALSE(FromPeer(2, 0xA, 40));
  // With a single sender there is no doubt about who sent the damage, so no good copy is needed
  // for comparison.
  EXPECT_EQ(session.badSenders, std::vector<SenderToken>{0xA});
  EXPECT_TRUE(FromPeer(2, 0xB));
  // The good copy that follows must not count the same peer a second time.
  EXPECT_EQ(session.badSenders, std::vector<SenderToken>{0xA});
}

TEST_F(BadPieceTest, MixedPieceCountsOnlyThePeerWhoseBlockDiffered) {
  // Blocks 0 and 2 from A, block 1 from B; A's third block (begin 32) is bad.
  EXPECT_FALSE(FromPeers(6, {0xA, 0xB, 0xA}, 40));
  EXPECT_TRUE(session.badSenders.empty());  // not known yet
  // The good copy, all from B.
  EXPECT_TRUE(FromPeer(6, 0xB));
  // The passed copy shows which block differed: byte 40 lies in the block at 32, which came from
  // A. B's block matched, so B stays clear.
  EXPECT_EQ(session.badSenders, std::vector<SenderToken>{0xA});
}

TEST_F(BadPieceTest, EachFailedCopyCountsItsOwnBadPeer) {
  EXPECT_FALSE(FromPeers(7, {0xA, 0xB, 0xC}, 1));   // A's block bad
  EXPECT_FALSE(FromPeers(7, {0xC, 0xB, 0xA}, 20));  // B's block bad
  // Both failed copies must be remembered with their senders until this one passes; byte 1 then
  // points to A in the first copy and byte 20 to B in the second.
  EXPECT_TRUE(FromPeers(7, {0xC, 0xA, 0xB}));
  std::vector<SenderToken> counted = session.badSenders;
  // Sorted because the order in which the two are counted is not part of the test.
  std::sort(counted.begin(), counted.end());
  EXPECT_EQ(counted, (std::vector<SenderToken>{0xA, 0xB}));
}

TEST_F(BadPieceTest, PieceThatNeverPassesCountsNobodyAmongMixedSenders) {
  EXPECT_FALSE(FromPeers(1, {0xA, 0xB}, 0));
  // The HTTP copy fails as well, so there is still no good data to compare the peers' blocks with.
  EXPECT_FALSE(FromHttp(1, 'z'));
  EXPECT_TRUE(session.badSenders.empty());
}
