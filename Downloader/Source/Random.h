#pragma once
// The downloader's one pseudo-random generator (piece choices, peer picks,
// announce keys) and the choices made from it. It starts from a random seed;
// tests seed it to make a run repeatable.

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

class DownloaderRandom {
 public:
  static DownloaderRandom& Instance();
  void Seed(uint32_t seed);
  uint32_t Next();

 private:
  DownloaderRandom();
  std::mutex lock_;
  std::mt19937 engine_;
};

// A number modulo n (n greater than 0).
uint32_t RandomBelow(uint32_t n);
// From low up to high - 1 (high greater than low).
int64_t RandomBetween(int64_t low, int64_t high);
// One element at a random index (the list must not be empty).
template <class T>
const T& RandomPick(const std::vector<T>& list) {
  return list[RandomBelow(static_cast<uint32_t>(list.size()))];
}
