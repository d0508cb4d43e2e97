#pragma once
// The download callback: how a caller of the HTTP client describes a request
// and receives its answer. Derive from DownloadCallback, keep the object alive
// until OnComplete has returned, and pass it to Corvane::URL::StartRequest.
//
// Every operation after StartRequest runs on a thread of the client, never on
// the caller's; the ones that describe the request (GetTimeout, GetPostData,
// WantsBody, GetContentType, GetIfModifiedSince, GetRange, GetCookie) are asked
// inside StartRequest, in that order. Texts handed to the client are copied
// before StartRequest returns.

#include <cstdint>

namespace Corvane::URL {

enum DownloadResult : uint32_t {
  Ok = 0,               // body read to its end, or no body wanted
  Failed = 1,           // other HTTP status, transport error, short body
  TimedOut = 2,         // no byte arrived within GetTimeout
  NotFound = 3,         // 404
  NotModified = 4,      // 304
  Refused = 5,          // OnData returned false
  Forbidden = 6,        // 403
  NameNotResolved = 7,  // the host name has no address
  CannotConnect = 8,    // nobody accepted the connection
  Cancelled = 9,        // IsCancelled returned true
  BadRequest = 10,      // 400
};

const char* DownloadResultName(uint32_t result);

// The all-ones value of a byte range bound: "no bound".
constexpr int64_t kNoRangeBound = -1;

class DownloadCallback {
 public:
  virtual ~DownloadCallback();
  // An HTTP date sent as If-Modified-Since; null for none.
  virtual const char* GetIfModifiedSince();
  // True asks for GET, false for HEAD (ignored when GetPostData gives a body).
  virtual bool WantsBody();
  virtual void OnLastModified(const char* text);
  virtual void OnContentLength(int64_t length);
  // The first byte of the response arrived.
  virtual void OnResponseStarted();
  virtual void OnStatusCode(uint32_t status);
  // Milliseconds allowed for the connection and the answer's first byte, then
  // for the whole head (interim 1xx answers included), then for each next
  // byte of the body. 0 waits without limit. Never limits the length of a
  // whole body. Redirects are followed (at most 10, http and https only),
  // each through the same resolver as the first request.
  virtual uint32_t GetTimeout();
  // The range of bytes wanted; both kNoRangeBound means the whole body, a last
  // byte of kNoRangeBound means up to the end.
  virtual void GetRange(int64_t& first, int64_t& last);
  // Asked after every chunk of body handed to OnData, and every 200 ms while
  // the answer is awaited or the body stalls: a cancel ends the request in
  // any phase.
  virtual bool IsCancelled();
  virtual bool QueryFlag();
  // A NUL-terminated body makes the request a POST; null for none.
  virtual const char* GetPostData();
  // Content type of a POST body; null means "text/html".
  virtual const char* GetContentType();
  // A cookie to set for the URL before the request; name null or empty: none.
  virtual void GetCookie(const char*& name, const char*& data);
  // A chunk of at most 16384 bytes of the body; false refuses it and ends the
  // request with Refused.
  virtual bool OnData(const char* data, uint32_t length) = 0;
  // Called exactly once for each request that StartRequest accepted; the
  // client does not touch the callback afterwards.
  virtual void OnComplete(DownloadResult result) = 0;
  // The Content-Range of a successful answer ("bytes first-last/total"; total
  // -1 for "*"), called after OnContentLength. Not called when the answer
  // has none or it does not parse: a ranged caller that gets no call was not
  // answered with a range.
  virtual void OnContentRange(int64_t first, int64_t last, int64_t total);
};

}  // namespace Corvane::URL
