// Range downloads with MD5 blocks and split parts. Two comparisons:
// - UnpackBlocks (check and strip the trailers of 4 MiB of stored bytes)
//   against a bare MD5 of the same 4 MiB: the price of the unpacking itself;
// - Fetch of a 1 MiB range laid out in blocks of 16384 and parts of 256 KiB
//   from the loopback test server (in a process of its own) against a plain
//   1 MiB range of the same file without a transport: the price of the
//   layout on the wire.
// Compare bytes_per_second within each pair.

#include "Download/RangeDownload.h"

#include <benchmark/benchmark.h>

#include "Corvane/Sys/Md5.h"
#include "Streaming/Http/HttpClient.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/StreamingLayout/StreamingLayout.h"
#include "peer/ServerProcess.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "Unpacking MD5 blocks against a bare MD5 of the same 4 MiB; a 1 MiB range in blocks and parts against a plain "
    "range");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_UnpackBlocks", "BM_Md5Reference"},
                                             {"BM_FetchPackedRange", "BM_FetchPlainRange", "<= 1.43"}};

using namespace Corvane;
using namespace Corvane::Streaming;
namespace Layout = TestSupport::StreamingLayout;

constexpr size_t kData = 4 << 20;
constexpr int32_t kBlock = 16384;

void BM_Md5Reference(benchmark::State& state) {
  std::string data = Layout::Data(kData);
  for (auto _ : state) {
    Md5Digest d;
    Md5Compute(&d, data.data(), data.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

void BM_UnpackBlocks(benchmark::State& state) {
  std::string packed = Layout::Pack(Layout::Data(kData), kBlock);
  std::string out;
  for (auto _ : state) {
    bool ok = StreamingTransport::UnpackBlocks(out, packed, kBlock, 0, static_cast<int64_t>(packed.size()) - 1);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

struct Served {
  BenchPeer::ServerProcess server{{"file:/plain.bin:" + std::to_string(kData) + ":7",
                                   "layout:/packed.bin:" + std::to_string(kData) + ":" + std::to_string(kBlock) + ":" +
                                       std::to_string(kBlock * 16) + ":7"}};
  Manifests::TransportItem transport{"t"};
  Served() {
    URL::SetUseSystemProxy(false);
    transport.md5Size = kBlock;
    transport.splitSize = kBlock * 16;
  }
};

Served& Shared() { return TestSupport::Bench::Owned<Served>(); }

void Fetch(benchmark::State& state, bool packed) {
  Served& s = Shared();
  if (!s.server.Ok()) return state.SkipWithError("the server did not start");
  DownloadRecord r{packed ? &s.transport : nullptr, s.server.Url(packed ? "/packed.bin" : "/plain.bin"), 1};
  constexpr uint32_t kRange = 1 << 20;
  std::string buffer(kRange, '\0');
  int64_t offset = 12345;
  for (auto _ : state) {
    if (!StreamingTransport::Fetch(r, buffer.data(), static_cast<int64_t>(kData), offset, kRange)) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRange));
}

void BM_FetchPlainRange(benchmark::State& state) { Fetch(state, false); }
void BM_FetchPackedRange(benchmark::State& state) { Fetch(state, true); }

BENCHMARK(BM_Md5Reference);
BENCHMARK(BM_UnpackBlocks);
BENCHMARK(BM_FetchPlainRange)->UseRealTime();
BENCHMARK(BM_FetchPackedRange)->UseRealTime();

}  // namespace
