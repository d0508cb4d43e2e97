// Streamed reads over loopback (the server in a process of its own) against
// the machine's MD5 speed, same run:
// - BM_Md5: MD5 over 16 MiB, the limit of a transfer that checks every block.
// - BM_ColdStreamedRead: a 16 MiB file read from the start in 1 MiB pieces
//   with nothing stored: every block comes from the loopback server through
//   the download threads, is MD5-checked and stored. Compare its
//   bytes_per_second with BM_Md5's.
// - BM_WorkingReaderAhead / BM_WorkingReaderNoAhead: the same cold read by
//   a reader that hashes each piece it got (work between reads, as a game's
//   decoder does), with the layer's read-ahead on and off.
// - BM_MissLatency: one 16 KiB read of a block not yet stored (queue, fetch,
//   check, store, wake), per iteration.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/Md5.h"
#include "Layer/FileStack_Streaming.h"
#include "Streaming/Control/StreamingControl.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/StreamingLayout/StreamingLayout.h"
#include "TestSupport/TempDir.h"
#include "Transport/BackgroundDownloads.h"
#include "peer/ServerProcess.h"

using namespace Corvane;
using namespace Corvane::Streaming;
namespace Control = Corvane::Streaming;
namespace Layout = TestSupport::StreamingLayout;

namespace {

const TestSupport::Bench::Description kAbout(
    "Cold streamed reads of 16 MiB over loopback against MD5 of 16 MiB; the latency of one missing block");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ColdStreamedRead", "BM_Md5"},
                                             {"BM_WorkingReaderAhead", "BM_WorkingReaderNoAhead"}};

constexpr int32_t kMd5Size = 16384;
constexpr int32_t kSplitSize = kMd5Size * 64;

const std::string& Data(size_t size) {
  static std::string data;
  if (data.size() != size) data = Layout::Data(size, 3);
  return data;
}

struct Streamed {
  explicit Streamed(const BenchPeer::ServerProcess& server, size_t size) {
    URL::SetUseSystemProxy(false);
    root = std::make_unique<TestSupport::ScopedDataRoot>();
    TestSupport::WriteHostFile(
        root->Host("game/Installer.mfil"),
        "server=s\nlocation=" + server.Url("/") + "\ntransport=t\nmd5size=" + std::to_string(kMd5Size) +
            "\nsplitsize=" + std::to_string(kSplitSize) + "\nfile=big.bin\nname=big.bin\nsize=" + std::to_string(size) +
            "\ntransportitem=t\n");
    ok = InitializeStreaming("C:\\game\\Installer.mfil", nullptr, nullptr, nullptr, false) &&
         File::Open("C:\\game\\big.bin", kFileRead | kFileShareRead, &handle);
  }
  ~Streamed() {
    if (handle) File::Close(handle);
    Control::Shutdown();
  }
  std::unique_ptr<TestSupport::ScopedDataRoot> root;
  FileHandle* handle = nullptr;
  bool ok = false;
};

void BM_Md5(benchmark::State& state) {
  const std::string& data = Data(16 << 20);
  for (auto _ : state) {
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, data.data(), data.size());
    Md5Digest d;
    Md5Final(&ctx, &d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);

void ColdRead(benchmark::State& state, bool work) {
  const size_t size = 16 << 20;
  BenchPeer::ServerProcess server({"layout:/big.bin:" + std::to_string(size) + ":" + std::to_string(kMd5Size) + ":" +
                                   std::to_string(kSplitSize) + ":3"});
  if (!server.Ok()) return state.SkipWithError("the server did not start");
  std::string buffer(1 << 20, '\0');
  for (auto _ : state) {
    state.PauseTiming();
    auto streamed = std::make_unique<Streamed>(server, size);
    if (!streamed->ok) {
      state.SkipWithError("streaming did not start");
      break;
    }
    state.ResumeTiming();
    for (size_t at = 0; at < size; at += buffer.size()) {
      uint32_t count = static_cast<uint32_t>(buffer.size());
      if (!File::ReadAt(streamed->handle, buffer.data(), static_cast<int64_t>(at), &count)) {
        state.SkipWithError("read failed");
        break;
      }
      if (work) {
        Md5Digest d;
        Md5Compute(&d, buffer.data(), count);
        benchmark::DoNotOptimize(d);
      }
    }
    state.PauseTiming();
    streamed.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
void BM_ColdStreamedRead(benchmark::State& state) { ColdRead(state, false); }
BENCHMARK(BM_ColdStreamedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkingReaderAhead(benchmark::State& state) { ColdRead(state, true); }
BENCHMARK(BM_WorkingReaderAhead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkingReaderNoAhead(benchmark::State& state) {
  SetReadAhead(false);
  ColdRead(state, true);
  SetReadAhead(true);
}
BENCHMARK(BM_WorkingReaderNoAhead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MissLatency(benchmark::State& state) {
  const size_t size = 32 << 20;
  BenchPeer::ServerProcess server({"layout:/big.bin:" + std::to_string(size) + ":" + std::to_string(kMd5Size) + ":" +
                                   std::to_string(kSplitSize) + ":3"});
  if (!server.Ok()) return state.SkipWithError("the server did not start");
  std::unique_ptr<Streamed> streamed;
  std::string buffer(kMd5Size, '\0');
  int64_t next = static_cast<int64_t>(size);
  for (auto _ : state) {
    if (next >= static_cast<int64_t>(size)) {
      state.PauseTiming();
      streamed.reset();
      streamed = std::make_unique<Streamed>(server, size);
      next = 0;
      state.ResumeTiming();
    }
    uint32_t count = kMd5Size;
    if (!File::ReadAt(streamed->handle, buffer.data(), next, &count)) {
      state.SkipWithError("read failed");
      break;
    }
    next += kMd5Size;
  }
  streamed.reset();
}
BENCHMARK(BM_MissLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
