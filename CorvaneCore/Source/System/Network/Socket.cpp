/*
 * Wraps POSIX IPv4 TCP sockets and name lookup behind an interface that reports Winsock-style
 * error codes. Failures are kept in two per-thread values: one names the step that failed, the
 * other holds the translated errno explaining why. Listen and Connect both build on Create and
 * dispose of a half-built socket through Close, while Select and Poll share one poll() loop that
 * survives signals. Lookup goes through a replaceable resolver guarded by a mutex, and its results
 * are sorted and then shuffled before the caller sees them. Addresses and ports inside
 * SocketAddress stay in network byte order throughout.
 */
#include "Corvane/Sys/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Corvane/Sys/Mutex.h"
#include "Corvane/Sys/Time.h"

namespace Corvane {
namespace {

// Both per thread: a failure on one thread never shows up as another's.
thread_local int32_t t_netError = 0;
// Success does not reset this value, so it means something only right after a call has reported
// failure.
thread_local int32_t t_lastSocketError = 0;

// Must run straight after the failing call, because any later library call may overwrite errno.
void RecordErrno() { t_lastSocketError = Socket::ErrorFromErrno(errno); }

// Guards g_resolver only. Lookups copy the resolver out and run it with the lock released.
Mutex g_resolverLock;
Net::Resolver g_resolver;

// Adds IPv4 addresses in network order to out, skipping duplicates. Names under the reserved
// domain fail here without a query being sent.
bool SystemResolve(const std::string& name, std::vector<uint32_t>& out) {
  if (Net::IsReservedInvalidName(name)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo returns the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  for (addrinfo* a = result; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    const uint32_t address = in->sin_addr.s_addr;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(result);
  return !out.empty();
}

// The millisecond count that seeds the shuffle.
uint32_t MillisecondSeed() { return static_cast<uint32_t>(Time::GetMilliseconds()); }

void SleepMicros(int64_t micros) {
  if (micros > 0) std::this_thread::sleep_for(std::chrono::milliseconds(micros / 1000));
}

// Rounds up so that a short wait does not become a zero timeout and a busy loop: 1 microsecond
// gives 1 ms, 1500 give 2 ms, and 0 stays 0. Negative input becomes -1, which poll() takes as
// waiting without limit.
int PollTimeoutMs(int64_t micros) {
  if (micros < 0) return -1;
  const int64_t ms = (micros + 999) / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// poll() that resumes after signals with the time left.
int PollRetrying(pollfd* fds, nfds_t n, int64_t micros) {
  using namespace std::chrono;
  // A fixed deadline on the monotonic clock keeps repeated signals from stretching the wait, and
  // clock changes do not affect it.
  const auto deadline = steady_clock::now() + microseconds(micros < 0 ? 0 : micros);
  for (;;) {
    int64_t left = micros;
    if (micros >= 0) {
      left = duration_cast<microseconds>(deadline - steady_clock::now()).count();
      if (left < 0) left = 0;
    }
    const int r = ::poll(fds, n, PollTimeoutMs(left));
    if (r >= 0 || errno != EINTR) return r;
  }
}

// A request of -1 keeps the system's size and 0 asks for 16384 bytes; other values are passed on
// as given.
bool SetBufferSize(int fd, int option, int32_t requested) {
  if (requested == -1) return true;
  const int wanted = requested == 0 ? 16384 : requested;
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, option, &current, &len) == 0 && current == wanted) return true;
  return setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted) == 0;
}

// Copies port and address without swapping bytes, so the caller must already hold them in network
// order.
sockaddr_in ToNative(const SocketAddress& a) {
  sockaddr_in in{};
  in.sin_family = a.family;
  in.sin_port = a.port;
  in.sin_addr.s_addr = a.address;
  return in;
}

}  // namespace

namespace Net {

// POSIX sockets need no per-process setup, so starting and stopping have nothing to do.
bool Startup() { return true; }
bool Shutdown() { return true; }

void SetError(int32_t code) { t_netError = code; }
int32_t GetError() { return t_netError; }

// Matches the domain itself or any name below it, ignoring case and one trailing dot.
// "host.INVALID." matches, while "notinvalid" does not, because the character before the suffix is
// not a dot.
bool IsReservedInvalidName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kDomain = "invalid";
  if (name.size() < kDomain.size()) return false;
  const std::string_view tail = name.substr(name.size() - kDomain.size());
  for (size_t i = 0; i < kDomain.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kDomain[i]) return false;
  return name.size() == kDomain.size() || name[name.size() - kDomain.size() - 1] == '.';
}

// An empty resolver brings back the system lookup. A lookup already running keeps the copy it
// took.
void SetResolver(Resolver resolver) {
  ScopedLock lock(g_resolverLock);
  g_resolver = std::move(resolver);
}

// Sorting first makes the outcome depend only on the set of addresses and the seed, not on the
// order the resolver returned them. The comparison uses host order so that addresses sort by their
// numeric value.
void SortAndShuffle(SocketAddress* records, int count, uint32_t seed) {
  if (!records || count <= 0) return;
  std::sort(records, records + count,
            [](const SocketAddress& a, const SocketAddress& b) { return ntohl(a.address) < ntohl(b.address); });
  // The run-time library's generator, but a private one per call so lookups
  // on other threads neither reseed nor disturb anybody's sequence.
  uint32_t state = seed;
  auto next = [&state]() -> uint32_t {
    state = state * 214013u + 2531011u;
    return (state >> 16) & 0x7FFF;
  };
  // The first five draws are thrown away, so changing this count changes the order every seed
  // produces.
  for (int i = 0; i < 5; ++i) next();
  // Each step swaps slot i with a slot from i to the end. With seed 0 and records A, B, C, the
  // sixth draw is 11797, and 11797 % 3 = 1 swaps slots 0 and 1. The next is 8365, and 8365 % 2 = 1
  // swaps slots 1 and 2, giving B, C, A.
  for (int i = 0; i + 1 < count; ++i) {
    const int j = i + static_cast<int>(next() % static_cast<uint32_t>(count - i));
    std::swap(records[i], records[j]);
  }
}

// On entry count holds the capacity of records, and on success the number filled in. A null
// hostName looks up this machine's own name.
bool GetHostAddresses(const char* hostName, SocketAddress* records, int* count) {
  if (!records || !count) return false;
  std::string name;
  if (hostName) {
    name = hostName;
  } else {
    // Passing one byte less than the zeroed buffer keeps the name terminated even if gethostname
    // truncates it.
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) != 0) return false;
    name = own;
  }
  std::vector<uint32_t> found;
  Resolver resolver;
  {
    // The copy lets a slow lookup run without blocking other threads, and lets a resolver call
    // SetResolver without deadlocking.
    ScopedLock lock(g_resolverLock);
    resolver = g_resolver;
  }
  const bool ok = resolver ? resolver(name, found) : SystemResolve(name, found);
  if (!ok || found.empty()) {
    *count = 0;
    return false;
  }
  int n = 0;
  for (uint32_t address : found) {
    // Addresses beyond the capacity are dropped in resolver order, before the shuffle, so they
    // have no chance of being picked. A capacity of zero or less ends as a failure with count 0.
    if (n >= *count) break;
    records[n] = SocketAddress{};
    records[n].address = address;
    ++n;
  }
  *count = n;
  if (n == 0) return false;
  SortAndShuffle(records, n, MillisecondSeed());
  return true;
}

