// The download side on the real piece state and picker over files in a
// temporary folder; connections are real peer wire connections whose sends
// are recorded: requests that go through the connection's queue show up one
// per pass, those sent at once without a pass.

#include <algorithm>
#include <set>

#include "PeerSet/Tests/Socketless.h"

namespace PeerSetTest {
namespace {

using PeerWire::kChoke;
using PeerWire::kHave;
using PeerWire::kInterested;
using PeerWire::kUnchoke;

constexpr int32_t kBlock = 16384;

// Eight pieces of four blocks, the last one shorter, over two files.
const Torrent& EightPieces() {
  static const Torrent t = MakeTorrent({{"a.bin", 200000}, {"b/c.bin", 7 * 65536 + 40000 - 200000}}, 65536);
  return t;
}
// Two pieces of two blocks: four blocks in all, so the end game comes soon.
const Torrent& TwoPieces() {
  static const Torrent t = MakeTorrent({{"x.bin", 65536}}, 32768, 3);
  return t;
}

std::vector<std::string> Requests(const std::vector<std::string>& sent) {
  std::vector<std::string> out;
  for (const std::string& s : sent) {
    if (s.rfind("request ", 0) == 0) out.push_back(s);
  }
  return out;
}

class PeerDownloadTest : public SocketlessTest {
 protected:
  static PeerDownload& D(SocketlessSet& set, uint32_t handle) {
    PeerConnection* c = set.connecter->FindConnection(handle);
    EXPECT_NE(c, nullptr);
    return *c->Download();
  }
  static PeerConnection& C(SocketlessSet& set, uint32_t handle) { return *set.connecter->FindConnection(handle); }
  // Feeds bytes and runs one pass of every connection.
  static void Send(SocketlessSet& set, uint32_t handle, const std::string& bytes) {
    set.connecter->Feed(handle, bytes);
    set.connecter->Process();
  }
  static std::set<int32_t> PiecesOf(const RequestSet& requests) {
    std::set<int32_t> pieces;
    for (const BlockRequest& r : requests) pieces.insert(r.index);
    return pieces;
  }
};

TEST_F(PeerDownloadTest, UnchokedInterestedPeerGetsTheBacklogOneRequestPerPass) {
  SocketlessSet& set = Make(EightPieces());
  const uint32_t h = Connect(set, 0x0A000001, "P1");
  Send(set, h, BitfieldMsg(AllOf(8)));
  EXPECT_EQ(set.connecter->TakeSentText(h), std::vector<std::string>{"interested"});

  Send(set, h, Msg(kUnchoke));
  EXPECT_EQ(D(set, h).ActiveCount(), 5u);
  EXPECT_EQ(set.downloader->TotalActive(), 5);
  std::vector<std::string> sent = Requests(set.connecter->TakeSentText(h));
  EXPECT_EQ(sent.size(), 1u);
  for (int pass = 2; pass <= 5; ++pass) {
    set.connecter->Process();
    const std::vector<std::string> more = set.connecter->TakeSentText(h);
    ASSERT_EQ(more.size(), 1u) << "pass " << pass;
    sent.push_back(more[0]);
    EXPECT_EQ(C(set, h).QueuedRequestCount(), static_cast<size_t>(5 - pass));
  }
  set.connecter->Process();
  EXPECT_TRUE(set.connecter->TakeSentText(h).empty());
  // Every request sent is an active one, each (index, begin) once.
  std::set<std::string> unique(sent.begin(), sent.end());
  EXPECT_EQ(unique.size(), 5u);
  for (const BlockRequest& r : D(set, h).ActiveRequests()) {
    const std::string text =
        "request " + std::to_string(r.index) + " " + std::to_string(r.begin) + " " + std::to_string(r.length);
    EXPECT_EQ(unique.count(text), 1u) << text;
  }
}

TEST_F(PeerDownloadTest, HaveOfAPieceWhoseBlocksAreAllRequestedOnlyTellsThePicker) {
  SocketlessSet& set = Make(EightPieces());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  Send(set, a, BitfieldMsg(Only(8, {3})));
  Send(set, a, Msg(kUnchoke));
  ASSERT_EQ(PiecesOf(D(set, a).ActiveRequests()), std::set<int32_t>{3});
  ASSERT_EQ(D(set, a).ActiveCount(), 4u);
  ASSERT_FALSE(set.wrapper.HasRequests(3));

  const uint32_t b = Connect(set, 0x0A000002, "B");
  Send(set, b, Msg(kUnchoke));
  set.connecter->TakeSent(b);
  const int32_t before = set.picker->PeerCount(3);
  Send(set, b, Msg(kHave, {3}));
  EXPECT_TRUE(D(set, b).Have().Get(3));
  EXPECT_EQ(set.picker->PeerCount(3), before + 1);
  EXPECT_EQ(D(set, b).ActiveCount(), 0u);
  EXPECT_FALSE(D(set, b).IsInterested());
  EXPECT_EQ(C(set, b).QueuedRequestCount(), 0u);
  EXPECT_TRUE(set.connecter->TakeSentText(b).empty());
}

TEST_F(PeerDownloadTest, AChokeGivesTheFiveBlocksBackAndOffersTheirPiecesToUnchokedPeers) {
  SocketlessSet& set = Make(EightPieces());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  Send(set, a, BitfieldMsg(AllOf(8)));
  Send(set, a, Msg(kUnchoke));
  const RequestSet taken = D(set, a).ActiveRequests();
  ASSERT_EQ(taken.size(), 5u);
  const std::set<int32_t> pieces = PiecesOf(taken);
  ASSERT_EQ(pieces.size(), 2u);
  const auto blocksOf = [&](int32_t p) { return (EightPieces().LengthOf(p) + kBlock - 1) / kBlock; };
  int32_t blocks = 0;
  for (int32_t p : pieces) blocks += blocksOf(p);

  // B, unchoked, has only those two pieces and takes what A left of them.
  const uint32_t b = Connect(set, 0x0A000002, "B");
  std::vector<int32_t> two(pieces.begin(), pieces.end());
  Send(set, b, BitfieldMsg(Only(8, {two[0], two[1]})));
  Send(set, b, Msg(kUnchoke));
  ASSERT_EQ(D(set, b).ActiveCount(), static_cast<uint32_t>(blocks - 5));
  const RequestSet before = D(set, b).ActiveRequests();
  const size_t queuedBefore = C(set, b).QueuedRequestCount();
  set.connecter->TakeSent(b);

  set.connecter->Feed(a, Msg(kChoke));
  set.connecter->Process();
  EXPECT_EQ(D(set, a).ActiveCount(), 0u);
  // B's backlog is filled from the returned blocks; the rest waits in the
  // piece state.
  EXPECT_EQ(D(set, b).ActiveCount(), 5u);
  for (const BlockRequest& r : D(set, b).ActiveRequests()) {
    if (!before.count(r)) {
      EXPECT_EQ(taken.count(r), 1u) << r.index << "," << r.begin;
    }
  }
  int32_t active = 0, queued = 0;
  for (int32_t p : pieces) {
    active += set.wrapper.NumActive(p);
    queued += set.wrapper.CountRequests(p);
  }
  EXPECT_EQ(active, 5);
  EXPECT_EQ(queued, blocks - 5);
  EXPECT_EQ(C(set, b).QueuedRequestCount(), queuedBefore + (10 - blocks) - 1) << "one went out in this pass";
  for (const std::string& s : set.connecter->TakeSentText(b)) EXPECT_EQ(s.rfind("request ", 0), 0u) << s;
}

TEST_F(PeerDownloadTest, ABlockNeverRequestedIsDroppedButCountsAsPieceTime) {
  SocketlessSet& set = Make(EightPieces());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  Send(set, a, BitfieldMsg(AllOf(8)));
  Send(set, a, Msg(kUnchoke));
  const std::set<int32_t> asked = PiecesOf(D(set, a).ActiveRequests());
  int32_t other = 0;
  while (asked.count(other)) ++other;

  clock_.AdvanceMs(20000);
  const uint32_t now = static_cast<uint32_t>(Corvane::Time::GetSeconds());
  ASSERT_NE(D(set, a).LastPieceTime(), now);
  Send(set, a, PieceMsg(static_cast<uint32_t>(other), 0, EightPieces().Block(other, 0, kBlock)));
  EXPECT_EQ(D(set, a).LastPieceTime(), now);
  EXPECT_EQ(D(set, a).ActiveCount(), 5u);
  EXPECT_EQ(set.wrapper.PieceBufferCount(), 0u);
  EXPECT_FALSE(set.wrapper.DataWritten());
  EXPECT_EQ(set.DownloadMeasure().GetTotal(), 0);
}

// A block at a requested (index, begin) but of another length is not taken:
// nothing reaches the piece state, the request stays.
TEST_F(PeerDownloadTest, ABlockOfTheWrongLengthIsDroppedAndNothingIsWritten) {
  SocketlessSet& set = Make(EightPieces());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  Send(set, a, BitfieldMsg(AllOf(8)));
  Send(set, a, Msg(kUnchoke));
  const BlockRequest r = *D(set, a).ActiveRequests().begin();
  ASSERT_EQ(r.length, kBlock);
  ASSERT_LE(r.begin + 2 * kBlock, 65536) << "the longer answers must still lie inside the piece";
  for (int32_t length : {1, 8192, kBlock - 1, kBlock + 1, 2 * kBlock}) {
    Send(set, a,
         PieceMsg(static_cast<uint32_t>(r.index), static_cast<uint32_t>(r.begin),
                  EightPieces().Block(r.index, r.begin, length)));
    EXPECT_EQ(D(set, a).ActiveRequests().count(r), 1u) << length;
    EXPECT_EQ(set.wrapper.PieceBufferCount(), 0u) << length;
    EXPECT_EQ(set.DownloadMeasure().GetTotal(), 0) << length;
    EXPECT_FALSE(C(set, a).IsClosed()) << length;
  }
  EXPECT_FALSE(set.wrapper.DataWritten());
  // The right length is taken.
  Send(set, a,
       PieceMsg(static_cast<uint32_t>(r.index), static_cast<uint32_t>(r.begin),
                EightPieces().Block(r.index, r.begin, kBlock)));
  EXPECT_EQ(D(set, a).ActiveRequests().count(r), 0u);
  EXPECT_EQ(set.wrapper.PieceBufferCount(), 1u);
  EXPECT_EQ(set.DownloadMeasure().GetTotal(), kBlock);
}

TEST_F(PeerDownloadTest, ADownloadThatLostInterestAndFindsNoPieceSaysNotInterested) {
  SocketlessSet& set = Make(EightPieces());
  // D has only piece 5 and chokes this side: this side is interested in it.
  const uint32_t d = Connect(set, 0x0A000001, "D");
  Send(set, d, BitfieldMsg(Only(8, {5})));
  ASSERT_TRUE(D(set, d).IsInterested());
  EXPECT_EQ(set.connecter->TakeSentText(d), std::vector<std::string>{"interested"});

  // E, unchoked, tells of piece 5 and takes every block of it.
  const uint32_t e = Connect(set, 0x0A000002, "E");
  Send(set, e, Msg(kUnchoke));
  Send(set, e, Msg(kHave, {5}));
  ASSERT_EQ(D(set, e).ActiveCount(), 4u);
  ASSERT_FALSE(set.wrapper.HasRequests(5));

  EXPECT_FALSE(D(set, d).IsInterested());
  EXPECT_EQ(set.connecter->TakeSentText(d), std::vector<std::string>{"not interested"});
}

TEST_F(PeerDownloadTest, InTheEndGameABlockThatArrivesIsCancelledAtTheOtherUnchokedPeer) {
  SocketlessSet& set = Make(TwoPieces());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  const uint32_t b = Connect(set, 0x0A000002, "B");
  Send(set, b, BitfieldMsg(AllOf(2)));
  Send(set, a, BitfieldMsg(AllOf(2)));
  Send(set, a, Msg(kUnchoke));
  ASSERT_TRUE(set.wrapper.IsEndgame());
  ASSERT_EQ(D(set, a).ActiveCount(), 4u);
  EXPECT_EQ(set.downloader->EndgameRequests().size(), 4u);
  set.connecter->TakeSent(b);

  // Unchoked in the end game, B asks for every block at once: none waits in
  // its connection's queue.
  set.connecter->Feed(b, Msg(kUnchoke));
  set.connecter->Process();
  EXPECT_EQ(D(set, b).ActiveCount(), 4u);
  EXPECT_EQ(C(set, b).QueuedRequestCount(), 0u);
  EXPECT_EQ(Requests(set.connecter->TakeSentText(b)).size(), 4u);

  // A's first block arrives: B's request of it is cancelled.
  const BlockRequest first = *D(set, a).ActiveRequests().begin();
  set.connecter->Feed(a, PieceMsg(static_cast<uint32_t>(first.index), static_cast<uint32_t>(first.begin),
                                  TwoPieces().Block(first.index, first.begin, first.length)));
  set.connecter->Process();
  const std::string cancel =
      "cancel " + std::to_string(first.index) + " " + std::to_string(first.begin) + " " + std::to_string(first.length);
  const std::vector<std::string> sent = set.connecter->TakeSentText(b);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), cancel), 1) << ::testing::PrintToString(sent);
  EXPECT_EQ(D(set, b).ActiveCount(), 3u);
  EXPECT_EQ(D(set, b).ActiveRequests().count(first), 0u);
  EXPECT_EQ(set.downloader->EndgameRequests().count(first), 0u);
  EXPECT_EQ(set.downloader->EndgameRequests().size(), 3u);
}

