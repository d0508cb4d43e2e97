/*
 * Fetches http URLs with a GET over the connection glue and parses the answer while it arrives.
 * Start splits the URL, finds the address, connects and sends; from then on RequestCallback feeds
 * the request's parser and reports its Finish result when the connection closes. A redirect starts
 * a new request with the same callback and context, and the old one stays quiet about its end.
 * Starter and connection each hold a reference to the request, and the last one to let go deletes
 * it.
 */
#include "Glue/Http-get.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Glue/ConnectionLayer.h"
#include "Glue/TimedConnect.h"

// A name's position is its slot in headers_, which is also read through constants such as
// kHeaderLocation. The order here must agree with those constants.
const std::array<const char*, kRawHttpHeaderCount> kRawHttpHeaderNames = {"Accept",
                                                                          "Accept-Charset",
                                                                          "Accept-Encoding",
                                                                          "Accept-Language",
                                                                          "Accept-Ranges",
                                                                          "Authorization",
                                                                          "Cache-Control",
                                                                          "Connection",
                                                                          "Content-Length",
                                                                          "Content-Type",
                                                                          "Content-Range",
                                                                          "Date",
                                                                          "ETag",
                                                                          "Expect",
                                                                          "Expires",
                                                                          "From",
                                                                          "Host",
                                                                          "If-Match",
                                                                          "If-Modified-Since",
                                                                          "If-None-Match",
                                                                          "If-Range",
                                                                          "If-Unmodified-Since",
                                                                          "Last-Modified",
                                                                          "Location",
                                                                          "Max-Forwards",
                                                                          "Proxy-Authorization",
                                                                          "Range",
                                                                          "Referer",
                                                                          "Server",
                                                                          "TE",
                                                                          "Transfer-Encoding",
                                                                          "User-Agent"};

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits only, no sign; false on overflow of 64 bits.
bool ParseDecimal(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a next digit of 5
    // gives exactly the 64-bit maximum and passes; a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

bool ParseHex(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'f') {
      digit = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return false;
    }
    // The top four bits must be empty before the shift, or they would be lost. Leading zeros
    // therefore do no harm, while a 17th significant digit is refused.
    if (value > (UINT64_MAX >> 4)) return false;
    value = (value << 4) | digit;
  }
  *out = value;
  return true;
}

}  // namespace

// Ignores case, as header names do in HTTP. HeaderLine drops a name that gets -1.
int RawHttpHeaderSlotOf(std::string_view name) {
  for (uint32_t i = 0; i < kRawHttpHeaderCount; ++i) {
    if (SameText(name, kRawHttpHeaderNames[i])) return static_cast<int>(i);
  }
  return -1;
}

// --- Parser -------------------------------------------------------------------

RawHttpParser::RawHttpParser(uint32_t bodyLimit) : bodyLimit_(bodyLimit) {}

// Final for this parser: the remaining input is swallowed and Finish reports status 0 without
// data.
void RawHttpParser::Fail() {
  failed_ = true;
  state_ = kIgnoreRest;
  body_ = {};
}

