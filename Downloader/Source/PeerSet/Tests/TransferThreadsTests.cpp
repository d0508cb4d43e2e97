// Two downloads in one process, one seeding the other over 127.0.0.1 with the
// real peer wire, each on a session thread of its own; and a storm of
// loopback peers against Connecters made and destroyed in a loop.

#include <atomic>
#include <filesystem>
#include <thread>

#include "PeerSet/Tests/GlueFixture.h"

namespace PeerSetTest {
namespace {

constexpr int64_t kMiB = 1 << 20;

// The odd sizes cancel out to exactly 16 MiB, which is 64 pieces of 262144 bytes. The first file
// ends 1234 bytes into piece 20 and the second 77777 bytes into piece 48, so both pieces span
// files, and the empty file sits at a boundary inside piece 48.
const Torrent& SixteenMiB() {
  static const Torrent t = MakeTorrent({{"game/data1.bin", 5 * kMiB + 1234},
                                        {"game/data2.bin", 7 * kMiB - 1234 + 77777},
                                        {"game/sub/data3.bin", 0},
                                        {"game/sub/data4.bin", 4 * kMiB - 77777}},
                                       262144, 41);
  return t;
}

// Runs a set's step (its connections, and the choker's round robin every
// 10 s) until told to stop.
class SessionThread {
 public:
  // The set is held by reference, so it must outlive this object.
  template <class SetType>
  explicit SessionThread(SetType& set)
      : thread_([this, &set] {
          auto nextChoke = GlueTests::Clock::now() + std::chrono::seconds(10);
          while (!stop_.load()) {
            // A failed pass is remembered but does not end the loop, so a test can read the result
            // after Stop().
            if (!set.connecter->Process()) failed_.store(true);
            if (GlueTests::Clock::now() >= nextChoke) {
              set.connecter->StepChoker();
              // Stepping from the previous deadline, not from now, keeps a late pass from shifting
              // later rounds.
              nextChoke += std::chrono::seconds(10);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~SessionThread() { Stop(); }
  // The flag must be set before the join, or the join would never return. The joinable() check
  // lets the destructor run after an explicit Stop().
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool Failed() const { return failed_.load(); }

 private:
  // Both flags are declared before thread_ so that they are initialized when the thread starts
  // reading them.
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

class TransferThreads : public GlueSetTest {};

TEST_F(TransferThreads, OneSetSeedsSixteenMebibytesToTheOtherByteForByte) {
  const Torrent& torrent = SixteenMiB();
  ASSERT_EQ(torrent.data.size(), static_cast<size_t>(16 * kMiB));
  Set& seed = MakeSet(torrent, true);
  Set& leech = MakeSet(torrent, false);
  ASSERT_TRUE(seed.session.IsFinished());
  ASSERT_FALSE(leech.session.IsFinished());
  seed.session.keepLog = false;
  leech.session.keepLog = false;
  const uint16_t seedPort = ListenSomewhere(seed);
  ListenSomewhere(leech);

  // If an assertion below returns early, the destructors still stop and join both threads.
  SessionThread seeding(seed), downloading(leech);
  leech.connecter->StartConnection("127.0.0.1", seedPort, PeerIdOf("G0"));
  ASSERT_TRUE(WaitUntil([&] { return leech.session.completed.load(); }, 600))
      << "left: " << leech.wrapper.GetAmountLeft();
  // Both threads are joined before the totals and files are checked, so no session step is still
  // changing them.
  downloading.Stop();
  seeding.Stop();
  EXPECT_FALSE(seeding.Failed());
  EXPECT_FALSE(downloading.Failed());

  EXPECT_EQ(leech.wrapper.GetAmountLeft(), 0);
  EXPECT_EQ(leech.Report().badFromPeers, 0);
  EXPECT_EQ(leech.DownloadMeasure().GetTotal(), 16 * kMiB) << "no block taken twice";
  EXPECT_EQ(seed.UploadMeasure().GetTotal(), leech.DownloadMeasure().GetTotal());
  for (size_t i = 0; i < torrent.files.size(); ++i) {
    const std::string host = root_.Host("set1/" + torrent.files[i].first);
    // This covers the empty file too, which has to be created although no piece carries a byte of
    // it.
    EXPECT_TRUE(std::filesystem::exists(host)) << host;
    EXPECT_FALSE(std::filesystem::exists(host + ".part")) << host;
    EXPECT_TRUE(TestSupport::ReadHostFile(host) == torrent.FileData(i)) << torrent.files[i].first;
  }
}

// Peers connect, send and close while Connecters come and go on the same
// ports: a callback never reaches a Connecter that is gone (the sanitizers
// watch the memory; the counts must come back).
TEST_F(TransferThreads, CallbackStormWhileConnectersAreMadeAndDestroyed) {
  const Torrent& torrent = SixteenMiB();
  // Counted before MakeSet, so the set's own Connecter is not part of the baseline.
  const size_t liveBefore = Connecter::LiveCount();
  Set& set = MakeSet(torrent, false);
  set.session.keepLog = false;
  std::atomic<uint16_t> port{0};
  std::atomic<int> peersDone{0}, connected{0};
  constexpr int kThreads = 8;
  constexpr int kPeersPerThread = 25;

  std::vector<std::thread> peers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the locals captured by reference live
    // until the joins below.
    peers.emplace_back([&, t] {
      const std::string hello = HandshakeFrom(torrent.infoHash, PeerIdOf("storm" + std::to_string(t))) +
                                Msg(PeerWire::kInterested) + Msg(PeerWire::kRequest, {0, 0, 16384});
      for (int i = 0; i < kPeersPerThread; ++i) {
        RawPeer peer;
        for (int attempt = 0; attempt < 200; ++attempt) {
          // The port is read again on each attempt, since the round may have changed while this
          // peer was retrying.
          const uint16_t p = port.load();
          if (p != 0 && peer.Connect(p) == 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (peer.IsOpen()) {
          // With i = 0 nothing is sent, with i = 1 the 68 handshake bytes, with i = 2 the whole
          // greeting.
          ++connected;
          // Some close at once, some after the handshake, some after more.
          if (i % 3 != 0) peer.Send(hello.substr(0, i % 3 == 1 ? 68 : hello.size()));
          if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Peers that never connected count as well, otherwise the main loop could wait forever.
        ++peersDone;
      }
    });
  }

  int rounds = 0;
  // Runs until all 200 peers are done and at least 20 rounds have passed.
  while (peersDone.load() < kThreads * kPeersPerThread || rounds < 20) {
    set.RemakeConnecter();
    port.store(ListenSomewhere(set));
    // Rounds last 5 to 11 ms, so teardown meets the peers at varying stages.
    const auto until = GlueTests::Clock::now() + std::chrono::milliseconds(5 + rounds % 7);
    while (GlueTests::Clock::now() < until) {
      set.connecter->Process();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ++rounds;
  }
  std::printf("%d rounds, %d of %d peers connected\n", rounds, connected.load(), kThreads * kPeersPerThread);
  // A peer is counted as done before its RawPeer leaves scope, so the last ones may still be
  // finishing here.
  for (std::thread& t : peers) t.join();
  set.connecter.reset();
  EXPECT_EQ(Connecter::LiveCount(), liveBefore);
  // Guards against a pass in which no peer ever got through.
  EXPECT_GT(connected.load(), 0);
  EXPECT_EQ(set.downloader->Downloads().size(), 0u) << "every download went with its connection";
  EXPECT_TRUE(set.choker->Connections().empty());
  for (int32_t i = 0; i < torrent.Pieces(); ++i) ASSERT_EQ(set.picker->PeerCount(i), 0) << i;
  set.RemakeConnecter();
}

}  // namespace
}  // namespace PeerSetTest
