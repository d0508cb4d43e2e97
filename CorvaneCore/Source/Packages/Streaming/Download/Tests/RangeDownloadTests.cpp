/*
 * Exercises range downloads from the layout arithmetic up to whole fetches. The layout tests call
 * AlignToBlocks, PlanPieces and UnpackBlocks directly with hand-computed offsets. The fetch tests
 * go through StreamingTransport::Fetch against a local HTTP server whose faults damage, delay or
 * cut answers, or against a raw socket server for scripted headers. They judge a fetch by its
 * return value, the bytes left in a prefilled buffer, the messages on the error chain and the
 * requests the server logged. Settings and the error chain outlive a single fetch, so the fixture
 * resets them and a test clears the chain before it checks for new messages.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "Corvane/Sys/ErrorContext.h"
#include "Corvane/Sys/File.h"
#include "Download/RangeDownload.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/StreamingLayout/StreamingLayout.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;
using namespace Corvane::Streaming;
using Manifests::TransportItem;
using TestSupport::HttpFault;
using TestSupport::HttpServer;
namespace Layout = TestSupport::StreamingLayout;

namespace {

// Walks the chain from its head and inserts at the front, so the result runs in reverse chain
// order: a chain A, B, C gives C, B, A. back() is therefore the record nearest the head, the same
// one LastCode reads. The vector is empty when no record has the range-download category, so
// back() needs a failure to have been reported first.
std::vector<std::string> Messages() {
  std::vector<std::string> out;
  for (ErrorRecord* r = ErrorContext::GetChain(); r; r = r->next) {
    if (r->category == kErrorCategoryRangeDownload) out.insert(out.begin(), r->message);
  }
  return out;
}

// Stops at the first record of the category from the chain's head, which is the one whose text is
// Messages().back(). Gives -1 when there is none.
int32_t LastCode() {
  for (ErrorRecord* r = ErrorContext::GetChain(); r; r = r->next) {
    if (r->category == kErrorCategoryRangeDownload) return r->code;
  }
  return -1;
}

// Takes sizes unchecked, so the refusal tests can build transports that PlanPieces must reject.
TransportItem MakeTransport(int32_t md5Size, int32_t splitSize) {
  TransportItem t("t");
  t.md5Size = md5Size;
  t.splitSize = splitSize;
  return t;
}

// Gives a test its own server, an empty error chain and quick retries, and records the time-out of
// each attempt in order. Tests that change the settings start from GetTransportSettings, which
// keeps the attempt hook installed here.
class RangeDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    URL::SetUseSystemProxy(false);
    ErrorContext::SetChain(nullptr);
    TransportSettings settings;
    // Half the default time-out, yet ample for a local answer. Tests that want a time-out lower it
    // themselves.
    settings.timeoutMs = 5000;
    settings.retrySleepMs = 1;
    // The hook captures this fixture, while the settings holding it are process-wide. TearDown has
    // to replace them, or a later download would call into a destroyed object.
    settings.onAttempt = [this](const std::string& url, int, uint32_t ms) {
      std::lock_guard hold(lock_);
      attempts_.emplace_back(url, ms);
    };
    SetTransportSettings(settings);
  }
  // Restores the defaults and so drops the hook before the fixture's members are destroyed.
  void TearDown() override { SetTransportSettings({}); }

  // Serves data in its layout at /f.bin.<k> and returns a record for it.
  DownloadRecord Serve(const std::string& data, const TransportItem* t, int32_t maxRetry = 3) {
    // The record gets the address without a part number. For a split transport the download
    // appends ".0", ".1" and so on itself.
    if (t) {
      Layout::Serve(server_, "/f.bin", data, t->md5Size, t->splitSize);
    } else {
      server_.SetFile("/f.bin", data);
    }
    // The record keeps the pointer t, so the transport must outlive the fetches made with it.
    return DownloadRecord{t, server_.Url("/f.bin"), maxRetry};
  }
  // Fills the buffer with 0xEE first, so a test can tell bytes the download wrote from bytes it
  // left alone. The file size passed on is data.size(), so data must have the size the file is
  // meant to have even where its content plays no part.
  bool Fetch(const DownloadRecord& r, const std::string& data, int64_t offset, uint32_t length, std::string* got,
             char sentinel = '\xEE') {
    got->assign(length, sentinel);
    return StreamingTransport::Fetch(r, got->data(), static_cast<int64_t>(data.size()), offset, length);
  }
  // Copies the time-outs out under the lock, in the order the attempts started, across all pieces
  // and fetches since attempts_ was last cleared.
  std::vector<uint32_t> Timeouts() {
    std::lock_guard hold(lock_);
    std::vector<uint32_t> out;
    for (auto& [url, ms] : attempts_) out.push_back(ms);
    return out;
  }

  HttpServer server_;
  // Guards attempts_, which the settings' hook fills during a download.
  std::mutex lock_;
  std::vector<std::pair<std::string, uint32_t>> attempts_;
};

// A block of m data bytes takes m + 32 stored bytes, so the server range starts at (first / m) *
// (m + 32) and skip is first % m. The end is that of the block holding last, cut at the end of the
// stored file. In the last row 100000 bytes make 7 blocks, 6 full and one of 1696 bytes, hence 7
// trailers.
TEST(RangeLayout, AlignToBlocks) {
  struct Case {
    int64_t first, last;
    int32_t m;
    int64_t fileSize;
    int64_t serverFirst, serverLast, skip;
  } cases[] = {
      {1500, 2499, 1000, 10000, 1032, 3095, 500},  // blocks 1 and 2 with their trailers
      {0, 0, 1000, 10000, 0, 1031, 0},
      {999, 1000, 1000, 10000, 999 - 999, 2063, 999},
      {2400, 2499, 1000, 2500, 2064, 2595, 400},  // the short last block ends the stored file
      {0, 99999, 16384, 100000, 0, 100000 + 7 * 32 - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    int64_t f, l, s;
    ASSERT_TRUE(StreamingTransport::AlignToBlocks(c.first, c.last, c.m, c.fileSize, &f, &l, &s));
    EXPECT_EQ(f, c.serverFirst);
    EXPECT_EQ(l, c.serverLast);
    EXPECT_EQ(s, c.skip);
  }
  int64_t f, l, s;
  // A block size of 0 would leave nothing to divide by, and byte 100 lies one past the end of a
  // file of 100 bytes. Both are refused.
  EXPECT_FALSE(StreamingTransport::AlignToBlocks(0, 10, 0, 100, &f, &l, &s));
  EXPECT_FALSE(StreamingTransport::AlignToBlocks(100, 110, 10, 100, &f, &l, &s));
}

// Data bytes 3500-4499 lie in blocks 3 and 4. Block 3 is the last of part 0 and starts at 3 * 1032
// = 3096; block 4 opens part 1 at 0. Offsets count from the start of the part, not of the file.
TEST(RangeLayout, PiecesStraddlingParts) {
  TransportItem t = MakeTransport(1000, 4000);  // parts of 4128 stored bytes
  DownloadRecord r{&t, "http://h/f", 5};
  std::vector<DownloadPiece> pieces;
  int64_t skip;
  const char* reason = nullptr;
  ASSERT_TRUE(StreamingTransport::PlanPieces(r, 10500, 3500, 1000, &pieces, &skip, &reason));
  ASSERT_EQ(pieces.size(), 2u);
  // The skip concerns the first piece alone: 3500 is 500 bytes into block 3, which leaves 500
  // bytes to copy there. The second piece copies from its first data byte.
  EXPECT_EQ(skip, 500);
  EXPECT_EQ(pieces[0].url, "http://h/f.0");
  EXPECT_EQ(pieces[0].first, 3096);
  EXPECT_EQ(pieces[0].last, 4127);
  EXPECT_EQ(pieces[0].copyLength, 500u);
  EXPECT_EQ(pieces[1].url, "http://h/f.1");
  EXPECT_EQ(pieces[1].first, 0);
  EXPECT_EQ(pieces[1].last, 1031);
  EXPECT_EQ(pieces[1].copyLength, 500u);
  // The whole file: three parts, the last one short.
  ASSERT_TRUE(StreamingTransport::PlanPieces(r, 10500, 0, 10500, &pieces, &skip, &reason));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].first, 0);
  // 10500 bytes make 11 blocks, so 10852 bytes are stored. The two full parts take 8256 of them
  // and leave 2596, which puts the last offset at 2595.
  EXPECT_EQ(pieces[2].last, 10500 + 11 * 32 - 2 * 4128 - 1);
  EXPECT_EQ(pieces[0].copyLength + pieces[1].copyLength + pieces[2].copyLength, 10500u);
  // Refusals.
  EXPECT_FALSE(StreamingTransport::PlanPieces(r, 10500, 10000, 501, &pieces, &skip, &reason));
  EXPECT_STREQ(reason, "Range outside the file");
  // 4500 is not a whole number of 1000-byte blocks, so a block would straddle two parts. A split
  // size of 0 is valid by itself; in the pair (0, 0) it is the block size that is refused.
  for (TransportItem bad : {MakeTransport(0, 4000), MakeTransport(1000, -4000), MakeTransport(-1, 4000),
                            MakeTransport(1000, 4500), MakeTransport(0, 0), MakeTransport(1000, -1)}) {
    DownloadRecord b{&bad, "http://h/f", 5};
    EXPECT_FALSE(StreamingTransport::PlanPieces(b, 10500, 0, 10, &pieces, &skip, &reason));
    EXPECT_STREQ(reason, "Transport has an invalid md5size or splitsize");
  }
}

// With no parts, offsets count from the start of the whole stored file, so a range crossing byte
// 4000 would not be divided.
TEST(RangeLayout, SplitSizeZeroIsOneUnsplitPart) {
  TransportItem t = MakeTransport(1000, 0);
  DownloadRecord r{&t, "http://h/f", 5};
  std::vector<DownloadPiece> pieces;
  int64_t skip = 0;
  const char* reason = nullptr;
  // Data bytes 1500-2499 of a file of 10500: blocks 1 and 2 from the address
  // itself, no part number.
  ASSERT_TRUE(StreamingTransport::PlanPieces(r, 10500, 1500, 1000, &pieces, &skip, &reason));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].url, "http://h/f");
  EXPECT_EQ(pieces[0].first, 1032);
  EXPECT_EQ(pieces[0].last, 3000 + 3 * 32 - 1);
  EXPECT_EQ(pieces[0].copyLength, 1000u);
  EXPECT_EQ(skip, 500);
  // The whole file, its last block short.
  ASSERT_TRUE(StreamingTransport::PlanPieces(r, 10500, 0, 10500, &pieces, &skip, &reason));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].first, 0);
  // 10500 data bytes and 11 trailers give 10852 stored bytes, the last at offset 10851.
  EXPECT_EQ(pieces[0].last, 10500 + 11 * 32 - 1);
  EXPECT_EQ(pieces[0].copyLength, 10500u);
}

// 2500 bytes in blocks of 1000 pack into 2596: two blocks of 1032 and a last one of 500 + 32. The
// block boundaries follow from the length of the received bytes, so adding or removing a byte at
// the end is as fatal as changing one.
TEST(RangeLayout, UnpackBlocks) {
  std::string data = Layout::Data(2500);
  std::string packed = Layout::Pack(data, 1000);
  std::string out;
  ASSERT_TRUE(StreamingTransport::UnpackBlocks(out, packed, 1000, 0, static_cast<int64_t>(packed.size()) - 1));
  EXPECT_EQ(out, data);
  EXPECT_FALSE(StreamingTransport::UnpackBlocks(out, "", 1000, 0, 0));
  // A trailer in capitals is still the same digest.
  std::string upper = packed;
  // The trailer of block 0 occupies stored bytes 1000-1031. toupper leaves the decimal digits as
  // they are and changes only a-f.
  for (int64_t i = Layout::TrailerOffset(0, 1000, 2500); i < Layout::TrailerOffset(0, 1000, 2500) + 32; ++i) {
    upper[i] = static_cast<char>(toupper(upper[i]));
  }
  EXPECT_TRUE(StreamingTransport::UnpackBlocks(out, upper, 1000, 0, 0));
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"data byte", [](std::string& p) { p[10] ^= 1; }},
      {"trailer digit", [](std::string& p) { p[Layout::TrailerOffset(1, 1000, 2500) + 5] ^= 1; }},
      {"trailer not hexadecimal", [](std::string& p) { p[Layout::TrailerOffset(2, 1000, 2500)] = 'g'; }},
      {"short last trailer", [](std::string& p) { p.resize(p.size() - 1); }},
      {"trailer without data", [](std::string& p) { p.resize(2 * 1032 + 32); }},
      {"surplus byte", [](std::string& p) { p.push_back('0'); }},
  };
  // Each case damages a fresh copy of the packed bytes, so the refusals are independent. "Trailer
  // without data" keeps two whole blocks and 32 more bytes: enough for a trailer, with no data
  // byte before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = packed;
    c.damage(damaged);
    EXPECT_FALSE(StreamingTransport::UnpackBlocks(out, damaged, 1000, 0, 0));
  }
}

// Compares fetched bytes with the source for ranges picked at the edges of blocks, parts and the
// file, then for 25 random ranges per layout. The data and the generator take their seeds from a
// counter, so the ranges repeat from run to run with the same library.
TEST_F(RangeDownload, EveryByteEqualsTheOriginal) {
  struct Config {
    int32_t m, split;
    size_t size;
  } configs[] = {
      {1000, 4000, 10500},     // short last block of 500 bytes
      {1000, 1000, 3001},      // one block per part, a last block of 1 byte
      {16384, 32768, 100000},  // short last block of 1696 bytes
      {16384, 16384 * 4, 16384 * 5},
  };
  uint32_t seed = 1;
  for (const Config& c : configs) {
    SCOPED_TRACE(std::to_string(c.m) + "/" + std::to_string(c.split) + "/" + std::to_string(c.size));
    TransportItem t = MakeTransport(c.m, c.split);
    std::string data = Layout::Data(c.size, seed++);
    DownloadRecord r = Serve(data, &t);
    int64_t n = static_cast<int64_t>(c.size);
    // Besides the whole file and its first and last byte, these cross a block boundary (m - 1, two
    // bytes), cross a part boundary (split - 10, twenty bytes), start exactly on a part, and end
    // with the file. In the layout of 3001 bytes the last range is 2501-3000 and takes in the
    // final one-byte block.
    std::vector<std::pair<int64_t, int64_t>> ranges = {
        {0, n}, {0, 1}, {n - 1, 1}, {c.m - 1, 2}, {c.split - 10, 20}, {c.split, c.m}, {n - c.m / 2, c.m / 2}};
    std::mt19937 rng(seed);
    for (int i = 0; i < 25; ++i) {
      int64_t offset = std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
      // The length is kept inside the file and to at most three parts' worth of data, which can
      // touch four parts when the offset is not at a part's start.
      int64_t length = std::uniform_int_distribution<int64_t>(1, std::min<int64_t>(n - offset, 3 * c.split))(rng);
      ranges.emplace_back(offset, length);
    }
    for (auto [offset, length] : ranges) {
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
      std::string got;
      // The streamed text is evaluated only if the assertion fails. On success the list is empty,
      // and back() must not be called on it.
      ASSERT_TRUE(Fetch(r, data, offset, static_cast<uint32_t>(length), &got)) << Messages().back();
      ASSERT_TRUE(got == data.substr(offset, length));
    }
  }
  EXPECT_TRUE(Messages().empty());
}

// Checks on the wire what PiecesStraddlingParts checks in the plan: bytes 3500-4499 become one
// request for the end of part 0 and one for the start of part 1, in that order.
TEST_F(RangeDownload, RequestsAskForAlignedServerRanges) {
  TransportItem t = MakeTransport(1000, 4000);
  std::string data = Layout::Data(10500);
  DownloadRecord r = Serve(data, &t);
  std::string got;
  ASSERT_TRUE(Fetch(r, data, 3500, 1000, &got));
  EXPECT_EQ(got, data.substr(3500, 1000));
  std::vector<TestSupport::HttpLoggedRequest> log = server_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/f.bin.0");
  EXPECT_EQ(log[0].Header("Range"), "bytes=3096-4127");
  EXPECT_EQ(log[1].target, "/f.bin.1");
  EXPECT_EQ(log[1].Header("Range"), "bytes=0-1031");
}

TEST_F(RangeDownload, CorruptBlocksAreNeverReturned) {
  TransportItem t = MakeTransport(1000, 4000);
  std::string data = Layout::Data(10500);
  // Two attempts: enough for the retry in the second half, and few enough to count in the first.
  DownloadRecord r = Serve(data, &t, 2);
  // The trailer of block 1 lies in part 0; the range asks for blocks 1 and 2.
  int64_t part, at;
  Layout::Locate(Layout::TrailerOffset(1, 1000, 10500) + 3, 1000, 4000, &part, &at);
  ASSERT_EQ(part, 0);
  // The damaged character is at stored offset 1032 + 1000 + 3 = 2035. The request for blocks 1 and
  // 2 starts at 1032, so it is byte 1003 of the answer.
  server_.AddFault("/f.bin.0", HttpFault::CorruptAt(at - 1032));  // offsets count from the range start
  std::string got;
  EXPECT_FALSE(Fetch(r, data, 1500, 1000, &got));
  // The sentinel is still there: a failed check leaves the caller's buffer untouched.
  EXPECT_EQ(got, std::string(1000, '\xEE'));
  EXPECT_EQ(Messages().back(), "MD5 check failed - " + r.url + ".0");
  EXPECT_EQ(server_.LogFor("/f.bin.0").size(), 2u);  // maxRetry attempts, no pause needed

  // A data byte spoiled in the first answer only: the retry delivers.
  server_.ClearFaults();
  // The last argument picks one request to that path, counted from 1 over the log so far. Taking
  // the log size plus 1 hits the next request, so the attempt after it gets an undamaged answer.
  server_.AddFault("/f.bin.1", HttpFault::CorruptAt(7), server_.LogFor("/f.bin.1").size() + 1);
  ErrorContext::SetChain(nullptr);
  ASSERT_TRUE(Fetch(r, data, 4100, 2000, &got));
  EXPECT_EQ(got, data.substr(4100, 2000));
  EXPECT_TRUE(Messages().empty());
}

// Blocks are checked as their bytes arrive: a flipped byte anywhere (data,
// trailer, the short last block, the very last trailer character) fails the
// piece, and nothing reaches the caller's buffer.
TEST_F(RangeDownload, InFlightChecksRefuseEveryDamagedByte) {
  // With a split size of 0 the whole file is one piece, so one bad byte must hold back all 3500
  // bytes, including blocks that already passed their check.
  TransportItem t = MakeTransport(1000, 0);
  const std::string data = Layout::Data(3500);
  DownloadRecord r = Serve(data, &t, 1);
  const int64_t stored = Layout::StoredSize(3500, 1000);
  // The offsets cover the first and last data byte and the first and last trailer character of
  // block 0, then the last data byte (3595), the first trailer character (3596) and the last one
  // (3627) of the short block 3.
  for (int64_t at : {int64_t{0}, int64_t{999}, int64_t{1000}, int64_t{1031}, Layout::TrailerOffset(3, 1000, 3500) - 1,
                     Layout::TrailerOffset(3, 1000, 3500), stored - 1}) {
    SCOPED_TRACE(at);
    server_.ClearFaults();
    server_.AddFault("/f.bin", HttpFault::CorruptAt(at));
    ErrorContext::SetChain(nullptr);
    std::string got;
    EXPECT_FALSE(Fetch(r, data, 0, 3500, &got));
    EXPECT_EQ(got, std::string(3500, '\xEE'));
    EXPECT_EQ(Messages().back(), "MD5 check failed - " + r.url);
  }
  server_.ClearFaults();
  std::string got;
  ASSERT_TRUE(Fetch(r, data, 0, 3500, &got));
  EXPECT_EQ(got, data);
}

TEST_F(RangeDownload, SurplusBytesAreCutOff) {
  TransportItem t = MakeTransport(1000, 4000);
  std::string data = Layout::Data(10500);
  DownloadRecord r = Serve(data, &t);
  server_.AddFault("/f.bin.0", HttpFault::Surplus(500));
  std::string got;
  // Bytes 100-3099 reach into block 3, so the request covers the whole of part 0. The surplus
  // comes after its last trailer and must neither fail the check nor reach the buffer.
  ASSERT_TRUE(Fetch(r, data, 100, 3000, &got)) << Messages().back();
  EXPECT_EQ(got, data.substr(100, 3000));
  // Without a transport as well. The surplus left on a kept-alive
  // connection can spoil the next request on it; the retry recovers.
  server_.SetFile("/plain.bin", data);
  server_.AddFault("/plain.bin", HttpFault::Surplus(64));
  // Two attempts are needed here, since the first may be lost to leftover bytes on the connection.
  DownloadRecord plain{nullptr, server_.Url("/plain.bin"), 2};
  for (int64_t offset : {10000, 20, 5000}) {
    ASSERT_TRUE(Fetch(plain, data, offset, 500, &got)) << Messages().back();
    EXPECT_EQ(got, data.substr(offset, 500));
  }
}

// A 206 that starts where asked and runs past the end: the range is taken,
// the rest cancelled, no attempt repeated.
TEST_F(RangeDownload, LongerRangeAnswerIsTakenOnce) {
  TransportItem t = MakeTransport(1000, 4000);
  std::string data = Layout::Data(10500);
  DownloadRecord r = Serve(data, &t);
  server_.AddFault("/f.bin.0", HttpFault::LongerRange(700));
  server_.AddFault("/f.bin.1", HttpFault::LongerRange(100000));  // to the end of the part
  std::string got;
  ASSERT_TRUE(Fetch(r, data, 1500, 4000, &got)) << Messages().back();
  EXPECT_EQ(got, data.substr(1500, 4000));
  // The record allows three attempts, so success alone would not show that the first answer was
  // taken; the request counts do.
  EXPECT_EQ(server_.LogFor("/f.bin.0").size(), 1u);
  EXPECT_EQ(server_.LogFor("/f.bin.1").size(), 1u);
  EXPECT_TRUE(Messages().empty());
  // Without a transport, and the next requests on the same server still
  // read the right bytes (the cancelled answer's rest is never taken for
  // them).
  server_.SetFile("/plain.bin", data);
  server_.AddFault("/plain.bin", HttpFault::LongerRange(3000));
  // A single attempt, so a retry cannot hide a request spoiled by the rest of a cancelled answer.
  // The three fetches must make exactly three requests.
  DownloadRecord plain{nullptr, server_.Url("/plain.bin"), 1};
  for (int64_t offset : {100, 5000, 20}) {
    ASSERT_TRUE(Fetch(plain, data, offset, 500, &got)) << Messages().back();
    EXPECT_EQ(got, data.substr(offset, 500));
  }
  EXPECT_EQ(server_.LogFor("/plain.bin").size(), 3u);
}

TEST_F(RangeDownload, IgnoredRangeIsRefused) {
  std::string data = Layout::Data(5000);
  DownloadRecord plain = Serve(data, nullptr, 2);
  server_.AddFault("/f.bin", HttpFault::IgnoreRange());
  std::string got;
  // An answer holding the whole file begins with byte 0. Copying its first 100 bytes as bytes
  // 1000-1099 would look like success with wrong data, and a plain file has no MD5 to catch it.
  EXPECT_FALSE(Fetch(plain, data, 1000, 100, &got));
  EXPECT_EQ(got, std::string(100, '\xEE'));  // not the file's first bytes
  EXPECT_EQ(Messages().back(), "Server did not answer with the range asked for - " + plain.url);
  EXPECT_EQ(server_.LogFor("/f.bin").size(), 2u);

  TransportItem t = MakeTransport(1000, 4000);
  Layout::Serve(server_, "/g.bin", data, 1000, 4000);
  // The same refusal with a transport, whose request is for stored bytes 1032-2063.
  server_.AddFault("/g.bin.0", HttpFault::IgnoreRange());
  DownloadRecord packed{&t, server_.Url("/g.bin"), 1};
  EXPECT_FALSE(Fetch(packed, data, 1000, 100, &got));
  EXPECT_EQ(got, std::string(100, '\xEE'));
}

// A server that answers every request with the same scripted bytes and
// closes, for answers the test server will not give.
class RawServer {
 public:
  // Binds to port 0 so the system picks a free one, then reads it back with getsockname. The
  // socket listens before the thread starts, so a client connecting right after construction waits
  // in the queue instead of being refused.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("raw server");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The flag comes first, then the join, and the listening socket is closed last, when Run no
  // longer uses it. An idle Run sees the flag within about 20 ms; one still serving a client
  // returns only after that client has closed its side.
  ~RawServer() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Requests() const { return requests_.load(); }

 private:
  // Serves one connection at a time, with one answer per connection. The request is read up to its
  // blank line but not interpreted, so the answer is the same whatever range was asked for.
  void Run() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = recv(c, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      // Counted before the answer goes out, so a client that has its answer finds the request
      // already in Requests().
      requests_.fetch_add(1);
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      // Ends the sending side, then reads until the client closes. Closing at once with unread
      // bytes could reset the connection and cost the client the end of the answer. MSG_NOSIGNAL
      // above keeps a client that has already hung up from raising SIGPIPE.
      shutdown(c, SHUT_WR);
      while (recv(c, buffer, sizeof buffer, 0) > 0) {
      }
      close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST_F(RangeDownload, ContentRangeMustMatch) {
  // The body differs from the 'a' bytes used for the file size, so a match shows the bytes came
  // from the answer.
  const std::string body(300, 'z');
  // Content-Length and the body agree with each other in these answers. The disagreement in the
  // last row is between them and Content-Range: 1000-1299 names 300 bytes while 100 are announced.
  auto answer = [&](const std::string& range, size_t length) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(length) + "\r\n" + range +
           "Connection: close\r\n\r\n" + body.substr(0, length);
  };
  // Every row asks for bytes 1000-1099.
  struct Case {
    const char* name;
    std::string header;
    size_t length;
    bool ok;
  } cases[] = {
      {"matching", "Content-Range: bytes 1000-1099/5000\r\n", 100, true},
      {"other bytes of the same length", "Content-Range: bytes 0-99/5000\r\n", 100, false},
      {"unknown total", "Content-Range: bytes 1000-1099/*\r\n", 100, true},
      {"none", "", 100, false},
      {"not parseable", "Content-Range: bytes 1000+1099/5000\r\n", 100, false},
      {"runs past the end", "Content-Range: bytes 1000-1299/5000\r\n", 300, true},
      {"ends before the end", "Content-Range: bytes 1000-1049/5000\r\n", 50, false},
      {"starts before and covers", "Content-Range: bytes 900-1199/5000\r\n", 300, false},
      {"starts after", "Content-Range: bytes 1001-1100/5000\r\n", 100, false},
      {"length disagrees with the range", "Content-Range: bytes 1000-1299/5000\r\n", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorContext::SetChain(nullptr);
    // A new server per row starts its request count at 0. With two attempts allowed, an accepted
    // answer must show 1 request and a refused one 2.
    RawServer raw(answer(c.header, c.length));
    DownloadRecord r{nullptr, raw.Url("/x.bin"), 2};
    std::string got;
    std::string data(5000, 'a');
    EXPECT_EQ(Fetch(r, data, 1000, 100, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, body.substr(0, 100));
      EXPECT_EQ(raw.Requests(), 1);
    } else {
      EXPECT_EQ(got, std::string(100, '\xEE'));
      EXPECT_EQ(Messages().back(), "Server did not answer with the range asked for - " + r.url);
      EXPECT_EQ(raw.Requests(), 2);
    }
  }
}

// A missing file is asked for again like any other failure, so the request count equals maxRetry,
// with values below 1 treated as 1. The range needs part 0 alone, which is why the message names
// ".0".
TEST_F(RangeDownload, NotFoundAndAttemptCounts) {
  TransportItem t = MakeTransport(1000, 4000);
  std::string data = Layout::Data(10500);
  struct Case {
    int32_t maxRetry;
    size_t attempts;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}, {-4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxRetry);
    ErrorContext::SetChain(nullptr);
    server_.ClearLog();
    DownloadRecord r{&t, server_.Url("/missing.bin"), c.maxRetry};
    std::string got;
    EXPECT_FALSE(Fetch(r, data, 0, 100, &got));
    EXPECT_EQ(server_.Log().size(), c.attempts);
    EXPECT_EQ(Messages().back(), "DownloadURL failed - File not found - " + r.url + ".0");
    EXPECT_EQ(LastCode(), static_cast<int32_t>(URL::NotFound));
  }
}

// One block per part makes five pieces. Pieces 0 and 1 are already copied when part 2 fails, so a
// false result can leave a partly filled buffer: 2000 good bytes, then untouched ones. Part 3 must
// not be asked for.
TEST_F(RangeDownload, FailedPieceStopsTheDownload) {
  TransportItem t = MakeTransport(1000, 1000);
  std::string data = Layout::Data(5000);
  DownloadRecord r = Serve(data, &t, 2);
  server_.Remove("/f.bin.2");
  std::string got;
  EXPECT_FALSE(Fetch(r, data, 0, 5000, &got));
  EXPECT_EQ(Messages().back(), "DownloadURL failed - File not found - " + r.url + ".2");
  EXPECT_TRUE(server_.LogFor("/f.bin.3").empty());
  EXPECT_EQ(got.substr(0, 2000), data.substr(0, 2000));
  EXPECT_EQ(got.substr(2000), std::string(3000, '\xEE'));
}

// Starting at 200 the time-out doubles to 400 and 800; the next step would be 1600 and is cut to
// 900.
TEST_F(RangeDownload, TimeOutsDoubleUpToTheCap) {
  TransportItem t = MakeTransport(1000, 1000);
  std::string data = Layout::Data(3000);
  DownloadRecord r = Serve(data, &t, 4);
  TransportSettings settings = GetTransportSettings();
  // Long enough that an answer without a fault never times out on a loaded
  // machine; the delay fault outlasts the cap.
  settings.timeoutMs = 200;
  settings.maxTimeoutMs = 900;
  SetTransportSettings(settings);
  server_.AddFault("/f.bin.0", HttpFault::DelayBeforeHeaders(2500));
  std::string got;
  EXPECT_FALSE(Fetch(r, data, 0, 10, &got));
  EXPECT_EQ(Timeouts(), (std::vector<uint32_t>{200, 400, 800, 900}));
  EXPECT_EQ(Messages().back(), "DownloadURL failed - Timed out - " + r.url + ".0");
  EXPECT_EQ(LastCode(), static_cast<int32_t>(URL::TimedOut));

  // The time-out carries over to the next piece.
  server_.ClearFaults();
  server_.AddFault("/f.bin.1", HttpFault::DelayBeforeHeaders(2500), server_.LogFor("/f.bin.1").size() + 1);
  attempts_.clear();
  // Bytes 1500-2499 need parts 1 and 2. Part 1 times out at 200 and succeeds at 400, and part 2
  // starts at 400 rather than 200. The call itself begins at 200 again, not at the 900 the
  // previous fetch ended with.
  ASSERT_TRUE(Fetch(r, data, 1500, 1000, &got)) << Messages().back();
  EXPECT_EQ(got, data.substr(1500, 1000));
  EXPECT_EQ(Timeouts(), (std::vector<uint32_t>{200, 400, 400}));
  server_.ReleaseStalls();
}

// Three different failures hit requests 1 to 3, and the fourth and last allowed attempt delivers.
// Treating one of them as final would fail the fetch.
TEST_F(RangeDownload, BrokenAnswersAreRetried) {
  TransportItem t = MakeTransport(1000, 4000);
  std::string data = Layout::Data(9000);
  DownloadRecord r = Serve(data, &t, 4);
  server_.AddFault("/f.bin.0", HttpFault::TruncateAfter(100), 1);
  server_.AddFault("/f.bin.0", HttpFault::ResetWithoutAnswer(), 2);
  server_.AddFault("/f.bin.0", HttpFault::Status(500), 3);
  std::string got;
  ASSERT_TRUE(Fetch(r, data, 0, 4000, &got)) << Messages().back();
  EXPECT_EQ(got, data.substr(0, 4000));
  EXPECT_EQ(server_.LogFor("/f.bin.0").size(), 4u);
}

TEST_F(RangeDownload, PlainFilesAndCookies) {
  std::string data = Layout::Data(70000);
  DownloadRecord r = Serve(data, nullptr);
  TransportSettings settings = GetTransportSettings();
  settings.cookieName = "session";
  settings.cookieData = "abc123";
  SetTransportSettings(settings);
  std::string got;
  ASSERT_TRUE(Fetch(r, data, 12345, 40000, &got));
  EXPECT_EQ(got, data.substr(12345, 40000));
  std::vector<TestSupport::HttpLoggedRequest> log = server_.Log();
  ASSERT_EQ(log.size(), 1u);
  // Without a transport the range goes out as asked, unaligned: 12345 + 40000 - 1 = 52344.
  EXPECT_EQ(log[0].Header("Range"), "bytes=12345-52344");
  ASSERT_TRUE(log[0].Header("Cookie").has_value());
  EXPECT_NE(log[0].Header("Cookie")->find("session=abc123"), std::string::npos);
  // A range beyond the end of the plain file.
  EXPECT_FALSE(Fetch(r, data, 69990, 20, &got));
}

// These refusals are decided before any request is sent, which the empty server log confirms at
// the end. An empty range also sends nothing but counts as success.
TEST_F(RangeDownload, RangesOutsideTheFileAndOtherSchemes) {
  TransportItem t = MakeTransport(1000, 4000);
  std::string data = Layout::Data(3000);
  DownloadRecord r = Serve(data, &t);
  std::string got;
  // 2990 + 20 runs 10 bytes past the file's 3000.
  EXPECT_FALSE(Fetch(r, data, 2990, 20, &got));
  EXPECT_EQ(Messages().back(), "Range outside the file - " + r.url);
  EXPECT_FALSE(Fetch(r, data, -1, 20, &got));
  EXPECT_TRUE(Fetch(r, data, 100, 0, &got));  // an empty range asks nobody
  TransportItem bad = MakeTransport(0, 4000);
  DownloadRecord b{&bad, r.url, 1};
  EXPECT_FALSE(Fetch(b, data, 0, 20, &got));
  EXPECT_EQ(Messages().back(), "Transport has an invalid md5size or splitsize - " + r.url);
  EXPECT_TRUE(server_.Log().empty());
  DownloadRecord ftp{nullptr, "ftp://127.0.0.1/x", 1};
  EXPECT_FALSE(Fetch(ftp, data, 0, 20, &got));
  EXPECT_EQ(Messages().back(), "Unsupported address - ftp://127.0.0.1/x");
}

TEST_F(RangeDownload, LocalFiles) {
  TestSupport::ScopedDataRoot root;
  std::string data = Layout::Data(20000);
  TestSupport::WriteHostFile(root.Host("mirror/f.bin"), data);
  TransportItem t = MakeTransport(1000, 4000);
  // Local files hold plain data; the transport does not apply.
  DownloadRecord r{&t, "FILE://C:\\mirror\\f.bin", 1};
  std::string got;
  ASSERT_TRUE(Fetch(r, data, 1234, 5678, &got));
  EXPECT_EQ(got, data.substr(1234, 5678));
  EXPECT_FALSE(Fetch(r, data, 19990, 20, &got));  // fewer bytes than asked for
  DownloadRecord missing{nullptr, "file://C:\\mirror\\none.bin", 1};
  EXPECT_FALSE(Fetch(missing, data, 0, 20, &got));
}

// Two download threads fetch at once, each with its own callback and text.
TEST(RangeDownloadThreads, ConcurrentFetches) {
  URL::SetUseSystemProxy(false);
  HttpServer server;
  TransportItem t = MakeTransport(1000, 4000);
  std::string data = Layout::Data(50000);
  Layout::Serve(server, "/f.bin", data, 1000, 4000);
  DownloadRecord r{&t, server.Url("/f.bin"), 3};
  // The threads count successes here instead of asserting; the one check comes after both have
  // been joined.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    // k is copied because the loop changes it while the thread may still be starting. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, k] {
      std::mt19937 rng(k + 10);
      for (int i = 0; i < 20; ++i) {
        // The offset stops at 49999, so at least one byte remains and the length's bounds stay
        // valid. Up to 9000 bytes can span four parts.
        int64_t offset = std::uniform_int_distribution<int64_t>(0, 49999)(rng);
        uint32_t length = std::uniform_int_distribution<uint32_t>(
            1, static_cast<uint32_t>(std::min<int64_t>(50000 - offset, 9000)))(rng);
        std::string got(length, '\0');
        if (StreamingTransport::Fetch(r, got.data(), 50000, offset, length) && got == data.substr(offset, length)) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Two threads with 20 fetches each; one failed or mixed-up answer makes the count fall short.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