// Returns how many bytes were used. The caller must offer the rest again in front of the next
// data, as the glue's Receive does. The parser switches between reading whole lines and taking
// body bytes, so one call can cross from headers into the body and back to a chunk line.
uint32_t RawHttpParser::Feed(const uint8_t* data, uint32_t length) {
  if (!data) return length;
  uint32_t pos = 0;
  while (pos < length) {
    // Everything counts as consumed, so the glue does not hold bytes nobody will read.
    if (state_ == kIgnoreRest) return length;
    if (crPending_) {
      // The LF of a CR that ended the last data, whatever state that line led to.
      crPending_ = false;
      // Without this step, an LF that starts the new data would pass for an empty line, which ends
      // the headers, or for the first byte of the body.
      if (data[pos] == '\n') {
        ++pos;
        if (state_ == kSuccessHeaders || state_ == kRedirectHeaders) ++headerBytes_;
        continue;
      }
    }
    if (state_ == kBody) {
      // TakeBody may take nothing and only change the state, as it does before a chunk size. The
      // loop then goes on at the same position in line mode.
      const uint32_t taken = TakeBody(data + pos, length - pos);
      pos += taken;
      if (state_ == kBody && taken == 0) break;  // waits for more data
      continue;
    }
    uint32_t end = pos;
    while (end < length && data[end] != '\r' && data[end] != '\n') ++end;
    const bool inHeaders = state_ == kSuccessHeaders || state_ == kRedirectHeaders;
    if (end == length) {
      // An unfinished line stays with the glue; it may not grow without bound.
      const uint64_t held = static_cast<uint64_t>(length - pos) + (inHeaders ? headerBytes_ : 0);
      if (held > kRawHttpHeaderLimit) {
        Fail();
        return length;
      }
      // pos still points at the start of the line, so the whole line comes back with the next data
      // and is scanned afresh.
      break;
    }
    std::string line;
    line.reserve(std::min<uint32_t>(end - pos, kRawHttpLineSize - 1));
    for (uint32_t i = pos; i < end; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == 8) {
        // A byte of value 8 removes the character before it: A, B, 8, C is read as AC. At the
        // start of a line it is just dropped.
        if (!line.empty()) line.pop_back();
      } else if (line.size() < kRawHttpLineSize - 1) {
        // Characters past kRawHttpLineSize - 1 are left out of the line, but their bytes are still
        // consumed and counted.
        line.push_back(c);
      }
    }
    // A line may end in CR LF, a lone CR or a lone LF.
    uint32_t next = end + 1;
    if (data[end] == '\r') {
      if (next < length) {
        if (data[next] == '\n') ++next;
      } else {
        // The CR is the last byte so far. The line is handled now, and the next call skips an LF
        // if one follows.
        crPending_ = true;
      }
    }
    if (inHeaders) {
      headerBytes_ += next - pos;
      if (headerBytes_ > kRawHttpHeaderLimit) {
        Fail();
        return length;
      }
    }
    pos = next;
    HandleLine(line);
  }
  return pos;
}

void RawHttpParser::HandleLine(const std::string& line) {
  switch (state_) {
    case kStatusLine:
      StatusLine(line);
      break;
    case kChunkSize:
      ChunkSizeLine(line);
      break;
    case kSuccessHeaders:
    case kRedirectHeaders:
      if (line.empty()) {
        HeadersEnded();
      } else {
        HeaderLine(line);
      }
      break;
    default:
      break;
  }
}

// Clears what the previous answer left. The parser returns to kStatusLine after a 1xx and after a
// complete body, so a later valid status line on the same connection replaces the earlier answer.
// The redirect fields and failed_ are not reset.
void RawHttpParser::StartAnswer(uint32_t status, State next) {
  status_ = status;
  state_ = next;
  headers_ = {};
  body_ = {};
  headersDone_ = chunked_ = hasLength_ = complete_ = rangeRejected_ = false;
  expected_ = 0;
  chunkLeft_ = kNoChunk;
}

// In "HTTP/1.1 200 OK" the code is the text between the first two blanks, 200. A line that does
// not fit, including one with no blank after the code, is skipped and the state stays as it was.
void RawHttpParser::StatusLine(const std::string& line) {
  std::string_view text(line);
  if (text.substr(0, 7) != "HTTP/1.") return;
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return;
  std::string_view code = text.substr(blank + 1);
  const size_t codeEnd = code.find(' ');
  if (codeEnd == std::string_view::npos) return;
  code = code.substr(0, codeEnd);
  uint64_t value = 0;
  if (code.size() != 3 || !ParseDecimal(code, &value) || value < 100 || value > 599) return;
  const auto status = static_cast<uint32_t>(value);
  // The header count starts with the status line and two bytes for its line end.
  headerBytes_ = static_cast<uint32_t>(line.size()) + 2;
  if (status / 100 == 2) {
    StartAnswer(status, kSuccessHeaders);
  } else if (status / 100 == 3) {
    StartAnswer(status, kRedirectHeaders);
  } else {
    // After a 1xx the real status line is still to come. For 4xx and 5xx the rest is ignored, and
    // Finish gives the status without data.
    StartAnswer(status, status < 200 ? kStatusLine : kIgnoreRest);
  }
}

// Leading blanks of the value go; trailing ones stay and are trimmed where the value is used. A
// repeated header replaces the earlier value.
void RawHttpParser::HeaderLine(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  const int slot = RawHttpHeaderSlotOf(std::string_view(line).substr(0, colon));
  if (slot < 0) return;
  std::string_view value = std::string_view(line).substr(colon + 1);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  headers_[static_cast<uint32_t>(slot)] = std::string(value);
}

