/*
 * Turns registered resources and scripted faults into bytes on loopback sockets. One thread
 * accepts connections and starts a thread for each, which parses a request, picks its resource and
 * fault under the shared lock, logs it, and then answers without holding the lock. An answer first
 * settles status, byte range and headers; a small undisturbed body leaves with the head, and
 * larger or faulted ones are sent in chunks. The shared state lives in one heap object that the
 * threads use, so destruction wakes whatever blocks them and joins them before that object goes.
 */
#include "TestSupport/HttpServer/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace TestSupport {

namespace {

// Pattern bodies repeat after this many bytes, so a body of any size needs only one table of this
// length per seed.
constexpr size_t kPatternPeriod = 1048573;  // prime, so shifted data never lines up by chance
// Cuts only the copy kept in the log; the request being answered keeps its full body, so an echo
// returns all of it.
constexpr size_t kMaxLoggedBody = 1 << 20;
constexpr size_t kSendChunk = 256 * 1024;

// What a path serves. It is immutable once registered, so connection threads read it without the
// lock. For every kind but Pattern the bytes sent come from body, and size must equal body.size().
struct Resource {
  enum class Kind { Bytes, Pattern, Echo, Redirect } kind = Kind::Bytes;
  std::string body;
  uint64_t size = 0;
  uint32_t seed = 0;
  std::string lastModified;
  std::string contentType = "application/octet-stream";
  std::string location;
  int status = 200;
};

// requestNumber is compared with the request's count within its path; 0 stands for every request
// that has no fault of its own number.
struct ScriptedFault {
  HttpFault fault;
  uint64_t requestNumber = 0;
};

std::string ToLower(std::string_view s) {
  std::string r(s);
  // tolower is undefined for negative values other than EOF, so a char with the high bit set must
  // pass through unsigned char first.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Gives nullopt when the text does not match the fixed HTTP date form. timegm reads the fields as
// UTC, where mktime would shift them by the machine's time zone.
std::optional<time_t> ParseHttpDate(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return std::nullopt;
  return timegm(&tm);
}

// Builds the table for a seed on first use, under the lock, so a second thread asking meanwhile
// waits for the finished table. Entries are neither removed nor resized afterwards, which is why
// the returned reference stays valid without the lock.
const std::vector<uint8_t>& PatternTable(uint32_t seed) {
  static std::mutex lock;
  static std::map<uint32_t, std::unique_ptr<std::vector<uint8_t>>> tables;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = tables[seed];
  if (!slot) {
    slot = std::make_unique<std::vector<uint8_t>>(kPatternPeriod);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < kPatternPeriod; ++i) {
      // splitmix64
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      (*slot)[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
  }
  return *slot;
}

// Loops because send may take only part of the data. False means the connection is gone or was
// shut down, and the caller must end it.
bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the whole test process.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Lingering switched on with a time of zero makes close drop unsent data and send RST instead of
// the normal FIN. The caller must take fd out of openFds first and set closed afterwards, so that
// the connection thread does not close the number again.
void ResetAndClose(int fd) {
  struct linger lg {
    1, 0
  };
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Scans the raw lines in order and returns the first match; lines without a colon are skipped. A
// header that is present but empty gives an empty string, not nullopt.
std::optional<std::string> HttpLoggedRequest::Header(std::string_view name) const {
  std::string want = ToLower(name);
  for (const std::string& line : headerLines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (ToLower(Trim(line.substr(0, colon))) == want) return Trim(std::string_view(line).substr(colon + 1));
  }
  return std::nullopt;
}

bool HttpLoggedRequest::HasLine(std::string_view line) const {
  return std::find(headerLines.begin(), headerLines.end(), line) != headerLines.end();
}

// listenFd and port are set before the accept thread starts and need no lock. The fields from
// stopping to connections are shared between threads and are accessed under lock. It must not be
// held during socket sends or receives, or one slow client would hold up all the others.
struct HttpServer::State {
  int listenFd = -1;
  uint16_t port = 0;
  std::thread acceptThread;

  mutable std::mutex lock;
  std::condition_variable stallWake;
  bool stopping = false;
  // Raised by ReleaseStalls. A waiting stall compares it with the value it saw at its start, so a
  // release ends the stalls in progress but not later ones.
  uint64_t stallGeneration = 0;
  // Shared ownership lets a path be replaced or removed while an answer is running: that answer
  // keeps the old resource until it is done.
  std::map<std::string, std::shared_ptr<const Resource>> resources;
  std::map<std::string, std::vector<ScriptedFault>> faults;
  // Counts requests per path without query, unknown paths included. It is not reset with the
  // faults or the log, so fault numbers count from the server's start.
  std::map<std::string, uint64_t> pathCounts;
  std::vector<HttpLoggedRequest> log;
  bool logging = true;
  uint64_t requestCount = 0;
  uint64_t connectionCount = 0;
  // Connections the destructor has to shut down to wake threads blocked in recv or send.
  std::set<int> openFds;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> connections;

  void AcceptLoop();
  void ServeConnection(int fd, uint64_t connection);
  // False when the connection must end.
  bool Answer(int fd, const HttpLoggedRequest& request, const Resource* resource, const HttpFault& fault, bool& closed);
  // Sends length bytes of the resource from offset first. Returns false when the connection must
  // end; closed becomes true when a reset has already closed fd.
  bool SendBody(int fd, const Resource& resource, uint64_t first, uint64_t length, const HttpFault& fault,
                bool& closed);
  // Waits; false when the server stops meanwhile.
  bool Stall(int ms);
};

HttpServer::HttpServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // SOCK_CLOEXEC keeps the socket out of programs the test starts, which could otherwise hold the
  // port open after the server is gone.
  s.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s.listenFd, 512) != 0) {
    close(s.listenFd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  // Started last, since the thread reads listenFd at once. Clients can connect even before it
  // runs, because the kernel queues connections from listen on.
  s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
}

// The order matters: stopping is set and open connections are shut down under one lock, then
// stalls and accept are woken. Only after the accept thread is joined can no further connection
// thread appear, so the list taken afterwards is complete.
HttpServer::~HttpServer() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.stopping = true;
    for (int fd : s.openFds) shutdown(fd, SHUT_RDWR);
  }
  s.stallWake.notify_all();
  shutdown(s.listenFd, SHUT_RDWR);
  s.acceptThread.join();
  close(s.listenFd);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    threads.swap(s.connections);
  }
  // Joined without the lock, because each connection thread takes it once more on its way out.
  for (std::thread& t : threads) t.join();
}

