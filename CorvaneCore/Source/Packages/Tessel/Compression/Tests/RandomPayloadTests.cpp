// Random and mutated payloads through every decoder: each must fail cleanly
// or produce at most its capacity, never touching memory around it (run
// under the sanitizers in CI).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Compression/Codecs.h"
#include "Compression/Tests/TestData.h"
#include "Compression/Tests/TestEncoders.h"
#include "Tessel/Compression/Compression.h"

using namespace Corvane;
using namespace CompressionTest;

namespace {

// Payloads in all; CORVANE_RANDOM_PAYLOADS overrides the total.
size_t TotalPayloads() {
  if (const char* v = std::getenv("CORVANE_RANDOM_PAYLOADS")) return std::strtoull(v, nullptr, 10);
  return 1050000;
}

// bzip2 allocates megabytes per stream header it accepts, which the address
// sanitizer makes slow: its masks get a small fixed share.
size_t PayloadsFor(uint8_t mask, size_t total, size_t maskCount) {
  const size_t bzip2Share = total / 200;
  if (mask == 0x10 || mask == 0x30) return bzip2Share;
  return (total - 2 * bzip2Share) / (maskCount - 2) + 1;
}

std::vector<uint8_t> Stored(uint8_t mask, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(data.size());
  size_t length = out.size();
  bool checksum;
  CompressionMethod m{mask, 0};
  if (!System_GrComp::Compress(out.data(), length, checksum, data.data(), data.size(), 1, &m)) std::abort();
  out.resize(length);
  return std::vector<uint8_t>(out.begin() + 1, out.end());
}

// Valid payloads (without the mask byte) to mutate, per mask.
std::vector<uint8_t> Seed(uint8_t mask, std::mt19937& rng) {
  std::vector<uint8_t> text = MakeData(Kind::Text, 200 + rng() % 200, rng());
  std::vector<uint8_t> runs = MakeData(Kind::ZeroRuns, 200 + rng() % 200, rng());
  std::vector<int16_t> samples;
  for (int i = 0; i < 60; ++i) samples.push_back(static_cast<int16_t>(rng() % 4000));
  int channels = mask & 0x80 ? 2 : 1;
  switch (mask) {
    case 0x01:  // the adaptive model is slow per byte: short seeds keep the run short
      text.resize(30 + rng() % 60);
      return HuffmanEncode(text, static_cast<int>(rng() % 9));
    case 0x02:
    case 0x10:
    case 0x12:
      return Stored(mask, text);
    case 0x08:
      return Imploder(static_cast<int>(rng() % 2), 4 + static_cast<int>(rng() % 3)).Encode(text);
    case 0x20:
      return Stored(0x20, runs);
    case 0x22:
    case 0x30: {
      std::vector<uint8_t> mixed = runs;
      for (size_t i = 0; i < mixed.size(); ++i)
        if (mixed[i]) mixed[i] = text[i % text.size()];
      return Stored(mask, mixed);
    }
    case 0x40:
    case 0x80:
      return AdpcmEncode(samples, channels, static_cast<int>(rng() % 4)).payload;
    case 0x41:
    case 0x81:
      samples.resize(30);
      return HuffmanEncode(AdpcmEncode(samples, channels, 1).payload, static_cast<int>(rng() % 9));
    case 0x48:
    case 0x88:
      return Imploder(1, 6).Encode(AdpcmEncode(samples, channels, 1).payload);
  }
  return {};
}

void Mutate(std::vector<uint8_t>& v, std::mt19937& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !v.empty(); ++e) {
    switch (rng() % 4) {
      case 0:
        v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        v[rng() % v.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        v.resize(rng() % v.size());
        break;
      case 3:
        v.insert(v.begin() + static_cast<long>(rng() % v.size()), static_cast<uint8_t>(rng()));
        break;
    }
  }
}

TEST(CompressionRandom, EveryDecoderFailsCleanly) {
  const uint8_t masks[] = {0x01, 0x02, 0x08, 0x10, 0x12, 0x20, 0x22, 0x30, 0x40, 0x41, 0x48, 0x80, 0x81, 0x88};
  const size_t total = TotalPayloads();
  std::mt19937 rng(20261219);
  size_t decoded = 0, tried = 0;
  for (uint8_t mask : masks) {
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 0; i < 8; ++i) seeds.push_back(Seed(mask, rng));
    std::vector<uint8_t> stored;
    std::vector<uint8_t> out;
    const size_t count = PayloadsFor(mask, total, sizeof masks);
    for (size_t n = 0; n < count; ++n) {
      // Half mutated valid payloads, half random bytes (the Huffman ones
      // mostly with a valid table type, so their trees get walked).
      stored.assign(1, mask);
      if (n % 2) {
        const auto& s = seeds[n % seeds.size()];
        stored.insert(stored.end(), s.begin(), s.end());
        std::vector<uint8_t> body(stored.begin() + 1, stored.end());
        Mutate(body, rng);
        stored.resize(1);
        stored.insert(stored.end(), body.begin(), body.end());
      } else {
        size_t len = rng() % 48;
        for (size_t i = 0; i < len; ++i) stored.push_back(static_cast<uint8_t>(rng()));
        if ((mask & 0x0F) == 0x01 && stored.size() > 1 && rng() % 4) stored[1] = static_cast<uint8_t>(rng() % 9);
      }
      ++tried;
      size_t expected = stored.size() + 1 + rng() % 600;
      out.assign(expected + 4, 0xA5);
      size_t length = expected;
      if (System_GrComp::Decompress(out.data(), length, stored.data(), stored.size())) {
        ++decoded;
        ASSERT_LE(length, expected);
      }
      for (size_t i = expected; i < expected + 4; ++i) ASSERT_EQ(out[i], 0xA5) << int(mask);
    }
  }
  // Most mutations break the data; some must still decode.
  EXPECT_GT(decoded, 0u);
  EXPECT_GE(tried, total);
}

}  // namespace