void RawHttpParser::HeadersEnded() {
  if (state_ == kRedirectHeaders) {
    // Set only when the headers are complete, so Location has been seen if it was sent. Without
    // one the target is empty, and FollowRedirect then does nothing.
    redirectDue_ = true;
    redirectLocation_ = std::string(TrimBlanks(headers_[kHeaderLocation].value_or("")));
    state_ = kIgnoreRest;
    return;
  }
  headersDone_ = true;
  const auto& encoding = headers_[kHeaderTransferEncoding];
  if (encoding) {
    const std::string_view value = TrimBlanks(*encoding);
    if (SameText(value, "chunked")) {
      // Chunks then decide where the body ends, and Content-Length is not looked at.
      chunked_ = true;
    } else if (!SameText(value, "identity")) {
      Fail();  // a body we cannot decode is no body
      return;
    }
  }
  // First reservation for a body whose length is not announced; TakeBody enlarges it as needed.
  uint64_t capacity = 2048;
  if (status_ == 206) {
    // "bytes a-b/total" or "bytes a-b/*"
    const std::string rangeValue = headers_[kHeaderContentRange].value_or("");
    const std::string_view range = TrimBlanks(rangeValue);
    uint64_t first = 0, last = 0, total = 0;
    bool valid = StartsWithText(range, "bytes") && range.size() > 5 && IsBlank(range[5]);
    if (valid) {
      // For "bytes 100-199/1000" the rest is "100-199/1000": the dash is at 3 and the slash at 7,
      // so the second number is the three characters from position 4. That gives first 100, last
      // 199 and a span of 100.
      const std::string_view rest = TrimBlanks(range.substr(5));
      const size_t dash = rest.find('-');
      const size_t slash = rest.find('/');
      valid = dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
              ParseDecimal(rest.substr(0, dash), &first) &&
              ParseDecimal(rest.substr(dash + 1, slash - dash - 1), &last);
      if (valid && first > last) valid = false;
      if (valid) {
        const std::string_view totalText = rest.substr(slash + 1);
        // Positions count from 0, so the total must be greater than last: 0-99/100 is valid,
        // 0-100/100 is not.
        if (totalText != "*") valid = ParseDecimal(totalText, &total) && total > last;
      }
    }
    if (!valid) {
      // Milder than Fail: Finish still reports the 206, only without a body. The body bytes are
      // then read as lines and skipped unless one looks like a status line.
      rangeRejected_ = true;
      state_ = kStatusLine;
      return;
    }
    const uint64_t span = last - first + 1;  // first <= last, so no wrap unless last is the maximum
    // A span of 0 can only come from 0 to the 64-bit maximum, where adding 1 wraps. Passing the
    // limit test also means the cast to 32 bits below loses nothing.
    if (span == 0 || span > bodyLimit_) {
      Fail();
      return;
    }
    // In a chunked 206 the chunks mark the end, and the span only sets the reservation.
    hasLength_ = !chunked_;
    expected_ = static_cast<uint32_t>(span);
    capacity = span;
  } else if (!chunked_ && headers_[kHeaderContentLength]) {
    uint64_t announced = 0;
    if (!ParseDecimal(TrimBlanks(*headers_[kHeaderContentLength]), &announced) || announced > bodyLimit_) {
      Fail();
      return;
    }
    hasLength_ = true;
    expected_ = static_cast<uint32_t>(announced);
    capacity = announced;
  }
  if (chunked_) hasLength_ = false;
  body_.reserve(static_cast<size_t>(std::min<uint64_t>(capacity, bodyLimit_)));
  chunkLeft_ = kNoChunk;
  state_ = kBody;
  // An empty body is complete already. TakeBody runs only when bytes arrive, so it could not
  // notice this.
  if (hasLength_ && expected_ == 0) {
    complete_ = true;
    state_ = kStatusLine;
  }
}

void RawHttpParser::ChunkSizeLine(const std::string& line) {
  std::string_view text = TrimBlanks(line);
  // The line end behind each chunk's data arrives here as an empty line, and the size is on the
  // next one.
  if (text.empty()) return;
  const size_t extension = text.find(';');
  if (extension != std::string_view::npos) text = TrimBlanks(text.substr(0, extension));
  uint64_t size = 0;
  // The size is hexadecimal, so "1A;x=1" means 26. It must fit in the room left: with a limit of
  // 65536 and 65000 bytes held, a chunk of more than 536 fails before any of its data is taken.
  if (!ParseHex(text, &size) || size > static_cast<uint64_t>(bodyLimit_) - body_.size()) {
    Fail();
    return;
  }
  chunkLeft_ = static_cast<uint32_t>(size);
  state_ = kBody;
}