bool GetHostAddress(const char* hostName, SocketAddress* out) {
  if (!out) return false;
  SocketAddress records[64];
  int count = 64;
  if (!GetHostAddresses(hostName, records, &count)) return false;
  // Only the address is written; the port and family the caller put in out are kept.
  out->address = records[0].address;
  return true;
}

}  // namespace Net

namespace Socket {

int32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return kWsaInterrupted;
    case EACCES:
    case EPERM:
      return kWsaAccessDenied;
    case EFAULT:
      return kWsaFault;
    case EINVAL:
      return kWsaInvalidArgument;
    case EMFILE:
    case ENFILE:
      return kWsaTooManyFiles;
    // Both collapse into one code here, as in Winsock. TranslateError later tells them apart by
    // the operation that was attempted.
    case EAGAIN:
    case EINPROGRESS:
      return kWsaWouldBlock;
    case EALREADY:
      return kWsaAlready;
    case EBADF:
    case ENOTSOCK:
      return kWsaNotSocket;
    case EMSGSIZE:
      return kWsaMessageSize;
    case EPROTONOSUPPORT:
      return kWsaProtocolNotSupported;
    case EOPNOTSUPP:
      return kWsaOperationNotSupported;
    case EAFNOSUPPORT:
      return kWsaFamilyNotSupported;
    case EADDRINUSE:
      return kWsaAddressInUse;
    case EADDRNOTAVAIL:
      return kWsaAddressNotAvailable;
    case ENETDOWN:
      return kWsaNetworkDown;
    case ENETUNREACH:
      return kWsaNetworkUnreachable;
    case ECONNABORTED:
      return kWsaConnectionAborted;
    case ECONNRESET:
      return kWsaConnectionReset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaNoBuffers;
    case EISCONN:
      return kWsaIsConnected;
    case ENOTCONN:
      return kWsaNotConnected;
    case EPIPE:
    case ESHUTDOWN:
      return kWsaShutdown;
    case ETIMEDOUT:
      return kWsaTimedOut;
    case ECONNREFUSED:
      return kWsaConnectionRefused;
    case EHOSTDOWN:
      return kWsaHostDown;
    case EHOSTUNREACH:
      return kWsaHostUnreachable;
    default:
      // Below the Winsock range, so it never reads as a code callers test.
      return error;
  }
}

