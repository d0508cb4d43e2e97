// The tracker's answers as a golden table of bencoded fixtures, the announce
// address and the announce schedule on a clock of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../Tests/LogFixture.h"
#include "Random.h"
#include "Tracker/Tests/TrackerTestSupport.h"

using namespace TrackerTests;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Pins down how TrackerClient reads tracker answers, builds the announce address and times the
// next announce, with no announce going out. Small helpers assemble bencoded bodies, which go
// either straight into ParseReply or through HandleReply on a StartedClient, whose
// RecordingSession keeps what the client passed on. The address tests compare whole strings built
// from fixed figures. The schedule tests move a FakeTrackerClock by hand, so due times can be
// compared to the millisecond.
std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// Six bytes per peer: four of address, then the port with its high byte first. Port 6881 is 0x1AE1
// and becomes 1A E1.
std::string CompactPeer(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  std::string s;
  s += static_cast<char>(a);
  s += static_cast<char>(b);
  s += static_cast<char>(c);
  s += static_cast<char>(d);
  s += static_cast<char>(port >> 8);
  s += static_cast<char>(port & 0xFF);
  return s;
}

// A client whose "started" went out (announces are switched off, so nothing is
// sent), over a recording engine object.
struct StartedClient {
  // The config is taken by value because announceDisabled is forced on whatever the case asked
  // for. The list has to be set before SelectTracker can succeed. With a delayed first announce
  // the clock must move first, or Step would find nothing due and Started() would stay false.
  // Waiting for the running requests to end keeps the start-up from overlapping with the test's
  // own calls.
  explicit StartedClient(SessionConfig config = {}) : client(&clock) {
    config.announceDisabled = true;
    client.SetTrackerList({"http://127.0.0.1:1/announce"});
    client.Start(session, config);
    EXPECT_TRUE(client.SelectTracker());
    if (config.delayFirstAnnounce) clock.Advance(TrackerClient::kFirstAnnounceDelay);
    client.Step();
    EXPECT_TRUE(WaitUntil([&] { return client.RunningRequests() == 0; }));
    EXPECT_TRUE(client.Started());
  }
  // Member order matters: the client gets the clock's address in its constructor and is destroyed
  // first, while clock and session still exist.
  FakeTrackerClock clock;
  RecordingSession session;
  TrackerClient client;
};

// The defaults describe an uneventful answer: status 200, no event, one QueuePeers call, no
// notices, still started. A case names only what differs. Designated initializers must follow the
// declaration order, so moving a field here breaks the cases that use it.
struct ReplyCase {
  std::string name{};
  std::string body{};
  uint32_t status = 200;
  uint32_t event = kTrackerEventNone;
  std::vector<uint32_t> notices{};
  std::vector<std::string> peers{};    // queued, "address:port"
  // Separate from the peer list because a call with no peers differs from no call: "d5:peers0:e"
  // queues an empty list, a failure queues nothing.
  bool queued = true;                  // QueuePeers was called
  std::vector<std::string> servers{};  // "url begin end"
  std::vector<uint32_t> limits{};
  int renewals = 0;
  // False where the answer makes the client begin again, so that its next announce is a "started"
  // one.
  bool started = true;
  std::vector<std::string> fileLines{};
  std::string trackerAddress{};
  bool stopLoop = false;
  bool delayFirstAnnounce = false;
  bool controlFlag = true;
  bool stopRequested = false;
  uint32_t thresholdOverride = 0;
};

// GoogleTest finds this by argument lookup and prints the name of a failing case instead of the
// raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// The first closing "e" ends the list, the second the dictionary.
std::string PeerListOf(const std::string& entries) { return "d5:peersl" + entries + "ee"; }
// The port is 64 bits wide so that cases can write values no port can have, such as -5 or 65536.
// The keys are in the sorted order that bencoding asks for, and an empty id leaves its key out.
std::string PeerDict(const std::string& ip, int64_t port, const std::string& id = "") {
  std::string d = "d";
  d += "2:ip" + Str(ip);
  if (!id.empty()) d += "7:peer id" + Str(id);
  d += "4:porti" + std::to_string(port) + "e";
  return d + "e";
}

