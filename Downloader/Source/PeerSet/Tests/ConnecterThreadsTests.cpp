// The Connecter on real glue sockets on 127.0.0.1: the connect history, the
// self and filter checks, the connection limit, listening, pausing and
// stopping, the closed-connection history and the lines of the limit and the
// dump.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PeerSet/Tests/GlueFixture.h"
#include "TestSupport/RefusingPort.h"
#include "TestSupport/TempDir.h"
#include "Win32/Tests/HalfOpenClients.h"

namespace PeerSetTest {
namespace {

// Drives a Connecter over loopback sockets and judges it by its log lines, its counts and whether
// a plain socket can connect to it. One fixture freezes the glue's clock, so the age of a history
// entry is exactly what a test advances; the other serves the limits, listening, stopping and the
// lists, where some tests set the Connecter's own seconds instead. Connects and closes can finish
// after the call that began them has returned, so the tests wait with WaitUntil or ProcessUntil
// before they count or move a clock. The glue's count of outgoing connects is compared with a
// value read beforehand. The small torrent here is built once and shared by all the tests.
const Torrent& Small() {
  static const Torrent t = MakeTorrent({{"s.bin", 4 * 65536}}, 65536, 23);
  return t;
}

// In network byte order, the form in which the history lookup and the filter are given addresses
// here.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// The history is read on the glue's clock, frozen here: only the test moves
// it.
class ConnecterHistoryThreads : public GlueSetTest {
 protected:
  bool ClockRuns() const override { return false; }