void SetLastError(int32_t error) { t_lastSocketError = error; }
int32_t GetLastError() { return t_lastSocketError; }

// A would-block result means "in progress" for a connect but "try again" for a send or receive.
// Other operations and other codes pass through unchanged.
int32_t TranslateError(int32_t error, int32_t operation) {
  if (error == 0) return 0;
  if (error == kWsaWouldBlock) {
    if (operation == kSocketOpConnect) return kSocketInProgress;
    if (operation == kSocketOpSend || operation == kSocketOpReceive) return kSocketTryAgain;
  }
  return error;
}

int32_t TranslateLastError(int32_t operation) { return TranslateError(t_lastSocketError, operation); }

bool Create(SocketHandle* out, int32_t receiveBuffer, int32_t sendBuffer) {
  if (!out) return false;
  // Close-on-exec is set atomically at creation, so a child process started by another thread
  // cannot inherit the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    RecordErrno();
    *out = kInvalidSocket;
    Net::SetError(kNetErrorCreate);
    return false;
  }
  // Sizes are set before connect or listen because TCP fixes its window scaling during the
  // handshake. A failure here is ignored and the socket keeps the size it had.
  SetBufferSize(fd, SO_RCVBUF, receiveBuffer);
  SetBufferSize(fd, SO_SNDBUF, sendBuffer);
  *out = fd;
  return true;
}

bool SetNonBlocking(SocketHandle socket) {
  // The current flags are read first so that only O_NONBLOCK changes.
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
    RecordErrno();
    Net::SetError(kNetErrorNonBlocking);
    return false;
  }
  return true;
}

bool SetBlocking(SocketHandle socket) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    RecordErrno();
    Net::SetError(kNetErrorBlocking);
    return false;
  }
  return true;
}

