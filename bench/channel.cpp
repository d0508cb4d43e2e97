// Round-trip latency of the local message channel on 127.0.0.1: a request
// with a reply buffer, answered by a server channel's handler, with the
// waiting Send woken by the reply (event-driven) or looking every 500 ms
// (polling), a request answered through a callback, and as the reference
// a plain TCP ping-pong of the same 56 bytes over blocking sockets.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Corvane/Sys/CommChannel.h"
#include "Corvane/Sys/Socket.h"
#include "TestSupport/Bench/Bench.h"

using namespace Corvane;
using namespace Corvane::CommChannel;

namespace {

// Times one request and its answer per iteration, with both ends in this process. The channel
// benchmarks build a Pair, whose server replies through Answer while the client waits inside Send
// or, in the callback form, on a condition variable. The raw form uses an echo thread and blocking
// sockets instead, and is the reference in the ratio table. Connections are set up before the
// timed loop, and a failure there aborts the process.
const TestSupport::Bench::Description kAbout(
    "Local message channel round trips on 127.0.0.1 (event-driven, callback, 500 ms polling) against a plain TCP "
    "ping-pong of the same 56 bytes");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ChannelEventDriven", "BM_RawTcpPingPong"},
                                             {"BM_ChannelCallback", "BM_RawTcpPingPong"}};

// The user data is the server channel itself, set in Pair, because the reply is sent through it.
// Passing h->connection directs the reply to the connection the request came from.
int32_t Answer(CommMessageHeader* h, void* data) {
  auto* server = static_cast<CCommChannel*>(data);
  if (h->flags & kFlagExpectsReply) {
    CommMessageHeader reply;
    CCommChannel::InitMessage(&reply, h);
    reply.code = 0x7001;
    server->Send(&reply, nullptr, nullptr, h->connection);
  }
  return 0;
}

int32_t Ignore(CommMessageHeader*, void*) { return 0; }

// The handlers are set before Serve and Connect, so they are in place when the first message
// arrives. The client is declared last and is therefore destroyed first, while the server still
// exists.
struct Pair {
  CCommChannel server{false};
  CClientChannel client;
  Pair() {
    server.requestHandler = Answer;
    server.userData = &server;
    client.requestHandler = Ignore;
    // The server is given port 0 and the client asks it for the actual port, so Serve must succeed
    // first; the || keeps that order.
    if (server.Serve(0) != 0 || client.Connect(server.Port(), "127.0.0.1") != 0) std::abort();
  }
};

void ChannelRoundTrip(benchmark::State& state, bool eventDriven) {
  Pair pair;
  pair.client.SetEventDrivenWait(eventDriven);
  for (auto _ : state) {
    CommMessageHeader request, reply;
    request.code = 0x8001;
    if (pair.client.Send(&request, nullptr, &reply) != 0) state.SkipWithError("no reply");
  }
}

void BM_ChannelEventDriven(benchmark::State& state) { ChannelRoundTrip(state, true); }
void BM_ChannelPolling500ms(benchmark::State& state) { ChannelRoundTrip(state, false); }

void BM_ChannelCallback(benchmark::State& state) {
  Pair pair;
  // Static, so that the callback can reach these without capturing anything.
  static std::mutex lock;
  static std::condition_variable changed;
  static int answered = 0;
  // The library may call this function several times with different iteration counts. The static
  // count would carry over, while sent starts at 0 again.
  answered = 0;
  int sent = 0;
  for (auto _ : state) {
    CommMessageHeader request;
    request.code = 0x8001;
    pair.client.Send(
        &request,
        [](CommMessageHeader*, void*) {
          std::lock_guard l(lock);
          ++answered;
          changed.notify_all();
        },
        nullptr);
    ++sent;
    std::unique_lock l(lock);
    // The predicate also covers a reply that came before the wait began; a bare wait would miss
    // that notification.
    changed.wait(l, [&] { return answered == sent; });
  }
}

void BM_RawTcpPingPong(benchmark::State& state) {
  SocketHandle listening = kInvalidSocket;
  if (!Socket::Listen(0, &listening, true, 1, -1, -1, INADDR_LOOPBACK)) std::abort();
  Socket::SetBlocking(listening);
  const uint16_t port = Socket::GetLocalPort(listening);
  std::thread echo([listening] {
    SocketHandle s = kInvalidSocket;
    if (!Socket::Accept(listening, &s, nullptr)) return;
    int one = 1;
    // Turns off Nagle's algorithm, which could hold back small messages and distort the latency.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[56];
    for (;;) {
      size_t got = 0;
      // TCP is a byte stream and may deliver the 56 bytes in pieces, so both ends read until a
      // message is complete.
      while (got < sizeof buffer) {
        const int64_t r = Socket::Receive(s, buffer + got, sizeof buffer - got);
        if (r <= 0) {
          Socket::Close(&s, false);
          return;
        }
        got += static_cast<size_t>(r);
      }
      Socket::Send(s, buffer, sizeof buffer);
    }
  });
  SocketAddress address;
  address.port = htons(port);
  address.address = htonl(INADDR_LOOPBACK);
  SocketHandle client = kInvalidSocket;
  if (!Socket::Connect(&address, &client, -1, -1, true)) std::abort();
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char message[56] = {52};
  for (auto _ : state) {
    Socket::Send(client, message, sizeof message);
    size_t got = 0;
    while (got < sizeof message) {
      const int64_t r = Socket::Receive(client, message + got, sizeof message - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  }
  // Closing the client ends the echo thread's Receive with 0 or an error, and the thread returns.
  // It must come before join, which would otherwise wait forever.
  Socket::Close(&client, false);
  echo.join();
  Socket::Close(&listening, false);
}

}  // namespace

BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelEventDriven)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelCallback)->UseRealTime()->Unit(benchmark::kMicrosecond);
// A fixed count keeps this run short, as one round trip may take up to a polling interval: about 4
// * 500 ms = 2 s.
BENCHMARK(BM_ChannelPolling500ms)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(4);
