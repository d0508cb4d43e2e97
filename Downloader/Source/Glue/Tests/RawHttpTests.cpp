// The raw HTTP client: its answer parser fed with chosen cuts (the glue keeps
// what was not consumed and offers it again in front of new bytes), URL
// splitting, and whole requests over the glue against the test HTTP server and
// a scripted raw responder on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <optional>

#include "Glue/Http-get.h"
#include "Glue/Tests/GlueTestSupport.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/RefusingPort.h"

namespace GlueTests {
namespace {

// Status and body come from the parser's final report, the two maxima from looking at it after
// each piece. An empty body and no body differ: a 204 with length 0 gives "", a 404 gives none.
struct Outcome {
  uint32_t status = 0;
  std::optional<std::string> body;  // none: the report carried no data
  size_t largestHeld = 0;           // most bytes the glue had to keep unconsumed
  // Shows whether the parser reserved room for an announced length before the bytes came.
  uint32_t largestCapacity = 0;
};

// Feeds the pieces as the glue would: unconsumed bytes come again in front of
// the next piece.
Outcome FeedPieces(const std::vector<std::string>& pieces, uint32_t bodyLimit = kRawHttpDefaultBodyLimit) {
  RawHttpParser parser(bodyLimit);
  Outcome outcome;
  std::string held;
  for (const std::string& piece : pieces) {
    // Holds what the parser has not taken yet. After "HTTP/1.0 200 OK\r\nContent-Le" it takes 17
    // of 27 bytes, so the ten of "Content-Le" stay and the next piece is appended to them.
    held += piece;
    const uint32_t consumed =
        parser.Feed(reinterpret_cast<const uint8_t*>(held.data()), static_cast<uint32_t>(held.size()));
    EXPECT_LE(consumed, held.size());
    held.erase(0, consumed);
    // Measured after the erase, so bytes the parser took at once do not count as held.
    outcome.largestHeld = std::max(outcome.largestHeld, held.size());
    outcome.largestCapacity = std::max(outcome.largestCapacity, parser.BodyCapacity());
  }
  // Stands for the end of the connection: a body without a length is complete here, a body shorter
  // than its announced length has failed.
  const RawHttpParser::Report report = parser.Finish();
  outcome.status = report.status;
  // Copied into the outcome, which outlives the parser.
  if (report.data) outcome.body = std::string(reinterpret_cast<const char*>(report.data), report.length);
  return outcome;
}

// Offsets are positions in the whole text, in ascending order and not beyond its end. One offset
// gives two pieces: "hello" cut at 2 becomes "he" and "llo".
std::vector<std::string> CutAt(const std::string& bytes, const std::vector<size_t>& offsets) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t at : offsets) {
    pieces.push_back(bytes.substr(from, at - from));
    from = at;
  }
  pieces.push_back(bytes.substr(from));
  return pieces;
}

