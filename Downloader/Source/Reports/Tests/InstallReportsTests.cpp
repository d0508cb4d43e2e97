// Install reports against the test HTTP server on 127.0.0.1 through the
// system's HTTP client: the exact addresses, the locale table, the message
// cut and encoding, the identity, the bounded reply and the time-out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/SystemInfo.h"
#include "Reports/InstallReports.h"
#include "Reports/Tests/ReportServer.h"
#include "Streaming/Http/HttpClient.h"
#include "Tests/Programs.h"
#include "TextUtilities.h"

namespace {

using ReportTest::kRegions;
using ReportTest::Path;
using Reports = ReportTest::ReportServerTest;

// Nothing is set here, so app, version, locale and the us tracker come from the fixture. Comparing
// the whole list checks the order and that no third request was made.
TEST_F(Reports, InstallStageSendsExactlyTheStartedAndTheStoppedAddress) {
  Tracker::ReportInstallStage(0, 0, 0);
  const std::string stats = "&stats=app=VOZE,ver=12345,lang=enUS,stg=0,sta=0";
  EXPECT_EQ(Targets(), (std::vector<std::string>{Started("us", stats), Stopped("us")}));
  for (const TestSupport::HttpLoggedRequest& r : server_.Log()) EXPECT_EQ(r.method, "GET");
}

TEST_F(Reports, InstallStageCarriesTheErrorOnlyWhenSet) {
  struct Case {
    int32_t stage, status, error;
    const char* tail;
  };
  // The last row shows that a negative error is sent too: only zero leaves "err" out.
  const Case cases[] = {{2, 0, 0, ",stg=2,sta=0"},
                        {2, 2, 0, ",stg=2,sta=2"},
                        {2, 1, 7, ",stg=2,sta=1,err=7"},
                        {-1, -2, -3, ",stg=-1,sta=-2,err=-3"}};
  for (const Case& c : cases) {
    // Targets() is compared whole, so the requests of the previous case must be gone.
    server_.ClearLog();
    Tracker::ReportInstallStage(c.stage, c.status, c.error);
    const std::string stats = std::string("&stats=app=VOZE,ver=12345,lang=enUS") + c.tail;
    EXPECT_EQ(Targets(), (std::vector<std::string>{Started("us", stats), Stopped("us")})) << c.tail;
  }
}

TEST_F(Reports, LocaleChoosesTheTrackerWithoutRegardToCase) {
  struct Case {
    const char* locale;
    const char* region;  // null: none
  };
  const Case cases[] = {{"enUS", "us"}, {"ENus", "us"},    {"esmx", "us"},    {"deDE", "eu"}, {"ENGB", "eu"},
                        {"esES", "eu"}, {"frfr", "eu"},    {"ruRU", "eu"},    {"kOkR", "kr"}, {"zhCN", "cn"},
                        {"ZHTW", "tw"}, {"ptBR", nullptr}, {"ptPT", nullptr}, {"", nullptr},  {"enUSx", nullptr}};
  for (const Case& c : cases) {
    // SetReportLocale keeps a tracker that is already set, so without this reset a case would
    // still see the earlier one.
    Tracker::SetTrackerUrl(nullptr);
    Tracker::SetReportLocale(c.locale);
    if (c.region)
      EXPECT_EQ(Tracker::GetTrackerUrl(), server_.Url(Path(c.region))) << c.locale;
    else
      EXPECT_FALSE(Tracker::GetTrackerUrl().has_value()) << c.locale;
  }
}

// The fixture's us tracker survives the change to deDE, although the locale itself changes. Only
// after SetTrackerUrl(nullptr) does the same locale choose eu.
TEST_F(Reports, AChosenTrackerStaysUntilTheChoiceIsCleared) {
  Tracker::SetReportLocale("deDE");
  EXPECT_EQ(Tracker::GetTrackerUrl(), server_.Url(Path("us")));
  EXPECT_EQ(Tracker::GetReportLocale(), "deDE");
  Tracker::SetTrackerUrl(nullptr);
  Tracker::SetReportLocale("deDE");
  EXPECT_EQ(Tracker::GetTrackerUrl(), server_.Url(Path("eu")));
}

// Clearing the fixture's tracker first matters, since ptBR has no row and would otherwise leave
// the us tracker in use.
TEST_F(Reports, ALocaleOutsideTheTableSendsNothing) {
  Tracker::SetTrackerUrl(nullptr);
  Tracker::SetReportLocale("ptBR");
  Tracker::ReportInstallStage(0, 0, 0);
  Tracker::ReportInstallMessage("anything");
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(Tracker::BuildReportUrl("&stats=x", true), "");
}

TEST_F(Reports, SettingsAreCutAt259Bytes) {
  Tracker::SetReportApp(std::string(300, 'a'));
  Tracker::SetReportVersion(std::string(259, 'v'));
  EXPECT_EQ(Tracker::GetReportApp(), std::string(259, 'a'));
  EXPECT_EQ(Tracker::GetReportVersion(), std::string(259, 'v'));
}

// The 1023 include the five characters of ",msg=", so 1018 of the 2000 go out. The repeating
// alphabet needs no escapes, and a shifted cut would show.
TEST_F(Reports, ALongMessageGoesOutAsItsFirst1023Characters) {
  std::string message;
  for (int i = 0; i < 2000; ++i) message += static_cast<char>('a' + i % 26);
  Tracker::ReportInstallMessage(message);
  const std::string sent = (",msg=" + message).substr(0, 1023);
  EXPECT_EQ(Targets(),
            (std::vector<std::string>{Started("us", "&stats=app=VOZE,ver=12345,lang=enUS" + sent), Stopped("us")}));
}

TEST_F(Reports, BytesThatCannotStandInARequestLineArrivePercentEncoded) {
  struct Case {
    std::string text, wire;
  };
  // The last row holds marks that look special but pass unchanged; only its space is escaped. In
  // the third row one accented letter is two UTF-8 bytes, each escaped by itself.
  const Case cases[] = {
      {"line one\r\nline two", "line%20one%0D%0Aline%20two"},
      {"tab\there#frag", "tab%09here%23frag"},
      {"caf\xC3\xA9 \x7F", "caf%C3%A9%20%7F"},
      {"kept: a,b=c&d/e?f;g(h)[i]~", "kept:%20a,b=c&d/e?f;g(h)[i]~"},
  };
  for (const Case& c : cases) {
    server_.ClearLog();
    Tracker::ReportInstallMessage(c.text);
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), 2u) << c.wire;
    EXPECT_EQ(targets[0], Started("us", "&stats=app=VOZE,ver=12345,lang=enUS,msg=" + c.wire)) << c.wire;
  }
}

