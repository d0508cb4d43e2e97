#include "Streaming/Http/HttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Corvane/Sys/Event.h"
#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Socket.h"
#include "Corvane/Sys/Thread.h"

namespace Corvane::URL {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChunkSize = 16384;            // largest piece handed to OnData
constexpr size_t kMaxPending = 4u << 20;          // body bytes buffered per request before pausing
constexpr size_t kWakeBatch = 512u << 10;         // body bytes that wake a waiting reader at once
constexpr uint64_t kMaxDiscardedBody = 1u << 20;  // error bodies longer than this end the connection
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr uint32_t kCancelPollMs = 200;  // IsCancelled asked this often while no data comes
constexpr int kMaxRedirects = 10;
constexpr const char* kUserAgent = "Corvane Web Client";

}  // namespace

// One request in flight. Made by StartRequest, handed to the client thread,
// freed by its response reader after OnComplete.
struct HttpRequest {
  Session* session = nullptr;
  DownloadCallback* callback = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  std::string cookieLine;
  bool resolveFailed = false;
  bool isHead = false;
  bool isPost = false;
  uint32_t timeoutMs = 0;
  Resolver resolver;  // the one asked for the first address and every redirect

  // Shared between the client thread and the reader, under lock; the client
  // thread signals wake when the reader waits.
  Mutex lock;
  Event wake;
  bool readerWaiting = false;
  bool started = false;       // the first byte of the response arrived
  bool headersReady = false;  // the final response head is complete
  uint32_t status = 0;
  bool haveLastModified = false;
  std::string lastModified;
  bool haveLength = false;
  int64_t contentLength = 0;
  bool haveRange = false;
  int64_t rangeFirst = 0, rangeLast = 0, rangeTotal = 0;
  std::string pending;    // body bytes not yet taken by the reader
  bool paused = false;    // the transfer waits for the reader to take pending
  bool finished = false;  // the client thread is done with the request
  DownloadResult transportResult = Ok;

  // Reader to client thread.
  std::atomic<bool> abortWanted{false};
  std::atomic<bool> unpauseWanted{false};

  // Client thread only.
  Clock::time_point lastActivity;
  bool clientPaused = false;
  bool discard = false;
  uint64_t discarded = 0;
  bool headStarted = false;  // a byte of this hop's head arrived
  int wakeOwed = 0;          // rounds the reader has not been woken for bytes it waits for
  bool headersPublished = false;
  bool redirectPending = false;  // the final head of this hop is a redirect to follow
  int redirects = 0;
  bool badLength = false;  // a Content-Length that does not parse
  uint64_t bodyBytes = 0;
  uint32_t blockStatus = 0;
  bool blockHasLocation = false;
  bool blockHaveLastModified = false;
  std::string blockLastModified;
  bool blockHaveLength = false;
  bool blockBadLength = false;
  int64_t blockLength = 0;
  bool blockHaveRange = false;
  int64_t blockRangeFirst = 0, blockRangeLast = 0, blockRangeTotal = 0;

  ~HttpRequest() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

struct Session {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  Mutex lock;                          // incoming and settings
  std::vector<HttpRequest*> incoming;  // started, not yet taken by the client thread
  std::atomic<bool> serviceNeeded{false};
  std::vector<HttpRequest*> active;  // client thread only
  Resolver resolver;
  bool useProxy = true;
  std::atomic<int> pendingCount{0};

  void Wake() { curl_multi_wakeup(multi); }
};

namespace {

// The client's process-wide state: the one session (Internet handle) that
// serves every request, made on first use and kept for the life of the
// process, and its settings.
struct ClientState {
  Mutex lock;
  Session* session = nullptr;
  Resolver resolver;
  bool useProxy = true;
};

ClientState& Client() {
  static ClientState* const state = new ClientState();
  return *state;
}

DownloadResult MapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Ok;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return CannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TimedOut;
    default:
      return Failed;
  }
}

