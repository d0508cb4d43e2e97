// Digest and checksum throughput over the same buffers: the core's MD5 and
// SHA-1 (on the CPU's SHA instructions when it has them, and on the portable
// rounds) against OpenSSL's libcrypto; the core's CRC-32 as the archive
// library runs it (4 KiB pieces, each continuing the last value) against
// zlib's crc32 over the whole buffer in one call, with a plain byte-wise
// table CRC as a second, independent reference (its value is checked against
// the core's before anything is measured).

#include "Corvane/Sys/Hash.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "TestSupport/Bench/Bench.h"

namespace {

// All the benchmarks read from the start of one shared random buffer and take the number of bytes
// to hash from their argument. Each does its setup before the timed loop and hands its byte count
// to Report afterwards. The two core SHA-1 runs share Sha1, which changes a setting in the core
// and puts it back, and the two OpenSSL runs share OpenSslDigest. The core CRC run first passes
// through CheckCrc, so a wrong value stops it before timing starts.
const TestSupport::Bench::Description kAbout(
    "Hashes: core MD5/SHA-1 against OpenSSL, core CRC-32 in 4 KiB pieces against zlib in one call and a byte-wise "
    "table");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_Md5Core", "BM_Md5OpenSsl"},
                                             {"BM_Sha1Core", "BM_Sha1OpenSsl", "<= 1.1"},
                                             {"BM_Sha1Portable", "BM_Sha1OpenSsl"},
                                             {"BM_Crc32CorePieces", "BM_Crc32ZlibWhole"},
                                             {"BM_Crc32CorePieces", "BM_Crc32Bytewise"}};

// Returns the same 1 MiB whatever size is asked for, so callers must not read past 1 << 20 bytes.
// The fixed seed gives the same bytes in each run. The first call fills the buffer, which is why
// callers fetch it before their timed loop.
const std::vector<uint8_t>& Buffer(size_t size) {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(1 << 20);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  (void)size;
  return data;
}

// Call it after the loop, when iterations() holds the final count: 1,000 passes over 4096 bytes
// report 4,096,000 bytes.
void Report(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Md5Core(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) {
    Corvane::Md5Digest d;
    Corvane::Md5Compute(&d, data.data(), size);
    // Without this the compiler could drop a digest that nobody reads, and the work with it.
    benchmark::DoNotOptimize(d);
  }
  Report(state, size);
}

void Sha1(benchmark::State& state, bool instructions) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  // The setting outlives this function, so the earlier value is read here and restored after the
  // loop. Otherwise the portable run would leave its choice in force for whatever runs next.
  const bool saved = Corvane::Sha1UsesInstructions();
  Corvane::Sha1AllowInstructions(instructions);
  for (auto _ : state) {
    uint8_t d[20];
    Corvane::Sha1Compute(d, data.data(), size);
    benchmark::DoNotOptimize(d);
  }
  Corvane::Sha1AllowInstructions(saved);
  Report(state, size);
}

void BM_Sha1Core(benchmark::State& state) { Sha1(state, true); }
void BM_Sha1Portable(benchmark::State& state) { Sha1(state, false); }

void OpenSslDigest(benchmark::State& state, const EVP_MD* md) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  // One context serves all the passes, which keeps its allocation out of the measured time.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A finalised context takes no more data until it is initialised again, so this belongs inside
    // the loop.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), size);
    EVP_DigestFinal_ex(ctx, d, &n);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(ctx);
  Report(state, size);
}

void BM_Md5OpenSsl(benchmark::State& state) { OpenSslDigest(state, EVP_md5()); }
void BM_Sha1OpenSsl(benchmark::State& state) { OpenSslDigest(state, EVP_sha1()); }

constexpr size_t kCrcPiece = 4096;

uint32_t CorePieces(const uint8_t* p, size_t size) {
  uint32_t crc = 0;
  // The previous result goes in as the starting value, which makes the pieces add up to one CRC.
  // For 10,000 bytes the pieces are 4096, 4096 and 1808; for zero bytes the loop is skipped and
  // the result is 0.
  for (size_t at = 0; at < size; at += kCrcPiece) crc = Corvane::Crc32(p + at, std::min(kCrcPiece, size - at), crc);
  return crc;
}

// The reflected CRC-32 of the polynomial 0x04C11DB7, one table step per byte.
uint32_t Bytewise(const uint8_t* p, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Bits leave at the low end, so the constant is the polynomial with its bits reversed. For i
      // = 128, seven plain shifts bring c to 1 and the eighth step yields 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones makes leading zero bytes count. The same inversion at the end gives 0
  // for empty input, as CorePieces does.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Compares the core and zlib with the table version, outside any timed loop. After SkipWithError
// the caller's loop runs no iterations, and the run is reported as an error.
void CheckCrc(benchmark::State& state, size_t size) {
  const auto& data = Buffer(size);
  const uint32_t want = Bytewise(data.data(), size);
  if (CorePieces(data.data(), size) != want || crc32(0, data.data(), static_cast<uInt>(size)) != want) {
    state.SkipWithError("CRC-32 values differ");
  }
}

void BM_Crc32CorePieces(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  CheckCrc(state, size);
  for (auto _ : state) benchmark::DoNotOptimize(CorePieces(data.data(), size));
  Report(state, size);
}

void BM_Crc32ZlibWhole(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(size)));
  Report(state, size);
}

void BM_Crc32Bytewise(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) benchmark::DoNotOptimize(Bytewise(data.data(), size));
  Report(state, size);
}

void BM_Adler32Core(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  // 1 is the standard starting value of Adler-32.
  for (auto _ : state) benchmark::DoNotOptimize(Corvane::Adler32(data.data(), size, 1));
  Report(state, size);
}

void BM_Lookup3Core(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) {
    // Set afresh in each pass, because the call gets pointers to both and the next pass has to
    // start from the same values.
    uint32_t a = 1, b = 2;
    Corvane::Lookup3Hash(data.data(), size, &a, &b);
    benchmark::DoNotOptimize(a);
  }
  Report(state, size);
}

}  // namespace

// The arguments are byte counts, and 1 << 20 is the whole shared buffer. For the core CRC, 4096 is
// a single piece with no chaining, while 1 << 20 is 256 chained pieces.
BENCHMARK(BM_Md5Core)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Md5OpenSsl)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sha1Core)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sha1Portable)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sha1OpenSsl)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32CorePieces)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32ZlibWhole)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32Bytewise)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Adler32Core)->Arg(1 << 20);
BENCHMARK(BM_Lookup3Core)->Arg(64)->Arg(1 << 20);