// An empty text gives no pieces at all, so the parser is finished without a single feed; passing
// the empty text whole feeds it once with no bytes.
std::vector<std::string> EveryByte(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (char c : bytes) pieces.emplace_back(1, c);
  return pieces;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits. A
// body of {} expects a report without data, which is not the same as "".
struct ParseCase {
  const char* name;
  std::string response;
  uint32_t status;
  std::optional<std::string> body;
};

// The headers end at offset 47 and the chunk's size line at 50, where a later test cuts this text.
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";

// Broken or unfinished answers expect status 0. An error or redirect keeps its status but carries
// no data, and the status line inside the 404's body must not be taken for a new answer. A 206
// with an unusable range keeps 206 without a body, while one whose range is sound but cut short
// becomes 0.
const std::vector<ParseCase>& ParseCases() {
  // Ranges include both ends: 0-99 needs 100 bytes and 5-9 needs 5, and the total must lie beyond
  // the last byte. The oversized numbers probe overflow: 4294967296 would become 0 in 32 bits, and
  // the range 0-18446744073709551615 has a length that becomes 0 in 64 bits. The backspace in a
  // header name removes the character before it, which leaves "Content-Length".
  static const std::vector<ParseCase> cases = {
      {"Length5", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"LengthWithoutBlank", "HTTP/1.0 200 OK\r\nContent-Length:5\r\n\r\nhello", 200, "hello"},
      {"Chunked5Then0", kChunked, 200, "hello"},
      {"ChunkedTwoChunksWithExtension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 200, "hello"},
      {"ChunkedWithoutLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, {}},
      {"ChunkedBadSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 0, {}},
      {"UnknownEncoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", 0, {}},
      {"Range0To99Of1000", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/1000\r\n\r\n" + std::string(100, 'r'),
       206, std::string(100, 'r')},
      {"RangeUnknownTotal", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 5-9/*\r\n\r\nabcde", 206, "abcde"},
      {"Range100To50Resets", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-50/1000\r\n\r\nabc", 206, {}},
      {"RangeTotalNotBeyondLast", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-99/99\r\n\r\nabc", 206, {}},
      {"RangeMissing", "HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc", 206, {}},
      {"RangeCutShort", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/100\r\n\r\nabc", 0, {}},
      {"LowerCaseHeaders", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ntransfer-encoding: identity\r\n\r\nhelloXX", 200,
       "hello"},
      {"SurplusIsNotBody", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "he"},
      {"NoLengthEndsWithConnection", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it", 200, "all of it"},
      {"EmptyBody", "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n", 204, ""},
      {"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nHTTP/1.1 200 OK\r\n\r\nabc", 404, {}},
      {"ServerError", "HTTP/1.1 500 Oops\r\n\r\n", 500, {}},
      {"GarbageStatusLine", "HTTX/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, {}},
      {"StatusNotANumber", "HTTP/1.1 2x0 OK\r\nContent-Length: 5\r\n\r\nhello", 0, {}},
      {"ContinueThenOk", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"OnlyContinue", "HTTP/1.1 100 Continue\r\n\r\n", 0, {}},
      {"BodyCutShort", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, {}},
      {"HeadersCutShort", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", 0, {}},
      {"Nothing", "", 0, {}},
      {"BackspaceInHeaderName", "HTTP/1.0 200 OK\r\nContent-Lengthh\b: 2\r\n\r\nok", 200, "ok"},
      {"BareLineFeeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"LengthNotANumber", "HTTP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nhello", 0, {}},
      {"FourGiBLength", "HTTP/1.0 200 OK\r\nContent-Length: 4294967296\r\n\r\nhello", 0, {}},
      {"LengthBeyond64Bits", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhi", 0, {}},
      {"HugeRange", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-18446744073709551615/*\r\n\r\nhi", 0, {}},
      {"HugeChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nhi", 0, {}},
      {"RedirectNotFollowedByTheParser", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 302, {}},
  };
  return cases;
}

class RawHttpParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RawHttpParse, SameOutcomeWholeByteByByteAndCutAnywhere) {
  const ParseCase& c = GetParam();
  // The expected values are checked on the uncut answer first, so a failure here points at the
  // parsing itself and one further down at the handling of cuts.
  const Outcome whole = FeedPieces({c.response});
  EXPECT_EQ(whole.status, c.status);
  EXPECT_EQ(whole.body, c.body);
  const Outcome bytes = FeedPieces(EveryByte(c.response));
  EXPECT_EQ(bytes.status, c.status);
  EXPECT_EQ(bytes.body, c.body);
  // An answer of n bytes has n - 1 inner cuts, and none when it is empty. ASSERT stops a case at
  // its first bad cut instead of repeating the failure for each later one.
  for (size_t at = 1; at < c.response.size(); ++at) {
    const Outcome cut = FeedPieces(CutAt(c.response, {at}));
    ASSERT_EQ(cut.status, c.status) << "cut at " << at;
    ASSERT_EQ(cut.body, c.body) << "cut at " << at;
  }
}

// The case's name replaces the running index in the test name, so a single row can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Table, RawHttpParse, ::testing::ValuesIn(ParseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(RawHttpParser, StatusLineSplitAndCrLfAcrossReceives) {
  // Offset 6 lies inside "HTTP/1.0", 16 between the CR and LF of the status line, 37 between the
  // CR and LF of the empty line, and 38 between headers and body.
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The status line in two receives; CR ending one receive and LF starting the next.
  for (const auto& cuts : std::vector<std::vector<size_t>>{{6}, {16}, {37}, {38}, {6, 16, 37, 38}}) {
    const Outcome o = FeedPieces(CutAt(response, cuts));
    EXPECT_EQ(o.status, 200u);
    EXPECT_EQ(o.body, "hello");
  }
  // The CR alone completes the status line, so the state moves on before the LF is seen. The LF
  // that opens the next feed still belongs to that line; taken as a line of its own it would be
  // empty and end the headers early.
  RawHttpParser parser;
  const std::string first = "HTTP/1.0 200 OK\r";
  EXPECT_EQ(parser.Feed(reinterpret_cast<const uint8_t*>(first.data()), 16), 16u);  // the CR is taken
  EXPECT_EQ(parser.state(), RawHttpParser::kSuccessHeaders);
  const std::string second = "\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(parser.Feed(reinterpret_cast<const uint8_t*>(second.data()), 22), 22u);
  EXPECT_EQ(parser.Finish().status, 200u);
}

TEST(RawHttpParser, UnfinishedLineIsLeftToTheGlue) {
  RawHttpParser parser;
  const std::string data = "HTTP/1.0 200 OK\r\nContent-Le";
  // The 17 bytes are the 15 characters of the status line with its CR and LF.
  EXPECT_EQ(parser.Feed(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size())), 17u);
}

TEST(RawHttpParser, LongLinesKeepTheirFirst1459Characters) {
  RawHttpParser parser;
  // The name counts towards the kept line: "Location: " takes 10 of the 1459 characters, which
  // leaves 1449 of the value's 1464. The line is shortened but the answer does not fail.
  const std::string value = std::string(1460, 'v') + "TAIL";  // beyond 1459 characters of line
  const std::string data = "HTTP/1.0 200 OK\r\nLocation: " + value + "\r\n\r\n";
  parser.Feed(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
  // Stops here when the header was not stored, since the next line reads through the result.
  ASSERT_TRUE(parser.Header(kHeaderLocation));
  EXPECT_EQ(parser.Header(kHeaderLocation)->size(), kRawHttpLineSize - 1 - 10);
}

TEST(RawHttpParser, HostileLengthsFailWithBoundedMemory) {
  // An endless header line: the glue is never asked to keep more than the header limit.
  std::vector<std::string> pieces = {"HTTP/1.0 200 OK\r\nServer: "};
  // Adds 1 MiB to one header line without a line break.
  for (int i = 0; i < 1024; ++i) pieces.push_back(std::string(1024, 'a'));
  Outcome o = FeedPieces(pieces);
  EXPECT_EQ(o.status, 0u);
  EXPECT_LE(o.largestHeld, kRawHttpHeaderLimit);
  // Many short header lines.
  pieces = {"HTTP/1.0 200 OK\r\n"};
  // Every line is short, but 4096 lines of 22 bytes make 90,112. The limit therefore holds for the
  // headers together, and the proper ending with an empty line and a body does not help.
  for (int i = 0; i < 4096; ++i) pieces.push_back("X-Filler: 0123456789\r\n");
  pieces.push_back("\r\nbody");
  EXPECT_EQ(FeedPieces(pieces).status, 0u);
  // A 4 GiB length allocates nothing of that size.
  o = FeedPieces({"HTTP/1.0 200 OK\r\nContent-Length: 4294967295\r\n\r\n", std::string(4096, 'b')});
  EXPECT_EQ(o.status, 0u);
  // The room must follow the 4096 bytes that came, not the 4294967295 that were announced.
  EXPECT_LE(o.largestCapacity, 4096u);
  // Lengths against a smaller limit: announced, ranged, chunked, and grown.
  const uint32_t limit = 1000;
  EXPECT_EQ(FeedPieces({"HTTP/1.0 200 OK\r\nContent-Length: 1001\r\n\r\n"}, limit).status, 0u);
  EXPECT_EQ(FeedPieces({"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'c')}, limit).status,
            200u);
  EXPECT_EQ(FeedPieces({"HTTP/1.1 206 P\r\nContent-Range: bytes 0-1000/5000\r\n\r\n"}, limit).status, 0u);
  EXPECT_EQ(FeedPieces({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n"}, limit).status, 0u);
  EXPECT_EQ(FeedPieces({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') +
                        "\r\n1\r\nc\r\n0\r\n\r\n"},
                       limit)
                .status,
            0u);
  // No length is announced here, so the limit is met while the body grows: 600 bytes fit, 1200 do
  // not. Growing must not reserve beyond the limit either.
  o = FeedPieces({"HTTP/1.0 200 OK\r\n\r\n", std::string(600, 'd'), std::string(600, 'd')}, limit);
  EXPECT_EQ(o.status, 0u);
  EXPECT_LE(o.largestCapacity, limit);
}

TEST(RawHttpParser, SecondAnswerOnOneConnectionReplacesTheFirst) {
  // The first answer is complete when the second begins, so its three bytes must be dropped, not
  // joined to "onetwo".
  const Outcome o = FeedPieces(
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\ntwo"});
  EXPECT_EQ(o.body, "two");
}

TEST(RawHttpParser, HeaderTableIsCaseBlindAndComplete) {
  // Slot 0 is a real header, so a miss has to be told by -1. The whole name must match: one
  // trailing blank makes it unknown.
  EXPECT_EQ(RawHttpHeaderSlotOf("content-length"), 8);
  EXPECT_EQ(RawHttpHeaderSlotOf("CONTENT-RANGE"), 10);
  EXPECT_EQ(RawHttpHeaderSlotOf("location"), 23);
  EXPECT_EQ(RawHttpHeaderSlotOf("Transfer-encoding"), 30);
  EXPECT_EQ(RawHttpHeaderSlotOf("user-agent"), 31);
  EXPECT_EQ(RawHttpHeaderSlotOf("accept"), 0);
  EXPECT_EQ(RawHttpHeaderSlotOf("X-Other"), -1);
  EXPECT_EQ(RawHttpHeaderSlotOf("Content-Length "), -1);
}

// Port, host and path are compared when ok is true; the refused rows merely fill them in.
struct SplitCase {
  const char* name;
  std::string url;
  bool ok;
  uint16_t port;
  // In host and path, null asks for a part that fills its buffer to the last character, which the
  // test builds from the buffer's size.
  const char* host;
  const char* path;
};

class RawHttpSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(RawHttpSplit, Splits) {
  const SplitCase& c = GetParam();
  char host[kRawHttpUrlPartSize];
  char path[kRawHttpUrlPartSize];
  uint16_t port = 0;
  ASSERT_EQ(RawHttp::SplitUrl(c.url.c_str(), &port, host, sizeof host, path, sizeof path), c.ok);
  // What a refused URL leaves in the buffers is not looked at.
  if (!c.ok) return;
  EXPECT_EQ(port, c.port);
  // null: the part fills its buffer (checked by length)
  EXPECT_STREQ(host, c.host ? c.host : std::string(sizeof host - 1, 'h').c_str());
  // The slash belongs to the path, so it and the ending zero take two places and the p's fill the
  // rest.
  EXPECT_STREQ(path, c.path ? c.path : ("/" + std::string(sizeof path - 2, 'p')).c_str());
  EXPECT_LT(std::strlen(host), sizeof host);
  EXPECT_LT(std::strlen(path), sizeof path);
}

// Backslashes count as slashes, the scheme may be missing, and the port is 80 unless one from 1 to
// 65535 is given. A missing path stays empty here; asking for "/" instead is left to the request.
// Blanks and line breaks are refused because the path goes into the request line, where they would
// end it or start a header. Host and path hold 2048 characters each, and one more is refused, not
// cut.
INSTANTIATE_TEST_SUITE_P(
    Table, RawHttpSplit,
    ::testing::Values(
        SplitCase{"Plain", "http://tracker.example/announce?x=1", true, 80, "tracker.example", "/announce?x=1"},
        SplitCase{"Port", "HTTP://h:6969/a", true, 6969, "h", "/a"},
        SplitCase{"Backslashes", "http:\\\\h/a", true, 80, "h", "/a"},
        SplitCase{"NoScheme", "h:81/a", true, 81, "h", "/a"}, SplitCase{"NoPath", "http://h", true, 80, "h", ""},
        SplitCase{"PortNoPath", "http://h:8080", true, 8080, "h", ""},
        SplitCase{"EmptyHost", "http:///a", false, 0, "", ""}, SplitCase{"PortZero", "http://h:0/a", false, 0, "", ""},
        SplitCase{"PortTooLarge", "http://h:65536/a", false, 0, "", ""},
        SplitCase{"PortNotNumber", "http://h:x/a", false, 0, "", ""},
        SplitCase{"LineBreakInPath", "http://h/a\r\nX-Injected: 1", false, 0, "", ""},
        SplitCase{"BlankInPath", "http://h/a b", false, 0, "", ""},
        SplitCase{"HostFillsBuffer", "http://" + std::string(2048, 'h') + "/a", true, 80, nullptr, "/a"},
        SplitCase{"HostTooLong", "http://" + std::string(2049, 'h') + "/a", false, 0, "", ""},
        SplitCase{"PathFillsBuffer", "http://h/" + std::string(2047, 'p'), true, 80, "h", nullptr},
        SplitCase{"PathTooLong", "http://h/" + std::string(2048, 'p'), false, 0, "", ""}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// --- Over the glue -------------------------------------------------------------

struct Report {
  int32_t event = 0;
  uint32_t status = 0;
  std::optional<std::string> body;
};

// Collects the callbacks of one request. They can arrive on the glue's worker while the test
// reads, hence the lock around each access. The request holds a plain pointer to this object, so
// it must live until the request has ended.
class Reports {
 public:
  // Static, so it can be passed as a plain function pointer; the object comes back through the
  // context.
  static void Callback(int32_t event, uint32_t status, void* context, const uint8_t* data, uint32_t length) {
    auto* self = static_cast<Reports*>(context);
    Report r{event, status, {}};
    // The bytes are copied during the call, so the test does not depend on how long the sender
    // keeps them. Null data leaves the body unset, while data of length 0 makes it "".
    if (data) r.body = std::string(reinterpret_cast<const char*>(data), length);
    std::lock_guard hold(self->lock_);
    self->reports_.push_back(r);
  }
  std::vector<Report> All() {
    std::lock_guard hold(lock_);
    return reports_;
  }
  // The first finish or connect-failed report.
  std::optional<Report> Final() {
    std::lock_guard hold(lock_);
    // Connected reports are passed over, so the answer stays empty until the request has ended.
    for (const Report& r : reports_) {
      if (r.event == kRawHttpFinished || r.event == kRawHttpConnectFailed) return r;
    }
    return std::nullopt;
  }
  // Lets a test check that a request ended exactly once, which looking at the first final report
  // cannot show.
  size_t FinalCount() {
    std::lock_guard hold(lock_);
    return std::count_if(reports_.begin(), reports_.end(), [](const Report& r) {
      return r.event == kRawHttpFinished || r.event == kRawHttpConnectFailed;
    });
  }

 private:
  std::mutex lock_;
  std::vector<Report> reports_;
};

// Accepts connections on 127.0.0.1 and answers each with canned bytes sent in
// the pieces given; between pieces it waits until the glue made passes, so each
// piece arrives in a receive of its own.
class RawResponder {
 public:
  explicit RawResponder(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0, so the system picks a free one, and getsockname reads it back below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, since Serve uses the listening socket set up above.
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawResponder() {
    // The order matters: the flag ends a running answer, shutdown wakes a thread blocked in
    // accept, and the socket is closed after the join so that its number cannot be reused while
    // Serve may still use it.
    stop_.store(true);
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }
  // Sends the pieces again and again while the client reads (an endless stream).
  void SetEndless() { endless_ = true; }

 private:
  // Serves one connection at a time and sends the same answer whatever was asked. A client that
  // follows a redirect back here therefore gets the redirect again.
  void Serve() {
    while (!stop_.load()) {
      const int connection = accept(listener_, nullptr, nullptr);
      // The way out once the destructor has shut the listening socket down.
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      // Reads up to the empty line that ends a request. When the client closes early, the part
      // received so far is recorded.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a test that has seen the answer finds the
        // request in the list.
        std::lock_guard hold(lock_);
        requests_.push_back(request);
      }
      bool open = true;
      do {
        for (size_t i = 0; i < pieces_.size() && open; ++i) {
          // No wait before the first piece; the passes in between let the client take one piece
          // before the next is sent.
          if (i > 0) WaitPasses(3);
          // A failed or partial send ends the answer. MSG_NOSIGNAL turns a send to a closed client
          // into an error; without it the signal could end the test process.
          open = send(connection, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(pieces_[i].size());
        }
      } while (endless_ && open && !stop_.load());
      // The close marks the end of the body for answers without a length.
      close(connection);
    }
  }

  std::vector<std::string> pieces_;
  bool endless_ = false;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Written by the destructor and read by the serving thread.
  std::atomic<bool> stop_{false};
  // Guards requests_, which the serving thread fills while a test reads it.
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class RawHttpRequestsThreads : public GlueTest {
 protected:
  void TearDown() override {
    // Requests end with their connection's close; none may outlive the test.
    EXPECT_TRUE(WaitUntil([] { return RawHttp::OpenRequests() == 0; }));
    // Resolver and body limit are static settings of RawHttp, so a changed value would carry over
    // into the next test.
    RawHttp::SetResolver(nullptr);
    RawHttp::SetBodyLimit(kRawHttpDefaultBodyLimit);
    GlueTest::TearDown();
  }

  // Runs one request and answers its final report.
  Report Run(const std::string& url, const RawHttpHook& hook = {}) {
    // The request reports into this local object, so the wait for no open requests must come
    // before the return.
    Reports reports;
    const uint32_t handle = RawHttp::Get(url.c_str(), &reports, &Reports::Callback, hook);
    EXPECT_NE(handle, 0u) << url;
    EXPECT_TRUE(WaitUntil([&] { return reports.FinalCount() > 0; })) << url;
    EXPECT_TRUE(WaitUntil([] { return RawHttp::OpenRequests() == 0; }));
    // Counted after the request has closed, so a second final report that came late is caught too.
    EXPECT_EQ(reports.FinalCount(), 1u) << url;
    // After a time-out there may be no report; the default then goes back and the caller's checks
    // judge it.
    return reports.Final().value_or(Report{});
  }
};

TEST_F(RawHttpRequestsThreads, AgainstTheTestServer) {
  TestSupport::HttpServer server;
  server.SetFile("/five", "hello");
  server.SetFile("/", "root");
  server.SetRedirect("/moved", server.Url("/five"));
  server.SetRedirect("/relative", "/five");
  server.SetRedirect("/loop", server.Url("/loop"));
  server.SetRedirect("/elsewhere", "https://127.0.0.1/five");

  struct Case {
    const char* name;
    std::string url;
    uint32_t status;
    std::optional<std::string> body;
  };
  // A redirect that is not followed ends the request with its own status and no body: the loop
  // does so after the last allowed redirect, the https target at once.
  const std::vector<Case> cases = {
      {"Length5", server.Url("/five"), 200, "hello"},
      {"NoPathAsksForRoot", "http://127.0.0.1:" + std::to_string(server.Port()), 200, "root"},
      {"NotFound", server.Url("/missing"), 404, {}},
      {"Redirect", server.Url("/moved"), 200, "hello"},
      {"RelativeRedirect", server.Url("/relative"), 200, "hello"},
      {"RedirectLoopStops", server.Url("/loop"), 302, {}},
      {"OtherSchemeNotFollowed", server.Url("/elsewhere"), 302, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Report r = Run(c.url);
    EXPECT_EQ(r.event, kRawHttpFinished);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // One request for the first ask and one for each of five redirects.
  EXPECT_EQ(server.LogFor("/loop").size(), 1u + kRawHttpMaxRedirects);
  // The first entry comes from the case Length5, which asks directly. The header lines are
  // compared in order, so moving one in the request breaks this test.
  const auto logged = server.LogFor("/five");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].method + " " + logged[0].target + " " + logged[0].version, "GET /five HTTP/1.0");
  EXPECT_EQ(logged[0].headerLines, (std::vector<std::string>{"Connection: Close", "User-Agent: Corvane Downloader 2.2",
                                                             "Host: 127.0.0.1", "Accept: */*"}));
}

TEST_F(RawHttpRequestsThreads, RedirectReportsOnlyThroughTheSecondRequest) {
  TestSupport::HttpServer server;
  server.SetFile("/five", "hello");
  server.SetRedirect("/moved", "/five");
  Reports reports;
  ASSERT_NE(RawHttp::Get(server.Url("/moved").c_str(), &reports, &Reports::Callback), 0u);
  ASSERT_TRUE(WaitUntil([&] { return reports.FinalCount() > 0; }));
  // After this wait no further report can be added to the list compared below.
  ASSERT_TRUE(WaitUntil([] { return RawHttp::OpenRequests() == 0; }));
  // The 302 itself must leave no trace: a finish reported for the first request would add a second
  // entry with event 4.
  std::string events;
  for (const Report& r : reports.All()) events += std::to_string(r.event) + ":" + std::to_string(r.status) + " ";
  EXPECT_EQ(events, "1:0 1:0 4:200 ");  // both connects, one finish
}

TEST_F(RawHttpRequestsThreads, AgainstARawResponder) {
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    uint32_t status;
    std::optional<std::string> body;
  };
  // The cuts fall after 7 bytes inside the version, after 16 between CR and LF, and after 50
  // behind the chunk's size line. The truncated body brings 5 of 10 bytes in two receives.
  const std::vector<Case> cases = {
      {"StatusLineSplit", {ok.substr(0, 7), ok.substr(7)}, 200, "hello"},
      {"CrThenLf", {ok.substr(0, 16), ok.substr(16)}, 200, "hello"},
      {"Chunked5Then0", {kChunked.substr(0, 50), kChunked.substr(50)}, 200, "hello"},
      {"LowerCase", {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"}, 200, "ok"},
      {"Range0To99",
       {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-99/1000\r\n\r\n", std::string(100, 'x')},
       206,
       std::string(100, 'x')},
      {"Range100To50", {"HTTP/1.1 206 P\r\nContent-Range: bytes 100-50/1000\r\n\r\nxx"}, 206, {}},
      {"RedirectWithoutLocation", {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, 302, {}},
      {"Garbage", {"SMTP ready\r\n\r\n"}, 0, {}},
      {"TruncatedBody", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhel", "lo"}, 0, {}},
      {"FourGiBLength", {"HTTP/1.0 200 OK\r\nContent-Length: 4294967296\r\n\r\n", std::string(1000, 'x')}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own responder, so the check for a single request also shows that the 302
    // without a Location was not followed.
    RawResponder responder(c.pieces);
    const Report r = Run(responder.Url("/announce"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ASSERT_EQ(responder.Requests().size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(responder.Requests()[0].rfind("GET /announce HTTP/1.0\r\n", 0), 0u);
  }
}

TEST_F(RawHttpRequestsThreads, EndlessHeaderLineAndEndlessBodyEndWithStatus0) {
  {
    // Each round adds more than 64 KiB of header bytes and no empty line, so the headers never end
    // by themselves and the client has to give up. Its close makes the responder's next send fail
    // and ends the stream.
    RawResponder responder({"HTTP/1.0 200 OK\r\nServer: ", std::string(65536, 'a')});
    responder.SetEndless();
    const Report r = Run(responder.Url());
    EXPECT_EQ(r.status, 0u);
  }
  {
    // The first round brings 65,536 body bytes, which fit. In the second the repeated header text
    // counts as body too, and the sum passes 100,000.
    RawHttp::SetBodyLimit(100000);
    RawResponder responder({"HTTP/1.0 200 OK\r\n\r\n", std::string(65536, 'b')});
    responder.SetEndless();
    const Report r = Run(responder.Url());
    EXPECT_EQ(r.status, 0u);
    EXPECT_FALSE(r.body);
  }
}

TEST_F(RawHttpRequestsThreads, RelativeRedirectKeepsHostAndPort) {
  // The target "next" replaces the last part of /dir/first and gives /dir/next, and from there it
  // leads to itself. All requests reach this responder, so host and port were kept.
  RawResponder responder({"HTTP/1.1 301 Moved\r\nLocation: next\r\n\r\n"});
  // The responder answers every request alike, so the chain runs to the limit.
  const Report r = Run(responder.Url("/dir/first"));
  EXPECT_EQ(r.status, 301u);
  const auto requests = responder.Requests();
  ASSERT_EQ(requests.size(), 1u + kRawHttpMaxRedirects);
  EXPECT_EQ(requests[1].rfind("GET /dir/next HTTP/1.0\r\n", 0), 0u);
}

TEST_F(RawHttpRequestsThreads, FailuresToStart) {
  Reports reports;
  // Refused: nobody listens.
  TestSupport::RefusingPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  // The connect has begun when the refusal comes, so the caller gets a handle and learns of the
  // failure from the callback.
  ASSERT_NE(RawHttp::Get(refusing.Url("/").c_str(), &reports, &Reports::Callback), 0u);
  ASSERT_TRUE(WaitUntil([&] { return reports.FinalCount() > 0; }));
  EXPECT_EQ(reports.Final()->event, kRawHttpConnectFailed);
  // A name without an address reports at once.
  RawHttp::SetResolver([](const char*) { return 0u; });
  Reports unknown;
  EXPECT_EQ(RawHttp::Get("http://no.such.host/", &unknown, &Reports::Callback), 0u);
  // Checked without waiting: the report must be there when the call returns 0.
  ASSERT_EQ(unknown.FinalCount(), 1u);
  EXPECT_EQ(unknown.Final()->event, kRawHttpConnectFailed);
  RawHttp::SetResolver(nullptr);
  // Requests that do not fit are refused, never sent cut.
  RawResponder responder({"HTTP/1.0 200 OK\r\n\r\n"});
  Reports refused;
  // With its slash the path has 2049 characters, one more than fits.
  EXPECT_EQ(RawHttp::Get(responder.Url("/" + std::string(2048, 'p')).c_str(), &refused, &Reports::Callback), 0u);
  // Host and path each fit, the request text does not.
  EXPECT_EQ(RawHttp::Get(("http://" + std::string(2040, 'h') + "/" + std::string(2040, 'p')).c_str(), &refused,
                         &Reports::Callback),
            0u);
  // The hook fills the whole buffer and leaves no ending zero, so the text has no valid length and
  // the request must be refused.
  EXPECT_EQ(RawHttp::Get(responder.Url("/" + std::string(2040, 'p')).c_str(), &refused, &Reports::Callback,
                         [](uint32_t, char* text, uint32_t size) { std::memset(text, 'x', size); }),
            0u);
  // Waits for anything still open, so that the two checks below see the final state.
  EXPECT_TRUE(WaitUntil([] { return RawHttp::OpenRequests() == 0; }));
  for (const Report& r : refused.All()) EXPECT_NE(r.event, kRawHttpFinished);
  for (const std::string& request : responder.Requests()) EXPECT_EQ(request.find("xxxx"), std::string::npos);
}

// Eight half-open rows in the machine's table hold every queued peer connect;
// the request connects at once all the same, and the connect time-out of
// peer connects is left as it was.
TEST_F(RawHttpRequestsThreads, ConnectsAtOnceWhileQueuedConnectsWait) {
  std::string table = kTableHeading;
  // Row 0 reads local 0100007F:9C40, remote 0A000001:0050 and state 02, which is SYN-SENT in
  // Linux's table. The eighth row ends in 8, so the last digit of the address stays a single one.
  for (int i = 0; i < 8; ++i) {
    char row[200];
    std::snprintf(row, sizeof row,
                  "%4d: 0100007F:%04X 0A00000%d:0050 02 00000000:00000000 01:00000100 00000000     0        0 %d 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  i, 40000 + i, i + 1, 1000 + i);
    table += row;
  }
  SetTcpTablePath(dir_.WriteFile("tcp-half-open", table));
  // Reads the table at once and makes sure that the eight rows count before anything is queued.
  ASSERT_EQ(NetConnGlue::Instance().RefreshHalfOpen(true), 8);
  TestSupport::HttpServer server;
  server.SetFile("/five", "hello");
  NetConn::SetConnectTimeout(12500);
  Recorder recorder(&clock_);
  const uint32_t queued = NetConn::Connect(Loopback(server.Port()), &Recorder::Callback, &recorder, nullptr, 0);
  ASSERT_NE(queued, 0u);
  // Gives the worker five passes in which it could wrongly start the queued connect.
  ASSERT_TRUE(WaitPasses(5));
  const Report r = Run(server.Url("/five"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "hello");
  // Checked after the request has finished, so the request went past the queue and did not release
  // it.
  EXPECT_EQ(StateOf(queued), kConnWaiting);
  EXPECT_EQ(NetConn::GetConnectTimeout(), 12500u);
  // This connect is still waiting, so the test closes it itself.
  RequestClose(queued);
}

TEST_F(RawHttpRequestsThreads, HookRewritesTheRequest) {
  RawResponder responder({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  uint32_t hookedHandle = 0;
  Reports reports;
  const uint32_t handle = RawHttp::Get(responder.Url("/announce?a=1").c_str(), &reports, &Reports::Callback,
                                       [&](uint32_t h, char* text, uint32_t size) {
                                         hookedHandle = h;
                                         EXPECT_EQ(size, kRawHttpRequestSize);
                                         std::string rewritten(text);
                                         rewritten.replace(rewritten.find(" HTTP/1.0"), 0, "&ip=127.0.0.1");
                                         // Written back within the given size and with an ending
                                         // zero, which the request needs to be accepted.
                                         std::snprintf(text, size, "%s", rewritten.c_str());
                                       });
  ASSERT_NE(handle, 0u);
  // Compared right after the call, so the hook must have run inside Get and been given the same
  // handle.
  EXPECT_EQ(hookedHandle, handle);
  ASSERT_TRUE(WaitUntil([&] { return reports.FinalCount() > 0; }));
  EXPECT_EQ(reports.Final()->status, 200u);
  ASSERT_EQ(responder.Requests().size(), 1u);
  EXPECT_EQ(responder.Requests()[0].rfind("GET /announce?a=1&ip=127.0.0.1 HTTP/1.0\r\n", 0), 0u);
}

TEST_F(RawHttpRequestsThreads, CloseOfAStalledRequestReportsStatus0) {
  TestSupport::HttpServer server;
  server.SetFile("/slow", std::string(1000, 's'));
  server.AddFault("/slow", TestSupport::HttpFault::StallAfter(10));
  Reports reports;
  const uint32_t handle = RawHttp::Get(server.Url("/slow").c_str(), &reports, &Reports::Callback);
  ASSERT_NE(handle, 0u);
  // Waits until the server has the request, so the close meets one that is under way and not one
  // still connecting.
  ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() == 1; }));
  RawHttp::Close(handle);
  ASSERT_TRUE(WaitUntil([&] { return reports.FinalCount() > 0; }));
  // The connection had been made, so the close is reported as a finish with status 0 and not as a
  // failed connect.
  EXPECT_EQ(reports.Final()->event, kRawHttpFinished);
  EXPECT_EQ(reports.Final()->status, 0u);
  RawHttp::Close(0);  // nothing
  server.ReleaseStalls();
}

}  // namespace
}  // namespace GlueTests
