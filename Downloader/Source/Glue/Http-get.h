#pragma once
// The downloader's own small HTTP/1.0 GET client over the connection glue,
// used for tracker announces. One request is one connection: one GET with
// "Connection: Close" goes out, the answer is collected as it arrives and
// reported once when the connection closes.
//
// Everything a server sends is outside input: the header section is bounded
// (kRawHttpHeaderLimit, the unfinished line the glue keeps included), and so
// is the body (RawHttp::SetBodyLimit); an answer beyond either is reported
// with status 0 before anything of its size is allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Events of the caller's callback.
enum RawHttpEvent : int32_t {
  kRawHttpConnected = 1,
  kRawHttpConnectFailed = 3,  // status 0; nothing follows
  kRawHttpFinished = 4,       // once, when the connection closed
};

// callback(event, status, context, data, length). The finish report carries
// the status and the body for a complete 2xx answer; the status and no body
// for 3xx answers not followed and for 400 and above; status 0 and no body for
// anything else (no status line, below 200, cut short, beyond the limits).
// Called on the glue's worker thread (a failed name look-up: on the caller's);
// it must not block.
using RawHttpCallback = void (*)(int32_t event, uint32_t status, void* context, const uint8_t* data, uint32_t length);
// hook(handle, request text, buffer size): may rewrite the request text in
// place before it is sent; it must stay zero-terminated inside the buffer.
using RawHttpHook = std::function<void(uint32_t handle, char* request, uint32_t size)>;

constexpr uint32_t kRawHttpHeaderLimit = 16384;
constexpr uint32_t kRawHttpDefaultBodyLimit = 4u << 20;
constexpr uint32_t kRawHttpLineSize = 1460;
constexpr uint32_t kRawHttpUrlPartSize = 2049;
constexpr uint32_t kRawHttpRequestSize = 4096;
constexpr int kRawHttpMaxRedirects = 5;
constexpr uint32_t kRawHttpHeaderCount = 32;

// The header names the client keeps, in slot order (compared without regard
// to case).
extern const std::array<const char*, kRawHttpHeaderCount> kRawHttpHeaderNames;
enum RawHttpHeaderSlot : uint32_t {
  kHeaderContentLength = 8,
  kHeaderContentRange = 10,
  kHeaderLocation = 23,
  kHeaderTransferEncoding = 30,
};
// The slot of a header name, or -1.
int RawHttpHeaderSlotOf(std::string_view name);

// The answer side of one request: lines, the states of an answer, lengths,
// ranges and chunks. It owns nothing of the connection, so it is driven by the
// glue callback and, in tests and fuzzing, directly with chosen cuts.
class RawHttpParser {
 public:
  enum State : int32_t {
    kStatusLine = 0,
    kChunkSize = 1,
    kSuccessHeaders = 2,
    kRedirectHeaders = 3,
    kBody = 4,
    kIgnoreRest = 5,  // an error status, a redirect or a failure: nothing more is read
  };
  struct Report {
    uint32_t status = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
  };

  explicit RawHttpParser(uint32_t bodyLimit = kRawHttpDefaultBodyLimit);

  // Parses the bytes the connection offers; answers how many were consumed.
  // An unfinished line is left unconsumed: it comes again in front of the next
  // data.
  uint32_t Feed(const uint8_t* data, uint32_t length);
  // The report at the close of the connection.
  Report Finish() const;

  // The answer broke a limit or a rule of the protocol: the connection should
  // be closed; the report is status 0.
  bool Failed() const { return failed_; }
  // Set once a 3xx answer's headers ended; location empty when none came.
  bool RedirectDue() const { return redirectDue_; }
  const std::string& RedirectLocation() const { return redirectLocation_; }

  State state() const { return state_; }
  uint32_t status() const { return status_; }
  const std::optional<std::string>& Header(uint32_t slot) const { return headers_[slot]; }
  uint32_t BodyCapacity() const { return static_cast<uint32_t>(body_.capacity()); }

 private:
  void Fail();
  void HandleLine(const std::string& line);
  void StatusLine(const std::string& line);
  void HeaderLine(const std::string& line);
  void HeadersEnded();
  void ChunkSizeLine(const std::string& line);
  // Body bytes from data; answers the count taken.
  uint32_t TakeBody(const uint8_t* data, uint32_t length);
  void StartAnswer(uint32_t status, State next);

  uint32_t bodyLimit_;
  uint32_t status_ = 0;
  State state_ = kStatusLine;
  bool crPending_ = false;
  bool failed_ = false;
  bool redirectDue_ = false;
  std::string redirectLocation_;
  uint32_t headerBytes_ = 0;  // of the current answer's header section
  std::array<std::optional<std::string>, kRawHttpHeaderCount> headers_;
  // The current 2xx answer.
  bool headersDone_ = false;
  bool chunked_ = false;
  bool hasLength_ = false;
  bool complete_ = false;
  bool rangeRejected_ = false;
  uint32_t expected_ = 0;
  uint32_t chunkLeft_ = kNoChunk;
  std::vector<uint8_t> body_;

  static constexpr uint32_t kNoChunk = 0xFFFFFFFF;
};

namespace RawHttp {

// Starts a request; answers the connection handle, or 0 when it could not be
// started: the URL does not split or the request does not fit its buffers
// (nothing is sent cut), the glue is not running, or the host name has no
// address (then event 3 has been reported on this thread). A URL without a
// path asks for "/".
uint32_t Get(const char* url, void* context, RawHttpCallback callback, const RawHttpHook& hook = {});
// Asks the glue to close the connection (nothing for 0); the finish report
// follows when the glue reports the close.
void Close(uint32_t handle);
// "http://host[:port]/path" (the scheme may be missing, "\" may stand for
// "/" after it); port 80 when none. False when the host is empty or does not
// fit, the path does not fit, the port is not 1-65535, or the text holds
// control characters or blanks.
bool SplitUrl(const char* url, uint16_t* port, char* host, size_t hostSize, char* path, size_t pathSize);

// Largest body accepted (default 4 MiB).
void SetBodyLimit(uint32_t bytes);
uint32_t BodyLimit();
// Host name to IPv4 address (network order, 0 unknown); null restores the
// system's resolver.
void SetResolver(std::function<uint32_t(const char* host)> resolver);
// Requests whose connection has not closed yet.
uint32_t OpenRequests();

}  // namespace RawHttp
