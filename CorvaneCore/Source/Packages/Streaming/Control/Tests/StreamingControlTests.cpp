// The parts of streaming control and the download threads that can be
// watched one at a time: the queue pattern, cancelling, pacing, throughput,
// the progress throttle, start-up and its working directory, back-off.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Download/RangeDownload.h"
#include "Layer/FileStack_Streaming.h"
#include "Manifest/Manifest.h"
#include "Streaming/Control/StreamingControl.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/StreamingLayout/StreamingLayout.h"
#include "TestSupport/TempDir.h"
#include "Transport/BackgroundDownloads.h"

using namespace Corvane;
using namespace Corvane::Streaming;
namespace Control = Corvane::Streaming;
namespace Layout = TestSupport::StreamingLayout;
using TestSupport::HttpServer;

namespace {

// The tests pass the request on to Requests() and do not delete it themselves.
StreamingRequest* MakeRequest() {
  auto* r = new StreamingRequest();
  r->segment = new StreamingSegment();
  return r;
}

// Pops everything that can be taken now and gives the queue numbers.
std::vector<int> PopAll() {
  std::vector<int> order;
  for (;;) {
    StreamingRequest* r = nullptr;
    const int q = Control::PopRequest(&r, -1);
    if (q == kNoQueue) break;
    order.push_back(q);
    // Nothing is transferred here, so the request is completed as failed straight after it is
    // taken.
    Requests().Complete(r, false);
  }
  return order;
}

class QueuePattern : public ::testing::Test {
 protected:
  void SetUp() override { Requests().Start(); }
  void TearDown() override {
    Requests().Stop();
    // The flag is process-wide; setting it again keeps a test that switched background work off
    // from affecting the next one.
    Control::SetBackgroundActiveFlag(true);
  }
};

TEST_F(QueuePattern, ReadQueuesFollowTheSharedRotation) {
  for (int q = 0; q < 3; ++q) {
    for (int i = 0; i < 6; ++i) Requests().Queue(q, MakeRequest());
  }
  std::vector<int> first(6);
  for (int& q : first) {
    StreamingRequest* r = nullptr;
    q = Control::PopRequest(&r, -1);
    Requests().Complete(r, false);
  }
  // A cyclic shift of 0, 1, 0, 2, 0, 1 (the rotation is process-wide).
  const std::vector<int> pattern = {0, 1, 0, 2, 0, 1};
  bool shifted = false;
  // Tries the six possible starting points, since earlier pops decide where the rotation stands. A
  // shift of 3, for example, expects 2, 0, 1, 0, 1, 0.
  for (int s = 0; s < 6 && !shifted; ++s) {
    std::vector<int> p = pattern;
    std::rotate(p.begin(), p.begin() + s, p.end());
    shifted = p == first;
  }
  EXPECT_TRUE(shifted);
  // Empty queues are skipped: only queue 2 left after the others drain.
  std::vector<int> rest = PopAll();
  // Of 18 requests six are gone. One full rotation takes three from queue 0, two from queue 1 and
  // one from queue 2 wherever it starts, so three, four and five remain and queue 2 is the last to
  // run dry.
  EXPECT_EQ(rest.size(), 12u);
  EXPECT_EQ(rest.back(), 2);
}

// Switching background work off withholds queues 4 to 6 without losing their requests: they stay
// counted and can be popped once the flag is back on.
TEST_F(QueuePattern, BackgroundOffKeepsQueuesFourToSixButServesThree) {
  Control::SetBackgroundActiveFlag(false);
  Requests().Queue(5, MakeRequest());
  Requests().Queue(3, MakeRequest());
  Requests().Queue(6, MakeRequest());
  EXPECT_EQ(PopAll(), std::vector<int>({3}));
  EXPECT_EQ(Requests().QueuedCount(5) + Requests().QueuedCount(6), 2u);
  Control::SetBackgroundActiveFlag(true);
  std::vector<int> rest = PopAll();
  // Sorted because the order in which queues 5 and 6 are served is not what this test checks.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, std::vector<int>({5, 6}));
}

TEST_F(QueuePattern, CancelledQueueKeepsItsRequestsInactive) {
  StreamingRequest* a = MakeRequest();
  StreamingRequest* b = MakeRequest();
  Requests().Queue(5, a);
  Requests().Queue(5, b);
  Requests().Queue(4, MakeRequest());
  // Cancelling only clears the active mark of the requests; both remain in the queue, so the count
  // is still 2. The marks are read before PopAll completes the requests.
  EXPECT_TRUE(Control::CancelQueue(5));
  EXPECT_EQ(Requests().QueuedCount(5), 2u);
  EXPECT_EQ(a->active.load(), 0u);
  EXPECT_EQ(b->active.load(), 0u);
  PopAll();
}

// Taking a request from a background queue leaves the delay at 400, while taking one from a read
// queue sets it to 0, so that a read ends the slowdown.
TEST_F(QueuePattern, ReadRequestResetsThePacingDelay) {
  Control::SetPacingDelay(400);
  Requests().Queue(5, MakeRequest());
  PopAll();
  EXPECT_EQ(Control::GetPacingDelay(), 400u);
  Requests().Queue(1, MakeRequest());
  PopAll();
  EXPECT_EQ(Control::GetPacingDelay(), 0u);
}

TEST_F(QueuePattern, BackgroundOffCancelsQueuesThreeToSixOnly) {
  std::vector<StreamingRequest*> requests;
  for (int q = 0; q < 7; ++q) {
    requests.push_back(MakeRequest());
    Requests().Queue(q, requests.back());
  }
  Control::SetBackgroundActive(false, false);
  // One request sits in each queue and none is removed by the switch, so the counts stay at 1 and
  // only the active marks differ, from queue 3 upwards.
  for (int q = 0; q < 7; ++q) {
    EXPECT_EQ(Control::GetQueuedRequestCount(q), 1u) << q;
    EXPECT_EQ(requests[static_cast<size_t>(q)]->active.load(), q >= 3 ? 0u : 1u) << q;
  }
  // Background work must be on again before the clean-up, because PopAll cannot take from queues 4
  // to 6 while it is off.
  Control::SetBackgroundActive(true, false);
  PopAll();
}

bool g_peerBusy = true;
bool PeerBusy() { return g_peerBusy; }

// While the peer hook answers busy, each call for queue 6 raises the pacing delay and returns it.
// Queue 5 gets the plain background sleep even then, and queue 6 returns to it when the peer is
// idle.
TEST(Pacing, QueueSixPausesGrowWhilePeerIsBusy) {
  Control::SetPacingDelay(0);
  Control::SetBandwidth(1000, 100);  // step 10
  // SetBandwidth raises the delay to its first argument, here 1000, so the delay has to be zeroed
  // again for the pauses to start at one step.
  Control::SetPacingDelay(0);
  Control::SetBusyHook(PeerBusy);
  std::vector<uint32_t> pauses;
  // Even if each call added only the step of 10, 100 calls would reach 1000; the rest show that
  // the delay stays there.
  for (int i = 0; i < 200; ++i) pauses.push_back(Control::GetQueueSleep(6));
  EXPECT_TRUE(std::is_sorted(pauses.begin(), pauses.end()));
  EXPECT_EQ(pauses.front(), 10u);
  EXPECT_EQ(pauses.back(), 1000u);  // stops at the current value
  EXPECT_EQ(Control::GetQueueSleep(5), Control::GetBackgroundSleep());
  g_peerBusy = false;
  EXPECT_EQ(Control::GetQueueSleep(6), Control::GetBackgroundSleep());
  Control::ClearPeerHooks();
  // Bandwidth and delay are process-wide. The delay is reset last because SetBandwidth can change
  // it.
  Control::SetBandwidth(0, 1000);
  Control::SetPacingDelay(0);
}

TEST(Pacing, IncrementGrowsNearTheCurrentValueAndStopsThere) {
  Control::SetPacingDelay(0);
  Control::SetBandwidth(5000, 1000);  // step 5
  EXPECT_EQ(Control::GetPacingStep(), 5u);
  EXPECT_EQ(Control::GetPacingDelay(), 5000u);  // raised to the value
  // The increment is a multiple of the step of 5: once at 400 below the value of 5000, then two,
  // three, four and five times at 300, 200, 100 and 40 below it, and zero from 5000 on.
  struct Case {
    uint32_t delay, increment;
  } cases[] = {{0, 5}, {4600, 5}, {4700, 10}, {4800, 15}, {4900, 20}, {4960, 25}, {5000, 0}, {6000, 0}};
  for (const Case& c : cases) {
    // Each case sets its own delay, since SetBandwidth has already raised it to 5000.
    Control::SetPacingDelay(c.delay);
    EXPECT_EQ(Control::GetPacingIncrement(), c.increment) << c.delay;
  }
  Control::SetBandwidth(100, 0);
  EXPECT_EQ(Control::GetPacingIncrement(), 0u);
  Control::SetBandwidth(0, 1000);
  Control::SetPacingDelay(0);
}

TEST(Throughput, FromTheOldestToTheNewestSample) {
  ThroughputSample s[kThroughputSampleCount] = {};
  EXPECT_EQ(StreamingStats::ComputeThroughput(s, 0, 0), 0u);
  // Samples 1..3 written, index 3 newest: the one before index is 2.
  s[1] = {1000, 1000, 0};
  s[2] = {5000, 2000, 0};
  s[3] = {9000, 3000, 0};
  // The index is the slot to be written next, so sample 3 does not count yet: 5000 - 1000 bytes
  // over 2000 - 1000 ms give 4000 bytes per second.
  EXPECT_EQ(StreamingStats::ComputeThroughput(s, 3, 0), 4000u);  // 1..2
  EXPECT_EQ(StreamingStats::ComputeThroughput(s, 4, 0), 4000u);  // 1..3: 8000 bytes in 2 s
  // One sample only: taken against the report time.
  ThroughputSample one[kThroughputSampleCount] = {};
  one[1] = {3000, 1500, 0};
  // The time span runs from the report time 500 to the sample's 1500, so 3000 bytes fall in one
  // second.
  EXPECT_EQ(StreamingStats::ComputeThroughput(one, 1, 500), 3000u);
  // Wrapped: index 0 means the newest is entry 50.
  ThroughputSample w[kThroughputSampleCount] = {};
  w[49] = {0, 1000, 0};
  w[50] = {2000, 2000, 0};
  // Entry 49 counts although its byte total is 0: 2000 bytes in 1000 ms give 2000. Taking entry 50
  // alone against report time 0 would give 1000.
  EXPECT_EQ(StreamingStats::ComputeThroughput(w, 0, 0), 2000u);
}

std::atomic<uint32_t> g_now{1000};
// The streaming clock is a plain function without state of its own, so the test moves time through
// a global.
uint32_t FakeNow() { return g_now.load(); }
std::atomic<int> g_reports{0};
void CountReport(uint64_t, uint64_t, uint64_t, uint32_t) { g_reports.fetch_add(1); }

TEST(Progress, ThrottledForFiveSecondsAfterBackgroundStarts) {
  SetStreamingClock(FakeNow);
  g_now = 1000;
  Stats().ResetAll(FakeNow());
  Control::SetProgressHook(CountReport);
  g_reports = 0;
  Control::SetBackgroundActive(true, true);
  // Background streaming started at 1000, so the last sample of this loop, at 5800, is still
  // inside the five seconds that end at 6000.
  for (uint32_t t = 1200; t < 6000; t += 200) {
    g_now = t;
    Stats().SampleIfDue(t);
  }
  EXPECT_EQ(g_reports.load(), 0);
  // Now 5100 ms have passed since the start, and a single sample brings a single report.
  g_now = 6100;
  Stats().SampleIfDue(6100);
  EXPECT_EQ(g_reports.load(), 1);
  // Off: inactive, nothing reported.
  Control::SetBackgroundActive(false, true);
  // Long past the five seconds, so only the inactive state can explain that the count stays at 1.
  g_now = 20000;
  Stats().SampleIfDue(20000);
  EXPECT_EQ(g_reports.load(), 1);
  Control::SetBackgroundActive(true, false);
  Control::SetProgressHook(nullptr);
  Stats().ResetAll(1);
  // Restores the default clock; the clock and the statistics are shared with the tests that
  // follow.
  SetStreamingClock(nullptr);
}

TEST(BackgroundSleep, ManifestParameter) {
  // Drops whatever manifest an earlier test left, so the first check sees the built-in 100.
  DeleteManifest();
  EXPECT_EQ(Control::GetBackgroundSleep(), 100u);
  StreamingManifest::SetParameter("bgpreloadsleep", "-5");
  // A negative value is clamped to 0 and does not wrap to a huge unsigned pause.
  EXPECT_EQ(Control::GetBackgroundSleep(), 0u);
  StreamingManifest::SetParameter("bgpreloadsleep", "250");
  EXPECT_EQ(Control::GetBackgroundSleep(), 250u);
  StreamingManifest::SetParameter("bgpreloadsleep", "");
  EXPECT_EQ(Control::GetBackgroundSleep(), 100u);
  DeleteManifest();
}

// --- Start-up -----------------------------------------------------------------------------

std::vector<std::string> StreamingMessages() {
  std::vector<std::string> out;
  for (ErrorRecord* r = ErrorContext::GetChain(); r; r = r->next) {
    // Inserting at the front reverses the chain, so its head ends up at the back of the list,
    // where the tests look for the latest message.
    if (r->category == kErrorCategoryStreaming) out.insert(out.begin(), r->message);
  }
  return out;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests must go straight to the test's own server, whatever proxy the host has configured.
    URL::SetUseSystemProxy(false);
    ErrorContext::SetChain(nullptr);
    ASSERT_TRUE(File::GetWorkingDirectory(kept_, sizeof kept_));
    File::CreateDirectoryPlain("C:\\work", true);
    ASSERT_TRUE(File::SetWorkingDirectory("C:\\work"));
  }
  void TearDown() override {
    // Streaming ends before the working directory is put back, and before root_ is destroyed with
    // the fixture, so its files exist until the threads have stopped.
    Control::Shutdown();
    ErrorContext::SetChain(nullptr);
    File::SetWorkingDirectory(kept_);
  }
  char kept_[260] = {};
  std::string Cwd() {
    char buffer[260];
    EXPECT_TRUE(File::GetWorkingDirectory(buffer, sizeof buffer));
    return buffer;
  }
  TestSupport::ScopedDataRoot root_;
};

