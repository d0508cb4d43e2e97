// Loopback throughput of the HTTP client against the curl command line on
// the same in-process server: one 256 MiB download, and 10,000 small ranged
// requests one after another over a kept-alive connection.
// Compare BM_Client_* with BM_Curl_* of the same size (ratio = client / curl).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Streaming/Http/HttpClient.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/HttpServer/HttpServer.h"
#include "TestSupport/TempDir.h"

extern char** environ;

namespace {

const TestSupport::Bench::Description kAbout(
    "HTTP client over loopback against the curl command line: one 256 MiB download, 10,000 kept-alive ranged requests");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_Client_Download256MiB", "BM_Curl_Download256MiB"},
                                             {"BM_Client_Ranged10k", "BM_Curl_Ranged10k"}};

constexpr uint64_t kBigSize = 256ull << 20;
constexpr int kRangedCount = 10000;
constexpr uint64_t kSmallSize = 1 << 20;
constexpr int kRangeLength = 100;

class CountingCallback : public Corvane::URL::DownloadCallback {
 public:
  int64_t first = -1, last = -1;
  uint64_t bytes = 0;
  Corvane::URL::DownloadResult result = Corvane::URL::Ok;

  void GetRange(int64_t& f, int64_t& l) override {
    f = first;
    l = last;
  }
  bool OnData(const char*, uint32_t length) override {
    bytes += length;
    return true;
  }
  void OnComplete(Corvane::URL::DownloadResult r) override {
    std::lock_guard<std::mutex> g(lock_);
    result = r;
    done_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return done_; });
    done_ = false;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
};

TestSupport::HttpServer& Server() {
  static TestSupport::HttpServer* server = [] {
    auto* s = new TestSupport::HttpServer;
    s->SetLogging(false);
    s->SetPatternFile("/big", kBigSize, 1);
    s->SetPatternFile("/small", kSmallSize, 2);
    Corvane::URL::SetUseSystemProxy(false);
    // Start the client (its thread, the reader pool, a connection) before timing.
    CountingCallback warm;
    std::string url = s->Url("/small");
    if (Corvane::URL::StartRequest(url.c_str(), &warm)) warm.Wait();
    return s;
  }();
  return *server;
}

uint64_t RangeStart(int i) { return (static_cast<uint64_t>(i) * 7919 * kRangeLength) % (kSmallSize - kRangeLength); }

bool RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Client_Download256MiB(benchmark::State& state) {
  std::string url = Server().Url("/big");
  for (auto _ : state) {
    CountingCallback cb;
    if (!Corvane::URL::StartRequest(url.c_str(), &cb)) {
      state.SkipWithError("StartRequest failed");
      return;
    }
    cb.Wait();
    if (cb.result != Corvane::URL::Ok || cb.bytes != kBigSize) {
      state.SkipWithError("download incomplete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

void BM_Curl_Download256MiB(benchmark::State& state) {
  std::string url = Server().Url("/big");
  for (auto _ : state) {
    if (!RunCurl({"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", url})) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

void BM_Client_Ranged10k(benchmark::State& state) {
  std::string url = Server().Url("/small");
  for (auto _ : state) {
    CountingCallback cb;
    for (int i = 0; i < kRangedCount; ++i) {
      cb.first = static_cast<int64_t>(RangeStart(i));
      cb.last = cb.first + kRangeLength - 1;
      cb.bytes = 0;
      if (!Corvane::URL::StartRequest(url.c_str(), &cb)) {
        state.SkipWithError("StartRequest failed");
        return;
      }
      cb.Wait();
      if (cb.result != Corvane::URL::Ok || cb.bytes != kRangeLength) {
        state.SkipWithError("ranged request failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRangedCount);
}

void BM_Curl_Ranged10k(benchmark::State& state) {
  static TestSupport::TempDir dir;
  std::string config = dir.Join("ranges.curlrc");
  {
    std::ofstream out(config);
    std::string url = Server().Url("/small");
    for (int i = 0; i < kRangedCount; ++i) {
      if (i) out << "next\n";
      uint64_t a = RangeStart(i);
      out << "url = \"" << url << "\"\nrange = " << a << "-" << a + kRangeLength - 1
          << "\noutput = /dev/null\nsilent\nfail\nnoproxy = \"*\"\n";
    }
  }
  for (auto _ : state) {
    if (!RunCurl({"curl", "-q", "-K", config})) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRangedCount);
}

BENCHMARK(BM_Client_Download256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Download256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Client_Ranged10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Ranged10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
