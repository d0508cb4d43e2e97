#pragma once
// Independent pieces of one write (sectors, names) worked on several threads
// at once; the result never depends on how the work was split.

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace System_Tessel {

// Runs work(begin, end) over [0, count) in ranges of at least `grain` items
// on up to eight threads, the caller's among them, and returns when all are
// done. A thread the system refuses leaves its range to the caller.
template <class Work>
void ParallelRanges(size_t count, size_t grain, Work&& work) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t parts = std::min<size_t>({8, cores, grain ? count / grain : count});
  if (parts <= 1) {
    if (count) work(size_t{0}, count);
    return;
  }
  auto range = [&](size_t p) { work(count * p / parts, count * (p + 1) / parts); };
  std::vector<std::thread> threads;
  std::vector<size_t> refused;
  threads.reserve(parts - 1);
  for (size_t p = 1; p < parts; ++p) {
    try {
      threads.emplace_back(range, p);
    } catch (const std::system_error&) {
      refused.push_back(p);
    }
  }
  range(0);
  for (size_t p : refused) range(p);
  for (std::thread& t : threads) t.join();
}

}  // namespace System_Tessel
