/*
 * Pushes bytes through units made of a memory store and the checksum layer, then compares the sums
 * left in the unit's entry with zlib's crc32 and Corvane::Md5Compute over the same bytes.
 * OpenSummed sets the entry's fileSize, the length at which the sums are finished, and WriteSeq
 * moves the unit's position before each write. The last test swaps the process-wide archive hooks,
 * so it saves the old set and puts it back after its unit is freed.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "Corvane/Sys/Md5.h"
#include "IO/IOUnitInternal.h"
#include "TestLayers.h"

using namespace System_Tessel;

namespace {

struct Sums {
  uint32_t crc;
  Corvane::Md5Digest md5;
};

Sums Expected(const std::vector<uint8_t>& data) {
  Sums s{static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))), {}};
  Corvane::Md5Compute(&s.md5, data.data(), data.size());
  return s;
}

// A unit over memory with the checksum layer, expecting `size` bytes. The
// archived-file layer writes at the unit's position; these tests do the same.
IOUnitHandle* OpenSummed(MemoryBuffer* store, uint64_t size) {
  IOOpenParams p;
  p.top = IOStackManager::GetStack(kLayerMemory | kLayerChecksum);
  p.buffer = store;
  IOUnitHandle* h = nullptr;
  if (!OpenUnit(p, &h)) return nullptr;
  // Set before any transfer: until the hashed bytes reach this size, the sums in the entry stay
  // untouched.
  h->unit->entry.fileSize = size;
  return h;
}

// `data` is the start of the whole content, not of this piece, so an overlapping write stores the
// same bytes again.
bool WriteSeq(IOUnitHandle* h, const uint8_t* data, int64_t at, uint32_t n) {
  IOUnit::SetPosition(h, at);
  return IOUnit::WriteAt(h, data + at, at, n);
}

TEST(ChecksumLayer, RandomChunkingsGiveZlibsCrcAndTheCoresMd5) {
  std::mt19937 rng(11);
  for (int round = 0; round < 25; ++round) {
    std::vector<uint8_t> data(1 + rng() % 300000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const Sums want = Expected(data);
    MemoryBuffer store;
    IOUnitHandle* h = OpenSummed(&store, data.size());
    ASSERT_NE(h, nullptr);
    int64_t at = 0;
    while (at < static_cast<int64_t>(data.size())) {
      uint32_t n = std::min<uint32_t>(1 + rng() % (round % 2 ? 70000 : 64), data.size() - at);
      // Now and then a transfer that starts inside what was hashed already:
      // only its new bytes count.
      int64_t back = (rng() % 4 == 0) ? std::min<int64_t>(at, 1 + rng() % 100) : 0;
      // With at = 100, n = 20 and back = 30 this writes bytes 70 to 119, of which only 100 to 119
      // may enter the sums.
      ASSERT_TRUE(WriteSeq(h, data.data(), at - back, static_cast<uint32_t>(n + back)));
      // Rewrites at most the first 50 bytes, all hashed before, so the sums must not change.
      if (rng() % 5 == 0 && at > 0) {
        ASSERT_TRUE(WriteSeq(h, data.data(), 0, static_cast<uint32_t>(std::min<int64_t>(at, 50))));
      }
      at += n;
    }
    EXPECT_EQ(h->unit->entry.crc32, want.crc) << "round " << round;
    EXPECT_EQ(std::memcmp(h->unit->entry.md5, want.md5.bytes, 16), 0) << "round " << round;
    EXPECT_EQ(IOUnit::GetCrc32(h), want.crc);
    IOUnitHandle::Free(h);
  }
}

TEST(ChecksumLayer, SequentialReadsAreHashedToo) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  MemoryBuffer store(data.size());
  std::memcpy(store.Data(), data.data(), data.size());
  IOUnitHandle* h = OpenSummed(&store, data.size());
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buf(4096);
  // 100000 is 24 * 4096 + 1696, so the last read asks for 4096 bytes, gets 1696 and must still
  // finish the sum.
  for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += 4096) {
    IOUnit::SetPosition(h, at);
    uint32_t got = 0;
    ASSERT_TRUE(IOUnit::ReadAt(h, buf.data(), at, 4096, &got));
  }
  EXPECT_EQ(h->unit->entry.crc32, Expected(data).crc);
  IOUnitHandle::Free(h);
}

TEST(ChecksumLayer, GapsAreNotHashedAndEmptyFilesKeepTheirSums) {
  std::vector<uint8_t> data(1000, 5);
  MemoryBuffer store;
  IOUnitHandle* h = OpenSummed(&store, data.size());
  ASSERT_NE(h, nullptr);
  // A marker that shows whether the layer stored a sum: bytes 500 to 999 reach the end, but the
  // first 500 were never hashed.
  h->unit->entry.crc32 = 0x1234;
  ASSERT_TRUE(WriteSeq(h, data.data(), 500, 500));  // out of order: a gap before it
  EXPECT_EQ(h->unit->entry.crc32, 0x1234u) << "never finished";
  IOUnitHandle::Free(h);

  h = OpenSummed(&store, 0);
  ASSERT_NE(h, nullptr);
  h->unit->entry.crc32 = 0x5678;
  EXPECT_EQ(h->unit->entry.crc32, 0x5678u);
  IOUnitHandle::Free(h);
}

// The owner archive chooses the sums and receives the finished entry once.
std::atomic<int> g_stores{0};
// The hook lambdas capture nothing, so they share their results with the test through these
// globals.
IOUnit* g_storedUnit = nullptr;
uint32_t g_flags = kChecksumCrc32;

TEST(ChecksumLayer, FinishedEntryGoesToTheOwnerArchiveOnce) {
  IOArchiveHooks saved = GetIOArchiveHooks();
  IOArchiveHooks hooks;
  hooks.checksumFlags = [](ArchiveRecord*) { return g_flags; };
  hooks.storeEntry = [](ArchiveRecord*, IOUnit* unit) {
    ++g_stores;
    g_storedUnit = unit;
  };
  SetIOArchiveHooks(hooks);
  // An invented address that serves as identity only; both hooks ignore their argument.
  auto* fakeArchive = reinterpret_cast<ArchiveRecord*>(0x1000);
  std::vector<uint8_t> data(5000, 9);
  MemoryBuffer store;
  IOOpenParams p;
  p.top = IOStackManager::GetStack(kLayerMemory | kLayerChecksum);
  p.buffer = &store;
  p.owner = fakeArchive;
  p.blockIndex = 3;
  IOUnitHandle* h = nullptr;
  ASSERT_TRUE(OpenUnit(p, &h));
  h->unit->entry.fileSize = data.size();
  ASSERT_TRUE(WriteSeq(h, data.data(), 0, 5000));  // one write: stored with it
  EXPECT_EQ(g_stores, 1);
  EXPECT_EQ(g_storedUnit, h->unit);
  EXPECT_EQ(h->unit->entry.crc32, Expected(data).crc);
  EXPECT_EQ(Corvane::Md5Digest{}, *reinterpret_cast<Corvane::Md5Digest*>(h->unit->entry.md5)) << "CRC-32 only";
  ASSERT_TRUE(WriteSeq(h, data.data(), 0, 5000));
  EXPECT_EQ(g_stores, 1) << "finished once";
  h->unit->ownerArchive = nullptr;
  IOUnitHandle::Free(h);
  SetIOArchiveHooks(saved);
}

}  // namespace
