// Time-outs and keep-alives on the harness's clock, over real glue
// connections; and the connection's view of its addresses with the glue's
// calls replaced.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerWire/Tests/WireFixture.h"

namespace WireTest {
namespace {

Torrent SmallTorrent() { return Torrent::Make(32768, 12, 32768, 9); }

class WireTimersThreads : public WireFixture {
 protected:
  // Reads this side's messages up to the have of the marker; true when a
  // keep-alive came before it.
  static bool KeepAliveBefore(RawPeer& peer, uint32_t marker) {
    // A message is a 4-byte length and then that many bytes; a length of 0 is a keep-alive and has
    // no body to read.
    bool keepAlive = false;
    for (;;) {
      const std::vector<uint8_t> head = peer.Read(4);
      if (head.size() != 4) {
        ADD_FAILURE() << "stream ended before the marker " << marker;
        return keepAlive;
      }
      const uint32_t length = PeerWire::GetUint32(head.data());
      if (length == 0) {
        keepAlive = true;
        continue;
      }
      const std::vector<uint8_t> body = peer.Read(length);
      // The size is tested first, since the type byte and the 4-byte index are read from the body
      // after it. Returning here leaves what follows the marker for the next call.
      if (body.size() == 5 && body[0] == PeerWire::kHave && PeerWire::GetUint32(body.data() + 1) == marker)
        return keepAlive;
    }
  }
};

// Moves the clock a second at a time and sends a have after each step, so a keep-alive found
// before the marker of second t went out in that second. The markers start at 100001, far beyond
// the 12 pieces, so no real have can be taken for one.
TEST_F(WireTimersThreads, KeepAliveEvery40SecondsWhateverElseGoesOut) {
  MakeHarness(SmallTorrent(), {});
  RawPeer peer;
  const uint32_t handle = Open(peer);
  const uint32_t start = harness_->now_;
  std::vector<uint32_t> seconds;
  for (uint32_t t = 1; t <= 130; ++t) {
    harness_->now_ = start + t;
    Deliver(peer, handle, U32(0));  // the peer's own keep-alive: it never idles
    harness_->Locked([&] {
      harness_->Find(handle)->SendHave(100000 + t);  // something else goes out every second
      return 0;
    });
    if (KeepAliveBefore(peer, 100000 + t)) seconds.push_back(t);
  }
  // A timer restarted by other outgoing messages would leave this list empty, as a have goes out
  // every second.
  EXPECT_EQ(seconds, std::vector<uint32_t>({40, 80, 120}));
}

// The peer is last heard at 50 s. At 110 s it has been silent for exactly 60 s, which is still
// allowed; at 111 s the 61 s exceed the limit.
TEST_F(WireTimersThreads, SilenceOfMoreThan60SecondsCloses) {
  MakeHarness(SmallTorrent(), {});
  RawPeer peer;
  const uint32_t handle = Open(peer);
  const uint32_t start = harness_->now_;
  harness_->now_ = start + 50;
  Deliver(peer, handle, U32(0));
  harness_->now_ = start + 110;
  harness_->StepOne(handle);
  EXPECT_TRUE(IsOpen(handle));
  harness_->now_ = start + 111;
  harness_->StepOne(handle);
  EXPECT_FALSE(IsOpen(handle));
  const std::vector<std::string> log = LogOf(peer.LocalPort());
  EXPECT_TRUE(Has(log, "sent keepalive"));  // this side's keep-alives do not count as the peer's data
  EXPECT_TRUE(Has(log, "closing connection..."));
  EXPECT_TRUE(peer.WaitClosed());
}

struct NoPieceCase {
  const char* name;
  uint32_t maxConnections;
  // Added to the connection under test, which counts as seen itself. With 55 connections allowed
  // the threshold is 3 x 55 / 4 = 41, so 40 others reach it and 39 do not.
  uint32_t otherSeenPeers;
  bool downloadComplete;
  bool closes;
};
// GoogleTest finds this overload through the argument's namespace and prints the case's name in a
// failure, not its raw bytes.
void PrintTo(const NoPieceCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class NoPieceTimeoutThreads : public WireTimersThreads, public ::testing::WithParamInterface<NoPieceCase> {};

// A keep-alive each 50 s stays within the 60 s idle limit, so just the no-piece timer can close
// the connection. It must hold at 300 s; at 301 s the outcome depends on the case.
TEST_P(NoPieceTimeoutThreads, ClosesOnlyWhilePeersArePlentiful) {
  const NoPieceCase& c = GetParam();
  std::vector<int32_t> all;
  for (int32_t i = 0; i < 12; ++i) all.push_back(i);
  MakeHarness(SmallTorrent(), c.downloadComplete ? all : std::vector<int32_t>{});
  harness_->maxConnections_ = c.maxConnections;
  harness_->extraSeen_ = c.otherSeenPeers;
  RawPeer peer;
  const uint32_t handle = Open(peer);
  const uint32_t start = harness_->now_;
  for (uint32_t t = 50; t <= 300; t += 50) {
    harness_->now_ = start + t;
    Deliver(peer, handle, U32(0));
    ASSERT_TRUE(IsOpen(handle)) << t;
  }
  harness_->now_ = start + 301;
  Deliver(peer, handle, U32(0));
  EXPECT_EQ(IsOpen(handle), !c.closes);
}

// 3 x 8 / 4 = 6 seen peers make connections plentiful; the connection itself
// is one of them.
const NoPieceCase kNoPieceCases[] = {
    {"FiveSeenOfEight", 8, 4, false, false},          {"SixSeenOfEight", 8, 5, false, true},
    {"SixSeenOfEightButComplete", 8, 5, true, false}, {"FortyOneSeenOfDefault55", 55, 40, false, true},
    {"FortySeenOfDefault55", 55, 39, false, false},
};
INSTANTIATE_TEST_SUITE_P(Rule, NoPieceTimeoutThreads, ::testing::ValuesIn(kNoPieceCases),
                         [](const ::testing::TestParamInfo<NoPieceCase>& info) {
                           return std::string(info.param.name);
                         });

// The block comes at 200 s, so the 300 s run to 500 s and the connection closes at 501 s. Without
// the reset it would be gone in the loop at 350 s.
TEST_F(WireTimersThreads, APieceResetsTheNoPieceTimer) {
  MakeHarness(SmallTorrent(), {});
  harness_->maxConnections_ = 4;  // 3 seen peers are plenty
  harness_->extraSeen_ = 2;
  RawPeer peer;
  const uint32_t handle = Open(peer);
  const uint32_t start = harness_->now_;
  harness_->now_ = start + 200;
  Deliver(peer, handle, RawMsg(10, {7, 0, 0, 0, 3, 0, 0, 0, 0, 1}));  // an unrequested block still counts
  for (uint32_t t = 250; t <= 500; t += 50) {
    harness_->now_ = start + t;
    Deliver(peer, handle, U32(0));
    ASSERT_TRUE(IsOpen(handle)) << t;
  }
  harness_->now_ = start + 501;
  Deliver(peer, handle, U32(0));
  EXPECT_FALSE(IsOpen(handle));
}

// --- Addresses, with the glue's calls answered by the harness ---------------

class SocketlessHarness : public Harness {
 public:
  using Harness::Harness;
  bool ConnectionAddresses(uint32_t, NetAddressPair* out) override {
    *out = pair;
    return true;
  }
  // Reports what RequestClose recorded, so a close takes effect at once.
  bool IsConnectionClosed(uint32_t) override { return closed; }
  void Send(uint32_t, const void* data, uint32_t length) override {
    sent.insert(sent.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  }
  uint64_t QueuedBytes(uint32_t) override { return 0; }
  void RequestClose(uint32_t) override { closed = true; }

  NetAddressPair pair{};
  bool closed = false;
  std::vector<uint8_t> sent;
};

struct AddressCase {
  const char* name;
  const char* remote;
  uint16_t remotePort;
  // 3724 is the listening port in the test: a connection on it came from the peer, one on another
  // port was made by this side.
  uint16_t localPort;
  bool isPrivate;
  bool locallyInitiated;
  const char* logName;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class PeerAddress : public ::testing::TestWithParam<AddressCase> {
 protected:
  ScopedLogFolder logs_;
};

// The connection lives in the inner block, so the log lines and lostDownloads_ are checked after
// its destructor has run.
TEST_P(PeerAddress, TextLogNameRangeAndDirection) {
  const AddressCase& c = GetParam();
  SocketlessHarness h(SmallTorrent(), {});
  h.listenPort_ = 3724;
  h.keepSessionLog_ = true;
  in_addr remote{};
  ASSERT_EQ(inet_pton(AF_INET, c.remote, &remote), 1);
  h.pair.remote = MakeSocketAddress(remote.s_addr, c.remotePort);
  h.pair.local = MakeSocketAddress(htonl(INADDR_LOOPBACK), c.localPort);
  {
    PeerConnection connection(h, 1);
    EXPECT_EQ(connection.AddressText(), std::string(c.remote) + ":" + std::to_string(c.remotePort));
    EXPECT_EQ(connection.IsPrivateAddress(), c.isPrivate);
    EXPECT_EQ(connection.IsLocallyInitiated(), c.locallyInitiated);
    const std::string& path = connection.Log().Path();
    // Without this check a shorter path would make the subtraction wrap and substr throw.
    ASSERT_GE(path.size(), std::string(c.logName).size());
    EXPECT_EQ(path.substr(path.size() - std::string(c.logName).size()), c.logName);
    EXPECT_EQ(connection.UploadByteCap(), 2097152);
  }
  const std::vector<std::string> lines = logs_.Lines(std::string("Logs/") + c.logName);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Local port is " + std::to_string(c.localPort));
  ASSERT_FALSE(h.sessionLog_.empty());
  EXPECT_EQ(h.sessionLog_.front(), "connected to: " + std::string(c.remote) + ":" + std::to_string(c.remotePort));
  EXPECT_EQ(h.lostDownloads_, 1);
}

// The cases stand on both sides of the range borders: 172.16 and 172.31 are private, 172.15 and
// 172.32 are not. Just the first has a local port other than 3724 and so counts as made by this
// side.
const AddressCase kAddressCases[] = {
    {"TenEightOut", "10.0.0.5", 6881, 40000, true, true, "10.0.0.5-6881.log"},
    {"TenEightIn", "10.255.255.255", 1, 3724, true, false, "10.255.255.255-1.log"},
    {"ElevenNotPrivate", "11.0.0.1", 80, 3724, false, false, "11.0.0.1-80.log"},
    {"BelowSeventeenTwoSixteen", "172.15.255.255", 6881, 3724, false, false, "172.15.255.255-6881.log"},
    {"SeventeenTwoSixteen", "172.16.0.1", 6881, 3724, true, false, "172.16.0.1-6881.log"},
    {"SeventeenTwoThirtyOne", "172.31.255.255", 65535, 3724, true, false, "172.31.255.255-65535.log"},
    {"SeventeenTwoThirtyTwo", "172.32.0.0", 6881, 3724, false, false, "172.32.0.0-6881.log"},
    {"OneNinetyTwoOneSixtyEight", "192.168.1.1", 6881, 3724, true, false, "192.168.1.1-6881.log"},
    {"OneNinetyTwoOneSixtyNine", "192.169.1.1", 6881, 3724, false, false, "192.169.1.1-6881.log"},
};
INSTANTIATE_TEST_SUITE_P(Ranges, PeerAddress, ::testing::ValuesIn(kAddressCases),
                         [](const ::testing::TestParamInfo<AddressCase>& info) {
                           return std::string(info.param.name);
                         });

// 641 pieces are 21004288 bytes, whose tenth, 2100428.8, is cut to 2100428; 12 pieces stay at the
// floor of 2 MiB.
TEST(PeerUploadCap, TenthOfTheDownloadAboveTwoMebibytes) {
  ScopedLogFolder logs;
  struct Case {
    int32_t pieces;
    int64_t cap;
  };
  // 32 KiB pieces: 640 pieces are 20 MiB, whose tenth is exactly 2 MiB.
  const Case cases[] = {{12, 2097152}, {640, 2097152}, {641, 2100428}, {1280, 4194304}};
  for (const Case& c : cases) {
    SocketlessHarness h(Torrent::Make(32768, c.pieces, 32768, 1), {});
    PeerConnection connection(h, 1);
    EXPECT_EQ(connection.UploadByteCap(), c.cap) << c.pieces;
  }
}

}  // namespace
}  // namespace WireTest