// A null pointer or an already closed handle counts as success, so repeated calls are harmless.
// The handle is reset to kInvalidSocket afterwards.
bool Close(SocketHandle* socket, bool abortive) {
  if (!socket || *socket == kInvalidSocket) return true;
  // SetBlocking may record an error of its own. Restoring the old value lets failure paths close
  // the socket without losing the original cause. The step code is not preserved, so callers set
  // it after closing.
  const int32_t kept = t_lastSocketError;
  SetBlocking(*socket);
  if (abortive) {
    linger l{};
    l.l_onoff = 1;
    // Lingering for zero seconds makes close() discard unsent data and reset the connection
    // instead of shutting it down in order.
    l.l_linger = 0;
    setsockopt(*socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(*socket);
  *socket = kInvalidSocket;
  t_lastSocketError = kept;
  return true;
}

// Takes port and bindAddress in host order, unlike SocketAddress. On success the listening socket
// is non-blocking; on failure out is kInvalidSocket.
bool Listen(uint16_t port, SocketHandle* out, bool reuseAddress, int backlog, int32_t receiveBuffer, int32_t sendBuffer,
            uint32_t bindAddress) {
  if (!out) return false;
  if (!Create(out, receiveBuffer, sendBuffer)) return false;
  // The order matters: errno is captured before Close can change it, and the step code is set
  // after Close because Close may overwrite it.
  auto fail = [out](int32_t code) {
    RecordErrno();
    Close(out, false);
    Net::SetError(code);
    return false;
  };
  if (reuseAddress) {
    const int on = 1;
    if (setsockopt(*out, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(kNetErrorReuseAddress);
  }
  // SetNonBlocking has already recorded errno, so this path skips the lambda, which would read
  // errno a second time.
  if (!SetNonBlocking(*out)) {
    Close(out, false);
    Net::SetError(kNetErrorNonBlocking);
    return false;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(bindAddress);
  if (::bind(*out, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return fail(kNetErrorBind);
  if (::listen(*out, backlog) != 0) return fail(kNetErrorListen);
  return true;
}

// With blocking false, a false return has two meanings. If out is still a valid handle, the
// connect is under way and the caller waits for it; if out is kInvalidSocket, it failed. The
// family field of address is overwritten with AF_INET.
bool Connect(SocketAddress* address, SocketHandle* out, int32_t receiveBuffer, int32_t sendBuffer, bool blocking) {
  if (!address || !out) return false;
  if (!Create(out, receiveBuffer, sendBuffer)) return false;
  address->family = AF_INET;
  if (blocking ? !SetBlocking(*out) : !SetNonBlocking(*out)) {
    const int32_t code = Net::GetError();
    Close(out, false);
    Net::SetError(code);
    return false;
  }
  const sockaddr_in in = ToNative(*address);
  int r;
  do {
    r = ::connect(*out, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  } while (r != 0 && errno == EINTR && blocking);
  if (r == 0) return true;
  RecordErrno();
  // EINPROGRESS has become the would-block code, which translates to kSocketInProgress for a
  // connect. The socket must stay open here, since the handshake continues in the background.
  if (!blocking && TranslateLastError(kSocketOpConnect) == kSocketInProgress) return false;
  Close(out, false);
  Net::SetError(kNetErrorConnect);
  return false;
}

// The peer's port and address are stored in network order, ready to be passed back to Connect. A
// failure sets only the last socket error, not the step code, and on a non-blocking listener that
// includes having nobody waiting.
bool Accept(SocketHandle listening, SocketHandle* out, SocketAddress* peer) {
  if (!out) return false;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  int fd;
  do {
    fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&in), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    RecordErrno();
    *out = kInvalidSocket;
    return false;
  }
  *out = fd;
  if (peer) {
    *peer = SocketAddress{};
    peer->family = in.sin_family;
    peer->port = in.sin_port;
    peer->address = in.sin_addr.s_addr;
  }
  return true;
}

// Each list ends at kInvalidSocket or at kSocketWaitLimit entries, and is rewritten to hold just
// its ready sockets. The terminator is written back too, so an array needs one slot more than its
// sockets. A timeout leaves both lists empty, while a poll() failure leaves them untouched.
bool Select(SocketHandle* readList, SocketHandle* writeList, int64_t timeoutMicroseconds) {
  pollfd fds[2 * kSocketWaitLimit];
  int readCount = 0, writeCount = 0;
  if (readList)
    while (readCount < kSocketWaitLimit && readList[readCount] != kInvalidSocket) ++readCount;
  if (writeList)
    while (writeCount < kSocketWaitLimit && writeList[writeCount] != kInvalidSocket) ++writeCount;
  // With nothing to watch, the call still waits out a positive timeout, which keeps a caller's
  // loop from spinning. A negative timeout returns at once here instead of waiting forever.
  if (readCount == 0 && writeCount == 0) {
    SleepMicros(timeoutMicroseconds);
    return false;
  }
  for (int i = 0; i < readCount; ++i) fds[i] = pollfd{readList[i], POLLIN, 0};
  for (int i = 0; i < writeCount; ++i) fds[readCount + i] = pollfd{writeList[i], POLLOUT, 0};
  const int r = PollRetrying(fds, static_cast<nfds_t>(readCount + writeCount), timeoutMicroseconds);
  if (r < 0) {
    RecordErrno();
    return false;
  }
  // As with select(): a closed or failed socket counts as ready, so the
  // caller's next call reports what happened.
  int ready = 0, k = 0;
  // Compacting in place works because k never passes i and the handles are read from fds. For 5,
  // 7, 9 with only 9 ready, the list becomes 9 followed by the terminator.
  for (int i = 0; i < readCount; ++i)
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) readList[k++] = fds[i].fd;
  if (readList) readList[k] = kInvalidSocket;
  ready += k;
  k = 0;
  for (int i = 0; i < writeCount; ++i)
    if (fds[readCount + i].revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) writeList[k++] = fds[readCount + i].fd;
  if (writeList) writeList[k] = kInvalidSocket;
  ready += k;
  return ready > 0;
}

// flags lines up with sockets by index, but count comes back as the number of sockets with any
// flag set. Callers need their own copy of the original length to walk the flags.
bool Poll(const SocketHandle* sockets, int* count, uint32_t* flags, int64_t timeoutMicroseconds) {
  if (!count) return false;
  if (*count <= 0 || !sockets || !flags) {
    SleepMicros(timeoutMicroseconds);
    if (*count > 0) *count = 0;
    return false;
  }
  const int n = std::min(*count, kSocketWaitLimit);
  pollfd fds[kSocketWaitLimit];
  for (int i = 0; i < n; ++i) fds[i] = pollfd{sockets[i], POLLIN | POLLOUT | POLLPRI, 0};
  const int r = PollRetrying(fds, static_cast<nfds_t>(n), timeoutMicroseconds);
  if (r < 0) {
    RecordErrno();
    *count = 0;
    return false;
  }
  int withFlags = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t f = 0;
    // A hang-up counts as readable so that the caller goes on to Receive and learns there that the
    // connection ended.
    if (fds[i].revents & (POLLIN | POLLHUP)) f |= kPollReadable;
    if (fds[i].revents & POLLOUT) f |= kPollWritable;
    if (fds[i].revents & (POLLERR | POLLNVAL | POLLPRI)) f |= kPollError;
    flags[i] = f;
    if (f) ++withFlags;
  }
  // Sockets past the wait limit were not polled, so their flags are cleared rather than left
  // holding old values.
  for (int i = n; i < *count; ++i) flags[i] = 0;
  *count = withFlags;
  return withFlags > 0;
}

// Gives -1 for an error, 1 for writable and 0 for still waiting. The error is tested first because
// a failed connect can be reported as writable too.
int PollFlagsToStatus(SocketHandle, uint32_t flags) {
  if (flags & kPollError) return -1;
  return (flags & kPollWritable) ? 1 : 0;
}

// May accept fewer bytes than asked, so the caller has to send the remainder.
int64_t Send(SocketHandle socket, const void* data, size_t length) {
  ssize_t r;
  do {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default. With it the call fails with EPIPE, reported as kWsaShutdown.
    r = ::send(socket, data, length, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    RecordErrno();
    return -1;
  }
  return r;
}

// For a non-zero length, 0 means the peer has finished sending. On a non-blocking socket with no
// data the result is -1, and TranslateLastError turns the recorded code into kSocketTryAgain.
int64_t Receive(SocketHandle socket, void* buffer, size_t length) {
  ssize_t r;
  do {
    r = ::recv(socket, buffer, length, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    RecordErrno();
    return -1;
  }
  return r;
}

// Tells how a background connect ended, with 0 meaning no error. Reading SO_ERROR also clears it,
// so a second call does not repeat the answer. The result is returned directly and the thread's
// last error is left alone.
int32_t GetPendingError(SocketHandle socket) {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return ErrorFromErrno(errno);
  return ErrorFromErrno(error);
}

// Returns the port in host order, or 0 on failure. After Listen with port 0, this is how to find
// the port the system chose.
uint16_t GetLocalPort(SocketHandle socket) {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&in), &len) != 0) return 0;
  return ntohs(in.sin_port);
}

}  // namespace Socket
}  // namespace Corvane
