// The handle table: generations, growth in blocks that never move, the limit
// of 16 slot bits, a fresh table after a restart.

#include <vector>

#include "Glue/Tests/GlueTestSupport.h"
#include "TestSupport/RefusingPort.h"
#include "Tests/LogFixture.h"

namespace GlueTests {
namespace {

using HandleTable = GlueTest;

uint32_t StoredHandle(uint32_t slot) {
  NetConnGlue& g = NetConnGlue::Instance();
  Corvane::ScopedLock table(g.tableLock);
  return g.storage.At(slot)->handle.load();
}

TEST_F(HandleTable, AFreedRecordsHandleNeverMatchesAgain) {
  Recorder recorder(&clock_);
  TestSupport::RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  const uint32_t handle = ConnectNow(refusing.Port(), &recorder);
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(recorder.WaitForEvent(handle, kNetConnConnectFailed));
  // Lingering, then freed by the closing step.
  ASSERT_TRUE(WaitUntil([&] { return StateOf(handle) == -1; }));

  EXPECT_EQ(NetConn::Acquire(handle), nullptr);
  EXPECT_EQ(NetConn::GetQueuedBytes(handle), ~0ull);
  EXPECT_TRUE(IsConnectionClosed(handle));
  NetConn::Send(handle, "data", 4);  // ignored
  EXPECT_EQ(NetConnGlue::BufferedBytesForTesting(), 0u);
  const uint32_t slot = handle & 0xFFFF;
  EXPECT_EQ(StoredHandle(slot), (handle & 0xFFFF0000u) + 0x10000u);
  EXPECT_EQ(recorder.Sequence(handle), "3");

  // Handles that never were.
  EXPECT_EQ(NetConn::Acquire(0), nullptr);
  EXPECT_EQ(NetConn::Acquire(0x10000), nullptr);           // slot 0 is reserved
  EXPECT_EQ(NetConn::Acquire(0x10000 | 0xFFFF), nullptr);  // beyond the table
  EXPECT_EQ(NetConn::GetQueuedBytes(0x10000 | 0xFFFF), ~0ull);
}

TEST_F(HandleTable, The64thAllocationGrowsTo128AndEarlierHandlesStayValid) {
  std::vector<uint32_t> handles;
  for (int i = 0; i < 63; ++i) handles.push_back(NewConn());
  for (int i = 0; i < 63; ++i) EXPECT_EQ(handles[i], 0x10000u | static_cast<uint32_t>(i + 1));
  EXPECT_EQ(NetConnGlue::TableSizeForTesting(), 64u);
  std::vector<NetConn*> pinned;
  for (uint32_t h : handles) pinned.push_back(NetConn::Acquire(h));

  const uint32_t grown = NewConn();
  EXPECT_EQ(grown, 0x10000u | 64u);
  EXPECT_EQ(NetConnGlue::TableSizeForTesting(), 128u);
  // Records did not move: the pointers taken before still are the records.
  for (size_t i = 0; i < handles.size(); ++i) {
    NetConn* again = NetConn::Acquire(handles[i]);
    EXPECT_EQ(again, pinned[i]);
    EXPECT_EQ(again->handle.load(), handles[i]);
    NetConn::Release(again);
    NetConn::Release(pinned[i]);
  }
  for (int i = 0; i < 64; ++i) NewConn();
  EXPECT_EQ(NetConnGlue::TableSizeForTesting(), 256u);
}

TEST_F(HandleTable, StopThenStartGivesAFreshTable) {
  const uint32_t first = NewConn();
  for (int i = 0; i < 80; ++i) NewConn();
  EXPECT_EQ(NetConnGlue::TableSizeForTesting(), 128u);
  ASSERT_TRUE(NetConn::Stop());
  EXPECT_EQ(NewConn(), 0u);
  EXPECT_EQ(NetConn::Acquire(first), nullptr);
  NetConnStatus status;
  EXPECT_FALSE(NetConn::GetStatus(&status));

  ASSERT_TRUE(NetConn::Start());
  EXPECT_FALSE(NetConn::GetStatus(&status));  // no table until the first record
  EXPECT_EQ(NewConn(), 0x10001u);
  EXPECT_EQ(NetConnGlue::TableSizeForTesting(), 64u);
  EXPECT_TRUE(NetConn::GetStatus(&status));
  EXPECT_EQ(status.outgoingMade, 0u);
  EXPECT_TRUE(NetConn::Stop());
  EXPECT_TRUE(NetConn::Stop());  // already stopped
}

// A callback on the worker opens a connection while every slot is taken.
TEST_F(HandleTable, GrowsFromInsideAWorkerCallback) {
  PythonPeer server;
  const uint16_t port = server.Serve();
  ASSERT_NE(port, 0);
  ASSERT_EQ(server.Command("acceptall"), "ACCEPTING");
  for (int i = 0; i < 62; ++i) ASSERT_NE(NewConn(), 0u);

  Recorder recorder(&clock_);
  std::atomic<uint32_t> opened{0};
  std::atomic<uint32_t> sizeInCallback{0};
  recorder.SetHook([&](const Event& e) {
    if (e.event != kNetConnConnected || opened.load() != 0) return;
    opened.store(NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0));
    sizeInCallback.store(NetConnGlue::TableSizeForTesting());
  });
  const uint32_t first = NetConn::Connect(Loopback(port), &Recorder::Callback, &recorder, nullptr, 0);
  ASSERT_EQ(first & 0xFFFF, 63u);
  ASSERT_TRUE(WaitUntil([&] { return opened.load() != 0; }));
  EXPECT_EQ(opened.load() & 0xFFFF, 64u);
  EXPECT_EQ(sizeInCallback.load(), 128u);
  EXPECT_TRUE(recorder.WaitForEvent(opened.load(), kNetConnConnected));
}

// Handles hold 16 slot bits: the table stops at 65,535 usable slots instead of
// handing out indexes that would alias others.
TEST_F(HandleTable, StopsAt65535SlotsAndClosesAnAcceptedSocketItCannotHold) {
  ScopedLogFolder logs;
  Recorder recorder(&clock_);
  const uint16_t port = UnusedPort();
  ASSERT_TRUE(NetConn::Listen(port, &Recorder::Callback, &recorder, true, false));
  uint32_t made = 1;  // the listener
  uint32_t lastHandle = 0;
  for (;;) {
    const uint32_t handle = NewConn();
    if (handle == 0) break;
    lastHandle = handle;
    ++made;
    ASSERT_LE(made, 65535u);
  }
  EXPECT_EQ(made, 65535u);
  EXPECT_EQ(lastHandle & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(NetConnGlue::TableSizeForTesting(), 65536u);
  EXPECT_EQ(NewConn(), 0u);
  Corvane::Log::Flush(0);
  const std::vector<std::string> lines = logs.Lines("Logs/Downloader.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "NewConn: all 65535 connection slots are in use");

  PythonPeer client;
  ASSERT_TRUE(client.Start({"connect", std::to_string(port)}));
  ASSERT_EQ(client.ReadLine().rfind("CONNECTED", 0), 0u);
  EXPECT_EQ(client.Command("recveof"), "EOF ");  // closed by the glue
  EXPECT_EQ(recorder.Events().size(), 0u);
}

}  // namespace
}  // namespace GlueTests