TEST_F(PeerDownloadTest, WithDownloadingPausedNothingMakesThisSideInterested) {
  SessionConfig config;
  config.downloadPaused = true;
  SocketlessSet& set = Make(EightPieces(), false, config);
  const uint32_t a = Connect(set, 0x0A000001, "A");
  Send(set, a, BitfieldMsg(Only(8, {1, 2})));
  Send(set, a, Msg(kHave, {3}));
  Send(set, a, Msg(kUnchoke));
  EXPECT_FALSE(D(set, a).IsInterested());
  EXPECT_EQ(D(set, a).ActiveCount(), 0u);
  EXPECT_TRUE(set.connecter->TakeSentText(a).empty());

  D(set, a).RequestMore({1, 2});
  EXPECT_EQ(set.connecter->TakeSentText(a), std::vector<std::string>{"not interested"});
  EXPECT_EQ(D(set, a).ActiveCount(), 0u);
  EXPECT_FALSE(set.downloader->IsDownloadAllowed());
}

// A repeated bitfield replaces the earlier one: the picker counts one
// bitfield per peer.
TEST_F(PeerDownloadTest, ARepeatedBitfieldLeavesThePickerCountsAsAfterOne) {
  SocketlessSet& set = Make(EightPieces());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  const uint32_t b = Connect(set, 0x0A000002, "B");
  Send(set, b, BitfieldMsg(Only(8, {2})));
  Send(set, a, BitfieldMsg(Only(8, {1, 2, 5})));
  std::vector<int32_t> once;
  for (int32_t i = 0; i < 8; ++i) once.push_back(set.picker->PeerCount(i));
  EXPECT_EQ(once, (std::vector<int32_t>{0, 1, 2, 0, 0, 1, 0, 0}));

  Send(set, a, BitfieldMsg(Only(8, {1, 2, 5})));
  std::vector<int32_t> twice;
  for (int32_t i = 0; i < 8; ++i) twice.push_back(set.picker->PeerCount(i));
  EXPECT_EQ(twice, once);

  Send(set, a, BitfieldMsg(Only(8, {2, 6})));
  std::vector<int32_t> changed;
  for (int32_t i = 0; i < 8; ++i) changed.push_back(set.picker->PeerCount(i));
  EXPECT_EQ(changed, (std::vector<int32_t>{0, 0, 2, 0, 0, 0, 1, 0}));

  // Going away takes exactly what it had.
  set.connecter->PeerCloses(a);
  set.connecter->Process();
  std::vector<int32_t> gone;
  for (int32_t i = 0; i < 8; ++i) gone.push_back(set.picker->PeerCount(i));
  EXPECT_EQ(gone, (std::vector<int32_t>{0, 0, 1, 0, 0, 0, 0, 0}));
}

