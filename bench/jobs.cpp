// Jobs per second through a 3-stage chain (make -> checksum -> consume) on
// the installer's pool layout, and the latency of one chain, for several
// pauses between pumps. Reference: the same three stages called directly on
// one thread.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "Corvane/Sys/JobController.h"
#include "TestSupport/Bench/Bench.h"

using namespace Corvane::Jobs;

namespace {

// Assign builds a work order of three linked jobs, which pass a single Buffer from MakeJob through
// SumJob to ConsumeJob. InstallerPools decides which pool runs each job type, and the benchmark
// thread keeps calling Update until it returns false. The throughput run keeps a backlog of
// orders, while the latency run has one chain in flight at a time. The jobs and the direct
// reference call the same stage functions, so the difference between them is the cost of
// scheduling.
const TestSupport::Bench::Description kAbout(
    "Jobs through a 3-stage chain on the installer's pool layout (throughput, latency) against the same stages called "
    "directly");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ChainThroughput/0", "BM_DirectReference"}};

constexpr uint32_t kRead = MakeJobType("read");
constexpr uint32_t kCmpr = MakeJobType("cmpr");
constexpr uint32_t kWrit = MakeJobType("writ");
constexpr size_t kBytes = 4096;

struct Buffer : JobData {
  std::string bytes;
  uint32_t sum = 0;
};

// A plain integer is enough because the chain adds to it only from jobs of type kWrit, whose pool
// is created with one worker. A wider pool would need an atomic.
uint32_t g_sink = 0;

Buffer* MakeStage(uint32_t seed) {
  auto* b = new Buffer;
  // Only the low byte of the seed is kept: seed 300 fills the buffer with 44.
  b->bytes.assign(kBytes, static_cast<char>(seed));
  return b;
}
void SumStage(Buffer* b) {
  b->sum = adler32(1, reinterpret_cast<const Bytef*>(b->bytes.data()), static_cast<uInt>(b->bytes.size()));
}
void ConsumeStage(Buffer* b) { g_sink += b->sum; }

class MakeJob : public Job {
 public:
  explicit MakeJob(uint32_t seed) : Job(0), seed_(seed) {}
  bool Execute() override {
    SetOutput(MakeStage(seed_));
    return true;
  }
  uint32_t GetType() const override { return kRead; }

 private:
  uint32_t seed_;
};

class SumJob : public Job {
 public:
  SumJob() : Job(1) {}
  bool Execute() override {
    auto* b = static_cast<Buffer*>(GetInput(0));
    SumStage(b);
    // Passes on the buffer it received, with the sum written in place, so the 4096 bytes are not
    // copied between stages.
    SetOutput(b);
    return true;
  }
  uint32_t GetType() const override { return kCmpr; }
};

class ConsumeJob : public Job {
 public:
  ConsumeJob() : Job(1) {}
  bool Execute() override {
    ConsumeStage(static_cast<Buffer*>(GetInput(0)));
    return true;
  }
  uint32_t GetType() const override { return kWrit; }
};

void InstallerPools(JobController& c) {
  // This pool's index is not kept: the kRead mapping and Pending use literal indexes, so the order
  // of these calls matters.
  c.AddWorkerPool(1);
  // Leaves two processors for the other pools: 6 workers on 8 processors, and still 1 on a machine
  // with one or two.
  int32_t shared = c.AddWorkerPool(std::max(1, Corvane::Thread::GetProcessorCount() - 2));
  int32_t writer = c.AddWorkerPool(1);
  c.MapJobType(kRead, 0);
  c.MapJobType(kCmpr, shared);
  c.MapJobType(kWrit, writer);
}

void Assign(JobController& c, uint32_t seed) {
  WorkOrder* o = WorkOrder::Create();
  WorkOrder::AddJob(o, new MakeJob(seed));
  WorkOrder::AddJob(o, new SumJob);
  WorkOrder::AddJob(o, new ConsumeJob);
  // The first two numbers are job positions in the order they were added, and the last is the
  // input slot that SumJob and ConsumeJob read with GetInput(0).
  WorkOrder::Connect(o, 0, 1, 0);
  WorkOrder::Connect(o, 1, 2, 0);
  c.AssignWorkOrder(o);
  WorkOrder::Destroy(o);
}

void Pause(int64_t ms) {
  if (ms == 0)
    std::this_thread::yield();
  else
    Corvane::Thread::Sleep(static_cast<uint32_t>(ms));
}

int32_t Pending(JobController& c) { return c.GetPendingCount(0) + c.GetPendingCount(1) + c.GetPendingCount(2); }

// Arg: pause between pumps in ms (0 = yield).
void BM_ChainThroughput(benchmark::State& state) {
  // Built before the timed loop, so creating the pools is not measured.
  JobController c;
  InstallerPools(c);
  const int64_t pause = state.range(0);
  constexpr int kOrders = 500;
  int64_t jobs = 0;
  for (auto _ : state) {
    int assigned = 0;
    // Orders are added until more than 200 jobs are pending, then pumping runs until at most 50
    // remain, so the pools rarely run dry. The loop after this one drains the rest, so each pass
    // ends with its own 500 orders finished.
    while (assigned < kOrders) {
      while (assigned < kOrders && Pending(c) <= 200) Assign(c, static_cast<uint32_t>(assigned++));
      while (c.Update() && Pending(c) > 50) Pause(pause);
    }
    while (c.Update()) Pause(pause);
    jobs += 3 * kOrders;
  }
  // kIsRate divides the total by the elapsed time, which is wall-clock time here because of
  // UseRealTime.
  state.counters["jobs_per_s"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChainThroughput)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One chain at a time: assign, pump until done.
void BM_ChainLatency(benchmark::State& state) {
  JobController c;
  InstallerPools(c);
  const int64_t pause = state.range(0);
  uint32_t seed = 0;
  for (auto _ : state) {
    // The end of the chain is noticed only when Update is called, so a longer pause adds directly
    // to the measured latency.
    Assign(c, seed++);
    while (c.Update()) Pause(pause);
  }
  state.counters["chains_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChainLatency)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference: the three stages inline, 500 chains.
void BM_DirectReference(benchmark::State& state) {
  int64_t jobs = 0;
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      Buffer* b = MakeStage(static_cast<uint32_t>(i));
      // No job holds the buffer here, so the reference is taken and dropped by hand.
      b->AddRef();
      SumStage(b);
      ConsumeStage(b);
      b->Release();
    }
    jobs += 3 * 500;
  }
  // Makes the total count as used, so the compiler cannot discard the checksums.
  benchmark::DoNotOptimize(g_sink);
  state.counters["jobs_per_s"] = benchmark::Counter(static_cast<double>(jobs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
