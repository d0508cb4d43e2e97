/*
 * Eight threads at a time share one unit, ask for one stack or drop references to one unit, to
 * show that locking and reference counts hold under contention. The threads only count failures,
 * fill their own slot or free their own box; the main thread joins them before it checks a result.
 * Where a unit is shared, each thread works through its own IOUnitHandle, so freeing one gives up
 * a single reference and leaves the others usable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "IO/IOUnitInternal.h"
#include "TestLayers.h"

using namespace System_Tessel;
using namespace IoTest;

namespace {

constexpr int kThreads = 8;

TEST(IOLockThreads, EightThreadsShareOneCachedUnit) {
  // memory, verification, cache and (always with the cache) the lock.
  MemoryBuffer store;
  IOOpenParams p;
  p.top = IOStackManager::GetStack(kLayerMemory | kLayerVerify);
  p.buffer = &store;
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenUnit(p, &h));
  constexpr int64_t kRegion = 700 * 1024;  // regions straddle the 1 MiB blocks
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto* mine = new IOUnitHandle;
      // Taken while h still holds its reference, which the main thread keeps until after the
      // joins.
      IOUnit::CopyRef(mine, h);
      std::vector<uint8_t> data(5000), back(5000);
      for (int i = 0; i < 150; ++i) {
        std::memset(data.data(), (t * 31 + i) & 0xFF, data.size());
        // Steps of 4099 under writes of 5000 overlap the previous write by 901 bytes, and the fill
        // value changes each round, so stale data shows. The largest offset, 149 * 4099 = 610751,
        // keeps the write inside this thread's region.
        int64_t at = t * kRegion + (i * 4099) % (kRegion - 5000);
        uint32_t got = 0;
        if (!IOUnit::WriteAt(mine, data.data(), at, 5000) || !IOUnit::ReadAt(mine, back.data(), at, 5000, &got) ||
            got != 5000 || back != data)
          ++failures;
        if (i % 50 == 0 && !IOUnit::Flush(mine)) ++failures;
      }
      if (!IOUnitHandle::Free(mine)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(h->unit->referenceCount.load(), 1);
  EXPECT_TRUE(IOUnitHandle::Free(h));
  EXPECT_GE(store.Size(), uint64_t(7 * kRegion));
}

TEST(IOStackThreads, SameNewMaskGivesOneStack) {
  std::vector<IOLayer*> tops(kThreads);
  // Holds the threads back until all have been started, so that their requests for the new mask
  // are likely to collide.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      tops[t] = IOStackManager::GetStack(0x02000000 | kLayerMemory | kLayerLock);
    });
  go = true;
  for (auto& th : threads) th.join();
  for (IOLayer* top : tops) EXPECT_EQ(top, tops[0]);
  // Eight null results would pass the comparison above.
  EXPECT_NE(tops[0], nullptr);
}

std::atomic<int> g_closes{0};
bool CountClose(IOLayer* layer, IORequest* r) {
  ++g_closes;
  return IoPassDown(layer, r);
}
const IOLayer kCountClose = {0x20000000u, nullptr, {nullptr, CountClose}};

TEST(IOUnitThreads, ReferencesFromManyThreadsCloseOnce) {
  PrivateStack stack{&MemoryLayerTemplate(), &kCountClose, &LockLayerTemplate()};
  for (int round = 0; round < 20; ++round) {
    g_closes = 0;
    IOUnitHandle* h = OpenOn(stack);
    ASSERT_NE(h, nullptr);
    std::vector<IOUnitHandle*> boxes(kThreads);
    for (auto& b : boxes) {
      b = new IOUnitHandle;
      IOUnit::CopyRef(b, h);
    }
    // Now only the boxes hold references, so whichever thread frees last has to close the unit.
    IOUnitHandle::Free(h);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { IOUnitHandle::Free(boxes[t]); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(g_closes, 1);
  }
}

}  // namespace
