// The choker over real connections and their upload and download sides, with
// a scripted random source: where new connections go, which peers get the
// slots in each rate state, the rotation of the round robin and what makes it
// re-decide.

#include <set>

#include "PeerSet/Tests/Socketless.h"

namespace PeerSetTest {
namespace {

using PeerWire::kInterested;
using PeerWire::kNotInterested;
using PeerWire::kRequest;

const Torrent& SixteenPieces() {
  static const Torrent t = MakeTorrent({{"c.bin", 16 * 65536}}, 65536, 17);
  return t;
}

class ChokerTest : public SocketlessTest {
 protected:
  // A set whose choker draws from `random_`; every rechoke while the
  // connections are made draws the fallback.
  SocketlessSet& MakeSet(bool seeded = false) {
    SocketlessSet& set = Make(SixteenPieces(), seeded);
    set.choker->SetRandomSource(random_.Source());
    return set;
  }
  // Connections placed at the end of the list, in the order given.
  std::vector<uint32_t> AddAtEnd(SocketlessSet& set, int count) {
    std::vector<uint32_t> handles;
    for (int i = 0; i < count; ++i) {
      const uint32_t n = static_cast<uint32_t>(set.choker->Connections().size());
      random_.Push({n + 2});
      handles.push_back(Connect(set, 0x0A000100 + static_cast<uint32_t>(handles_++), "peer" + std::to_string(i)));
    }
    return handles;
  }
  static PeerConnection& C(SocketlessSet& set, uint32_t handle) { return *set.connecter->FindConnection(handle); }
  static std::set<size_t> Unchoked(SocketlessSet& set, const std::vector<uint32_t>& handles) {
    std::set<size_t> out;
    for (size_t i = 0; i < handles.size(); ++i) {
      if (!C(set, handles[i]).Upload().IsChoked()) out.insert(i);
    }
    return out;
  }
  static void Interested(SocketlessSet& set, const std::vector<uint32_t>& handles) {
    for (uint32_t h : handles) set.connecter->Feed(h, Msg(kInterested));
    set.connecter->Process();
  }
  static std::set<size_t> Range(size_t from, size_t to) {
    std::set<size_t> out;
    for (size_t i = from; i < to; ++i) out.insert(i);
    return out;
  }