uint16_t HttpServer::Port() const { return state_->port; }

std::string HttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void HttpServer::SetFile(const std::string& path, std::string body, std::string lastModified, std::string contentType) {
  Resource r;
  r.kind = Resource::Kind::Bytes;
  r.size = body.size();
  r.body = std::move(body);
  r.lastModified = std::move(lastModified);
  r.contentType = std::move(contentType);
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->resources[path] = std::make_shared<const Resource>(std::move(r));
}

void HttpServer::SetPatternFile(const std::string& path, uint64_t size, uint32_t seed, std::string lastModified) {
  PatternTable(seed);  // built here rather than while the first answer is timed
  Resource r;
  r.kind = Resource::Kind::Pattern;
  r.size = size;
  r.seed = seed;
  r.lastModified = std::move(lastModified);
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->resources[path] = std::make_shared<const Resource>(std::move(r));
}

void HttpServer::SetEcho(const std::string& path) {
  Resource r;
  r.kind = Resource::Kind::Echo;
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->resources[path] = std::make_shared<const Resource>(std::move(r));
}

void HttpServer::SetRedirect(const std::string& path, std::string location, int status) {
  Resource r;
  r.kind = Resource::Kind::Redirect;
  r.location = std::move(location);
  r.status = status;
  // A short body of its own, so a redirect goes through the same length and sending code as stored
  // bytes.
  r.body = "moved";
  r.size = r.body.size();
  r.contentType = "text/plain";
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->resources[path] = std::make_shared<const Resource>(std::move(r));
}

void HttpServer::Remove(const std::string& path) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->resources.erase(path);
}

uint8_t HttpServer::PatternByte(uint32_t seed, uint64_t offset) { return PatternTable(seed)[offset % kPatternPeriod]; }

// Copies from the table in runs that end at its end and then wrap to its start. With offset
// 1048570 and length 10, the first run copies 3 bytes (up to 1048573) and the second copies 7 from
// index 0.
void HttpServer::FillPattern(uint32_t seed, uint64_t offset, char* out, size_t length) {
  const std::vector<uint8_t>& table = PatternTable(seed);
  size_t at = offset % kPatternPeriod;
  while (length > 0) {
    size_t n = std::min(length, kPatternPeriod - at);
    std::memcpy(out, table.data() + at, n);
    out += n;
    length -= n;
    at = 0;
  }
}

