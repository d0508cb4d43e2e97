// Streaming layer costs against plain files in the same run:
// - BM_ReadPlain vs BM_ReadStreamed: 64 KiB reads of a file whose blocks are
//   all stored, through the streaming layer vs the same bytes in a plain
//   file (both through the whole file stack). Compare bytes_per_second.
// - BM_WritePlain vs BM_DeliverBlocks: 16 KiB blocks written to a plain file
//   vs delivered into a fresh partial file (data plus record). Compare
//   bytes_per_second.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "Corvane/Sys/File.h"
#include "Corvane/Sys/FileStack.h"
#include "Layer/FileStack_Streaming.h"
#include "Layer/ManifestLookup.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"

using namespace Corvane;
using namespace Corvane::Streaming;

namespace {

const TestSupport::Bench::Description kAbout(
    "Streaming layer against plain files: 64 KiB reads of stored blocks, and 16 KiB block deliveries against plain "
    "writes");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ReadStreamed", "BM_ReadPlain"},
                                             {"BM_DeliverBlocks", "BM_WritePlain"}};

constexpr int64_t kFileSize = 8 << 20;
constexpr uint32_t kRead = 64 << 10;

struct Setup {
  TestSupport::ScopedDataRoot root;
  MapManifestSource manifest;
  std::string source;
  FileHandle* streamed = nullptr;
  FileHandle* plain = nullptr;
  int deliverRuns = 0;  // every repetition delivers into files never written before

  Setup() {
    source.resize(kFileSize);
    std::mt19937 rng(5);
    for (char& c : source) c = static_cast<char>(rng());
    File::CreateDirectoryPlain("C:\\game", true);
    TestSupport::WriteHostFile(root.Host("game/plain.bin"), source);
    Storage::InitializeWithoutFile();
    Requests().Start();
    StreamingManifest::SetSource(&manifest);
    PushStreamingLayer();
    manifest.Add("C:\\game\\streamed.bin", kFileSize, 0, "b");
    File::Open("C:\\game\\streamed.bin", kFileRead, &streamed);
    for (int64_t at = 0; at < kFileSize; at += kStorageBlockSize) {
      File::WriteAtCount(streamed, source.data() + at, at, kStorageBlockSize, kDeliveryWrite);
    }
    File::Open("C:\\game\\plain.bin", kFileRead, &plain);
  }
  // The data root, the partial files with it, goes when the run ends.
  ~Setup() {
    File::Close(streamed);
    File::Close(plain);
  }
};

Setup& Shared() { return TestSupport::Bench::Owned<Setup>(); }

void Read(benchmark::State& state, FileHandle* h) {
  std::string out(kRead, '\0');
  std::mt19937 rng(9);
  for (auto _ : state) {
    const int64_t at = (rng() % (kFileSize / kRead)) * kRead + 100;
    uint32_t count = kRead;
    if (!File::ReadAt(h, out.data(), std::min<int64_t>(at, kFileSize - kRead), &count)) state.SkipWithError("read");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kRead);
}

void BM_ReadPlain(benchmark::State& state) { Read(state, Shared().plain); }
void BM_ReadStreamed(benchmark::State& state) { Read(state, Shared().streamed); }

void BM_WritePlain(benchmark::State& state) {
  Setup& s = Shared();
  FileHandle* h = nullptr;
  File::Open("C:\\game\\out.bin", kFileRead | kFileWrite | kFileCreate, &h);
  int64_t at = 0;
  for (auto _ : state) {
    File::WriteAtCount(h, s.source.data() + at, at, kStorageBlockSize);
    at = (at + kStorageBlockSize) % kFileSize;
  }
  File::Close(h);
  state.SetBytesProcessed(state.iterations() * kStorageBlockSize);
}

void BM_DeliverBlocks(benchmark::State& state) {
  Setup& s = Shared();
  FileHandle* h = nullptr;
  int64_t at = kFileSize;
  for (auto _ : state) {
    if (at >= kFileSize) {
      state.PauseTiming();
      if (h) File::Close(h);
      const std::string name = "C:\\game\\deliver" + std::to_string(s.deliverRuns++) + ".bin";
      s.manifest.Add(name.c_str(), kFileSize, 0, "d");
      File::Open(name.c_str(), kFileRead, &h);
      at = 0;
      state.ResumeTiming();
    }
    File::WriteAtCount(h, s.source.data() + at, at, kStorageBlockSize, kDeliveryWrite);
    at += kStorageBlockSize;
  }
  if (h) File::Close(h);
  state.SetBytesProcessed(state.iterations() * kStorageBlockSize);
}

BENCHMARK(BM_ReadPlain);
BENCHMARK(BM_ReadStreamed);
BENCHMARK(BM_WritePlain);
BENCHMARK(BM_DeliverBlocks);

}  // namespace
