/*
 * Drives the HTTP client with recording callbacks against a scriptable loopback server and
 * compares results, reported headers, delivered bytes and the requests as the server logged them.
 * A test puts files and faults on its own server, fills in the callback's answers, and usually
 * lets Fetch start the request and wait for completion and an idle client before it compares
 * anything. Tests that must act while a request runs do these steps themselves. The proxy setting
 * and the resolver are shared by the whole process, so a test that swaps the resolver has to
 * restore it before it ends.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Streaming/Http/HttpClient.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/RefusingPort.h"
#include "Tests/TestCallback.h"

using namespace Corvane::URL;
using HttpTest::RecordingCallback;
using TestSupport::HttpFault;
using TestSupport::HttpServer;

namespace {

// Serves both as the date of the served files and as the expected header value, so comparisons are
// on the exact text.
const char* kDate = "Sat, 01 Jan 2022 10:00:00 GMT";

// GoogleTest calls SetUp once before the first test, so all tests here start with no system proxy
// and with the loopback resolver.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    SetUseSystemProxy(false);
    // Every name stays on this machine: "*.test" is the loopback, nothing else resolves.
    SetResolver([](const std::string& host) -> std::optional<std::string> {
      // The size check keeps size() - 5 from wrapping on short names, and it asks for at least one
      // character before the suffix: "a.test" resolves, ".test" alone does not.
      if (host.size() > 5 && host.compare(host.size() - 5, 5, ".test") == 0) return std::string("127.0.0.1");
      return std::nullopt;
    });
  }
};
// Registration happens while globals are initialised, before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// Runs one request to completion.
void Fetch(const std::string& url, RecordingCallback& cb) {
  // A failed ASSERT leaves only this helper; the calling test goes on to its own expectations.
  ASSERT_TRUE(StartRequest(url.c_str(), &cb));
  ASSERT_TRUE(cb.Wait());
  ASSERT_TRUE(HttpTest::WaitIdle());
  EXPECT_EQ(cb.completions, 1);
}

TEST(HttpClient, StatusCodesMapToResults) {
  HttpServer server;
  server.SetFile("/f", "body-bytes", kDate);
  // A status of 0 marks a case that sends a raw status line instead of a code. statusSeen says
  // whether the client must report a status at all, which it cannot do for a line it failed to
  // parse.
  struct Case {
    int status;
    std::string statusLine;
    DownloadResult result;
    bool statusSeen;
  } cases[] = {
      {200, "", Ok, true},           {204, "", Ok, true},
      {304, "", NotModified, true},  {400, "", BadRequest, true},
      {403, "", Forbidden, true},    {404, "", NotFound, true},
      {500, "", Failed, true},       {0, "HTTP/1.1 abc Garbage", Failed, false},
      {0, "garbage", Failed, false}, {999, "", Failed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(c.status) : c.statusLine);
    server.ClearFaults();
    HttpFault fault;
    // For 200 the override is switched off, so the server answers normally and sends the real
    // body.
    fault.status = c.status == 200 ? 0 : c.status;
    fault.statusLine = c.statusLine;
    server.AddFault("/f", fault);
    RecordingCallback cb;
    Fetch(server.Url("/f"), cb);
    EXPECT_EQ(cb.result, c.result);
    EXPECT_EQ(cb.statusCalls, c.statusSeen);
    if (c.statusSeen) {
      EXPECT_EQ(cb.status, static_cast<uint32_t>(c.status));
    }
    // Only a success delivers a body.
    EXPECT_EQ(cb.body, c.status == 200 ? "body-bytes" : "");
  }
  // Here the 404 is the server's own answer to an unknown path, not a fault placed on a known one.
  RecordingCallback missing;
  Fetch(server.Url("/missing"), missing);
  EXPECT_EQ(missing.result, NotFound);
  EXPECT_EQ(missing.status, 404u);
}

TEST(HttpClient, GetAsksAndReportsInContractOrder) {
  HttpServer server;
  server.SetFile("/f", std::string(40000, 'a'), kDate);
  RecordingCallback cb;
  Fetch(server.Url("/f"), cb);
  EXPECT_EQ(cb.result, Ok);
  // WantsBody stands in the list twice: once among the questions asked before the request is sent,
  // and again after the headers, just before data could be delivered.
  std::vector<std::string> expected = {"GetTimeout",     "GetPostData",     "WantsBody",         "GetIfModifiedSince",
                                       "GetRange",       "GetCookie",       "OnResponseStarted", "OnStatusCode",
                                       "OnLastModified", "OnContentLength", "WantsBody",         "OnData",
                                       "IsCancelled",    "OnComplete"};
  // How the body splits into chunks depends on the network: fold the
  // repeated {OnData, IsCancelled} pairs into one.
  // IsCancelled may also be asked while the answer is awaited (every 200 ms
  // of silence, so only on a slow machine): those questions are left out.
  std::vector<std::string> calls = cb.Calls(), folded;
  bool answered = false;
  for (const std::string& c : calls) {
    // Stays true once a status has been reported, so only IsCancelled calls before the answer are
    // dropped. Later ones must pair up with OnData.
    answered = answered || c == "OnStatusCode";
    if (c == "IsCancelled" && !answered) continue;
    size_t n = folded.size();
    // With OnData, IsCancelled, OnData already listed, a further IsCancelled completes a second
    // pair, so the second OnData is popped and this call is skipped. Two OnData calls in a row do
    // not match, stay in the list and fail the comparison. The n >= 3 test guards the index
    // arithmetic.
    if (c == "IsCancelled" && n >= 3 && folded[n - 1] == "OnData" && folded[n - 2] == "IsCancelled" &&
        folded[n - 3] == "OnData") {
      folded.pop_back();
      continue;
    }
    folded.push_back(c);
  }
  EXPECT_EQ(folded, expected);
  EXPECT_EQ(cb.lastModified, kDate);
  EXPECT_EQ(cb.contentLength, 40000);
  EXPECT_EQ(cb.body.size(), 40000u);
  // Other tests rely on this chunk limit: their check functions fill a fixed buffer of 16384
  // bytes.
  EXPECT_LE(cb.maxChunk, 16384u);
  auto log = server.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_TRUE(log[0].HasLine("User-Agent: Corvane Web Client"));
  EXPECT_FALSE(log[0].Header("Range"));
  EXPECT_FALSE(log[0].Header("If-Modified-Since"));
}

TEST(HttpClient, HeadReportsHeadersWithoutData) {
  HttpServer server;
  // 5 GiB is 5368709120, above the 32-bit maximum of 4294967295, so a length squeezed into 32 bits
  // would show up in contentLength.
  server.SetPatternFile("/big", 5ull << 30, 3, kDate);  // a length beyond 32 bits, never sent
  RecordingCallback cb;
  // Without a wanted body and without post data the request goes out as HEAD.
  cb.wantsBody = false;
  Fetch(server.Url("/big"), cb);
  EXPECT_EQ(cb.result, Ok);
  EXPECT_EQ(cb.status, 200u);
  EXPECT_EQ(cb.contentLength, int64_t(5) << 30);
  EXPECT_EQ(cb.lastModified, kDate);
  EXPECT_EQ(cb.chunks, 0);
  EXPECT_EQ(server.Log().at(0).method, "HEAD");
}

TEST(HttpClient, PostBodyAndLengthReachTheServer) {
  HttpServer server;
  server.SetEcho("/echo");
  // A null type must fall back to text/html. The last case has an empty but non-null body, which
  // still makes a POST, with Content-Length: 0.
  struct Case {
    const char* type;
    const char* expectedType;
    std::string body;
  } cases[] = {{nullptr, "text/html", "name=value&x=1"},
               {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded", std::string(5000, 'p')},
               {nullptr, "text/html", ""}};
  for (const Case& c : cases) {
    server.ClearLog();
    RecordingCallback cb;
    // Only a pointer is handed over; the string belongs to the case table, which outlives the
    // request because Fetch waits for completion.
    cb.postData = c.body.c_str();
    cb.contentType = c.type;
    Fetch(server.Url("/echo"), cb);
    EXPECT_EQ(cb.result, Ok);
    EXPECT_EQ(cb.body, c.body);
    auto log = server.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, c.body);
    EXPECT_TRUE(log[0].HasLine(std::string("Content-Type: ") + c.expectedType));
    EXPECT_TRUE(log[0].HasLine("Content-Length: " + std::to_string(c.body.size())));
    for (const std::string& line : log[0].headerLines) EXPECT_FALSE(line.empty());
    EXPECT_EQ(log[0].Header("Content-Length").value_or("?"), std::to_string(c.body.size()));
  }
  // A body makes the request a POST even when no answer body is wanted.
  server.ClearLog();
  RecordingCallback quiet;
  quiet.postData = "q";
  quiet.wantsBody = false;
  Fetch(server.Url("/echo"), quiet);
  EXPECT_EQ(quiet.result, Ok);
  EXPECT_EQ(quiet.chunks, 0);
  EXPECT_EQ(server.Log().at(0).method, "POST");
}

TEST(HttpClient, RangeAndIfModifiedSinceLines) {
  HttpServer server;
  server.SetPatternFile("/p", 100000, 7, kDate);
  // Both ends are inclusive, so 0 to 99 is 100 bytes and 12345 to 12345 is one. A last of -1
  // leaves the end open: from 99000 in a file of 100000 bytes, 1000 remain. A first of -1 means no
  // range at all and a plain 200.
  struct Case {
    int64_t first, last;
    const char* line;  // null: no Range header
    uint32_t status;
    uint64_t offset, length;
  } cases[] = {
      {0, 99, "Range: bytes=0-99", 206, 0, 100},
      {99000, -1, "Range: bytes=99000-", 206, 99000, 1000},
      {0, -1, "Range: bytes=0-", 206, 0, 100000},
      {-1, -1, nullptr, 200, 0, 100000},
      {12345, 12345, "Range: bytes=12345-12345", 206, 12345, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "none");
    server.ClearLog();
    RecordingCallback cb;
    cb.rangeFirst = c.first;
    cb.rangeLast = c.last;
    Fetch(server.Url("/p"), cb);
    EXPECT_EQ(cb.result, Ok);
    EXPECT_EQ(cb.status, c.status);
    // The pattern is taken from the requested offset, so a body of the right length from the wrong
    // place is expected to differ.
    EXPECT_EQ(cb.body, HttpServer::Pattern(7, c.offset, c.length));
    auto log = server.Log();
    ASSERT_EQ(log.size(), 1u);
    if (c.line) {
      EXPECT_TRUE(log[0].HasLine(c.line));
    } else {
      EXPECT_FALSE(log[0].Header("Range"));
    }
  }
  RecordingCallback beyond;
  // The file's last byte is number 99999, so this range starts one past the end. The server
  // answers 416, and the client reports that as a plain Failed.
  beyond.rangeFirst = 100000;
  Fetch(server.Url("/p"), beyond);
  EXPECT_EQ(beyond.status, 416u);
  EXPECT_EQ(beyond.result, Failed);

  server.ClearLog();
  RecordingCallback fresh;
  // The date equals the file's own, so the server has nothing newer to send.
  fresh.ifModifiedSince = kDate;
  Fetch(server.Url("/p"), fresh);
  EXPECT_EQ(fresh.result, NotModified);
  EXPECT_EQ(fresh.status, 304u);
  EXPECT_TRUE(server.Log().at(0).HasLine(std::string("If-Modified-Since: ") + kDate));

  RecordingCallback stale;
  // One day older than the file's date, so the condition no longer holds and the full body comes
  // back.
  stale.ifModifiedSince = "Fri, 31 Dec 2021 10:00:00 GMT";
  Fetch(server.Url("/p"), stale);
  EXPECT_EQ(stale.result, Ok);
  EXPECT_EQ(stale.body.size(), 100000u);
}

TEST(HttpClient, HeaderValuesNeverCarryLineBreaks) {
  HttpServer server;
  server.SetFile("/f", "x", kDate);
  RecordingCallback cb;
  // The client has to cut the value at the line break. The server then sees the date alone and no
  // separate X-Injected header.
  cb.ifModifiedSince = "Sat, 01 Jan 2000 00:00:00 GMT\r\nX-Injected: yes";
  Fetch(server.Url("/f"), cb);
  auto log = server.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].Header("X-Injected"));
  EXPECT_TRUE(log[0].HasLine("If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"));
}

TEST(HttpClient, CookieIsSentToItsHost) {
  HttpServer server;
  server.SetFile("/f", "x");
  RecordingCallback cb;
  cb.cookieName = "session";
  cb.cookieData = "abc123";
  // Uses a host name instead of the numeric address; the suite's resolver maps it to the loopback.
  // Name and data are joined as session=abc123.
  Fetch("http://cookies.test:" + std::to_string(server.Port()) + "/f", cb);
  EXPECT_EQ(cb.result, Ok);
  EXPECT_EQ(server.Log().at(0).Header("Cookie").value_or(""), "session=abc123");
}

TEST(HttpClient, RefusedStartsNeverComplete) {
  // These fail inside StartRequest: empty, unparsable, a scheme other than http or https, or no
  // host.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://"}) {
    SCOPED_TRACE(url);
    RecordingCallback cb;
    EXPECT_FALSE(StartRequest(url, &cb));
    // A refused start must stay silent, so the short wait is expected to run out. A later
    // completion would reach a callback that its owner may already have destroyed.
    EXPECT_FALSE(cb.Wait(50));
    EXPECT_EQ(cb.completions, 0);
  }
  RecordingCallback cb;
  EXPECT_FALSE(StartRequest(nullptr, &cb));
}

TEST(HttpClient, TransportFailuresCompleteOnce) {
  HttpServer server;
  server.SetPatternFile("/p", 200000, 5);
  // The timeout is in milliseconds. Faults that are not about timing get 60 seconds, so that a
  // slow machine does not turn their Failed into TimedOut.
  struct Case {
    const char* name;
    HttpFault fault;
    uint32_t timeout;
    DownloadResult result;
    uint64_t received;  // body bytes that must have reached OnData
  } cases[] = {
      // The stalls outlast the time-outs by far, and the time-outs the
      // pauses of a busy machine.
      {"stall mid-body", HttpFault::StallAfter(70000), 2000, TimedOut, 70000},
      {"delay before headers", HttpFault::DelayBeforeHeaders(600000), 2000, TimedOut, 0},
      {"short stall within the time-out", HttpFault::StallAfter(1000, 100), 10000, Ok, 200000},
      {"truncated", HttpFault::TruncateAfter(123456), 60000, Failed, 123456},
      {"reset mid-body", HttpFault::ResetAfter(50000), 60000, Failed, 0},
      {"reset without answer", HttpFault::ResetWithoutAnswer(), 60000, Failed, 0},
      {"closed without answer", HttpFault::CloseWithoutAnswer(), 60000, Failed, 0},
      {"surplus bytes", HttpFault::Surplus(100), 60000, Ok, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearFaults();
    server.AddFault("/p", c.fault);
    RecordingCallback cb;
    cb.timeout = c.timeout;
    // Compares each chunk with the pattern at its own offset, so lost, repeated or shifted bytes
    // are noticed without keeping the body. The 5 must match the one given to SetPatternFile.
    cb.check = [](uint64_t offset, const char* data, uint32_t length) {
      return HttpServer::Pattern(5, offset, length) == std::string(data, length);
    };
    cb.keepBody = false;
    auto started = std::chrono::steady_clock::now();
    Fetch(server.Url("/p"), cb);
    // Lets go of stalls the server may still be holding, such as the ten-minute delay, before the
    // next case starts.
    server.ReleaseStalls();
    EXPECT_EQ(cb.result, c.result) << DownloadResultName(cb.result);
    EXPECT_FALSE(cb.checkFailed);
    // A TCP reset can throw away bytes that arrived but were not yet read, so only an upper bound
    // holds here. After an orderly close, as in the truncated case, the count is exact. The
    // std::string makes this a comparison of text, not of pointers.
    if (c.name == std::string("reset mid-body")) {
      EXPECT_LE(cb.received, 50000u);
    } else {
      EXPECT_EQ(cb.received, c.received);
    }
    if (c.result == TimedOut) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));  // not the stall
    }
  }
}

TEST(HttpClient, UnreachableAndUnresolvableComplete) {
  RecordingCallback refused;
  TestSupport::RefusingPort refusing;
  // Port 0 would mean that no refusing port was obtained, and the connection test would prove
  // nothing.
  ASSERT_NE(refusing.Port(), 0);
  Fetch(refusing.Url("/x"), refused);
  EXPECT_EQ(refused.result, CannotConnect);
  EXPECT_EQ(refused.status, 0u);
  EXPECT_FALSE(refused.statusCalls);

  RecordingCallback unknown;
  // The name does not end in .test, so the suite's resolver returns nothing and no connection is
  // tried.
  Fetch("http://no-such-host.invalid/x", unknown);
  EXPECT_EQ(unknown.result, NameNotResolved);
  EXPECT_FALSE(unknown.statusCalls);

  HttpServer server;
  server.SetFile("/ok", "mapped");
  RecordingCallback mapped;
  Fetch("http://files.test:" + std::to_string(server.Port()) + "/ok", mapped);
  EXPECT_EQ(mapped.result, Ok);
  EXPECT_EQ(mapped.body, "mapped");
  // The Host header has to keep the name from the URL even though the connection goes to
  // 127.0.0.1.
  EXPECT_EQ(server.Log().at(0).Header("Host").value_or(""), "files.test:" + std::to_string(server.Port()));
}

TEST(HttpClient, RefusedDataAndCancellationStopTheBody) {
  HttpServer server;
  server.SetPatternFile("/p", 4 << 20, 9);
  RecordingCallback refuse;
  // Chunks are numbered from 0, so refusing at 0 ends the transfer after one OnData call.
  // Cancelling at chunk 2 below likewise gives three.
  refuse.refuseAtChunk = 0;
  Fetch(server.Url("/p"), refuse);
  EXPECT_EQ(refuse.result, Refused);
  EXPECT_EQ(refuse.chunks, 1);

  RecordingCallback cancel;
  cancel.cancelAtChunk = 2;
  Fetch(server.Url("/p"), cancel);
  EXPECT_EQ(cancel.result, Cancelled);
  EXPECT_EQ(cancel.chunks, 3);

  RecordingCallback after;  // the client goes on serving
  Fetch(server.Url("/p"), after);
  EXPECT_EQ(after.result, Ok);
  EXPECT_EQ(after.received, 4u << 20);
}

TEST(HttpClient, ConnectionsAreKeptAlive) {
  HttpServer server;
  server.SetFile("/a", "aaaa");
  for (int i = 0; i < 20; ++i) {
    RecordingCallback cb;
    // The start runs through 0 to 3 against a fixed last byte of 3. For i = 6 the range is 2-3 and
    // the body "aa", two bytes long.
    cb.rangeFirst = i % 4;
    cb.rangeLast = 3;
    Fetch(server.Url("/a"), cb);
    EXPECT_EQ(cb.body, std::string(4 - i % 4, 'a'));
  }
  // Twenty requests in a row must share one connection, which needs each answer to be read to its
  // exact end before the next request goes out.
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(HttpClient, SpacesInPathsAreEscaped) {
  HttpServer server;
  // The file is registered under the escaped path, so the request finds it only if the client
  // turned each space into %20.
  server.SetFile("/Data%20Files/a%20b.txt", "spaced");
  RecordingCallback cb;
  Fetch(server.Url("/Data Files/a b.txt"), cb);
  EXPECT_EQ(cb.result, Ok) << server.Log().size();
  EXPECT_EQ(cb.body, "spaced");
  ASSERT_FALSE(server.Log().empty());
  EXPECT_EQ(server.Log()[0].target, "/Data%20Files/a%20b.txt");
  // Escapes already present and the query stay as they are.
  server.SetFile("/pct%41", "q");
  RecordingCallback q;
  Fetch(server.Url("/pct%41?x=1&y=%2F"), q);
  EXPECT_EQ(q.body, "q");
  // The percent sign is not escaped a second time into %25, and neither %41 nor %2F is decoded.
  EXPECT_EQ(server.Log().back().target, "/pct%41?x=1&y=%2F");
}

TEST(HttpClient, SixtyFourMebibytesArriveByteExact) {
  HttpServer server;
  const uint64_t size = 64ull << 20;
  server.SetPatternFile("/big", size, 11);
  RecordingCallback cb;
  cb.keepBody = false;
  cb.check = [](uint64_t offset, const char* data, uint32_t length) {
    // Large enough only because a chunk never exceeds 16384 bytes; the limit is checked again at
    // the end. Raising the client's chunk size means enlarging this buffer.
    char expected[16384];
    HttpServer::FillPattern(11, offset, expected, length);
    return std::memcmp(expected, data, length) == 0;
  };
  Fetch(server.Url("/big"), cb);
  EXPECT_EQ(cb.result, Ok);
  EXPECT_EQ(cb.received, size);
  EXPECT_EQ(cb.contentLength, static_cast<int64_t>(size));
  EXPECT_FALSE(cb.checkFailed);
  EXPECT_LE(cb.maxChunk, 16384u);
}

TEST(HttpClient, SlowReaderPausesWithoutLosingData) {
  HttpServer server;
  const uint64_t size = 24ull << 20;
  server.SetPatternFile("/big", size, 13);
  RecordingCallback cb;
  cb.keepBody = false;
  // The reader holds the transfer (>= 768 chunks of at most 16 KiB, 4 ms
  // each: over 3 s) longer than the time-out, which no busy machine's
  // scheduling pause reaches.
  cb.timeout = 2000;
  cb.check = [](uint64_t offset, const char* data, uint32_t length) {
    // Slow enough that the client must pause the transfer.
    std::this_thread::sleep_for(std::chrono::microseconds(offset < (12u << 20) ? 4000 : 0));
    char expected[16384];
    HttpServer::FillPattern(13, offset, expected, length);
    return std::memcmp(expected, data, length) == 0;
  };
  Fetch(server.Url("/big"), cb);
  EXPECT_EQ(cb.result, Ok);
  EXPECT_EQ(cb.received, size);
  EXPECT_FALSE(cb.checkFailed);
}

TEST(HttpClientThreads, ConcurrentRequestsCompleteExactlyOnce) {
  HttpServer server;
  server.SetLogging(false);
  server.SetPatternFile("/p", 300000, 21);
  server.SetFile("/small", "small");
  const int n = 200;
  // The client holds raw pointers to callbacks whose requests are already running while the vector
  // still grows. Owning them through unique_ptr keeps their addresses fixed when it reallocates.
  std::vector<std::unique_ptr<RecordingCallback>> cbs;
  for (int i = 0; i < n; ++i) {
    auto cb = std::make_unique<RecordingCallback>();
    cb->keepBody = false;
    cb->check = [](uint64_t, const char*, uint32_t) { return true; };
    // Every fifth request asks for an unknown path. Of the others, odd numbers take the large file
    // and even ones the small one.
    std::string path = i % 5 == 4 ? "/missing" : (i % 2 ? "/p" : "/small");
    if (path == "/p" && i % 3 == 1) {
      // For i = 7 the range is 7 to 1006, which is 1000 bytes.
      cb->rangeFirst = i;
      cb->rangeLast = i + 999;
    }
    ASSERT_TRUE(StartRequest(server.Url(path).c_str(), cb.get()));
    cbs.push_back(std::move(cb));
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(cbs[i]->Wait(30000)) << i;
  }
  // The callbacks may be read, and later destroyed with the vector, only once the client has
  // finished with all of them.
  ASSERT_TRUE(HttpTest::WaitIdle());
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    RecordingCallback& cb = *cbs[i];
    EXPECT_EQ(cb.completions, 1);
    if (i % 5 == 4) {
      EXPECT_EQ(cb.result, NotFound);
      continue;
    }
    EXPECT_EQ(cb.result, Ok);
    // Repeats the choices of the start loop: 1000 bytes for a ranged request, 300000 for the whole
    // file, 5 for "small". Change both places together.
    uint64_t expected = i % 2 ? (i % 3 == 1 ? 1000 : 300000) : 5;
    EXPECT_EQ(cb.received, expected);
  }
}

}  // namespace

namespace {

// Faults the client cannot see through: the caller gets what the server sent.
TEST(HttpClient, IgnoredRangeAndCorruptBytesArriveAsSent) {
  HttpServer server;
  server.SetPatternFile("/p", 50000, 2);
  // The last argument picks which request to the path gets the fault, counted from 1: the first
  // ignores its range, the second has a corrupt byte and the third is untouched.
  server.AddFault("/p", HttpFault::IgnoreRange(), 1);
  server.AddFault("/p", HttpFault::CorruptAt(777), 2);
  RecordingCallback whole;
  whole.rangeFirst = 100;
  whole.rangeLast = 199;
  Fetch(server.Url("/p"), whole);
  // The caller asked for bytes 100 to 199 but gets status 200 and the whole file, so it has to
  // look at the status to tell where the data starts.
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, HttpServer::Pattern(2, 0, 50000));

  RecordingCallback corrupt;
  Fetch(server.Url("/p"), corrupt);
  std::string expected = HttpServer::Pattern(2, 0, 50000);
  // The fault inverts all bits of byte 777, and the expected text is changed in the same way.
  expected[777] = static_cast<char>(~expected[777]);
  EXPECT_EQ(corrupt.body, expected);

  RecordingCallback third;  // faults of other request numbers do not apply
  Fetch(server.Url("/p"), third);
  EXPECT_EQ(third.body, HttpServer::Pattern(2, 0, 50000));
  auto log = server.LogFor("/p");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].pathNumber, 3u);
}

}  // namespace

namespace {

TEST(HttpClient, RedirectsAreFollowedAndOnlyTheFinalAnswerReported) {
  HttpServer server;
  server.SetRedirect("/old", "/middle", 301);
  server.SetRedirect("/middle", "/new", 302);
  server.SetFile("/new", "arrived", kDate);
  RecordingCallback cb;
  // The range has to survive both hops. From offset 2, "arrived" leaves "rived", which is 5 bytes
  // and the length reported at the end.
  cb.rangeFirst = 2;
  Fetch(server.Url("/old"), cb);
  EXPECT_EQ(cb.result, Ok);
  EXPECT_EQ(cb.status, 206u);
  EXPECT_EQ(cb.body, "rived");
  EXPECT_EQ(cb.lastModified, kDate);
  EXPECT_EQ(cb.contentLength, 5);
  auto calls = cb.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnStatusCode"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnResponseStarted"), 1);
  auto log = server.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[2].HasLine("Range: bytes=2-"));

  // A redirect to itself never reaches an answer, so the client must give up after some number of
  // hops and report a failure.
  server.SetRedirect("/loop", "/loop");
  RecordingCallback loop;
  Fetch(server.Url("/loop"), loop);
  EXPECT_EQ(loop.result, Failed);
}

}  // namespace

namespace {

TEST(HttpClient, CancellingAStalledBodyNeedNotWaitForTheTimeOut) {
  HttpServer server;
  server.SetPatternFile("/p", 100000, 3);
  server.AddFault("/p", HttpFault::StallAfter(30000));
  // The members are atomic because the test thread sets cancel and polls got while the client
  // calls the overrides.
  struct Cancelling : RecordingCallback {
    std::atomic<bool> cancel{false};
    std::atomic<uint64_t> got{0};
    bool IsCancelled() override { return cancel.load(); }
    bool OnData(const char* data, uint32_t length) override {
      // Counted here because the test needs to watch the progress while the body is still
      // arriving.
      got += length;
      return RecordingCallback::OnData(data, length);
    }
  } cb;
  cb.timeout = 60000;
  ASSERT_TRUE(StartRequest(server.Url("/p").c_str(), &cb));
  // Cancel only once everything before the stall has arrived: no chunk
  // follows that could carry the question.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cb.got.load() < 30000 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The client now has to ask IsCancelled by itself during the silence, since the question after a
  // chunk will not come again.
  cb.cancel = true;
  ASSERT_TRUE(cb.Wait(30000));  // half the time-out: only the cancel ends it
  ASSERT_TRUE(HttpTest::WaitIdle());
  server.ReleaseStalls();
  EXPECT_EQ(cb.result, Cancelled);
  EXPECT_EQ(cb.completions, 1);
  EXPECT_EQ(cb.received, 30000u);
}

}  // namespace

namespace {

// The head of an answer is bounded as a whole: one that drips, or interim
// answers without end, time out like silence.
TEST(HttpClient, SlowOrEndlessHeadsTimeOut) {
  HttpServer server;
  server.SetFile("/f", std::string(1000, 'h'));
  struct Case {
    const char* name;
    // Both faults send something well within the 2000 ms time-out, every 300 ms or every 50 ms. A
    // timer that started afresh with each arrival would therefore never fire; the limit has to
    // cover the whole head.
    HttpFault fault;
  } cases[] = {
      {"head a byte at a time", HttpFault::DripHead(300)},  // about 40 s for the whole head
      {"interim answers for ever", HttpFault::InterimForever(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearFaults();
    server.AddFault("/f", c.fault);
    RecordingCallback cb;
    cb.timeout = 2000;
    Fetch(server.Url("/f"), cb);
    EXPECT_EQ(cb.result, TimedOut);
    EXPECT_TRUE(cb.body.empty());
  }
}

// A cancel ends a request that still waits for its head.
TEST(HttpClient, CancelEndsARequestWaitingForItsHead) {
  HttpServer server;
  server.SetFile("/f", std::string(1000, 'h'));
  for (HttpFault fault : {HttpFault::DripHead(1000), HttpFault::InterimForever(100)}) {
    server.ClearFaults();
    server.AddFault("/f", fault);
    struct Cancelling : RecordingCallback {
      std::atomic<bool> cancel{false};
      bool IsCancelled() override { return cancel.load(); }
    } cb;
    cb.timeout = 60000;
    // Taken before the start, so that a higher count proves this request has reached the server.
    // The cancel then falls into the wait for the head and not into connecting.
    const uint64_t before = server.RequestCount();
    ASSERT_TRUE(StartRequest(server.Url("/f").c_str(), &cb));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.RequestCount() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cb.cancel = true;
    ASSERT_TRUE(cb.Wait(30000));  // half the time-out: only the cancel ends it
    ASSERT_TRUE(HttpTest::WaitIdle());
    EXPECT_EQ(cb.result, Cancelled);
    EXPECT_EQ(cb.completions, 1);
  }
}

// A body is complete only when its announced length arrived; a length that
// cannot be read is no length.
TEST(HttpClient, ShortOrUnreadableLengthsFail) {
  HttpServer server;
  server.SetFile("/f", std::string(5000, 'b'));
  // Any unreadable length counts as a failure, even when the whole body arrives. The last case has
  // no fault and shows that the file itself downloads normally.
  struct Case {
    const char* name;
    HttpFault fault;
    DownloadResult result;
  } cases[] = {
      {"cut short", HttpFault::TruncateAfter(100), Failed},
      {"length past 64 bits, cut short",
       [] {
         // This is 2 to the power of 64 plus 1. Parsed with wrap-around it would become 1, and the
         // 100 bytes sent would look like more than enough.
         HttpFault f = HttpFault::LengthHeader("18446744073709551617");
         f.truncateAfter = 100;
         return f;
       }(),
       Failed},
      {"length past 64 bits, whole body", HttpFault::LengthHeader("18446744073709551617"), Failed},
      {"length not a number", HttpFault::LengthHeader("12ab"), Failed},
      {"empty length", HttpFault::LengthHeader(" "), Failed},
      {"true length", HttpFault{}, Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearFaults();
    server.AddFault("/f", c.fault);
    RecordingCallback cb;
    cb.timeout = 20000;
    Fetch(server.Url("/f"), cb);
    EXPECT_EQ(cb.result, c.result);
  }
  // An error answer with a broken length is no success either.
  server.AddFault("/missing", HttpFault::LengthHeader("x"));
  RecordingCallback missing;
  Fetch(server.Url("/missing"), missing);
  // Only success is ruled out; whether the 404 or the broken length decides the result is left
  // open.
  EXPECT_NE(missing.result, Ok);
}

// Every hop of a redirect asks the same resolver and keeps to http and https.
TEST(HttpClient, RedirectsGoThroughTheResolverAndTheUrlPolicy) {
  HttpServer server;
  server.SetFile("/new", "arrived");
  const std::string port = std::to_string(server.Port());
  server.SetRedirect("/to-known", "http://other.test:" + port + "/new");
  server.SetRedirect("/to-unknown", "http://elsewhere.example:" + port + "/new");
  server.SetRedirect("/to-ftp", "ftp://127.0.0.1:" + port + "/new");
  server.SetRedirect("/to-file", "file:///etc/passwd");
  // Guards the list of names, because the client may call the resolver from a thread of its own.
  std::mutex lock;
  std::vector<std::string> asked;
  // Captures the local lock and list by reference, so it must be replaced before this function
  // returns. It knows two names only, and any other host counts as unresolvable.
  SetResolver([&](const std::string& host) -> std::optional<std::string> {
    std::lock_guard<std::mutex> hold(lock);
    asked.push_back(host);
    if (host == "first.test" || host == "other.test") return std::string("127.0.0.1");
    return std::nullopt;
  });
  // asked lists the expected resolver questions in order, one for each hop that passes the URL
  // check. An unknown host is still asked about; a target with ftp or file fails before the
  // resolver hears of it. newRequests counts the requests that got as far as /new.
  struct Case {
    const char* path;
    DownloadResult result;
    std::vector<std::string> asked;
    size_t newRequests;
  } cases[] = {
      {"/to-known", Ok, {"first.test", "other.test"}, 1},
      {"/to-unknown", NameNotResolved, {"first.test", "elsewhere.example"}, 0},
      {"/to-ftp", Failed, {"first.test"}, 0},
      {"/to-file", Failed, {"first.test"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard<std::mutex> hold(lock);
      asked.clear();
    }
    // The server's log runs on from case to case, so only the increase is compared.
    const size_t before = server.LogFor("/new").size();
    RecordingCallback cb;
    Fetch("http://first.test:" + port + c.path, cb);
    EXPECT_EQ(cb.result, c.result);
    if (c.result == Ok) {
      EXPECT_EQ(cb.body, "arrived");
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(server.LogFor("/new").size() - before, c.newRequests);
  }
  // Back to the suite's resolver.
  SetResolver([](const std::string& host) -> std::optional<std::string> {
    // The same rule as in Environment::SetUp; keep the two alike, or tests that run later would
    // resolve names differently.
    if (host.size() > 5 && host.compare(host.size() - 5, 5, ".test") == 0) return std::string("127.0.0.1");
    return std::nullopt;
  });
}

}  // namespace