std::string HttpServer::Pattern(uint32_t seed, uint64_t offset, size_t length) {
  std::string s(length, '\0');
  FillPattern(seed, offset, s.data(), length);
  return s;
}

// Faults for a path add up, but a request gets just one of them. As counting starts with the
// path's first request, after two requests a fault with number 3 hits the next one, and one with
// number 1 no longer fires.
void HttpServer::AddFault(const std::string& path, HttpFault fault, uint64_t requestNumber) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->faults[path].push_back({std::move(fault), requestNumber});
}

void HttpServer::ClearFaults() {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->faults.clear();
}

std::vector<HttpLoggedRequest> HttpServer::Log() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->log;
}

std::vector<HttpLoggedRequest> HttpServer::LogFor(std::string_view path) const {
  std::vector<HttpLoggedRequest> out;
  std::lock_guard<std::mutex> guard(state_->lock);
  for (const HttpLoggedRequest& r : state_->log) {
    // Without a '?', find gives npos and the whole target is compared. The path passed in must
    // therefore carry no query.
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

uint64_t HttpServer::RequestCount() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->requestCount;
}

uint64_t HttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->connectionCount;
}

void HttpServer::ClearLog() {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->log.clear();
}

void HttpServer::SetLogging(bool on) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->logging = on;
}

void HttpServer::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    // Changed under the lock so that a stall cannot check its condition, miss the change and then
    // sleep through the notification.
    ++state_->stallGeneration;
  }
  state_->stallWake.notify_all();
}

void HttpServer::State::AcceptLoop() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up while still queued, must not end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    int one = 1;
    // Without Nagle's delay small writes leave at once, which the byte-by-byte head and the timed
    // pauses depend on.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One lock covers the check, the insert and the thread's start. Either the destructor finds fd
    // in openFds and shuts it down, or this thread sees stopping and closes it, so no connection
    // is left for the destructor to wait on forever.
    std::lock_guard<std::mutex> guard(lock);
    if (stopping) {
      close(fd);
      return;
    }
    uint64_t number = ++connectionCount;
    openFds.insert(fd);
    connections.emplace_back([this, fd, number] { ServeConnection(fd, number); });
  }
}

// A time of zero or less waits until a release or the stop. Both a timeout and a release return
// true, so the answer then goes on.
bool HttpServer::State::Stall(int ms) {
  std::unique_lock<std::mutex> guard(lock);
  uint64_t generation = stallGeneration;
  auto released = [&] { return stopping || stallGeneration != generation; };
  if (ms > 0) {
    stallWake.wait_for(guard, std::chrono::milliseconds(ms), released);
  } else {
    stallWake.wait(guard, released);
  }
  return !stopping;
}