DownloadResult MapStatus(uint32_t status) {
  switch (status) {
    case 304:
      return NotModified;
    case 400:
      return BadRequest;
    case 403:
      return Forbidden;
    case 404:
      return NotFound;
    default:
      return Failed;
  }
}

// Header values come from callers that may have taken them from a server:
// nothing after a line break is ever sent.
std::string HeaderValue(const char* text) {
  std::string value(text);
  size_t cut = value.find_first_of("\r\n");
  if (cut != std::string::npos) value.resize(cut);
  return value;
}

bool IsNumericHost(const std::string& host) {
  unsigned char buf[16];
  if (!host.empty() && host.front() == '[') return true;
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool ParseInt64(std::string_view text, int64_t& out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "bytes first-last/total" (total may be "*", given as -1).
bool ParseContentRange(std::string_view value, int64_t& first, int64_t& last, int64_t& total) {
  if (value.size() < 6 || strncasecmp(value.data(), "bytes ", 6) != 0) return false;
  value = TrimView(value.substr(6));
  size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  int64_t f = 0, l = 0, t = -1;
  if (!ParseInt64(value.substr(0, dash), f) || !ParseInt64(value.substr(dash + 1, slash - dash - 1), l) || l < f) {
    return false;
  }
  std::string_view totalText = value.substr(slash + 1);
  if (totalText != "*" && (!ParseInt64(totalText, t) || t <= l)) return false;
  first = f;
  last = l;
  total = t;
  return true;
}

bool NameIs(std::string_view line, size_t colon, const char* name) {
  size_t n = std::strlen(name);
  return colon == n && strncasecmp(line.data(), name, n) == 0;
}

// What a URL must be to be asked for, first or after a redirect: http or
// https with a host.
struct Target {
  std::string normalized, host;
  long port = 0;
};

bool SplitTarget(const char* url, Target& out) {
  CURLU* u = curl_url();
  if (!u) return false;
  std::string scheme;
  bool ok = curl_url_set(u, CURLUPART_URL, url, CURLU_ALLOW_SPACE | CURLU_URLENCODE) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = part;
    curl_free(part);
  }
  ok = ok && (scheme == "http" || scheme == "https");
  if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  }
  ok = ok && !out.host.empty();
  if (ok && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.port = std::strtol(part, nullptr, 10);
    curl_free(part);
  }
  if (ok && curl_url_get(u, CURLUPART_URL, &part, 0) == CURLUE_OK) {
    out.normalized = part;
    curl_free(part);
  } else {
    ok = false;
  }
  curl_url_cleanup(u);
  return ok;
}

// Points the handle at the target's address through the request's resolver
// (none: libcurl resolves). False when the resolver knows no address.
bool ApplyResolver(HttpRequest* r, const Target& target) {
  curl_slist_free_all(r->resolve);
  r->resolve = nullptr;
  curl_easy_setopt(r->easy, CURLOPT_RESOLVE, nullptr);
  // libcurl would ask the name server about a name that cannot exist.
  if (!r->resolver && Corvane::Net::IsReservedInvalidName(target.host)) return false;
  if (!r->resolver || IsNumericHost(target.host)) return true;
  std::optional<std::string> address = r->resolver(target.host);
  if (!address) return false;
  std::string entry = target.host + ":" + std::to_string(target.port) + ":" + *address;
  r->resolve = curl_slist_append(r->resolve, entry.c_str());
  curl_easy_setopt(r->easy, CURLOPT_RESOLVE, r->resolve);
  return true;
}

// --- client thread -------------------------------------------------------

