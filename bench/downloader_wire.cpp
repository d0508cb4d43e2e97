// The peer wire's download rate: a 64 MiB file from an aria2c seed on
// 127.0.0.1, through the connection glue and one PeerConnection with a
// download side asking for 16 KiB blocks with a backlog of 5 and checking
// every piece's SHA-1 (BM_WireFromSeed), against aria2c downloading the same
// file from the same seed in the same run, found through an opentracker
// (BM_Aria2FromSeed, timed from its start to its exit). Counters: "rate"
// bytes per second; "ceiling" what the glue's pacing allows one connection
// (three 8192-byte receives per ~10 ms sleep of its worker).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "DownloaderLog.h"
#include "Glue/Conn-test.h"
#include "Glue/ConnectionLayer.h"
#include "LoadResponse.h"
#include "PeerWire/Tests/BackgroundProgram.h"
#include "PeerWire/Tests/WireHarness.h"
#include "TestSupport/Bench/Bench.h"
#include "TextUtilities.h"

namespace {

// Fixture writes a generated file, has mktorrent describe it, and starts opentracker and an aria2c
// seed for it. BM_WireFromSeed connects a Harness straight to the seed's port, while
// BM_Aria2FromSeed starts a second aria2c that finds the seed through the tracker. Both set the
// iteration time by hand, so checking and cleanup stay out of the figures. A text in Fixture's
// error makes both skip.
const TestSupport::Bench::Description kAbout(
    "Peer wire: 64 MiB from an aria2c seed through the glue and the peer wire (BM_WireFromSeed) against aria2c "
    "downloading it from the same seed (BM_Aria2FromSeed); counters rate and ceiling (the glue's pacing limit for one "
    "connection), bytes per second");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_WireFromSeed", "BM_Aria2FromSeed"}};

// The fill loop writes 8 bytes at a time, so the size has to stay a multiple of 8.
constexpr size_t kFileSize = size_t{64} << 20;
// 24576 bytes per 10 ms is 2457600 bytes per second; the 64 MiB file needs about 27.3 s at that
// rate.
constexpr double kCeiling = 3.0 * 8192 / 0.010;

using WireTest::BackgroundProgram;
using WireTest::Harness;
using WireTest::Torrent;

bool Tool(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Options shared by seed and downloader. DHT, local discovery and peer exchange are off, which
// leaves the tracker as the way for the two to meet, and the external address keeps them on
// loopback. Callers append the role's own options and the torrent file.
std::vector<std::string> Aria2Common(uint16_t port) {
  return {"aria2c",
          "--enable-dht=false",
          "--enable-dht6=false",
          "--bt-enable-lpd=false",
          "--enable-peer-exchange=false",
          "--bt-external-ip=127.0.0.1",
          "--listen-port=" + std::to_string(port),
          "--console-log-level=warn",
          "--summary-interval=0",
          "--file-allocation=none"};
}

// Returns false at the deadline with the program still running; code is meaningful only after
// true. The 5 ms poll can add that much to a timed download.
bool WaitExit(BackgroundProgram& program, int seconds, int* code) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!program.Exited(code)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The file, its metainfo, a tracker that knows only it, and an aria2c seed;
// the glue runs for the whole program. Removed at exit.
struct Fixture {
  // The steps depend on each other: the tracker port goes into the metainfo, the info hash read
  // back from it goes into the whitelist, and the tracker needs the whitelist when it starts. A
  // missing tool or bad metainfo sets error and returns early.
  Fixture() {
    Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
    DownloaderLog::Instance().SetEnabled(false);
    if (!Tool("aria2c") || !Tool("mktorrent") || !Tool("opentracker")) {
      error = "aria2c, mktorrent and opentracker are needed";
      return;
    }
    char pattern[] = "/tmp/corvane-bench-wire-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root = pattern;
    chmod(root.c_str(), 0755);
    std::filesystem::create_directories(root + "/seed");
    content.resize(kFileSize);
    // A xorshift generator with a fixed start gives the same bytes in every run. The start must
    // not be zero, since zero would stay zero.
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < content.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(content.data() + i, &x, 8);
    }
    std::ofstream(root + "/seed/file.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));

    // Chosen long before the tracker starts, because mktorrent writes the announce address into
    // the file.
    trackerPort = Harness::UnusedPort();
    BackgroundProgram make;
    int code = -1;
    // -l 18 means pieces of 2^18 = 262144 bytes, so 64 MiB makes 256 pieces.
    if (!make.Start({"mktorrent", "-a", "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce", "-l", "18",
                     "-o", root + "/file.torrent", root + "/seed/file.bin"},
                    root + "/mktorrent.log") ||
        !WaitExit(make, 120, &code) || code != 0) {
      error = "mktorrent failed";
      return;
    }
    std::ifstream in(root + "/file.torrent", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string meta((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!ParseResponse(meta.data(), meta.size(), &info)) {
      error = "the metainfo does not parse";
      return;
    }
    // The seed accepts a handshake only for the info hash of its own torrent, so the hash is taken
    // from the parsed metainfo.
    Sha1Digest hash;
    hash.bytes = info.infoHash;
    torrent = Torrent::FromMetainfo(hash, info.pieceLength, info.pieces, content);

    {
      std::ofstream(root + "/whitelist") << WireTest::ToHex(info.infoHash.data(), 20) << "\n";
      chmod((root + "/whitelist").c_str(), 0644);
    }
    std::vector<std::string> trackerArgs = {
        "opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort)};
    // With -d the tracker sees the folder as its root directory, hence the short whitelist path.
    if (geteuid() == 0)
      trackerArgs.insert(trackerArgs.end(), {"-d", root, "-w", "/whitelist"});
    else
      trackerArgs.insert(trackerArgs.end(), {"-w", root + "/whitelist"});
    tracker.Start(trackerArgs, root + "/opentracker.log", root);

    seedPort = Harness::UnusedPort();
    std::vector<std::string> args = Aria2Common(seedPort);
    // -V makes aria2c hash the file already in place, so it starts out as a full seed. Ratio 0.0
    // lifts the sharing limit, and the seed time is in minutes, so it serves for up to an hour.
    args.insert(args.end(),
                {"-V", "--seed-ratio=0.0", "--seed-time=60", "--dir=" + root + "/seed", root + "/file.torrent"});
    seed.Start(args, root + "/seed.log");
    if (!StartNetwork()) std::abort();
  }
  // Both programs stop before the folder they use is removed.
  ~Fixture() {
    seed.Stop();
    tracker.Stop();
    NetConn::Stop();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  std::string error;
  std::string root;
  std::vector<uint8_t> content;
  ResponseInfo info;
  Torrent torrent;
  uint16_t trackerPort = 0;
  uint16_t seedPort = 0;
  BackgroundProgram tracker;
  BackgroundProgram seed;
};

// Connects through the glue until the seed (which first checks its file)
// takes the connection.
bool ConnectToSeed(Harness& h, uint16_t port) {
  return WireTest::WaitUntil(
      [&] {
        // Counted before connecting: a failure that arrives at once still raises the count above
        // this value. Read afterwards, it would be missed and the wait would run to its limit.
        const int64_t failures = h.Locked([&] { return h.connectFailures_; });
        const uint32_t handle = h.ConnectOut(port);
        const bool settled = h.WaitFor([&] { return h.Find(handle) != nullptr || h.connectFailures_ > failures; }, 30);
        // The wait also ends on a failure, so the connection is looked up again. If there is none,
        // the attempt is repeated after 200 ms.
        if (settled && h.Locked([&] { return h.Find(handle) != nullptr; })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      120);
}

void BM_WireFromSeed(benchmark::State& state) {
  Fixture& f = TestSupport::Bench::Owned<Fixture>();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    Harness h(f.torrent, {});
    h.keepSessionLog_ = false;
    h.StartSessionThread();
    // The clock starts before connecting, so any time the seed still spends checking its file, and
    // the retries meanwhile, count towards the result.
    const auto start = std::chrono::steady_clock::now();
    if (!ConnectToSeed(h, f.seedPort) || !h.WaitFor([&] { return h.piecesCompleted_ == f.torrent.numPieces; }, 600)) {
      state.SkipWithError("the download from the seed did not complete");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read under the lock because the session thread is still running, and after the time was
    // taken so the check costs nothing in the result.
    const bool sound = h.Locked([&] { return h.StoreIsSound() && h.badPiecesSeen_ == 0; });
    h.Shutdown();
    if (!sound) {
      state.SkipWithError("the downloaded bytes differ");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["rate"] = static_cast<double>(kFileSize) / seconds;
  }
  state.counters["ceiling"] = kCeiling;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Aria2FromSeed(benchmark::State& state) {
  Fixture& f = TestSupport::Bench::Owned<Fixture>();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    // A new folder per round, or aria2c would find the finished file of the round before.
    const std::string out = f.root + "/leech" + std::to_string(round++);
    std::vector<std::string> args = Aria2Common(Harness::UnusedPort());
    // With seed time 0 aria2c exits once the download is complete, which lets its exit mark the
    // end of the transfer.
    args.insert(args.end(), {"--seed-time=0", "--dir=" + out, f.root + "/file.torrent"});
    BackgroundProgram leech;
    const auto start = std::chrono::steady_clock::now();
    int code = -1;
    if (!leech.Start(args, f.root + "/leech.log") || !WaitExit(leech, 600, &code) || code != 0) {
      state.SkipWithError("aria2c did not download the file");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    // For a missing file file_size returns the largest value instead of throwing, which also fails
    // the comparison.
    const bool sound = std::filesystem::file_size(out + "/file.bin", ec) == kFileSize;
    std::filesystem::remove_all(out, ec);
    if (!sound) {
      state.SkipWithError("aria2c's file has the wrong size");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["rate"] = static_cast<double>(kFileSize) / seconds;
  }
  state.counters["ceiling"] = kCeiling;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// One iteration moves the whole file, roughly half a minute at the pacing ceiling, so the count is
// fixed rather than left to the library.
BENCHMARK(BM_WireFromSeed)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aria2FromSeed)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