  // An address and port without an entry gives false for every kind, so this can be polled until
  // the glue has recorded a result.
  static bool HistoryIs(uint16_t port, uint32_t kind) {
    uint32_t k = 0;
    return NetConn::LookupHistory(Loopback(), port, &k, nullptr) && k == kind;
  }
  // Empties the log after copying it, so each comparison covers just the lines written since the
  // previous call.
  std::vector<std::string> TakeLog(Set& set) {
    std::vector<std::string> lines = set.session.Log();
    set.session.ClearLog();
    return lines;
  }
};

TEST_F(ConnecterHistoryThreads, APeerThatFailedIsNotRetriedForTenMinutesAndOneTriedForOne) {
  Set& set = MakeSet(Small());
  Connecter& c = *set.connecter;
  TestSupport::RefusingPort refused;
  const uint16_t refusing = refused.Port();
  ASSERT_NE(refusing, 0);
  const std::string name = "127.0.0.1:" + std::to_string(refusing);

  c.StartConnection("127.0.0.1", refusing, PeerIdOf("far"));
  EXPECT_EQ(TakeLog(set), std::vector<std::string>{"attempting to connect to " + name});
  // The failure must be recorded before the clock moves: its age then counts from this frozen
  // moment, and the advances below are exact.
  ASSERT_TRUE(WaitUntil([&] { return HistoryIs(refusing, kHistoryFailed); }));

  const uint32_t made = NetConnGlue::Instance().outgoingMade.load();
  // Nine minutes after the failure is still inside the ten, so the call ends at the history and
  // the count of outgoing connects stays the same.
  clock_.Advance(9 * 60000);
  c.StartConnection("127.0.0.1", refusing, PeerIdOf("far"));
  EXPECT_EQ(TakeLog(set), std::vector<std::string>{" - previously failed to connect to " + name});
  EXPECT_EQ(NetConnGlue::Instance().outgoingMade.load(), made);

  // 9 + 2 = 11 minutes after the failure, past the ten: the same call connects again.
  clock_.Advance(2 * 60000);
  c.StartConnection("127.0.0.1", refusing, PeerIdOf("far"));
  EXPECT_EQ(TakeLog(set), std::vector<std::string>{"attempting to connect to " + name});
  EXPECT_EQ(NetConnGlue::Instance().outgoingMade.load(), made + 1);
  EXPECT_TRUE(WaitUntil([&] { return HistoryIs(refusing, kHistoryFailed); }));

  // Eight half-open connects of the machine hold every new connect in the
  // queue: the attempt stays an attempt.
  std::string table = GlueTests::kTableHeading;
  // Each row has the form of /proc/net/tcp, where state 02 is SYN_SENT, a connect sent and not yet
  // answered. The rows differ in slot number and local port.
  for (int i = 0; i < 8; ++i)
    table += "   " + std::to_string(i) + ": 0100007F:" + std::to_string(9000 + i) +
             " 0100007F:1F90 02 00000000:00000000 00:00000000 00000000     0        0 0 1 0000000000000000\n";
  SetTcpTablePath(dir_.WriteFile("tcp-busy", table));
  clock_.Advance(1000);  // past the half-open cache
  const uint16_t waiting = GlueTests::UnusedPort();
  const std::string waitingName = "127.0.0.1:" + std::to_string(waiting);
  c.StartConnection("127.0.0.1", waiting, PeerIdOf("near"));
  EXPECT_EQ(TakeLog(set), std::vector<std::string>{"attempting to connect to " + waitingName});
  // 30 s is within the minute that an attempt blocks a new one; the 31 s added further down make
  // 61 s and let the next call through.
  clock_.Advance(30000);
  c.StartConnection("127.0.0.1", waiting, PeerIdOf("near"));
  EXPECT_EQ(TakeLog(set), std::vector<std::string>{" - already trying to connect to " + waitingName});
  // The entry must still be an attempt. Had it turned into a failure, the ten-minute rule would
  // apply and the last call would be held back.
  ASSERT_TRUE(HistoryIs(waiting, kHistoryAttempted));
  clock_.Advance(31000);
  c.StartConnection("127.0.0.1", waiting, PeerIdOf("near"));
  EXPECT_EQ(TakeLog(set), std::vector<std::string>{"attempting to connect to " + waitingName});
}

// With several connections per peer id allowed, one connect goes out before
// the history is asked. Its target never answers: a refused connect could be
// over, and the history say so, before the history is asked.
TEST_F(ConnecterHistoryThreads, SeveralConnectionsPerPeerIdConnectOnceBeforeTheHistory) {
  SessionConfig config;
  config.maxConnectionsPerPeerId = 2;
  Set& set = MakeSet(Small(), false, config);
  HalfOpenClients silent;
  ASSERT_TRUE(silent.Open());
  const uint16_t port = silent.Port();
  const std::string name = "127.0.0.1:" + std::to_string(port);
  const uint32_t made = NetConnGlue::Instance().outgoingMade.load();
  set.connecter->StartConnection("127.0.0.1", port, PeerIdOf("x"));
  // Both lines come from the single call above: the early connect leaves an attempt in the
  // history, and the check that follows finds it. The count therefore rises by one, not two.
  EXPECT_EQ(TakeLog(set),
            (std::vector<std::string>{"attempting to connect to " + name, " - already trying to connect to " + name}));
  EXPECT_EQ(NetConnGlue::Instance().outgoingMade.load(), made + 1);
}

TEST_F(ConnecterHistoryThreads, TheOwnAddressOnTheListenPortAndFilteredPeersAreSkipped) {
  Set& set = MakeSet(Small());
  Connecter& c = *set.connecter;
  const uint16_t port = ListenSomewhere(set);
  // This computer is 192.0.2.1 to the resolver.
  const uint32_t own = htonl(0xC0000201);
  c.SetResolver([own](const char* host) { return host == nullptr ? own : ::HostAddress(host); });
  std::vector<uint32_t> asked;
  // True means refused. Loopback is the one address let through, which the last part of the test
  // needs for its connect; recording each address shows whether the filter was asked at all.
  set.session.SetFilter([&](uint32_t address) {
    asked.push_back(address);
    return address != Loopback();
  });
  const uint32_t made = NetConnGlue::Instance().outgoingMade.load();

  c.StartConnection("192.0.2.1", port, PeerIdOf("me"));
  // Loopback on the listen port is oneself too, although it differs from the address the resolver
  // gives. Both skips are silent.
  c.StartConnection("127.0.0.1", port, PeerIdOf("me"));
  EXPECT_TRUE(asked.empty()) << "oneself is skipped before the filter is asked";
  EXPECT_TRUE(set.session.Log().empty());

  c.StartConnection("192.0.2.1", static_cast<uint16_t>(port + 1), PeerIdOf("other"));
  EXPECT_EQ(asked, std::vector<uint32_t>{own}) << "another port of the own address is a peer; the filter refuses it";
  EXPECT_EQ(NetConnGlue::Instance().outgoingMade.load(), made);

  // The counterpart to the skips: loopback on a port other than the listen port passes the self
  // check and the filter, and a connect goes out.
  TestSupport::RefusingPort refused;
  const uint16_t refusing = refused.Port();
  ASSERT_NE(refusing, 0);
  c.StartConnection("127.0.0.1", refusing, PeerIdOf("peer"));
  EXPECT_EQ(NetConnGlue::Instance().outgoingMade.load(), made + 1);
  EXPECT_TRUE(set.session.Logged("attempting to connect to 127.0.0.1:" + std::to_string(refusing)));
}

class ConnecterThreads : public GlueSetTest {};

TEST_F(ConnecterThreads, WithIncomingSeenAndFiftyFiveTheSetIsFullFromFourteen) {
  Set& set = MakeSet(Small());
  Connecter& c = *set.connecter;
  const uint16_t port = ListenSomewhere(set);
  // Nothing is connected yet, so the answer depends on the argument: 54 is below the limit of 55,
  // and 55 reaches it.
  EXPECT_FALSE(c.IsFull(54));
  EXPECT_TRUE(c.IsFull(55));
  EXPECT_EQ(c.GetPeerLimit(), 55u);

  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 13; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_EQ(peers.back()->Connect(port), 0);
  }
  // A peer's connect can succeed before the Connecter has counted the connection, so the count is
  // awaited while Process runs.
  ASSERT_TRUE(ProcessUntil(set, [&] { return c.CountConnections(nullptr, nullptr) == 13; }));
  // One handshake is enough to lower the limit from 55 to 13; the other twelve peers stay silent.
  ASSERT_TRUE(peers[0]->Send(HandshakeFrom(Small().infoHash, PeerIdOf("incoming"))));
  ASSERT_TRUE(ProcessUntil(set, [&] { return c.IncomingSeen(); }));
  EXPECT_EQ(c.GetPeerLimit(), 13u);
  EXPECT_FALSE(c.IsFull(0)) << "13 connections: not above 13";