void HttpServer::State::ServeConnection(int fd, uint64_t connection) {
  // Holds received bytes not used yet. A client may send several requests at once; what follows
  // the first one stays here for the next round.
  std::string buffer;
  bool closed = false;
  char chunk[65536];
  for (;;) {
    // Read one request head.
    size_t headEnd = std::string::npos, bodyStart = 0;
    for (;;) {
      size_t crlf = buffer.find("\r\n\r\n");
      size_t lf = buffer.find("\n\n");
      // Accepts heads ended by CRLF CRLF or by bare LF LF and takes whichever comes first, so that
      // a blank line inside a body is not mistaken for the head's end.
      if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        headEnd = crlf;
        bodyStart = crlf + 4;
        break;
      }
      if (lf != std::string::npos) {
        headEnd = lf;
        bodyStart = lf + 2;
        break;
      }
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    {
      HttpLoggedRequest request;
      request.connection = connection;
      std::string head = buffer.substr(0, headEnd);
      std::vector<std::string> lines;
      // The <= makes even an empty head yield one empty line, which lines.front() and
      // lines.begin() + 1 below rely on.
      for (size_t at = 0; at <= head.size();) {
        size_t nl = head.find('\n', at);
        if (nl == std::string::npos) nl = head.size();
        std::string line = head.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        at = nl + 1;
      }
      {
        const std::string& first = lines.front();
        size_t sp1 = first.find(' ');
        // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters from
        // index 4. With no first space, the search starts at the end and finds nothing; the whole
        // line is then the method.
        size_t sp2 = first.find(' ', sp1 == std::string::npos ? first.size() : sp1 + 1);
        request.method = first.substr(0, sp1);
        if (sp1 != std::string::npos)
          request.target = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        if (sp2 != std::string::npos) request.version = first.substr(sp2 + 1);
      }
      request.headerLines.assign(lines.begin() + 1, lines.end());
      uint64_t bodyLength = 0;
      // A missing or non-numeric value gives 0, that is, no body.
      if (auto cl = request.Header("Content-Length")) bodyLength = std::strtoull(cl->c_str(), nullptr, 10);
      buffer.erase(0, bodyStart);
      while (buffer.size() < bodyLength) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // A client that leaves in the middle of its body ends the connection here, before the
        // request is counted or logged.
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      request.body = buffer.substr(0, bodyLength);
      buffer.erase(0, bodyLength);

      std::string path = request.target.substr(0, request.target.find('?'));
      std::shared_ptr<const Resource> resource;
      HttpFault fault;
      {
        // Numbering, fault choice and logging share one lock, so the log is in number order. The
        // entry is written before the answer, so a client that has its answer will find the
        // request in the log.
        std::lock_guard<std::mutex> guard(lock);
        request.number = ++requestCount;
        request.pathNumber = ++pathCounts[path];
        auto r = resources.find(path);
        if (r != resources.end()) resource = r->second;
        auto f = faults.find(path);
        if (f != faults.end()) {
          const ScriptedFault* chosen = nullptr;
          // A fault for exactly this request number wins over one for every request. Neither loop
          // stops at a match, so of several equal ones the last added wins.
          for (const ScriptedFault& sf : f->second) {
            if (sf.requestNumber == request.pathNumber) chosen = &sf;
          }
          if (!chosen) {
            for (const ScriptedFault& sf : f->second) {
              if (sf.requestNumber == 0) chosen = &sf;
            }
          }
          if (chosen) fault = chosen->fault;
        }
        if (logging) {
          HttpLoggedRequest logged = request;
          if (logged.body.size() > kMaxLoggedBody) logged.body.resize(kMaxLoggedBody);
          log.push_back(std::move(logged));
        }
      }
      bool keepGoing = Answer(fd, request, resource.get(), fault, closed);
      if (!keepGoing) break;
      auto connectionHeader = request.Header("Connection");
      if (connectionHeader && ToLower(*connectionHeader) == "close") break;
    }
  }
done : {
  std::lock_guard<std::mutex> guard(lock);
  openFds.erase(fd);
}
  // After a reset the number is already free and may belong to another socket, so it must not be
  // closed twice.
  if (!closed) close(fd);
}