void PublishHeaders(HttpRequest* r) {
  r->headersPublished = true;
  r->discard = r->blockStatus < 200 || r->blockStatus > 299;
  ScopedLock hold(r->lock);
  r->started = true;
  r->headersReady = true;
  r->status = r->blockStatus;
  r->haveLastModified = r->blockHaveLastModified;
  r->lastModified = r->blockLastModified;
  r->haveLength = r->blockHaveLength;
  r->contentLength = r->blockLength;
  r->haveRange = r->blockHaveRange;
  r->rangeFirst = r->blockRangeFirst;
  r->rangeLast = r->blockRangeLast;
  r->rangeTotal = r->blockRangeTotal;
  if (r->readerWaiting) {
    r->readerWaiting = false;
    Event::Signal(r->wake);
  }
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  HttpRequest* r = static_cast<HttpRequest*>(user);
  size_t n = size * count;
  // The whole head, interim answers included, must come within one time-out
  // of its first byte: a server that drips it or sends 1xx for ever is
  // timed out like a silent one.
  if (!r->headStarted) {
    r->headStarted = true;
    r->lastActivity = Clock::now();
  }
  if (r->headersPublished) {
    r->lastActivity = Clock::now();
    return n;  // trailers
  }
  std::string_view line = TrimView(std::string_view(data, n));
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    r->blockStatus = 0;
    r->blockHasLocation = r->blockHaveLastModified = r->blockHaveLength = r->blockHaveRange = false;
    r->blockBadLength = false;
    r->blockLastModified.clear();
    size_t sp = line.find(' ');
    int64_t status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4 && ParseInt64(line.substr(sp + 1, 3), status)) {
      r->blockStatus = static_cast<uint32_t>(status);
    }
    ScopedLock hold(r->lock);
    r->started = true;
    return n;
  }
  if (line.empty()) {
    uint32_t s = r->blockStatus;
    if (s >= 100 && s < 200) return n;  // interim answer
    bool redirect = r->blockHasLocation && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (redirect && !r->isPost) {
      // Followed by the client thread once this answer ends (FollowRedirect).
      r->redirectPending = true;
      return n;
    }
    // A body whose length cannot be read cannot be told complete from cut.
    if (r->blockBadLength && s >= 200 && s <= 299) return 0;
    PublishHeaders(r);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = TrimView(line.substr(colon + 1));
  if (NameIs(line, colon, "Last-Modified")) {
    r->blockHaveLastModified = true;
    r->blockLastModified.assign(value);
  } else if (NameIs(line, colon, "Content-Length")) {
    r->blockHaveLength = ParseInt64(value, r->blockLength);
    r->blockBadLength = !r->blockHaveLength;
  } else if (NameIs(line, colon, "Content-Range")) {
    r->blockHaveRange = ParseContentRange(value, r->blockRangeFirst, r->blockRangeLast, r->blockRangeTotal);
  } else if (NameIs(line, colon, "Location")) {
    r->blockHasLocation = true;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  HttpRequest* r = static_cast<HttpRequest*>(user);
  size_t n = size * count;
  if (r->abortWanted.load(std::memory_order_relaxed)) return 0;
  r->lastActivity = Clock::now();
  if (r->redirectPending) {
    r->discarded += n;
    return r->discarded > kMaxDiscardedBody ? 0 : n;
  }
  if (!r->headersPublished) PublishHeaders(r);
  if (r->discard) {
    r->discarded += n;
    return r->discarded > kMaxDiscardedBody ? 0 : n;
  }
  ScopedLock hold(r->lock);
  if (r->pending.size() >= kMaxPending) {
    r->paused = true;
    r->clientPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r->pending.append(data, n);
  r->bodyBytes += n;
  // The reader is woken once per batch: when enough has gathered here, or
  // (OfferBatches) when the client has nothing more to read for now or the
  // bytes have waited a whole round.
  if (r->readerWaiting && r->pending.size() >= kWakeBatch) {
    r->readerWaiting = false;
    r->wakeOwed = 0;
    Event::Signal(r->wake);
  } else if (r->wakeOwed == 0) {
    r->wakeOwed = 1;
  }
  return n;
}

// Wakes the readers of gathered bytes: all of them when the connections have
// nothing more to read, else those whose bytes already waited a round.
void OfferBatches(Session* s, bool idle) {
  for (HttpRequest* r : s->active) {
    if (r->wakeOwed == 0) continue;
    if (!idle && r->wakeOwed++ < 2) continue;
    r->wakeOwed = 0;
    ScopedLock hold(r->lock);
    if (r->readerWaiting && !r->pending.empty()) {
      r->readerWaiting = false;
      Event::Signal(r->wake);
    }
  }
}

// Ends the client thread's part of a request: the handle leaves the multi and
// the reader learns the outcome. The record belongs to the reader afterwards.
void Finish(Session* s, HttpRequest* r, DownloadResult result) {
  if (r->easy) {
    curl_multi_remove_handle(s->multi, r->easy);
    curl_easy_cleanup(r->easy);
    r->easy = nullptr;
  }
  auto it = std::find(s->active.begin(), s->active.end(), r);
  if (it != s->active.end()) s->active.erase(it);
  ScopedLock hold(r->lock);
  r->finished = true;
  r->transportResult = result;
  r->readerWaiting = false;
  Event::Signal(r->wake);
}

// The next hop of a redirect on the same handle, through the same URL
// policy and resolver as the first request. Ok when it is on its way.
DownloadResult FollowRedirect(Session* s, HttpRequest* r) {
  char* location = nullptr;
  if (curl_easy_getinfo(r->easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return Failed;
  if (++r->redirects > kMaxRedirects) return Failed;
  Target target;
  if (!SplitTarget(location, target)) return Failed;
  curl_multi_remove_handle(s->multi, r->easy);
  if (!ApplyResolver(r, target)) return NameNotResolved;
  curl_easy_setopt(r->easy, CURLOPT_URL, target.normalized.c_str());
  r->redirectPending = false;
  r->headStarted = false;
  r->discarded = 0;
  r->lastActivity = Clock::now();
  if (curl_multi_add_handle(s->multi, r->easy) != CURLM_OK) return Failed;
  return Ok;
}

// An answer that ended well by libcurl's account may still be short of its
// announced length (a length libcurl did not hold it to).
DownloadResult CheckComplete(HttpRequest* r, DownloadResult result) {
  if (result != Ok || r->isHead || r->discard) return result;
  ScopedLock hold(r->lock);
  if (r->haveLength && r->status != 204 && r->status != 304 && r->bodyBytes < static_cast<uint64_t>(r->contentLength)) {
    return Failed;
  }
  return result;
}

void Admit(Session* s, HttpRequest* r) {
  if (r->resolveFailed) {
    Finish(s, r, NameNotResolved);
    return;
  }
  if (!r->cookieLine.empty()) curl_easy_setopt(r->easy, CURLOPT_COOKIELIST, r->cookieLine.c_str());
  r->lastActivity = Clock::now();
  if (curl_multi_add_handle(s->multi, r->easy) != CURLM_OK) {
    Finish(s, r, Failed);
    return;
  }
  s->active.push_back(r);
}

uint32_t ClientMain(void* argument) {
  Session* s = static_cast<Session*>(argument);
  std::vector<HttpRequest*> taken;
  for (;;) {
    {
      ScopedLock guard(s->lock);
      taken.swap(s->incoming);
    }
    for (HttpRequest* r : taken) Admit(s, r);
    taken.clear();

    if (s->serviceNeeded.exchange(false)) {
      std::vector<HttpRequest*> snapshot = s->active;
      for (HttpRequest* r : snapshot) {
        if (r->abortWanted.load()) {
          Finish(s, r, Cancelled);
        } else if (r->unpauseWanted.exchange(false) && r->clientPaused) {
          r->clientPaused = false;
          r->lastActivity = Clock::now();
          curl_easy_pause(r->easy, CURLPAUSE_CONT);
        }
      }
    }

    int running = 0;
    curl_multi_perform(s->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(s->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      HttpRequest* r = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
      CURLcode code = msg->data.result;
      if (r->redirectPending && code == CURLE_OK && !r->abortWanted.load()) {
        DownloadResult next = FollowRedirect(s, r);
        if (next != Ok) Finish(s, r, next);
        continue;
      }
      DownloadResult result = r->abortWanted.load() ? Cancelled : CheckComplete(r, MapCurlCode(code));
      Finish(s, r, result);
    }

    // The idle time-out: no byte for that long (a paused transfer waits for
    // its reader, not for the server, and does not count).
    Clock::time_point now = Clock::now();
    long waitMs = 1000;
    std::vector<HttpRequest*> expired;
    for (HttpRequest* r : s->active) {
      if (r->timeoutMs == 0 || r->clientPaused) continue;
      Clock::time_point deadline = r->lastActivity + std::chrono::milliseconds(r->timeoutMs);
      if (now >= deadline) {
        expired.push_back(r);
      } else {
        long left =
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        waitMs = std::min(waitMs, left);
      }
    }
    for (HttpRequest* r : expired) Finish(s, r, TimedOut);
    if (!expired.empty()) continue;

    bool owed = false;
    for (HttpRequest* r : s->active) owed = owed || r->wakeOwed > 0;
    if (owed) {
      int ready = 0;
      curl_multi_poll(s->multi, nullptr, 0, 0, &ready);
      OfferBatches(s, ready == 0);
      if (ready > 0) continue;
    }

    {
      ScopedLock guard(s->lock);
      if (!s->incoming.empty()) continue;
    }
    if (s->serviceNeeded.load()) continue;
    curl_multi_poll(s->multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
  return 0;
}

// --- response reader -------------------------------------------------------

void RequestAbort(HttpRequest* r) {
  r->abortWanted.store(true);
  r->session->serviceNeeded.store(true);
  r->session->Wake();
}

uint32_t ReadResponse(void* argument) {
  HttpRequest* r = static_cast<HttpRequest*>(argument);
  DownloadCallback* cb = r->callback;
  bool reportedStart = false, headersDone = false, stop = false;
  DownloadResult result = Ok;
  std::string chunk;
  for (;;) {
    bool started, headersReady, finished, wasPaused;
    DownloadResult transport;
    uint32_t status = 0;
    bool haveLastModified = false, haveLength = false;
    std::string lastModified;
    int64_t contentLength = 0;
    bool haveRange = false;
    int64_t rangeFirst = 0, rangeLast = 0, rangeTotal = 0;
    Mutex::Enter(r->lock);
    while (
        !((r->started && !reportedStart) || (r->headersReady && !headersDone) || !r->pending.empty() || r->finished)) {
      r->readerWaiting = true;
      Mutex::Leave(r->lock);
      if (!stop) {
        // A transfer that waits for its answer or stalls in its body is still
        // asked whether it should go on, so a cancel need not wait for the
        // time-out.
        if (!Event::WaitTimeout(kCancelPollMs, r->wake) && cb->IsCancelled()) {
          result = Cancelled;
          stop = true;
          RequestAbort(r);
        }
      } else {
        Event::Wait(r->wake);
      }
      Mutex::Enter(r->lock);
    }
    started = r->started;
    headersReady = r->headersReady;
    if (headersReady && !headersDone) {
      status = r->status;
      haveLastModified = r->haveLastModified;
      lastModified = r->lastModified;
      haveLength = r->haveLength;
      contentLength = r->contentLength;
      haveRange = r->haveRange;
      rangeFirst = r->rangeFirst;
      rangeLast = r->rangeLast;
      rangeTotal = r->rangeTotal;
    }
    chunk.swap(r->pending);
    wasPaused = r->paused;
    r->paused = false;
    finished = r->finished;
    transport = r->transportResult;
    Mutex::Leave(r->lock);

    if (wasPaused && !finished && !stop) {
      r->unpauseWanted.store(true);
      r->session->serviceNeeded.store(true);
      r->session->Wake();
    }
    if (started && !reportedStart) {
      reportedStart = true;
      cb->OnResponseStarted();
    }
    if (headersReady && !headersDone) {
      headersDone = true;
      cb->OnStatusCode(status);
      if (status < 200 || status > 299) {
        result = MapStatus(status);
        stop = true;
      } else {
        if (haveLastModified) cb->OnLastModified(lastModified.c_str());
        if (haveLength) cb->OnContentLength(contentLength);
        if (haveRange) cb->OnContentRange(rangeFirst, rangeLast, rangeTotal);
        if (!cb->WantsBody()) {
          stop = true;
          if (!r->isHead && !finished) RequestAbort(r);
        }
      }
    }
    if (headersDone && !stop) {
      for (size_t at = 0; at < chunk.size();) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunkSize, chunk.size() - at));
        if (!cb->OnData(chunk.data() + at, n)) {
          result = Refused;
          stop = true;
        } else if (cb->IsCancelled()) {
          result = Cancelled;
          stop = true;
        }
        if (stop) {
          if (!finished) RequestAbort(r);
          break;
        }
        at += n;
      }
    }
    chunk.clear();
    if (finished) {
      if (!stop) result = headersDone ? transport : (transport == Ok ? Failed : transport);
      break;
    }
  }
  Session* s = r->session;
  delete r;
  cb->OnComplete(result);
  // Counted down only now, so a caller that saw the count reach zero knows
  // every completion has returned (and may free what it signalled).
  s->pendingCount.fetch_sub(1);
  return 0;
}

Session* CreateSession() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  Session* s = new Session;
  s->multi = curl_multi_init();
  s->share = curl_share_init();
  if (!s->multi || !s->share) {
    if (s->multi) curl_multi_cleanup(s->multi);
    if (s->share) curl_share_cleanup(s->share);
    delete s;
    return nullptr;
  }
  // Only the client thread uses the share, so it needs no lock functions.
  curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 256L);
  if (!Thread::CreateDetached(ClientMain, s, "Corvane HTTP Client")) {
    curl_share_cleanup(s->share);
    curl_multi_cleanup(s->multi);
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace

Session* GetSession() {
  ScopedLock guard(Client().lock);
  if (!Client().session) Client().session = CreateSession();  // a failure leaves the next request to try again
  return Client().session;
}

void SetResolver(Resolver resolver) {
  ScopedLock guard(Client().lock);
  Client().resolver = std::move(resolver);
}

void SetUseSystemProxy(bool on) {
  ScopedLock guard(Client().lock);
  Client().useProxy = on;
}

int PendingRequestCount() {
  ScopedLock guard(Client().lock);
  return Client().session ? Client().session->pendingCount.load() : 0;
}

bool StartRequest(const char* url, DownloadCallback* callback) {
  if (!url || !callback) return false;

  Target target;
  if (!SplitTarget(url, target)) return false;
  const std::string& host = target.host;

  Session* s = GetSession();
  if (!s) return false;
  Resolver resolver;
  bool useProxy;
  {
    ScopedLock guard(Client().lock);
    resolver = Client().resolver;
    useProxy = Client().useProxy;
  }

  HttpRequest* r = new HttpRequest;
  r->session = s;
  r->callback = callback;
  if (!Event::Create(r->wake) || !(r->easy = curl_easy_init())) {
    delete r;
    return false;
  }
  CURL* e = r->easy;

  // The questions, in the order the callback contract fixes.
  r->timeoutMs = callback->GetTimeout();
  const char* post = callback->GetPostData();
  bool wantsBody = post ? true : callback->WantsBody();
  r->isHead = !post && !wantsBody;
  r->isPost = post != nullptr;
  r->headers = curl_slist_append(r->headers, "Expect:");  // no 100-continue round trip
  if (post) {
    const char* type = callback->GetContentType();
    std::string line = "Content-Type: " + (type ? HeaderValue(type) : std::string("text/html"));
    r->headers = curl_slist_append(r->headers, line.c_str());
    size_t length = std::strlen(post);
    line = "Content-Length: " + std::to_string(length);
    r->headers = curl_slist_append(r->headers, line.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, post);
  } else if (r->isHead) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  }
  if (const char* ims = callback->GetIfModifiedSince()) {
    std::string line = "If-Modified-Since: " + HeaderValue(ims);
    r->headers = curl_slist_append(r->headers, line.c_str());
  }
  int64_t first = kNoRangeBound, last = kNoRangeBound;
  callback->GetRange(first, last);
  if (!(first == kNoRangeBound && last == kNoRangeBound)) {
    // An open end is "N-"; a missing start means from the beginning.
    std::string line = "Range: bytes=" + std::to_string(first < 0 ? 0 : first) + "-";
    if (last >= 0) line += std::to_string(last);
    r->headers = curl_slist_append(r->headers, line.c_str());
  }
  const char* cookieName = nullptr;
  const char* cookieData = nullptr;
  callback->GetCookie(cookieName, cookieData);
  if (cookieName && *cookieName && cookieData) {
    std::string name = HeaderValue(cookieName), data = HeaderValue(cookieData);
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '\t' || c == ';' || c == '='; }),
               name.end());
    data.erase(std::remove_if(data.begin(), data.end(), [](char c) { return c == '\t' || c == ';'; }), data.end());
    // Netscape cookie-file form: this host only, every path, a session cookie.
    if (!name.empty()) r->cookieLine = host + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + data;
  }

  r->resolver = std::move(resolver);
  if (!ApplyResolver(r, target)) r->resolveFailed = true;

  curl_easy_setopt(e, CURLOPT_URL, target.normalized.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, r);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed hop by hop by the client thread, so each one goes
  // through the resolver and the URL policy above.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r->timeoutMs));
  curl_easy_setopt(e, CURLOPT_SHARE, s->share);
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  if (!useProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, r);

  // The reader waits on the record from here on; once it runs, the request
  // is accepted and will complete.
  s->pendingCount.fetch_add(1);
  if (!ThreadPool::Run(nullptr, ReadResponse, r)) {
    s->pendingCount.fetch_sub(1);
    delete r;
    return false;
  }
  {
    ScopedLock guard(s->lock);
    s->incoming.push_back(r);
  }
  s->Wake();
  return true;
}

