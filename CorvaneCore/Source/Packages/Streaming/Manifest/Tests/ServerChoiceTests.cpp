/*
 * Tests how a streaming manifest picks a download server and turns a listed file into an address.
 * Most cases parse manifest text, link it with Resolve, then call the choosing, address, retry and
 * report functions and compare exact results. The ServerChoice fixture replaces the process-wide
 * clock and random source, so schedules can be checked at a chosen hour and draws repeat from run
 * to run. The encoding and thread tests run without that fixture, because their expectations hold
 * for whatever time and draws occur.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Time.h"
#include "Manifest/ServerChoice.h"
#include "Manifest/Tests/ManifestTestUtil.h"
#include "Streaming/Control/StreamingControl.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;
using namespace Corvane::Streaming;
using ManifestTest::ReadItems;

namespace {

int64_t At(int hour, int minute) {
  Time::CalendarTime c;
  c.year = 2026;
  c.month = 12;
  c.day = 19;
  c.hour = hour;
  c.minute = minute;
  // The odd seconds matter: ScheduleAndValidServers expects a clock at 23:00:42 to equal
  // TimeOfDay(23, 0), so seconds must be dropped.
  c.second = 42;
  return Time::FromCalendar(c);
}

class ServerChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    File::SetWorkingDirectory("C:\\");
    Use(12, 0, 1);
  }
  // The sources and the rate function are process-wide, so they are reset here to keep one test's
  // clock and draws out of the next.
  void TearDown() override {
    SetServerChoiceSources({});
    SetDownloadRateFunction(nullptr);
  }
  // Freezes the clock at the given time and restarts the random sequence from the seed. The
  // generator sits behind a shared pointer so that copies of the lambda advance one common
  // sequence.
  void Use(int hour, int minute, uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    int64_t now = At(hour, minute);
    SetServerChoiceSources({[now] { return now; }, [rng] { return static_cast<uint32_t>((*rng)()); }});
  }
  TestSupport::ScopedDataRoot root_;
};

// Server a may be deactivated and allows 2 retries; server b sets neither. The night slot runs
// past midnight, from 22:00 to 2:00, and gives b usage 0. The file name holds a backslash, a space
// and a '#', so it exercises both name lookup and address encoding.
const char* kTwoServers =
    "server=a\nlocation=http://a.example/\ncandeactivate=1\nmaxretry=2\n"
    "server=b\nlocation=http://B.example/\ntimeslotid=night\n"
    "timeslot=night\nstarttime=22:00\nendtime=2:00\nusage=0\n"
    "serverpath=p\npath=games/\n"
    "file=Data\\My File#1.tqx\nname=Data\\My File#1.tqx\nsize=10\npath=p\n";

// Counts draws by the returned location; a draw that finds no server is counted under the empty
// string. Each successful draw also raises that server's timesChosen.
std::map<std::string, int> Draw(ManifestInfo& m, int n, const std::vector<std::string>& valid = {}) {
  std::map<std::string, int> counts;
  for (int i = 0; i < n; ++i) counts[StreamingManifest::ChooseServer(m, valid)]++;
  return counts;
}

TEST_F(ServerChoice, WeightedByUsage) {
  ManifestInfo m;
  ASSERT_TRUE(ReadItems(m,
                        "server=light\nlocation=L\ntimeslotid=t100\n"
                        "server=heavy\nlocation=H\ntimeslotid=t300\n"
                        "timeslot=t100\nstarttime=0:00\nendtime=0:00\nusage=100\n"
                        "timeslot=t300\nstarttime=0:00\nendtime=0:00\nusage=300\n"));
  ASSERT_TRUE(StreamingManifest::Resolve(m));
  std::map<std::string, int> counts = Draw(m, 10000);
  EXPECT_EQ(counts.size(), 2u);
  // Usages are weights: 100 of 400 gives 2500 of 10000 draws, and 300 of 400 gives 7500. The
  // standard deviation is about 43, so a margin of 200 tolerates chance but not a wrong weighting.
  // Slots that start and end at 0:00 must apply at noon for this split to appear.
  EXPECT_NEAR(counts["L"], 2500, 200);
  EXPECT_NEAR(counts["H"], 7500, 200);
  EXPECT_EQ(m.servers.at("light").timesChosen.load() + m.servers.at("heavy").timesChosen.load(), 10000);
}

TEST_F(ServerChoice, ScheduleAndValidServers) {
  ManifestInfo m;
  ASSERT_TRUE(ReadItems(m, kTwoServers));
  ASSERT_TRUE(StreamingManifest::Resolve(m));
  // At 23:00 server b has usage 0 and is never chosen.
  Use(23, 0, 2);
  EXPECT_EQ(StreamingManifest::GetTimeOfDay(), Manifests::TimeOfDay(23, 0));
  EXPECT_EQ(Draw(m, 200), (std::map<std::string, int>{{"http://a.example/", 200}}));
  // At noon both serve; valid servers narrow the choice, unknown ids are skipped.
  Use(12, 0, 3);
  EXPECT_EQ(Draw(m, 300).size(), 2u);
  EXPECT_EQ(Draw(m, 50, {"nobody", "b"}), (std::map<std::string, int>{{"http://B.example/", 50}}));
  EXPECT_EQ(Draw(m, 5, {"nobody"}), (std::map<std::string, int>{{"", 5}}));
  // The end of a slot is exclusive: 1:59 still falls in the night slot with usage 0, while 2:00 is
  // outside it and gets 100.
  EXPECT_EQ(StreamingManifest::GetServerUsage(m.servers.at("b"), Manifests::TimeOfDay(1, 59)), 0);
  EXPECT_EQ(StreamingManifest::GetServerUsage(m.servers.at("b"), Manifests::TimeOfDay(2, 0)), 100);
}

TEST_F(ServerChoice, MoreThanFiveServersAllTakePart) {
  ManifestInfo m;
  std::string text;
  for (int i = 0; i < 8; ++i) text += "server=s" + std::to_string(i) + "\nlocation=L" + std::to_string(i) + "\n";
  ASSERT_TRUE(ReadItems(m, text));
  std::map<std::string, int> counts = Draw(m, 8000);
  EXPECT_EQ(counts.size(), 8u);
  // Equal weights give 8000 / 8 = 1000 draws each, with a standard deviation near 30.
  for (auto& [location, n] : counts) EXPECT_NEAR(n, 1000, 150) << location;
}

TEST_F(ServerChoice, AddressesRetriesAndDeactivation) {
  ManifestInfo m;
  // The appended validserver line continues the file item that ends kTwoServers, so that file may
  // come from a alone.
  ASSERT_TRUE(ReadItems(m, kTwoServers + std::string("validserver=a\n") +
                               "server=local\nlocation=file://C:/mirror/\n"
                               "file=plain.bin\nname=a b.bin\nsize=3\npath=p\nvalidserver=local\n"));
  ASSERT_TRUE(StreamingManifest::Resolve(m));
  const char* name = "data/my file#1.TQX";
  std::string url = StreamingManifest::GetFileUrl(m, name);
  // The lookup ignores case and slash direction, but the address keeps the manifest's own
  // spelling, with the space as %20 and '#' as %23.
  EXPECT_EQ(url, "http://a.example/games/Data/My%20File%231.tqx");
  EXPECT_EQ(StreamingManifest::GetFileUrl(m, "missing.bin"), "");
  // Local sources keep the name as written.
  EXPECT_EQ(StreamingManifest::GetFileUrl(m, "plain.bin"), "file://C:/mirror/games/a b.bin");
  EXPECT_EQ(StreamingManifest::GetFileTransport(m, name), nullptr);

  // The server is found by matching the start of the address without regard to case. The limit of
  // 2 applies only when both server and file are known; the other lookups below give 5.
  EXPECT_EQ(StreamingManifest::GetServerRetries(m, "HTTP://A.EXAMPLE/games/x", name), 2);
  EXPECT_EQ(StreamingManifest::GetServerRetries(m, "http://b.example/x", name), 5);
  EXPECT_EQ(StreamingManifest::GetServerRetries(m, "http://a.example/x", "missing.bin"), 5);
  EXPECT_EQ(StreamingManifest::GetServerRetries(m, "http://elsewhere/x", name), 5);

  // b cannot be deactivated, a can; nothing happens for a file not listed.
  StreamingManifest::DeactivateServer(m, "http://b.example/games/x", name);
  StreamingManifest::DeactivateServer(m, "http://a.example/games/x", "missing.bin");
  EXPECT_TRUE(m.servers.at("b").active.load());
  EXPECT_TRUE(m.servers.at("a").active.load());
  StreamingManifest::DeactivateServer(m, url.c_str(), name);
  EXPECT_FALSE(m.servers.at("a").active.load());
  EXPECT_EQ(StreamingManifest::GetServerUsage(m.servers.at("a"), Manifests::TimeOfDay(12, 0)), 0);
  // No server left for the file: the address is its path and name alone.
  EXPECT_EQ(StreamingManifest::GetFileUrl(m, name), "games/Data/My%20File%231.tqx");
  for (auto& [location, n] : Draw(m, 100)) EXPECT_NE(location, "http://a.example/");
}

TEST_F(ServerChoice, Report) {
  ManifestInfo m;
  ASSERT_TRUE(ReadItems(m, kTwoServers));
  ASSERT_TRUE(StreamingManifest::Resolve(m));
  std::string report;
  StreamingManifest::DescribeServers(m, 0, report);
  // The leading "b" belongs to the report format and is not server b; the number after it is the
  // rate passed in. No server has been chosen yet, so none is listed.
  EXPECT_EQ(report, "b,0");
  Use(23, 0, 4);
  for (int i = 0; i < 3; ++i) StreamingManifest::ChooseServer(m, {});
  StreamingManifest::DescribeServers(m, 5120, report);
  // At 23:00 all three draws go to a, reported as id, times chosen and active flag. Server b has
  // no draws and is left out.
  EXPECT_EQ(report, "b,5120,a,3,1");
  StreamingManifest::DeactivateServer(m, "http://a.example/", "Data/My File#1.tqx");
  StreamingManifest::DescribeServers(m, 7, report);
  EXPECT_EQ(report, "b,7,a,3,0");
}

TEST_F(ServerChoice, ProcessWideEntries) {
  DeleteManifest();
  ASSERT_TRUE(ReadItems(GetManifest(), kTwoServers));
  ASSERT_TRUE(StreamingManifest::Resolve(GetManifest()));
  SetDownloadRateFunction([]() -> int64_t { return 1234; });
  Use(23, 0, 5);
  EXPECT_EQ(StreamingManifest::GetFileUrl("Data/My File#1.tqx"), "http://a.example/games/Data/My%20File%231.tqx");
  EXPECT_EQ(StreamingManifest::GetServerRetries("http://a.example/games/", "Data/My File#1.tqx"), 2);
  std::string report;
  DescribePendingFiles(report);
  // Building the address chose a once; asking for its retries did not count as a choice.
  EXPECT_EQ(report, "b,1234,a,1,1");
  DeleteManifest();
}

TEST(ServerChoiceEncoding, Names) {
  EXPECT_EQ(StreamingManifest::EncodeUrlName("a-b_c.d~e/F9"), "a-b_c.d~e/F9");
  // The backslash becomes a path separator rather than %5C.
  EXPECT_EQ(StreamingManifest::EncodeUrlName("Dir\\sub file?.bin"), "Dir/sub%20file%3F.bin");
  // Encoding works byte by byte with uppercase hex, so the two UTF-8 bytes of one letter become
  // %C3%A9.
  EXPECT_EQ(StreamingManifest::EncodeUrlName("%#&=\n\xC3\xA9"), "%25%23%26%3D%0A%C3%A9");
}

// Download threads choose and deactivate while the engine asks for reports.
TEST(ServerChoiceThreads, CountsStayExact) {
  ManifestInfo m;
  ASSERT_TRUE(ReadItems(m, "server=a\nlocation=A\ncandeactivate=1\nserver=b\nlocation=B\nfile=f.bin\nsize=1\n"));
  std::vector<std::thread> threads;
  std::atomic<int> chosen{0};
  for (int t = 0; t < 3; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (!StreamingManifest::ChooseServer(m, {}).empty()) chosen.fetch_add(1);
        // One thread deactivates a midway; b stays available, so all 3 * 2000 = 6000 draws must
        // still return a location.
        if (t == 0 && i == 1000) StreamingManifest::DeactivateServer(m, "a/x", "f.bin");
        std::string report;
        if (i % 100 == 0) StreamingManifest::DescribeServers(m, 0, report);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(chosen.load(), 6000);
  EXPECT_EQ(m.servers.at("a").timesChosen.load() + m.servers.at("b").timesChosen.load(), 6000);
  EXPECT_FALSE(m.servers.at("a").active.load());
}

}  // namespace