TEST_F(Startup, ManifestInAnotherFolderIsTheDataFolderWhileLoading) {
  // A relative file id resolves against the manifest's folder.
  TestSupport::WriteHostFile(root_.Host("game/Installer.mfil"), "file=a.bin\nname=a.bin\nsize=10\n");
  const std::string before = Cwd();
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  EXPECT_EQ(Cwd(), before);
  // The manifest says only a.bin and the caller's directory is C:\work, so finding the key under
  // C:\game proves that the folder was switched during loading.
  EXPECT_NE(StreamingManifest::FindFile(StreamingPath::MakeKey("C:\\game\\a.bin")), nullptr);
  // Twice: true, nothing changes.
  EXPECT_TRUE(InitializeStreaming("C:\\elsewhere\\Installer.mfil", nullptr, nullptr, nullptr, false));
  EXPECT_EQ(Cwd(), before);
}

// Reads the names from Linux's /proc. The kernel keeps at most 15 characters, and "Stream BG DL 0"
// has 14, so the names can be compared whole. A thread that ends during the walk may give an empty
// name.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    std::getline(in, n);
    names.push_back(n);
  }
  return names;
}

TEST_F(Startup, TwoNamedDownloadThreadsRunUntilShutdown) {
  TestSupport::WriteHostFile(root_.Host("game/Installer.mfil"), "file=a.bin\nsize=10\n");
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  // A new thread may not carry its name yet when InitializeStreaming returns, so the names are
  // polled, with a generous limit for slow machines.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> names;
  auto both = [&] {
    names = ThreadNames();
    return std::count(names.begin(), names.end(), "Stream BG DL 0") +
               std::count(names.begin(), names.end(), "Stream BG DL 1") ==
           2;
  };
  while (!both() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(Control::DownloadThreadsRunning());
  // The sum in the loop would also be 2 if one name appeared twice, so each name is counted
  // separately here.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Stream BG DL 0"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Stream BG DL 1"), 1);
  // TearDown calls Shutdown again, which finds the flag cleared and the layer slot empty.
  Control::Shutdown();
  EXPECT_FALSE(Control::DownloadThreadsRunning());
}

TEST_F(Startup, FailuresSayWhyAndRestoreTheWorkingDirectory) {
  const std::string before = Cwd();
  // The manifest's folder does not exist, so start-up fails at the directory change, before the
  // manifest is read.
  EXPECT_FALSE(InitializeStreaming("C:\\missing\\Installer.mfil", nullptr, nullptr, nullptr, false));
  EXPECT_EQ(Cwd(), before);
  EXPECT_FALSE(Control::IsInitialized());
  std::vector<std::string> m = StreamingMessages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "InitializeStreaming - Failed to change working directory");

  ErrorContext::SetChain(nullptr);
  // This time the folder exists, but the entry points outside it, and LoadManifest refuses the
  // manifest.
  TestSupport::WriteHostFile(root_.Host("game/Installer.mfil"), "file=../outside.bin\nsize=1\n");
  EXPECT_FALSE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  EXPECT_EQ(Cwd(), before);
  m = StreamingMessages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), "InitializeStreaming - Could not load manifest");

  ErrorContext::SetChain(nullptr);
  TestSupport::WriteHostFile(root_.Host("game/Installer.mfil"), "file=a.bin\nsize=1\n");
  EXPECT_FALSE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, "C:\\no\\such\\folder", false));
  m = StreamingMessages();
  // A bad data folder leaves two messages: the path is reported as invalid, then still tried, and
  // the directory change fails.
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "InitializeStreaming - Invalid data path specified");
  EXPECT_EQ(m.back(), "InitializeStreaming - Failed to change working directory");
  EXPECT_EQ(Cwd(), before);
}

