// Piece state: (1) the start-up check of a 1 GiB download of 256 KiB pieces
// over three files in the page cache against Sha1Compute of the same bytes
// in memory, with the check's pause of 1 ms per piece left out
// (BM_StartupCheckToSha1Ratio) and in force (BM_StartupCheckWithPauseToSha1Ratio,
// which also reports "ceilingRatio": the pauses alone, pieces x 1 ms, against
// the same SHA-1 time); (2) PieceCameIn of 16 KiB blocks (collected into the
// piece buffer, written once per piece, read back and verified) against
// SHA-1 plus pwrite of the same pieces (BM_PieceArrivalToSha1PwriteRatio).
// Each reports the counter "ratio" (piece state time / reference time).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "Corvane/Sys/Sha1.h"
#include "DownloaderLog.h"
#include "Platform/Config.h"
#include "btsession/DownloadStatus.h"
#include "storage.h"
#include "storagewrapper.h"

namespace {

constexpr int32_t kPieceLength = 256 << 10;
constexpr int32_t kBlock = 16 << 10;
const int64_t kCheckLengths[3] = {400ll << 20, 300ll << 20, 324ll << 20};  // 1 GiB
const int64_t kArrivalLengths[3] = {(24 << 20) + 5000, (20 << 20) - 3000, (20 << 20) - 2000};

const bool g_said = [] {
  std::printf(
      "Start-up check of 1 GiB in the page cache against Sha1Compute of the same bytes (without and with the 1 ms "
      "pause per piece); PieceCameIn of 16 KiB blocks against SHA-1 plus pwrite of the same pieces\n");
  std::fflush(stdout);
  return true;
}();

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class BenchSession : public StorageWrapperSession {
 public:
  DownloadStatus& Status() override { return status; }
  void PublishStatus() override {}
  void OnDownloadComplete() override { status.state = DownloadStatus::kComplete; }
  void MarkComplete() override {}
  void CheckDiskSpace() override {}
  void LogTo(int32_t, const char*, const std::string&) override {}
  void RequestPieceAgain(int32_t) override {}
  void PieceLost(int32_t) override {}
  void CountBadPiece(SenderToken) override {}
  Sha1Digest InfoHash() const override { return Sha1Digest::Of("bench", 5); }
  std::string ResumeFileName() const override { return "CRV00000000.meta"; }
  std::string LogSubfolder() const override { return {}; }
  bool RestartOnBrokenPiece() const override { return false; }
  bool TestMode() const override { return false; }
  DownloadStatus status;
};

void FillPattern(std::vector<uint8_t>& bytes, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
}

std::vector<Sha1Digest> PieceHashes(const std::vector<uint8_t>& data) {
  std::vector<Sha1Digest> hashes;
  for (size_t at = 0; at < data.size(); at += kPieceLength) {
    hashes.push_back(Sha1Digest::Of(data.data() + at, std::min<size_t>(kPieceLength, data.size() - at)));
  }
  return hashes;
}

// A folder of the benchmark's own, removed at exit.
struct Folder {
  Folder() {
    Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
    DownloaderLog::Instance().SetEnabled(false);
    char pattern[] = "/tmp/corvane-bench-pieces-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root = pattern;
    Platform::Config::SetDataRoot(root);
    std::filesystem::create_directories(root + "/dl");
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

Folder& TheFolder() {
  static Folder f;
  return f;
}

// The 1 GiB download, complete on disk under its final names.
struct CheckFixture {
  CheckFixture() {
    const std::string& root = TheFolder().root;
    int64_t total = 0;
    for (int64_t l : kCheckLengths) total += l;
    data.resize(static_cast<size_t>(total));
    FillPattern(data, 1);
    hashes = PieceHashes(data);
    int64_t at = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "check" + std::to_string(i) + ".bin";
      files.push_back({"C:\\dl\\" + name, kCheckLengths[i]});
      std::ofstream(root + "/dl/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data() + at), static_cast<std::streamsize>(kCheckLengths[i]));
      at += kCheckLengths[i];
    }
  }
  // One check of every piece; false unless all were found.
  bool Check(bool pause) {
    Storage storage;
    storage.SetSleepFunction([](uint32_t) {});
    if (!storage.Open(files, false, false)) return false;
    BenchSession session;
    StorageWrapper w;
    if (!pause) w.SetSleepFunction([](uint32_t) {});
    std::atomic<uint8_t> stop{0};
    w.Initialize(&session, &storage, kBlock, &hashes, kPieceLength, true, &stop, false, false, nullptr);
    return w.GetAmountLeft() == 0;
  }
  double Sha1Seconds() {
    const auto t0 = Clock::now();
    uint8_t digest[20];
    for (size_t at = 0; at < data.size(); at += kPieceLength) {
      Corvane::Sha1Compute(digest, data.data() + at, std::min<size_t>(kPieceLength, data.size() - at));
      benchmark::DoNotOptimize(digest);
    }
    return Seconds(t0, Clock::now());
  }

  std::vector<uint8_t> data;
  std::vector<Sha1Digest> hashes;
  std::vector<ResponseFileEntry> files;
};

CheckFixture& TheCheck() {
  static CheckFixture f;
  return f;
}

void CheckRatio(benchmark::State& state, bool pause) {
  CheckFixture& f = TheCheck();
  f.Check(false);  // the files into the page cache
  double check = 0, sha = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!f.Check(pause)) state.SkipWithError("the check missed pieces");
    check += Seconds(t0, Clock::now());
    sha += f.Sha1Seconds();
  }
  state.counters["ratio"] = check / sha;
  if (pause) state.counters["ceilingRatio"] = f.hashes.size() * 0.001 * state.iterations() / sha;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.data.size()));
}