// Returns the bytes taken, or 0 when only the state changed. kNoChunk means a size line must be
// read first, while a chunkLeft_ of 0 means the last chunk was announced; the two must not be
// mixed up.
uint32_t RawHttpParser::TakeBody(const uint8_t* data, uint32_t length) {
  if (chunked_) {
    if (chunkLeft_ == kNoChunk) {
      state_ = kChunkSize;
      return 0;
    }
    if (chunkLeft_ == 0) {  // the last chunk
      complete_ = true;
      // What follows the last chunk, trailer lines included, is read as lines and skipped unless
      // it is a status line.
      state_ = kStatusLine;
      return 0;
    }
  }
  uint32_t take = length;
  if (chunked_) {
    take = std::min(take, chunkLeft_);
  } else if (hasLength_) {
    // Cannot go below zero: the state leaves kBody as soon as the body reaches expected_, and an
    // expected length of 0 does not get here.
    take = std::min<uint32_t>(take, expected_ - static_cast<uint32_t>(body_.size()));
  }
  // Matters most for a body without length or chunks, which runs until the connection closes and
  // has no other bound.
  if (static_cast<uint64_t>(body_.size()) + take > bodyLimit_) {
    Fail();
    return length;
  }
  if (body_.size() + take > body_.capacity()) {
    // Doubles the capacity but stops at the limit: 2000 bytes held in 2048 plus 100 new ones
    // reserve 4096, or 3000 if that is the limit.
    const uint64_t grown = std::max<uint64_t>(static_cast<uint64_t>(body_.capacity()) * 2, body_.size() + take);
    body_.reserve(static_cast<size_t>(std::min<uint64_t>(grown, bodyLimit_)));
  }
  body_.insert(body_.end(), data, data + take);
  if (chunked_) {
    chunkLeft_ -= take;
    if (chunkLeft_ == 0) chunkLeft_ = kNoChunk;
  } else if (hasLength_ && body_.size() == expected_) {
    complete_ = true;
    state_ = kStatusLine;
  }
  return take;
}

RawHttpParser::Report RawHttpParser::Finish() const {
  Report report;
  if (failed_ || status_ < 200) return report;
  report.status = status_;
  if (status_ >= 300) return report;
  if (rangeRejected_) return report;  // the status, no body
  // A 2xx whose headers or body were cut short is no answer at all.
  const bool whole = headersDone_ && (complete_ || (!chunked_ && !hasLength_));
  // With 100 bytes announced and 60 received, the status becomes 0. A body with neither length nor
  // chunks counts as whole, since only the close ends it.
  if (!whole) {
    report.status = 0;
    return report;
  }
  static const uint8_t kEmpty = 0;  // an empty body is still a body
  // Points into the parser's own body, so the report is valid only as long as the parser lives and
  // is not fed again.
  report.data = body_.empty() ? &kEmpty : body_.data();
  report.length = static_cast<uint32_t>(body_.size());
  return report;
}

// --- Requests -------------------------------------------------------------------

namespace {

class RawHttpClient {
 public:
  static RawHttpClient& Instance() {
    static RawHttpClient client;
    return client;
  }

  std::atomic<uint32_t> bodyLimit{kRawHttpDefaultBodyLimit};
  std::atomic<uint32_t> open{0};

  uint32_t Resolve(const char* host) {
    // Copied out under the lock and called without it, so a slow lookup does not block
    // SetResolver.
    std::function<uint32_t(const char*)> resolver;
    {
      std::lock_guard hold(lock_);
      resolver = resolver_;
    }
    return resolver ? resolver(host) : HostAddress(host);
  }
  void SetResolver(std::function<uint32_t(const char*)> resolver) {
    std::lock_guard hold(lock_);
    resolver_ = std::move(resolver);
  }

 private:
  std::mutex lock_;
  std::function<uint32_t(const char*)> resolver_;
};

struct RawHttpRequest {
  RawHttpRequest(void* c, RawHttpCallback cb, uint32_t limit) : context(c), callback(cb), parser(limit) {}

