// Piece picking: PiecePicker::Next at 10,000 pieces with 50 peers holding
// random halves of them, in the rarest-first phase and with 10,000 priority
// pieces queued, against a linear scan of the 10,000 peer counts with the
// same predicate (the lowest count of a wanted piece some peer has). Each
// pick asks for the next peer in turn. The "ratio" counters are
// picker time / scan time, measured in turn (batches of one pick per
// peer) in the same loop; "ns_per_pick" and "ns_per_scan" go with them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "PiecePicker.h"
#include "Random.h"
#include "TestSupport/Bench/Bench.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "PiecePicker::Next (rarest first, with a priority queue) against a linear scan of the peer counts with the same "
    "predicate");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_NextRarestFirst", "BM_LinearScan"},
                                             {"BM_NextWithPriorityQueue", "BM_LinearScan"}};

constexpr int32_t kPieces = 10000;
constexpr int32_t kPeers = 50;

const bool g_said = [] {
  std::printf("PiecePicker::Next at %d pieces and %d peers against a linear scan of the peer counts\n", kPieces,
              kPeers);
  std::fflush(stdout);
  return true;
}();

struct Swarm {
  explicit Swarm(bool priority) : picker(kPieces, 4) {
    DownloaderRandom::Instance().Seed(99);
    std::mt19937 rng(7);
    has.assign(kPeers, std::vector<uint8_t>(kPieces, 0));
    counts.assign(kPieces, 0);
    for (auto& peer : has) {
      for (int32_t i = 0; i < kPieces; ++i) {
        if (rng() % 2) {
          peer[static_cast<size_t>(i)] = 1;
          picker.GotHave(i);
          ++counts[static_cast<size_t>(i)];
        }
      }
    }
    // Past the cutoff: the rarest-first phase.
    for (int32_t i = 0; i < 4; ++i) {
      picker.Complete(i);
      counts[static_cast<size_t>(i)] = -1;
    }
    if (priority) {
      std::vector<int32_t> order(kPieces);
      for (int32_t i = 0; i < kPieces; ++i) order[static_cast<size_t>(i)] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (int32_t i : order) picker.AddPriority(i);
      picker.FlushPriority();
    }
  }
  int32_t Pick(int peer) {
    const auto& h = has[static_cast<size_t>(peer)];
    return picker.Next([&](int32_t i) { return h[static_cast<size_t>(i)] != 0; }, false);
  }
  int32_t Scan(int peer) const {
    const auto& h = has[static_cast<size_t>(peer)];
    int32_t best = -1, bestCount = 0x40000000;
    for (int32_t i = 0; i < kPieces; ++i) {
      const int32_t c = counts[static_cast<size_t>(i)];
      if (c >= 1 && c < bestCount && h[static_cast<size_t>(i)]) {
        best = i;
        bestCount = c;
      }
    }
    return best;
  }

  PiecePicker picker;
  std::vector<std::vector<uint8_t>> has;
  std::vector<int32_t> counts;
};

void BM_LinearScan(benchmark::State& state) {
  Swarm s(false);
  int peer = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Scan(peer));
    peer = (peer + 1) % kPeers;
  }
}

void RunPicker(benchmark::State& state, bool priority) {
  Swarm s(priority);
  int peer = 0;
  for (auto _ : state) {
    if (s.Pick(peer) < 0) state.SkipWithError("no piece");
    peer = (peer + 1) % kPeers;
  }
}

void BM_NextRarestFirst(benchmark::State& state) { RunPicker(state, false); }
void BM_NextWithPriorityQueue(benchmark::State& state) { RunPicker(state, true); }

void RunRatio(benchmark::State& state, bool priority) {
  Swarm s(priority);
  constexpr int kBatch = 50;  // every peer once
  double pick = 0, scan = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int peer = 0; peer < kBatch; ++peer) benchmark::DoNotOptimize(s.Pick(peer));
    const auto t1 = std::chrono::steady_clock::now();
    for (int peer = 0; peer < kBatch; ++peer) benchmark::DoNotOptimize(s.Scan(peer));
    const auto t2 = std::chrono::steady_clock::now();
    pick += std::chrono::duration<double>(t1 - t0).count();
    scan += std::chrono::duration<double>(t2 - t1).count();
  }
  const double picks = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ratio"] = scan > 0 ? pick / scan : 0;
  state.counters["ns_per_pick"] = picks > 0 ? pick * 1e9 / picks : 0;
  state.counters["ns_per_scan"] = picks > 0 ? scan * 1e9 / picks : 0;
}

void BM_RarestFirstToScanRatio(benchmark::State& state) { RunRatio(state, false); }
void BM_PriorityToScanRatio(benchmark::State& state) { RunRatio(state, true); }

}  // namespace

BENCHMARK(BM_LinearScan);
BENCHMARK(BM_NextRarestFirst);
BENCHMARK(BM_NextWithPriorityQueue);
BENCHMARK(BM_RarestFirstToScanRatio);
BENCHMARK(BM_PriorityToScanRatio);
