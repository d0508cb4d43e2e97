// One tracker announce round trip to opentracker on 127.0.0.1: through the
// tracker client's blocking fetch (BM_BlockingFetchAnnounce, which polls for
// the answer every 10 ms), through the raw HTTP client with the answer
// awaited on a condition (BM_RawGetAnnounce), and by the curl program for the
// same address (BM_CurlAnnounce, a process per announce). The 10 ms polling is
// what the blocking fetch's time is made of.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Socket.h"
#include "DownloaderLog.h"
#include "Glue/Conn-test.h"
#include "Glue/ConnectionLayer.h"
#include "Glue/Http-get.h"
#include "PeerWire/Tests/BackgroundProgram.h"
#include "TestSupport/Bench/Bench.h"
#include "TextUtilities.h"
#include "Tracker/TrackerClient.h"

namespace {

// Fixture starts a local opentracker that knows one info hash and keeps probing it until an
// announce succeeds, then stores that address in url. The three benchmarks fetch this same
// address, so their times differ by the way of asking and waiting, not by the question. A setup
// that could not finish leaves a text in error, and the benchmarks check it first and skip with
// it.
const TestSupport::Bench::Description kAbout(
    "Announce round trip to opentracker: the tracker client's blocking fetch (10 ms polling) and the raw HTTP client "
    "against the curl program for the same address");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_BlockingFetchAnnounce", "BM_CurlAnnounce"},
                                             {"BM_RawGetAnnounce", "BM_CurlAnnounce"}};

using WireTest::BackgroundProgram;

// The shell's own lookup decides: "command -v" exits with 0 when the name resolves, and its output
// is discarded.
bool Tool(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Listens on port 0 so the system picks a free number, reads it back, and closes the socket so
// that opentracker can bind it. Another process may take the port in between, which is why the
// caller tries several. Returns 0 when listening fails.
uint16_t FreePort() {
  Corvane::SocketHandle s = Corvane::kInvalidSocket;
  if (!Corvane::Socket::Listen(0, &s, false, 1, -1, -1, INADDR_LOOPBACK)) return 0;
  const uint16_t port = Corvane::Socket::GetLocalPort(s);
  Corvane::Socket::Close(&s, false);
  return port;
}

// opentracker knowing one download, and the glue; removed at exit.
struct Fixture {
  Fixture() {
    Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
    DownloaderLog::Instance().SetEnabled(false);
    if (!Tool("opentracker") || !Tool("curl")) {
      error = "opentracker and curl are needed";
      return;
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // literal.
    char pattern[] = "/tmp/corvane-bench-tracker-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root = pattern;
    // mkdtemp makes the folder for its owner alone; opentracker running as nobody has to enter it
    // too.
    chmod(root.c_str(), 0755);
    // The raw 20-byte info hash. The whitelist takes it as hex, the announce query URL-encoded,
    // and both must come from the same bytes or the tracker refuses the announce.
    const std::string hash(20, '\x5a');
    {
      // The temporary stream closes at the end of the statement, so the line is on disk before the
      // tracker reads it.
      std::ofstream(root + "/whitelist") << HexText(hash) << "\n";
      chmod((root + "/whitelist").c_str(), 0644);
    }
    if (!StartNetwork()) std::abort();
    for (int attempt = 0; attempt < 20 && url.empty(); ++attempt) {
      const uint16_t port = FreePort();
      std::vector<std::string> args = {"opentracker",        "-i", "127.0.0.1",         "-p",
                                       std::to_string(port), "-P", std::to_string(port)};
      // As root, opentracker changes its root to the -d folder, so the whitelist path is relative
      // to that folder. Otherwise the full path is needed.
      if (geteuid() == 0)
        args.insert(args.end(), {"-u", "nobody", "-d", root, "-w", "/whitelist"});
      else
        args.insert(args.end(), {"-w", root + "/whitelist"});
      tracker.Stop();
      tracker.Start(args, root + "/opentracker.log", root);
      const std::string candidate = "http://127.0.0.1:" + std::to_string(port) +
                                    "/announce?info_hash=" + UrlEncode(hash) +
                                    "&peer_id=CRV-bench-bench-benc&port=6881&uploaded=0&downloaded=0&left=0"
                                    "&compact=1";
      // Up to 600 tries with 50 ms between them, 30 s of sleeping. A tracker that exits, for
      // example because its port was taken, ends the wait early and the next attempt picks another
      // port.
      for (int i = 0; i < 600 && !tracker.Exited(); ++i) {
        std::string body;
        uint32_t status = 0;
        uint32_t connect = 0;
        // Status 200 is not enough: trackers report a refusal in the body of a normal answer, so
        // the peers key must be there as well.
        if (RawHttp::GetBlocking(candidate.c_str(), &body, nullptr, &status, &connect, {}) && status == 200 &&
            body.find("peers") != std::string::npos) {
          url = candidate;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (url.empty()) error = "opentracker did not answer";
  }
  // The tracker stops before its folder is deleted. root is still empty when the tools were not
  // found, and then there is nothing to remove.
  ~Fixture() {
    tracker.Stop();
    NetConn::Stop();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  std::string error;
  std::string root;
  std::string url;
  BackgroundProgram tracker;
};

Fixture& Get() { return TestSupport::Bench::Owned<Fixture>(); }

void BM_BlockingFetchAnnounce(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::string body;
    uint32_t status = 0;
    uint32_t connect = 0;
    if (!RawHttp::GetBlocking(f.url.c_str(), &body, nullptr, &status, &connect, {}) || status != 200) {
      state.SkipWithError("the announce failed");
      return;
    }
  }
}

struct Waiter {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  uint32_t status = 0;
  // Runs for the connection event too, which does not end the wait. Any other event does, and the
  // waiting side judges the result by status.
  static void Callback(int32_t event, uint32_t status, void* context, const uint8_t*, uint32_t) {
    auto* self = static_cast<Waiter*>(context);
    if (event == kRawHttpConnected) return;
    std::lock_guard hold(self->lock);
    self->finished = true;
    self->status = status;
    // Notified with the lock held, so the waiting thread cannot return and destroy the Waiter on
    // its stack before this call is done.
    self->done.notify_all();
  }
};

void BM_RawGetAnnounce(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    Waiter waiter;
    if (RawHttp::Get(f.url.c_str(), &waiter, &Waiter::Callback) == 0) {
      state.SkipWithError("the request did not start");
      return;
    }
    // If the answer came before this point, finished is already true and wait_for returns without
    // sleeping.
    std::unique_lock hold(waiter.lock);
    if (!waiter.done.wait_for(hold, std::chrono::seconds(60), [&] { return waiter.finished; }) ||
        waiter.status != 200) {
      state.SkipWithError("the announce failed");
      return;
    }
  }
  // The request records go with their connections.
  while (RawHttp::OpenRequests() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_CurlAnnounce(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // -f makes curl exit with an error on an HTTP failure status, so the exit code alone tells
  // whether the announce worked.
  const std::string out = f.root + "/curl.out";
  for (auto _ : state) {
    BackgroundProgram curl;
    if (!curl.Start({"curl", "-s", "-f", "-o", out, f.url}, f.root + "/curl.log")) {
      state.SkipWithError("curl did not start");
      return;
    }
    // The 200 microsecond sleep between checks bounds the polling delay well below the cost of a
    // process.
    int code = -1;
    while (!curl.Exited(&code)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (code != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
}

// Wall-clock time, because the work is mostly waiting, and for curl it happens in another process;
// the CPU time of this thread would miss both.
BENCHMARK(BM_BlockingFetchAnnounce)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawGetAnnounce)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CurlAnnounce)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
