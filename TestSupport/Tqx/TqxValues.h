#pragma once
// The TQX format's fixed values as the test-side builder and reader know
// them, written out here rather than taken from the archive library: they
// check the library, so they must not share its mistakes.

#include <array>
#include <cstdint>

namespace TestSupport::Tqx::Values {

constexpr uint32_t kHeaderMagic = 0x1A585154u;    // 'T' 'Q' 'X' 0x1A
constexpr uint32_t kUserDataMagic = 0x1B585154u;  // 'T' 'Q' 'X' 0x1B
constexpr uint64_t kCipherTableSeed = 0x7D3A91C45E28B06Full;
constexpr uint32_t kHashSeedH = 0x4C1F0B37u;
constexpr uint32_t kHashSeedS = 0xA3E96D21u;
constexpr uint32_t kMixMultiplier = 0x0000002Du;
constexpr uint32_t kMixAddend = 0x2B7E1516u;
constexpr uint32_t kKeyShiftRight = 13;
constexpr uint32_t kKeyShiftLeft = 19;
constexpr uint32_t kKeyConstant = 0x6D2B79F5u;
constexpr uint32_t kHashTableKey = 0x8F1BBCDCu;
constexpr uint32_t kBlockTableKey = 0x5A827999u;

// 5 groups of 256 words from splitmix64 (high halves).
constexpr std::array<uint32_t, 1280> MakeCipherTable() {
  std::array<uint32_t, 1280> table{};
  uint64_t state = kCipherTableSeed;
  for (auto& word : table) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    word = static_cast<uint32_t>(z >> 32);
  }
  return table;
}
constexpr std::array<uint32_t, 1280> kCipherTable = MakeCipherTable();

}  // namespace TestSupport::Tqx::Values