std::vector<ReplyCase> ReplyCases() {
  // A problem takes two lines in the log file: a heading, then the detail. For bad data the detail
  // is the whole body; for a failure it is the text, or an empty line when the tracker sent a
  // number.
  const std::string bad = "bad data from tracker: ";
  const std::string failure = "Failure msg from tracker: ";
  std::vector<ReplyCase> c;
  c.push_back({.name = "NotADictionary",
               .body = "l5:peerse",
               .notices = {11},
               .queued = false,
               .fileLines = {bad, "l5:peerse"}});
  // Cut off after the key: neither a value nor the closing "e" follows.
  c.push_back(
      {.name = "Garbage", .body = "d5:peers", .notices = {11}, .queued = false, .fileLines = {bad, "d5:peers"}});
  // Valid bencoding, but it still counts as bad data. The OnlyEmptyPeers case shows that an empty
  // "peers" is enough to be accepted.
  c.push_back({.name = "EmptyDictionary", .body = "de", .notices = {11}, .queued = false, .fileLines = {bad, "de"}});
  c.push_back({.name = "EmptyBody", .body = "", .notices = {11}, .queued = false, .fileLines = {bad, ""}});
  c.push_back({.name = "OnlyEmptyPeers", .body = "d5:peers0:e"});
  c.push_back({.name = "FailureCode100",
               .body = "d14:failure reasoni100ee",
               .notices = {12},
               .queued = false,
               .fileLines = {failure, ""}});
  c.push_back({.name = "FailureCode101",
               .body = "d14:failure reasoni101ee",
               .notices = {13},
               .queued = false,
               .fileLines = {failure, ""}});
  // Unlike the neighbouring codes this one raises no notice. It renews the peer id and key and
  // takes back the started state.
  c.push_back({.name = "FailureCode102",
               .body = "d14:failure reasoni102ee",
               .queued = false,
               .renewals = 1,
               .started = false,
               .fileLines = {failure, ""}});
  c.push_back({.name = "FailureCode104",
               .body = "d14:failure reasoni104ee",
               .notices = {14},
               .queued = false,
               .fileLines = {failure, ""}});
  c.push_back({.name = "FailureCode201",
               .body = "d14:failure reasoni201ee",
               .notices = {1},
               .queued = false,
               .fileLines = {failure, ""}});
  // A number without a meaning of its own is only logged.
  c.push_back(
      {.name = "FailureCodeOther", .body = "d14:failure reasoni7ee", .queued = false, .fileLines = {failure, ""}});
  c.push_back(
      {.name = "FailureEmptyText", .body = "d14:failure reason0:e", .queued = false, .fileLines = {failure, ""}});
  const std::string unauthorized = "Requested download is not authorized for use with this tracker.";
  // This text raises the same notice as code 100. The "peers" entry after it is valid but must not
  // lead to a QueuePeers call.
  c.push_back({.name = "FailureNotAuthorized",
               .body = "d14:failure reason" + Str(unauthorized) + "5:peers0:e",
               .notices = {12},
               .queued = false,
               .fileLines = {failure, unauthorized}});
  const std::string key = "key did not match key supplied earlier";
  // The textual twin of code 102: one renewal, started taken back, no notice.
  c.push_back({.name = "FailureKeyText",
               .body = "d14:failure reason" + Str(key) + "e",
               .queued = false,
               .renewals = 1,
               .started = false,
               .fileLines = {failure, key}});
  c.push_back({.name = "FailureOtherText",
               .body = "d14:failure reason" + Str("go away") + "e",
               .queued = false,
               .fileLines = {failure, "go away"}});
  c.push_back({.name = "WarningTextPeersStillTaken",
               .body = "d5:peers" + Str(CompactPeer(10, 0, 0, 1, 6881)) + "7:warning4:slowe",
               .peers = {"10.0.0.1:6881"},
               .fileLines = {"Warning from tracker: ", "slow"}});
  // As with failures, a number instead of a text leaves the detail line empty. The warning does
  // not keep the peers from being queued.
  c.push_back({.name = "WarningCode", .body = "d5:peers0:7:warningi9ee", .fileLines = {"Warning from tracker: ", ""}});
  c.push_back({.name = "DirectThreshold", .body = "d6:directd9:thresholdi5000ee5:peers0:e", .limits = {5000}});
  // With an override set, the session gets no limit from the answer at all, neither the tracker's
  // 5000 nor the 7.
  c.push_back(
      {.name = "DirectThresholdOverridden", .body = "d6:directd9:thresholdi5000ee5:peers0:e", .thresholdOverride = 7});
  // Zero is dropped instead of being passed on as a limit.
  c.push_back({.name = "DirectThresholdZero", .body = "d6:directd9:thresholdi0ee5:peers0:e"});
  // The bracketed range gives one server per number. Entries from a plain "url" carry begin 0 and
  // end -1.
  c.push_back({.name = "DirectUrl",
               .body = "d6:directd3:url" + Str("http://10.0.0.[1-2]/data") + "e5:peers0:e",
               .servers = {"http://10.0.0.1/data 0 -1", "http://10.0.0.2/data 0 -1"}});
  // Four elements, one survivor: the number is no dictionary, the second dictionary lacks "begin",
  // and the last has a number as its "url". The bad elements are skipped without a notice.
  c.push_back({.name = "DirectServerList",
               .body = "d6:directd11:server listl"
                       "d5:begini3e3:endi9e3:url" +
                       Str("http://a/x") + "e" +
                       "i5e"
                       "d3:endi1e3:url1:ye"
                       "d5:begini0e3:endi1e3:urli4ee"
                       "ee5:peers0:e",
               .servers = {"http://a/x 3 9"}});
  c.push_back(
      {.name = "ServerListOutsideDirectIgnored", .body = "d11:server listld5:begini3e3:endi9e3:url1:xee5:peers0:e"});
  c.push_back({.name = "DictionaryPeers",
               .body = PeerListOf(PeerDict("127.0.0.1", 6881, "-XX0001-abcdefghijkl") + PeerDict("10.1.1.1", 1)),
               .peers = {"127.0.0.1:6881", "10.1.1.1:1"}});
  // Skipped in turn: a number, a string, port 0, port 65536, an empty address, a negative port and
  // an entry without "ip". The usable peer comes last, which proves that a bad element does not
  // end the loop, and its port 65535 is the highest one allowed.
  c.push_back({.name = "SkippedPeerElements",
               .body = PeerListOf("i5e"
                                  "4:spam" +
                                  PeerDict("1.1.1.1", 0) + PeerDict("1.1.1.2", 65536) + PeerDict("", 80) +
                                  PeerDict("1.1.1.3", -5) + "d4:porti99ee" + PeerDict("1.1.1.4", 65535)),
               .peers = {"1.1.1.4:65535"}});
  c.push_back({.name = "CompactTwelveBytes",
               .body = "d5:peers" + Str(CompactPeer(127, 0, 0, 1, 6881) + CompactPeer(192, 168, 1, 2, 80)) + "e",
               .peers = {"127.0.0.1:6881", "192.168.1.2:80"}});
  // Seven bytes are no multiple of six, so the whole string is dropped, including the complete
  // peer at its front. The answer is still not bad data: an empty list is queued.
  c.push_back({.name = "CompactSevenBytes", .body = "d5:peers" + Str(CompactPeer(127, 0, 0, 1, 6881) + "x") + "e"});
  c.push_back({.name = "CompactPortZeroSkipped", .body = "d5:peers" + Str(CompactPeer(127, 0, 0, 1, 0)) + "e"});
  // "peers" is present but neither string nor list. That means no peers, not bad data.
  c.push_back({.name = "PeersNumberGivesNone", .body = "d5:peersi3ee"});
  // The tracker's wishes have no effect; the table checks after each case that the interval is
  // unchanged.
  c.push_back({.name = "IntervalIgnored", .body = "d8:intervali5e12:min intervali1e5:peers0:e"});
  c.push_back({.name = "ExternalAddress", .body = "d2:ip8:10.9.8.75:peers0:e", .trackerAddress = "10.9.8.7"});
  c.push_back({.name = "CompletedQueuesNothing",
               .body = "d5:peers" + Str(CompactPeer(10, 0, 0, 1, 1)) + "e",
               .event = kTrackerEventCompleted,
               .queued = false});
  c.push_back({.name = "StoppedQueuesNothing",
               .body = "d5:peers" + Str(CompactPeer(10, 0, 0, 1, 1)) + "e",
               .event = kTrackerEventStopped,
               .queued = false});
  // The same body would raise notice 11 for an ordinary announce. No notice here means that it was
  // not parsed.
  c.push_back({.name = "CompletedBadDataUnread", .body = "xx", .event = kTrackerEventCompleted, .queued = false});
  // The status is judged before the body, so even a valid body queues nothing. 400, 404 and 410
  // raise the same notices as failure codes 104, 100 and 101.
  c.push_back({.name = "Status400", .body = "d5:peers0:e", .status = 400, .notices = {14}, .queued = false});
  c.push_back({.name = "Status404", .body = "d5:peers0:e", .status = 404, .notices = {12}, .queued = false});
  // When the first announce was delayed, a 404 also ends the session's loop; the plain Status404
  // case leaves it running.
  c.push_back({.name = "Status404DelayedFirstAnnounceStops",
               .body = "",
               .status = 404,
               .notices = {12},
               .queued = false,
               .stopLoop = true,
               .delayFirstAnnounce = true});
  c.push_back({.name = "Status410", .body = "", .status = 410, .notices = {13}, .queued = false});
  c.push_back({.name = "Status410DelayedFirstAnnounceStops",
               .body = "",
               .status = 410,
               .notices = {13},
               .queued = false,
               .stopLoop = true,
               .delayFirstAnnounce = true});
  // Statuses without a notice of their own, this one and 0, leave no trace in the notices or the
  // log file.
  c.push_back({.name = "Status500", .body = "d5:peers0:e", .status = 500, .queued = false});
  c.push_back({.name = "Status0", .body = "", .status = 0, .queued = false});
  c.push_back({.name = "ControlFlagClearQueuesNothing",
               .body = "d5:peers" + Str(CompactPeer(10, 0, 0, 1, 1)) + "e",
               .queued = false,
               .controlFlag = false});
  c.push_back({.name = "StopRequestedQueuesNothing",
               .body = "d5:peers" + Str(CompactPeer(10, 0, 0, 1, 1)) + "e",
               .queued = false,
               .stopRequested = true});
  // "de" normally raises notice 11 and writes two lines; once a stop is requested both are left
  // out.
  c.push_back({.name = "StopRequestedBadDataSilent", .body = "de", .queued = false, .stopRequested = true});
  return c;
}

