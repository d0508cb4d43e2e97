// The piece state's model: lengths, requests, the end game, file ranges, and
// the check of the data found on disk at start.

#include <set>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/SystemInfo.h"
#include "DownloaderLog.h"
#include "TextUtilities.h"
#include "storagewrapper/Tests/PieceStateFixture.h"

using namespace PieceTest;

namespace {

// Turns a missing queue into an empty list, so a comparison with an empty vector does not tell a
// null queue from one without entries.
std::vector<PieceRequest> QueueOf(const StorageWrapper& w, int32_t piece) {
  const std::deque<PieceRequest>* q = w.Queue(piece);
  return q ? std::vector<PieceRequest>(q->begin(), q->end()) : std::vector<PieceRequest>();
}

std::vector<int32_t> HaveList(const StorageWrapper& w) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < w.NumPieces(); ++i) {
    if (w.HavePiece(i)) out.push_back(i);
  }
  return out;
}

// Keeps the order of Holes(), so the comparisons below check that order as well as the content.
std::vector<int32_t> HoleList(const StorageWrapper& w) { return {w.Holes().begin(), w.Holes().end()}; }

}  // namespace

// --- Lengths and requests ----------------------------------------------------

struct LengthCase {
  const char* name;
  int64_t total;
  int32_t pieceLength;
  std::vector<int32_t> lengths;
};

class PieceLengths : public PieceStateTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(PieceLengths, LastPieceTakesTheRest) {
  const LengthCase& c = GetParam();
  const Download d = MakeDownload({{"a.bin", c.total}}, c.pieceLength);
  auto storage = OpenStorage(d, true);
  ASSERT_TRUE(storage);
  StorageWrapper w;
  Init(w, *storage, d);
  ASSERT_EQ(w.NumPieces(), static_cast<int32_t>(c.lengths.size()));
  // Ten bytes in pieces of 4 give 4, 4 and 10 - 8 = 2. Twelve bytes leave no rest, so the last
  // piece is full and no empty piece follows it.
  for (size_t i = 0; i < c.lengths.size(); ++i) EXPECT_EQ(w.PieceLength(static_cast<int32_t>(i)), c.lengths[i]);
  // An index just before the first piece or just after the last has length 0, so callers get a
  // harmless answer at both ends.
  EXPECT_EQ(w.PieceLength(-1), 0);
  EXPECT_EQ(w.PieceLength(w.NumPieces()), 0);
  EXPECT_EQ(w.GetTotalLength(), c.total);
  EXPECT_EQ(session.status.numPieces, c.lengths.size());
}