  std::atomic<int32_t> references{2};  // the starter and the connection
  void* context;
  RawHttpCallback callback;
  RawHttpParser parser;
  std::string host;
  std::string path;
  uint16_t port = 80;
  int redirects = 0;
  std::atomic<bool> silent{false};  // refused after the connect: no events reach the caller
  bool followed = false;            // worker thread only
  // Set once the close was asked for. The worker can still deliver data before its sweep, and that
  // data is swallowed.
  bool closing = false;
};

void Unreference(RawHttpRequest* request) {
  // Starter and connection may let go on different threads; the atomic count makes exactly one of
  // them see 1 and delete.
  if (request->references.fetch_sub(1) == 1) {
    delete request;
    RawHttpClient::Instance().open.fetch_sub(1);
  }
}

uint32_t Start(const char* url, void* context, RawHttpCallback callback, const RawHttpHook* hook, int redirects,
               bool reportUnknownHost);

// The URL a "Location" names, relative ones against the answering request.
std::string RedirectTarget(const RawHttpRequest& request, const std::string& location) {
  if (StartsWithText(location, "http://")) return location;
  if (location.find("://") != std::string::npos) return {};  // another scheme
  const std::string origin = "http://" + request.host + ":" + std::to_string(request.port);
  if (location.rfind("//", 0) == 0) return "http:" + location;
  if (!location.empty() && location[0] == '/') return origin + location;
  // Relative to the folder of the old path, without query or fragment: from "/a/b?x=1" the
  // location "c" leads to "/a/c".
  std::string folder = request.path;
  const size_t cut = folder.find_first_of("?#");
  if (cut != std::string::npos) folder.resize(cut);
  folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
  if (folder.empty()) folder = "/";
  return origin + folder + location;
}

// Runs inside the data event of the old connection. The new request gets no hook and does not
// report an unknown host. If it cannot start, followed stays false and the old request reports its
// own 3xx status at the close.
void FollowRedirect(RawHttpRequest* request) {
  const std::string& location = request->parser.RedirectLocation();
  if (location.empty() || request->redirects >= kRawHttpMaxRedirects) return;
  const std::string target = RedirectTarget(*request, location);
  if (target.empty()) return;
  if (Start(target.c_str(), request->context, request->callback, nullptr, request->redirects + 1, false) != 0) {
    request->followed = true;
  }
}

// Handles the glue's events for one request. The glue ends a connection with either a failed
// connect or a close, not both, so the connection's reference is dropped once. After a redirect
// the caller sees a further connected event from the new connection.
bool RequestCallback(uint32_t handle, const NetAddressPair*, int32_t event, void* context, const uint8_t* data,
                     uint32_t* length) {
  auto* request = static_cast<RawHttpRequest*>(context);
  const bool silent = request->silent.load();
  switch (event) {
    case kNetConnConnected:
      if (!silent) request->callback(kRawHttpConnected, 0, request->context, nullptr, 0);
      break;
    case kNetConnConnectFailed:
      if (!silent) request->callback(kRawHttpConnectFailed, 0, request->context, nullptr, 0);
      Unreference(request);
      break;
    case kNetConnData: {
      if (!length) break;
      if (silent || request->closing || !data) return true;  // *length stays: all consumed
      // Comparing the flag before and after Feed makes the redirect start once, at the data that
      // completed the headers.
      const bool redirectWasDue = request->parser.RedirectDue();
      *length = request->parser.Feed(data, *length);
      if (!redirectWasDue && request->parser.RedirectDue()) FollowRedirect(request);
      if (request->parser.Failed() || request->followed) {
        request->closing = true;
        RequestClose(handle);
      }
      break;
    }
    case kNetConnClosed: {
      // After a followed redirect the new request reports the finish, so the caller does not get
      // two.
      if (!silent && !request->followed) {
        const RawHttpParser::Report report = request->parser.Finish();
        // Must come before Unreference, which may delete the parser that owns report.data.
        request->callback(kRawHttpFinished, report.status, request->context, report.data, report.length);
      }
      Unreference(request);
      break;
    }
    default:
      break;
  }
  return true;
}

// Keeps line breaks and blanks out of the request text, where they would split the request line or
// add headers. The cast is needed because bytes from 0x80 up can be negative as char and would
// wrongly count as control characters.
bool HasControlOrBlank(const char* text) {
  for (const char* p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7F) return true;
  }
  return false;
}