TEST_F(Reports, PeerKeyHoldsEightDigitsWithoutNine) {
  const std::string key = Tracker::GetPeerKey();
  ASSERT_EQ(key.size(), 8u);
  for (const char c : key) EXPECT_TRUE(c >= '0' && c <= '8') << key;
  // Every value the generator can give, the highest among them.
  uint32_t next = 0;
  // The counter gives 0 to 7 for the eight digits, so 8 does not appear; the next generator
  // returns n - 1 = 8 to cover it.
  const std::string all = Tracker::MakeReportPeerKey([&next](uint32_t n) { return next++ % n; });
  EXPECT_EQ(all, "01234567");
  const std::string highest = Tracker::MakeReportPeerKey([](uint32_t n) { return n - 1; });
  EXPECT_EQ(highest, "88888888");
  // The calls with their own generators do not touch the stored key, which is made once per
  // process.
  EXPECT_EQ(Tracker::GetPeerKey(), key);
}

TEST_F(Reports, PeerIdIsTheHexOfTheMachineDigest) {
  uint8_t digest[16];
  ASSERT_TRUE(Corvane::MachineIdentityDigest(digest));
  EXPECT_EQ(Tracker::GetPeerId(), HexText(digest, 10));
  EXPECT_EQ(Tracker::GetPeerId().size(), 20u);
  // PeerIdIsTheSameInTheNextRun searches a child's output for this line, so its wording must match
  // there.
  std::printf("report-peer-id:%s\n", Tracker::GetPeerId().c_str());
}

