// The streaming link: which pieces a report names, streamed pieces read back
// and checked, priorities, the fast hook, events waiting for the running
// state, the worker thread, and hooks, worker and steps at once.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "btsession/EventBridge.h"
#include "btsession/Tests/SessionFixture.h"

namespace {

using namespace SessionTest;

constexpr int32_t kPiece = 16384;
constexpr int kPieces = 12;

bool StreamingOn() { return true; }
int32_t BlockSize() { return kPiece; }
bool NotStreamed(Corvane::FileHandle*) { return false; }

bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A download in streaming mode over two files of twelve pieces, present at
// full length with zeros (the streaming layer's files), and a bridge whose
// worker runs on a thread the test joins.
class EventBridgeTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    content = MakeContent({{"one.bin", 5 * kPiece + 100}, {"two.bin", 7 * kPiece - 100}}, kPiece);
    for (size_t i = 0; i < content.files.size(); ++i)
      TestSupport::WriteHostFile(Host("C:\\dl\\Game\\" + content.files[i].first),
                                 std::string(static_cast<size_t>(content.files[i].second), '\0'));
    response = MakeResponse(content);
    response.alignmentLength = kPiece;
    config.streamingMode = true;
    EventBridge& bridge = EventBridge::Instance();
    bridge.ResetLastPiecesForTesting();
    bridge.SetRegisterHooksForTesting(false);
    bridge.SetThreadStarterForTesting([this](void (*procedure)(void*), void* argument) {
      if (!startWorker) return false;
      worker = std::thread(procedure, argument);
      return true;
    });
  }
  void TearDown() override {
    SessionFixture::TearDown();  // detaches
    if (worker.joinable()) worker.join();
    EventBridge::Instance().SetThreadStarterForTesting(nullptr);
    EventBridge::Instance().SetRegisterHooksForTesting(true);
  }

  uint32_t Start() {
    Make();
    Storage::StreamingQueries q;
    q.isInitialized = &StreamingOn;
    q.blockSize = &BlockSize;
    q.isStreamedFile = &NotStreamed;
    session->SetStorageQueriesForTesting(q);
    return Init(response);
  }

  // What the streaming layer does: the bytes of a piece range go to disk.
  void Store(int32_t first, int32_t last, char flip = 0) {
    const int64_t begin = int64_t{first} * kPiece;
    const int64_t end = std::min<int64_t>(int64_t{last + 1} * kPiece, static_cast<int64_t>(content.data.size()));
    std::string bytes = content.data.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
    if (flip) bytes[bytes.size() / 2] ^= flip;
    ASSERT_TRUE(session->GetStorage()->Write(begin, bytes.data(), static_cast<int32_t>(bytes.size())));
  }

  std::vector<int32_t> Had() {
    std::vector<int32_t> had;
    for (int32_t p = 0; p < kPieces; ++p)
      if (session->GetStorageWrapper()->HavePiece(p)) had.push_back(p);
    return had;
  }

  Corvane::FileHandle* HandleOf(const std::string& name) {
    for (const auto& [path, record] : session->GetStorage()->Records())
      if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0)
        return record.handle;
    return nullptr;
  }

  Content content;
  ResponseInfo response;
  bool startWorker = true;
  std::thread worker;
};

TEST_F(EventBridgeTest, DataEventsHandOnEachPieceOnceTheNextOneIsNamed) {
  ASSERT_EQ(Start(), BtSession::kReady);
  Store(0, kPieces - 1);
  // Pieces 4 to 7: 4, 5 and 6; 7 waits for a report that names another piece.
  session->OnStreamingEvent({1, 4 * kPiece, 4 * kPiece});
  EXPECT_EQ(Had(), (std::vector<int32_t>{4, 5, 6}));
  // Two reports inside one piece name nothing new.
  session->OnStreamingEvent({1, 7 * kPiece + 10, 100});
  session->OnStreamingEvent({1, 7 * kPiece + 500, 100});
  EXPECT_EQ(Had(), (std::vector<int32_t>{4, 5, 6}));
  session->OnStreamingEvent({1, 9 * kPiece, 10});
  EXPECT_EQ(Had(), (std::vector<int32_t>{4, 5, 6, 7}));
  EXPECT_EQ(session->StreamedBytes(), 4u * kPiece);
  EXPECT_EQ(session->GetPicker()->PiecesComplete(), 4);
}

