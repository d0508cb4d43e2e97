// The download status record: a new record, notices and their summary,
// copies, and the tracker thread writing while the session thread copies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Tests/FakeClock.h"
#include "btsession/DownloadStatus.h"

namespace {

TEST(DownloadStatus, NewRecord) {
  ScopedFakeClock clock(uint64_t{1234} * 1000000000);
  DownloadStatus s;
  EXPECT_EQ(s.state, DownloadStatus::kCreated);
  EXPECT_EQ(s.byte4, 1);
  EXPECT_EQ(s.createdAt, static_cast<uint32_t>(Corvane::Time::GetSeconds()));
  EXPECT_TRUE(s.Notices().empty());
  EXPECT_EQ(s.noticeLevel, 0u);
  EXPECT_EQ(s.progress, 0.0f);
  EXPECT_EQ(s.TrackerFailures(), 0u);
  EXPECT_TRUE(s.TrackerAddress().empty());
  EXPECT_TRUE(s.pieceEvents.empty());
  s.UpdateNoticeSummary();  // the first statistics tick
  EXPECT_EQ(s.noticeLevel, 1u);
  EXPECT_EQ(s.firstNotice, 0u);
  EXPECT_EQ(s.secondNotice, 0u);
}

TEST(DownloadStatus, NoticesAreKeptOnceInTheOrderRaised) {
  DownloadStatus s;
  s.AddNotice(16);
  s.AddNotice(16);
  EXPECT_EQ(s.Notices(), std::vector<uint32_t>{16});
  s.RemoveNotice(17);
  EXPECT_EQ(s.Notices(), std::vector<uint32_t>{16});
  s.AddNotice(2);
  s.AddNotice(5);
  s.RemoveNotice(16);
  EXPECT_EQ(s.Notices(), (std::vector<uint32_t>{2, 5}));
  EXPECT_TRUE(s.HasNotice(5));
  EXPECT_FALSE(s.HasNotice(16));
}

struct SummaryCase {
  const char* name;
  std::vector<uint32_t> raised;
  uint32_t level, first, second;
};

class DownloadStatusSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(DownloadStatusSummary, LevelAndFirstTwo) {
  DownloadStatus s;
  for (uint32_t code : GetParam().raised) s.AddNotice(code);
  s.UpdateNoticeSummary();
  EXPECT_EQ(s.noticeLevel, GetParam().level);
  EXPECT_EQ(s.firstNotice, GetParam().first);
  EXPECT_EQ(s.secondNotice, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, DownloadStatusSummary,
    ::testing::Values(SummaryCase{"None", {}, 1, 0, 0}, SummaryCase{"PeerTrafficOffThenRefused", {6, 12}, 3, 6, 12},
                      SummaryCase{"OfflineAlone", {15}, 2, 15, 0}, SummaryCase{"Expired", {13}, 3, 13, 0},
                      SummaryCase{"DiskFullAmongOthers", {1, 2, 17}, 3, 1, 2},
                      SummaryCase{"LowDiskIsNotSerious", {16, 4, 5}, 2, 16, 4}),
    [](const ::testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

TEST(DownloadStatus, CopiesCarryEveryFieldAndTheWholeEventList) {
  DownloadStatus s;
  s.state = DownloadStatus::kRunning;
  s.progress = 42.5f;
  s.totalLength = uint64_t{5} << 32;
  s.label = "Velmora II";
  s.glueText = "connections: 3";
  s.pendingConnections = 7;
  ConnectionInfo c;
  c.address = "10.0.0.5:6881";
  c.bytesDownloaded = 1 << 20;
  s.connections.push_back(c);
  for (int32_t i = 0; i < 200000; ++i) s.pieceEvents.push_back(i % 3 == 2 ? -(i + 1) : i);
  s.AddNotice(6);
  s.AddNotice(12);
  s.SetTrackerAddress("203.0.113.9");
  s.SetTrackerFailures(3);
  s.AddTrackerFailure();

  const DownloadStatus copy(s);
  DownloadStatus assigned;
  assigned = s;
  for (const DownloadStatus* d : std::vector<const DownloadStatus*>{&copy, &assigned}) {
    EXPECT_EQ(d->state, DownloadStatus::kRunning);
    EXPECT_EQ(d->progress, 42.5f);
    EXPECT_EQ(d->totalLength, uint64_t{5} << 32);
    EXPECT_EQ(d->label, "Velmora II");
    EXPECT_EQ(d->glueText, "connections: 3");
    EXPECT_EQ(d->pendingConnections, 7u);
    ASSERT_EQ(d->connections.size(), 1u);
    EXPECT_EQ(d->connections[0].address, "10.0.0.5:6881");
    EXPECT_EQ(d->pieceEvents, s.pieceEvents);
    EXPECT_EQ(d->Notices(), (std::vector<uint32_t>{6, 12}));
    EXPECT_EQ(d->TrackerAddress(), "203.0.113.9");
    EXPECT_EQ(d->TrackerFailures(), 4u);
    EXPECT_EQ(d->createdAt, s.createdAt);
  }
  // The copy owns its text: changing the source leaves it.
  s.glueText = "connections: 0";
  s.RemoveNotice(6);
  EXPECT_EQ(copy.glueText, "connections: 3");
  EXPECT_EQ(copy.Notices(), (std::vector<uint32_t>{6, 12}));
  DownloadStatus& same = assigned;
  assigned = same;  // self-assignment keeps the record
  EXPECT_EQ(assigned.TrackerFailures(), 4u);
}

// The tracker client's request thread raises and clears notices and
// records its figures while the session thread refreshes the summary and
// publishes copies.
TEST(DownloadStatusThreads, TrackerThreadWritesWhileTheSessionCopies) {
  DownloadStatus engine;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> trackerRounds{0};
  std::thread tracker([&] {
    for (uint32_t n = 0; !stop.load(); ++n) {
      engine.AddNotice(DownloadStatus::kNoticeTrackerUnreachable);
      engine.AddTrackerFailure();
      engine.SetTrackerAddress("198.51.100." + std::to_string(n % 250));
      engine.AddNotice(n % 2 ? DownloadStatus::kNoticeBadTrackerData : DownloadStatus::kNoticeExpired);
      engine.RemoveNotice(DownloadStatus::kNoticeTrackerUnreachable);
      trackerRounds.fetch_add(1);
    }
  });
  // The threads overlap by progress, not by luck: the session starts once the
  // tracker thread is under way and copies until it has made rounds of its
  // own meanwhile (a loaded machine may hold either thread back for long).
  // The bound only catches a tracker thread that never gets on.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (trackerRounds.load() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  if (trackerRounds.load() == 0) {
    stop.store(true);
    tracker.join();
    FAIL() << "the tracker thread never ran";
  }
  const uint32_t roundsBefore = trackerRounds.load();
  DownloadStatus published;
  uint32_t lastFailures = 0;
  for (int i = 0; i < 20000 || trackerRounds.load() < roundsBefore + 100; ++i) {
    if (i >= 20000 && std::chrono::steady_clock::now() > bound) break;
    engine.bytesDownloaded += 16384;
    engine.UpdateNoticeSummary();
    published = engine;
    const DownloadStatus copy(published);
    const std::vector<uint32_t> notices = copy.Notices();
    // Never a code twice, whatever the interleaving.
    for (size_t a = 0; a < notices.size(); ++a) {
      for (size_t b = a + 1; b < notices.size(); ++b) ASSERT_NE(notices[a], notices[b]);
    }
    ASSERT_GE(copy.TrackerFailures(), lastFailures);
    lastFailures = copy.TrackerFailures();
    ASSERT_EQ(copy.TrackerAddress().rfind("198.51.100.", 0) == 0 || copy.TrackerAddress().empty(), true);
  }
  stop.store(true);
  tracker.join();
  EXPECT_GE(trackerRounds.load(), roundsBefore + 100) << "the threads hardly overlapped";
  EXPECT_GT(engine.TrackerFailures(), 0u);
  EXPECT_TRUE(engine.HasNotice(DownloadStatus::kNoticeExpired));
}

}  // namespace
