// The worker's connect rule, time-outs, pacing and its clock arithmetic.

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "Glue/Tests/GlueTestSupport.h"
#include "Win32/Tests/HalfOpenClients.h"

namespace GlueTests {
namespace {

using GlueWorker = GlueTest;

uint32_t BeganAt(uint32_t handle) {
  NetConn* record = NetConn::Acquire(handle);
  if (!record) return 0;
  const uint32_t began = record->connectBegan;
  NetConn::Release(record);
  return began;
}

int CountState(const std::vector<uint32_t>& handles, int32_t state) {
  return static_cast<int>(
      std::count_if(handles.begin(), handles.end(), [&](uint32_t h) { return StateOf(h) == state; }));
}

// Lets the glue clock run on by at least ms.
bool LetTimePass(GlueClock& clock, uint32_t ms) {
  const uint32_t from = clock.Now();
  return WaitUntil([&] { return ElapsedSince(clock.Now(), from) >= static_cast<int32_t>(ms); });
}

// The SYN-SENT rows towards port in the table the glue reads.
int SynSentRowsTo(uint16_t port) {
  std::vector<TcpConnectionRow> rows;
  if (!ListTcpConnections(rows)) return -1;
  return static_cast<int>(std::count_if(
      rows.begin(), rows.end(), [&](const TcpConnectionRow& r) { return r.state == 3 && r.remotePort == port; }));
}

// The machine's table with only the rows towards port.
std::string MachineRowsTo(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::string kept = kTableHeading;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned remotePort = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*x:%x", &remotePort) == 1 && remotePort == port) kept += line + "\n";
  }
  return kept;
}

// Half-open connects of the whole machine count: real SYN-SENT rows, made by
// clients of the test that a listener with a backlog of 0 never answers. In
// the test's own namespace the glue reads the live table; where none can be
// made, a copy of the machine's table with this test's rows only, taken after
// every change.
TEST_F(GlueWorker, EightHalfOpenRowsOfTheMachineHoldQueuedConnects) {
  if (!network_.Entered())
    std::printf("no network namespace (%s): the glue reads this test's rows\n", network_.Why().c_str());
  PythonPeer server;
  const uint16_t port = server.Serve();
  ASSERT_EQ(server.Command("acceptall"), "ACCEPTING");
  HalfOpenClients clients;
  ASSERT_TRUE(clients.Open());
  const auto showTable = [&] {
    if (network_.Entered()) {
      SetTcpTablePath("");
      return;
    }
    // Renamed into place: the worker never reads a half-written table.
    const std::string table = dir_.Join("tcp-own");
    ASSERT_EQ(std::rename(dir_.WriteFile("tcp-own.new", MachineRowsTo(clients.Port())).c_str(), table.c_str()), 0);
    SetTcpTablePath(table);
  };
  ASSERT_TRUE(clients.AddClients(8));
  ASSERT_TRUE(WaitUntil([&] {
    showTable();
    return SynSentRowsTo(clients.Port()) >= 8;
  }));

  Recorder recorder(&clock_);
  std::vector<uint32_t> handles;
  for (int i = 0; i < 3; ++i)
    handles.push_back(NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0));
  ASSERT_TRUE(LetTimePass(clock_, 5000));
  EXPECT_EQ(CountState(handles, kConnWaiting), 3);
  EXPECT_EQ(recorder.Events().size(), 0u);
  EXPECT_GE(NetConnGlue::Instance().CachedHalfOpen(), 8);

  clients.CloseOne();  // seven: below the limit
  showTable();
  EXPECT_TRUE(WaitUntil([&] { return recorder.Count(kNetConnConnected) == 3; }));
  for (uint32_t h : handles) EXPECT_EQ(recorder.Sequence(h), "1");
}

