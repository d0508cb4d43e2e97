// Allocate/free rate of the core allocator (through operator new/delete and
// through Memory::Allocate) against the run-time library's malloc/free, with
// 1 and 8 threads, 64 blocks of 16 to 515 bytes per iteration.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Corvane/Sys/Memory.h"
#include "TestSupport/Bench/Bench.h"

namespace {

// Three benchmarks run the same pattern, a batch of 64 allocations followed by 64 frees in the
// same order, and differ only in the allocator called. The ratio table sets the other two against
// BM_Malloc, so the three loops must stay alike for the ratios to mean anything. Each thread has
// its own array of blocks.
const TestSupport::Bench::Description kAbout(
    "Allocator: operator new/delete and Memory::Allocate/Free against malloc/free, 1 and 8 threads");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_OperatorNew", "BM_Malloc", "<= 1.3"},
                                             {"BM_MemoryAllocate", "BM_Malloc", "<= 1.3"}};

constexpr int kBatch = 64;
// Block 0 has 16 bytes and block 14 has 16 + 518 % 500 = 34. As 37 and 500 share no factor, the 64
// sizes all differ.
constexpr size_t SizeOf(int i) { return 16 + (i * 37) % 500; }

void BM_Malloc(benchmark::State& state) {
  void* blocks[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = std::malloc(SizeOf(i));
    // Makes the pointers count as used, so the compiler can't drop the allocations.
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < kBatch; ++i) std::free(blocks[i]);
  }
  // One item is an allocation together with its free.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_OperatorNew(benchmark::State& state) {
  char* blocks[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = new char[SizeOf(i)];
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < kBatch; ++i) delete[] blocks[i];
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_MemoryAllocate(benchmark::State& state) {
  void* blocks[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) blocks[i] = Corvane::Memory::AllocateUntagged(SizeOf(i));
    benchmark::DoNotOptimize(blocks);
    for (int i = 0; i < kBatch; ++i) Corvane::Memory::FreeUntagged(blocks[i]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

// Rates are taken from wall-clock time, so waiting between threads counts.
BENCHMARK(BM_Malloc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OperatorNew)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MemoryAllocate)->Threads(1)->Threads(8)->UseRealTime();
