// The engine object's download rate: one file from an aria2c seed on
// 127.0.0.1 (1 GiB unless CORVANE_BENCH_SESSION_MIB says otherwise), found
// through an opentracker by the downloader's own tracker client, through the
// glue, the peer wire, the piece state and the files (BM_SessionFromSeed,
// timed from the start of the run to completion), against aria2c downloading
// the same file from the same seed in the same run (BM_Aria2FromSeed).
// Counters: "rate" bytes per second; "ceiling" what the glue's pacing allows
// one connection (one receive of at most 8192 bytes per glue pass, at most
// three passes per 10 ms: about 2.4 MB/s).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "LoadResponse.h"
#include "PeerWire/Tests/BackgroundProgram.h"
#include "Platform/Config.h"
#include "TestSupport/Bench/Bench.h"
#include "TextUtilities.h"
#include "btsession/Bandwidth.h"
#include "btsession/btsession.h"

namespace {

// Measures whole downloads over loopback. A Fixture supplies what both benchmarks need: generated
// content, its metainfo, a tracker and a seed. A setup failure it detects is kept as text, and
// each benchmark skips itself when that text is not empty. Every round downloads into a folder of
// its own, takes its time before checking the result, deletes the folder and then reports the time
// by hand. The session's file is compared byte by byte, aria2c's by size alone.
const TestSupport::Bench::Description kAbout(
    "Engine object: 1 GiB (CORVANE_BENCH_SESSION_MIB) from an aria2c seed through the tracker client, glue, peer wire "
    "and piece state (BM_SessionFromSeed) against aria2c downloading it from the same seed (BM_Aria2FromSeed); "
    "counters rate and ceiling (the glue's pacing limit for one connection), bytes per second");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_SessionFromSeed", "BM_Aria2FromSeed"}};

// The variable counts MiB: "64" gives 64 << 20 = 67,108,864 bytes, while unset, zero or
// non-numeric text gives 1 GiB. The result is a whole number of MiB, which the 8-byte fill and the
// 1 MiB compare loop depend on.
size_t FileSize() {
  const char* mib = std::getenv("CORVANE_BENCH_SESSION_MIB");
  const size_t n = mib ? std::strtoull(mib, nullptr, 10) : 1024;
  return (n ? n : 1024) << 20;
}
const size_t kFileSize = FileSize();
// 2,457,600 bytes per second, at which 1 GiB takes about 437 seconds.
constexpr double kCeiling = 3.0 * 8192 / 0.010;

using WireTest::BackgroundProgram;

// Binding to port 0 makes the kernel choose a port, and getsockname reads it back. The socket is
// closed first so that the program given the number can bind it.
uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Tool(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Shared by seed and leech. DHT, local discovery and peer exchange are off, which leaves the
// tracker as the way to find peers.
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

// Returns false at the deadline and leaves the program running. Polling adds up to about 5 ms to a
// time measured around it.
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
  Fixture() {
    Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
    DownloaderLog::Instance().SetEnabled(false);
    if (!Tool("aria2c") || !Tool("mktorrent") || !Tool("opentracker")) {
      error = "aria2c, mktorrent and opentracker are needed";
      return;
    }
    char pattern[] = "/tmp/corvane-bench-session-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root = pattern;
    // mkdtemp creates the folder with mode 0700; a tracker running under another user could not
    // reach the whitelist in it.
    chmod(root.c_str(), 0755);
    std::filesystem::create_directories(root + "/seed");
    content.resize(kFileSize);
    // The xorshift state must not be zero, or every word would be zero. The fixed start value
    // makes the content the same in each run.
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < content.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(content.data() + i, &x, 8);
    }
    std::ofstream(root + "/seed/file.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));

    // Chosen before the metainfo is made, because the announce URL inside it carries the port the
    // tracker must later listen on.
    trackerPort = UnusedPort();
    BackgroundProgram make;
    int code = -1;
    if (!make.Start({"mktorrent", "-a", "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce", "-l", "20",
                     "-o", root + "/file.torrent", root + "/seed/file.bin"},
                    root + "/mktorrent.log") ||
        !WaitExit(make, 120, &code) || code != 0) {
      error = "mktorrent failed";
      return;
    }
    std::ifstream in(root + "/file.torrent", std::ios::binary);
    const std::string meta((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!ParseResponse(meta.data(), meta.size(), &info)) {
      error = "the metainfo does not parse";
      return;
    }

    {
      // The temporary stream closes at the end of this statement, so the info hash is on disk
      // before the tracker starts and reads it.
      std::ofstream(root + "/whitelist") << HexText(info.infoHash.data(), 20) << "\n";
      chmod((root + "/whitelist").c_str(), 0644);
    }
    std::vector<std::string> trackerArgs = {
        "opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort)};
    // Started as root, opentracker changes its root directory to the -d folder, so the whitelist
    // path is counted from there; otherwise the full path is needed.
    if (geteuid() == 0)
      trackerArgs.insert(trackerArgs.end(), {"-d", root, "-w", "/whitelist"});
    else
      trackerArgs.insert(trackerArgs.end(), {"-w", root + "/whitelist"});
    tracker.Start(trackerArgs, root + "/opentracker.log", root);

    seedPort = UnusedPort();
    std::vector<std::string> args = Aria2Common(seedPort);
    // -V makes aria2c hash the file already in its folder, so it starts as a complete seed. Ratio
    // 0.0 keeps it seeding whatever it has uploaded, and the seed time is in minutes.
    args.insert(args.end(),
                {"-V", "--seed-ratio=0.0", "--seed-time=3600", "--dir=" + root + "/seed", root + "/file.torrent"});
    seed.Start(args, root + "/seed.log");
    Platform::Config::SetDataRoot(root + "/data");
  }
  // Both programs are stopped before the folder they work in is removed. The root is empty when a
  // tool was missing and no folder was made.
  ~Fixture() {
    seed.Stop();
    tracker.Stop();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  std::string error;
  std::string root;
  std::vector<uint8_t> content;
  ResponseInfo info;
  uint16_t trackerPort = 0;
  uint16_t seedPort = 0;
  BackgroundProgram tracker;
  BackgroundProgram seed;
};

void BM_SessionFromSeed(benchmark::State& state) {
  Fixture& f = TestSupport::Bench::Owned<Fixture>();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int round = 0;
  for (auto _ : state) {
    BandwidthStats::Instance().ResetForTesting();
    SessionConfig config;
    // The counter moves on here, so the paths below use round - 1: the first round writes to
    // C:\dl0, found on disk as data/dl0.
    config.downloadFolder = "C:\\dl" + std::to_string(round++) + "\\file.bin";
    config.downloadFolderState = 0;
    config.listenPort = 0;
    config.minPort = config.maxPort = UnusedPort();
    config.upnpMode = 0;
    config.localDiscoveryOff = true;
    config.resolveLocalAddress = false;
    // Declared before the session, which gets their addresses, so that they outlive it.
    std::atomic<uint8_t> stop{0}, engine{0}, allow{1}, control{1};
    BtSession session(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    if (session.Initialize(config, &stop, &engine, &allow, &control, f.info, nullptr, 0, nullptr) !=
        BtSession::kReady) {
      state.SkipWithError("the engine object did not start");
      return;
    }
    std::thread run([&] { session.Run(); });
    const auto deadline = start + std::chrono::seconds(3600);
    while (!session.IsFinished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken before the stop, join and file check, so none of these count; Initialize does, since
    // the clock started ahead of it.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool finished = session.IsFinished();
    // Run uses the session from the other thread, so that thread is told to stop and joined before
    // Shutdown.
    stop = 1;
    run.join();
    session.Shutdown();
    std::error_code ec;
    const std::string file = f.root + "/data/dl" + std::to_string(round - 1) + "/file.bin";
    // On error file_size returns the largest value, which never equals kFileSize, so a missing
    // file counts as not sound.
    bool sound = finished && std::filesystem::file_size(file, ec) == kFileSize;
    if (sound) {
      std::ifstream in(file, std::ios::binary);
      std::vector<char> buffer(1 << 20);
      for (size_t at = 0; sound && at < kFileSize; at += buffer.size()) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        sound = std::memcmp(buffer.data(), f.content.data() + at, buffer.size()) == 0;
      }
    }
    // Removed before the verdict is acted on, so a failed round leaves no download behind.
    std::filesystem::remove_all(f.root + "/data/dl" + std::to_string(round - 1), ec);
    if (!sound) {
      state.SkipWithError("the download did not complete byte-identical");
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
    const std::string out = f.root + "/leech" + std::to_string(round++);
    std::vector<std::string> args = Aria2Common(UnusedPort());
    // With a seed time of 0 aria2c exits once the download is complete, which is what WaitExit
    // waits for. The measured time therefore covers the whole process, start-up and exit included.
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
    const bool sound = std::filesystem::file_size(out + "/file.bin", ec) == kFileSize;
    std::filesystem::remove_all(out, ec);
    if (!sound) {
      state.SkipWithError("aria2c's file has the wrong size");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["rate"] = static_cast<double>(kFileSize) / seconds;
  }
  // Given for comparison only: aria2c's traffic does not pass through the glue.
  state.counters["ceiling"] = kCeiling;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Manual time makes the library use the value from SetIterationTime, leaving verification and
// clean-up out. One iteration is fixed because each is a whole download.
BENCHMARK(BM_SessionFromSeed)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aria2FromSeed)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
