// Compression by method mask against the bare library calls on archive
// sectors (4 KiB and 16 KiB): the glue (method byte, staging, scratch arena)
// should cost under 5%. Compare each Glue run with the Bare run of the same
// method and size.

#include "Tessel/Compression/Compression.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Compression/Codecs.h"
#include "TestSupport/Bench/Bench.h"

using namespace Corvane;

namespace {

// Runs four compression methods through System_GrComp's mask interface (Glue) and through direct
// codec calls (Bare) on the same generated sectors. The two benchmark arguments are a Method,
// which also indexes kMasks, and the sector size. Glue output starts with a method byte that the
// Bare calls neither write nor read, so the Bare side corrects for it by one. Both decompression
// benchmarks take their input from StoredSector and compare the last result with the original
// after timing.
const TestSupport::Bench::Description kAbout(
    "Compression by method mask on 4 and 16 KiB archive sectors against the bare library calls (glue cost, goal under "
    "5%)");
const TestSupport::Bench::Ratio kRatios[] = {{"BM_CompressGlue", "BM_CompressBare", "<= 1.05"},
                                             {"BM_DecompressGlue", "BM_DecompressBare", "<= 1.05"}};

// Game-data-like sector: text, small binary records and zero padding.
std::vector<uint8_t> Sector(size_t size) {
  static const char* words[] = {"texture ", "model ", "the ", "sound ", "level ", "of ", "script ", "data\n"};
  // The fixed seed gives the same bytes on each call, so Glue and Bare runs of one size work on
  // equal input.
  std::mt19937 rng(7);
  std::vector<uint8_t> v;
  while (v.size() < size) {
    switch (rng() % 4) {
      case 0:
      case 1: {
        const char* w = words[rng() % 8];
        v.insert(v.end(), w, w + std::strlen(w));
        break;
      }
      case 2:
        for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(rng() % 16));
        break;
      case 3:
        // The run may have length 0, which adds nothing; the loop then simply draws again.
        v.insert(v.end(), rng() % 24, 0);
        break;
    }
  }
  // The last piece may overshoot the size and is cut here.
  v.resize(size);
  return v;
}

enum Method { kZlib, kBzip2, kLzma, kSparse };
// Indexed by Method, so the order must follow the enum: kLzma is 2 and selects 0x12.
const uint8_t kMasks[] = {0x02, 0x10, 0x12, 0x20};

lzma_options_lzma LzmaOptions(size_t size) {
  lzma_options_lzma o;
  // The preset fills in the fields that are not set below.
  lzma_lzma_preset(&o, LZMA_PRESET_DEFAULT);
  o.dict_size = System_GrComp::LzmaDictionarySize(size);
  o.lc = 3;
  o.lp = 0;
  o.pb = 2;
  o.mode = LZMA_MODE_NORMAL;
  o.nice_len = 64;
  o.mf = LZMA_MF_BT4;
  o.depth = 0;
  // Without flags the encoder writes no end marker, so the decoder has to be told the size.
  o.ext_flags = 0;
  o.ext_size_low = o.ext_size_high = UINT32_MAX;
  return o;
}

// The library alone, the same parameters, the default allocator.
size_t BareCompress(Method m, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  // One byte is left for the method byte: a 4096-byte sector allows 4095 bytes of payload. The
  // input must not be empty, or the subtraction wraps around.
  size_t cap = in.size() - 1;
  switch (m) {
    case kZlib: {
      // Zeroed allocator fields make zlib use its own default allocator.
      z_stream zs{};
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, System_GrComp::ZlibWindowBits(in.size()), 8,
                   Z_DEFAULT_STRATEGY);
      zs.next_in = const_cast<Bytef*>(in.data());
      zs.avail_in = static_cast<uInt>(in.size());
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(cap);
      // Input and output are each one complete buffer, so a single finishing call is enough.
      deflate(&zs, Z_FINISH);
      size_t n = zs.total_out;
      deflateEnd(&zs);
      return n;
    }
    case kBzip2: {
      // Holds the capacity on entry and the compressed length on return.
      unsigned int n = static_cast<unsigned int>(cap);
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                               const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                               static_cast<unsigned int>(in.size()), 9, 0, 30);
      return n;
    }
    case kLzma: {
      lzma_options_lzma o = LzmaOptions(in.size());
      // The filter keeps a pointer to o, which must therefore live until the encoder returns.
      lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
      size_t pos = 0;
      lzma_raw_buffer_encode(f, nullptr, in.data(), in.size(), out.data(), &pos, cap);
      return pos;
    }
    case kSparse: {
      size_t n = cap;
      uint32_t extra;
      System_GrComp::CompressSparse(out.data(), n, in.data(), in.size(), extra, 0);
      return n;
    }
  }
  return 0;
}