// The lambda names each case after its `name` field. GoogleTest needs these names to be unique
// within the suite and made of letters, digits and underscores, which is why they are written as
// one word.
INSTANTIATE_TEST_SUITE_P(Cases, PieceLengths,
                         ::testing::Values(LengthCase{"TenBytesInFours", 10, 4, {4, 4, 2}},
                                           LengthCase{"Exact", 12, 4, {4, 4, 4}}, LengthCase{"OnePiece", 3, 4, {3}},
                                           LengthCase{"OneByteOver", 9, 4, {4, 4, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  int32_t pieceLength;
  int32_t requestSize;
  std::vector<PieceRequest> blocks;
};

class PieceSplit : public PieceStateTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(PieceSplit, BlocksOfTheRequestSizeAndOneShorterLast) {
  const SplitCase& c = GetParam();
  const Download d = MakeDownload({{"a.bin", c.pieceLength}}, c.pieceLength);
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d, true, true, c.requestSize);
  // A piece starts unsplit, with the single placeholder {1, 0} in its queue. Its length of zero
  // tells it from a real block. MakeInactive replaces it with the blocks, as (offset, length)
  // within the piece.
  EXPECT_EQ(QueueOf(w, 0), (std::vector<PieceRequest>{{1, 0}}));
  w.MakeInactive(0);
  EXPECT_EQ(QueueOf(w, 0), c.blocks);
}

// In the default case 40000 bytes hold two full requests of 16384, and the third takes 40000 -
// 32768 = 7232. A piece that is an exact multiple, such as 32 in 16s, gets no empty last block.
INSTANTIATE_TEST_SUITE_P(Cases, PieceSplit,
                         ::testing::Values(SplitCase{"TwoRequests", 32, 16, {{0, 16}, {16, 16}}},
                                           SplitCase{"TwoRequestsAndAByte", 33, 16, {{0, 16}, {16, 16}, {32, 1}}},
                                           SplitCase{"ShorterThanARequest", 5, 16, {{0, 5}}},
                                           SplitCase{
                                               "Default", 40000, 16384, {{0, 16384}, {16384, 16384}, {32768, 7232}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PieceStateTest, RequestsAreHandedOutInOrderAndLostOnesComeLast) {
  const Download d = MakeDownload({{"a.bin", 64}}, 32);
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d, true, true, 8);
  // An unsplit piece counts as 100 requests whatever its size. The first NewRequest splits it: 32
  // bytes in blocks of 8 make four, and with one handed out the count drops to 3.
  EXPECT_EQ(w.CountRequests(0), 100);
  EXPECT_TRUE(w.HasRequests(0));
  EXPECT_EQ(w.NewRequest(0), (PieceRequest{0, 8}));
  EXPECT_EQ(w.CountRequests(0), 3);
  EXPECT_EQ(w.ActiveRequests(0), 1);
  // Counts bytes not handed out over the whole download, not only this piece: 64 - 8 = 56.
  EXPECT_EQ(w.AmountInactive(), 56);
  // A lost block returns its 8 bytes to the inactive amount and goes to the back of the queue.
  // Offsets 8, 16 and 24 are therefore handed out before offset 0 comes round again.
  w.RequestLost(0, 0, 8);
  EXPECT_EQ(w.ActiveRequests(0), 0);
  EXPECT_EQ(w.AmountInactive(), 64);
  EXPECT_EQ(w.NewRequest(0), (PieceRequest{8, 8}));
  EXPECT_EQ(w.NewRequest(0), (PieceRequest{16, 8}));
  EXPECT_EQ(w.NewRequest(0), (PieceRequest{24, 8}));
  EXPECT_EQ(w.NewRequest(0), (PieceRequest{0, 8}));
  EXPECT_FALSE(w.HasRequests(0));
  EXPECT_EQ(w.CountRequests(0), 0);
  // A piece with nothing left to hand out gives an empty request.
  EXPECT_EQ(w.NewRequest(0), (PieceRequest{0, 0}));
  // The download has 64 / 32 = 2 pieces, so index 7 does not exist. It gets the same empty request
  // as a used-up piece.
  EXPECT_EQ(w.NewRequest(7), (PieceRequest{0, 0}));
  // The four blocks that are out at this point, 8, 16, 24 and 0. The two empty answers above must
  // not raise the count.
  EXPECT_EQ(w.ActiveRequests(0), 4);
}

TEST_F(PieceStateTest, EndGameStartsWithTheLastBlockHandedOutAndStaysAfterLosses) {
  const Download d = MakeDownload({{"a.bin", 40}}, 16);
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d, true, true, 8);
  std::vector<PieceRequest> handed;
  for (int32_t piece = 0; piece < 3; ++piece) {
    while (w.HasRequests(piece)) {
      // Asked before every hand-out, the last one included, so the end game may begin only once
      // the final block has gone out.
      EXPECT_FALSE(w.IsEndgame());
      handed.push_back(w.NewRequest(piece));
    }
  }
  EXPECT_EQ(handed.size(), 5u);  // 8+8, 8+8, 8
  EXPECT_TRUE(w.IsEndgame());
  EXPECT_EQ(w.AmountInactive(), 0);
  // Two lost blocks bring 8 + 8 = 16 bytes back to the inactive amount, yet the end game is not
  // left again. Code that reads IsEndgame() cannot take it to mean that nothing is waiting to be
  // requested.
  w.RequestLost(2, 0, 8);
  w.RequestLost(0, 8, 8);
  EXPECT_TRUE(w.IsEndgame());
  EXPECT_EQ(w.AmountInactive(), 16);
}

// --- File ranges -------------------------------------------------------------

struct RangeCase {
  const char* name;
  int file;  // 0 a.bin, 1 b.bin, -1 a handle of another file
  // Counted from the start of the file, not of the download. For b.bin, offset 149 is byte 100 +
  // 149 = 249 of the download and so lies in piece 249 / 40 = 6.
  int64_t offset;
  int32_t length;
  std::vector<int32_t> pieces;
};

class PieceFileRanges : public PieceStateTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PieceFileRanges, PiecesOverARangeOfOneFile) {
  const RangeCase& c = GetParam();
  // a.bin 0-99, b.bin 100-249; pieces of 40: 0-39, 40-79, ..., 240-249 (7 pieces).
  const Download d = MakeDownload({{"a.bin", 100}, {"b.bin", 150}}, 40);
  auto storage = OpenStorage(d, true);
  ASSERT_TRUE(storage);
  StorageWrapper w;
  Init(w, *storage, d);
  Corvane::FileHandle* handle = nullptr;
  Corvane::FileHandle* other = nullptr;
  if (c.file >= 0) {
    // The range is looked up by file handle, so the test takes the very handle that the storage
    // opened, from the record under the file's full name.
    handle = storage->Records().at(StorageTest::Win(c.file == 0 ? "a.bin" : "b.bin")).handle;
  } else {
    // A valid open handle that the storage does not know. It must match no piece, and since the
    // test opened it, the test closes it.
    Put("other.bin", "x");
    ASSERT_TRUE(Corvane::File::Open("C:\\dl\\other.bin", 0x1005, &other));
    handle = other;
  }
  EXPECT_EQ(w.GetPiecesInFileRange(handle, c.offset, c.length), c.pieces);
  if (other) Corvane::File::Close(other);
}

// AcrossPieces covers bytes 100 to 159 of the download, so pieces 100 / 40 = 2 to 159 / 40 = 3. An
// overlong range is cut at the end of the download, but one that starts outside its file gives
// nothing: offset 100 in a.bin does not run on into b.bin, and offset -1 is refused although part
// of its range would fall inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, PieceFileRanges,
    ::testing::Values(RangeCase{"FirstByte", 0, 0, 1, {0}}, RangeCase{"WholeFirstFile", 0, 0, 100, {0, 1, 2}},
                      RangeCase{"AcrossPieces", 1, 0, 60, {2, 3}}, RangeCase{"LastByte", 1, 149, 1, {6}},
                      RangeCase{"PastTheEndStaysInTheDownload", 1, 140, 100000, {6}},
                      RangeCase{"ZeroLength", 0, 10, 0, {}}, RangeCase{"NegativeLength", 0, 10, -5, {}},
                      RangeCase{"OutsideTheFile", 0, 100, 10, {}}, RangeCase{"NegativeOffset", 0, -1, 10, {}},
                      RangeCase{"AnotherFile", -1, 0, 10, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The check at start ------------------------------------------------------

TEST_F(PieceStateTest, NewFilesArePlacedButNotHadAndMissingRangesAreHolesInOrder) {
  // 3 files; b.bin already exists with its full length (so the download has
  // existing data), c.bin is new: its positions are not on disk.
  const Download d = MakeDownload({{"a.bin", 100}, {"b.bin", 100}, {"c.bin", 100}}, 50);
  // These bytes match no piece, so the check reads them and finds nothing. Pieces 2 and 3 cover
  // b.bin exactly, bytes 100 to 199.
  Put("b.bin", std::string(100, 'z'));
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d);
  EXPECT_EQ(HaveList(w), std::vector<int32_t>{});
  EXPECT_EQ(HoleList(w), (std::vector<int32_t>{0, 1, 4, 5}));
  // A position that exists on disk gets a place even when its content is wrong. Being placed says
  // where a piece's data goes; only HavePiece says that the data is right.
  EXPECT_EQ(w.Places(), (std::map<int32_t, int32_t>{{2, 2}, {3, 3}}));
  EXPECT_EQ(session.status.state, DownloadStatus::kChecking);

  // Files all created new and preallocated: every position is on disk and
  // placed, none is read.
  StorageTest::StorageFolder fresh;
  const Download e = MakeDownload({{"x.bin", 100}}, 40);
  auto storage2 = std::make_unique<Storage>();
  storage2->SetSleepFunction([](uint32_t) {});
  ASSERT_TRUE(storage2->Open(Entries(e.files), true, false));
  ASSERT_FALSE(storage2->HasExistingData());
  // Installed after Open, so it sees only the reads made while the wrapper initializes.
  RecordingFileLayer reads;
  StorageWrapper w2;
  Init(w2, *storage2, e);
  EXPECT_TRUE(reads.Reads().empty());
  EXPECT_EQ(w2.Places(), (std::map<int32_t, int32_t>{{0, 0}, {1, 1}, {2, 2}}));
  EXPECT_TRUE(w2.Holes().empty());
  EXPECT_EQ(w2.GetAmountLeft(), 100);
}

TEST_F(PieceStateTest, WithoutTheCheckEveryPieceOnDiskIsHadUnreadAndUnchecked) {
  const Download d = MakeDownload({{"a.bin", 100}, {"b.bin", 60}}, 40);
  // Bytes that would fail a hash check, so having pieces 0 and 1 below shows that the hashes were
  // not consulted.
  Put("a.bin", std::string(100, 'q'));  // not the download's bytes
  auto storage = OpenStorage(d);
  RecordingFileLayer reads;
  StorageWrapper w;
  Init(w, *storage, d, false);
  EXPECT_TRUE(reads.Reads().empty());
  // Pieces 0 and 1 lie in a.bin; piece 2 (80-119) reaches into b.bin, which is new.
  EXPECT_EQ(HaveList(w), (std::vector<int32_t>{0, 1}));
  // A piece can be had without being checked; the two flags are separate, and skipping the check
  // sets only the first.
  EXPECT_FALSE(w.WasChecked(0));
  EXPECT_EQ(HoleList(w), (std::vector<int32_t>{2, 3}));
  // The 160 bytes make four pieces, of which two are had: 160 - 80 = 80. Piece 2 counts as missing
  // in full, although its first 20 bytes lie in a.bin.
  EXPECT_EQ(w.GetAmountLeft(), 80);
  EXPECT_EQ(session.status.bytesLeft, 80u);
  EXPECT_EQ(session.status.pieceEvents, (std::vector<int32_t>{0, 1}));
}

// The full check, as a table: what lies at each position, and what the piece
// state makes of it.
struct CheckCase {
  const char* name;
  // Per position of a 5-piece download of 4 x 40 + 20 bytes in one file: the
  // piece whose data lies there, -1 garbage, -2 zeros; the file is cut after
  // `fileLength` bytes (positions beyond are not on disk).
  std::vector<int32_t> content;
  int64_t fileLength;
  // Maps a piece to the position that holds its data, so {3, 1} means that piece 3 was found at
  // position 1. A piece whose position was taken by another has no entry.
  std::map<int32_t, int32_t> places;
  std::vector<int32_t> have;
  // Positions that are not on disk, which is not the same as pieces that are missing: piece 3 can
  // be had from position 1 while position 3 is still a hole.
  std::vector<int32_t> holes;
  bool sameHashes = false;  // pieces 3 and 4 carry the same data and hash (4 x 40 + 40)
};

class PieceStartupCheck : public PieceStateTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PieceStartupCheck, PlacesHadPiecesWhereverTheirDataLies) {
  const CheckCase& c = GetParam();
  // The longer file makes the last piece a full 40 bytes. At 180 bytes it would have only 20 and
  // could not share data and hash with piece 3.
  Download d = MakeDownload({{"a.bin", c.sameHashes ? 200 : 180}}, 40);
  if (c.sameHashes) {
    d.data.replace(160, 40, d.data.substr(120, 40));
    d.hashes[4] = d.hashes[3];
  }
  std::string file;
  for (size_t q = 0; q < c.content.size(); ++q) {
    // The length belongs to the position, not to the piece whose data is put there, so that later
    // positions keep their offsets.
    const int32_t len = d.LengthOf(static_cast<int32_t>(q));
    std::string part;
    if (c.content[q] >= 0)
      part = d.Piece(c.content[q]);
    else
      part = c.content[q] == -1 ? Pattern(static_cast<size_t>(len), 99 + static_cast<uint32_t>(q))
                                : std::string(static_cast<size_t>(len), '\0');
    // Fills up a piece shorter than its position: piece 4 at position 1 is 20 bytes of data
    // followed by 20 of 'g'. A digest over the full 40 bytes would not match there, so the piece
    // must be recognised by its own length.
    part.resize(static_cast<size_t>(len), 'g');
    file += part;
  }
  file.resize(static_cast<size_t>(c.fileLength));
  Put("a.bin.part", file);
  auto storage = OpenStorage(d);
  ASSERT_TRUE(storage->HasExistingData());
  StorageWrapper w;
  Init(w, *storage, d);
  EXPECT_EQ(w.Places(), c.places);
  EXPECT_EQ(HaveList(w), c.have);
  EXPECT_EQ(HoleList(w), c.holes);
  // Works out the bytes left from the had pieces alone. In GarbageIsPlacedNotHad, pieces 1 and 3
  // are missing, so 40 + 40 = 80 must remain.
  int64_t left = 0;
  for (int32_t i = 0; i < d.Pieces(); ++i) {
    if (!w.HavePiece(i)) left += d.LengthOf(i);
    if (w.HavePiece(i)) {
      EXPECT_TRUE(w.WasChecked(i));
    }
  }
  EXPECT_EQ(w.GetAmountLeft(), left);
  // Every piece checked publishes its progress.
  EXPECT_EQ(session.published, static_cast<int>(d.Pieces() - c.holes.size()));
}

// In ShortLastPieceNotTakenWhenItsPositionIsOnDisk, position 1 holds piece 4's bytes but is
// treated as a wrong piece 1. Pieces 1 and 4 are then both missing, 40 + 20 = 60 bytes, although
// the data of one of them is on disk.
INSTANTIATE_TEST_SUITE_P(
    Cases, PieceStartupCheck,
    ::testing::Values(
        CheckCase{"AllInPlace", {0, 1, 2, 3, 4}, 180, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, {0, 1, 2, 3, 4}, {}},
        CheckCase{
            "GarbageIsPlacedNotHad", {0, -1, 2, -2, 4}, 180, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}, {0, 2, 4}, {}},
        // Piece 3's own position is not on disk; its data lies at position 1.
        CheckCase{"DataOfAPieceAtAnotherPosition", {0, 3, 2}, 120, {{0, 0}, {2, 2}, {3, 1}}, {0, 2, 3}, {3, 4}},
        // Pieces 3 and 4 have one hash; data found at position 0 goes to 4 first.
        CheckCase{"EqualHashesGoToTheHigherIndexFirst", {3, 3}, 80, {{3, 1}, {4, 0}}, {3, 4}, {2, 3, 4}, true},
        // The short last piece (20 bytes) at position 1, recognised by the
        // digest over its length; position 4 is not on disk.
        CheckCase{"ShortLastPieceAtAnEarlierPosition",
                  {0, 4, 2, 3},
                  160,
                  {{0, 0}, {2, 2}, {3, 3}, {4, 1}},
                  {0, 2, 3, 4},
                  {4}},
        // Its own position is on disk: the last piece is not looked for elsewhere.
        CheckCase{"ShortLastPieceNotTakenWhenItsPositionIsOnDisk",
                  {0, 4, 2, 3, -1},
                  180,
                  {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}},
                  {0, 2, 3},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PieceStateTest, CheckLogsEachPieceWithItsDigests) {
  const Download d = MakeDownload({{"a.bin", 60}}, 40);
  Put("a.bin", d.data);
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d);
  const std::vector<std::string> lines = logs_.Lines("Logs/peer/storageinit.log");
  ASSERT_EQ(lines.size(), 2u);
  const std::string own0 = HexText(d.hashes[0].bytes.data(), 20);
  // The third digest on a line covers only the length of the last piece, here 60 - 40 = 20 bytes.
  // For the last piece that is the whole piece, so its line shows one digest three times.
  const std::string sp0 = HexText(Sha1Digest::Of(d.data.data(), 20).bytes.data(), 20);
  EXPECT_EQ(lines[0], "0\t" + own0 + " " + own0 + " " + sp0);
  const std::string own1 = HexText(d.hashes[1].bytes.data(), 20);
  EXPECT_EQ(lines[1], "1\t" + own1 + " " + own1 + " " + own1);
  EXPECT_EQ(session.events, (std::vector<std::string>{"mark", "complete"}));
  EXPECT_TRUE(Exists("a.bin"));
}

TEST_F(PieceStateTest, CompleteDataAtStartFinishesTheDownload) {
  const Download d = MakeDownload({{"a.bin", 70}, {"b.bin", 30}}, 40);
  // The cut at 70 puts piece 1, bytes 40 to 79, across both files: its hash needs 30 bytes of
  // a.bin and 10 of b.bin.
  Put("a.bin.part", d.data.substr(0, 70));
  Put("b.bin.part", d.data.substr(70));
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d);
  EXPECT_EQ(w.GetAmountLeft(), 0);
  EXPECT_EQ(session.status.bytesLeftCopy, 0u);
  EXPECT_FLOAT_EQ(session.status.progress, 100.0f);
  EXPECT_EQ(session.events, (std::vector<std::string>{"mark", "complete"}));
  // Finishing also moves the files from their ".part" names to their final ones, without a single
  // piece having arrived.
  EXPECT_TRUE(Exists("a.bin") && Exists("b.bin"));
  EXPECT_FALSE(Exists("a.bin.part"));
  EXPECT_FALSE(w.StorageFailed());
}