  peers.push_back(std::make_unique<RawPeer>());
  ASSERT_EQ(peers.back()->Connect(port), 0);
  ASSERT_TRUE(ProcessUntil(set, [&] { return c.CountConnections(nullptr, nullptr) == 14; }));
  EXPECT_TRUE(c.IsFull(0));
  // The incoming connections are also split into two groups, and peers from loopback all fall into
  // the open one.
  uint32_t open = 0, priv = 0;
  EXPECT_EQ(c.CountIncoming(&open, &priv), 14u);
  EXPECT_EQ(open, 14u);
  EXPECT_EQ(priv, 0u);
}

TEST_F(ConnecterThreads, AClearExactPortFlagListensOnTheNextPort) {
  Set& set = MakeSet(Small());
  uint16_t port = 0;
  // Another program may take the port between the probe and Listen, hence the repeated tries.
  // 65535 is left out because the next port would not fit in 16 bits.
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    const uint16_t p = GlueTests::UnusedPort();
    if (p != 0 && p < 65535 && set.connecter->Listen(p, false)) port = p;
  }
  ASSERT_NE(port, 0);
  EXPECT_EQ(set.connecter->GetListenPort(), port + 1);
  RawPeer peer;
  // The port that was asked for stays closed; the listener is on the one after it.
  EXPECT_EQ(peer.Connect(port), ECONNREFUSED);
  ASSERT_EQ(peer.Connect(static_cast<uint16_t>(port + 1)), 0);
  EXPECT_TRUE(ProcessUntil(set, [&] { return set.connecter->CountConnections(nullptr, nullptr) == 1; }));
}

