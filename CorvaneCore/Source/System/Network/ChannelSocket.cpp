/*
 * Moves exact byte counts and length-prefixed blocks over TCP sockets, and opens, listens for and
 * accepts the connections. A block is a 4-byte little-endian length followed by that many bytes;
 * the receiving side checks the length against the caller's capacity before reading on. When a
 * socket would block, the loops wait in WaitFor, which polls in short steps so that the caller's
 * stop flag is noticed. A failure part-way leaves the stream in the middle of a block, so the
 * caller has to give the connection up after -1.
 */
#include "Network/ChannelSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Corvane/Sys/Time.h"

namespace Corvane::ChannelSocket {
namespace {

constexpr int64_t kStepMicroseconds = 50000;

bool Stopped(const StopFlag* stop) { return stop && stop->load(); }

int64_t NowMicroseconds() { return Time::GetMicroseconds(); }

// Waits for events on the socket for up to timeout (below 0: no limit), in
// short steps so a stop is noticed. 1 ready (or failed), 0 time-out, -1 stop.
int WaitFor(SocketHandle socket, short events, int64_t timeoutMicroseconds, const StopFlag* stop) {
  // A time-out of 0 returns 0 without polling. An interrupted poll just goes round again, and the
  // time already spent still counts because the remainder is worked out from start.
  const int64_t start = NowMicroseconds();
  for (;;) {
    if (Stopped(stop)) return -1;
    int64_t step = kStepMicroseconds;
    if (timeoutMicroseconds >= 0) {
      const int64_t left = timeoutMicroseconds - (NowMicroseconds() - start);
      if (left <= 0) return 0;
      if (left < step) step = left;
    }
    pollfd p{socket, events, 0};
    // Rounded up to whole milliseconds: 400 microseconds left gives (400 + 999) / 1000 = 1, where
    // plain division would give 0 and spin without sleeping until the time-out ends.
    const int r = ::poll(&p, 1, static_cast<int>((step + 999) / 1000));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return 1;  // let the next call report it
  }
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int64_t SendAll(SocketHandle socket, const void* data, size_t length, const StopFlag* stop, size_t* sent,
                int64_t timeoutMicroseconds, std::atomic<uint32_t>* waiting) {
  size_t done = 0;
  if (sent) *sent = 0;
  if (Stopped(stop)) return -1;
  const int64_t start = NowMicroseconds();
  // A socket that is writable takes the bytes at once; only a full send
  // buffer makes it wait (and a send that would block counts).
  int wouldBlocks = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (done < length) {
    const int64_t r = Socket::Send(socket, bytes + done, length - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      if (sent) *sent = done;
      continue;
    }
    // Only a negative result with a try-again error is worth waiting for. The error has to be
    // fetched before another call can replace it.
    if (r < 0 && Socket::TranslateLastError(kSocketOpSend) == kSocketTryAgain) {
      // Nothing has gone out yet: wait as long as the time-out lets it.
      // Mid-message, the peer gets three chances to make room.
      if (done > 0 && ++wouldBlocks > 3) return -1;
      // With 5 s allowed and 4.6 s used, 400000 is left, so a mid-message wait is cut from 1000000
      // to 400000. Without a time-out, a send that has not started waits until the peer makes room
      // or stop is set.
      int64_t wait = done == 0 ? -1 : 1000000;
      if (timeoutMicroseconds >= 0) {
        const int64_t left = timeoutMicroseconds - (NowMicroseconds() - start);
        if (left <= 0) return -1;
        if (wait < 0 || left < wait) wait = left;
      }
      if (waiting) waiting->fetch_add(1);
      const int w = WaitFor(socket, POLLOUT, wait, stop);
      if (waiting) waiting->fetch_sub(1);
      if (w < 0) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<int64_t>(length);
}

int64_t SendBlock(SocketHandle socket, const void* data, uint32_t length, const StopFlag* stop, size_t* sent) {
  // One send for prefix and data: a lone 4-byte prefix would wait for the
  // peer's delayed acknowledgement before the data could follow.
  std::vector<uint8_t> block(4 + static_cast<size_t>(length));
  // A length of 300 becomes 44, 1, 0, 0, whatever the host's byte order.
  block[0] = static_cast<uint8_t>(length);
  block[1] = static_cast<uint8_t>(length >> 8);
  block[2] = static_cast<uint8_t>(length >> 16);
  block[3] = static_cast<uint8_t>(length >> 24);
  if (length) std::memcpy(block.data() + 4, data, length);
  size_t out = 0;
  const int64_t r = SendAll(socket, block.data(), block.size(), stop, &out);
  if (sent) *sent = out;
  // The result counts the data alone, while *sent also includes the 4 prefix bytes.
  return r < 0 ? -1 : static_cast<int64_t>(length);
}

int64_t ReceiveWithWait(SocketHandle socket, void* buffer, size_t length, int retries, const StopFlag* stop) {
  if (Stopped(stop)) return -1;
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  // With retries 3, attempts starts at 4: after the first wait, four silent seconds in a row end
  // the receive, and arriving bytes reset the count. The first wait has no second chance: 3 s of
  // silence fail at once.
  int attempts = retries + 1;
  bool waited = false;
  while (got < length) {
    if (Stopped(stop)) return -1;
    const int64_t r = Socket::Receive(socket, bytes + got, length - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      attempts = retries + 1;
      continue;
    }
    if (r == 0) return -1;  // the peer closed the connection
    if (Socket::TranslateLastError(kSocketOpReceive) != kSocketTryAgain) return -1;
    // Nothing there yet: the first wait lasts up to 3 s; after that, a
    // second without any data costs one attempt.
    const int w = WaitFor(socket, POLLIN, waited ? 1000000 : 3000000, stop);
    if (w < 0) return -1;
    if (w == 0 && (!waited || --attempts <= 0)) return -1;
    waited = true;
  }
  return static_cast<int64_t>(length);
}

int64_t ReceiveAll(void* buffer, SocketHandle socket, size_t length, int32_t mode, const StopFlag* stop) {
  if (length == 0) return 0;
  if (mode == 1) return ReceiveWithWait(socket, buffer, length, 3, stop);
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  int wouldBlocks = 0;
  while (got < length) {
    if (Stopped(stop)) return -1;
    const int64_t r = Socket::Receive(socket, bytes + got, length - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // Unlike in ReceiveWithWait, arriving bytes do not reset this count: the fourth receive that
    // would block ends the call, even after progress.
    if (r < 0 && Socket::TranslateLastError(kSocketOpReceive) == kSocketTryAgain && ++wouldBlocks <= 3) {
      if (WaitFor(socket, POLLIN, 1000000, stop) < 0) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<int64_t>(length);
}

int64_t ReceiveBlock(SocketHandle socket, void* buffer, uint32_t capacity, int32_t mode, const StopFlag* stop) {
  uint8_t prefix[4];
  if (ReceiveAll(prefix, socket, 4, mode, stop) != 4) return -1;
  // Each byte is widened first, since a byte of 128 or more shifted by 24 would not fit a signed
  // int.
  const uint32_t length = static_cast<uint32_t>(prefix[0]) | (static_cast<uint32_t>(prefix[1]) << 8) |
                          (static_cast<uint32_t>(prefix[2]) << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
  if (length > capacity) return -1;
  if (ReceiveAll(buffer, socket, length, mode, stop) != static_cast<int64_t>(length)) return -1;
  return length;
}

SocketHandle Connect(int32_t mode, const char* host, uint16_t port, int64_t timeoutMicroseconds, const StopFlag* stop) {
  SocketAddress address;
  if (!Net::GetHostAddress(host, &address)) return kInvalidSocket;
  address.port = htons(port);
  const int64_t start = NowMicroseconds();
  for (;;) {
    SocketHandle socket = kInvalidSocket;
    if (Socket::Connect(&address, &socket, 16384, 16384, mode == 0)) return socket;
    // A call that fails but still hands out a socket is treated as an attempt under way.
    if (socket != kInvalidSocket) {
      SocketHandle readList[2] = {socket, kInvalidSocket};
      SocketHandle writeList[2] = {socket, kInvalidSocket};
      // Nothing within the time-out: the connection request that follows
      // decides.
      if (!Socket::Select(readList, writeList, timeoutMicroseconds)) return socket;
      // Being ready does not mean being connected: a refused attempt also makes the socket ready,
      // so the pending error tells the two apart.
      if (Socket::GetPendingError(socket) == 0) return socket;
      Socket::Close(&socket, false);
    }
    // Checked after a try, so even a time-out of 0 gets one attempt.
    if (NowMicroseconds() - start >= timeoutMicroseconds || Stopped(stop)) return kInvalidSocket;
    SleepMs(500);
  }
}

SocketHandle Listen(uint16_t port) {
  SocketHandle socket = kInvalidSocket;
  if (!Socket::Listen(port, &socket, false, 10, 16384, 16384, INADDR_LOOPBACK)) return kInvalidSocket;
  return socket;
}

SocketHandle Accept(SocketHandle listening, char* peerName) {
  SocketHandle socket = kInvalidSocket;
  SocketAddress peer;
  if (!Socket::Accept(listening, &socket, &peer)) return kInvalidSocket;
  if (peerName) {
    in_addr in{};
    in.s_addr = peer.address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    std::snprintf(peerName, 50, "%s", text);
  }
  return socket;
}

// A time-out and a stop both give false, so a polling caller has to look at its stop flag itself.
bool WaitReadable(SocketHandle socket, const StopFlag* stop) { return WaitFor(socket, POLLIN, 500000, stop) > 0; }

int64_t ReceiveBlockWithin(SocketHandle socket, void* buffer, uint32_t capacity, int64_t timeoutMicroseconds,
                           const StopFlag* stop) {
  // One start time serves prefix and data: with 5 s allowed, a prefix that took 4.9 s leaves 0.1 s
  // for the data. The socket has to be non-blocking, since a receive that blocks would not get to
  // the deadline check.
  const int64_t start = NowMicroseconds();
  auto receive = [&](uint8_t* out, size_t length) {
    size_t got = 0;
    while (got < length) {
      if (Stopped(stop)) return false;
      const int64_t r = Socket::Receive(socket, out + got, length - got);
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r == 0 || Socket::TranslateLastError(kSocketOpReceive) != kSocketTryAgain) return false;
      const int64_t left = timeoutMicroseconds - (NowMicroseconds() - start);
      if (left <= 0 || WaitFor(socket, POLLIN, left, stop) <= 0) return false;
    }
    return true;
  };
  uint8_t prefix[4];
  if (!receive(prefix, 4)) return -1;
  const uint32_t length = static_cast<uint32_t>(prefix[0]) | (static_cast<uint32_t>(prefix[1]) << 8) |
                          (static_cast<uint32_t>(prefix[2]) << 16) | (static_cast<uint32_t>(prefix[3]) << 24);
  if (length > capacity) return -1;
  if (!receive(static_cast<uint8_t*>(buffer), length)) return -1;
  return length;
}

}  // namespace Corvane::ChannelSocket