TEST_F(Startup, ManifestFromAnAddressUsesTheWorkingDirectory) {
  HttpServer server;
  server.SetFile("/Installer.mfil", "file=b.bin\nname=b.bin\nsize=10\n");
  ASSERT_TRUE(InitializeStreaming(server.Url("/Installer.mfil").c_str(), nullptr, nullptr, nullptr, false));
  // An address has no local folder, so b.bin resolves against C:\work, the working directory set
  // by the fixture.
  EXPECT_NE(StreamingManifest::FindFile(StreamingPath::MakeKey("C:\\work\\b.bin")), nullptr);
  // The one request is for the manifest itself; start-up does not fetch the files it lists.
  EXPECT_EQ(server.RequestCount(), 1u);
}

// --- Failing preloads -----------------------------------------------------------------------------

TEST(PreloadBackoffThreads, FailingPreloadBacksOffAndStopsAtShutdown) {
  URL::SetUseSystemProxy(false);
  // Short transport waits keep the transport's own retries from adding much to the time measured
  // below.
  TransportSettings t;
  t.timeoutMs = 500;
  t.retrySleepMs = 1;
  SetTransportSettings(t);
  BackgroundSettings b;
  b.backoffBaseMs = 20;
  b.backoffMaxMs = 1000;
  b.idleWaitMs = 10;
  SetBackgroundSettings(b);
  TestSupport::ScopedDataRoot root;
  HttpServer server;  // every request a 404; the server cannot be taken out
  // bgpreloadsleep is 0, which removes the usual pause between background requests, so the delay
  // measured here comes from the back-off.
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             "server=s\nlocation=" + server.Url("/") +
                                 "\nmaxretry=1\nfile=p.bin\nname=p.bin\nsize=50000\nparameter=bgpreloadsleep\n"
                                 "value=0\n");
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\game\\p.bin", kFileRead | kFileShareRead, &h));
  ASSERT_TRUE(Control::QueuePreload(h, 0, 50000, 5, "p.bin"));
  // Failures in a row pause 20, 40, 80, ... ms (both threads share the
  // count): the sixth request cannot come before about 160 ms. Without a
  // pause it would come within a few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.RequestCount() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const auto first = std::chrono::steady_clock::now();
  while (server.RequestCount() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(server.RequestCount(), 6u);
  // The limit lies below the expected 160 ms because the polling loop may notice the first request
  // late, which shortens the measured span.
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(100));
  // The queued preload still refers to the handle, so the download threads must have ended before
  // the handle is closed.
  Control::StopTransfers();
  File::Close(h);
  Control::Shutdown();
  // Default-constructed settings replace the test's short waits, which would otherwise carry over
  // into later tests.
  SetTransportSettings({});
  SetBackgroundSettings({});
}

}  // namespace

