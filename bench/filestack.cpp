// 4 KiB positional reads through the file stack against raw pread on the
// same descriptor and offsets. The ratios to compare: ReadAt/3 layers and
// ReadAt/native against BM_RawPread.

#include "Corvane/Sys/FileStack.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Corvane/Sys/File.h"
#include "Platform/Config.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;

namespace {

const TestSupport::Bench::Description kAbout(
    "4 KiB positional reads through the file stack (1 and 3 layers) against raw pread on the same descriptor");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ReadAtLayers/1", "BM_RawPread"},
                                             {"BM_ReadAtLayers/3", "BM_RawPread"}};

constexpr uint32_t kBlock = 4096;
// 64 MiB, which is 16,384 blocks of 4 KiB.
constexpr int64_t kFileSize = 64LL << 20;

// Fills each slot with the same forwarding function, so a pushed layer adds only the cost of
// passing the call on.
constexpr FileStackLayer MakePassThrough(const FileStackLayer* identity) {
  FileStackLayer layer{};
  layer.identity = identity;
  for (auto& s : layer.slots) s = &FileStack::PassThrough;
  return layer;
}
extern const FileStackLayer kPassThrough;
// The layer's identity is its own address. constinit demands that the value is computed at compile
// time, so it is ready before code that runs at start-up.
constinit const FileStackLayer kPassThrough = MakePassThrough(&kPassThrough);

struct Fixture {
  TestSupport::TempDir dir;
  std::string windows;
  FileHandle* handle = nullptr;
  int fd = -1;
  Fixture() {
    const std::string host = dir.Join("bench.bin");
    std::string data(1 << 20, 'b');
    int out = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Writes the file in 64 pieces of 1 MiB and stops at the first short or failed write.
    for (int64_t at = 0; at < kFileSize; at += static_cast<int64_t>(data.size())) {
      if (::write(out, data.data(), data.size()) != static_cast<ssize_t>(data.size())) break;
    }
    ::close(out);
    // File::Open is given a Windows path, while the plain system calls use the host path of the
    // same file.
    windows = Platform::Paths::FromHostPath(host);
    File::Open(windows.c_str(), kFileRead | kFileShareRead | kFileMustExist, &handle);
    // A second open of the same file, used by the raw reads; the file stack reads through its own
    // handle.
    fd = ::open(host.c_str(), O_RDONLY);
  }
  ~Fixture() {
    File::Close(handle);
    ::close(fd);
  }
};

Fixture& Shared() { return TestSupport::Bench::Owned<Fixture>(); }

// Spreads the reads over the file instead of walking it in order. 7919 is odd and the block count
// is a power of two, so 16,384 steps visit each block once. For i = 3, 23,757 % 16,384 = 7,373,
// giving offset 30,199,808.
inline int64_t Offset(uint64_t i) { return static_cast<int64_t>((i * 7919) % (kFileSize / kBlock)) * kBlock; }

void BM_RawPread(benchmark::State& state) {
  Fixture& f = Shared();
  alignas(64) char buffer[kBlock];
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(f.fd, buffer, kBlock, Offset(i++)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_ReadAtLayers(benchmark::State& state) {
  Fixture& f = Shared();
  // Layers traversed: the native one plus those pushed above it.
  FileStackLayer* pushed[4] = {};
  // An argument of 3 pushes two layers above the native one, and 1 pushes none. The array has room
  // for four, so the argument may be at most 5.
  const int above = static_cast<int>(state.range(0)) - 1;
  for (int n = 0; n < above; ++n) pushed[n] = FileStack::PushLayer(&kPassThrough);
  alignas(64) char buffer[kBlock];
  uint64_t i = 0;
  for (auto _ : state) {
    // Passed by pointer, so it is set again before each read and does not carry over a value from
    // the last one.
    uint32_t count = kBlock;
    benchmark::DoNotOptimize(File::ReadAt(f.handle, buffer, Offset(i++), &count));
  }
  // Layers come off in the reverse order of pushing. Leaving one behind would add its cost to
  // later runs.
  for (int n = above - 1; n >= 0; --n) FileStack::PopLayer(pushed[n]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

}  // namespace

BENCHMARK(BM_RawPread);
BENCHMARK(BM_ReadAtLayers)->Arg(1)->Arg(3);
