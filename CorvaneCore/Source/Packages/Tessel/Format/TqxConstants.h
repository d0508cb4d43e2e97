#pragma once
// The fixed values of the TQX format. Every archive ever written depends on
// them: changing any one makes existing archives unreadable. The golden-value
// tests pin each of them.

#include <array>
#include <cstdint>

namespace System_Tessel {

// Magic of the archive header: 'T' 'Q' 'X' 0x1A.
inline constexpr uint32_t kHeaderMagic = 0x1A585154u;
// Magic of the user-data block: 'T' 'Q' 'X' 0x1B.
inline constexpr uint32_t kUserDataMagic = 0x1B585154u;

// Seed of the generator (splitmix64, high halves) that fills the cipher table.
inline constexpr uint64_t kCipherTableSeed = 0x7D3A91C45E28B06Full;
// Start of the running hash h of a name hash (the result for the empty name).
inline constexpr uint32_t kHashSeedH = 0x4C1F0B37u;
// Start of the running value s, for name hashes and for the table cipher.
inline constexpr uint32_t kHashSeedS = 0xA3E96D21u;
// Multiplier M1 of the running value (odd, so s stays a bijection of itself).
inline constexpr uint32_t kMixMultiplier = 0x0000002Du;
// Addend M2 of the running value.
inline constexpr uint32_t kMixAddend = 0x2B7E1516u;
// Key schedule of the table cipher: key = (key >> R1) | ((~key << R2) + C).
inline constexpr uint32_t kKeyShiftRight = 13;
inline constexpr uint32_t kKeyShiftLeft = 19;
inline constexpr uint32_t kKeyConstant = 0x6D2B79F5u;
// Key of the hash table.
inline constexpr uint32_t kHashTableKey = 0x8F1BBCDCu;
// Key of the block table.
inline constexpr uint32_t kBlockTableKey = 0x5A827999u;

inline constexpr int kCipherGroups = 5;
inline constexpr int kCipherTableWords = kCipherGroups * 256;

// The 1280 words of the cipher table; group t is words 256 t .. 256 t + 255.
constexpr std::array<uint32_t, kCipherTableWords> MakeCipherTable() {
  std::array<uint32_t, kCipherTableWords> table{};
  uint64_t state = kCipherTableSeed;
  for (int i = 0; i < kCipherTableWords; ++i) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    table[i] = static_cast<uint32_t>(z >> 32);
  }
  return table;
}

inline constexpr std::array<uint32_t, kCipherTableWords> kCipherTable = MakeCipherTable();

}  // namespace System_Tessel
