/*
 * Generates repeatable byte buffers for the compression tests, from all zeros to incompressible
 * noise.
 */
#pragma once
// Inputs shared by the compression tests.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace CompressionTest {

// The numeric value goes into MakeData's seed, so reordering the kinds changes the generated data.
enum class Kind { Zeros, Random, Text, ZeroRuns };

inline const char* KindName(Kind k) {
  switch (k) {
    case Kind::Zeros:
      return "zeros";
    case Kind::Random:
      return "random";
    case Kind::Text:
      return "text";
    case Kind::ZeroRuns:
      return "zero-runs";
  }
  return "?";
}

inline std::vector<uint8_t> MakeData(Kind kind, size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> v(size);
  // Equal arguments give equal bytes on every run: Text with size 300 and seed 1 starts from 1 +
  // 9300 + 2 = 9303.
  std::mt19937 rng(seed + static_cast<uint32_t>(size) * 31 + static_cast<uint32_t>(kind));
  switch (kind) {
    case Kind::Zeros:
      break;
    case Kind::Random:
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      break;
    case Kind::Text: {
      static const char* words[] = {"archive ", "sector ", "the ",     "patch ", "install ", "of ",
                                    "game ",    "data\n",  "Corvane ", "table ", "block ",   "and "};
      std::string s;
      while (s.size() < size) s += words[rng() % 12];
      // The last word may run past size and is cut off here.
      for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(s[i]);
      break;
    }
    case Kind::ZeroRuns: {
      size_t i = 0;
      while (i < size) {
        size_t run = rng() % 300;
        bool zero = rng() % 2;
        // The | 1 keeps bytes of a non-zero run from being zero by chance.
        for (size_t k = 0; k < run && i < size; ++k, ++i) v[i] = zero ? 0 : static_cast<uint8_t>(rng() | 1);
      }
      break;
    }
  }
  return v;
}

}  // namespace CompressionTest