// The glue's own pending connects hold the ninth, and a pending connect that is
// closed stops counting.
TEST_F(GlueWorker, EightPendingConnectsHoldTheNinthUntilOneCloses) {
  HalfOpenClients target;  // its SYNs are dropped: connects stay pending
  ASSERT_TRUE(target.Open());
  Recorder recorder(&clock_);
  std::vector<uint32_t> handles;
  for (int i = 0; i < 9; ++i)
    handles.push_back(NetConn::Connect(Loopback(target.Port()), &Recorder::Callback, &recorder, nullptr, 0));
  ASSERT_TRUE(WaitUntil([&] { return CountState(handles, kConnConnecting) == 8; }));
  ASSERT_TRUE(LetTimePass(clock_, 5000));
  EXPECT_EQ(CountState(handles, kConnConnecting), 8);
  EXPECT_EQ(StateOf(handles[8]), kConnWaiting);
  EXPECT_EQ(NetConnGlue::PendingConnectsForTesting(), 8);

  RequestClose(handles[0]);
  EXPECT_TRUE(WaitUntil([&] { return StateOf(handles[8]) == kConnConnecting; }));
  EXPECT_EQ(NetConnGlue::PendingConnectsForTesting(), 8);
  EXPECT_TRUE(recorder.WaitForEvent(handles[0], kNetConnClosed));
}

TEST_F(GlueWorker, TenQueuedConnectsStartOnePerSecond) {
  const uint16_t port = UnusedPort();
  Recorder listener(&clock_);
  ASSERT_TRUE(NetConn::Listen(port, &Recorder::Callback, &listener, true, false));
  Recorder recorder(&clock_);
  std::vector<uint32_t> handles;
  for (int i = 0; i < 10; ++i)
    handles.push_back(NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0));
  ASSERT_TRUE(WaitUntil([&] { return recorder.Count(kNetConnConnected) == 10; }));
  std::vector<uint32_t> began;
  for (uint32_t h : handles) began.push_back(BeganAt(h));
  std::sort(began.begin(), began.end());
  for (size_t i = 1; i < began.size(); ++i) {
    const int32_t gap = ElapsedSince(began[i], began[i - 1]);
    EXPECT_GE(gap, 1000) << i;
    EXPECT_LE(gap, 1000 + static_cast<int32_t>(kConnMaxWaitMs)) << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return listener.Count(kNetConnConnected) == 10; }));
}

// A time-out counts from the connect's begin, not from its queueing; 0 means
// none.
TEST_F(GlueWorker, ConnectTimeOutCountsFromTheBegin) {
  HalfOpenClients target;
  ASSERT_TRUE(target.Open());
  Recorder recorder(&clock_);
  constexpr uint32_t kTimeout = 2000;
  NetConn::SetConnectTimeout(kTimeout);
  const uint32_t queuedAt = clock_.Now();
  std::vector<uint32_t> handles;
  for (int i = 0; i < 3; ++i)
    handles.push_back(NetConn::Connect(Loopback(target.Port()), &Recorder::Callback, &recorder, nullptr, 0));
  NetConn::SetConnectTimeout(0);
  const uint32_t endless = NetConn::Connect(Loopback(target.Port()), &Recorder::Callback, &recorder, nullptr, 0);

  ASSERT_TRUE(WaitUntil([&] { return recorder.Count(kNetConnConnectFailed) == 3; }));
  for (uint32_t h : handles) {
    const std::vector<Event> events = recorder.EventsOf(h);
    ASSERT_EQ(events.size(), 1u);
    const int32_t afterBegin = ElapsedSince(events[0].time, BeganAt(h));
    EXPECT_GE(afterBegin, static_cast<int32_t>(kTimeout));
    EXPECT_LE(afterBegin, static_cast<int32_t>(kTimeout + kConnMaxWaitMs));
  }
  // The last one waited two seconds for its turn first.
  EXPECT_GE(ElapsedSince(recorder.EventsOf(handles[2])[0].time, queuedAt),
            static_cast<int32_t>(kTimeout + 2 * kConnStartSpacingMs));
  ASSERT_TRUE(LetTimePass(clock_, 10000));
  EXPECT_EQ(StateOf(endless), kConnConnecting);
  EXPECT_EQ(recorder.EventsOf(endless).size(), 0u);
  NetConnStatus status;
  ASSERT_TRUE(NetConn::GetStatus(&status));
  EXPECT_EQ(status.connectFailures, 3u);
}