class TrackerReplyTable : public ::testing::TestWithParam<ReplyCase> {
 protected:
  ScopedLogFolder logs_;
};

// The session flags are set after StartedClient is built, so the start-up runs with the session's
// defaults. Every recorded effect is compared, including the ones a case leaves at their defaults,
// so an unexpected side effect fails the case too.
TEST_P(TrackerReplyTable, Handles) {
  const ReplyCase& c = GetParam();
  SessionConfig config;
  config.delayFirstAnnounce = c.delayFirstAnnounce;
  config.directDownloadThresholdOverride = c.thresholdOverride;
  StartedClient t(config);
  t.session.controlFlag = c.controlFlag;
  t.session.stopRequested = c.stopRequested;
  const uint32_t interval = t.client.Interval();

  t.client.HandleReply(c.event, c.body, c.status);

  EXPECT_EQ(t.session.status.Notices(), c.notices);
  EXPECT_EQ(t.session.QueuedAddresses(), c.peers);
  EXPECT_EQ(t.session.QueueCalls(), c.queued ? 1 : 0);
  std::vector<std::string> servers;
  for (const ServerEntry& s : t.session.Servers())
    servers.push_back(s.url + " " + std::to_string(s.begin) + " " + std::to_string(s.end));
  EXPECT_EQ(servers, c.servers);
  EXPECT_EQ(t.session.Limits(), c.limits);
  EXPECT_EQ(t.session.renewals.load(), c.renewals);
  EXPECT_EQ(t.client.Started(), c.started);
  EXPECT_EQ(t.session.FileLines(), c.fileLines);
  EXPECT_EQ(t.session.status.TrackerAddress(), c.trackerAddress);
  EXPECT_EQ(t.session.stopLoop.load(), c.stopLoop);
  EXPECT_EQ(t.client.Interval(), interval);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Golden, TrackerReplyTable, ::testing::ValuesIn(ReplyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// The entries are deliberately out of order, both by address and by id, so a parser that sorted
// them would fail here.
TEST(TrackerReply, PeerIdsOfDictionaryPeersAndTheirOrder) {
  const std::string body = PeerListOf(PeerDict("10.0.0.2", 2, "B") + PeerDict("10.0.0.1", 1, "A"));
  const TrackerReply r = TrackerClient::ParseReply(body.data(), body.size());
  ASSERT_EQ(r.peers.size(), 2u);
  EXPECT_EQ(r.peers[0].peerId, "B");
  EXPECT_EQ(r.peers[1].address, "10.0.0.1");
  EXPECT_FALSE(r.bad);
}

// Both the peer and the warning after the failure are well formed, so their absence shows that
// reading stopped. A failure is also not marked as bad: the two are separate outcomes.
TEST(TrackerReply, FailureReadsNothingFurther) {
  const std::string body = "d14:failure reason1:x5:peers" + Str(CompactPeer(1, 2, 3, 4, 5)) + "7:warning1:we";
  const TrackerReply r = TrackerClient::ParseReply(body.data(), body.size());
  EXPECT_TRUE(r.failure);
  EXPECT_FALSE(r.warning);
  EXPECT_TRUE(r.peers.empty());
  EXPECT_FALSE(r.bad);
}

// The range spells out 4000000001 addresses. The expansion has to stop at the limit while it runs,
// since building the full list first would exhaust memory.
TEST(TrackerReply, HugeDirectRangeIsBounded) {
  ScopedLogFolder logs;
  const std::string body = "d6:directd3:url" + Str("http://1.[0-4000000000]/x") + "e5:peers0:e";
  const TrackerReply r = TrackerClient::ParseReply(body.data(), body.size());
  EXPECT_EQ(r.servers.size(), kMaxDirectDownloadAddresses);
}

TEST(TrackerReply, CompletedAnswerClearsTheCompletionMarks) {
  ScopedLogFolder logs;
  StartedClient t;
  // Both marks are raised by hand, because StartedClient has not announced a completion.
  t.session.completionOwed = true;
  t.session.completionInFlight = true;
  t.client.HandleReply(kTrackerEventCompleted, "d5:peers0:e", 200);
  EXPECT_FALSE(t.session.completionOwed.load());
  EXPECT_FALSE(t.session.completionInFlight.load());
  // Any other answer clears only the in-flight mark.
  t.session.completionOwed = true;
  t.session.completionInFlight = true;
  t.client.HandleReply(kTrackerEventNone, "d5:peers0:e", 200);
  EXPECT_TRUE(t.session.completionOwed.load());
  EXPECT_FALSE(t.session.completionInFlight.load());
}

TEST(TrackerReply, EveryPeerIsQueuedAlsoRepeats) {
  ScopedLogFolder logs;
  StartedClient t;
  std::string compact;
  // The last address byte alternates between 0 and 1, so the 300 entries name only two peers. All
  // 300 must arrive: the client does not remove repeats.
  for (int i = 0; i < 300; ++i) compact += CompactPeer(10, 0, 1, static_cast<uint8_t>(i % 2), 7000);
  t.client.HandleReply(kTrackerEventNone, "d5:peers" + Str(compact) + "e", 200);
  EXPECT_EQ(t.session.Queued().size(), 300u);
}

// --- The announce address ---------------------------------------------------------

AnnounceFigures SampleFigures() {
  AnnounceFigures f;
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end. The literal is split after \x3F because the letters "abcdef" would otherwise be read as
  // more digits of that escape.
  f.infoHash = std::string(
      "\x00\x20\x25\x26\x2F\x3F"
      "abcdefghijklmn",
      20);
  // Longer than the 20 bytes that the address carries: the expected text stops after the "m" of
  // "more".
  f.peerId = std::string("CRV\x00\x01-peer id xyz!~more", 24);
  // Only the first eight characters go into the address; "extra" is cut off.
  f.key = "0A1B2C3Dextra";
  f.port = 6881;
  f.statistics = {2, 30, 500, 70, 2600};
  f.uploaded = 1024;
  // Larger than 32 bits can hold, so a narrowed counter would show up in the expected address.
  f.downloaded = 5000000000;
  f.httpDownloaded = 262144;
  f.left = 77;
  // The -1 shows that the figures are printed as signed numbers.
  const int32_t stats[16] = {3, 4, 5, 6, 7, 8, 9, 1, 2, -1, 0, 0, 0, 0, 0, 0};
  std::copy(std::begin(stats), std::end(stats), f.stats);
  return f;
}

TEST(TrackerAnnounceUrl, Golden) {
  // The expected address is split where "&ip=" and "&shroud=" go in when they are asked for. In
  // the hash "/" stays as it is while "?" becomes %3F; in the peer id "-" stays while "!" and "~"
  // are escaped.
  const std::string head =
      "http://t.example:6969/announce?info_hash=%00%20%25%26/%3Fabcdefghijklmn"
      "&peer_id=CRV%00%01-peer%20id%20xyz%21%7Em&key=0A1B2C3D&port=6881&connectstats=2,30,500,70,2600";
  const std::string tail =
      "&uploaded=1024&downloaded=5000000000&httpdownloaded=262144&left=77"
      "&stats=3,4,5,6,7,8,9,1,2,-1,0,0,0,0,0,0&compact=1";
  AnnounceFigures f = SampleFigures();
  const std::string tracker = "http://t.example:6969/announce";
  EXPECT_EQ(TrackerClient::BuildAnnounceUrl(tracker, f, kTrackerEventStarted), head + tail + "&event=started");
  // An announce without an event has no "event" parameter at all, not an empty one.
  EXPECT_EQ(TrackerClient::BuildAnnounceUrl(tracker, f, kTrackerEventNone), head + tail);
  EXPECT_EQ(TrackerClient::BuildAnnounceUrl(tracker, f, kTrackerEventCompleted), head + tail + "&event=completed");
  EXPECT_EQ(TrackerClient::BuildAnnounceUrl(tracker, f, kTrackerEventStopped), head + tail + "&event=stopped");
  f.resolveLocalAddress = true;
  f.shroud = true;
  // TBD is a marker, not an address: ReplaceLocalAddress swaps it for the real one in the finished
  // request text.
  EXPECT_EQ(TrackerClient::BuildAnnounceUrl(tracker, f, kTrackerEventNone), head + "&ip=TBD&shroud=1" + tail);
  // The tracker text is taken as it is, also with a query of its own.
  EXPECT_EQ(
      TrackerClient::BuildAnnounceUrl("http://x/a?k=1", f, kTrackerEventNone).rfind("http://x/a?k=1?info_hash=", 0),
      0u);
}

TEST(TrackerAnnounceUrl, LocalAddressReplacesEveryMarker) {
  EXPECT_EQ(TrackerClient::ReplaceLocalAddress("GET /a?x=1&ip=TBD&y&ip=TBD HTTP/1.0\r\n", "127.0.0.1"),
            "GET /a?x=1&ip=127.0.0.1&y&ip=127.0.0.1 HTTP/1.0\r\n");
  // Without a marker the text comes back unchanged.
  EXPECT_EQ(TrackerClient::ReplaceLocalAddress("GET /a HTTP/1.0\r\n", "1.2.3.4"), "GET /a HTTP/1.0\r\n");
}

TEST(TrackerAnnounceUrl, FiguresComeFromTheStatusAndPeaksGoBack) {
  ScopedLogFolder logs;
  StartedClient t;
  DownloadStatus& s = t.session.status;
  s.bytesUploaded = 11;
  s.bytesDownloaded = 22;
  s.bytesLeft = 33;
  s.peerIdsSeen = 4;
  s.historySize = 5;
  s.incomingConnections = 1;
  s.outgoingConnections = 2;
  // These two totals do not appear in the expected statistics, but they are reset along with the
  // other peaks.
  s.peakIncoming = 10;
  s.peakOutgoing = 20;
  s.incomingPublic = 1;
  s.peakIncomingPublic = 6;
  s.outgoingPublic = 2;
  s.peakOutgoingPublic = 7;
  s.incomingPrivate = 0;
  s.peakIncomingPrivate = 8;
  s.outgoingPrivate = 0;
  s.peakOutgoingPrivate = 9;
  s.SetTrackerFailures(2);
  s.connectFailures = 12;
  s.acceptFailures = 13;
  t.session.httpBytes = 99;
  t.session.noIncoming = true;
  t.session.port = 7000;
  // Gathering is not a pure read: it also sets each peak back to the current count, so a second
  // call gives different figures.
  const AnnounceFigures f = t.client.GatherFigures();
  // After the leading 3 come peerIdsSeen 4, historySize 5, the public peaks 6 and 7, the private
  // peaks 8 and 9 (incoming before outgoing), 2 tracker failures, 12 connect failures and 13
  // accept failures. The remaining slots stay zero.
  const int32_t want[16] = {3, 4, 5, 6, 7, 8, 9, 2, 12, 13, 0, 0, 0, 0, 0, 0};
  EXPECT_THAT(f.stats, ElementsAreArray(want));
  EXPECT_EQ(f.uploaded, 11);
  EXPECT_EQ(f.downloaded, 22);
  EXPECT_EQ(f.left, 33);
  EXPECT_EQ(f.httpDownloaded, 99u);
  EXPECT_EQ(f.port, 7000u);
  EXPECT_TRUE(f.shroud);
  EXPECT_TRUE(f.resolveLocalAddress);
  // Peaks fall back to the live counts, not to zero: 10 becomes 1 because one incoming connection
  // is still open.
  EXPECT_EQ(s.peakIncoming, 1u);
  EXPECT_EQ(s.peakOutgoing, 2u);
  EXPECT_EQ(s.peakIncomingPublic, 1u);
  EXPECT_EQ(s.peakOutgoingPublic, 2u);
  EXPECT_EQ(s.peakIncomingPrivate, 0u);
  EXPECT_EQ(s.peakOutgoingPrivate, 0u);
  // The next announce reports the peaks since this one.
  EXPECT_EQ(t.client.GatherFigures().stats[3], 1);
}

// --- The schedule --------------------------------------------------------------------

struct IntervalCase {
  std::string name;
  // Three flags in a row, filled by position in the table below: swapping two of them still
  // compiles and tests something else.
  bool background;
  bool controlFlag;
  bool complete;
  uint32_t connections;
  uint32_t interested;
  uint32_t want;
};

class TrackerInterval : public ::testing::TestWithParam<IntervalCase> {};

// The client has to be started, since UpdateInterval leaves the interval alone before that. The
// next announce is counted from the last one, not from the moment of the update.
TEST_P(TrackerInterval, FromTheCounts) {
  const IntervalCase& c = GetParam();
  ScopedLogFolder logs;
  StartedClient t;
  t.session.connections = c.connections;
  t.session.interested = c.interested;
  t.client.UpdateInterval(c.background, c.controlFlag, c.complete);
  EXPECT_EQ(t.client.Interval(), c.want);
  EXPECT_EQ(t.client.NextAnnounce(), t.client.LastAnnounce() + c.want);
}

// Intervals are in milliseconds. A running download counts 30000 per interested peer, so 3 give
// 90000; 1 gives 30000, raised to 60000; 50 give 1500000, capped at 600000. A complete one goes by
// connections: 3 give 90000, and the cap is 300000. With the control flag clear the counts do not
// matter. The product is 32 bits wide: 143166 times 30000 is 4294980000, which wraps to 12704 and
// is raised to 60000 instead of being capped.
INSTANTIATE_TEST_SUITE_P(Table, TrackerInterval,
                         ::testing::Values(IntervalCase{"ThreeInterested", false, true, false, 9, 3, 90000},
                                           IntervalCase{"OneInterestedRaised", false, true, false, 9, 1, 60000},
                                           IntervalCase{"NoneInterestedRaised", false, true, false, 0, 0, 60000},
                                           IntervalCase{"FiftyInterestedCapped", false, true, false, 50, 50, 600000},
                                           IntervalCase{"CompleteFifteenConnections", false, true, true, 15, 0, 300000},
                                           IntervalCase{"CompleteThreeConnections", false, true, true, 3, 0, 90000},
                                           IntervalCase{"ControlFlagClear", false, false, false, 9, 9, 600000},
                                           IntervalCase{"ControlFlagClearBackground", true, false, false, 9, 9,
                                                        1500000},
                                           IntervalCase{"BackgroundTwoInterested", true, true, false, 9, 2, 120000},
                                           IntervalCase{"BackgroundCompleteCapped", true, true, true, 100, 0, 300000},
                                           IntervalCase{"ProductWraps", false, true, false, 0, 143166, 60000}),
                         [](const ::testing::TestParamInfo<IntervalCase>& info) { return info.param.name; });

// Step is never called, so the client is not started. Five interested peers would otherwise give
// 150000.
TEST(TrackerSchedule, NotStartedKeepsTheInterval) {
  FakeTrackerClock clock;
  RecordingSession session;
  TrackerClient client(&clock);
  SessionConfig config;
  config.announceDisabled = true;
  client.SetTrackerList({"http://127.0.0.1:1/"});
  client.Start(session, config);
  session.interested = 5;
  client.UpdateInterval(false, true, false);
  EXPECT_EQ(client.Interval(), TrackerClient::kInitialInterval);
}

TEST(TrackerSchedule, FirstAnnounceDueAtStartOrThreeSecondsLater) {
  for (bool delay : {false, true}) {
    FakeTrackerClock clock;
    RecordingSession session;
    TrackerClient client(&clock);
    SessionConfig config;
    config.announceDisabled = true;
    config.delayFirstAnnounce = delay;
    client.SetTrackerList({"http://127.0.0.1:1/"});
    const uint32_t start = clock.NowMs();
    client.Start(session, config);
    EXPECT_EQ(client.NextAnnounce(), start + (delay ? 3000u : 0u));
    // The last announce is set 60000 ms before the due time, so that next minus last equals the
    // interval even before anything was sent.
    EXPECT_EQ(client.LastAnnounce(), client.NextAnnounce() - 60000);
    if (delay) {
      // One millisecond short of the delay nothing may happen; the single one added afterwards
      // makes the announce due, so the due time itself counts.
      clock.Advance(2999);
      client.Step();
      EXPECT_FALSE(client.Started());
      clock.Advance(1);
    }
    client.Step();
    EXPECT_TRUE(client.Started());
    EXPECT_TRUE(WaitUntil([&] { return client.RunningRequests() == 0; }));
    // Timers moved, nothing sent or logged.
    EXPECT_EQ(client.NextAnnounce(), clock.NowMs() + TrackerClient::kPendingInterval);
    // An announce that is sent logs a "Connecting to" line, so an empty log shows that none went
    // out.
    EXPECT_THAT(session.Logs(), IsEmpty());
    // The next step is not due yet; AnnounceNow makes it due.
    const uint32_t next = client.NextAnnounce();
    // A step that is not due must leave the timers alone, otherwise frequent steps would keep
    // pushing the announce away.
    client.Step();
    EXPECT_EQ(client.NextAnnounce(), next);
    client.AnnounceNow();
    EXPECT_EQ(client.NextAnnounce(), clock.NowMs());
    // AnnounceNow moves the last announce back along with the next one, so the two stay one
    // interval apart.
    EXPECT_EQ(client.LastAnnounce(), clock.NowMs() - client.Interval());
  }
}

TEST(TrackerSchedule, DueByWrapSafeDifference) {
  FakeTrackerClock clock(0xFFFFF000u);
  RecordingSession session;
  TrackerClient client(&clock);
  SessionConfig config;
  config.announceDisabled = true;
  config.delayFirstAnnounce = true;
  client.SetTrackerList({"http://127.0.0.1:1/"});
  client.Start(session, config);  // due at 0xFFFFF000 + 3000, past the wrap
  client.Step();
  EXPECT_FALSE(client.Started());
  clock.Advance(3000);
  client.Step();
  EXPECT_TRUE(client.Started());
  EXPECT_TRUE(WaitUntil([&] { return client.RunningRequests() == 0; }));
}

TEST(TrackerSelect, EveryOrderEquallyLikelyAndEmptyListFails) {
  FakeTrackerClock clock;
  TrackerClient client(&clock);
  EXPECT_FALSE(client.SelectTracker());
  EXPECT_EQ(client.CurrentTracker(), "");
  // A fixed seed makes the counts below the same on each run.
  DownloaderRandom::Instance().Seed(1234);
  int first[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    // The list is set again in each round because selecting reorders it; every draw starts from
    // the same order.
    client.SetTrackerList({"a", "b", "c"});
    ASSERT_TRUE(client.SelectTracker());
    // The one-letter names serve as indexes: "a" counts in slot 0, "c" in slot 2.
    first[client.CurrentTracker()[0] - 'a'] += 1;
    EXPECT_EQ(client.TrackerList().front(), client.CurrentTracker());
  }
  // Each tracker should come first about 1000 times in 3000 draws, with a standard deviation near
  // 26, so 850 leaves ample room. Only the first place is counted, not the order of the rest.
  for (int n : first) EXPECT_GT(n, 850);
  client.SetTrackerList({});
  EXPECT_FALSE(client.SelectTracker());
  // A failed selection keeps the tracker chosen before instead of clearing it.
  EXPECT_NE(client.CurrentTracker(), "");
}

TEST(TrackerSelect, SplitTrackerList) {
  EXPECT_THAT(SplitTrackerList("http://a/|http://b/"), ElementsAre("http://a/", "http://b/"));
  // Empty pieces are dropped, so doubled or trailing separators add no blank tracker, and an empty
  // text gives an empty list.
  EXPECT_THAT(SplitTrackerList("http://a/||"), ElementsAre("http://a/"));
  EXPECT_THAT(SplitTrackerList(""), IsEmpty());
}

}  // namespace
