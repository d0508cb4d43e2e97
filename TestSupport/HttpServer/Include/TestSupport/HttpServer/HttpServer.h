#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for tests and benchmarks.
//
// It listens on a free port from construction to destruction, one thread per
// connection, with keep-alive. It serves registered resources (stored bytes,
// or a large generated pattern that is never held in memory), GET and HEAD,
// a single byte range per request (206 with Content-Range, 416 when the range
// starts beyond the end), If-Modified-Since (304), and POST echo resources.
// Every request is logged with its raw header lines. Faults can be scripted
// per path, for every request or only for the n-th request of that path.
//
//   TestSupport::HttpServer server;
//   server.SetFile("/a.txt", "hello", "Sat, 01 Jan 2022 00:00:00 GMT");
//   server.SetPatternFile("/big.bin", 64 << 20);
//   server.AddFault("/a.txt", TestSupport::HttpFault::TruncateAfter(2), 1);  // only the first request
//   StartRequest(server.Url("/a.txt").c_str(), &callback);
//   server.Log()[0].Header("Range");
//
// Paths are matched without their query. Unknown paths answer 404.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// One scripted misbehaviour. Fields combine; body offsets count the body bytes
// the server sends in this answer (after range selection).
struct HttpFault {
  int status = 0;                   // answer with this status instead (0 keeps it)
  std::string statusLine;           // replaces the whole status line ("HTTP/1.1 abc")
  int delayBeforeHeadersMs = 0;     // wait before anything is sent
  bool closeWithoutAnswer = false;  // read the request, close without a byte
  bool resetWithoutAnswer = false;  // read the request, reset the connection (RST)
  int64_t truncateAfter = -1;       // announce the full length, send this many bytes, close
  int64_t resetAfter = -1;          // send this many body bytes, then reset
  int64_t corruptAt = -1;           // flip every bit of the body byte at this offset
  int64_t stallAfter = -1;          // after this many body bytes stop sending ...
  int stallMs = 0;                  // ... for this long (0: until the server stops)
  bool ignoreRange = false;         // answer 200 with the whole body despite a Range
  int64_t surplusBytes = 0;         // send this many bytes beyond the announced length, close
  int64_t longerRange = 0;          // a 206 runs this many bytes past the range asked for (within the body)
  int dripHeadMs = 0;               // send the head one byte at a time, pausing this long after each
  int interimEveryMs = 0;           // send "100 Continue" heads at this pace, never the answer
  std::string lengthHeader;         // sent as the Content-Length value instead of the true one

  // One fault each; combine by setting further fields on the result.
  static HttpFault Status(int status) {
    HttpFault f;
    f.status = status;
    return f;
  }
  static HttpFault StatusLine(std::string line) {
    HttpFault f;
    f.statusLine = std::move(line);
    return f;
  }
  static HttpFault DelayBeforeHeaders(int ms) {
    HttpFault f;
    f.delayBeforeHeadersMs = ms;
    return f;
  }
  static HttpFault CloseWithoutAnswer() {
    HttpFault f;
    f.closeWithoutAnswer = true;
    return f;
  }
  static HttpFault ResetWithoutAnswer() {
    HttpFault f;
    f.resetWithoutAnswer = true;
    return f;
  }
  static HttpFault TruncateAfter(int64_t bytes) {
    HttpFault f;
    f.truncateAfter = bytes;
    return f;
  }
  static HttpFault ResetAfter(int64_t bytes) {
    HttpFault f;
    f.resetAfter = bytes;
    return f;
  }
  static HttpFault CorruptAt(int64_t offset) {
    HttpFault f;
    f.corruptAt = offset;
    return f;
  }
  static HttpFault StallAfter(int64_t bytes, int ms = 0) {
    HttpFault f;
    f.stallAfter = bytes;
    f.stallMs = ms;
    return f;
  }
  static HttpFault IgnoreRange() {
    HttpFault f;
    f.ignoreRange = true;
    return f;
  }
  static HttpFault Surplus(int64_t bytes) {
    HttpFault f;
    f.surplusBytes = bytes;
    return f;
  }
  static HttpFault DripHead(int ms) {
    HttpFault f;
    f.dripHeadMs = ms;
    return f;
  }
  static HttpFault InterimForever(int ms) {
    HttpFault f;
    f.interimEveryMs = ms;
    return f;
  }
  static HttpFault LengthHeader(std::string value) {
    HttpFault f;
    f.lengthHeader = std::move(value);
    return f;
  }
  static HttpFault LongerRange(int64_t bytes) {
    HttpFault f;
    f.longerRange = bytes;
    return f;
  }
};

struct HttpLoggedRequest {
  uint64_t number = 0;      // 1-based over all requests of the server
  uint64_t pathNumber = 0;  // 1-based among the requests of the same path
  uint64_t connection = 0;  // 1-based number of the connection it came on
  std::string method, target, version;
  std::vector<std::string> headerLines;  // exactly as received, without line ends
  std::string body;

  // Value of the first header with that name (case-blind), leading and
  // trailing blanks removed.
  std::optional<std::string> Header(std::string_view name) const;
  // True when a header line equals the text exactly.
  bool HasLine(std::string_view line) const;
};

class HttpServer {
 public:
  HttpServer();  // binds 127.0.0.1 on a free port; throws std::runtime_error when it cannot
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>" followed by the path (which should start with '/').
  std::string Url(std::string_view path) const;

  // Resources. A later call for the same path replaces the earlier one.
  // lastModified (an HTTP date) is sent as Last-Modified and enables 304.
  void SetFile(const std::string& path, std::string body, std::string lastModified = {},
               std::string contentType = "application/octet-stream");
  // A generated body of the given size: byte i is PatternByte(seed, i).
  void SetPatternFile(const std::string& path, uint64_t size, uint32_t seed = 1, std::string lastModified = {});
  // Answers any method with 200 and the request body; the request's
  // Content-Type and Content-Length come back as X-Echo-Content-Type and
  // X-Echo-Content-Length.
  void SetEcho(const std::string& path);
  // Answers with the status (a 3xx) and a Location header.
  void SetRedirect(const std::string& path, std::string location, int status = 302);
  void Remove(const std::string& path);

  static uint8_t PatternByte(uint32_t seed, uint64_t offset);
  static void FillPattern(uint32_t seed, uint64_t offset, char* out, size_t length);
  static std::string Pattern(uint32_t seed, uint64_t offset, size_t length);

  // Faults. requestNumber 0: every request of the path; n: only its n-th.
  void AddFault(const std::string& path, HttpFault fault, uint64_t requestNumber = 0);
  void ClearFaults();

  // Log. Logging of bodies of more than 1 MiB keeps only their first MiB.
  std::vector<HttpLoggedRequest> Log() const;
  std::vector<HttpLoggedRequest> LogFor(std::string_view path) const;
  uint64_t RequestCount() const;
  uint64_t ConnectionCount() const;
  void ClearLog();           // the request and path numbers go on counting
  void SetLogging(bool on);  // off: requests are counted but not kept

  // Ends every stall at once (stalls with stallMs 0 otherwise last until
  // the server stops).
  void ReleaseStalls();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace TestSupport