// A had piece found broken is asked of the first download for every block.
TEST_F(PeerDownloadTest, RequestPieceAgainGivesEveryBlockToTheFirstDownload) {
  SocketlessSet& set = Make(EightPieces());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  const uint32_t b = Connect(set, 0x0A000002, "B");
  Send(set, b, BitfieldMsg(AllOf(8)));
  Send(set, a, BitfieldMsg(Only(8, {4})));
  Send(set, a, Msg(kUnchoke));
  ASSERT_EQ(D(set, a).ActiveCount(), 4u);
  for (int32_t begin = 0; begin < 65536; begin += kBlock)
    set.connecter->Feed(a, PieceMsg(4, static_cast<uint32_t>(begin), EightPieces().Block(4, begin, kBlock)));
  for (int i = 0; i < 3; ++i) set.connecter->Process();
  ASSERT_TRUE(set.wrapper.HavePiece(4));
  EXPECT_LT(set.picker->PeerCount(4), 0) << "complete in the picker";
  // The have goes to every connection.
  for (uint32_t h : {a, b}) {
    const std::vector<std::string> sent = set.connecter->TakeSentText(h);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "have 4"), 1) << h;
  }

  set.wrapper.ResetPiece(4, false, false);
  EXPECT_EQ(set.session.requestedAgain, std::vector<int32_t>{4});
  RequestSet expected;
  for (int32_t begin = 0; begin < 65536; begin += kBlock) expected.insert({4, begin, kBlock});
  RequestSet ofFour;
  for (const BlockRequest& r : D(set, a).ActiveRequests()) {
    if (r.index == 4) ofFour.insert(r);
  }
  EXPECT_EQ(ofFour.size(), 4u);
  for (const BlockRequest& r : expected) EXPECT_EQ(ofFour.count(r), 1u);
  EXPECT_EQ(C(set, a).QueuedRequestCount(), 4u);
  for (const BlockRequest& r : D(set, b).ActiveRequests()) EXPECT_NE(r.index, 4);
  EXPECT_FALSE(set.wrapper.HasRequests(4));
  EXPECT_GE(set.picker->PeerCount(4), 0) << "no longer complete in the picker";
}

