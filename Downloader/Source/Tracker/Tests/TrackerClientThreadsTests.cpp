// The tracker client's request threads over the real glue and raw HTTP
// client, against a loopback responder with canned answers (or none) and
// against opentracker started on 127.0.0.1.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../PeerWire/Tests/BackgroundProgram.h"
#include "../../Tests/LogFixture.h"
#include "Corvane/Sys/Socket.h"
#include "Glue/Conn-test.h"
#include "Glue/ConnectionLayer.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/Tools.h"
#include "TextUtilities.h"
#include "Tracker/Tests/TrackerTestSupport.h"

using namespace TrackerTests;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The glue runs for each test; every request ends before it stops.
class TrackerThreads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartNetwork()); }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([] { return RawHttp::OpenRequests() == 0; }));
    NetConn::Stop();
    SetNetworkCallbacks(false);
  }
  ScopedLogFolder logs_;
};

// A client started on one tracker, with the real clock unless given one.
struct Client {
  Client(const std::string& tracker, SessionConfig config = {}, TrackerClock* clock = nullptr) : client(clock) {
    client.SetTrackerList({tracker});
    client.Start(session, config);
    EXPECT_TRUE(client.SelectTracker());
  }
  bool Idle() {
    return WaitUntil([&] { return client.RunningRequests() == 0; });
  }
  RecordingSession session;
  TrackerClient client;
};

const std::string kPeers = std::string("d5:peers6:\x7f\x00\x00\x01\x1a\xe1", 16) + "e";

