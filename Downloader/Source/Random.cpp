/*
 * Draws come from one shared Mersenne Twister, locked for each draw so that threads can share it.
 */
#include "Random.h"

DownloaderRandom& DownloaderRandom::Instance() {
  static DownloaderRandom random;
  return random;
}

DownloaderRandom::DownloaderRandom() : engine_(std::random_device{}()) {}

void DownloaderRandom::Seed(uint32_t seed) {
  std::lock_guard<std::mutex> hold(lock_);
  engine_.seed(seed);
}

uint32_t DownloaderRandom::Next() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<uint32_t>(engine_());
}

uint32_t RandomBelow(uint32_t n) { return n == 0 ? 0 : DownloaderRandom::Instance().Next() % n; }

int64_t RandomBetween(int64_t low, int64_t high) {
  if (high <= low) return low;
  // Unsigned arithmetic keeps a wide range from overflowing. From -5 to 5 the span is 10, so a
  // draw of 23 gives -2.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  return static_cast<int64_t>(static_cast<uint64_t>(low) + DownloaderRandom::Instance().Next() % span);
}
