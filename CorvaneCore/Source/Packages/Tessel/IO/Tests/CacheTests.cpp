/*
 * Drives the cache and verification layers over a memory buffer and checks what reaches the
 * storage. A fault layer near the bottom counts the requests passing through and can shorten or
 * corrupt reads or make writes fail. Tests write through the handle, compare the counters, then
 * look into the buffer directly to tell cached data from written data. The counters and switches
 * are shared by the tests, so they are reset before a stack with the fault layer is opened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "Corvane/Sys/ErrorContext.h"
#include "TestLayers.h"

using namespace System_Tessel;
using namespace IoTest;

namespace {

constexpr int64_t MiB = 1 << 20;

// The i >> 11 term shifts the values every 2 KiB, so misplaced blocks don't compare equal. With
// seed 1, byte 0 is 7, byte 1 is 138 and byte 2048 is 8.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 11)) & 0xFF);
  return v;
}

// memory <- fault (counting) <- verification <- cache <- lock
class CacheOverMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    TheFaults().Reset();
    store_.Resize(initial_);
    // Copied straight into the store, so the fill doesn't show up in the fault counters.
    auto fill = Pattern(initial_, 1);
    if (initial_) std::memcpy(store_.Data(), fill.data(), initial_);
    h_ = OpenOn(stack_, &store_);
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    // Runs before the members are destroyed, since the unit still uses store_. Tests that free the
    // handle themselves set h_ to null to prevent a second release.
    if (h_) IOUnitHandle::Free(h_);
  }
  std::vector<uint8_t> Read(int64_t pos, uint32_t n) {
    std::vector<uint8_t> v(n);
    uint32_t got = 0;
    EXPECT_TRUE(IOUnit::ReadAt(h_, v.data(), pos, n, &got));
    // Cut to the bytes received, so comparing vectors checks the length too.
    v.resize(got);
    return v;
  }

  uint64_t initial_ = 4 * MiB;
  PrivateStack stack_{&MemoryLayerTemplate(), &FaultLayerTemplate(), &VerifyLayerTemplate(), &CacheLayerTemplate(),
                      &LockLayerTemplate()};
  MemoryBuffer store_;
  IOUnitHandle* h_ = nullptr;
};

TEST_F(CacheOverMemory, SmallWriteAcrossABlockEdgeStaysInTheCache) {
  auto data = Pattern(10, 9);
  // Five bytes fall in block 0 and five in block 1. Neither block is covered whole, so both must
  // be loaded first, and Flush later writes two blocks.
  ASSERT_TRUE(IOUnit::WriteAt(h_, data.data(), MiB - 5, 10));
  EXPECT_EQ(TheFaults().reads, 2) << "both blocks loaded";
  EXPECT_EQ(TheFaults().writes, 0);
  EXPECT_EQ(Read(MiB - 5, 10), data);
  EXPECT_EQ(TheFaults().reads, 2) << "served from the cache";
  EXPECT_NE(std::memcmp(store_.Data() + MiB - 5, data.data(), 10), 0) << "not yet written back";
  ASSERT_TRUE(IOUnit::Flush(h_));
  EXPECT_EQ(TheFaults().writes, 2);
  EXPECT_EQ(std::memcmp(store_.Data() + MiB - 5, data.data(), 10), 0);
}

TEST_F(CacheOverMemory, LargeWriteGoesStraightBelowBetweenCachedEdges) {
  auto data = Pattern(3 * MiB, 5);
  // Covers 0.5 to 3.5 MiB: blocks 1 and 2 are whole and go down directly, while the halves of
  // blocks 0 and 3 stay in the cache.
  ASSERT_TRUE(IOUnit::WriteAt(h_, data.data(), MiB / 2, 3 * MiB));
  EXPECT_EQ(TheFaults().writes, 1) << "the 2 MiB middle in one request";
  EXPECT_EQ(TheFaults().bytesWritten, uint64_t(2 * MiB));
  EXPECT_EQ(Read(MiB / 2, 3 * MiB), data);
  ASSERT_TRUE(IOUnit::Flush(h_));
  EXPECT_EQ(std::memcmp(store_.Data() + MiB / 2, data.data(), 3 * MiB), 0);
}

TEST_F(CacheOverMemory, BulkWriteReplacesCachedBlocks) {
  auto old = Pattern(100, 3);
  ASSERT_TRUE(IOUnit::WriteAt(h_, old.data(), MiB + 10, 100));  // block 1 cached and dirty
  auto fresh = Pattern(2 * MiB, 4);
  // Replaces blocks 1 and 2 whole. If the dirty copy of block 1 survived, the flush would put old
  // bytes over the new ones.
  ASSERT_TRUE(IOUnit::WriteAt(h_, fresh.data(), MiB, 2 * MiB));
  EXPECT_EQ(Read(MiB, 2 * MiB), fresh);
  ASSERT_TRUE(IOUnit::Flush(h_));
  EXPECT_EQ(std::memcmp(store_.Data() + MiB, fresh.data(), 2 * MiB), 0) << "the stale block was not written back";
}

TEST_F(CacheOverMemory, FifthBlockEvictsTheFirst) {
  uint8_t b = 1;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(IOUnit::WriteAt(h_, &b, i * MiB + 1, 1));
  EXPECT_EQ(TheFaults().writes, 0);
  // Block 4 needs a slot while blocks 0 to 3 are cached and dirty, so block 0 has to be written
  // out first.
  ASSERT_TRUE(IOUnit::WriteAt(h_, &b, 4 * MiB + 1, 1));  // beyond the stored data: zero-filled
  EXPECT_EQ(TheFaults().writes, 1);
  EXPECT_EQ(TheFaults().bytesWritten, uint64_t(MiB)) << "block 0 written back whole";
  EXPECT_EQ(store_.Data()[1], 1);
  EXPECT_EQ(TheFaults().reads, 4 + 1) << "four loads and the verification read-back";
}

TEST_F(CacheOverMemory, FinishThenCloseWritesNothing) {
  uint8_t b = 0xEE;
  ASSERT_TRUE(IOUnit::WriteAt(h_, &b, 7, 1));
  // This handle is the sole holder, so Finish takes effect and the dirty block is dropped. Byte 7
  // of the fill is 0x9C, so 0xEE could only come from a write-back.
  GrFileCloseFile(h_);
  h_ = nullptr;
  EXPECT_EQ(TheFaults().writes, 0);
  EXPECT_EQ(TheFaults().closes, 1);
  EXPECT_NE(store_.Data()[7], 0xEE);
}

TEST_F(CacheOverMemory, SetSizeZeroesTheCutOffBytesAndTracksTheSize) {
  auto data = Pattern(1000, 8);
  ASSERT_TRUE(IOUnit::WriteAt(h_, data.data(), 2 * MiB, 1000));
  // Keeps 10 of the 1000 bytes just written. After the file grows again, the other 990 must read
  // as zeroes even though the cache held them.
  ASSERT_TRUE(IOUnit::SetSize(h_, 2 * MiB + 10));
  EXPECT_EQ(IOUnit::QuerySize(h_), 2 * MiB + 10);
  EXPECT_EQ(store_.Size(), uint64_t(2 * MiB + 10));
  ASSERT_TRUE(IOUnit::SetSize(h_, 3 * MiB + 5));
  auto back = Read(2 * MiB, 1000);
  ASSERT_EQ(back.size(), 1000u);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, data.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 10, back.end(), [](uint8_t v) { return v == 0; }));
  // Blocks beyond the cut come back as zeroes from below, not as old data.
  auto tail = Read(3 * MiB, 5);
  EXPECT_EQ(tail, std::vector<uint8_t>(5, 0));
  ASSERT_TRUE(IOUnit::Flush(h_));
  EXPECT_EQ(store_.Size(), uint64_t(3 * MiB + 5));
  EXPECT_EQ(std::memcmp(store_.Data() + 2 * MiB, back.data(), 1000), 0);
}

TEST_F(CacheOverMemory, ReadAtTheEndAndBeyond) {
  std::vector<uint8_t> buf(16);
  // A start value other than 0 proves that the read really stores a count of 0.
  uint32_t got = 77;
  EXPECT_TRUE(IOUnit::ReadAt(h_, buf.data(), 4 * MiB, 16, &got));
  EXPECT_EQ(got, 0u);
  Corvane::ErrorContext::SetLastError(0);
  EXPECT_FALSE(IOUnit::ReadAt(h_, buf.data(), 4 * MiB + 1, 16, &got));
  EXPECT_EQ(Corvane::ErrorContext::GetLastError(), 10u);
  EXPECT_EQ(Read(4 * MiB - 4, 16).size(), 4u) << "clipped at the end";
}

TEST_F(CacheOverMemory, ShortReadFromBelowFails) {
  TheFaults().shortReads = true;
  std::vector<uint8_t> buf(2 * MiB);
  uint32_t got = 0;
  // 16 bytes at offset 5 need a block load, while the two whole blocks below are read directly, so
  // both paths are covered.
  EXPECT_FALSE(IOUnit::ReadAt(h_, buf.data(), 5, 16, &got)) << "a block load that comes back short";
  EXPECT_FALSE(IOUnit::ReadAt(h_, buf.data(), 0, 2 * MiB, &got)) << "a direct read that comes back short";
  TheFaults().shortReads = false;
}

TEST_F(CacheOverMemory, FailedWriteBackReachesTheCallerAndStillClosesBelow) {
  uint8_t b = 3;
  ASSERT_TRUE(IOUnit::WriteAt(h_, &b, 10, 1));
  TheFaults().failWrites = true;
  EXPECT_FALSE(IOUnit::Flush(h_));
  // The block stays dirty: a later flush, once the disk works again, writes it.
  TheFaults().failWrites = false;
  EXPECT_TRUE(IOUnit::Flush(h_));
  EXPECT_EQ(store_.Data()[10], 3);

  ASSERT_TRUE(IOUnit::WriteAt(h_, &b, 20, 1));
  TheFaults().failWrites = true;
  // The unit is freed despite the false result, so h_ must be cleared.
  EXPECT_FALSE(IOUnitHandle::Free(h_)) << "the last release reports the lost write-back";
  h_ = nullptr;
  EXPECT_EQ(TheFaults().closes, 1) << "the layers below were closed anyway";
  TheFaults().failWrites = false;
}

TEST_F(CacheOverMemory, FailedEvictionFailsTheAccessThatNeededTheSlot) {
  uint8_t b = 3;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(IOUnit::WriteAt(h_, &b, i * MiB + 1, 1));
  TheFaults().failWrites = true;
  EXPECT_FALSE(IOUnit::WriteAt(h_, &b, 4 * MiB + 1, 1));
  TheFaults().failWrites = false;
  // The failed eviction must not lose block 0: once writes work again, the four dirty blocks reach
  // the store.
  ASSERT_TRUE(IOUnit::Flush(h_));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(store_.Data()[i * MiB + 1], 3) << i;
}

TEST(CacheVerification, BitFlipBelowFailsTheWrite) {
  TheFaults().Reset();
  PrivateStack stack{&MemoryLayerTemplate(), &FaultLayerTemplate(), &VerifyLayerTemplate(), &CacheLayerTemplate(),
                     &LockLayerTemplate()};
  MemoryBuffer store;
  IOUnitHandle* h = OpenOn(stack, &store);
  ASSERT_NE(h, nullptr);
  auto data = Pattern(2 * MiB, 2);
  ASSERT_TRUE(IOUnit::WriteAt(h, data.data(), 0, 2 * MiB)) << "verified while reads are sound";
  // Flips bits in reads alone: the data is stored correctly, and it is the comparison after the
  // write that fails.
  TheFaults().flipReadBit = true;
  EXPECT_FALSE(IOUnit::WriteAt(h, data.data(), 0, 2 * MiB)) << "direct write read back corrupted";
  ASSERT_TRUE(IOUnit::WriteAt(h, data.data(), 3 * MiB, 100));  // cached only
  EXPECT_FALSE(IOUnit::Flush(h)) << "write-back read back corrupted";
  TheFaults().flipReadBit = false;
  // Reads are sound again, so the close can succeed despite the failed flush before it.
  EXPECT_TRUE(IOUnitHandle::Free(h));
}

TEST(CacheVerification, VerificationChunkRules) {
  MemoryBuffer store(10 * MiB);
  // No cache layer here, so the verification layer sees the requests exactly as the test makes
  // them.
  PrivateStack stack{&MemoryLayerTemplate(), &VerifyLayerTemplate()};
  IOUnitHandle* h = OpenOn(stack, &store);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> data(2 * MiB, 1);
  // Refused because the write doesn't start on a 1 MiB boundary.
  EXPECT_FALSE(IOUnit::WriteAt(h, data.data(), MiB + 1, 10));
  EXPECT_TRUE(IOUnit::WriteAt(h, data.data(), MiB, 2 * MiB));
  EXPECT_FALSE(IOUnit::WriteAt(h, data.data(), MiB, 3 * MiB / 2)) << "ends inside the file, not whole chunks";
  // Also 1.5 MiB long, but it ends at 10.5 MiB, past the old end of 10 MiB, so the partial last
  // chunk is accepted and the file grows.
  EXPECT_TRUE(IOUnit::WriteAt(h, data.data(), 9 * MiB, 3 * MiB / 2));
  EXPECT_EQ(IOUnit::QuerySize(h), 10 * MiB + MiB / 2);
  EXPECT_TRUE(IOUnitHandle::Free(h));
}

}  // namespace
