// Torrent storage: Storage::Write then Storage::Read of 16 KiB blocks over
// three preallocated files whose boundaries fall inside blocks, against
// pwrite and pread of the same blocks on the same files opened directly.
// BM_StorageToPwriteRatio runs both in turn, in batches, and reports the counter "ratio"
// (storage time / pwrite+pread time); the page cache holds the files.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Corvane/Sys/Log.h"
#include "DownloaderLog.h"
#include "Platform/Config.h"
#include "TestSupport/Bench/Bench.h"
#include "storage.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "Torrent storage writes and reads of 16 KiB blocks across file boundaries against pwrite and pread of the same "
    "blocks");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_StorageWriteRead", "BM_PwritePread"}};

constexpr int32_t kBlock = 16384;
const int64_t kLengths[3] = {(16 << 20) + 5000, (16 << 20) - 3000, (16 << 20) + 777};

const bool g_said = [] {
  std::printf("Storage::Write then Read of 16 KiB blocks over three files against pwrite/pread of the same blocks\n");
  std::fflush(stdout);
  return true;
}();

// The benchmark's own folder, removed at exit.
struct Fixture {
  Fixture() {
    Corvane::Log::SetOption(0, Corvane::Log::kOptionDisabled, 1);
    DownloaderLog::Instance().SetEnabled(false);
    char pattern[] = "/tmp/corvane-bench-storage-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root = pattern;
    Platform::Config::SetDataRoot(root);
    for (int i = 0; i < 3; ++i) {
      files.push_back({"C:\\dl\\file" + std::to_string(i) + ".bin", kLengths[i]});
      total += kLengths[i];
    }
    storage = std::make_unique<Storage>();
    if (!storage->Open(files, true, false)) std::abort();
    for (int i = 0; i < 3; ++i) {
      const std::string host = root + "/dl/file" + std::to_string(i) + ".bin.part";
      fds.push_back(open(host.c_str(), O_RDWR));
      if (fds.back() < 0) std::abort();
    }
    block.assign(kBlock, 'x');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    back.assign(kBlock, 0);
  }
  ~Fixture() {
    storage.reset();
    for (int fd : fds) close(fd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // The next block's offset, cycling through the byte space.
  int64_t Next() {
    const int64_t at = offset;
    offset += kBlock;
    if (offset + kBlock > total) offset = 0;
    return at;
  }
  // The same block written and read with the host calls, split at the files.
  void Direct(int64_t at, bool write) {
    int64_t begin = 0;
    int64_t done = 0;
    for (int i = 0; i < 3 && done < kBlock; ++i) {
      const int64_t end = begin + kLengths[i];
      if (at + done < end) {
        const int64_t inFile = at + done - begin;
        const int64_t n = std::min<int64_t>(kBlock - done, end - (at + done));
        if (write) {
          if (pwrite(fds[static_cast<size_t>(i)], block.data() + done, static_cast<size_t>(n), inFile) != n)
            std::abort();
        } else if (pread(fds[static_cast<size_t>(i)], back.data() + done, static_cast<size_t>(n), inFile) != n) {
          std::abort();
        }
        done += n;
      }
      begin = end;
    }
  }

  std::string root;
  std::vector<ResponseFileEntry> files;
  int64_t total = 0;
  std::unique_ptr<Storage> storage;
  std::vector<int> fds;
  std::string block;
  std::vector<uint8_t> back;
  int64_t offset = 0;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_StorageWriteRead(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    const int64_t at = f.Next();
    if (!f.storage->Write(at, f.block.data(), kBlock)) state.SkipWithError("write failed");
    if (f.storage->ReadInto(at, f.back.data(), kBlock, 0) != kBlock) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(f.back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlock);
}

void BM_PwritePread(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    const int64_t at = f.Next();
    f.Direct(at, true);
    f.Direct(at, false);
    benchmark::DoNotOptimize(f.back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kBlock);
}

void BM_StorageToPwriteRatio(benchmark::State& state) {
  Fixture& f = Shared();
  constexpr int kBatch = 16;
  double storage = 0, direct = 0;
  for (auto _ : state) {
    // Batches of blocks in turn, each on blocks of its own, so that neither
    // finds the other's pages already written.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const int64_t at = f.Next();
      f.storage->Write(at, f.block.data(), kBlock);
      f.storage->ReadInto(at, f.back.data(), kBlock, 0);
      benchmark::DoNotOptimize(f.back.data());
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      const int64_t at = f.Next();
      f.Direct(at, true);
      f.Direct(at, false);
      benchmark::DoNotOptimize(f.back.data());
    }
    const auto t2 = std::chrono::steady_clock::now();
    storage += std::chrono::duration<double>(t1 - t0).count();
    direct += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = direct > 0 ? storage / direct : 0;
}

}  // namespace

BENCHMARK(BM_PwritePread);
BENCHMARK(BM_StorageWriteRead);
BENCHMARK(BM_StorageToPwriteRatio);
