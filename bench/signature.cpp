// Strong archive signature check of a 256 MiB archive file through a disk IO
// unit, against the limit: SHA-1 of the same bytes in memory. Also the RSA
// public operation of BigNum (2048-bit key, exponent 65537) against
// OpenSSL's BN_mod_exp on the same key and value.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Corvane/Sys/Sha1.h"
#include "Platform/Config.h"
#include "Signature/ArchiveSignature.h"
#include "Signature/BigNum.h"
#include "Tessel/IO/IOUnit.h"
#include "TestSupport/Bench/Bench.h"
#include "TestSupport/TempDir.h"

using namespace System_Tessel;

namespace {

// Signs a generated 256 MiB archive with a fresh RSA key and writes it to disk with the signature
// block behind it. One shared fixture holds the bytes, the key parts and the open IO unit, so the
// setup stays out of the timed loops. The first pair of benchmarks sets the full check through the
// unit against hashing the same bytes in memory. The second pair sets a single public operation by
// BigNum against OpenSSL with the same modulus, exponent and input.
const TestSupport::Bench::Description kAbout(
    "Strong signature check of a 256 MiB archive against SHA-1 of its bytes in memory; BigNum's RSA-2048 public "
    "operation against OpenSSL's BN_mod_exp");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_StrongCheckOfArchive", "BM_Sha1Limit"},
                                             {"BM_BigNumPublicOp", "BM_OpenSslPublicOp", "<= 2"}};

// Widened to 64 bits before the shift; the result is 268,435,456 bytes.
constexpr uint64_t kArchiveSize = uint64_t{256} << 20;

struct Fixture {
  TestSupport::TempDir dir;
  std::vector<uint8_t> bytes;    // the archive
  std::vector<uint8_t> modulus;  // least significant byte first
  std::vector<uint8_t> exponent;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BIGNUM* d = nullptr;
  IOUnitHandle* unit = nullptr;

  Fixture() {
    bytes.resize(kArchiveSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    // Each step continues x from a fixed start, so the archive's bytes are the same on every run,
    // while the key below is new each time.
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    EVP_PKEY* key = EVP_RSA_gen(2048);
    // With a null target OpenSSL allocates a new number, so n, e and d stay valid after the key is
    // freed and belong to this fixture.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
    EVP_PKEY_free(key);
    modulus.resize(256);
    BN_bn2lebinpad(n, modulus.data(), 256);
    exponent.resize(4);
    // Padded to four bytes, lowest first: 65537 is 0x010001 and becomes 01 00 01 00.
    BN_bn2lebinpad(e, exponent.data(), 4);

    // Sign: SHA-1 of the archive, the padded message raised to d.
    uint8_t digest[20];
    Corvane::Sha1Compute(digest, bytes.data(), bytes.size());
    // The block is 4 bytes of magic followed by the 256-byte signature, 260 in all.
    std::vector<uint8_t> message(256), block(260);
    BuildStrongSignatureMessage(digest, 256, message.data());
    BIGNUM* m = BN_lebin2bn(message.data(), 256, nullptr);
    BIGNUM* s = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(s, m, d, n, ctx);
    // Writes the magic lowest byte first, whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(kStrongSignatureMagic >> (8 * i));
    BN_bn2lebinpad(s, block.data() + 4, 256);
    BN_CTX_free(ctx);
    BN_free(s);
    BN_free(m);

    const std::string path = dir.Join("big.tqx");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // The block goes straight after the archive, at offset kArchiveSize, so the range {0,
    // kArchiveSize} used in the check covers the signed bytes and leaves the signature out.
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    if (fd >= 0) ::close(fd);
    ok = ok && OpenIOUnit(Platform::Paths::FromHostPath(path).c_str(), 0x1005, &unit);
    if (!ok) {
      std::fputs("signature benchmark: cannot write its archive\n", stderr);
      std::abort();
    }
  }
  // The unit is freed here, before dir is destroyed as a member. BN_clear_free also wipes the
  // private exponent from memory.
  ~Fixture() {
    IOUnitHandle::Free(unit);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
  }
};

Fixture& Get() { return TestSupport::Bench::Owned<Fixture>(); }

void BM_StrongCheckOfArchive(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    const auto outcome =
        CheckStrongSignature(f.unit, {0, kArchiveSize}, f.modulus.data(), 256, f.exponent.data(), 4, nullptr);
    // Any other outcome is an error, as a check that stopped early would give a meaningless time.
    if (outcome != StrongCheck::kVerified) state.SkipWithError("archive does not verify");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveSize));
}

void BM_Sha1Limit(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    uint8_t digest[20];
    Corvane::Sha1Compute(digest, f.bytes.data(), f.bytes.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveSize));
}

// Raising a random value below the modulus to the public exponent (65537).
void BM_BigNumPublicOp(benchmark::State& state) {
  Fixture& f = Get();
  RsaKeyPair key;
  BigNum::FromBytesLE(key.modulus.number, f.modulus.data(), 256);
  BigNum::FromBytesLE(key.exponent.number, f.exponent.data(), 4);
  std::vector<uint8_t> value(f.bytes.begin(), f.bytes.begin() + 256);
  // The value is stored lowest byte first, so this clears its top byte. It is then below 2^2040,
  // while a 2048-bit modulus is at least 2^2047.
  value[255] = 0;
  for (auto _ : state) {
    // RsaPublicOp writes its result over the input, so each iteration starts from a new copy;
    // without it, the output of one round would feed the next.
    std::vector<uint8_t> v = value;
    RsaPublicOp(key, v.data(), v.size());
    benchmark::DoNotOptimize(v.data());
  }
}

void BM_OpenSslPublicOp(benchmark::State& state) {
  Fixture& f = Get();
  std::vector<uint8_t> value(f.bytes.begin(), f.bytes.begin() + 256);
  // The same bytes with the same top byte cleared, so both libraries raise the same number.
  value[255] = 0;
  BIGNUM* m = BN_lebin2bn(value.data(), 256, nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : state) {
    // The result goes to r and m stays unchanged, so no copy is needed per iteration.
    BN_mod_exp(r, m, f.e, f.n, ctx);
    benchmark::DoNotOptimize(r);
  }
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(m);
}

}  // namespace

BENCHMARK(BM_StrongCheckOfArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Limit)->Unit(benchmark::kMillisecond);
// The single public operations are shown in microseconds, the runs over the whole archive in
// milliseconds.
BENCHMARK(BM_BigNumPublicOp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslPublicOp)->Unit(benchmark::kMicrosecond);
