// Reading a response file: ParseResponse of a 400,000-piece metainfo (about
// 8 MB) against Sha1Compute of the same bytes, the least any reader must do
// since the info hash covers almost the whole file. BM_ParseToSha1Ratio runs
// both in turn and reports the counter "ratio" (parse time / SHA-1 time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Sha1.h"
#include "LoadResponse.h"
#include "TestSupport/Bench/Bench.h"

namespace {

// Builds one synthetic bencoded metainfo in memory on first use and has all three benchmarks read
// that same string, so parse and hash times refer to identical bytes. Two of them time one
// operation each and report throughput; the third times both back to back within each iteration
// and reports only their ratio.
const TestSupport::Bench::Description kAbout(
    "ParseResponse of an 8 MB, 400,000-piece metainfo against SHA-1 of the same bytes");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ParseResponse", "BM_Sha1Compute"}};

constexpr int64_t kPieces = 400000;
constexpr int64_t kPieceLength = 16384;

const bool g_said = [] {
  std::printf("ParseResponse of a %lld-piece metainfo against Sha1Compute of the same bytes\n",
              static_cast<long long>(kPieces));
  std::fflush(stdout);
  return true;
}();

// A bencoded string is its decimal byte count, a colon and the bytes, so "game.bin" becomes
// "8:game.bin".
std::string Str(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

const std::string& Metainfo() {
  static const std::string bytes = [] {
    // The fixed seed gives the same bytes in every run, so results can be compared between runs.
    std::mt19937 rng(45);
    std::string pieces(static_cast<size_t>(kPieces) * 20, '\0');
    for (char& c : pieces) c = static_cast<char>(rng());
    // Dictionary keys stand in the sorted order bencoding requires. The length is 400,000 x 16,384
    // = 6,553,600,000, which needs 64 bits and divides into exactly as many pieces as there are
    // 20-byte hashes.
    return "d8:announce" + Str("http://127.0.0.1:6969/announce") + "4:infod6:lengthi" +
           std::to_string(kPieces * kPieceLength) + "e4:name" + Str("game.bin") + "12:piece lengthi" +
           std::to_string(kPieceLength) + "e6:pieces" + Str(pieces) + "ee";
  }();
  return bytes;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Metainfo().size()));
}

void BM_Sha1Compute(benchmark::State& state) {
  const std::string& data = Metainfo();
  for (auto _ : state) {
    uint8_t digest[20];
    Corvane::Sha1Compute(digest, data.data(), data.size());
    benchmark::DoNotOptimize(digest);
  }
  Report(state);
}

void BM_ParseResponse(benchmark::State& state) {
  const std::string& data = Metainfo();
  for (auto _ : state) {
    // A fresh record each time, so its construction and destruction count in the measured time.
    ResponseInfo record;
    if (!ParseResponse(data.data(), data.size(), &record)) state.SkipWithError("the fixture did not parse");
    benchmark::DoNotOptimize(record.infoHash);
  }
  Report(state);
}

void BM_ParseToSha1Ratio(benchmark::State& state) {
  const std::string& data = Metainfo();
  double parse = 0, sha1 = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ResponseInfo record;
    // The record lives until the end of the iteration, past t2, so freeing it falls in neither
    // interval, unlike in BM_ParseResponse.
    ParseResponse(data.data(), data.size(), &record);
    benchmark::DoNotOptimize(record.infoHash);
    const auto t1 = std::chrono::steady_clock::now();
    uint8_t digest[20];
    Corvane::Sha1Compute(digest, data.data(), data.size());
    benchmark::DoNotOptimize(digest);
    const auto t2 = std::chrono::steady_clock::now();
    parse += std::chrono::duration<double>(t1 - t0).count();
    sha1 += std::chrono::duration<double>(t2 - t1).count();
  }
  // Dividing the summed times lets longer iterations weigh more than an average of ratios would.
  state.counters["ratio"] = sha1 > 0 ? parse / sha1 : 0;
}

}  // namespace

BENCHMARK(BM_Sha1Compute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseResponse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseToSha1Ratio)->Unit(benchmark::kMillisecond);
