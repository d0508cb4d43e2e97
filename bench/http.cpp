// Loopback throughput of the HTTP client against the curl command line from
// the same server, which runs in a process of its own: one 1 GiB download,
// and 10,000 small ranged requests one after another over a kept-alive
// connection. Compare BM_Client_* with BM_Curl_* of the same size
// (ratio = client / curl).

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
#include "TestSupport/TempDir.h"
#include "peer/ServerProcess.h"

// The client runs start a request with a CountingCallback, block in Wait until OnComplete arrives,
// then check the result and the byte count. The curl runs start a process through RunCurl and
// check its exit status, so process start-up is part of their time. Both sides use the server from
// Server(), which also warms up the client when it is first built. RangeStart gives both sides the
// same sequence of ranges.
extern char** environ;

namespace {

const TestSupport::Bench::Description kAbout(
    "HTTP client over loopback against the curl command line, server in its own process: one 1 GiB download, "
    "10,000 kept-alive ranged requests");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_Client_Download1GiB", "BM_Curl_Download1GiB", "<= 1.25"},
                                             {"BM_Client_Ranged10k", "BM_Curl_Ranged10k"}};

constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kRangedCount = 10000;
constexpr uint64_t kSmallSize = 1 << 20;
constexpr int kRangeLength = 100;

class CountingCallback : public Corvane::URL::DownloadCallback {
 public:
  // Both ends are inclusive. The full download leaves them at -1 and expects the whole file.
  int64_t first = -1, last = -1;
  uint64_t bytes = 0;
  Corvane::URL::DownloadResult result = Corvane::URL::Ok;

  void GetRange(int64_t& f, int64_t& l) override {
    f = first;
    l = last;
  }
  bool OnData(const char*, uint32_t length) override {
    // Counted without the lock: the benchmarks read the total only after Wait has returned.
    bytes += length;
    return true;
  }
  void OnComplete(Corvane::URL::DownloadResult r) override {
    std::lock_guard<std::mutex> g(lock_);
    result = r;
    done_ = true;
    // Notifying under the lock keeps the waiter from returning, and destroying this object on its
    // stack, while cv_ is still in use.
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    // The flag covers a completion that arrives before the wait begins, as well as spurious
    // wake-ups.
    cv_.wait(g, [&] { return done_; });
    // Clearing the flag lets the same object serve the next request, which the ranged run depends
    // on.
    done_ = false;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct Served {
  BenchPeer::ServerProcess server{
      {"pattern:/big:" + std::to_string(kBigSize) + ":1", "pattern:/small:" + std::to_string(kSmallSize) + ":2"}};
  Served() {
    Corvane::URL::SetUseSystemProxy(false);
    // Start the client (its thread, the reader pool, a connection) before timing.
    CountingCallback warm;
    std::string url = server.Url("/small");
    // Waits only if the request really started. A server that failed to start is skipped here and
    // reported by the benchmarks that check Ok().
    if (server.Ok() && Corvane::URL::StartRequest(url.c_str(), &warm)) warm.Wait();
  }
};

BenchPeer::ServerProcess& Server() { return TestSupport::Bench::Owned<Served>().server; }

// Scatters the starts over the small file: 0, 791900, then 1583800 - 1048476 = 535324. The modulus
// leaves room for a full range before the end of the file. The 64-bit cast is needed because the
// product reaches about 7.9 billion.
uint64_t RangeStart(int i) { return (static_cast<uint64_t>(i) * 7919 * kRangeLength) % (kSmallSize - kRangeLength); }

bool RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the child's launch. The list has to
  // end with a null pointer.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // Returns an error number rather than -1, hence the test against 0. The child gets this
  // process's environment.
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A curl killed by a signal counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Client_Download1GiB(benchmark::State& state) {
  if (!Server().Ok()) return state.SkipWithError("the server did not start");
  std::string url = Server().Url("/big");
  for (auto _ : state) {
    CountingCallback cb;
    if (!Corvane::URL::StartRequest(url.c_str(), &cb)) {
      state.SkipWithError("StartRequest failed");
      return;
    }
    cb.Wait();
    // The byte count is checked as well as the result, so a short download cannot pass as a fast
    // one.
    if (cb.result != Corvane::URL::Ok || cb.bytes != kBigSize) {
      state.SkipWithError("download incomplete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

void BM_Curl_Download1GiB(benchmark::State& state) {
  if (!Server().Ok()) return state.SkipWithError("the server did not start");
  std::string url = Server().Url("/big");
  for (auto _ : state) {
    // -f turns an HTTP error into a failing exit status, which is all that RunCurl looks at.
    if (!RunCurl({"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", url})) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

void BM_Client_Ranged10k(benchmark::State& state) {
  if (!Server().Ok()) return state.SkipWithError("the server did not start");
  std::string url = Server().Url("/small");
  for (auto _ : state) {
    CountingCallback cb;
    for (int i = 0; i < kRangedCount; ++i) {
      cb.first = static_cast<int64_t>(RangeStart(i));
      cb.last = cb.first + kRangeLength - 1;
      // OnData only adds, so the count starts again for each request.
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
  // Static, so the folder survives when the library calls this function again with another
  // iteration count.
  static TestSupport::TempDir dir;
  std::string config = dir.Join("ranges.curlrc");
  {
    // The inner scope closes the file, and so flushes it, before curl reads it.
    std::ofstream out(config);
    std::string url = Server().Url("/small");
    for (int i = 0; i < kRangedCount; ++i) {
      // "next" resets the per-transfer options, so each block repeats them all. A single curl
      // process handles the whole list and can reuse its connection.
      if (i) out << "next\n";
      uint64_t a = RangeStart(i);
      out << "url = \"" << url << "\"\nrange = " << a << "-" << a + kRangeLength - 1
          << "\noutput = /dev/null\nsilent\nfail\nnoproxy = \"*\"\n";
    }
  }
  for (auto _ : state) {
    // -q must come first to make curl ignore the user's own config file.
    if (!RunCurl({"curl", "-q", "-K", config})) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRangedCount);
}

// Wall-clock time is used because much of the work happens in other threads and processes, which
// this thread's CPU time would miss.
BENCHMARK(BM_Client_Download1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Download1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Client_Ranged10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Ranged10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