// Returns true when the connection may serve another request. The faults that replace the answer
// come first, in a fixed order, and the delay runs before them, so it can be combined with each.
bool HttpServer::State::Answer(int fd, const HttpLoggedRequest& request, const Resource* resource,
                               const HttpFault& fault, bool& closed) {
  if (fault.delayBeforeHeadersMs > 0 && !Stall(fault.delayBeforeHeadersMs)) return false;
  if (fault.interimEveryMs > 0) {
    // Until the client goes or the server stops.
    static const char kInterim[] = "HTTP/1.1 100 Continue\r\n\r\n";
    while (SendAll(fd, kInterim, sizeof kInterim - 1)) {
      if (!Stall(fault.interimEveryMs)) return false;
    }
    return false;
  }
  if (fault.closeWithoutAnswer) return false;
  if (fault.resetWithoutAnswer) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // Taken out before closing: the kernel may reuse the number at once, and the destructor
      // would then shut down a stranger's socket.
      openFds.erase(fd);
    }
    ResetAndClose(fd);
    closed = true;
    return false;
  }

  const bool head = request.method == "HEAD";
  int status = 200;
  std::string extra;
  // Stands in for the resource in 404 and echo answers. It must live until the body is sent, as
  // resource then points to it.
  Resource local;
  if (!resource) {
    status = 404;
    local.body = "not found";
    local.size = local.body.size();
    local.contentType = "text/plain";
    resource = &local;
  } else if (resource->kind == Resource::Kind::Echo) {
    local.body = request.body;
    local.size = local.body.size();
    local.contentType = "application/octet-stream";
    extra += "X-Echo-Content-Type: " + request.Header("Content-Type").value_or("") + "\r\n";
    extra += "X-Echo-Content-Length: " + request.Header("Content-Length").value_or("") + "\r\n";
    resource = &local;
  } else if (resource->kind == Resource::Kind::Redirect) {
    status = resource->status;
    extra += "Location: " + resource->location + "\r\n";
  }
  const uint64_t total = resource->size;
  uint64_t first = 0, length = total;
  bool noBody = false;

  if (status == 200 && !resource->lastModified.empty()) {
    if (auto ims = request.Header("If-Modified-Since")) {
      auto a = ParseHttpDate(*ims);
      auto b = ParseHttpDate(resource->lastModified);
      // Not modified when the resource is no newer than the date asked about. Equal text also
      // counts, which covers dates that do not parse.
      if ((a && b && *b <= *a) || *ims == resource->lastModified) status = 304;
    }
  }
  // Runs only while the status is still 200, so 304 goes before a range. Several ranges, other
  // units and malformed ranges such as "bytes=4-2" are ignored and get the whole body.
  if (status == 200 && !fault.ignoreRange) {
    if (auto range = request.Header("Range");
        range && range->rfind("bytes=", 0) == 0 && range->find(',') == std::string::npos) {
      std::string ranges = range->substr(6);
      size_t dash = ranges.find('-');
      if (dash != std::string::npos) {
        std::string a = Trim(ranges.substr(0, dash)), b = Trim(ranges.substr(dash + 1));
        auto digits = [](const std::string& t) {
          return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        bool valid = false;
        uint64_t lo = 0, hi = 0;
        if (digits(a) && (b.empty() || digits(b))) {
          lo = std::stoull(a);
          hi = b.empty() ? (total ? total - 1 : 0) : std::stoull(b);
          valid = b.empty() || hi >= lo;
          // For an empty body any start is beyond the end, so this also keeps total - 1 below from
          // wrapping at 0.
          if (valid && lo >= total) {
            status = 416;
          } else if (valid) {
            // With 10 bytes in total, "bytes=2-4" gives 2 to 4, and 2 to 6 with longerRange 2;
            // "bytes=8-50" is cut to 8 to 9.
            hi = std::min(hi + static_cast<uint64_t>(std::max<int64_t>(fault.longerRange, 0)), total - 1);
          }
        } else if (a.empty() && digits(b)) {
          uint64_t suffix = std::stoull(b);
          if (suffix == 0) {
            status = 416;
          } else {
            valid = true;
            // A suffix counts from the end: of 10 bytes, "bytes=-3" gives 7 to 9, and "bytes=-50"
            // gives all of them, still as a 206.
            lo = suffix >= total ? 0 : total - suffix;
            hi = total ? total - 1 : 0;
            if (total == 0) status = 416;
          }
        }
        if (status == 416) {
          extra += "Content-Range: bytes */" + std::to_string(total) + "\r\n";
          noBody = true;
        } else if (valid) {
          status = 206;
          first = lo;
          length = hi - lo + 1;
          extra += "Content-Range: bytes " + std::to_string(lo) + "-" + std::to_string(hi) + "/" +
                   std::to_string(total) + "\r\n";
        }
      }
    }
  }
  // Replaces the status after the body and range were chosen, so a scripted 500 on a 5-byte file
  // still carries those 5 bytes.
  if (fault.status != 0) status = fault.status;
  if (status == 304 || status == 204) noBody = true;

  std::string head_;
  if (!fault.statusLine.empty()) {
    head_ = fault.statusLine + "\r\n";
  } else {
    head_ = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  }
  // A 416 announces a length of 0, so a client on a kept-alive connection knows the answer is
  // over. The scripted length changes only this header, not the number of bytes sent.
  if (!noBody || status == 416) {
    head_ +=
        "Content-Length: " + (fault.lengthHeader.empty() ? std::to_string(noBody ? 0 : length) : fault.lengthHeader) +
        "\r\n";
  }
  if (!noBody) head_ += "Content-Type: " + resource->contentType + "\r\n";
  if (!resource->lastModified.empty()) head_ += "Last-Modified: " + resource->lastModified + "\r\n";
  head_ += extra;
  head_ += "\r\n";
  // A small plain body goes out with the head in one segment.
  const bool plain = fault.truncateAfter < 0 && fault.resetAfter < 0 && fault.corruptAt < 0 && fault.stallAfter < 0 &&
                     fault.dripHeadMs == 0 && fault.surplusBytes == 0;
  // Faults that cut, alter, pause or extend the body need SendBody, because here everything leaves
  // through one call.
  if (!head && !noBody && plain && length <= 65536) {
    size_t at = head_.size();
    head_.resize(at + length);
    if (resource->kind == Resource::Kind::Pattern) {
      FillPattern(resource->seed, first, head_.data() + at, length);
    } else {
      std::memcpy(head_.data() + at, resource->body.data() + first, length);
    }
    return SendAll(fd, head_.data(), head_.size());
  }
  if (fault.dripHeadMs > 0) {
    for (char c : head_) {
      if (!SendAll(fd, &c, 1) || !Stall(fault.dripHeadMs)) return false;
    }
  } else if (!SendAll(fd, head_.data(), head_.size())) {
    return false;
  }
  // Faults within the body do not apply to answers without one, and the connection stays usable.
  if (head || noBody) return true;
  return SendBody(fd, *resource, first, length, fault, closed);
}