TEST_F(TrackerThreads, AnnounceAddressesAsSent) {
  TrackerResponder tracker({HttpAnswer(kPeers), HttpAnswer(kPeers), HttpAnswer(kPeers), HttpAnswer("d5:peers0:e")});
  SessionConfig config;
  config.resolveLocalAddress = true;
  Client c(tracker.Url(), config);
  c.session.SetInfoHash(
      std::string("\x00\x20\x25\x26\x2F\x3F"
                  "0123456789abcd",
                  20));

  c.client.Step();  // due at start: "started"
  ASSERT_TRUE(c.Idle());
  EXPECT_THAT(c.session.QueuedAddresses(), testing::ElementsAre("127.0.0.1:6881"));
  c.client.AnnounceNow();
  c.client.Step();  // periodic
  ASSERT_TRUE(c.Idle());
  c.session.noIncoming = true;
  c.client.Announce(kTrackerEventCompleted);
  ASSERT_TRUE(c.Idle());
  c.client.Stop();
  ASSERT_TRUE(c.Idle());

  ASSERT_EQ(tracker.Requests().size(), 4u);
  const std::string prefix =
      "/announce?info_hash=%00%20%25%26/%3F0123456789abcd&peer_id=CRV-peer-id-20-bytes&key=0A1B2C3D&port=6881";
  const std::string first = tracker.Target(0);
  EXPECT_EQ(first, prefix +
                       "&connectstats=0,0,0,0,0&ip=127.0.0.1&uploaded=0&downloaded=0&httpdownloaded=0&left=0"
                       "&stats=3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0&compact=1&event=started");
  EXPECT_EQ(tracker.Requests()[0].substr(tracker.Requests()[0].find("\r\n")),
            "\r\nConnection: Close\r\nUser-Agent: Corvane Downloader 2.2\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
  // The periodic one carries the first one's times and no event.
  const AnnounceStatistics after = c.client.Statistics();
  EXPECT_EQ(after.count, 4u);
  const std::string periodic = tracker.Target(1);
  EXPECT_THAT(periodic, HasSubstr("&connectstats=1,"));
  EXPECT_THAT(periodic, Not(HasSubstr("&event=")));
  EXPECT_EQ(periodic.substr(periodic.size() - 10), "&compact=1");
  EXPECT_THAT(tracker.Target(2), HasSubstr("&ip=127.0.0.1&shroud=1&uploaded="));
  EXPECT_EQ(tracker.Target(2).substr(tracker.Target(2).size() - 16), "&event=completed");
  EXPECT_EQ(tracker.Target(3).substr(tracker.Target(3).size() - 14), "&event=stopped");
  EXPECT_THAT(c.session.Logs(), Contains("Connecting to: " + tracker.Url() + " with 1"));
  EXPECT_THAT(c.session.Logs(), Contains("Connecting to: " + tracker.Url() + " with 0"));
  EXPECT_THAT(c.session.Logs(), Contains("Connecting to: " + tracker.Url() + " with 3"));
  // Completed and stopped answers queue nothing.
  EXPECT_EQ(c.session.Queued().size(), 2u);
}

TEST_F(TrackerThreads, ErrorStatusIsLoggedAndUnreachableTrackerRecovers) {
  // Nobody listens on the first address: the announce fails, the client
  // switches (here: to the same) tracker, and the next good answer clears
  // notice 2.
  // A port bound without a listener refuses connects and stays ours for the
  // test, so no other test can start listening on it meanwhile.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  socklen_t size = sizeof bound;
  getsockname(held, reinterpret_cast<sockaddr*>(&bound), &size);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{held};
  const uint16_t closed = ntohs(bound.sin_port);
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed) + "/announce";
  Client c(dead);
  c.client.Step();
  ASSERT_TRUE(c.Idle());
  EXPECT_TRUE(c.session.Logged("Failed to connect to tracker."));
  EXPECT_TRUE(c.session.status.HasNotice(DownloadStatus::kNoticeTrackerUnreachable));
  EXPECT_EQ(c.session.status.TrackerFailures(), 1u);
  EXPECT_FALSE(c.client.Started());  // "started" goes again
  EXPECT_FALSE(c.client.Reachable());
  const std::vector<std::string> lines = c.session.FileLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "couldn't connect to tracker: ");
  EXPECT_EQ(lines[1].rfind(dead + "?info_hash=", 0), 0u);
  EXPECT_EQ(lines[2], "New tracker:");
  EXPECT_EQ(lines[3], dead);

  TrackerResponder tracker({HttpAnswer("nope", 503), HttpAnswer(kPeers)});
  c.client.SetTrackerList({tracker.Url()});
  ASSERT_TRUE(c.client.SelectTracker());
  c.client.AnnounceNow();
  c.client.Step();
  ASSERT_TRUE(c.Idle());
  EXPECT_TRUE(c.session.Logged("Received an error code from tracker: 503"));
  EXPECT_TRUE(c.session.status.HasNotice(DownloadStatus::kNoticeTrackerUnreachable));
  c.client.AnnounceNow();
  c.client.Step();
  ASSERT_TRUE(c.Idle());
  EXPECT_FALSE(c.session.status.HasNotice(DownloadStatus::kNoticeTrackerUnreachable));
  EXPECT_TRUE(c.client.Reachable());
  EXPECT_EQ(c.session.Queued().size(), 1u);
  EXPECT_THAT(tracker.Target(0), HasSubstr("&event=started"));
}

TEST_F(TrackerThreads, SilentTrackerIsCancelledByTheNextAnnounce) {
  FakeTrackerClock clock;
  TrackerResponder tracker({});  // never answers
  Client c(tracker.Url(), {}, &clock);
  c.client.Step();
  ASSERT_TRUE(WaitUntil([&] { return tracker.Requests().size() == 1; }));
  EXPECT_EQ(c.client.CurrentEvent(), kTrackerEventStarted);
  c.client.Announce(kTrackerEventNone);  // waits for the first to give up
  EXPECT_TRUE(c.session.Logged("Canceling existing connection attempt"));
  EXPECT_TRUE(c.session.Logged("Failed to connect to tracker."));
  EXPECT_EQ(c.session.status.TrackerFailures(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return tracker.Requests().size() == 2; }));
  // The destructor cancels the second and waits for it.
}