// A piece that fails its check counts against its sender (through the piece
// state), becomes the last choice among its equals and is offered to every
// unchoked download, in a shuffled order.
TEST_F(PeerDownloadTest, ARejectedPieceIsBumpedAndOfferedToEveryUnchokedDownload) {
  SocketlessSet& set = Make(EightPieces());
  ScriptedRandom& random = random_;
  set.downloader->SetRandomSource(random.Source());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  const uint32_t b = Connect(set, 0x0A000002, "B");
  const uint32_t c = Connect(set, 0x0A000003, "C");
  const uint32_t d = Connect(set, 0x0A000004, "D");
  // Pieces 2 and 6 end up with three peers each.
  Send(set, a, BitfieldMsg(Only(8, {6})));
  Send(set, b, BitfieldMsg(Only(8, {2, 6})));
  Send(set, c, BitfieldMsg(Only(8, {2, 6})));
  Send(set, d, BitfieldMsg(Only(8, {2})));
  Send(set, a, Msg(kUnchoke));
  ASSERT_EQ(PiecesOf(D(set, a).ActiveRequests()), std::set<int32_t>{6});
  ASSERT_EQ(D(set, a).ActiveCount(), 4u);
  Send(set, b, Msg(kUnchoke));  // takes piece 2
  Send(set, c, Msg(kUnchoke));  // finds nothing left
  ASSERT_EQ(PiecesOf(D(set, b).ActiveRequests()), std::set<int32_t>{2});
  ASSERT_EQ(D(set, c).ActiveCount(), 0u);
  ASSERT_EQ(set.picker->PeerCount(2), set.picker->PeerCount(6));
  set.picker->Bump(2);  // 6 stands before 2 among their equals now
  for (uint32_t h : {a, b, c, d}) set.connecter->TakeSent(h);

  // The shuffle of the unchoked [A, B, C] with 1 then 0 gives [C, A, B]: C
  // is offered piece 6 first and takes every block of it.
  random.Push({1, 0});
  std::string corrupt = EightPieces().Block(6, 3 * kBlock, kBlock);
  corrupt[100] ^= 0x55;
  for (int32_t begin = 0; begin < 3 * kBlock; begin += kBlock)
    set.connecter->Feed(a, PieceMsg(6, static_cast<uint32_t>(begin), EightPieces().Block(6, begin, kBlock)));
  set.connecter->Feed(a, PieceMsg(6, 3 * kBlock, corrupt));
  for (int i = 0; i < 4; ++i) set.connecter->Process();

  EXPECT_FALSE(set.wrapper.HavePiece(6));
  EXPECT_EQ(set.session.badSenders, std::vector<SenderToken>{D(set, a).Token()});
  EXPECT_EQ(D(set, a).BadPieces(), 1u);
  const auto& bucket = set.picker->Buckets()[static_cast<size_t>(set.picker->PeerCount(6))];
  ASSERT_GE(bucket.size(), 2u);
  EXPECT_EQ(bucket.back(), 6) << "bumped to the last place among its equals";
  EXPECT_EQ(random.Draws(), 2u);
  EXPECT_EQ(PiecesOf(D(set, c).ActiveRequests()), std::set<int32_t>{6});
  EXPECT_EQ(D(set, c).ActiveCount(), 4u);
  EXPECT_TRUE(D(set, c).IsInterested());
  EXPECT_EQ(set.connecter->TakeSentText(c).front(), "interested");
  EXPECT_EQ(D(set, a).ActiveCount(), 0u);
  EXPECT_EQ(PiecesOf(D(set, b).ActiveRequests()), std::set<int32_t>{2});
  EXPECT_EQ(D(set, d).ActiveCount(), 0u) << "D chokes this side";
}

TEST_F(PeerDownloadTest, AFreshPeerIsNotSnubbedOnAClockThatCountsFromBoot) {
  SocketlessSet& set = Make(EightPieces());
  const uint32_t a = Connect(set, 0x0A000001, "A");
  EXPECT_FALSE(D(set, a).IsSnubbed());
  clock_.AdvanceMs(30000);
  EXPECT_FALSE(D(set, a).IsSnubbed());
  clock_.AdvanceMs(1000);
  EXPECT_TRUE(D(set, a).IsSnubbed());
  // Any block counts, asked for or not.
  Send(set, a, PieceMsg(0, 0, EightPieces().Block(0, 0, kBlock)));
  EXPECT_FALSE(D(set, a).IsSnubbed());
}

}  // namespace
}  // namespace PeerSetTest