namespace {

// Atomic because the hooks may be called from a thread other than the test's.
std::atomic<int64_t> g_completedBytes{0};
std::atomic<int64_t> g_requestedBytes{0};
std::atomic<int> g_otherCalls{0};
void Completed(FileHandle*, int64_t, uint32_t length) { g_completedBytes.fetch_add(length); }
void Requested(FileHandle*, int64_t, uint32_t length) { g_requestedBytes.fetch_add(length); }
void Other(FileHandle*, int64_t, uint32_t) { g_otherCalls.fetch_add(1); }

TEST(PeerHooksThreads, CalledForRequestsAndFetchedRangesAndKeptOnceSet) {
  URL::SetUseSystemProxy(false);
  TestSupport::ScopedDataRoot root;
  HttpServer server;
  const std::string data = Layout::Data(100000, 11);
  server.SetFile("/h.bin", data);
  TestSupport::WriteHostFile(root.Host("game/Installer.mfil"),
                             "server=s\nlocation=" + server.Url("/") + "\nfile=h.bin\nname=h.bin\nsize=100000\n");
  ASSERT_TRUE(InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false));
  Control::SetPeerDownloadHooks(Completed, Requested, nullptr);
  // Had this call replaced the first hooks, the read below would raise g_otherCalls and leave the
  // byte counts at 0.
  Control::SetPeerDownloadHooks(Other, Other, nullptr);  // slots taken: ignored
  FileHandle* h = nullptr;
  ASSERT_TRUE(File::Open("C:\\game\\h.bin", kFileRead | kFileShareRead, &h));
  std::string got(40000, '\0');
  // Bytes 30000 to 69999 touch the blocks starting at 16384, 32768, 49152 and 65536. Whole blocks
  // are fetched, so 40000 bytes read cost 65536 bytes of transfer.
  ASSERT_TRUE(File::ReadAtExact(h, got.data(), 30000, 40000));
  EXPECT_EQ(got, data.substr(30000, 40000));
  File::Close(h);
  // Blocks 1..4 (16 KiB each) were requested and fetched over HTTP.
  EXPECT_EQ(g_requestedBytes.load(), 4 * 16384);
  EXPECT_EQ(g_completedBytes.load(), 4 * 16384);
  EXPECT_EQ(g_otherCalls.load(), 0);
  // Also empties the hook slots, so hooks set by a later test are accepted.
  Control::Shutdown();
}

}  // namespace