void BM_StartupCheckToSha1Ratio(benchmark::State& state) { CheckRatio(state, false); }
void BM_StartupCheckWithPauseToSha1Ratio(benchmark::State& state) { CheckRatio(state, true); }

// 64 MiB of preallocated new files: every piece is placed at its own
// position and nothing is read at start.
struct ArrivalFixture {
  ArrivalFixture() {
    const std::string& root = TheFolder().root;
    int64_t total = 0;
    for (int64_t l : kArrivalLengths) total += l;
    data.resize(static_cast<size_t>(total));
    FillPattern(data, 2);
    hashes = PieceHashes(data);
    for (int i = 0; i < 3; ++i) files.push_back({"C:\\dl\\arrival" + std::to_string(i) + ".bin", kArrivalLengths[i]});
    storage = std::make_unique<Storage>();
    storage->SetSleepFunction([](uint32_t) {});
    if (!storage->Open(files, true, false)) std::abort();
    // The reference writes one file of the same size.
    fd = open((root + "/dl/reference.bin").c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, total) != 0) std::abort();
  }
  ~ArrivalFixture() {
    if (fd >= 0) close(fd);
  }
  // Every piece but the last (the last would finish the download).
  double Wrapper() {
    BenchSession session;
    StorageWrapper w;
    w.SetSleepFunction([](uint32_t) {});
    std::atomic<uint8_t> stop{0};
    w.Initialize(&session, storage.get(), kBlock, &hashes, kPieceLength, true, &stop, false, false, nullptr);
    const auto t0 = Clock::now();
    for (int32_t p = 0; p + 1 < w.NumPieces(); ++p) {
      const uint8_t* piece = data.data() + static_cast<size_t>(p) * kPieceLength;
      while (w.HasRequests(p)) {
        const PieceRequest r = w.NewRequest(p);
        if (!w.PieceCameIn(p, r.begin, piece + r.begin, r.length, false, 1)) std::abort();
      }
    }
    return Seconds(t0, Clock::now());
  }
  double Reference() {
    const auto t0 = Clock::now();
    uint8_t digest[20];
    for (size_t p = 0; p + 1 < hashes.size(); ++p) {
      const uint8_t* piece = data.data() + p * kPieceLength;
      Corvane::Sha1Compute(digest, piece, kPieceLength);
      benchmark::DoNotOptimize(digest);
      if (pwrite(fd, piece, kPieceLength, static_cast<off_t>(p) * kPieceLength) != kPieceLength) std::abort();
    }
    return Seconds(t0, Clock::now());
  }

  std::vector<uint8_t> data;
  std::vector<Sha1Digest> hashes;
  std::vector<ResponseFileEntry> files;
  std::unique_ptr<Storage> storage;
  int fd = -1;
};

void BM_PieceArrivalToSha1PwriteRatio(benchmark::State& state) {
  static ArrivalFixture f;
  f.Wrapper();  // pages of both sides allocated once before timing
  f.Reference();
  double wrapper = 0, reference = 0;
  for (auto _ : state) {
    wrapper += f.Wrapper();
    reference += f.Reference();
  }
  state.counters["ratio"] = wrapper / reference;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.data.size()));
}

}  // namespace

BENCHMARK(BM_StartupCheckToSha1Ratio)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StartupCheckWithPauseToSha1Ratio)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PieceArrivalToSha1PwriteRatio)->Unit(benchmark::kMillisecond)->Iterations(10);