// --- the callback base ---------------------------------------------------

DownloadCallback::~DownloadCallback() = default;
const char* DownloadCallback::GetIfModifiedSince() { return nullptr; }
bool DownloadCallback::WantsBody() { return true; }
void DownloadCallback::OnLastModified(const char*) {}
void DownloadCallback::OnContentLength(int64_t) {}
void DownloadCallback::OnContentRange(int64_t, int64_t, int64_t) {}
void DownloadCallback::OnResponseStarted() {}
void DownloadCallback::OnStatusCode(uint32_t) {}
uint32_t DownloadCallback::GetTimeout() { return 60000; }
void DownloadCallback::GetRange(int64_t& first, int64_t& last) {
  first = kNoRangeBound;
  last = kNoRangeBound;
}
bool DownloadCallback::IsCancelled() { return false; }
bool DownloadCallback::QueryFlag() { return false; }
const char* DownloadCallback::GetPostData() { return nullptr; }
const char* DownloadCallback::GetContentType() { return nullptr; }
void DownloadCallback::GetCookie(const char*& name, const char*& data) {
  name = nullptr;
  data = nullptr;
}

const char* DownloadResultName(uint32_t result) {
  static const char* const names[] = {"Ok",        "Failed",    "TimedOut",        "NotFound",      "NotModified",
                                      "Refused",   "Forbidden", "NameNotResolved", "CannotConnect", "Cancelled",
                                      "BadRequest"};
  return result < sizeof names / sizeof names[0] ? names[result] : "Unknown";
}

}  // namespace Corvane::URL
