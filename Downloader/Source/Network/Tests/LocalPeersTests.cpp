/*
 * Exercises peer discovery on the local network and the queue its finds go into, with a fake
 * DNS-SD backend in place of the system's. A service name carries a download checksum and an
 * encoded peer id; the name tests build and parse such names. The discovery tests register a
 * session, browse and call Poll to take in the backend's answers: a peer with the same checksum
 * goes to the front of the queue, others are only logged. The queue tests then draw peers through
 * a recording connector, once step by step and once with a second thread adding peers.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "DownloaderLog.h"
#include "Network/LocalPeers.h"
#include "Network/Tests/FakeDnsSd.h"
#include "Tests/LogFixture.h"
#include "TextUtilities.h"

namespace {

// The checksum and peer columns count only when ok is true; nothing is promised about the outputs
// of a name that was refused.
struct ParseCase {
  const char* name;
  bool ok;
  uint32_t checksum;
  const char* peer;
};

// A valid name is "QVDN", a decimal checksum, "-" and base64 text that decodes to at least one
// byte. The digits may be missing, which reads as 0, but the dash may not.
TEST(LocalServiceName, ParseCases) {
  // In the row with two dashes, the text after the first is read in groups of four. "QUJD" gives
  // "ABC"; "-QUJ" has the values 0, 16, 20 and 9, which pack into the bytes 1, 5 and 9; the "D"
  // left over is no whole group and is dropped.
  const ParseCase cases[] = {
      {"", false, 0, ""},
      {"QVD", false, 0, ""},
      {"QVDN", false, 0, ""},
      {"XVDN1-QUJD", false, 0, ""},
      {"QVDN123", false, 0, ""},
      {"QVDN123-", false, 0, ""},
      {"QVDN42-====", false, 0, ""},
      {"QVDN42-QUJD", true, 42, "ABC"},
      {"QVDN-QUJD", true, 0, "ABC"},
      {"QVDN4294967295-QUJDRA==", true, 4294967295u, "ABCD"},
      {"QVDN7-QUJD-QUJD", true, 7, "ABC\x01\x05\x09"},  // a later "-" is outside the alphabet: 0
      {"QVDN7-QU", false, 0, ""},                       // a partial group decodes to nothing
  };
  for (const ParseCase& c : cases) {
    uint32_t checksum = 0;
    std::string peer;
    EXPECT_EQ(ParseLocalServiceName(c.name, &checksum, &peer), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(checksum, c.checksum) << c.name;
    EXPECT_EQ(peer, c.peer) << c.name;
  }
  std::string peer;
  // The checksum pointer is optional; a null name is refused rather than read.
  EXPECT_TRUE(ParseLocalServiceName("QVDN42-QUJD", nullptr, &peer));
  EXPECT_FALSE(ParseLocalServiceName(nullptr, nullptr, &peer));
}

// A name has limited room, so a long id is cut. The cut must fall between groups of four base64
// characters, because a partial group would lose its bytes when parsed.
TEST(LocalServiceName, BuildsAndParsesBackAndLongNamesAreCutAtAGroup) {
  struct Case {
    std::string peerId;
    uint32_t checksum;
  };
  // The id with raw bytes is built with an explicit length of 20. The space after \x80 also
  // matters: without it the letters a to f would be read as more hex digits of the escape.
  const Case cases[] = {
      {"-CV0100-abcdefghijkl", 7},                                    // printable: escaped as it is
      {"-CV0100-abcdefghijkl", 4294967295u},                          // ten digits
      {std::string("-CV0100-\x01\x02\xff\x80 abcdefg", 20), 123456},  // escaped bytes lengthen it
      {std::string(20, '\xee'), 4294967295u},                         // the longest: every byte escaped
  };
  for (const Case& c : cases) {
    const std::string escaped = EscapeFileName(c.peerId, false);
    const std::string name = BuildLocalServiceName(escaped, c.checksum);
    EXPECT_LE(name.size(), kMaxLocalServiceName) << name;
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(name.rfind("QVDN" + std::to_string(c.checksum) + "-", 0), 0u) << name;
    EXPECT_EQ((name.size() - name.find('-') - 1) % 4, 0u) << name;
    uint32_t checksum = 0;
    std::string peer;
    ASSERT_TRUE(ParseLocalServiceName(name.c_str(), &checksum, &peer)) << name;
    EXPECT_EQ(checksum, c.checksum);
    // Whole when it fits, else the start of the escaped id.
    if (peer.size() == escaped.size())
      EXPECT_EQ(peer, escaped);
    else
      EXPECT_EQ(escaped.rfind(peer, 0), 0u) << name;
  }
  // "QVDN", ten digits and the dash take 4 + 10 + 1 = 15 characters. The other 48 are 12 whole
  // groups, which hold 36 bytes of the escaped id; the rest of the id is lost.
  const std::string longest = BuildLocalServiceName(EscapeFileName(std::string(20, '\xee'), false), 4294967295u);
  EXPECT_EQ(longest.size(), 15u + 48u);
}

// The level-2 lines of a peer log.
struct PeerLog {
  // Declared before the target, so the log folder is in place when the file is opened and goes
  // only after the target does.
  ScopedLogFolder folder;
  LogTarget target;
  PeerLog() {
    DownloaderLog::Instance().SetEnabled(true);
    DownloaderLog::Instance().SetLevel(2);
    target.Open(nullptr, "peer.log");
  }
  // Without the level tag of level-2 lines.
  std::vector<std::string> Lines() {
    // Lines may still be waiting to be written, so they are flushed before the file is read.
    Corvane::Log::Flush(0);
    std::vector<std::string> lines = folder.Lines("Logs/peer.log");
    // The tag has six characters. The size is checked first because subtracting 6 from a shorter
    // line's size would wrap round.
    for (std::string& line : lines)
      if (line.size() > 6 && line.compare(line.size() - 6, 6, " (L:2)") == 0) line.resize(line.size() - 6);
    return lines;
  }
};

// The discovery object is the last member and so is destroyed first, before the queue, the figures
// and the line list it was given. Its callback holds this object's address, so a session has to
// stay where it was built.
struct Session {
  std::string peerId;
  PeerQueue queue;
  LocalDiscoveryFigures figures;
  std::vector<std::string> sessionLines;
  LocalPeerDiscovery local;
  Session(const LogTarget* log, std::string id)
      : peerId(std::move(id)), local(log, [this](const std::string& line) { sessionLines.push_back(line); }) {}
};

// The checksum tells downloads apart: 777 is shared by two sessions and 778 belongs to a third.
// Only the first session has a log target, so the lines compared at the end are its own view of
// the others.
TEST(LocalPeers, SameDownloadIsQueuedAtTheFrontAndKnownAsLocal) {
  PeerLog log;
  FakeDnsSd fake;
  Session mine(&log.target, "-CV0100-mine00000000"), same(nullptr, "-CV0100-same00000000"),
      other(nullptr, "-CV0100-other0000000");
  ASSERT_TRUE(mine.local.RegisterLocalService(777, mine.peerId, 6881, &mine.queue, &mine.figures, 1));
  EXPECT_EQ(mine.sessionLines, (std::vector<std::string>{"Found Bonjour service and registering a local peer."}));
  EXPECT_EQ(mine.figures.localDiscoveryFound.load(), 1);
  ASSERT_TRUE(mine.local.Browse());
  // Queued before any local peer is found; it must still end up second.
  mine.queue.QueuePeer("198.51.100.9", 6890, false);  // a tracker's peer
  ASSERT_TRUE(same.local.RegisterLocalService(777, same.peerId, 6882, nullptr, nullptr, 1));
  ASSERT_TRUE(other.local.RegisterLocalService(778, other.peerId, 6883, nullptr, nullptr, 1));
  // Hosts are set only after the registrations, since they are keyed by the service names those
  // calls produce.
  fake.SetHost(same.local.ServiceName(), {"same.local.", 6882});
  fake.SetHost(other.local.ServiceName(), {"other.local.", 6883});
  fake.SetHost(mine.local.ServiceName(), {"mine.local.", 6881});
  // Answers are taken in during Poll, so the queue is read only after these calls.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(mine.local.Poll());
  const std::deque<QueuedPeer> queued = mine.queue.Snapshot();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].host, "same.local.");
  EXPECT_EQ(queued[0].port, 6882u);
  EXPECT_EQ(queued[1].host, "198.51.100.9");
  EXPECT_TRUE(mine.local.IsPeerByDNSSD(same.peerId));
  EXPECT_FALSE(mine.local.IsPeerByDNSSD(other.peerId));
  // The session's own announcement must not make it its own peer, or it would try to connect to
  // itself.
  EXPECT_FALSE(mine.local.IsPeerByDNSSD(mine.peerId));
  EXPECT_TRUE(mine.local.LocalPeersChanged());
  // Reads 2 although one local peer reached the queue, so this figure is not the number of peers
  // queued.
  EXPECT_EQ(mine.figures.localPeersMax.load(), 2u);
  const std::string sameName = same.local.ServiceName(), otherName = other.local.ServiceName();
  // The last argument false withdraws the service; the peer is forgotten at the next Poll, not
  // before.
  fake.Announce(sameName, "_qvdn._tcp.", false);
  ASSERT_TRUE(mine.local.Poll());
  EXPECT_FALSE(mine.local.IsPeerByDNSSD(same.peerId));
  const std::vector<std::string> lines = log.Lines();
  // The whole log is compared in order. Each IsPeerByDNSSD call above writes a line too, so adding
  // or moving such a check changes this list.
  const std::vector<std::string> expected = {
      "registering bonjour peer... : " + mine.local.ServiceName(),
      "Bonjour AddRemovePeer : matched with my torrent same.local. : " + sameName + " : 777 == 777",
      "Bonjour AddPeerToQueue same.local. (6882): " + sameName,
      "Bonjour AddRemovePeer : not matched with my torrent other.local. : " + otherName + " : 778 != 777",
      "Bonjour IsPeerByDNSSD " + same.peerId + " returns true",
      "Bonjour IsPeerByDNSSD " + other.peerId + " returns false",
      "Bonjour IsPeerByDNSSD " + mine.peerId + " returns false",
      "Bonjour AddRemovePeer : matched with my torrent same.local. : " + sameName + " : 777 == 777",
      "Bonjour Remove Peer " + same.peerId,
      "Bonjour IsPeerByDNSSD " + same.peerId + " returns false",
  };
  EXPECT_EQ(lines, expected);
}

TEST(LocalPeers, BadNamesAndNoLibrary) {
  PeerLog log;
  {
    FakeDnsSd fake;
    Session mine(&log.target, "-CV0100-mine00000000");
    ASSERT_TRUE(mine.local.RegisterLocalService(777, mine.peerId, 6881, &mine.queue, nullptr, 1));
    // Calls the handler directly, so the names reach it without going through the backend: one
    // with nothing after the dash, one with no dash.
    mine.local.OnLocalPeer("QVDN777-", "h", 1, 1);
    mine.local.OnLocalPeer("QVDN777", "h", 1, 1);
    EXPECT_EQ(mine.queue.Size(), 0u);
    EXPECT_FALSE(mine.local.LocalPeersChanged());
    const std::vector<std::string> lines = log.Lines();
    // One line from the registration and one for each bad name.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Bonjour AddRemovePeer : decoding name failed. : QVDN777-");
    EXPECT_EQ(lines[2], "Bonjour AddRemovePeer : decoding name failed. : QVDN777");
  }
  const DnsSdBackend none;
  // An empty backend stands for a machine without the library. It is a local variable and only its
  // address is handed over, so the last line of the test must take it back before it goes.
  SetDnsSdBackend(&none);
  Session lonely(nullptr, "-CV0100-lonely000000");
  // Set to 1 beforehand, so the 0 at the end shows that the failed registration cleared it.
  lonely.figures.localDiscoveryFound = 1;
  EXPECT_FALSE(lonely.local.RegisterLocalService(1, lonely.peerId, 6881, &lonely.queue, &lonely.figures, 1));
  EXPECT_FALSE(lonely.local.HasLocalDiscovery());
  EXPECT_FALSE(lonely.local.Browse());
  // With nothing to poll the answer is still true; a missing library is not an error of the
  // polling loop.
  EXPECT_TRUE(lonely.local.Poll());
  EXPECT_EQ(lonely.sessionLines, (std::vector<std::string>{"Not found Bonjour service."}));
  EXPECT_EQ(lonely.figures.localDiscoveryFound.load(), 0);
  SetDnsSdBackend(nullptr);
}

// Notes each attempt without connecting. It leaves count alone, so the connector becomes full only
// when a test sets the number, and the list needs no lock because just the calling thread appends
// to it.
class RecordingConnector : public QueuedPeerConnector {
 public:
  std::atomic<uint32_t> count{0};
  uint32_t limit = 100;
  std::vector<std::string> attempts;
  uint32_t ConnectionCount() override { return count.load(); }
  bool IsFull(uint32_t n) override { return n >= limit; }
  void StartConnection(const std::string& host, uint16_t port, const std::string& peerId) override {
    attempts.push_back(host + ":" + std::to_string(port) + "/" + peerId);
  }
};

// One call takes the front peer and starts as many connections to it as the last argument says.
// When the connector is full, the tracker is not ready or a stop is set, the peer must stay queued
// for a later call.
TEST(PeerQueue, ConnectsTheFrontPeerPerPeerIdAndKeepsTheQueueWhileFull) {
  PeerQueue queue;
  RecordingConnector connector;
  std::atomic<bool> stop{false}, trackerReady{true};
  queue.QueuePeer("198.51.100.1", 6881, false, "id1");
  // The true puts this peer ahead of the one queued before it, which is why it is drawn first.
  queue.QueuePeer("198.51.100.2", 6882, true);
  queue.QueuePeer("198.51.100.3", 0, true);  // no port: not queued
  queue.QueuePeer("198.51.100.4", 70000, false);
  ASSERT_EQ(queue.Size(), 2u);
  // Equal to the connector's limit, so it counts as full.
  connector.count = 100;
  queue.ConnectQueuedPeers(connector, stop, &trackerReady, 75);
  EXPECT_TRUE(connector.attempts.empty());
  EXPECT_EQ(queue.Size(), 2u);
  connector.count = 3;
  trackerReady = false;
  queue.ConnectQueuedPeers(connector, stop, &trackerReady, 75);
  EXPECT_TRUE(connector.attempts.empty());
  trackerReady = true;
  stop = true;
  queue.ConnectQueuedPeers(connector, stop, &trackerReady, 75);
  EXPECT_TRUE(connector.attempts.empty());
  stop = false;
  queue.ConnectQueuedPeers(connector, stop, &trackerReady, 75);
  ASSERT_EQ(connector.attempts.size(), 75u);
  for (const std::string& a : connector.attempts) EXPECT_EQ(a, "198.51.100.2:6882/");
  ASSERT_EQ(queue.Size(), 1u);
  // A null readiness flag means there is no tracker to wait for.
  queue.ConnectQueuedPeers(connector, stop, nullptr, 1);
  EXPECT_EQ(connector.attempts.back(), "198.51.100.1:6881/id1");
  EXPECT_EQ(queue.Size(), 0u);
  queue.ConnectQueuedPeers(connector, stop, nullptr, 1);
  // 75 + 1 attempts; the call on the empty queue added none.
  EXPECT_EQ(connector.attempts.size(), 76u);
}

// Every third peer goes to the front and the rest to the back while this thread draws from the
// front, so both ends are in use. With one attempt per peer, 2000 attempts mean that none was lost
// or drawn twice.
TEST(PeerQueueThreads, TrackerAppendsWhileTheManagerConnects) {
  PeerQueue queue;
  RecordingConnector connector;
  std::atomic<bool> stop{false}, ready{true}, done{false};
  constexpr int kPeers = 2000;
  std::thread tracker([&] {
    for (int i = 0; i < kPeers; ++i) queue.QueuePeer("198.51.100." + std::to_string(i % 250 + 1), 6881, i % 3 == 0);
    // Set after the last peer is in. The loop below reads it before the size, so once it is seen
    // as true an empty queue is really the end.
    done = true;
  });
  // The manager connects while peers arrive, and empties the queue after.
  while (!done.load() || queue.Size() > 0) queue.ConnectQueuedPeers(connector, stop, &ready, 1);
  tracker.join();
  EXPECT_EQ(connector.attempts.size(), static_cast<size_t>(kPeers));
}

}  // namespace