TEST_F(ConnecterThreads, PausesKeepThePortAndTheFinalStopClosesIt) {
  Set& set = MakeSet(Small());
  Connecter& c = *set.connecter;
  uint16_t configured = 0;
  for (int attempt = 0; attempt < 20 && configured == 0; ++attempt) {
    const uint16_t p = GlueTests::UnusedPort();
    if (p != 0 && p < 65535 && c.Listen(p, false)) configured = p;
  }
  ASSERT_NE(configured, 0);
  const uint16_t port = c.GetListenPort();
  ASSERT_EQ(port, configured + 1);

  std::vector<std::unique_ptr<RawPeer>> peers;
  // Listen was given the configured port and moved one up. A resume that took that step again
  // would drift by one each round, which a single round could miss if the port were read only
  // afterwards; so the port is compared with the first one every time.
  for (int round = 1; round <= 3; ++round) {
    // The session's paused flag decides what Stop means: set, it is a pause that Resume can undo;
    // cleared, as after the loop, it is the final stop that also retires the context.
    set.session.paused.store(true);
    c.Stop();
    EXPECT_TRUE(c.IsStopping());
    EXPECT_FALSE(c.IsListening());
    EXPECT_EQ(c.CountConnections(nullptr, nullptr), 0u) << "a pause closes the connections";
    RawPeer refused;
    EXPECT_EQ(refused.Connect(port), ECONNREFUSED) << "round " << round;

    c.Resume();
    EXPECT_FALSE(c.IsStopping());
    EXPECT_TRUE(c.IsListening());
    EXPECT_EQ(c.GetListenPort(), port) << "round " << round;
    // The socket is kept in the vector so that it stays open on the peer's side; the next round's
    // Stop is then what closes the connection.
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_EQ(peers.back()->Connect(port), 0) << "round " << round;
    EXPECT_TRUE(ProcessUntil(set, [&] { return c.CountConnections(nullptr, nullptr) == 1; })) << "round " << round;
  }

  set.session.paused.store(false);
  c.Stop();
  EXPECT_FALSE(c.IsListening());
  EXPECT_TRUE(NetConn::IsContextRetired(&c));
  RawPeer late;
  EXPECT_EQ(late.Connect(port), ECONNREFUSED);
}

TEST_F(ConnecterThreads, ClosedConnectionsAreListedMarkedClosedUntilTheNextPurge) {
  Set& set = MakeSet(Small());
  ClockedConnecter& c = *set.connecter;
  // The seconds stand still at 5000 from here, so the first listing below sets the purge for 5015.
  c.seconds.store(5000);
  const uint16_t port = ListenSomewhere(set);
  EXPECT_TRUE(c.GetConnectionInfos(false, nullptr).empty());  // the purge is due in 15 s

  RawPeer stays, goes;
  ASSERT_EQ(stays.Connect(port), 0);
  ASSERT_EQ(goes.Connect(port), 0);
  ASSERT_TRUE(ProcessUntil(set, [&] { return c.CountConnections(nullptr, nullptr) == 2; }));
  // Read before the close, since a closed RawPeer reports port 0.
  const std::string gone = goes.AddressText();
  goes.Close();
  ASSERT_TRUE(ProcessUntil(set, [&] { return c.CountConnections(nullptr, nullptr) == 1; }));

  // 5014, one second short of the purge: the closed connection is still listed beside the open
  // one.
  c.seconds += 14;
  std::vector<ConnectionInfo> list = c.GetConnectionInfos(false, nullptr);
  ASSERT_EQ(list.size(), 2u);
  size_t closed = 0;
  for (const ConnectionInfo& info : list) {
    if (info.closed) {
      ++closed;
      EXPECT_EQ(info.address, gone);
    } else {
      EXPECT_EQ(info.address, stays.AddressText());
    }
  }
  EXPECT_EQ(closed, 1u);

  // 5015 reaches the purge, which drops the closed entry and keeps the open one.
  c.seconds += 1;
  list = c.GetConnectionInfos(false, nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].closed);
}