TEST_F(TrackerThreads, StopEndsWithinItsWaits) {
  FakeTrackerClock clock;
  TrackerResponder tracker({HttpAnswer("d5:peers0:e")});  // then silent
  Client c(tracker.Url(), {}, &clock);
  c.client.Step();
  ASSERT_TRUE(c.Idle());
  ASSERT_TRUE(c.client.Started());
  c.client.AnnounceNow();
  c.client.Step();  // periodic, never answered
  ASSERT_TRUE(WaitUntil([&] { return tracker.Requests().size() == 2; }));
  const uint32_t before = clock.NowMs();
  c.client.Stop();
  EXPECT_EQ(c.client.RunningRequests(), 0u);
  // 500 ms for the running one, 2500 ms for "stopped", both cancelled after.
  EXPECT_GE(clock.NowMs() - before, 3000u);
  // The "stopped" went out (it may be cancelled before the responder took it).
  EXPECT_TRUE(c.session.Logged("Connecting to: " + tracker.Url() + " with 3"));
  EXPECT_EQ(c.session.LogCount("Failed to connect to tracker."), 2u);
  EXPECT_EQ(c.session.status.TrackerFailures(), 2u);
  // An unanswered "stopped" only logs and counts.
  EXPECT_EQ(c.session.FileLines().size(), 4u);
}

TEST_F(TrackerThreads, StopBeforeStartedSendsNothing) {
  TrackerResponder tracker({HttpAnswer("d5:peers0:e")});
  Client c(tracker.Url());
  c.client.Stop();
  EXPECT_TRUE(tracker.Requests().empty());
}

TEST_F(TrackerThreads, ClientGoneWhileItsRequestHangsHearsNothingLater) {
  TrackerResponder tracker({});
  {
    FakeTrackerClock clock;
    Client c(tracker.Url(), {}, &clock);
    c.client.Step();
    ASSERT_TRUE(WaitUntil([&] { return tracker.Requests().size() == 1; }));
  }
  // The held connection closes now; its report reaches no client.
  tracker.Close();
  EXPECT_TRUE(WaitUntil([] { return RawHttp::OpenRequests() == 0; }));
}

TEST_F(TrackerThreads, BlockingFetchWithoutAHandleAnswersAtOnce) {
  std::atomic<bool> cancel{false};
  std::string body = "old";
  uint32_t status = 7;
  uint32_t connect = 0;
  RawHttp::SetResolver([](const char*) { return 0u; });
  EXPECT_FALSE(RawHttp::GetBlocking("http://nowhere.invalid/a", &body, &cancel, &status, &connect, {}));
  RawHttp::SetResolver(nullptr);
  EXPECT_FALSE(RawHttp::GetBlocking("http://bad host/a", &body, nullptr, &status, &connect, {}));
  EXPECT_EQ(body, "");
  TrackerResponder tracker({HttpAnswer("hello")});
  EXPECT_TRUE(RawHttp::GetBlocking(tracker.Url().c_str(), &body, nullptr, &status, &connect, {}));
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(status, 200u);
}