// Sends chunk by chunk, ending a chunk early at a stall point. For 100 bytes with stallAfter 40 it
// sends 40, waits, then sends the other 60. Offsets in the fault count from the start of this
// answer's body, so first is added only when reading the resource.
bool HttpServer::State::SendBody(int fd, const Resource& resource, uint64_t first, uint64_t length,
                                 const HttpFault& fault, bool& closed) {
  std::vector<char> buffer(kSendChunk);
  uint64_t sent = 0;
  bool stalled = false;
  uint64_t limit = length;
  if (fault.truncateAfter >= 0) limit = std::min<uint64_t>(limit, fault.truncateAfter);
  if (fault.resetAfter >= 0) limit = std::min<uint64_t>(limit, fault.resetAfter);
  while (sent < limit) {
    uint64_t stop = limit;
    if (!stalled && fault.stallAfter >= 0 && static_cast<uint64_t>(fault.stallAfter) >= sent) {
      if (static_cast<uint64_t>(fault.stallAfter) == sent) {
        // Set before waiting, so the same offset does not stall again when the loop comes back.
        stalled = true;
        if (!Stall(fault.stallMs)) return false;
        continue;
      }
      stop = std::min<uint64_t>(stop, fault.stallAfter);
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(stop - sent, kSendChunk));
    if (resource.kind == Resource::Kind::Pattern) {
      FillPattern(resource.seed, first + sent, buffer.data(), n);
    } else {
      std::memcpy(buffer.data(), resource.body.data() + first + sent, n);
    }
    // The offset is within the whole answer, so only the chunk that covers it is changed, in the
    // buffer and not in the shared resource.
    if (fault.corruptAt >= 0 && static_cast<uint64_t>(fault.corruptAt) >= sent &&
        static_cast<uint64_t>(fault.corruptAt) < sent + n) {
      buffer[fault.corruptAt - sent] = static_cast<char>(~buffer[fault.corruptAt - sent]);
    }
    if (!SendAll(fd, buffer.data(), n)) return false;
    sent += n;
  }
  // The loop ends as soon as everything is sent, so a stall placed exactly at the body's end, or
  // at 0 for an empty body, has to happen here.
  if (!stalled && fault.stallAfter >= 0 && static_cast<uint64_t>(fault.stallAfter) == sent && sent == length) {
    if (!Stall(fault.stallMs)) return false;
  }
  // A reset point beyond the body's end is ignored and the answer ends normally.
  if (fault.resetAfter >= 0 && static_cast<uint64_t>(fault.resetAfter) <= length) {
    {
      std::lock_guard<std::mutex> guard(lock);
      openFds.erase(fd);
    }
    ResetAndClose(fd);
    closed = true;
    return false;
  }
  if (sent < length) return false;  // truncated: close
  if (fault.surplusBytes > 0) {
    std::string surplus(static_cast<size_t>(fault.surplusBytes), 'X');
    SendAll(fd, surplus.data(), surplus.size());
    // The connection must end, since the client would take the extra bytes for the start of the
    // next answer.
    return false;
  }
  return true;
}

}  // namespace TestSupport