// Gives constant figures, so the entry built from them can be compared exactly.
class FixedHttpDirect : public HttpDirectFigures {
 public:
  uint64_t GetBytes() const override { return 123456; }
  uint32_t GetRate() override { return 4321; }
  std::string GetCurrentServer() const override { return "http://127.0.0.1:8080/files/"; }
};

TEST_F(ConnecterThreads, TheHttpDirectEntryComesLastWhileTheDownloadIsNotComplete) {
  Set& set = MakeSet(Small());
  FixedHttpDirect http;
  std::vector<ConnectionInfo> list = set.connecter->GetConnectionInfos(true, &http);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, "HTTP Direct Download");
  EXPECT_EQ(list[0].detail, "http://127.0.0.1:8080/files/");
  EXPECT_TRUE(list[0].locallyInitiated);
  EXPECT_EQ(list[0].completion, 1.0);
  EXPECT_EQ(list[0].downloadRate, 4321);
  EXPECT_EQ(list[0].bytesDownloaded, 123456);
  // The entry needs both the flag and an unfinished session; either one missing leaves the list
  // empty, though the same figures are passed.
  EXPECT_TRUE(set.connecter->GetConnectionInfos(false, &http).empty());
  set.session.finished.store(true);
  EXPECT_TRUE(set.connecter->GetConnectionInfos(true, &http).empty());
}

// The youngest connections go first; the dump shows the rest with the peer
// id's control and other bytes as hexadecimal digits.
TEST_F(ConnecterThreads, EnforceMaxConnectionsAndTheDumpWriteTheirLines) {
  Set& set = MakeSet(Small());
  ClockedConnecter& c = *set.connecter;
  c.seconds.store(7000);
  const uint16_t port = ListenSomewhere(set);
  // With nobody connected, this writes the first three expected lines.
  c.DumpConnectionInfo();

  std::string id = "-XX0001-";
  // The literals are split because a hexadecimal escape takes in every hex digit after it:
  // "\x02ab" would be one escape. The explicit lengths keep the zero byte, which would otherwise
  // end the string. The sizes add up to 8 + 2 + 2 + 3 + 5 = 20.
  id += std::string("\x01\x02", 2) + "ab" + std::string("\x7f\xff\x00", 3) + "cdefg";
  ASSERT_EQ(id.size(), 20u);
  RawPeer first, second, third;
  ASSERT_EQ(first.Connect(port), 0);
  ASSERT_TRUE(first.Send(HandshakeFrom(Small().infoHash, id)));
  // Waits until the handshake has been read, for the dump can show the peer id only after that.
  ASSERT_TRUE(ProcessUntil(set, [&] { return c.SeenPeerIdCount() == 1; }));
  // Each connection is counted before the seconds move on, so the three begin at 7000, 7010 and
  // 7020 and are 20, 10 and 0 seconds old when the limit is enforced.
  c.seconds += 10;
  ASSERT_EQ(second.Connect(port), 0);
  ASSERT_TRUE(ProcessUntil(set, [&] { return c.CountConnections(nullptr, nullptr) == 2; }));
  c.seconds += 10;
  ASSERT_EQ(third.Connect(port), 0);
  ASSERT_TRUE(ProcessUntil(set, [&] { return c.CountConnections(nullptr, nullptr) == 3; }));

  c.SetMaxConnections(1);
  c.EnforceMaxConnections();
  EXPECT_EQ(c.CountConnections(nullptr, nullptr), 1u);
  // The whole log is compared, so any further line would fail the test. A disconnect line starts
  // with the connection's age and ends with how many remain: the third goes at age 0 leaving 2,
  // the second at age 10 leaving 1. The dump after them is written by EnforceMaxConnections. In
  // the id, bytes 01 02 and 7F FF 00 become digits while the letters stay.
  const std::vector<std::string> expected = {
      "DumpConnectionInfo --> 0 peers",
      "Not connected to any peers",
      "",
      "Max allowed : 1",
      "0 Disconnecting ... " + third.AddressText() + " 2",
      "10 Disconnecting ... " + second.AddressText() + " 1",
      "DumpConnectionInfo --> 1 peers",
      first.AddressText() + " -XX0001-0102ab7FFF00cdefg   DC-UU u:0 0 d:0 0 0",
      "",
  };
  EXPECT_EQ(DownloaderLog(), expected);
}