// The payload starts after the method byte, and out must already have the exact uncompressed size,
// which the LZMA branch passes on to its decoder.
size_t BareDecompress(Method m, const uint8_t* payload, size_t payloadSize, std::vector<uint8_t>& out) {
  switch (m) {
    case kZlib: {
      z_stream zs{};
      // The default window is the largest one, so it also accepts streams made with the smaller
      // window chosen when compressing.
      inflateInit(&zs);
      zs.next_in = const_cast<Bytef*>(payload);
      zs.avail_in = static_cast<uInt>(payloadSize);
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      inflate(&zs, Z_FINISH);
      size_t n = zs.total_out;
      inflateEnd(&zs);
      return n;
    }
    case kBzip2: {
      unsigned int n = static_cast<unsigned int>(out.size());
      BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                                 const_cast<char*>(reinterpret_cast<const char*>(payload)),
                                 static_cast<unsigned int>(payloadSize), 0, 0);
      return n;
    }
    case kLzma: {
      lzma_options_lzma o{};
      o.lc = 3;
      o.pb = 2;
      o.dict_size = System_GrComp::LzmaDictionarySize(out.size());
      // An end marker is accepted but not required, since the size is given. The high half of the
      // size stays 0 from the initialiser.
      o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      o.ext_size_low = static_cast<uint32_t>(out.size());
      lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
      // Decoding starts behind the prefix that stands before the raw LZMA data. Both inPos and
      // payloadSize count from the start of the payload.
      size_t inPos = System_GrComp::kLzmaPrefixSize, outPos = 0;
      lzma_raw_buffer_decode(f, nullptr, payload, &inPos, payloadSize, out.data(), &outPos, out.size());
      return outPos;
    }
    case kSparse: {
      size_t n = out.size();
      System_GrComp::DecompressSparse(out.data(), n, payload, payloadSize);
      return n;
    }
  }
  return 0;
}

void BM_CompressGlue(benchmark::State& state) {
  Method m = static_cast<Method>(state.range(0));
  std::vector<uint8_t> in = Sector(static_cast<size_t>(state.range(1)));
  std::vector<uint8_t> out(in.size());
  CompressionMethod list{kMasks[m], 0};
  size_t stored = 0;
  for (auto _ : state) {
    // Compress takes the capacity in this variable and returns the stored length in it, so it is
    // reset each round.
    size_t length = out.size();
    bool checksum;
    System_GrComp::Compress(out.data(), length, checksum, in.data(), in.size(), 1, &list);
    stored = length;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(in.size());
}

void BM_CompressBare(benchmark::State& state) {
  Method m = static_cast<Method>(state.range(0));
  std::vector<uint8_t> in = Sector(static_cast<size_t>(state.range(1)));
  std::vector<uint8_t> out(in.size());
  size_t stored = 0;
  for (auto _ : state) {
    stored = BareCompress(m, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  // Adds the method byte, which makes the ratio comparable with the one from BM_CompressGlue.
  state.counters["ratio"] = static_cast<double>(stored + 1) / static_cast<double>(in.size());
}

// Compresses once through the glue, outside the timed loop, so that both decompression benchmarks
// read identical data.
std::vector<uint8_t> StoredSector(Method m, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size());
  size_t length = out.size();
  bool checksum;
  CompressionMethod list{kMasks[m], 0};
  System_GrComp::Compress(out.data(), length, checksum, in.data(), in.size(), 1, &list);
  out.resize(length);
  return out;
}

void BM_DecompressGlue(benchmark::State& state) {
  Method m = static_cast<Method>(state.range(0));
  std::vector<uint8_t> in = Sector(static_cast<size_t>(state.range(1)));
  std::vector<uint8_t> stored = StoredSector(m, in);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    size_t length = out.size();
    System_GrComp::Decompress(out.data(), length, stored.data(), stored.size());
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after the loop to keep the comparison out of the timing. The buffer starts as zeros,
  // so a decoder that writes nothing is noticed too.
  if (out != in) state.SkipWithError("round trip failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_DecompressBare(benchmark::State& state) {
  Method m = static_cast<Method>(state.range(0));
  std::vector<uint8_t> in = Sector(static_cast<size_t>(state.range(1)));
  std::vector<uint8_t> stored = StoredSector(m, in);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    // Skips the method byte, as the bare codecs don't know it.
    BareDecompress(m, stored.data() + 1, stored.size() - 1, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != in) state.SkipWithError("round trip failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Four methods times two sizes give eight runs per benchmark. The order of the pair must match
// range(0) and range(1) in the benchmark functions.
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"method", "size"});
  for (int m : {kZlib, kBzip2, kLzma, kSparse})
    for (int size : {4096, 16384}) b->Args({m, size});
}

BENCHMARK(BM_CompressGlue)->Apply(Args);
BENCHMARK(BM_CompressBare)->Apply(Args);
BENCHMARK(BM_DecompressGlue)->Apply(Args);
BENCHMARK(BM_DecompressBare)->Apply(Args);

}  // namespace