uint32_t Start(const char* url, void* context, RawHttpCallback callback, const RawHttpHook* hook, int redirects,
               bool reportUnknownHost) {
  if (!url || !callback) return 0;
  char host[kRawHttpUrlPartSize];
  char path[kRawHttpUrlPartSize];
  uint16_t port = 80;
  if (!RawHttp::SplitUrl(url, &port, host, sizeof host, path, sizeof path)) return 0;
  const char* target = path[0] ? path : "/";
  char text[kRawHttpRequestSize];
  const int written = std::snprintf(text, sizeof text,
                                    "GET %s HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Corvane Downloader "
                                    "2.2\r\nHost: %s\r\nAccept: */*\r\n\r\n",
                                    target, host);
  // A request that did not fit is refused, not sent cut short.
  if (written < 0 || static_cast<size_t>(written) >= sizeof text) return 0;
  RawHttpClient& client = RawHttpClient::Instance();
  const uint32_t address = client.Resolve(host);
  if (address == 0) {
    if (reportUnknownHost) callback(kRawHttpConnectFailed, 0, context, nullptr, 0);
    return 0;
  }
  auto* request = new RawHttpRequest(context, callback, client.bodyLimit.load());
  request->host = host;
  request->path = target;
  request->port = port;
  request->redirects = redirects;
  client.open.fetch_add(1);
  // No connect time-out, and the connect begins at once instead of queueing
  // behind peer connects.
  const uint32_t handle =
      ConnectWithTimeout(MakeSocketAddress(address, port), 0, true, &RequestCallback, request, nullptr, 0);
  if (handle == 0) {
    // No connection exists to drop its reference, so the count is set to 1 and the one call below
    // deletes the request and lowers the open count.
    request->references.store(1);
    Unreference(request);
    return 0;
  }
  // The hook may rewrite the text in place within the whole buffer but must leave an end zero.
  if (hook && *hook) {
    (*hook)(handle, text, sizeof text);
    if (!std::memchr(text, 0, sizeof text)) {
      // A rewritten request that lost its end is refused, never sent cut.
      request->silent.store(true);
      RequestClose(handle);
      // Drops only the starter's reference. The connection's goes with its close or failed-connect
      // event, which silent keeps from the caller.
      Unreference(request);
      return 0;
    }
  }
  // The length is measured again because the hook may have changed it.
  NetConn::Send(handle, text, static_cast<uint32_t>(std::strlen(text)));
  Unreference(request);
  return handle;
}

}  // namespace

namespace RawHttp {

uint32_t Get(const char* url, void* context, RawHttpCallback callback, const RawHttpHook& hook) {
  return Start(url, context, callback, &hook, 0, true);
}

void Close(uint32_t handle) {
  if (handle != 0) RequestClose(handle);
}

bool SplitUrl(const char* url, uint16_t* port, char* host, size_t hostSize, char* path, size_t pathSize) {
  if (!url || !port || !host || !path || hostSize == 0 || pathSize == 0) return false;
  host[0] = 0;
  path[0] = 0;
  if (HasControlOrBlank(url)) return false;
  std::string_view text(url);
  // Both prefixes are 7 characters long. The scheme may be missing altogether.
  if (StartsWithText(text, "http://") || StartsWithText(text, "http:\\\\")) text.remove_prefix(7);
  const size_t hostEnd = std::min(text.find_first_of("/:"), text.size());
  if (hostEnd == 0 || hostEnd + 1 > hostSize) return false;
  std::string_view rest = text.substr(hostEnd);
  uint16_t number = 80;
  if (!rest.empty() && rest[0] == ':') {
    const size_t slash = std::min(rest.find('/'), rest.size());
    uint64_t value = 0;
    // In ":8080/a" the slash is at 5, so four characters from position 1 are the number. A colon
    // with nothing behind it gives an empty text, which ParseDecimal refuses.
    if (!ParseDecimal(rest.substr(1, slash - 1), &value) || value == 0 || value > 65535) return false;
    number = static_cast<uint16_t>(value);
    rest = rest.substr(slash);
  }
  if (rest.size() + 1 > pathSize) return false;
  std::memcpy(host, text.data(), hostEnd);
  host[hostEnd] = 0;
  std::memcpy(path, rest.data(), rest.size());
  path[rest.size()] = 0;
  *port = number;
  return true;
}

// Affects requests started later; Start copies the limit into each new parser.
void SetBodyLimit(uint32_t bytes) { RawHttpClient::Instance().bodyLimit.store(bytes); }
uint32_t BodyLimit() { return RawHttpClient::Instance().bodyLimit.load(); }
void SetResolver(std::function<uint32_t(const char* host)> resolver) {
  RawHttpClient::Instance().SetResolver(std::move(resolver));
}
uint32_t OpenRequests() { return RawHttpClient::Instance().open.load(); }

}  // namespace RawHttp