// A second process is needed because the id is kept for the life of this one. The child runs this
// same program filtered to the test above, so renaming that test breaks this one.
TEST_F(Reports, PeerIdIsTheSameInTheNextRun) {
  char self[4096];
  // readlink adds no terminating zero; the spare byte leaves room for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const ProgramResult child = RunProgram({self, "--gtest_filter=Reports.PeerIdIsTheHexOfTheMachineDigest"});
  ASSERT_EQ(child.exitCode, 0) << child.output;
  EXPECT_NE(child.output.find("report-peer-id:" + Tracker::GetPeerId() + "\n"), std::string::npos) << child.output;
}

TEST_F(Reports, WithoutADigestThePeerIdIsDrawnFrom33To254) {
  // The lowest draw gives 33 + 0, which is '!', and the highest 33 + 221 = 254, which is 0xFE.
  EXPECT_EQ(Tracker::MakeReportPeerId(nullptr, [](uint32_t) { return 0u; }), std::string(20, '!'));
  EXPECT_EQ(Tracker::MakeReportPeerId(nullptr, [](uint32_t n) { return n - 1; }), std::string(20, '\xFE'));
  // The ten bytes up to 0xF0 are used; the rest of the digest does not reach the id.
  const uint8_t digest[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x0F, 0xF0, 0xFF, 0xFF};
  EXPECT_EQ(Tracker::MakeReportPeerId(digest, [](uint32_t) { return 0u; }), "0123456789ABCDEF0FF0");
  // A random id travels encoded.
  const std::string url = Tracker::BuildReportUrl("http://h/announce", "", false);
  EXPECT_NE(url.find("&peer_id=" + UrlEncode(Tracker::GetPeerId()) + "&key="), std::string::npos);
}

TEST_F(Reports, AStalledServerEndsEachRequestByTheTimeOut) {
  for (const char* region : kRegions) server_.AddFault(Path(region), TestSupport::HttpFault::StallAfter(0));
  Tracker::SetReportTimeout(300);
  // Runs on another thread so that the test can bound the wait. If the time-out failed,
  // ReleaseStalls would let the report finish and wait() return, leaving a failed expectation
  // instead of a hang.
  std::future<void> report = std::async(std::launch::async, [] { Tracker::ReportInstallStage(0, 0, 0); });
  // Only the time-out can end a stall that lasts until the server stops.
  const bool ended = report.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  server_.ReleaseStalls();
  report.wait();
  EXPECT_TRUE(ended);
  EXPECT_EQ(Targets().size(), 2u);
}

TEST_F(Reports, TheReplyIsBoundedAndTheRestRefused) {
  server_.SetPatternFile("/big", 1 << 20);
  Tracker::TrackerHttpDataDownloadCallBack callback;
  ASSERT_TRUE(Corvane::URL::StartRequest(server_.Url("/big").c_str(), &callback));
  callback.WaitDone();
  EXPECT_EQ(callback.Reply().size(), Tracker::kReportReplyLimit);
  EXPECT_EQ(callback.Reply(), TestSupport::HttpServer::Pattern(1, 0, Tracker::kReportReplyLimit));
  EXPECT_EQ(callback.LastResult(), Corvane::URL::Refused);
  // The same callback serves the next request of the report.
  ASSERT_TRUE(Corvane::URL::StartRequest(server_.Url(Path("us")).c_str(), &callback));
  callback.WaitDone();
  // The first reply already fills the buffer, so room is 0 and any byte refuses this request as
  // well.
  EXPECT_EQ(callback.LastResult(), Corvane::URL::Refused);
  server_.SetPatternFile(Path("us"), 1 << 20);
  Tracker::ReportInstallStage(0, 0, 0);
  // One request for /big, one by hand to us, and two from the report, whose second goes out after
  // the first is refused.
  EXPECT_EQ(Targets().size(), 4u);
}

// Both reports must return although no completion comes: waiting on the event would block here.
// The server's count of zero shows that no request reached it.
TEST_F(Reports, AnUnreachableTrackerIsNotWaitedFor) {
  // No name resolves here; a request that cannot start is not waited for.
  Corvane::URL::SetResolver([](const std::string&) { return std::optional<std::string>(); });
  Tracker::SetTrackerUrl("http://nowhere.invalid:3724/announce");
  Tracker::ReportInstallStage(0, 0, 0);
  Corvane::URL::SetResolver(nullptr);
  Tracker::SetTrackerUrl("not a url");
  Tracker::ReportInstallStage(0, 0, 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
