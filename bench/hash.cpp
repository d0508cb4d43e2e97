// Digest and checksum throughput: the core's MD5, SHA-1 and CRC-32 against
// OpenSSL's libcrypto and zlib over the same buffers. Compare the
// bytes_per_second of each Core* benchmark with its Reference* twin.

#include "Corvane/Sys/Hash.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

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

void Report(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void CoreMd5(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) {
    Corvane::Md5Digest d;
    Corvane::Md5Compute(&d, data.data(), size);
    benchmark::DoNotOptimize(d);
  }
  Report(state, size);
}

void CoreSha1(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) {
    uint8_t d[20];
    Corvane::Sha1Compute(d, data.data(), size);
    benchmark::DoNotOptimize(d);
  }
  Report(state, size);
}

void OpenSslDigest(benchmark::State& state, const EVP_MD* md) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), size);
    EVP_DigestFinal_ex(ctx, d, &n);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(ctx);
  Report(state, size);
}

void ReferenceMd5(benchmark::State& state) { OpenSslDigest(state, EVP_md5()); }
void ReferenceSha1(benchmark::State& state) { OpenSslDigest(state, EVP_sha1()); }

void CoreCrc32(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) benchmark::DoNotOptimize(Corvane::Crc32(data.data(), size, 0));
  Report(state, size);
}

void ReferenceCrc32(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data.data(), size));
  Report(state, size);
}

void CoreAdler32(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) benchmark::DoNotOptimize(Corvane::Adler32(data.data(), size, 1));
  Report(state, size);
}

void CoreLookup3(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto& data = Buffer(size);
  for (auto _ : state) {
    uint32_t a = 1, b = 2;
    Corvane::Lookup3Hash(data.data(), size, &a, &b);
    benchmark::DoNotOptimize(a);
  }
  Report(state, size);
}

}  // namespace

BENCHMARK(CoreMd5)->Arg(4096)->Arg(1 << 20);
BENCHMARK(ReferenceMd5)->Arg(4096)->Arg(1 << 20);
BENCHMARK(CoreSha1)->Arg(4096)->Arg(1 << 20);
BENCHMARK(ReferenceSha1)->Arg(4096)->Arg(1 << 20);
BENCHMARK(CoreCrc32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(ReferenceCrc32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(CoreAdler32)->Arg(1 << 20);
BENCHMARK(CoreLookup3)->Arg(64)->Arg(1 << 20);
