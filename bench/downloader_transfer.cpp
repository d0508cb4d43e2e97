// One download seeding 16 MiB to another in the same process over 127.0.0.1,
// through the connection glue and the real peer wire, each on a session
// thread stepping every millisecond (BM_PeerWireTransfer), against the
// ceiling the glue's pacing implies for one connection: one receive of at
// most 8192 bytes per pass, at most three passes per 10 ms sleep, 2457600
// bytes per second (BM_PacingCeiling, the time that ceiling needs for the
// same bytes). Logging is off; the files live in a temporary data root.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "DownloaderLog.h"
#include "Glue/ConnectionLayer.h"
#include "PeerSet/Tests/ComponentSet.h"
#include "TestSupport/Bench/Bench.h"

namespace {

using namespace PeerSetTest;
using Clock = std::chrono::steady_clock;

const TestSupport::Bench::Description kAbout(
    "downloader_transfer: 16 MiB seeded from one download to another over 127.0.0.1 with the peer wire "
    "(BM_PeerWireTransfer) against the time the glue's pacing ceiling of 2457600 bytes per second per "
    "connection needs for the same bytes (BM_PacingCeiling)");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_PeerWireTransfer", "BM_PacingCeiling", "<= 1.5"}};

constexpr double kCeiling = 3.0 * 8192 / 0.010;
constexpr int64_t kMiB = 1 << 20;

const Torrent& Content() {
  static const Torrent t = MakeTorrent({{"a.bin", 6 * kMiB + 4321}, {"b.bin", 10 * kMiB - 4321}}, 262144, 7);
  return t;
}

uint16_t Listen(Connecter& c) {
  for (uint16_t port = 47000; port < 48000; ++port) {
    if (c.Listen(port, true)) return port;
  }
  return 0;
}

struct Fixture {
  Fixture() {
    DownloaderLog::Instance().SetEnabled(false);
    started = StartNetwork();
    SetOptions options;
    options.folder = "seed";
    options.seeded = true;
    options.peerTag = "seed";
    seed = std::make_unique<ComponentSet<>>(root, Content(), options);
    seed->session.keepLog = false;
    port = Listen(*seed->connecter);
  }
  TestSupport::ScopedDataRoot root;
  bool started = false;
  std::unique_ptr<ComponentSet<>> seed;
  uint16_t port = 0;
  int round = 0;
};

template <class SetType>
void Step(SetType& set, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    set.connecter->Process();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BM_PeerWireTransfer(benchmark::State& state) {
  Fixture& f = TestSupport::Bench::Owned<Fixture>();
  if (!f.started || !f.seed->Ready() || f.port == 0) {
    state.SkipWithError("no glue, seed or port");
    return;
  }
  for (auto _ : state) {
    SetOptions options;
    options.folder = "leech" + std::to_string(f.round++);
    options.peerTag = "leech" + std::to_string(f.round);
    auto leech = std::make_unique<ComponentSet<>>(f.root, Content(), options);
    leech->session.keepLog = false;
    std::atomic<bool> stop{false};
    std::thread seeding([&] { Step(*f.seed, stop); });
    std::thread downloading([&] { Step(*leech, stop); });
    const auto start = Clock::now();
    leech->connecter->StartConnection("127.0.0.1", f.port, PeerIdOf("seed"));
    while (!leech->session.completed.load() && Clock::now() - start < std::chrono::minutes(5))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop.store(true);
    seeding.join();
    downloading.join();
    if (!leech->session.completed.load()) {
      state.SkipWithError("the transfer did not finish");
      return;
    }
    state.SetIterationTime(seconds);
    leech.reset();
    // The seed's connection to it goes in its next steps.
    for (int i = 0; i < 20; ++i) f.seed->connecter->Process();
  }
  state.SetBytesProcessed(static_cast<int64_t>(Content().data.size()) * state.iterations());
  state.counters["ceiling"] = benchmark::Counter(kCeiling, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

void BM_PacingCeiling(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(static_cast<double>(Content().data.size()) / kCeiling);
  state.SetBytesProcessed(static_cast<int64_t>(Content().data.size()) * state.iterations());
}

BENCHMARK(BM_PeerWireTransfer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacingCeiling)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