// The assertion's record goes to "Errors/Assert.log" beside the program; the
// test takes away what it added there.
class AssertRecordRestorer {
 public:
  // Must run before the assertion can write. readlink adds no terminating zero; the cleared buffer
  // and the size less one supply it. If it fails, file_ stays empty and the destructor touches
  // nothing.
  AssertRecordRestorer() {
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return;
    folder_ = exe;
    folder_ = folder_.substr(0, folder_.rfind('/')) + "/Errors";
    file_ = folder_ + "/Assert.log";
    struct stat st;
    folderWasThere_ = stat(folder_.c_str(), &st) == 0;
    sizeBefore_ = stat(file_.c_str(), &st) == 0 ? st.st_size : -1;
  }
  // A file that was not there is removed, along with its folder if that was missing too; one that
  // was there is cut back to its old length, so earlier records survive.
  ~AssertRecordRestorer() {
    if (file_.empty()) return;
    if (sizeBefore_ < 0) {
      std::remove(file_.c_str());
      if (!folderWasThere_) rmdir(folder_.c_str());
    } else if (truncate(file_.c_str(), sizeBefore_) != 0) {
      ADD_FAILURE() << "cannot restore " << file_;
    }
  }

 private:
  std::string folder_;
  std::string file_;
  bool folderWasThere_ = false;
  // -1 means there was no file, as distinct from 0, an empty file that has to stay.
  off_t sizeBefore_ = -1;
};

// Stop waits for the callbacks inside; from one of them it could only hang.
TEST_F(ConnecterThreads, StopFromInsideACallbackIsCaught) {
  // The threadsafe style starts the program anew for the child, which runs this test again up to
  // the death statement; a bare fork would carry over the calling thread alone, without the glue's
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AssertRecordRestorer restore;
  // The child dies inside the statement: its temporary folders go with this one.
  TestSupport::TempDir childTemp;
  const char* tmp = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string savedTmp = tmp ? tmp : "";
  ::setenv("TMPDIR", childTemp.Path().c_str(), 1);
  // The incoming connect makes the filter run, and the filter calls Stop from inside the callback.
  // The wait, whose condition never holds, keeps the child alive up to 30 s for that to happen; if
  // the child outlives it, the expectation fails.
  EXPECT_DEATH(
      {
        Set& set = MakeSet(Small());
        Connecter& c = *set.connecter;
        set.session.SetFilter([&c](uint32_t) {
          c.Stop();
          return false;
        });
        const uint16_t port = ListenSomewhere(set);
        RawPeer peer;
        peer.Connect(port);
        WaitUntil([] { return false; }, 30);
      },
      "inside a glue callback");
  // A TMPDIR that was set but empty counts as unset here and is removed.
  if (savedTmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  }
}

}  // namespace
}  // namespace PeerSetTest
