// HTTP direct download over real files and the piece state, against the test
// HTTP server on 127.0.0.1 through the system's HTTP client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpDirect/HttpDirectDownloader.h"
#include "PiecePicker.h"
#include "RateMeasure.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "storagewrapper/Tests/PieceStateFixture.h"

using ::testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

// Checks the condition before the clock, so it runs at least once and a late success still counts.
// The condition runs on the calling thread, which lets StepUntil do its stepping inside it; one
// that blocks is not interrupted by the deadline.
bool WaitUntil(const std::function<bool()>& condition, int seconds = 60) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A session the tests steer directly. The settings a test changes mid-run are atomics and the log
// sits behind a mutex, so other threads may read or write them meanwhile. The two cookie strings
// have no such protection and are set before the first Step.
class DirectSession : public DirectDownloadSession {
 public:
  bool IsStopping() const override { return stopping.load(); }
  uint32_t DownloadRate() override { return rate.load(); }
  uint32_t GetProfile() const override { return profile.load(); }
  std::string CookieName() const override { return cookieName; }
  std::string CookieValue() const override { return cookieValue; }
  void SessionLog(const std::string& line) override {
    std::lock_guard hold(lock_);
    lines_.push_back(line);
  }
  // Hands out a copy, so the caller can walk the lines without holding the lock while more are
  // being logged.
  std::vector<std::string> Lines() const {
    std::lock_guard hold(lock_);
    return lines_;
  }
  // Matches a whole line, not a part of one, so the tests pin the exact wording of the log.
  bool Logged(const std::string& line) const {
    const std::vector<std::string> all = Lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> rate{0};
  std::atomic<uint32_t> profile{0};
  std::string cookieName;
  std::string cookieValue;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// The defaults 0 and -1 leave the server open to every piece. A range of 100 to 200, as one test
// uses, shuts out a download whose pieces are 0 to 3. Scheme, host and path are not filled in
// here.
ServerEntry Server(const std::string& url, uint32_t begin = 0, int32_t end = -1) {
  ServerEntry s;
  s.url = url;
  s.begin = begin;
  s.end = end;
  return s;
}

// One download over real files, its piece state and picker, and HTTP direct
// download with the given servers.
class HttpDirectThreads : public PieceTest::PieceStateTest {
 protected:
  // The total is a whole multiple of the piece length, so every piece has full size, and the cast
  // keeps the product in 64 bits. The downloader is built last because it takes the session,
  // wrapper, picker and measure that must already exist. A failed ASSERT leaves only this helper,
  // not the calling test.
  void Make(int32_t pieces, int32_t pieceLength, uint64_t chunkLength, std::vector<ServerEntry> servers,
            uint32_t threshold = 10485760) {
    download_ = PieceTest::MakeDownload({{"a.bin", static_cast<int64_t>(pieces) * pieceLength}}, pieceLength);
    storage_ = OpenStorage(download_);
    ASSERT_TRUE(storage_);
    Init(wrapper_, *storage_, download_, true, false);
    picker_ = std::make_unique<PiecePicker>(pieces, 4);
    measure_ = std::make_unique<RateMeasure>(20.0, 5.0);
    direct_ = std::make_unique<HttpDirectDownloader>(direct_session_, wrapper_, *picker_, measure_.get(), nullptr, 20,
                                                     pieceLength, chunkLength, pieces, threshold, std::move(servers),
                                                     nullptr);
    direct_->SetEnabled(true);
  }
  // Shutdown comes before the members go away, and the wait for zero pending requests keeps a late
  // request from running into the next test. The null check covers a test whose Make stopped
  // early.
  void TearDown() override {
    if (direct_) direct_->Shutdown();
    EXPECT_TRUE(WaitUntil([] { return Corvane::URL::PendingRequestCount() == 0; }));
  }
  // Steps as the session thread does until the condition holds.
  bool StepUntil(const std::function<bool()>& condition, int seconds = 60) {
    // Each round steps first and then tests the condition, so the result of a step is seen in the
    // same round. Step runs on the test's own thread.
    return WaitUntil(
        [&] {
          direct_->Step();
          return condition();
        },
        seconds);
  }
  // Only these pieces are candidates.
  void Prefer(std::initializer_list<int32_t> pieces) {
    for (int32_t p : pieces) picker_->AddPriority(p);
    picker_->FlushPriority();
  }

  PieceTest::Download download_;
  std::unique_ptr<Storage> storage_;
  StorageWrapper wrapper_;
  std::unique_ptr<PiecePicker> picker_;
  std::unique_ptr<RateMeasure> measure_;
  DirectSession direct_session_;
  // Declared last and therefore destroyed first, while the storage, picker, measure and session it
  // was given are still alive.
  std::unique_ptr<HttpDirectDownloader> direct_;
};

// Piece 37 with 4194304 / 262144 = 16 pieces to a file: 37 / 16 gives file 2, the remainder 5
// gives the offset 5 x 262144 = 1310720. The Range header is inclusive, so it ends at 1310720 +
// 262144 - 1 = 1572863.
TEST_F(HttpDirectThreads, PieceOfAChunkedServerComesWithItsRange) {
  constexpr int32_t kPieceLength = 262144;
  constexpr uint64_t kChunk = 4194304;
  TestSupport::HttpServer server;
  // Forty pieces make 10485760 bytes: files 0 and 1 are full and file 2 holds the last 2097152
  // bytes, pieces 32 to 39.
  Make(40, kPieceLength, kChunk, {Server(server.Url("/d"))});
  // Each file of the server holds 16 pieces.
  for (size_t file = 0; file * kChunk < download_.data.size(); ++file)
    server.SetFile("/d/" + std::to_string(file), download_.data.substr(file * kChunk, kChunk));
  direct_session_.cookieName = "session";
  direct_session_.cookieValue = "s3cr3t";
  Prefer({37});
  ASSERT_TRUE(StepUntil([&] { return wrapper_.HavePiece(37); }));
  const auto log = server.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/d/2");
  EXPECT_EQ(log[0].Header("Range").value_or(""), "bytes=1310720-1572863");
  EXPECT_THAT(log[0].Header("Cookie").value_or(""), HasSubstr("session=s3cr3t"));
  EXPECT_EQ(direct_->GetBytes(), static_cast<uint64_t>(kPieceLength));
  EXPECT_TRUE(direct_session_.Logged("DownloadURL " + server.Url("/d/2")));
  EXPECT_TRUE(direct_session_.Logged("http piece: 37"));
  EXPECT_EQ(direct_->GetCurrentServer(), server.Url("/d"));
  EXPECT_EQ(measure_->GetTotal(), kPieceLength);
  // Back to -1 once the piece is finished: no piece is in work any more.
  EXPECT_EQ(direct_->CurrentPiece(), -1);
  // Reads the piece back through the wrapper, so the test covers the stored bytes and not only the
  // flag that the piece is had.
  std::string stored(kPieceLength, '\0');
  ASSERT_TRUE(wrapper_.GetPiece(37, 0, kPieceLength, stored.data()));
  EXPECT_EQ(stored, download_.Piece(37));
}

// With the chunk length equal to the piece length each piece is a file of its own, so requests
// carry no Range. A cookie needs both name and value; here the value stays empty, so none may be
// sent.
TEST_F(HttpDirectThreads, PlainServerAndNoCookieWithoutBothParts) {
  TestSupport::HttpServer server;
  Make(8, 16384, 16384, {Server(server.Url("/p"))});
  for (int32_t i = 0; i < 8; ++i) server.SetFile("/p/" + std::to_string(i), download_.Piece(i));
  direct_session_.cookieName = "only-a-name";
  ASSERT_TRUE(StepUntil([&] { return wrapper_.GetAmountLeft() == 0; }));
  const auto log = server.Log();
  ASSERT_EQ(log.size(), 8u);
  for (const auto& r : log) {
    EXPECT_FALSE(r.Header("Range").has_value()) << r.target;
    // (The client's cookie jar may hold an earlier test's cookie for this host.)
    EXPECT_THAT(r.Header("Cookie").value_or(""), ::testing::Not(HasSubstr("only-a-name"))) << r.target;
  }
  EXPECT_EQ(direct_->GetBytes(), 8u * 16384);
  // Nothing more once every piece is had.
  for (int i = 0; i < 20; ++i) direct_->Step();
  EXPECT_EQ(server.RequestCount(), 8u);
}

// The first answer for piece 2 is corrupted and must not count as a piece. The repeat request adds
// a query so that a cache on the way cannot serve the same bad copy again.
TEST_F(HttpDirectThreads, BadCopyIsFetchedAgainPastCaches) {
  TestSupport::HttpServer server;
  Make(4, 16384, 0, {Server(server.Url("/p"))});
  for (int32_t i = 0; i < 4; ++i) server.SetFile("/p/" + std::to_string(i), download_.Piece(i));
  server.AddFault("/p/2", TestSupport::HttpFault::CorruptAt(100), 1);
  Prefer({2});
  ASSERT_TRUE(StepUntil([&] { return wrapper_.HavePiece(2); }));
  const auto log = server.LogFor("/p/2");
  // At least two entries are needed before log[1] is read below.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/p/2");
  const std::string second = log[1].target;
  ASSERT_EQ(second.rfind("/p/2?", 0), 0u) << second;
  // Drops the five characters of "/p/2?". The rest must be a shuffle of the ten digits and 26
  // letters, each used once, so sorting it gives one fixed text whatever the random order was.
  std::string query = second.substr(5);
  ASSERT_EQ(query.size(), 36u);
  std::sort(query.begin(), query.end());
  EXPECT_EQ(query, "0123456789abcdefghijklmnopqrstuvwxyz");
  // Only the good copy counts: 16384, not twice that.
  EXPECT_EQ(direct_->GetBytes(), 16384u);
}

// One 403 ends direct download for the session, not just for the piece: the extra steps send no
// second request although piece 1 is still missing.
TEST_F(HttpDirectThreads, ForbiddenStopsForTheSession) {
  TestSupport::HttpServer server;
  Make(4, 16384, 0, {Server(server.Url("/p"))});
  for (int32_t i = 0; i < 4; ++i) server.SetFile("/p/" + std::to_string(i), download_.Piece(i));
  server.AddFault("/p/1", TestSupport::HttpFault::Status(403));
  Prefer({1});
  ASSERT_TRUE(StepUntil([&] { return direct_->IsForbidden(); }));
  for (int i = 0; i < 20; ++i) direct_->Step();
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_FALSE(wrapper_.HavePiece(1));
  EXPECT_EQ(direct_->GetBytes(), 0u);
}

// Four pieces to a file put piece 5 in file 1 at offset 16384. The first answer ignores the range
// and the second is cut after 1000 bytes; each must leave the piece missing so that it is asked
// for again with the same range.
TEST_F(HttpDirectThreads, IgnoredRangeAndTruncatedBodyStoreNothing) {
  constexpr int32_t kPieceLength = 16384;
  TestSupport::HttpServer server;
  Make(8, kPieceLength, 4u * kPieceLength, {Server(server.Url("/c"))});
  server.SetFile("/c/0", download_.data.substr(0, 4u * kPieceLength));
  // File 1 runs from offset 65536 to the end, which is pieces 4 to 7.
  server.SetFile("/c/1", download_.data.substr(4u * kPieceLength));
  server.AddFault("/c/1", TestSupport::HttpFault::IgnoreRange(), 1);
  server.AddFault("/c/1", TestSupport::HttpFault::TruncateAfter(1000), 2);
  Prefer({5});
  ASSERT_TRUE(StepUntil([&] { return wrapper_.HavePiece(5); }));
  // The piece is asked for only while it is missing: neither the whole file
  // nor the cut answer was stored, the third (whole) one was, once.
  const auto log = server.LogFor("/c/1");
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) EXPECT_EQ(r.Header("Range").value_or(""), "bytes=16384-32767");
  EXPECT_EQ(direct_->GetBytes(), static_cast<uint64_t>(kPieceLength));
  // Neither failure was a bad copy: no query was added.
  EXPECT_EQ(server.LogFor("/c/1")[2].target, "/c/1");
}

// Fifteen pieces are 3932160 bytes, still under four million; the sixteenth brings 4194304 and the
// server is chosen anew. The exact request counts below therefore depend on the piece length as
// well as on the order of the servers.
TEST_F(HttpDirectThreads, AfterFourMillionBytesTheNextPieceGoesToAnotherServer) {
  constexpr int32_t kPieceLength = 262144;
  TestSupport::HttpServer a;
  TestSupport::HttpServer b;
  Make(18, kPieceLength, 0, {Server(a.Url("/p")), Server(b.Url("/p"))});
  for (int32_t i = 0; i < 18; ++i) {
    a.SetFile("/p/" + std::to_string(i), download_.Piece(i));
    b.SetFile("/p/" + std::to_string(i), download_.Piece(i));
  }
  // With 0 every shuffle of two swaps them: the first pick takes the second
  // server of the list, the next pick the other one.
  direct_->SetRandomSource([] { return 0u; });
  ASSERT_TRUE(StepUntil([&] { return wrapper_.GetAmountLeft() == 0; }));
  EXPECT_EQ(b.RequestCount(), 16u);  // 16 x 262144 = 4194304 bytes, then a new choice
  EXPECT_EQ(a.RequestCount(), 2u);
  EXPECT_EQ(direct_->GetCurrentServer(), a.Url("/p"));
  // This counter starts over with each new choice of server, so it holds just the last two pieces,
  // while GetBytes covers all 18.
  EXPECT_EQ(direct_->BytesFromServer(), 2u * kPieceLength);
  EXPECT_EQ(direct_->GetBytes(), 18u * kPieceLength);
}

// Each phase leaves one thing in the way: the rate, the switch, an empty list, then a server whose
// range misses the pieces. No phase may send a request.
TEST_F(HttpDirectThreads, NothingStartsAtTheThresholdOrWhileDisabled) {
  TestSupport::HttpServer server;
  Make(4, 16384, 0, {Server(server.Url("/p"))}, 10485760);
  for (int32_t i = 0; i < 4; ++i) server.SetFile("/p/" + std::to_string(i), download_.Piece(i));
  // Exactly the threshold already blocks; the last phase uses 10485759 to show that one byte less
  // lets a download start.
  direct_session_.rate = 10485760;
  for (int i = 0; i < 20; ++i) direct_->Step();
  direct_session_.rate = 0;
  direct_->SetEnabled(false);
  for (int i = 0; i < 20; ++i) direct_->Step();
  direct_->SetEnabled(true);
  direct_->SetServerList({});
  for (int i = 0; i < 20; ++i) direct_->Step();
  EXPECT_EQ(server.RequestCount(), 0u);
  // A server that holds none of the pieces: no request either.
  direct_->SetServerList({Server(server.Url("/p"), 100, 200)});
  for (int i = 0; i < 20; ++i) direct_->Step();
  EXPECT_EQ(server.RequestCount(), 0u);
  // With every hindrance gone a request does arrive, which proves that the zeros above came from
  // the tested conditions and not from a broken set-up.
  direct_session_.rate = 10485759;
  direct_->SetServerList({Server(server.Url("/p"))});
  ASSERT_TRUE(StepUntil([&] { return server.RequestCount() > 0; }));
}

// The server stops sending after 1000 bytes, so the transfer cannot end by itself and Shutdown has
// to end it.
TEST_F(HttpDirectThreads, ShutdownEndsAStalledTransfer) {
  TestSupport::HttpServer server;
  Make(4, 16384, 0, {Server(server.Url("/p"))});
  server.SetFile("/p/0", download_.Piece(0));
  server.AddFault("/p/0", TestSupport::HttpFault::StallAfter(1000));
  Prefer({0});
  // Waits for both sides: the request has reached the server and its callback is alive here.
  // Shutting down earlier might find nothing to end.
  ASSERT_TRUE(StepUntil([&] { return server.RequestCount() == 1 && direct_->LiveCallbacks() == 1; }));
  direct_->Shutdown();
  // Checked right after Shutdown, with no waiting: no callback may outlive the call. The stall is
  // released only afterwards, so the server cannot have helped the transfer to finish.
  EXPECT_EQ(direct_->LiveCallbacks(), 0u);
  server.ReleaseStalls();
  // A step after Shutdown must not fetch the piece either.
  direct_->Step();
  EXPECT_FALSE(wrapper_.HavePiece(0));
}

// --- Without a server ------------------------------------------------------------------

TEST(HttpDirectAddress, Forms) {
  // In begin and end, -1 means that the whole file is asked for, without a Range.
  struct Case {
    std::string server;
    uint32_t piece, pieceLength;
    uint64_t chunk;
    uint32_t expected;
    std::string url;
    int64_t begin, end;
  };
  // A trailing slash changes nothing, and a chunk length of 0 or of one piece gives a file per
  // piece. In the fifth case the expected length, not the piece length, sets the end: 7 x 262144 =
  // 1835008, plus 1000 - 1. In the last, 40000 x 131072 = 5242880000 would wrap to 947912704 in 32
  // bits.
  const Case cases[] = {
      {"http://h/d", 37, 262144, 4194304, 262144, "http://h/d/2", 1310720, 1572863},
      {"http://h/d/", 37, 262144, 4194304, 262144, "http://h/d/2", 1310720, 1572863},
      {"http://h/d", 37, 262144, 262144, 262144, "http://h/d/37", -1, -1},
      {"http://h/d", 37, 262144, 0, 262144, "http://h/d/37", -1, -1},
      {"http://h/d", 39, 262144, 4194304, 1000, "http://h/d/2", 1835008, 1836007},
      // 64-bit arithmetic: offsets past 4 GiB inside one file.
      {"http://h/d", 40000, 131072, uint64_t{1} << 33, 131072, "http://h/d/0", 5242880000, 5243011071},
  };
  for (const Case& c : cases) {
    const auto a = HttpDirectDownloader::AddressOf(c.server, c.piece, c.pieceLength, c.chunk, c.expected);
    EXPECT_EQ(a.url, c.url) << c.server << " " << c.piece;
    EXPECT_EQ(a.rangeBegin, c.begin) << c.piece;
    EXPECT_EQ(a.rangeEnd, c.end) << c.piece;
  }
}

// A downloader with no servers and no rate measure, enough for limit arithmetic that needs no
// request or step.
class HttpDirectLimits : public PieceTest::PieceStateTest {
 protected:
  void SetUp() override {
    download_ = PieceTest::MakeDownload({{"a.bin", 4 * 16384}}, 16384);
    storage_ = OpenStorage(download_);
    ASSERT_TRUE(storage_);
    Init(wrapper_, *storage_, download_, true, false);
    picker_ = std::make_unique<PiecePicker>(4, 4);
    direct_ = std::make_unique<HttpDirectDownloader>(session_, wrapper_, *picker_, nullptr, nullptr, 20, 16384, 0, 4,
                                                     10485760, std::vector<ServerEntry>{}, nullptr);
  }
  PieceTest::Download download_;
  std::unique_ptr<Storage> storage_;
  StorageWrapper wrapper_;
  std::unique_ptr<PiecePicker> picker_;
  DirectSession session_;
  std::unique_ptr<HttpDirectDownloader> direct_;
};

// The calls build on each other: the threshold left by one step is the input of the next, so their
// order matters.
TEST_F(HttpDirectLimits, LimitThresholdAndHalving) {
  HttpDirectDownloader& d = *direct_;
  EXPECT_EQ(d.Limit(), HttpDirectDownloader::kNoLimit);
  d.SetHalved(true);  // no limit: nothing changes
  EXPECT_FALSE(d.IsHalved());
  EXPECT_EQ(d.Limit(), HttpDirectDownloader::kNoLimit);
  d.SetLimit(20000000);
  EXPECT_EQ(d.Limit(), 20000000u);
  EXPECT_EQ(d.Threshold(), 10485760u);  // min(threshold, value)
  d.SetLimit(5000000);
  EXPECT_EQ(d.Threshold(), 5000000u);
  EXPECT_EQ(d.ClampThreshold(9000000), 5000000u);  // min(limit, value)
  // Also stores 3000 as the threshold, which is why halving below leaves it at min(3000, 2500000)
  // = 3000.
  EXPECT_EQ(d.ClampThreshold(3000), 3000u);
  d.SetHalved(true);
  EXPECT_TRUE(d.IsHalved());
  EXPECT_EQ(d.Limit(), 2500000u);
  EXPECT_EQ(d.Threshold(), 3000u);
  d.SetLimit(100);  // ignored while halved
  EXPECT_EQ(d.Limit(), 2500000u);
  d.SetHalved(true);  // already: no second halving
  EXPECT_EQ(d.Limit(), 2500000u);
  // Restores the limit from before the halving; the 100 offered in between has left no trace.
  d.SetHalved(false);
  EXPECT_EQ(d.Limit(), 5000000u);
  EXPECT_EQ(d.Threshold(), 3000u);  // rises again only through ClampThreshold
  // The result is min(5000000, 4000000). The old threshold of 3000 plays no part, which is how the
  // threshold can rise again.
  EXPECT_EQ(d.ClampThreshold(4000000), 4000000u);
}

}  // namespace
