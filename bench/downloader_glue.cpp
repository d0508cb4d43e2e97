// Loopback throughput through the connection glue into a callback that
// consumes everything, with 1 and 32 connections (BM_GlueReceive), against a
// blocking recv loop of 8192 bytes per call on the same kind of sockets
// (BM_BlockingRecv, one thread per connection). The counter "ceiling" is what
// the glue's pacing allows: three 8192-byte receives per connection per
// ~10 ms sleep, about 2.4 MB/s per connection.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "Corvane/Sys/Socket.h"
#include "Glue/Conn-test.h"
#include "Glue/ConnectionLayer.h"
#include "TestSupport/Bench/Bench.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "Loopback throughput through the connection glue (1 and 32 connections) against a blocking recv loop per "
    "connection");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_GlueReceive", "BM_BlockingRecv"}};

struct Banner {
  Banner() {
    std::puts(
        "downloader_glue: loopback bytes per second through the connection glue (BM_GlueReceive) against a "
        "blocking recv loop (BM_BlockingRecv), 1 and 32 connections; counter ceiling = the glue's pacing limit");
    std::fflush(stdout);
  }
} banner;

constexpr int32_t kReceiveBuffer = 8192;  // the glue's default for new sockets
constexpr double kCeilingPerConnection = 3.0 * 8192 / 0.010;
constexpr uint64_t kBytesPerConnectionAndRound = 256 << 10;

// Threads that connect to a port on 127.0.0.1 and send until stopped.
class Senders {
 public:
  // Connects one at a time (the listener's backlog is small), then sends on a
  // thread per connection. accepted(n) tells when the far side took n.
  bool Start(uint16_t port, int count, const std::function<bool(int)>& accepted) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || !accepted(i + 1)) {
        ::close(fd);
        return false;
      }
      timeval timeout{0, 100000};  // so a stop is seen while the peer does not read
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      threads_.emplace_back([this, fd] {
        std::vector<char> chunk(65536, 'x');
        while (!stop_.load()) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        ::close(fd);
      });
    }
    return true;
  }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

uint16_t FreePort() {
  Corvane::SocketHandle s = Corvane::kInvalidSocket;
  Corvane::Socket::Listen(0, &s, true, 1, -1, -1, INADDR_LOOPBACK);
  const uint16_t port = Corvane::Socket::GetLocalPort(s);
  Corvane::Socket::Close(&s, false);
  return port;
}

// Waits until counter moved on by the round's bytes.
void ReceiveRounds(benchmark::State& state, const std::atomic<uint64_t>& counter, int connections) {
  const uint64_t round = kBytesPerConnectionAndRound * static_cast<uint64_t>(connections);
  for (auto _ : state) {
    const uint64_t start = counter.load();
    while (counter.load() - start < round) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetBytesProcessed(static_cast<int64_t>(round * state.iterations()));
  state.counters["ceiling"] = benchmark::Counter(kCeilingPerConnection * connections, benchmark::Counter::kDefaults,
                                                 benchmark::Counter::kIs1024);
}

std::atomic<uint64_t> g_glueBytes{0};

bool Consume(uint32_t, const NetAddressPair*, int32_t event, void*, const uint8_t*, uint32_t* length) {
  if (event == kNetConnData) g_glueBytes.fetch_add(*length);
  return true;
}

void BM_GlueReceive(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  if (!StartNetwork()) {
    state.SkipWithError("the glue did not start");
    return;
  }
  const uint16_t port = FreePort();
  if (!StartListening(port, &Consume, nullptr, true)) {
    state.SkipWithError("no listener");
    NetConn::Stop();
    return;
  }
  Senders senders;
  const bool connected = senders.Start(port, connections, [](int count) {
    NetConnStatus status;
    for (int i = 0; i < 60000; ++i) {
      if (NetConn::GetStatus(&status) && status.accepted >= static_cast<uint32_t>(count)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  });
  if (!connected) state.SkipWithError("the glue did not accept");
  ReceiveRounds(state, g_glueBytes, connections);
  senders.Stop();
  NetConn::Stop();
}

void BM_BlockingRecv(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  Corvane::SocketHandle listener = Corvane::kInvalidSocket;
  if (!Corvane::Socket::Listen(0, &listener, true, 64, kReceiveBuffer, -1, INADDR_LOOPBACK) ||
      !Corvane::Socket::SetBlocking(listener)) {
    state.SkipWithError("no listener");
    return;
  }
  Senders senders;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  const bool connected = senders.Start(Corvane::Socket::GetLocalPort(listener), connections, [&](int) {
    Corvane::SocketHandle socket = Corvane::kInvalidSocket;
    Corvane::SocketAddress peer;
    if (!Corvane::Socket::Accept(listener, &socket, &peer)) return false;
    readers.emplace_back([&, socket]() mutable {
      uint8_t buffer[8192];
      while (!stop.load()) {
        const int64_t n = Corvane::Socket::Receive(socket, buffer, sizeof buffer);
        if (n <= 0) break;
        received.fetch_add(static_cast<uint64_t>(n));
      }
      Corvane::Socket::Close(&socket, false);
    });
    return true;
  });
  if (!connected) state.SkipWithError("no connection");
  ReceiveRounds(state, received, connections);
  stop.store(true);
  senders.Stop();
  for (std::thread& t : readers) t.join();
  Corvane::Socket::Close(&listener, false);
}

BENCHMARK(BM_GlueReceive)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingRecv)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