TEST_F(PieceStateTest, NoPiecesIsCompleteAtOnce) {
  Download d = MakeDownload({{"a.bin", 10}}, 40);
  d.hashes.clear();
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d);
  // No "mark" comes before it, unlike a check that finds all pieces. A hash list that is empty is
  // not treated as one that fails to fit the files.
  EXPECT_EQ(session.events, (std::vector<std::string>{"complete"}));
}

TEST_F(PieceStateTest, StopRequestEndsTheCheckBeforeTheNextPiece) {
  const Download d = MakeDownload({{"a.bin", 200}}, 40);
  Put("a.bin", d.data);
  auto storage = OpenStorage(d);
  StorageWrapper w;
  // The stop comes during the pause before piece 1, which is still checked.
  int calls = 0;
  // Calls Initialize directly, because Init would put its own sleep function in place of this one.
  // The pause comes before each piece's check and the flag is looked at again only before the next
  // piece, so pieces 0 and 1 are checked and 2 to 4 are not.
  w.SetSleepFunction([&](uint32_t) {
    if (++calls == 2) stop = 1;
  });
  w.Initialize(&session, storage.get(), 16384, &d.hashes, d.pieceLength, true, &stop, false, true, &report);
  EXPECT_EQ(HaveList(w), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(w.Places().size(), 2u);
  // All five positions are on disk, so those not reached are neither placed nor holes. After a
  // stop, the two lists together do not cover the download.
  EXPECT_TRUE(w.Holes().empty());
  EXPECT_TRUE(session.events.empty());
}

TEST_F(PieceStateTest, SlowChecksPauseAQuarterSecondPerPiece) {
  const Download d = MakeDownload({{"a.bin", 120}}, 40);
  // Only 80 of the 120 bytes are on disk. Position 2 is a hole, which costs no pause, so two are
  // expected and not three.
  Put("a.bin.part", d.data.substr(0, 80));
  auto storage = OpenStorage(d);
  StorageWrapper w;
  std::vector<uint32_t> slept;
  w.SetSleepFunction([&](uint32_t ms) { slept.push_back(ms); });
  // The `true` after the stop flag asks for the slow check. The normal one further down still
  // sleeps, but 1 ms per piece.
  w.Initialize(&session, storage.get(), 16384, &d.hashes, d.pieceLength, true, &stop, true, true, &report);
  EXPECT_EQ(slept, (std::vector<uint32_t>{250, 250}));
  StorageWrapper fast;
  slept.clear();
  fast.SetSleepFunction([&](uint32_t ms) { slept.push_back(ms); });
  fast.Initialize(&session, storage.get(), 16384, &d.hashes, d.pieceLength, true, &stop, false, true, &report);
  EXPECT_EQ(slept, (std::vector<uint32_t>{1, 1}));
}

// A piece whose bytes cannot all be read is not had, even when the bytes it
// lacks would make its digest match (an all-zero piece read as zeros).
struct ShortReadCase {
  const char* name;
  bool limit;        // every read cut to 16 bytes
  uint32_t failNth;  // or the n-th read fails
};

class PieceStartupShortRead : public PieceStateTest, public ::testing::WithParamInterface<ShortReadCase> {};

TEST_P(PieceStartupShortRead, IsNotHad) {
  const ShortReadCase& c = GetParam();
  Download d = MakeDownload({{"a.bin", 120}}, 40);
  // Piece 1 is all zeros in the torrent; on disk its position holds 16 zeros
  // and then other bytes, so a read cut short or failed and filled up with
  // zeros would match.
  d.data.replace(40, 40, std::string(40, '\0'));
  d.hashes[1] = Sha1Digest::Of(d.data.data() + 40, 40);
  std::string file = d.data;
  // Pieces 0 and 2 keep their right bytes, so only piece 1 can fail through its content. Its first
  // 16 bytes are true zeros, as many as the cut read returns.
  file.replace(40, 40, std::string(16, '\0') + Pattern(24, 5));
  Put("a.bin.part", file);
  auto storage = OpenStorage(d);
  StorageWrapper w;
  {
    // The faults last for this block only, so they act on the check at start and on nothing the
    // test does later.
    TestSupport::FaultFileLayer faults;
    if (c.limit) faults.LimitReads(16);
    if (c.failNth) faults.FailNthRead(c.failNth);
    Init(w, *storage, d);
  }
  EXPECT_FALSE(w.HavePiece(1));
  // The position exists on disk, so the piece is placed there and new data can be written to it,
  // even though the read failed.
  EXPECT_EQ(w.Places().at(1), 1);
  if (c.limit) {
    // No 40-byte piece can be read whole when reads stop at 16 bytes, so pieces 0 and 2 are not
    // had either, despite their right content.
    EXPECT_EQ(HaveList(w), std::vector<int32_t>{});
  }
  if (c.failNth == 2) {
    // One read is made per piece, in order, so the second belongs to piece 1. Its failure does not
    // end the check: piece 2 is still read and had.
    EXPECT_EQ(HaveList(w), (std::vector<int32_t>{0, 2}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceStartupShortRead,
                         ::testing::Values(ShortReadCase{"ReadsCutShort", true, 0},
                                           ShortReadCase{"ReadFails", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PieceStateTest, StreamedFilesArePlacedAndNotReadAtStart) {
  // The streaming layer's files exist at full length, but the storage does
  // not count them as data of this download: every piece is placed at its
  // own position and left to the resume block or to arriving data.
  const Download d = MakeDownload({{"a.bin", 120}}, 40);
  // The right bytes on purpose: had they been read, all three pieces would be had, so the empty
  // list below shows that they were not.
  Put("a.bin", d.data);
  auto storage = std::make_unique<Storage>();
  Storage::StreamingQueries queries;
  queries.isInitialized = [] { return true; };
  queries.blockSize = [] { return 40; };
  queries.isStreamedFile = [](Corvane::FileHandle*) { return false; };
  storage->SetStreamingQueries(queries);
  ASSERT_TRUE(storage->SetStreamingMode(40, 40));
  ASSERT_TRUE(storage->Open(Entries(d.files), true, false));
  RecordingFileLayer reads;
  StorageWrapper w;
  Init(w, *storage, d);
  EXPECT_TRUE(reads.Reads().empty());
  EXPECT_EQ(HaveList(w), std::vector<int32_t>{});
  EXPECT_EQ(w.Places(), (std::map<int32_t, int32_t>{{0, 0}, {1, 1}, {2, 2}}));
  EXPECT_TRUE(w.Holes().empty());
}

TEST_F(PieceStateTest, SummaryOfTheSourcesWhenDestroyed) {
  const Download d = MakeDownload({{"a.bin", 40}}, 40);
  auto storage = OpenStorage(d);
  {
    // The inner block destroys the wrapper, whose destructor writes the summary to the session. It
    // must therefore be the last log line.
    StorageWrapper w;
    Init(w, *storage, d);
  }
  ASSERT_FALSE(session.logs.empty());
  const RecordingSession::LogLine& line = session.logs.back();
  EXPECT_EQ(line.number, 0);
  EXPECT_EQ(line.file, DownloaderLogPath());
  // The counters are shared by the whole process and may already have been raised elsewhere, so
  // the expected text is built from their current values and not from zeros.
  const PieceSourceCounts& c = PieceSourceCounts::Instance();
  EXPECT_EQ(line.text, "\n<Summary about downloading>\nFrom Streaming: " + std::to_string(c.fromStreaming.load()) +
                           ", From P2P: " + std::to_string(c.fromPeers.load()) +
                           ", From HttpDirect: " + std::to_string(c.fromHttp.load()) + "\n");
  // With logging off nothing is written.
  DownloaderLog::Instance().SetEnabled(false);
  session.logs.clear();
  {
    StorageWrapper w;
    Init(w, *storage, d);
  }
  EXPECT_TRUE(session.logs.empty());
}

TEST_F(PieceStateTest, TempNameIsTheResumeNameAndAClockStampInTheTemporaryFolder) {
  const Download d = MakeDownload({{"a.bin", 40}}, 40);
  auto storage = OpenStorage(d);
  StorageWrapper w;
  Init(w, *storage, d);
  char name[260];
  ASSERT_TRUE(w.MakeTempName(name, sizeof name));
  char folder[520];
  ASSERT_TRUE(Corvane::Path::GetTempFolder(folder, sizeof folder));
  const std::string text = name;
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // name begins with the folder.
  ASSERT_EQ(text.rfind(folder, 0), 0u) << text;
  const std::string rest = text.substr(strlen(folder));
  // The 17 characters up to the dash, 8 hex digits and 4 for ".tmp" make 29. The digits thus start
  // at 17 and the ending at 25.
  ASSERT_EQ(rest.size(), std::string("CRV0123ABCD.meta-").size() + 8 + 4) << rest;
  EXPECT_EQ(rest.substr(0, 17), "CRV0123ABCD.meta-");
  EXPECT_EQ(rest.substr(25), ".tmp");
  for (char ch : rest.substr(17, 8)) EXPECT_TRUE(isxdigit(ch) && !isupper(ch)) << rest;
  char tiny[8];
  // A buffer too small for the name gives false, so callers must test the result before they use
  // the buffer.
  EXPECT_FALSE(w.MakeTempName(tiny, sizeof tiny));
}

TEST_F(PieceStateTest, CompleteDataWhoseFilesCannotTakeTheirNamesIsAStorageFailure) {
  const Download d = MakeDownload({{"a.bin", 70}, {"b.bin", 30}}, 40);
  Put("a.bin.part", d.data.substr(0, 70));
  Put("b.bin.part", d.data.substr(70));
  auto storage = OpenStorage(d);
  StorageWrapper w;
  {
    TestSupport::FaultFileLayer faults;
    // Makes the first rename fail. The check itself only reads, so it still finds every piece.
    faults.FailNth(Corvane::kFileOpMove, 1, Corvane::kErrorWriteFailed);
    Init(w, *storage, d);
  }
  // Nothing is left to download, yet the storage has failed. An amount of zero alone does not mean
  // that the download is finished.
  EXPECT_EQ(w.GetAmountLeft(), 0);
  EXPECT_TRUE(w.StorageFailed());
  // Neither "mark" nor "complete" is reported while the files lack their final names.
  EXPECT_TRUE(session.events.empty());
}

TEST_F(PieceStateTest, HashesThatDoNotFitTheFilesAreAStorageFailure) {
  // A hundred bytes in pieces of 40 need exactly three hashes; the test tries two and four.
  for (int extra : {-1, 1}) {
    Download d = MakeDownload({{"a.bin", 100}}, 40);
    if (extra > 0)
      d.hashes.push_back(d.hashes[0]);
    else
      d.hashes.pop_back();
    auto storage = OpenStorage(d);
    StorageWrapper w;
    Init(w, *storage, d);
    EXPECT_TRUE(w.StorageFailed()) << extra;
    // The mismatch is found before any position is looked at, so both lists stay empty.
    EXPECT_TRUE(w.Places().empty());
    EXPECT_TRUE(w.Holes().empty());
  }
}