// Idle passes sleep 100 ms; a busy worker makes three passes per 10 ms sleep.
TEST_F(GlueWorker, PacingOfIdleAndBusyPasses) {
  ASSERT_TRUE(WaitUntil([&] { return clock_.Sleeps().size() >= 30; }));
  std::vector<GlueClock::Sleep> sleeps = clock_.Sleeps();
  for (size_t i = 1; i < sleeps.size(); ++i) EXPECT_LE(sleeps[i].milliseconds, 100u);
  for (size_t i = sleeps.size() - 10; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i].milliseconds, 100u);
    EXPECT_EQ(sleeps[i].passes - sleeps[i - 1].passes, 1u);
  }

  // One connected socket is always writable: every pass has something.
  PythonPeer server;
  const uint16_t port = server.Serve();
  Recorder recorder(&clock_);
  const uint32_t handle = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
  ASSERT_EQ(server.Command("accept"), "ACCEPTED");
  ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnConnected));
  const size_t from = clock_.Sleeps().size();
  ASSERT_TRUE(WaitUntil([&] { return clock_.Sleeps().size() >= from + 60; }));
  sleeps = clock_.Sleeps();
  for (size_t i = sleeps.size() - 40; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i].milliseconds, 10u) << i;
    EXPECT_EQ(sleeps[i].passes - sleeps[i - 1].passes, 3u) << i;
  }
}

class GlueClockWrap : public GlueTest {
 protected:
  uint32_t StartTime() const override { return 0xFFFFFFFFu - 2000 + 1; }
};

// The glue's milliseconds are 32 bits and wrap after 49.7 days: time-outs,
// connect spacing, lingering and the leak sweep go on across the wrap.
TEST_F(GlueClockWrap, TimeOutsSpacingLingerAndLeakSweepAcrossTheWrap) {
  const uint32_t start = clock_.Now();
  const uint32_t orphan = NewConn();
  {
    NetConnGlue& g = NetConnGlue::Instance();
    Corvane::ScopedLock table(g.tableLock);
    g.UnpinLocked(g.Lookup(orphan));
  }
  HalfOpenClients target;
  ASSERT_TRUE(target.Open());
  Recorder recorder(&clock_);
  NetConn::SetConnectTimeout(3000);
  const uint32_t timed = NetConn::Connect(Loopback(target.Port()), &Recorder::Callback, &recorder, nullptr, 0);
  NetConn::SetConnectTimeout(0);
  const uint16_t closedPort = UnusedPort();
  std::vector<uint32_t> refused;
  for (int i = 0; i < 3; ++i)
    refused.push_back(NetConn::Connect(Loopback(closedPort), &Recorder::Callback, &recorder, nullptr, 0));

  ASSERT_TRUE(recorder.WaitForEvent(timed, kNetConnConnectFailed));
  const int32_t afterBegin = ElapsedSince(recorder.EventsOf(timed)[0].time, BeganAt(timed));
  EXPECT_GE(afterBegin, 3000);
  EXPECT_LE(afterBegin, 3000 + static_cast<int32_t>(kConnMaxWaitMs));
  EXPECT_LT(clock_.Now(), start);  // the clock wrapped meanwhile

  ASSERT_TRUE(WaitUntil([&] { return recorder.Count(kNetConnConnectFailed) == 4; }));
  std::vector<uint32_t> began;
  for (uint32_t h : refused) began.push_back(BeganAt(h));
  for (size_t i = 1; i < began.size(); ++i) {
    const int32_t gap = ElapsedSince(began[i], began[i - 1]);
    EXPECT_GE(gap, 1000);
    EXPECT_LE(gap, 1000 + static_cast<int32_t>(kConnMaxWaitMs));
  }
  for (uint32_t h : refused) EXPECT_TRUE(WaitUntil([&] { return StateOf(h) == -1; }));
  EXPECT_TRUE(WaitUntil([&] { return StateOf(timed) == -1; }));
  EXPECT_EQ(StateOf(orphan), -1);
}

}  // namespace
}  // namespace GlueTests
