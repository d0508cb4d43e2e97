// Sequential 1 MiB writes through the archive library's unbuffered IO stack
// (disk layer over the core file stack, O_DIRECT) against raw O_DIRECT
// writes of the same file. Both use O_DSYNC, as the core does for unbuffered
// files. The ratio of the two times is the stack's cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Tessel/IO/IOUnit.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"

using namespace System_Tessel;

namespace {

const TestSupport::Bench::Description kAbout(
    "Sequential 1 MiB O_DIRECT writes through the archive library's IO stacks against raw O_DIRECT writes");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_UnbufferedStack", "BM_RawODirect"},
                                             {"BM_UnbufferedStackUnalignedBuffer", "BM_RawODirect"},
                                             {"BM_CachedVerifiedStack", "BM_RawODirect"}};

constexpr uint32_t kChunk = 1 << 20;
constexpr int kChunks = 32;  // 32 MiB per iteration

struct Fixture {
  TestSupport::ScopedDataRoot root;
  std::string host = root.Host("bench.bin");
  uint8_t* buffer = nullptr;
  Fixture() {
    buffer = static_cast<uint8_t*>(std::aligned_alloc(1 << 16, kChunk + 4096));
    for (uint32_t i = 0; i < kChunk + 4096; ++i) buffer[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  }
  ~Fixture() { std::free(buffer); }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void BM_RawODirect(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    int fd = ::open(f.host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_DSYNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      state.SkipWithError("O_DIRECT refused");
      return;
    }
    for (int i = 0; i < kChunks; ++i)
      if (::pwrite(fd, f.buffer, kChunk, static_cast<off_t>(i) * kChunk) != kChunk) state.SkipWithError("write");
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kChunk} * kChunks);
}

// offset 0: aligned buffers pass straight through; 1: every chunk goes
// through the bounce buffer.
void WriteThroughStack(benchmark::State& state, uint32_t archiveFlags, bool archive, size_t offset) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    IOUnitHandle* h = nullptr;
    // read, write, share read, create or truncate, unbuffered
    bool ok = archive ? OpenArchiveIOUnit("C:\\bench.bin", archiveFlags, nullptr, 0, &h)
                      : OpenIOUnit("C:\\bench.bin", 0x407 | 0x40, &h);
    if (!ok) {
      IOUnitHandle::Free(h);
      state.SkipWithError("open");
      return;
    }
    if (archive) IOUnit::SetSize(h, 0);
    for (int i = 0; i < kChunks; ++i)
      if (!IOUnit::WriteAt(h, f.buffer + offset, int64_t{i} * kChunk, kChunk)) state.SkipWithError("write");
    if (!IOUnitHandle::Free(h)) state.SkipWithError("close");
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kChunk} * kChunks);
}

void BM_UnbufferedStack(benchmark::State& state) { WriteThroughStack(state, 0, false, 0); }
void BM_UnbufferedStackUnalignedBuffer(benchmark::State& state) { WriteThroughStack(state, 0, false, 1); }
// The archive writer's stack: lock, cache, verification (reads every chunk back), unbuffered, disk.
void BM_CachedVerifiedStack(benchmark::State& state) { WriteThroughStack(state, 0x4 | 0x40 | 0x80, true, 1); }

BENCHMARK(BM_RawODirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnbufferedStack)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnbufferedStackUnalignedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedVerifiedStack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