TEST_F(TrackerThreads, RequestThatTheLocalAddressMakesTooLongIsNotSent) {
  TrackerResponder tracker({HttpAnswer("d5:peers0:e"), HttpAnswer("d5:peers0:e")});
  SessionConfig config;
  config.resolveLocalAddress = true;
  // A long host name (it goes into the request's "Host" line) brings the
  // request with "&ip=TBD" to 4092 bytes: it fits the raw client's 4096, with
  // "&ip=127.0.0.1" it would not.
  RawHttp::SetResolver([](const char*) { return htonl(INADDR_LOOPBACK); });
  const std::string lines =
      "GET  HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Corvane Downloader 2.2\r\nHost: \r\nAccept: */*\r\n\r\n";
  const std::string port = ":" + std::to_string(tracker.Port());
  const auto trackerOf = [&](const std::string& host, const std::string& path) {
    return "http://" + host + port + path;
  };
  std::string host(2040, 'h');
  Client probe(trackerOf(host, "/a"), config);
  const size_t query = TrackerClient::BuildAnnounceUrl("", probe.client.GatherFigures(), 1).size();
  const std::string path = "/" + std::string(4092 - lines.size() - host.size() - query - 1, 'p');
  ASSERT_EQ(lines.size() + host.size() + path.size() + query, 4092u);
  Client c(trackerOf(host, path), config);
  c.client.Step();
  ASSERT_TRUE(c.Idle());
  EXPECT_TRUE(c.session.Logged("Failed to connect to tracker."));
  // Six bytes less of path: the filled-in request fits and goes out.
  Client d(trackerOf(host, path.substr(0, path.size() - 6)), config);
  d.client.Step();
  ASSERT_TRUE(d.Idle());
  RawHttp::SetResolver(nullptr);
  // The refused one only connected and closed: nothing of it arrived.
  std::vector<std::string> sent;
  for (const std::string& r : tracker.Requests())
    if (!r.empty()) sent.push_back(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 4092u);
  EXPECT_THAT(sent[0], HasSubstr("&ip=127.0.0.1&"));
}

TEST_F(TrackerThreads, AnnouncesSwitchedOffSendNothing) {
  TrackerResponder tracker({HttpAnswer("d5:peers0:e")});
  SessionConfig config;
  config.announceDisabled = true;
  Client c(tracker.Url(), config);
  c.client.Step();
  ASSERT_TRUE(c.Idle());
  c.client.Stop();
  ASSERT_TRUE(c.Idle());
  EXPECT_TRUE(c.client.Started());
  EXPECT_TRUE(tracker.Requests().empty());
  EXPECT_TRUE(c.session.Logs().empty());
}

// --- opentracker ---------------------------------------------------------------

std::string HexOf(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) out += HexByte(b);
  return out;
}

// opentracker on 127.0.0.1 with a whitelist of the given hashes. As root it
// drops to nobody and locks itself into its folder.
class OpenTracker {
 public:
  bool Start(const std::vector<std::string>& hashes, const std::string& logFile) {
    chmod(dir_.Path().c_str(), 0755);
    std::string list;
    for (const std::string& h : hashes) list += HexOf(h) + "\n";
    const std::string whitelist = dir_.WriteFile("whitelist", list);
    chmod(whitelist.c_str(), 0644);
    // A port found free may be taken before opentracker binds it: try again.
    for (int attempt = 0; attempt < 20; ++attempt) {
      Corvane::SocketHandle s = Corvane::kInvalidSocket;
      if (!Corvane::Socket::Listen(0, &s, false, 1, -1, -1, INADDR_LOOPBACK)) return false;
      port_ = Corvane::Socket::GetLocalPort(s);
      Corvane::Socket::Close(&s, false);
      std::vector<std::string> args = {"opentracker",         "-i", "127.0.0.1",          "-p",
                                       std::to_string(port_), "-P", std::to_string(port_)};
      if (geteuid() == 0)
        args.insert(args.end(), {"-u", "nobody", "-d", dir_.Path(), "-w", "/whitelist"});
      else
        args.insert(args.end(), {"-w", whitelist});
      program_ = std::make_unique<WireTest::BackgroundProgram>();
      if (!program_->Start(args, logFile, dir_.Path())) return false;
      // Up once a plain announce of a listed hash is answered without a
      // failure: opentracker answers before its whitelist is loaded, and
      // refuses every hash until then.
      std::string body;
      uint32_t status = 0;
      uint32_t connect = 0;
      const std::string probe = Url() + "?info_hash=" + UrlEncode(hashes[0]) +
                                "&peer_id=probe-probe-probe-pr&port=1&left=0&event=stopped&compact=1";
      const bool up = WaitUntil(
          [&] {
            if (program_->Exited()) return true;
            if (RawHttp::GetBlocking(probe.c_str(), &body, nullptr, &status, &connect, {}) && status == 200 &&
                body.find("failure reason") == std::string::npos)
              return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
          },
          60);
      if (up && !program_->Exited()) return true;
    }
    return false;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }

