// Writing archives. BM_ArchiveWriteZlib writes 1 GB of mixed data (random,
// text and zero runs) as compressed files into a new archive;
// BM_BareDeflateSectors deflates the same 4096-byte sectors with zlib alone
// on one thread (the archive compresses the sectors of a large write on up
// to eight threads, so its ratio falls below 1 where cores are free; CPU time
// counts the calling thread only). BM_Commit100kFiles times the
// commit of an archive holding 100,000 files; BM_WriteCommitBytesReference
// writes and flushes as many bytes as that commit wrote to a plain file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Platform/Config.h"
#include "Tessel/GrFile.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"

namespace {

const TestSupport::Bench::Description kAbout(
    "Writing 1 GB into a new archive against bare deflate of the same sectors on one thread; committing 100,000 "
    "files against writing and flushing as many bytes as that commit wrote");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_ArchiveWriteZlib", "BM_BareDeflateSectors"},
                                             {"BM_Commit100kFiles", "BM_WriteCommitBytesReference", "<= 1.5"}};

constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kPattern = size_t{64} << 20;
constexpr size_t kFileSize = size_t{16} << 20;
constexpr uint32_t kSector = 4096;

const std::string& Pattern() {
  static const std::string p = [] {
    std::mt19937 rng(1);
    std::string s(kPattern, '\0');
    for (size_t at = 0; at < s.size();) {
      const size_t run = std::min<size_t>(s.size() - at, 4096 * (1 + rng() % 64));
      const int kind = static_cast<int>(rng() % 3);
      for (size_t i = 0; i < run; ++i)
        s[at + i] = kind == 0 ? static_cast<char>(rng()) : kind == 1 ? "the quick brown fox\n"[rng() % 20] : 0;
      at += run;
    }
    return s;
  }();
  return p;
}

std::string Win(const std::string& host) { return Platform::Paths::FromHostPath(host); }

void BM_ArchiveWriteZlib(benchmark::State& state) {
  const std::string& p = Pattern();
  TestSupport::TempDir dir;
  int round = 0;
  for (auto _ : state) {
    const std::string path = Win(dir.Join("w" + std::to_string(round++) + ".tqx"));
    uint32_t a = 0;
    TesselCreateInfo ci;
    ci.sectorSize = kSector;
    if (!GrFileCreateArchive(path.c_str(), 0, 0, &a, &ci)) state.SkipWithError("create failed");
    for (size_t done = 0, i = 0; done < kTotal; done += kFileSize, ++i) {
      System_Tessel::IOUnitHandle* f = nullptr;
      GrFileCreateFile(a, ("f" + std::to_string(i)).c_str(), static_cast<uint32_t>(kFileSize), 0x200, &f);
      const size_t from = (i * 7 * kFileSize / 3) % (kPattern - kFileSize);
      GrFileWriteFile(f, p.data() + from, static_cast<uint32_t>(kFileSize));
      GrFileCloseFile(f);
    }
    GrFileCloseArchive(a);
    std::remove(Platform::Paths::ToHostPath(path).value_or("").c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_BareDeflateSectors(benchmark::State& state) {
  const std::string& p = Pattern();
  std::vector<uint8_t> out(compressBound(kSector));
  for (auto _ : state) {
    size_t stored = 0;
    for (size_t done = 0, i = 0; done < kTotal; done += kFileSize, ++i) {
      const size_t from = (i * 7 * kFileSize / 3) % (kPattern - kFileSize);
      for (size_t s = 0; s < kFileSize; s += kSector) {
        uLongf length = static_cast<uLongf>(out.size());
        compress2(out.data(), &length, reinterpret_cast<const Bytef*>(p.data() + from + s), kSector,
                  Z_DEFAULT_COMPRESSION);
        stored += length;
      }
    }
    benchmark::DoNotOptimize(stored);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

constexpr int kFiles = 100000;
uint64_t g_commitBytes = 0;  // what the last commit wrote: its file grew by this much

uint64_t HostSize(const std::string& win) {
  struct stat st {};
  return ::stat(Platform::Paths::ToHostPath(win).value_or("").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size)
                                                                                 : 0;
}

void BM_Commit100kFiles(benchmark::State& state) {
  TestSupport::TempDir dir;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = Win(dir.Join("c" + std::to_string(round++) + ".tqx"));
    uint32_t a = 0;
    GrFileCreateArchive(path.c_str(), 0, 0, &a, nullptr);
    for (int i = 0; i < kFiles; ++i) {
      System_Tessel::IOUnitHandle* f = nullptr;
      const std::string name = "data\\folder" + std::to_string(i % 100) + "\\file" + std::to_string(i) + ".bin";
      GrFileCreateFile(a, name.c_str(), 4, 0x200, &f);
      GrFileWriteFile(f, &i, 4);
      GrFileCloseFile(f);
    }
    const uint64_t before = HostSize(path);
    state.ResumeTiming();
    GrFileCloseArchive(a);
    state.PauseTiming();
    g_commitBytes = HostSize(path) - before;
    std::remove(Platform::Paths::ToHostPath(path).value_or("").c_str());
    state.ResumeTiming();
  }
}

void BM_WriteCommitBytesReference(benchmark::State& state) {
  TestSupport::TempDir dir;
  // What the commit above wrote (tables, listfile, attributes, header), or
  // an estimate of it when that one did not run.
  const size_t bytes = g_commitBytes ? g_commitBytes : 131072 * 16 + size_t{kFiles} * 16 + size_t{kFiles} * 12;
  std::vector<char> buffer(bytes, 'x');
  for (auto _ : state) {
    const std::string path = dir.Join("ref.bin");
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (::write(fd, buffer.data(), buffer.size()) < 0) state.SkipWithError("write failed");
    ::fsync(fd);
    ::close(fd);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ArchiveWriteZlib)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareDeflateSectors)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Commit100kFiles)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WriteCommitBytesReference)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