  int handles_ = 0;
};

// p = v mod (n + 3) - 2, placed at max(p, 0): with three connections before.
TEST_F(ChokerTest, EachRandomValueOfConnectionMadeLandsAtItsPosition) {
  struct Case {
    uint32_t value;
    size_t position;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 3}, {6, 0}, {9, 1}, {11, 3}};
  for (const Case& c : cases) {
    SocketlessSet& set = MakeSet();
    const std::vector<uint32_t> first = AddAtEnd(set, 3);
    random_.Push({c.value});
    const uint32_t h = Connect(set, 0x0B000001, "new");
    const auto& list = set.choker->Connections();
    ASSERT_EQ(list.size(), 4u);
    const size_t at = static_cast<size_t>(std::find(list.begin(), list.end(), &C(set, h)) - list.begin());
    EXPECT_EQ(at, c.position) << "value " << c.value;
    // The others keep their order.
    std::vector<PeerConnection*> rest;
    for (PeerConnection* p : list) {
      if (p != &C(set, h)) rest.push_back(p);
    }
    EXPECT_EQ(rest, (std::vector<PeerConnection*>{&C(set, first[0]), &C(set, first[1]), &C(set, first[2])}));
  }
}

// 25 interested peers, none snubbed, maximum 20 and minimum 4: the 19 with
// the best download rates, and the peer at the random position when it is
// not one of them.
TEST_F(ChokerTest, TheNineteenFastestAndThePeerAtTheRandomPositionAreUnchoked) {
  struct Case {
    uint32_t r;
    std::set<size_t> unchoked;
  };
  std::set<size_t> fastest = Range(6, 25);
  std::set<size_t> withThree = fastest;
  withThree.insert(3);
  const Case cases[] = {{3, withThree}, {20, fastest}, {25 + 5, [&] {
                                                          std::set<size_t> s = fastest;
                                                          s.insert(5);
                                                          return s;
                                                        }()}};
  for (const Case& c : cases) {
    SocketlessSet& set = MakeSet();
    const std::vector<uint32_t> peers = AddAtEnd(set, 25);
    ASSERT_EQ(set.connecter->CountConnections(nullptr, nullptr), 25u);
    Interested(set, peers);
    ASSERT_EQ(set.connecter->CountConnections(nullptr, nullptr), 25u);
    for (size_t i = 0; i < peers.size(); ++i)
      C(set, peers[i]).Download()->DownloadRate().Update(static_cast<int32_t>((i + 1) * 8000));
    random_.Push({c.r});
    set.choker->Rechoke();
    EXPECT_EQ(set.choker->PreferredCount(), 19u);
    EXPECT_EQ(Unchoked(set, peers), c.unchoked) << "r " << c.r;
  }
}

TEST_F(ChokerTest, PeersThatAreNotInterestedAreUnchokedWhileFewerThanTheMinimumAre) {
  SocketlessSet& set = MakeSet();
  const std::vector<uint32_t> peers = AddAtEnd(set, 3);
  set.choker->Rechoke();
  EXPECT_EQ(set.choker->PreferredCount(), 0u);
  EXPECT_EQ(Unchoked(set, peers), Range(0, 3));
  // Interested ones count against the minimum: with one slot the first
  // interested peer takes it and the rest are choked.
  set.choker->SetMinUploads(1);
  set.connecter->Feed(peers[1], Msg(kInterested));
  set.connecter->Process();
  set.choker->SetMaxUploads(1);  // no preferred slot left
  random_.Push({2});
  set.choker->Rechoke();
  EXPECT_EQ(Unchoked(set, peers), (std::set<size_t>{0, 1})) << "0 before the minimum was reached, 1 reached it";
}

// Once complete, snubbed peers count and the ranking is by upload rate.
TEST_F(ChokerTest, AfterCompletionSnubbedPeersCountAndUploadRatesDecide) {
  SocketlessSet& set = MakeSet(true);
  ASSERT_TRUE(set.session.IsFinished());
  set.choker->SetMaxUploads(3);
  set.choker->SetMinUploads(0);
  const std::vector<uint32_t> peers = AddAtEnd(set, 5);
  Interested(set, peers);
  clock_.AdvanceMs(40000);
  for (uint32_t h : peers) ASSERT_TRUE(C(set, h).Download()->IsSnubbed());
  // Peer i takes i + 1 blocks now: upload rates rise with i, download rates
  // fall with it.
  for (size_t i = 0; i < peers.size(); ++i) {
    C(set, peers[i]).Upload().Unchoke();
    for (uint32_t b = 0; b <= i; ++b) set.connecter->Feed(peers[i], Msg(kRequest, {b, 0, 16384}));
    C(set, peers[i]).Download()->DownloadRate().Update(static_cast<int32_t>((5 - i) * 8000));
  }
  set.connecter->Process();
  for (size_t i = 1; i < peers.size(); ++i)
    ASSERT_GT(C(set, peers[i]).Upload().GetRate(), C(set, peers[i - 1]).Upload().GetRate()) << i;

  random_.Push({0});
  set.choker->Rechoke();
  EXPECT_EQ(set.choker->PreferredCount(), 2u);
  EXPECT_EQ(Unchoked(set, peers), (std::set<size_t>{0, 3, 4})) << "the two best uploads and the one at r";

  // Not complete, the same snubbed peers have no preference at all.
  set.session.completed.store(false);
  set.session.finished.store(false);
  random_.Push({1});
  set.choker->Rechoke();
  EXPECT_EQ(set.choker->PreferredCount(), 0u);
  EXPECT_EQ(Unchoked(set, peers), std::set<size_t>{1});
}

TEST_F(ChokerTest, StartUpUnchokesExactlyTheOneAtTheRandomPositionAndSlowNone) {
  struct Case {
    uint32_t rateState;
    uint32_t r;
    std::set<size_t> unchoked;
  };
  const Case cases[] = {{2, 3, {3}}, {2, 0, {0}}, {2, 9, {4}}, {1, 3, {}}, {7, 3, {}}};
  for (const Case& c : cases) {
    SocketlessSet& set = MakeSet();
    const std::vector<uint32_t> peers = AddAtEnd(set, 5);
    Interested(set, {peers[0], peers[1]});  // interest and preference do not matter
    set.session.rateState.store(c.rateState);
    random_.Push({c.r});
    set.choker->Rechoke();
    EXPECT_EQ(Unchoked(set, peers), c.unchoked) << "state " << c.rateState << " r " << c.r;
  }
}

TEST_F(ChokerTest, EveryThirdRoundRobinRotatesToTheFirstChokedInterestedPeer) {
  SocketlessSet& set = MakeSet();
  const std::vector<uint32_t> peers = AddAtEnd(set, 5);
  set.session.rateState.store(1);  // every peer choked
  set.choker->Rechoke();
  Interested(set, {peers[2], peers[4]});
  std::vector<PeerConnection*> order;
  for (uint32_t h : peers) order.push_back(&C(set, h));

  for (uint32_t call = 1; call <= 2; ++call) {
    const size_t draws = random_.Draws();
    set.connecter->StepChoker();
    EXPECT_EQ(set.choker->RoundRobinCount(), call);
    EXPECT_EQ(set.choker->Connections(), order) << "call " << call;
    EXPECT_EQ(random_.Draws(), draws + 1) << "call " << call << " rechokes";
  }
  set.connecter->StepChoker();
  EXPECT_EQ(set.choker->Connections(),
            (std::vector<PeerConnection*>{order[2], order[3], order[4], order[0], order[1]}));
  // Calls 4 and 5 leave it; 6 rotates again, to the next such peer.
  set.connecter->StepChoker();
  set.connecter->StepChoker();
  EXPECT_EQ(set.choker->Connections()[0], order[2]);
  set.connecter->StepChoker();
  EXPECT_EQ(set.choker->Connections()[0], order[2]) << "the first choked interested one is still peer 2";
}

// A change of interest re-decides only for a peer this side uploads to; a
// connection that goes only when it was interested and unchoked.
TEST_F(ChokerTest, InterestAndLossRechokeOnlyForUnchokedInterestedPeers) {
  SocketlessSet& set = MakeSet();
  const std::vector<uint32_t> peers = AddAtEnd(set, 3);
  Interested(set, peers);
  C(set, peers[0]).Upload().Unchoke();
  C(set, peers[1]).Upload().Choke();

  size_t draws = random_.Draws();
  set.connecter->Feed(peers[1], Msg(kNotInterested));
  set.connecter->Process();
  EXPECT_EQ(random_.Draws(), draws) << "choked: no rechoke";

  draws = random_.Draws();
  C(set, peers[0]).Upload().Unchoke();
  set.connecter->Feed(peers[0], Msg(kNotInterested));
  set.connecter->Process();
  EXPECT_EQ(random_.Draws(), draws + 1) << "unchoked: rechoke";

  // Peer 2 interested; the rechoke left it unchoked (minimum 4). Its loss
  // rechokes, the loss of a not interested peer does not.
  ASSERT_FALSE(C(set, peers[2]).Upload().IsChoked());
  draws = random_.Draws();
  set.connecter->PeerCloses(peers[1]);
  set.connecter->Process();
  EXPECT_EQ(random_.Draws(), draws);
  set.connecter->PeerCloses(peers[2]);
  set.connecter->Process();
  EXPECT_EQ(random_.Draws(), draws + 1);
  EXPECT_EQ(set.choker->Connections().size(), 1u);
}

TEST_F(ChokerTest, AMaximumOfZeroUploadsCountsAsOne) {
  SocketlessSet& set = MakeSet();
  set.choker->SetMaxUploads(0);
  set.choker->SetMinUploads(0);
  const std::vector<uint32_t> peers = AddAtEnd(set, 3);
  Interested(set, peers);
  random_.Push({1});
  set.choker->Rechoke();
  EXPECT_EQ(set.choker->PreferredCount(), 0u);
  EXPECT_EQ(Unchoked(set, peers), std::set<size_t>{1});
}

TEST_F(ChokerTest, AFreshlyConnectedPeerIsNotSnubbedAndGetsAPreferredSlot) {
  SocketlessSet& set = MakeSet();
  set.choker->SetMinUploads(0);
  const std::vector<uint32_t> peers = AddAtEnd(set, 2);
  Interested(set, peers);
  clock_.AdvanceMs(31000);
  const uint32_t fresh = Connect(set, 0x0C000001, "fresh");
  set.connecter->Feed(fresh, Msg(kInterested));
  set.connecter->Process();
  EXPECT_FALSE(C(set, fresh).Download()->IsSnubbed());
  EXPECT_TRUE(C(set, peers[0]).Download()->IsSnubbed());
  random_.Push({0});
  set.choker->Rechoke();
  EXPECT_EQ(set.choker->PreferredCount(), 1u);
  EXPECT_FALSE(C(set, fresh).Upload().IsChoked());
}

}  // namespace
}  // namespace PeerSetTest