TEST_F(EventBridgeTest, APieceStoredWrongIsNotTakenNorCountedBad) {
  ASSERT_EQ(Start(), BtSession::kReady);
  Store(0, kPieces - 1);
  Store(2, 2, 0x40);  // one byte changed, as a server without block digests could deliver
  session->OnStreamingEvent({1, 1 * kPiece, 3 * kPiece});
  session->OnStreamingEvent({1, 8 * kPiece, 1});
  EXPECT_EQ(Had(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(session->GetStorageWrapper()->FailCount(2), 0);
  EXPECT_FALSE(session->GetStorageWrapper()->RestartRequested());
  // Another source delivers it later.
  Store(2, 2);
  session->OnStreamingEvent({1, 2 * kPiece, 1});
  session->OnStreamingEvent({1, 9 * kPiece, 1});
  EXPECT_EQ(Had(), (std::vector<int32_t>{1, 2, 3, 8}));
}

TEST_F(EventBridgeTest, RequestEventsRaisePriorityOfMissingPiecesOnly) {
  ASSERT_EQ(Start(), BtSession::kReady);
  Store(3, 3);
  session->OnStreamingEvent({1, 3 * kPiece, 1});
  session->OnStreamingEvent({1, 10 * kPiece, 1});
  ASSERT_EQ(Had(), std::vector<int32_t>{3});
  session->OnStreamingEvent({0, 2 * kPiece, 3 * kPiece});  // 2, 3; 4 pending
  session->OnStreamingEvent({0, 6 * kPiece, 1});           // 4
  EXPECT_EQ(session->GetPicker()->PendingPriority(), (std::vector<int32_t>{2, 4}));
  session->FlushStreamingPriority();
  EXPECT_TRUE(session->GetPicker()->PendingPriority().empty());
  const std::vector<int32_t>& priority = session->GetPicker()->PriorityList();
  EXPECT_NE(std::find(priority.begin(), priority.end(), 2), priority.end());
  EXPECT_NE(std::find(priority.begin(), priority.end(), 4), priority.end());
}

TEST_F(EventBridgeTest, FastHookAbove5000) {
  ASSERT_EQ(Start(), BtSession::kReady);
  ASSERT_TRUE(EventBridge::Instance().IsAttached());
  for (uint32_t rate : {5001u, 5000u}) {
    session->Status().downloadRate = rate;
    session->PublishStatus();
    EXPECT_EQ(EventBridge::IsPeerDownloadFast(), rate > 5000) << rate;
  }
}

TEST_F(EventBridgeTest, ASecondDownloadCannotAttach) {
  ASSERT_EQ(Start(), BtSession::kReady);
  BtSession other(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(EventBridge::Instance().Attach(&other));
}

TEST_F(EventBridgeTest, NoWorkerThreadFailsTheStart) {
  startWorker = false;
  EXPECT_EQ(Start(), BtSession::kFailed);
  EXPECT_EQ(session->GetErrorCode(), 4u);
  EXPECT_TRUE(Logged("could not create the thread for streaming"));
  EXPECT_FALSE(EventBridge::Instance().IsAttached());
  session->Shutdown();  // does not wait for a worker
}

TEST_F(EventBridgeTest, EventsWaitForTheRunningState) {
  ASSERT_EQ(Start(), BtSession::kReady);
  Store(0, kPieces - 1);
  // Back to initialising for the worker.
  session->Status().state = DownloadStatus::kInitializing;
  session->PublishStatus();
  Corvane::FileHandle* two = HandleOf("two.bin");
  ASSERT_NE(two, nullptr);
  // two.bin begins 100 bytes into piece 5.
  EventBridge::OnStreamingData(two, 0, 3 * kPiece);  // pieces 5 to 8
  EventBridge::OnStreamingData(two, 4 * kPiece, 1);  // piece 9
  EventBridge::OnStreamingData(nullptr, 0, 10);      // none of ours: dropped
  EXPECT_EQ(EventBridge::Instance().QueuedForTesting(), 2u);
  EXPECT_TRUE(Had().empty());
  {
    Corvane::ScopedLock hold(session->StepLock());
    session->Status().state = DownloadStatus::kRunning;
    session->PublishStatus();
  }
  ASSERT_TRUE(WaitFor([&] {
    Corvane::ScopedLock hold(session->StepLock());
    return Had().size() == 4;
  }));
  EXPECT_EQ(Had(), (std::vector<int32_t>{5, 6, 7, 8}));
}

TEST_F(EventBridgeTest, AStoppingDownloadDropsEvents) {
  ASSERT_EQ(Start(), BtSession::kReady);
  stop = 1;
  EventBridge::OnStreamingData(HandleOf("one.bin"), 0, 100);
  EXPECT_EQ(EventBridge::Instance().QueuedForTesting(), 0u);
  stop = 0;
}

// Hooks from two streaming threads, the worker and the session's steps at
// once; every piece comes in exactly once.
class EventBridgeThreads : public EventBridgeTest {};

TEST_F(EventBridgeThreads, HooksWorkerAndSteps) {
  ASSERT_EQ(Start(), BtSession::kReady);
  Store(0, kPieces - 1);
  Corvane::FileHandle* one = HandleOf("one.bin");
  Corvane::FileHandle* two = HandleOf("two.bin");
  std::atomic<bool> done{false};
  auto streamer = [&](Corvane::FileHandle* file, int64_t size) {
    for (int round = 0; round < 50 && !done.load(); ++round) {
      for (int64_t at = 0; at < size; at += 5000) {
        EventBridge::OnStreamingRequest(file, at, 5000);
        EventBridge::OnStreamingData(file, at, 5000);
      }
    }
  };
  std::thread a(streamer, one, content.files[0].second);
  std::thread b(streamer, two, content.files[1].second);
  // The last piece of each kind stays pending: a final report past the end
  // of what was named hands the rest on.
  const bool all = WaitFor([&] {
    {
      Corvane::ScopedLock hold(session->StepLock());
      session->Step();
      if (session->GetStorageWrapper()->GetAmountLeft() == 0) return true;
    }
    EventBridge::OnStreamingData(one, 0, 1);
    return false;
  });
  done = true;
  a.join();
  b.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(session->GetStatus().state, DownloadStatus::kComplete);
  EXPECT_EQ(session->StreamedBytes(), static_cast<uint64_t>(content.data.size()));
}

}  // namespace