 private:
  TestSupport::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<WireTest::BackgroundProgram> program_;
};

class TrackerOpenTrackerThreads : public TrackerThreads {
 protected:
  void SetUp() override {
    if (!TestSupport::HasTool("opentracker")) GTEST_SKIP() << "opentracker is not installed";
    TrackerThreads::SetUp();
  }
};

TEST_F(TrackerOpenTrackerThreads, TwoClientsOfOneHashMeetAndStoppedLeaves) {
  // Hashes holding bytes that the address must escape (or keep, "/").
  const std::vector<std::string> hashes = {
      std::string("\x00\x20\x25\x26\x2F\x3F"
                  "aaaaaaaaaaaaaa",
                  20),
      std::string("\x3F\x2F\x26\x25\x20\x00"
                  "bbbbbbbbbbbbbb",
                  20),
      std::string(20, '\x25'),
  };
  TestSupport::TempDir logDir;
  OpenTracker tracker;
  ASSERT_TRUE(tracker.Start(hashes, logDir.Join("opentracker.log")));
  for (const std::string& hash : hashes) {
    SCOPED_TRACE(HexOf(hash));
    Client a(tracker.Url());
    Client b(tracker.Url());
    a.session.SetInfoHash(hash);
    b.session.SetInfoHash(hash);
    a.session.SetPeerId("CRV-aaaaaaaaaaaaaaaa");
    b.session.SetPeerId("CRV-bbbbbbbbbbbbbbbb");
    a.session.port = 40001;
    b.session.port = 40002;
    a.client.Step();
    ASSERT_TRUE(a.Idle());
    ASSERT_TRUE(a.client.Started()) << testing::PrintToString(a.session.Logs());
    b.client.Step();
    ASSERT_TRUE(b.Idle());
    EXPECT_THAT(b.session.QueuedAddresses(), Contains("127.0.0.1:40001"));
    EXPECT_TRUE(b.session.status.Notices().empty());
    // A periodic announce of the first finds the second.
    a.session.ClearQueued();
    a.client.AnnounceNow();
    a.client.Step();
    ASSERT_TRUE(a.Idle());
    EXPECT_THAT(a.session.QueuedAddresses(), Contains("127.0.0.1:40002"));
    // "stopped" takes the first out of the swarm.
    a.client.Stop();
    ASSERT_TRUE(a.Idle());
    b.session.ClearQueued();
    b.client.AnnounceNow();
    b.client.Step();
    ASSERT_TRUE(b.Idle());
    EXPECT_EQ(b.session.QueueCalls(), 2);
    EXPECT_THAT(b.session.QueuedAddresses(), Not(Contains("127.0.0.1:40001")));
    b.client.Stop();
    ASSERT_TRUE(b.Idle());
  }
}

TEST_F(TrackerOpenTrackerThreads, HashOffTheWhitelistIsNotAuthorized) {
  TestSupport::TempDir logDir;
  OpenTracker tracker;
  ASSERT_TRUE(tracker.Start({std::string(20, 'L')}, logDir.Join("opentracker.log")));
  Client c(tracker.Url());
  c.session.SetInfoHash(std::string(20, 'U'));
  c.client.Step();
  ASSERT_TRUE(c.Idle());
  EXPECT_TRUE(c.session.status.HasNotice(DownloadStatus::kNoticeNotAuthorized));
  const std::vector<std::string> lines = c.session.FileLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Failure msg from tracker: ");
  EXPECT_EQ(lines[1], "Requested download is not authorized for use with this tracker.");
  EXPECT_TRUE(c.session.Queued().empty());
}

}  // namespace
